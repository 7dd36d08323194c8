#!/usr/bin/env bash
# One client address with many HTTP/2 streams in flight against the per-client reply budget:
# h2load on a REST list of 50 work codes, `-c 4 -m 64` and `-c 2 -m 32`, against one server with
# the budget at its default and one with it off (max_unread_reply_bytes_per_client = 0). Each
# round measures both, alternating which goes first; the table gives the median of the rounds'
# ratios (bound on / bound off), the rates and the server's CPU seconds per second of load, and
# another address's TLS ping beside the load against the same ping with the server quiet, and the
# server's CPU in the 5 s after that load's client went in the middle of it.
# Run by hand:
#   bench/reply_budget.sh [build dir] [seconds per run, default 5] [rounds, default 3]
# RUROVE_PROGRAM names another build of the server; RUROVE_CPUS pins both servers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"
build=${1:-$here/build}
seconds=${2:-5}
rounds=${3:-3}
program="${RUROVE_PROGRAM:-$build/cmd/service/rurove}"
load="$build/bench/bench_port_load"
for p in "$program" "$load"; do [ -x "$p" ] || { echo "bench/reply_budget.sh: build $p first" >&2; exit 1; }; done
command -v h2load >/dev/null || { echo "bench/reply_budget.sh: h2load is missing (nghttp2-client)" >&2; exit 1; }

work=$(mktemp -d /tmp/rurove-budget-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
declare -A url plain pid
for side in on off; do
  settings=""
  [ "$side" = off ] && settings="max_unread_reply_bytes_per_client = 0"
  rurove_start "$work/$side" "" "$key" "$program" "" "$settings"
  pids+=("$server_pid")
  rurove_up
  url[$side]=$server_tls
  plain[$side]=$server_url
  pid[$side]=$server_pid
done
# A token issued before a store's first start is older than its account; one issued in the
# servers' current second may still be "used before issued" for them.
sleep 1
token=$("$load" --token-key "$key" --print-token)
for side in on off; do
  server_url=${plain[$side]}
  rurove_ready "$token"
  rurove_workcodes "${url[$side]}" "$token"
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# One measurement: "rate cpu-seconds-per-second".
run() {  # side clients streams
  local before after rate
  before=$(ticks "${pid[$1]}")
  # A server that stalls the client is given a bound: a run it keeps from finishing counts 0.
  rate=$( (timeout "$((seconds + 20))" h2load -D "$seconds" --warm-up-time=1 -c "$2" -m "$3" -t 2 \
    -H "authorization: Bearer $token" "${url[$1]}/api/v1/workcodes?limit=50" 2>/dev/null || true) |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i - 1)}')
  after=$(ticks "${pid[$1]}")
  echo "${rate:-0} $(awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", t / hz / (s + 1)}')"
}

results="$work/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
  order="on off"
  [ $((round % 2)) -eq 0 ] && order="off on"
  for shape in "4 64" "2 32"; do
    for side in $order; do
      # shellcheck disable=SC2086
      echo "$shape $side $(run "$side" $shape)" >> "$results"
    done
  done
done

# Another client's ping (TLS, a new connection each, from 127.0.0.2) while the address loads the
# server with the budget on, against the same ping with the server quiet: the median of ten.
pings() {
  for _ in $(seq 1 10); do
    curl -sk --max-time 10 -o /dev/null -w '%{time_total}\n' --interface 127.0.0.2 "${url[on]}/api/v1/ping"
    sleep 0.1
  done | sort -n | sed -n 5p
}
quiet=$(pings)
h2load -D $((seconds + 2)) -c 4 -m 64 -t 2 -H "authorization: Bearer $token" \
  "${url[on]}/api/v1/workcodes?limit=50" >/dev/null 2>&1 &
loader=$!
sleep 1
loaded=$(pings)
# The client goes in the middle of its load: the server's CPU seconds in the 5 s after.
kill "$loader" 2>/dev/null || true
wait "$loader" 2>/dev/null || true
gone=$(ticks "${pid[on]}")
sleep 5
echo "ping $quiet $loaded $(awk -v t=$(($(ticks "${pid[on]}") - gone)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')" >> "$results"

/usr/bin/python3 - "$results" "$rounds" <<'PY'
import collections, statistics, sys
med = statistics.median
runs = collections.defaultdict(lambda: collections.defaultdict(list))
ping = None
for line in open(sys.argv[1]):
    if line.startswith("ping"):
        ping = [float(x) for x in line.split()[1:]]
        continue
    c, m, side, rate, cpu = line.split()
    runs[(int(c), int(m))][side].append((float(rate), float(cpu)))
print(f"One address, h2load on a list of 50 (median of {sys.argv[2]} rounds, bound on / bound off)")
print(f"{'shape':>12} {'on/s':>8} {'off/s':>8} {'ratio':>6} {'cpu on':>7} {'cpu off':>8}")
for (c, m), sides in sorted(runs.items(), reverse=True):
    on, off = sides["on"], sides["off"]
    n = min(len(on), len(off))
    ratio = med(on[i][0] / off[i][0] if off[i][0] else float("nan") for i in range(n))
    print(f"{f'-c {c} -m {m}':>12} {med(r for r, _ in on):>8.0f} {med(r for r, _ in off):>8.0f} {ratio:>6.2f} "
          f"{med(x for _, x in on):>7.2f} {med(x for _, x in off):>8.2f}")
if ping:
    print(f"another address's TLS ping: quiet {ping[0] * 1000:.1f} ms, beside -c 4 -m 64 {ping[1] * 1000:.1f} ms, "
          f"ratio {ping[1] / ping[0]:.2f}")
    print(f"the server's CPU in the 5 s after that client went: {ping[2]:.2f} s")
PY
