#!/bin/sh
# Seeds the three report stores (once) and measures each in a process of its own, so that each
# peak RSS is that store's; then the payroll month (200 and 2,000 people) on SQLite and on a
# MariaDB of its own (scripts/mariadb), side by side in one run. Usage:
#   bench/reports.sh [folder] (default /tmp/bench-reports); ROUNDS (3); MONTH_ONLY=1 skips the three.
set -eu
bin=${BENCH_REPORTS:-build/bench/bench_reports}
dir=${1:-/tmp/bench-reports}
mkdir -p "$dir"
if [ -z "${MONTH_ONLY:-}" ]; then
  for n in 250000 500000 1000000; do
    store="$dir/reports-$n.db"
    [ -f "$store" ] || "$bin" seed --store="$store" --logs="$n"
  done
  for n in 250000 500000 1000000; do
    "$bin" run --store="$dir/reports-$n.db" --rounds="${ROUNDS:-3}"
  done
fi
"$bin" month --folder="$dir" --rounds="${ROUNDS:-3}"
here=$(cd "$(dirname "$0")/.." && pwd)
dsn=$("$here/scripts/mariadb" start "$dir/mariadb")
trap '"$here/scripts/mariadb" stop "$dir/mariadb" >/dev/null 2>&1' EXIT
"$bin" month --mysql="$dsn" --rounds="${ROUNDS:-3}"
