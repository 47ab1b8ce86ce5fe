#!/usr/bin/env bash
# Generates the random-weight P6 model once (about 570 MB, in build/bench/, never committed) and
# runs the detector benchmark on it. Extra arguments go to detector_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
model=${VELDARI_BENCH_MODEL:-build/bench/p6-random.onnx}
if [ ! -f "$model" ] || [ bench/detector/make_p6_model.py -nt "$model" ]; then
  /usr/bin/python3 bench/detector/make_p6_model.py "$model"
fi
[ -x build/bin/detector_bench ] || cmake --build build --target detector_bench
exec build/bin/detector_bench --model "$model" "$@"
