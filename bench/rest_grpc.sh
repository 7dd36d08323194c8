#!/usr/bin/env bash
# REST against gRPC on the same method and port, for two builds of the server side by side: Ping
# (a method that never blocks) and a list of 50 work codes (one that waits on the store), over
# HTTP/2 with h2load at 8 and 32 connections, one request at a time on each. Both servers run
# at once, idle while the other is measured; each round measures every pair in both orders
# (reference first on odd rounds), and the table gives the median of the rounds' ratios.
# Servers and clients are pinned apart (SERVER_CPUS, CLIENT_CPUS); CALLS="workcodes" and
# CONNECTIONS="32" choose what runs. Each run is `requests` requests after a short warm-up, with the
# server's CPU time over them; each row gives the rounds' REST ÷ gRPC ratios, of the rates and of
# the CPU a call, as min / median / max. RESULTS names a file that keeps each round's figures, so
# that the rounds of several runs can be taken together. Run by hand:
#   BASE_PROGRAM=/path/to/older/rurove bench/rest_grpc.sh [build dir] [requests, default 20000] [rounds, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
requests=${2:-20000}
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
declare -A url tokens spid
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
  spid[$side]=$server_pid
}
start base "$base_program"
start ours "$ours_program"

# The server's CPU time so far, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One measurement of the side's server: "rate server-CPU-µs-a-call". A short warm-up, then
# `requests` requests: the CPU a call is the server's ticks over them.
rate() {  # side connections args...
  local pid=${spid[$1]} c=$2 t0 t1 out
  shift 2
  taskset -c "$client_cpus" h2load -n 500 -c "$c" -m 1 -t 2 "$@" >/dev/null 2>&1
  t0=$(ticks "$pid")
  out=$(taskset -c "$client_cpus" h2load -n "$requests" -c "$c" -m 1 -t 2 "$@" 2>/dev/null)
  t1=$(ticks "$pid")
  awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
    /^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") r = $(i - 1)}
    /^requests:/ {done = $8}
    END {printf "%s %.1f", r, (done > 0 ? ticks / hz / done * 1e6 : 0)}' <<< "$out"
}

results="$work/results"
: > "$results"
grpc_h=(-H 'content-type: application/grpc' -H 'te: trailers')
for round in $(seq 1 "$rounds"); do
  order="base ours"
  [ $((round % 2)) -eq 0 ] && order="ours base"
  for c in ${CONNECTIONS:-8 32}; do
    for call in ${CALLS:-ping workcodes}; do
      if [ "$call" = ping ]; then path=/api/v1/ping; gpath=/Rurove.api.status.Status/Ping; body="$work/empty.grpc"
      else path="/api/v1/workcodes?limit=50"; gpath=/Rurove.api.workcodes.Workcodes/GetWorkcodes; body="$work/query.grpc"; fi
      for side in $order; do
        auth=(-H "authorization: Bearer ${tokens[$side]}")
        g=$(rate "$side" "$c" "${auth[@]}" "${grpc_h[@]}" -d "$body" "${url[$side]}$gpath")
        r=$(rate "$side" "$c" "${auth[@]}" "${url[$side]}$path")
        echo "$call $c $side $g $r" >> "$results"
      done
    done
  done
done

if [ -n "${RESULTS:-}" ]; then cat "$results" >> "$RESULTS"; fi

/usr/bin/python3 - "$results" "$rounds" "$server_cpus" "$client_cpus" <<'PY'
import collections, statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = statistics.median
by = collections.defaultdict(list)
for call, c, side, g, gcpu, r, rcpu in rows:
    by[(call, int(c), side)].append((float(g), float(gcpu), float(r), float(rcpu)))
print(f"REST ÷ gRPC, h2load over HTTP/2, 1 request at a time per connection; {sys.argv[2]} rounds, sides "
      f"alternated; servers on CPUs {sys.argv[3]}, h2load on {sys.argv[4]}. rate: REST/s ÷ gRPC/s; "
      f"cpu: the server's CPU a gRPC call ÷ a REST call's (what REST would reach with the same cores)")
spread = lambda xs: f"{min(xs):.2f} / {med(xs):.2f} / {max(xs):.2f}"
print(f"{'call':10} {'conns':>5} {'build':>5} {'gRPC/s':>7} {'REST/s':>7} {'gRPC µs':>8} {'REST µs':>8} "
      f"{'rate min/med/max':>18} {'cpu min/med/max':>18}")
for call in ("ping", "workcodes"):
    for c in (8, 32):
        for side in ("base", "ours"):
            x = by[(call, c, side)]
            if not x: continue
            print(f"{call:10} {c:>5} {side:>5} {med(v[0] for v in x):>7.0f} {med(v[2] for v in x):>7.0f} "
                  f"{med(v[1] for v in x):>8.1f} {med(v[3] for v in x):>8.1f} "
                  f"{spread([v[2] / v[0] for v in x]):>18} {spread([v[1] / v[3] for v in x]):>18}")
        b, o = by[(call, c, "base")], by[(call, c, "ours")]
        n = min(len(b), len(o))
        if n:
            print(f"{'':10} {'':>5} REST ours÷base: rate {spread([o[i][2] / b[i][2] for i in range(n)])}, "
                  f"CPU a call {spread([o[i][3] / b[i][3] for i in range(n)])}")
PY
