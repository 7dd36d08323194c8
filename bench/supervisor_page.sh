#!/usr/bin/env bash
# A supervisor's page at 100,000 people against 10,000 (CPU a call, bench_supervisor_page), for
# this build and, when BEFORE_PROGRAM names one, an earlier build of the same program, side by
# side on the same store files: each round runs both, the order turning every round. Pinned to
# the CPUs of BENCH_CPUS (default 0). Run by hand:
#   [BEFORE_PROGRAM=/path/to/bench_supervisor_page] bench/supervisor_page.sh [build dir] [rounds, default 5] [calls, default 20]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-5}
calls=${3:-20}
ours="$build/bench/bench_supervisor_page"
before="${BEFORE_PROGRAM:-}"
cpus=${BENCH_CPUS:-0}
[ -x "$ours" ] || { echo "bench/supervisor_page.sh: build $ours first" >&2; exit 1; }
work=$(mktemp -d /tmp/rurove-supervisor-page.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$ours" --fill "$work"
sides=(ours)
[ -n "$before" ] && sides=(ours before)
: > "$work/results"
for round in $(seq 1 "$rounds"); do
  order=("${sides[@]}")
  [ $((round % 2)) -eq 0 ] && [ ${#sides[@]} -eq 2 ] && order=(before ours)
  for side in "${order[@]}"; do
    program=$ours
    [ "$side" = before ] && program=$before
    echo "$side $(taskset -c "$cpus" "$program" "$work" --calls="$calls")" >> "$work/results"
  done
done
/usr/bin/python3 - "$work/results" "$rounds" "$cpus" <<'PY'
import collections, statistics, sys
by = collections.defaultdict(list)
for line in open(sys.argv[1]):
    side, small, large, ratio = line.split()
    by[side].append((float(small), float(large), float(ratio)))
spread = lambda xs: f"{min(xs):.2f} / {statistics.median(xs):.2f} / {max(xs):.2f}"
print(f"A supervisor's page (page 3 of 50, 10 of 200 groups), CPU a call; {sys.argv[2]} rounds, on CPUs {sys.argv[3]}")
print(f"{'build':8} {'10k ms':>8} {'100k ms':>8}  100k ÷ 10k min / median / max")
for side in ("before", "ours"):
    if not by[side]: continue
    r = by[side]
    print(f"{side:8} {statistics.median(x[0] for x in r):>8.3f} {statistics.median(x[1] for x in r):>8.3f}  "
          f"{spread([x[2] for x in r])}")
if by["before"] and by["ours"]:
    n = min(len(by["before"]), len(by["ours"]))
    print(f"ours ÷ before, 10k: {spread([by['ours'][i][0] / by['before'][i][0] for i in range(n)])}; "
          f"100k: {spread([by['ours'][i][1] / by['before'][i][1] for i in range(n)])}")
PY
