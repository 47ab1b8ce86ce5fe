#!/usr/bin/env bash
# Fuzzes MagicImage::open's decoding and container parsing with libFuzzer, for a bounded time.
# Built with clang outside the main build, with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tests/fuzz/fuzz.sh [SECONDS]      (default 120; FUZZ_JOBS=n runs n processes)
#
# Fails on a crash, a sanitizer report, a timeout, or any single allocation above 512 MiB (the
# decoder limit). Work files go to build-fuzz/ of the source tree. An input that fails is
# saved in build-fuzz/images/artifacts/: copy it into tests/fuzz/crashers/ so that every build
# replays it (ctest -R fuzz_crashers_replay).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-120}
jobs=${FUZZ_JOBS:-1}
out=build-fuzz/images
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

# The fuzz target and the decoders' own library, from the project's CMake (VELDARI_FUZZ builds
# nothing else). clang 14 cannot compile libstdc++ 12's <expected>: compat/ stands in for it.
compat="$PWD/tests/fuzz/compat"
CXX=clang++ CC=clang cmake -S . -B build-fuzz/cmake -G Ninja -DVELDARI_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_STANDARD=23 \
  "-DCMAKE_CXX_FLAGS=-isystem $compat -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_C_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build build-fuzz/cmake --target fuzz_magic_image
cp build-fuzz/cmake/bin/fuzz_magic_image "$out/fuzz_magic_image"

# Seeds: small files of every layout the decoders handle, with and without EXIF.
if [ -z "$(ls -A "$out/seeds")" ]; then
  s=$out/seeds
  convert -size 24x16 plasma:fractal -seed 3 -quality 80 "$s/rgb.jpg"
  convert -size 24x16 gradient: -colorspace Gray "$s/grey.jpg"
  convert -size 24x16 plasma:fractal -seed 4 -interlace JPEG "$s/progressive.jpg"
  convert -size 16x16 xc:'rgb(200,40,30)' -colorspace CMYK "$s/cmyk.jpg"
  convert -size 20x12 gradient:red-blue PNG24:"$s/rgb.png"
  convert -size 20x12 gradient:red-blue -depth 16 PNG48:"$s/rgb16.png"
  convert -size 20x12 gradient:red-blue -colors 5 PNG8:"$s/palette.png"
  convert -size 20x12 gradient: -define png:color-type=0 -define png:bit-depth=2 PNG:"$s/grey2.png"
  convert -size 20x12 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel \
    -interlace PNG PNG32:"$s/rgba_interlaced.png"
  for f in "$s/rgb.jpg" "$s/rgb.png"; do
    exiftool -q -overwrite_original -DateTimeOriginal='2024:01:02 03:04:05' -Orientation#=6 "$f"
  done
fi

# libFuzzer writes its per-job logs into the working directory, so run from the work folder.
parallel=()
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
cd "$out"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
./fuzz_magic_image corpus seeds \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=513 \
  -max_len=65536 "${parallel[@]}" -artifact_prefix=artifacts/ -print_final_stats=1
