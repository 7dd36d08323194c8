#!/usr/bin/env bash
# The rate of concurrent updates of 8 people by 8 writers (bench_concurrent_writes) from two
# builds on the same server, in turns, and the ratio of their medians: the tree after a change
# over the tree before it.
#
#   bench/concurrent_writes.sh BEFORE_BUILD AFTER_BUILD [sqlite|mysql] [ROUNDS] [SECONDS]
#   (mysql: STORE_TEST_MYSQL as scripts/mariadb prints it)
set -euo pipefail
before=$1 after=$2 dialect=${3:-sqlite} rounds=${4:-5} seconds=${5:-5}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
b=() a=()
for ((i = 0; i < rounds; i++)); do
  b+=("$("$before/bench/bench_concurrent_writes" "$dialect" --seconds="$seconds" | tee /dev/stderr | awk '{print $3}')")
  a+=("$("$after/bench/bench_concurrent_writes" "$dialect" --seconds="$seconds" | tee /dev/stderr | awk '{print $3}')")
done
mb=$(printf '%s\n' "${b[@]}" | median) ma=$(printf '%s\n' "${a[@]}" | median)
awk -v b="$mb" -v a="$ma" -v d="$dialect" 'BEGIN {printf "%s: before %.1f/s after %.1f/s ratio %.2f\n", d, b, a, a / b}'
