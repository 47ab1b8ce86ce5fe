#!/usr/bin/env bash
# The bare forward rate of W detectors of T threads each in separate processes, as a run with
# worker processes has them: W forward_bench processes of one network each, started together,
# each making N passes after its warm-up. Prints each process's line and the sum of their
# rates. See docs/benchmarks.md.
#
#   bench/detector/forward_processes.sh [-c CPULIST] W T N
set -euo pipefail
cd "$(dirname "$0")/../.."
cpus=""
while getopts "c:" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 3 ] || { echo "usage: $0 [-c CPULIST] W T N" >&2; exit 2; }
workers=$1 threads=$2 passes=$3
model=${VELDARI_BENCH_MODEL:-build/bench/p6-random.onnx}
[ -f "$model" ] || /usr/bin/python3 bench/detector/make_p6_model.py "$model"
cmake --build build --target forward_bench >/dev/null
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "$(date -u '+%F %T') UTC; $workers processes x $threads threads, $passes passes each; cpus ${cpus:-all}; load $(cut -d' ' -f1-3 /proc/loadavg)"
for w in $(seq 1 "$workers"); do
  "${pin[@]}" build/bin/forward_bench --model "$model" --workers 1 --threads "$threads" \
    --count "$passes" >"$out/$w.txt" 2>&1 &
done
wait
grep -h passes "$out"/*.txt
awk '/passes in/ {for (i = 1; i <= NF; i++) if ($i == "images/s;") s += $(i - 1)} END {printf "sum: %.4f images/s\n", s}' "$out"/*.txt
