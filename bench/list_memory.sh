#!/usr/bin/env bash
# What a list past the reply's limit costs the real server in memory: GET
# /api/v1/logs?limit=1000000000 over 300,000 logs of 1,000 people at one terminal (an SQLite
# store seeded before the start), as the administrator, with curl over loopback. For each build
# of the server it gives the resident size when idle (after a warm-up list of 10), the peak
# during the call (VmHWM, reset just before it), the size after the call, and the ratios to the
# idle size; each round starts every build afresh on its own copy of the same store, the order
# of the builds alternating from round to round. Last, the size left after a long list that fits
# (limit 20000), against the idle size. Run by hand:
#   bench/list_memory.sh [build dir] [logs, default 300000] [rounds, default 3]
# RUROVE_PROGRAMS="name=path ..." names the builds to compare (default: this build's server).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
logs=${2:-300000}
rounds=${3:-3}
programs=(${RUROVE_PROGRAMS:-this=$build/cmd/service/rurove})
seed="$build/bench/bench_reports"
load="$build/bench/bench_port_load"
for p in "$seed" "$load" "${programs[@]#*=}"; do
  [ -x "$p" ] || { echo "bench/list_memory.sh: build $p first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/rurove-list-memory.XXXXXX)
. "$here/bench/rurove_server.sh"
cleanup() {
  rurove_stop
  rm -rf "$work"
}
trap cleanup EXIT

"$seed" seed --store="$work/seed.db" --logs="$logs" >/dev/null
rurove_admin "$work/seed.db"
key=$(tr 'a-z' 'A-Z' </proc/sys/kernel/random/uuid)
token=$("$load" --token-key "$key" --print-token)
results="$work/results"

# One measurement of one build: appends "name idle peak after status seconds" to $results.
measure() {  # name program
  rurove_start "$work/run" "$work/seed.db" "$key" "$2"
  rurove_ready "$token"
  local url="$server_url/logs"
  sleep 1
  local idle
  idle=$(status_kib "$server_pid" VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM from here on
  local answer
  answer=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $token" \
    "$url?limit=1000000000")
  sleep 1
  local peak after
  peak=$(status_kib "$server_pid" VmHWM)
  after=$(status_kib "$server_pid" VmRSS)
  # Then a long reply that fits (20,000 logs, about 37 MB of JSON): what stays once it is written.
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$url?limit=20000"
  sleep 1
  echo "$1 $idle $peak $after $answer $(status_kib "$server_pid" VmRSS)" >>"$results"
  rurove_stop
}

for r in $(seq 1 "$rounds"); do
  order=("${programs[@]}")
  if [ $((r % 2)) = 0 ]; then
    order=()
    for ((i = ${#programs[@]} - 1; i >= 0; i--)); do order+=("${programs[i]}"); done
  fi
  for p in "${order[@]}"; do measure "${p%%=*}" "${p#*=}"; done
done

echo "GET /api/v1/logs?limit=1000000000 over $logs logs, $rounds rounds (MiB; the median round by peak)"
printf '%-10s %8s %8s %8s %10s %10s %6s %8s %14s\n' build idle peak after peak/idle after/idle HTTP seconds fit-after/idle
for p in "${programs[@]}"; do
  name=${p%%=*}
  awk -v n="$name" '$1 == n' "$results" | sort -k3 -n | awk -v rounds="$rounds" '
    NR == int((rounds + 1) / 2) {
      printf "%-10s %8.1f %8.1f %8.1f %10.2f %10.2f %6s %8.2f %14.2f\n", $1, $2 / 1024, $3 / 1024, $4 / 1024,
        $3 / $2, $4 / $2, $5, $6, $7 / $2
    }'
done
echo "every round:"
cat "$results"
