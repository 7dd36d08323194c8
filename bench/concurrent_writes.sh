#!/usr/bin/env bash
# Concurrent updates of 8 records (bench_concurrent_writes) from two builds on the same machine,
# side by side: each round runs one writer and eight writers from each build, the builds'
# order swapped every round, every run pinned to the same cores. For each build it prints, as
# min/median/max over the rounds: the rate of eight writers over one writer's, the slowest write
# over the median one, the slowest write, the fewest writes of one of the eight; and the failed
# writes in all. Last, the ratio of the eight writers' rates, after over before.
#
#   [KIND=users|devices] [DIR=PATH] [WARM=MS] \
#     bench/concurrent_writes.sh BEFORE_BUILD AFTER_BUILD [sqlite|mysql] [ROUNDS] [SECONDS]
#   KIND: the bench's --kind (users by default); DIR: where the SQLite file goes (--dir; by default
#   the bench's own, the system's temporary directory); WARM: the bench's --warm, how long the
#   writers write untimed first (a build whose bench has none times them all); CPUS=4-7 by default (taskset: choose cores
#   no other program is busy on, whose time slices would show as the slowest writes); FIFO=1 runs
#   the bench's threads under the real-time FIFO policy (chrt -f 1, as root), where no time slice
#   of the scheduler's ends a writer that holds the turn: with more writers than CPUs, what is
#   left of the slowest write is then the store's own;
#   mysql: STORE_TEST_MYSQL as scripts/mariadb prints it
set -euo pipefail
before=$1 after=$2 dialect=${3:-sqlite} rounds=${4:-5} seconds=${5:-4}
cpus=${CPUS:-4-7} kind=${KIND:-users}
where=()
[ -n "${DIR:-}" ] && where=(--dir="$DIR")
[ -n "${WARM:-}" ] && where+=(--warm="$WARM")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

policy=()
[ "${FIFO:-0}" = 1 ] && policy=(chrt -f 1)

run() {  # build label writers
  "${policy[@]}" taskset -c "$cpus" "$1/bench/bench_concurrent_writes" "$dialect" --kind="$kind" "${where[@]}" --seconds="$seconds" \
    --writers="$3" |
    tee -a "$out/$2.$3" >&2
}

for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then order="before after"; else order="after before"; fi
  for side in $order; do
    dir=$before
    [ "$side" = after ] && dir=$after
    run "$dir" "$side" 1
    run "$dir" "$side" 8
  done
done

# min/median/max of a column of numbers.
mmm() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3g/%.3g/%.3g", a[1], m, a[NR]}'; }
# The fields of the output lines: 3 rate, 5 failed, 9 median_ms, 11 slowest_ms, 13 fewest,
# 15 p999_ms, 17 the slowest write while warming, left out of the others (where the build prints
# them).
for side in before after; do
  scale=$(paste <(awk '{print $3}' "$out/$side.8") <(awk '{print $3}' "$out/$side.1") | awk '{print $1 / $2}' | mmm)
  spread=$(awk '{print $11 / $9}' "$out/$side.8" | mmm)
  slowest=$(awk '{print $11}' "$out/$side.8" | mmm)
  fewest=$(awk '{print $13}' "$out/$side.8" | mmm)
  failed=$(cat "$out/$side.1" "$out/$side.8" | awk '{s += $5} END {print s}')
  p999=$(awk '$15 != "" {print $15}' "$out/$side.8")
  [ -n "$p999" ] && p999="; 999 of 1000 writes within $(mmm <<<"$p999") ms"
  warming=$(awk '$17 != "" {print $17}' "$out/$side.8")
  [ -n "$warming" ] && p999="$p999; slowest while warming (left out) $(mmm <<<"$warming") ms"
  echo "$dialect $kind $side: 8 writers over 1 $scale; slowest over median $spread; slowest ${slowest} ms$p999; fewest writes of a writer $fewest; failed $failed"
done
ratio=$(paste <(awk '{print $3}' "$out/after.8") <(awk '{print $3}' "$out/before.8") | awk '{print $1 / $2}' | mmm)
echo "$dialect $kind: 8 writers' rate, after over before (round by round) $ratio"
