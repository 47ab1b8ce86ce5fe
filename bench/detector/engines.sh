#!/usr/bin/env bash
# The engines side by side on the random-weight P6 model, the same blob and the same processors:
# OpenCV (forward_bench), oneDNN (onednn_bench) and ONNX Runtime (ort/ort_rate.mjs), in one
# process or several, and the processors' FMA peak (fma_peak), interleaved round by round so
# that the machine's load hits them alike. See docs/benchmarks.md.
#
#   bench/detector/engines.sh [-c CPULIST] [-r ROUNDS] [-n PASSES] ITEM...
#
# ITEM is ENGINE:P:T, P processes of one detector of T threads each (ENGINE opencv, onednn or
# ort), ENGINE:Wx:T for W detectors of T threads in one process (opencv, onednn), or
# run-ENGINE:W:T / run-ENGINE:default, a whole veldari-detect run over build/bench/photos-N
# with --engine ENGINE; any of them followed by :active or :passive sets OMP_WAIT_POLICY (how
# OpenMP's idle threads wait: oneDNN's, and ONNX Runtime's own pool ignores it). Each process makes PASSES passes after its warm-up (a whole run takes
# PASSES images per detector). Printed per item: images/s (the processes' rates summed), CPU
# seconds per image, processors busy, peak memory (the processes' largest resident sets summed)
# and the fraction of the FMA peak (images/s x the model's multiply-adds / the peak of the same
# processors: the highest of the probes, one at the start of each round, since on a shared
# machine a probe reads low when others take the processors). -c runs everything under
# `taskset -c CPULIST`.
set -euo pipefail
cd "$(dirname "$0")/../.."
cpus="" rounds=1 passes=3
while getopts "c:r:n:" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    r) rounds=$OPTARG ;;
    n) passes=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-c CPULIST] [-r ROUNDS] [-n PASSES] ENGINE:P:T|ENGINE:Wx:T|run-ENGINE:W:T ..." >&2; exit 2; }

model=${VELDARI_BENCH_MODEL:-build/bench/p6-random.onnx}
if [ ! -f "$model" ] || [ bench/detector/make_p6_model.py -nt "$model" ]; then
  /usr/bin/python3 bench/detector/make_p6_model.py "$model"
fi
cmake --build build --target forward_bench onednn_bench fma_peak veldari-detect \
  veldari-detect-worker >/dev/null
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
policy=()
ncpu=$("${pin[@]}" nproc)
macs=$(build/bin/onednn_bench --model "$model" --kernels | awk '/G multiply-adds/ {print $1 * 1e9}')
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Runs "$2" processes of the command after it, each under /usr/bin/time; $1 names the outputs.
processes() {
  local tag=$1 count=$2
  shift 2
  for p in $(seq 1 "$count"); do
    "${policy[@]}" "${pin[@]}" /usr/bin/time -f '%M' -o "$out/$tag.$p.time" "$@" \
      >"$out/$tag.$p.txt" 2>&1 &
  done
  wait
}

# images/s, processors busy and peak MB of the outputs named $1, summed over its processes.
summary() {
  awk '/images\/s/ {for (i = 2; i <= NF; i++) {if ($i == "images/s;") r += $(i - 1); if ($i == "processors") b += $(i - 1)}}
       END {printf "%.4f %.2f", r, b}' "$out/$1".*.txt
  awk '{m += $1} END {printf " %.0f\n", m / 1024}' "$out/$1".*.time
}

# A whole run: images/s and busy from /usr/bin/time over the run (model loading included).
whole_run() {
  local tag=$1 engine=$2 plan=$3 args=()
  [ "$plan" = default ] || args=(--workers "${plan%%:*}" --threads "${plan##*:}")
  local workers=${plan%%:*}
  [ "$plan" != default ] || workers=$(( (ncpu + 2) / 3 ))
  local n=$((passes * workers)) photos=build/bench/photos-$((passes * workers))
  [ -d "$photos" ] || build/bin/forward_bench --make-images "$photos" --count "$n" >/dev/null
  "${policy[@]}" "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$out/$tag.time" build/bin/veldari-detect \
    -m "$model" "$photos" --engine "$engine" --csv "$out/$tag.csv" "${args[@]}" \
    >/dev/null 2>"$out/$tag.err"
  awk -v n="$n" '{printf "%.4f %.2f %.0f (tool; workers not counted)\n", n / $1, ($2 + $3) / $1, $4 / 1024}' \
    "$out/$tag.time"
}

echo "$(date -u '+%F %T') UTC; model $model ($(awk -v m="$macs" 'BEGIN {printf "%.1f", m / 1e9}') G multiply-adds); cpus ${cpus:-all} ($ncpu); $passes passes; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %-22s %9s %11s %6s %8s %8s\n' round item images/s cpu_s/image busy peak_MB of_peak
rows=$out/rows
: >"$rows"
for round in $(seq 1 "$rounds"); do
  peak=$("${pin[@]}" build/bin/fma_peak --threads "$ncpu" --seconds 3 | awk '{print $3 * 1e9}')
  echo "$round fma_peak $peak" >>"$rows"
  for item in "$@"; do
    IFS=: read -r engine count threads wait <<<"$item"
    policy=()
    if [ -n "${wait:-}" ]; then
      policy=(env OMP_WAIT_POLICY="$wait")
      item_plan=${item%:"$wait"}
    else
      item_plan=$item
    fi
    tag=$round.${item//:/_}
    case $engine in
      run-*)
        line=$(whole_run "$tag" "${engine#run-}" "${item_plan#*:}") ;;
      opencv | onednn | ort)
        procs=$count workers=1
        if [ "${count%x}" != "$count" ]; then procs=1 workers=${count%x}; fi
        case $engine in
          opencv) processes "$tag" "$procs" build/bin/forward_bench --model "$model" \
                    --workers "$workers" --threads "$threads" --count $((passes * workers)) ;;
          onednn) processes "$tag" "$procs" build/bin/onednn_bench --model "$model" \
                    --workers "$workers" --threads "$threads" --count $((passes * workers)) ;;
          ort) processes "$tag" "$procs" bench/detector/ort/run.sh "$threads" "$passes" \
                 "$PWD/$model" ;;
        esac
        line=$(summary "$tag") ;;
      *) echo "unknown item $item" >&2; exit 2 ;;
    esac
    read -r rate busy mb rest <<<"$line"
    echo "$round $item $rate $busy $mb $rest" >>"$rows"
  done
done
awk -v m="$macs" '$2 == "fma_peak" {if ($3 > p) p = $3; probes = probes sprintf(" %.1f", $3 / 1e9); next}
  {line[n++] = $0}
  END {
    for (i = 0; i < n; i++) {
      split(line[i], f, " ")
      rest = line[i]; for (k = 1; k <= 5; k++) sub(/^[^ ]+ /, "", rest); if (rest == f[5]) rest = ""
      printf "%-5s %-22s %9.4f %11.2f %6.2f %8s %8.3f %s\n", f[1], f[2], f[3],
             (f[3] > 0 ? f[4] / f[3] : 0), f[4], f[5], f[3] * m / p, rest
    }
    printf "FMA peak of the processors: %.1f G multiply-adds/s (probes:%s)\n", p / 1e9, probes
  }' "$rows"
