#!/usr/bin/env bash
# Whole runs of veldari-detect over a folder of 4000 x 3000 JPEGs with the random-weight P6
# model, one arrangement after another (back to back, so that the machine's load hits them
# alike): wall time, images/s, peak memory, and whether the CSV and JSON files are the same
# bytes as the first arrangement's. See docs/benchmarks.md.
#
#   bench/detector/throughput.sh [-n IMAGES] [-c CPULIST] ARRANGEMENT...
#
# ARRANGEMENT is W:T (--workers W --threads T) or "default" (the run's own choice), either
# followed by ":thread" for --worker-kind thread (all detectors in one process; the default kind
# puts the detectors beyond the first in worker processes). -c runs every arrangement under
# `taskset -c CPULIST`. Images are made once into build/bench/photos-N (forward_bench
# --make-images). Peak memory is the largest sum of the proportional set sizes (Pss) of the tool
# and its worker processes, sampled every half second.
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
[ $# -gt 0 ] || { echo "usage: $0 [-n IMAGES] [-c CPULIST] W:T[:thread]|default[:thread] ..." >&2; exit 2; }

model=${VELDARI_BENCH_MODEL:-build/bench/p6-random.onnx}
if [ ! -f "$model" ] || [ bench/detector/make_p6_model.py -nt "$model" ]; then
  /usr/bin/python3 bench/detector/make_p6_model.py "$model"
fi
cmake --build build --target veldari-detect veldari-detect-worker forward_bench >/dev/null
photos=build/bench/photos-$count
[ -d "$photos" ] || build/bin/forward_bench --make-images "$photos" --count "$count"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
echo "$(date -u '+%F %T') UTC; $count images; cpus ${cpus:-all}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %8s %9s %11s %9s %8s %s\n' arrangement wall_s images/s cpu_s/image busy peak_MB "same files"
first=""
# The largest Pss sum (MB) of process $1 and its children while it runs.
peak_pss() {
  local peak=0 kb
  while kill -0 "$1" 2>/dev/null; do
    kb=0
    for p in "$1" $(pgrep -P "$1"); do
      kb=$((kb + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
    done
    [ "$kb" -le "$peak" ] || peak=$kb
    sleep 0.5
  done
  echo $((peak / 1024))
}

for arrangement in "$@"; do
  args=()
  plan=$arrangement
  if [ "${plan%:thread}" != "$plan" ]; then
    args=(--worker-kind thread)
    plan=${plan%:thread}
  fi
  if [ "$plan" != default ]; then
    args+=(--workers "${plan%%:*}" --threads "${plan##*:}")
  fi
  tag=${arrangement//:/x}
  "${pin[@]}" /usr/bin/time -v -o "$out/$tag.time" build/bin/veldari-detect -m "$model" "$photos" \
    --csv "$out/$tag.csv" --json "$out/$tag.json" "${args[@]}" 2>"$out/$tag.err" >/dev/null &
  run=$!
  # The time program's child is the tool.
  sleep 0.2
  tool=$(pgrep -P "$run" -x veldari-detect || true)
  rss=$([ -n "$tool" ] && peak_pss "$tool" || echo "?")
  wait "$run"
  wall=$(awk -F': ' '/Elapsed/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$out/$tag.time")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$out/$tag.time")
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
