#!/usr/bin/env bash
# The whole list of 100,000 people in one reply over gRPC (Users/List, limit 100000), through the
# real `rurove run` on an SQLite store of bench/rurove_server.sh's people: the server's
# CPU time per list (bench_port_load, one channel), for each build named, alternating the builds
# from round to round. Beside each server's run, bench_users_list steps the same store's planned
# statements bare in process (PlannedBare) on the server's first CPU; the end gives each build's
# median CPU per list and the median of its rounds' bare time over it. Run by hand:
#   bench/users_list_grpc.sh [build dir] [seconds per run, default 10] [rounds, default 3]
# RUROVE_PROGRAMS="name=path ..." names the builds (default: this build's server);
# SERVER_CPUS and CLIENT_CPUS pin them apart (taskset lists, default 4-5 and 6); EXTRA_TOML is
# added to the servers' configuration.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
seconds=${2:-10}
rounds=${3:-3}
programs=(${RUROVE_PROGRAMS:-this=$build/cmd/service/rurove})
load="$build/bench/bench_port_load"
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6}
for p in "$load" "${programs[@]#*=}"; do [ -x "$p" ] || { echo "bench/users_list_grpc.sh: build $p first" >&2; exit 1; }; done
command -v sqlite3 >/dev/null || { echo "bench/users_list_grpc.sh: sqlite3 is missing" >&2; exit 1; }

# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"
work=$(mktemp -d /tmp/rurove-users-grpc.XXXXXX)
cleanup() {
  rurove_stop
  rm -rf "$work"
}
trap cleanup EXIT
key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)

start() {  # program: a server over a copy of the store, once there is one
  local store=""
  if [ -f "$work/store.db" ]; then store="$work/store.db"; fi
  RUROVE_CPUS=$server_cpus rurove_start "$work/run" "$store" "$key" "$1" "" "${EXTRA_TOML:-}"
  rurove_up
}

# The store: the first build's own schema and seed, then the people.
start "${programs[0]#*=}"
rurove_stop
cp "$work/run/data/rurove.db" "$work/store.db"
cp -p "$work/run/data/secret.key" "$work/"  # the key the store was sealed with
rurove_people "$work/store.db" 100000

list() {  # the server's CPU µs per list
  taskset -c "$client_cpus" "$load" --target "localhost:${server_tls##*:}" --ca "$work/run/ssl/localhost-cert.pem" \
    --method /Rurove.api.users.Users/GetUsers --type Rurove.model.Query --request 'limit: 100000 page: 1' \
    --channels 1 --seconds "$seconds" --pid "$server_pid" --token-key "$key" --user 1
}

# The same store's planned statements stepped bare in process, on the server's first CPU: the
# reference, measured beside each server's run (the machine's speed drifts from minute to minute).
bare() {
  taskset -c "${server_cpus%%[-,]*}" "$build/bench/bench_users_list" --store="$work/store.db" --rounds=1 \
    --benchmark_filter=PlannedBare 2>/dev/null | sed -n 's/.*PlannedBare \([0-9.]*\).*/\1/p'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]}'; }

declare -A figures rates
for round in $(seq 1 "$rounds"); do
  order=("${programs[@]}")
  if (( round % 2 == 0 )); then order=(); for ((i=${#programs[@]}-1; i>=0; i--)); do order+=("${programs[$i]}"); done; fi
  for p in "${order[@]}"; do
    start "${p#*=}"
    list >/dev/null || { "$load" --target "localhost:${server_tls##*:}" --ca "$work/run/ssl/localhost-cert.pem" --method /Rurove.api.users.Users/GetUsers --type Rurove.model.Query --request "limit: 10" --once --token-key "$key" --user 1 | head -20; exit 1; }  # warm: the first list reads the store into the cache
    line=$(list)
    rurove_stop
    ref=$(bare)
    cpu=$(sed -n 's/.*cpu_us=\([0-9.]*\).*/\1/p' <<<"$line")
    echo "round $round ${p%%=*}: $line bare_ms=$ref"
    figures[${p%%=*}]+="$cpu "
    rates[${p%%=*}]+="$(awk -v b="$ref" -v c="$cpu" 'BEGIN {print b * 1000 / c}') "
  done
done
for p in "${programs[@]}"; do
  name=${p%%=*}
  printf '%s: median server CPU per list %s ms; bare statements ÷ it, median of the rounds: %s\n' "$name" \
    "$(tr ' ' '\n' <<<"${figures[$name]}" | grep . | awk '{print $1 / 1000}' | tr '\n' ' ' | median)" \
    "$(median <<<"${rates[$name]}")"
done
