#!/bin/sh
# Seeds the three report stores (once) and measures each in a process of its own, so that each
# peak RSS is that store's. Usage: bench/reports.sh [folder] (default /tmp/bench-reports).
set -eu
bin=${BENCH_REPORTS:-build/bench/bench_reports}
dir=${1:-/tmp/bench-reports}
mkdir -p "$dir"
for n in 250000 500000 1000000; do
  store="$dir/reports-$n.db"
  [ -f "$store" ] || "$bin" seed --store="$store" --logs="$n"
done
for n in 250000 500000 1000000; do
  "$bin" run --store="$dir/reports-$n.db" --rounds="${ROUNDS:-3}"
done
