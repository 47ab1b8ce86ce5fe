#!/usr/bin/env bash
# ONNX Runtime's single-stream rate on the benchmark model (onnxruntime-node from the npm
# registry, installed here on first use; the CUDA files it could fetch are skipped).
#
#   bench/detector/ort/run.sh THREADS COUNT [MODEL]
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/onnxruntime-node ]; then
  ONNXRUNTIME_NODE_INSTALL=skip npm ci --no-audit --no-fund >/dev/null
fi
exec node ort_rate.mjs "${3:-../../../build/bench/p6-random.onnx}" "${1:-1}" "${2:-3}"
