#!/usr/bin/env bash
# The time per image a run spends outside the network: whole runs of veldari-detect over N small
# pictures with a fast network (the fixture build/fixtures/grid.onnx, input 1280 x 1280), each
# followed at once by the bare forward passes of the same arrangement (W forward_bench processes
# of T threads, as forward_processes.sh starts them, N passes in all). Per arrangement: the
# run's wall, user and system time per image, the bare passes' time per image (from the sum of
# their rates after warm-up), the difference (the time outside the network) and the run's rate
# as a fraction of the bare rate. See docs/benchmarks.md.
#
#   bench/detector/outside_network.sh [-n IMAGES] [-s WxH] [-c CPULIST] W:T ...
#
# VELDARI_BENCH_BIN names the folder of veldari-detect, veldari-detect-worker and forward_bench
# (default build/bin, built first): the programs of another build, to compare two builds back to
# back. VELDARI_BENCH_MODEL names another model.
set -euo pipefail
cd "$(dirname "$0")/../.."
count=2000
size=64x64
cpus=""
while getopts "n:s:c:" opt; do
  case $opt in
    n) count=$OPTARG ;;
    s) size=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n IMAGES] [-s WxH] [-c CPULIST] W:T ..." >&2; exit 2; }
model=${VELDARI_BENCH_MODEL:-build/fixtures/grid.onnx}
bin=${VELDARI_BENCH_BIN:-build/bin}
if [ -z "${VELDARI_BENCH_BIN:-}" ]; then
  cmake --build build --target veldari-detect veldari-detect-worker forward_bench veldari_fixtures >/dev/null
fi
photos=build/bench/small-$count-$size
[ -d "$photos" ] || "$bin/forward_bench" --make-images "$photos" --count "$count" --size "$size" >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
echo "$(date -u '+%F %T') UTC; $count images of $size; $(basename "$model"); cpus ${cpus:-all}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %9s %9s %9s %9s %9s %10s\n' W:T run_ms user_ms sys_ms bare_ms outside rate/bare
for arrangement in "$@"; do
  workers=${arrangement%%:*} threads=${arrangement##*:}
  "${pin[@]}" /usr/bin/time -v -o "$out/time" "$bin/veldari-detect" -m "$model" "$photos" \
    --csv "$out/run.csv" --workers "$workers" --threads "$threads" >/dev/null 2>"$out/err"
  run=$(awk -F': ' '/Elapsed/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$out/time")
  user=$(awk -F': ' '/User time/ {print $2}' "$out/time")
  sys=$(awk -F': ' '/System time/ {print $2}' "$out/time")
  passes=$(( (count + workers - 1) / workers ))
  for w in $(seq 1 "$workers"); do
    "${pin[@]}" "$bin/forward_bench" --model "$model" --workers 1 --threads "$threads" \
      --count "$passes" >"$out/bare-$w.txt" 2>&1 &
  done
  wait
  rate=$(awk '/passes in/ {for (i = 1; i <= NF; i++) if ($i == "images/s;") s += $(i - 1)} END {print s}' "$out"/bare-*.txt)
  rm -f "$out"/bare-*.txt
  awk -v a="$arrangement" -v n="$count" -v run="$run" -v user="$user" -v sys="$sys" -v rate="$rate" 'BEGIN {
    r = run / n * 1000; b = 1000 / rate
    printf "%-8s %9.2f %9.2f %9.2f %9.2f %9.2f %10.3f\n", a, r, user / n * 1000, sys / n * 1000, b, r - b, b / r
  }'
done
