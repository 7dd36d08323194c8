#!/usr/bin/env bash
# What whole lists leave behind in the real server: the resident size of `rurove run` when idle
# (after a list of ten) and a few seconds after 32 whole lists of 100,000 people over gRPC
# (Users/List, limit 100000, one after the other), and the ratio of the two, for each build
# named, the builds' order alternating from round to round. Run by hand:
#   bench/list_rss.sh [build dir] [rounds, default 3] [seconds to settle, default 3]
# RUROVE_PROGRAMS="name=path ..." names the builds (default: this build's server); SERVER_CPUS
# and CLIENT_CPUS pin them apart (default 4-5 and 6).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-3}
settle=${3:-3}
programs=(${RUROVE_PROGRAMS:-this=$build/cmd/service/rurove})
load="$build/bench/bench_port_load"
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6}
for p in "$load" "${programs[@]#*=}"; do [ -x "$p" ] || { echo "bench/list_rss.sh: build $p first" >&2; exit 1; }; done

# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"
work=$(mktemp -d /tmp/rurove-list-rss.XXXXXX)
cleanup() {
  rurove_stop
  rm -rf "$work"
}
trap cleanup EXIT
key=$(tr 'a-z' 'A-Z' </proc/sys/kernel/random/uuid)

start() {  # program: a server over a copy of the store, once there is one
  local store=""
  if [ -f "$work/store.db" ]; then store="$work/store.db"; fi
  RUROVE_CPUS=$server_cpus rurove_start "$work/run" "$store" "$key" "$1"
  rurove_up
}

start "${programs[0]#*=}"
rurove_stop
cp "$work/run/data/rurove.db" "$work/store.db"
cp -p "$work/run/data/secret.key" "$work/"  # the key the store was sealed with
rurove_people "$work/store.db" 100000

once() {  # limit
  taskset -c "$client_cpus" "$load" --target "localhost:${server_tls##*:}" --ca "$work/run/ssl/localhost-cert.pem" \
    --method /Rurove.api.users.Users/GetUsers --type Rurove.model.Query --request "limit: $1 page: 1" \
    --once --token-key "$key" --user 1 >/dev/null
}

results="$work/results"
for round in $(seq 1 "$rounds"); do
  order=("${programs[@]}")
  if ((round % 2 == 0)); then order=(); for ((i = ${#programs[@]} - 1; i >= 0; i--)); do order+=("${programs[$i]}"); done; fi
  for p in "${order[@]}"; do
    start "${p#*=}"
    once 10
    sleep "$settle"
    idle=$(status_kib "$server_pid" VmRSS)
    for _ in $(seq 1 32); do once 100000; done
    sleep "$settle"
    after=$(status_kib "$server_pid" VmRSS)
    rurove_stop
    echo "round $round ${p%%=*}: idle ${idle} KiB, after 32 lists ${after} KiB" >&2
    echo "${p%%=*} $idle $after" >>"$results"
  done
done
for p in "${programs[@]}"; do
  name=${p%%=*}
  awk -v n="$name" '$1 == n {print $2 / 1024, $3 / 1024, $3 / $2}' "$results" | sort -k3 -g | awk -v n="$name" '
    {idle[NR] = $1; after[NR] = $2; r[NR] = $3}
    END {m = int((NR + 1) / 2); printf "%s: idle %.1f MiB, after %.1f MiB (median round); after/idle %.2f/%.2f/%.2f\n", n, idle[m], after[m], r[1], r[m], r[NR]}'
done
