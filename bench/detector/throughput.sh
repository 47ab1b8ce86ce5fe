#!/usr/bin/env bash
# Whole runs of veldari-detect over a folder of 4000 x 3000 JPEGs with the random-weight P6
# model, one arrangement after another (back to back, so that the machine's load hits them
# alike): wall time, images/s, peak memory, and whether the CSV and JSON files are the same
# bytes as the first arrangement's. See docs/benchmarks.md.
#
#   bench/detector/throughput.sh [-n IMAGES] [-c CPULIST] ARRANGEMENT...
#
# ARRANGEMENT is W:T (--workers W --threads T) or "default" (the run's own choice). -c runs
# every arrangement under `taskset -c CPULIST`. Images are made once into
# build/bench/photos-N (forward_bench --make-images).
set -euo pipefail
cd "$(dirname "$0")/../.."
count=12
cpus=""
while getopts "n:c:" opt; do
  case $opt in
    n) count=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n IMAGES] [-c CPULIST] W:T|default ..." >&2; exit 2; }

model=${VELDARI_BENCH_MODEL:-build/bench/p6-random.onnx}
if [ ! -f "$model" ] || [ bench/detector/make_p6_model.py -nt "$model" ]; then
  /usr/bin/python3 bench/detector/make_p6_model.py "$model"
fi
cmake --build build --target veldari-detect forward_bench >/dev/null
photos=build/bench/photos-$count
[ -d "$photos" ] || build/bin/forward_bench --make-images "$photos" --count "$count"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
echo "$(date -u '+%F %T') UTC; $count images; cpus ${cpus:-all}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %8s %9s %11s %9s %8s %s\n' arrangement wall_s images/s cpu_s/image busy peak_MB "same files"
first=""
for arrangement in "$@"; do
  args=()
  if [ "$arrangement" != default ]; then
    args=(--workers "${arrangement%%:*}" --threads "${arrangement##*:}")
  fi
  tag=${arrangement/:/x}
  "${pin[@]}" /usr/bin/time -v -o "$out/$tag.time" build/bin/veldari-detect -m "$model" "$photos" \
    --csv "$out/$tag.csv" --json "$out/$tag.json" "${args[@]}" 2>"$out/$tag.err" >/dev/null
  wall=$(awk -F': ' '/Elapsed/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$out/$tag.time")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$out/$tag.time")
  rss=$(awk -F': ' '/Maximum resident/ {printf "%.0f", $2 / 1024}' "$out/$tag.time")
  same="-"
  if [ -z "$first" ]; then
    first=$tag
  elif cmp -s "$out/$tag.csv" "$out/$first.csv" && cmp -s "$out/$tag.json" "$out/$first.json"; then
    same="yes"
  else
    same="NO"
  fi
  printf '%-10s %8.1f %9.4f %11.1f %9.1f %8s %s\n' "$arrangement" "$wall" "$(echo "$count / $wall" | bc -l)" \
    "$(echo "$cpu / $count" | bc -l)" "$(echo "$cpu / $wall" | bc -l)" "$rss" "$same"
done
