#!/usr/bin/env bash
# REST against gRPC on the same method and port, for two builds of the server side by side: Ping
# (a method that never blocks) and a list of 50 work codes (one that waits on the store), over
# HTTP/2 with h2load at 8 and 32 connections, one request at a time on each. Both servers run
# at once, idle while the other is measured; each round measures every pair in both orders
# (reference first on odd rounds), and the table gives the median of the rounds' ratios.
# Servers and clients are pinned apart (SERVER_CPUS, CLIENT_CPUS). Run by hand:
#   BASE_PROGRAM=/path/to/older/rurove bench/rest_grpc.sh [build dir] [seconds, default 3] [rounds, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-3}
rounds=${3:-5}
ours_program="${RUROVE_PROGRAM:-$build/cmd/service/rurove}"
base_program="${BASE_PROGRAM:?BASE_PROGRAM names the reference build of the server}"
load="$build/bench/bench_port_load"
cpus=$(nproc)
server_cpus=${SERVER_CPUS:-0-$((cpus / 2 - 1))}
client_cpus=${CLIENT_CPUS:-$((cpus / 2))-$((cpus - 1))}
for p in "$ours_program" "$base_program" "$load"; do [ -x "$p" ] || { echo "bench/rest_grpc.sh: build $p first" >&2; exit 1; }; done
for t in h2load curl taskset; do command -v "$t" >/dev/null || { echo "bench/rest_grpc.sh: $t is missing" >&2; exit 1; }; done

work=$(mktemp -d /tmp/rurove-rest-grpc.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
"$load" --type google.protobuf.Empty --body "$work/empty.grpc"
"$load" --type Rurove.model.Query --request 'limit: 50' --body "$work/query.grpc"

# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"
declare -A url tokens
start() {  # side program
  local side=$1 token
  RUROVE_CPUS=$server_cpus rurove_start "$work/$side" "" "$key" "$2"
  pids+=("$server_pid")
  for _ in $(seq 1 100); do curl -fsk -o /dev/null "$server_tls/api/v1/ping" && break; sleep 0.1; done
  # A token from before the store was made would not be taken.
  token=$("$load" --token-key "$key" --print-token)
  rurove_workcodes "$server_tls" "$token"
  url[$side]=$server_tls
  tokens[$side]=$token
}
start base "$base_program"
start ours "$ours_program"

rate() {  # connections args...
  local c=$1
  shift
  taskset -c "$client_cpus" h2load -D "$seconds" --warm-up-time=1 -c "$c" -m 1 -t 2 "$@" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i - 1)}'
}

results="$work/results"
: > "$results"
grpc_h=(-H 'content-type: application/grpc' -H 'te: trailers')
for round in $(seq 1 "$rounds"); do
  order="base ours"
  [ $((round % 2)) -eq 0 ] && order="ours base"
  for c in 8 32; do
    for call in ping workcodes; do
      if [ "$call" = ping ]; then path=/api/v1/ping; gpath=/Rurove.api.status.Status/Ping; body="$work/empty.grpc"
      else path="/api/v1/workcodes?limit=50"; gpath=/Rurove.api.workcodes.Workcodes/GetWorkcodes; body="$work/query.grpc"; fi
      for side in $order; do
        auth=(-H "authorization: Bearer ${tokens[$side]}")
        g=$(rate "$c" "${auth[@]}" "${grpc_h[@]}" -d "$body" "${url[$side]}$gpath")
        r=$(rate "$c" "${auth[@]}" "${url[$side]}$path")
        echo "$call $c $side $g $r" >> "$results"
      done
    done
  done
done

/usr/bin/python3 - "$results" "$rounds" "$server_cpus" "$client_cpus" <<'PY'
import collections, statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = statistics.median
by = collections.defaultdict(list)
for call, c, side, g, r in rows:
    by[(call, int(c), side)].append((float(g), float(r)))
print(f"REST ÷ gRPC, h2load over HTTP/2, 1 request at a time per connection; median of {sys.argv[2]} rounds, "
      f"sides alternated; servers on CPUs {sys.argv[3]}, h2load on {sys.argv[4]}")
print(f"{'call':10} {'conns':>5} {'base gRPC/s':>11} {'base REST/s':>11} {'base ratio':>10} "
      f"{'ours gRPC/s':>11} {'ours REST/s':>11} {'ours ratio':>10} {'REST ours÷base':>14}")
for call in ("ping", "workcodes"):
    for c in (8, 32):
        b, o = by[(call, c, "base")], by[(call, c, "ours")]
        if not b or not o: continue
        n = min(len(b), len(o))
        print(f"{call:10} {c:>5} {med(x[0] for x in b):>11.0f} {med(x[1] for x in b):>11.0f} "
              f"{med(x[1] / x[0] for x in b):>10.2f} {med(x[0] for x in o):>11.0f} {med(x[1] for x in o):>11.0f} "
              f"{med(x[1] / x[0] for x in o):>10.2f} {med(o[i][1] / b[i][1] for i in range(n)):>14.2f}")
PY
