#!/usr/bin/env bash
# A page of 50 users searched by a name prefix over REST, through the real `rurove run` on an
# SQLite store of 10,000 and of 100,000 people (the people of bench/rurove_server.sh), with a
# ping on the same server in the same run:
#  - at 64 connections (wrk): a page costs what the page costs when the rate at 100,000 people
#    stays near the rate at 10,000;
#  - at one connection (wrk's median latency): the page less a ping against the same page's
#    planned statements through the name index, stepped bare in process on the same store
#    (bench_users_list --prefix, on the server's first CPU);
#  - a ping's median latency at one connection while 64 others ask for the page.
# Each round runs every build named on every size, the builds' order alternating from round to
# round; the end gives each build's ratios as min / median / max of the rounds. Run by hand:
#   bench/users_rest_load.sh [build dir] [seconds per run, default 10] [rounds, default 3]
# RUROVE_PROGRAMS="name=path ..." names the builds (default: this build's server); SERVER_CPUS
# and CLIENT_CPUS pin the servers and wrk apart (taskset lists, default the two halves of the
# machine); EXTRA_TOML is added to the servers' configuration ("[database]" and
# "cache_mib = 16", say). The server's resident memory is shown idle and after the first search.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
seconds=${2:-10}
rounds=${3:-3}
programs=(${RUROVE_PROGRAMS:-this=$build/cmd/service/rurove})
cpus=$(nproc)
server_cpus=${SERVER_CPUS:-0-$((cpus / 2 - 1))}
client_cpus=${CLIENT_CPUS:-$((cpus / 2))-$((cpus - 1))}
load="$build/bench/bench_port_load"
bare_bench="$build/bench/bench_users_list"
for p in "$load" "$bare_bench" "${programs[@]#*=}"; do
  [ -x "$p" ] || { echo "bench/users_rest_load.sh: build $p first" >&2; exit 1; }
done
for t in wrk curl sqlite3; do command -v "$t" >/dev/null || { echo "bench/users_rest_load.sh: $t is missing" >&2; exit 1; }; done

# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"
work=$(mktemp -d /tmp/rurove-users-load.XXXXXX)
cleanup() {
  rurove_stop
  rm -rf "$work"
}
trap cleanup EXIT
key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
sizes=${SIZES:-10000 100000}

start() {  # program store: a server over a copy of the store ("": a new one)
  RUROVE_CPUS=$server_cpus rurove_start "$work/run" "$2" "$key" "$1" "" "${EXTRA_TOML:-}"
  rurove_up
}

prefix=Mar
filter="[{\"property\":\"name_first\",\"operator\":\"LIKE\",\"value\":\"$prefix%\"}]"
query="limit=50&page=3&filter=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$filter")"

# The stores: the first build's own schema and seed, then the people.
start "${programs[0]#*=}" ""
rurove_stop
cp -p "$work/run/data/secret.key" "$work/"  # the key the stores were sealed with
for size in $sizes; do
  cp "$work/run/data/rurove.db" "$work/store$size.db"
  rurove_people "$work/store$size.db" "$size"
done
# Minted once the stores are there: a token older than its account does not hold.
token=$("$load" --token-key "$key" --print-token)

# The server's resident memory now and at its peak, in MiB.
memory() { awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$server_pid/status"; }

# The server's CPU time so far, in clock ticks (user and system).
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$server_pid/stat"; }

rate() {  # url: requests/s, and the server's CPU milliseconds per request, at 64 connections
  local before out
  before=$(ticks)
  out=$(taskset -c "$client_cpus" wrk -t 4 -c 64 -d "${seconds}s" -H "Authorization: Bearer $token" "$1" |
    awk '/^Requests\/sec/ {print $2} /^ *[0-9]+ requests in/ {print $1} /Non-2xx/ {print "non-2xx: " $0 > "/dev/stderr"}')
  set -- $out  # the requests, then their rate
  printf '%s %s' "$2" "$(awk -v t="$(ticks)" -v b="$before" -v hz="$(getconf CLK_TCK)" -v n="$1" \
    'BEGIN {print (t - b) * 1000 / hz / n}')"
}

p50() {  # url: the median latency in µs at one connection
  taskset -c "$client_cpus" wrk -t 1 -c 1 -d "${seconds}s" --latency -H "Authorization: Bearer $token" "$1" |
    awk '$1 == "50%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
      print v * (u == "ms" ? 1000 : u == "s" ? 1000000 : 1)}'
}

beside() {  # url: a ping's median latency in µs at one connection while 64 others ask for url
  taskset -c "$client_cpus" wrk -t 4 -c 64 -d "$((seconds + 1))s" -H "Authorization: Bearer $token" "$1" >/dev/null &
  local busy=$!
  sleep 0.5
  p50 "$server_url/ping"
  wait "$busy"
}

bare() {  # store: the CPU time of the page's planned statements stepped bare, µs
  taskset -c "${server_cpus%%[-,]*}" "$bare_bench" --store="$1" --prefix="$prefix" --rounds=1 \
    --benchmark_filter=PlannedBare 2>/dev/null | sed -e "s/\x1b\[[0-9;]*m//g" -n -e "s/.*PlannedBare[^ ]* *[0-9.]* ms *\([0-9.]*\) ms.*/\1/p" | awk '{print $1 * 1000}'
}

results="$work/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
  order=("${programs[@]}")
  if (( round % 2 == 0 )); then order=(); for ((i=${#programs[@]}-1; i>=0; i--)); do order+=("${programs[$i]}"); done; fi
  for p in "${order[@]}"; do
    name=${p%%=*}
    for size in $sizes; do
      start "${p#*=}" "$work/store$size.db"
      idle=$(memory)
      users="$server_url/users?$query"
      total=$(curl -s -H "Authorization: Bearer $token" "$users" | tee "$work/first.json" |
        /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get("total"), len(d["data"]))') ||
        { echo "the first search failed: $(head -c 300 "$work/first.json")" >&2; exit 1; }
      line="$name $size $round $(rate "$users") $(rate "$server_url/ping") $(p50 "$users") $(p50 "$server_url/ping") $(beside "$users")"
      echo "round $round $name $size people (total, page: $total; idle: $idle; after: $(memory)):" \
        "users/s CPU-ms ping/s CPU-ms users-p50-µs ping-p50-µs ping-p50-µs-beside-64-users: ${line#* * * }"
      rurove_stop
      echo "$line $(bare "$work/store$size.db")" >> "$results"
    done
  done
done

/usr/bin/python3 - "$results" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(dict)  # (build, round) -> size -> figures
for line in open(sys.argv[1]):
    name, size, rnd, *v = line.split()
    rows[(name, rnd)][int(size)] = [float(x) for x in v]
def mmm(xs):
    xs = sorted(xs)
    return f"{xs[0]:.2f} / {statistics.median(xs):.2f} / {xs[-1]:.2f}" if xs else "-"
builds = list(dict.fromkeys(k[0] for k in rows))
sizes = sorted({s for v in rows.values() for s in v})
print("\nmin / median / max over the rounds")
for b in builds:
    rs = [v for (n, _), v in rows.items() if n == b]
    lo, hi = sizes[0], sizes[-1]
    print(f"{b}: 64 connections, users/s at {hi} ÷ at {lo}: {mmm([r[hi][0] / r[lo][0] for r in rs])}")
    for s in sizes:
        print(f"{b}: {s} people: users/s {mmm([r[s][0] for r in rs])}; one connection: users p50 µs "
              f"{mmm([r[s][4] for r in rs])}, ping p50 µs {mmm([r[s][5] for r in rs])}, bare page µs "
              f"{mmm([r[s][7] for r in rs])}; (users - ping) ÷ bare: {mmm([(r[s][4] - r[s][5]) / r[s][7] for r in rs])}; "
              f"a ping's p50 µs beside 64 connections of users: {mmm([r[s][6] for r in rs])}")
PY
