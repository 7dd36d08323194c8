#!/usr/bin/env bash
# A page of 50 users searched by a name prefix over REST at 64 connections (wrk), through the real
# `rurove run` on an SQLite store of 10,000 and then 100,000 people (the people of
# bench/people_fill.h), with a ping's rate on the same server in the same run: a page costs what
# the page costs when the rate at 100,000 people stays near the rate at 10,000. Each size runs
# its rounds alternating the users page and the ping. Run by hand:
#   bench/users_rest_load.sh [build dir] [seconds per run, default 10] [rounds, default 3]
# RUROVE_PROGRAM names another build of the server; SERVER_CPUS and CLIENT_CPUS pin the server
# and wrk apart (taskset lists, default the two halves of the machine); EXTRA_TOML is added to the
# server's configuration ("[database]" and "cache_mib = 16", say). The server's resident
# memory is shown idle, after the first search, and after the rounds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-10}
rounds=${3:-3}
program="${RUROVE_PROGRAM:-$build/cmd/service/rurove}"
cpus=$(nproc)
server_cpus=${SERVER_CPUS:-0-$((cpus / 2 - 1))}
client_cpus=${CLIENT_CPUS:-$((cpus / 2))-$((cpus - 1))}
load="$build/bench/bench_port_load"
for p in "$program" "$load"; do [ -x "$p" ] || { echo "bench/users_rest_load.sh: build $p first" >&2; exit 1; }; done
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

start() {  # size: a server on a fresh store of that many people
  RUROVE_CPUS=$server_cpus rurove_start "$work/$1" "" "$key" "$program" "" "${EXTRA_TOML:-}"
  rurove_up
  rurove_people "$work/$1/data/rurove.db" "$1"
}

filter='[{"property":"name_first","operator":"LIKE","value":"Mar%"}]'
query="limit=50&page=3&filter=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$filter")"

# The server's resident memory now and at its peak, in MiB.
memory() { awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$server_pid/status"; }

# The server's CPU time so far, in clock ticks (user and system).
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$server_pid/stat"; }

rate() {  # url: requests/s, and the server's CPU milliseconds per request
  local before out
  before=$(ticks)
  out=$(taskset -c "$client_cpus" wrk -t 4 -c 64 -d "${seconds}s" -H "Authorization: Bearer $token" "$1" |
    awk '/^Requests\/sec/ {print $2} /^ *[0-9]+ requests in/ {print $1} /Non-2xx/ {print "non-2xx: " $0 > "/dev/stderr"}')
  set -- $out  # the requests, then their rate
  printf '%12s %10.3f' "$2" "$(awk -v t="$(ticks)" -v b="$before" -v hz="$(getconf CLK_TCK)" -v n="$1" \
    'BEGIN {print (t - b) * 1000 / hz / n}')"
}

printf '%-8s %-6s %12s %10s\n' people round 'requests/s' 'CPU ms/req'
for size in ${SIZES:-10000 100000}; do
  start "$size"
  users="$server_url/users?$query"
  ping="$server_url/ping"
  # Minted once the store is there: a token older than its account does not hold.
  token=$("$load" --token-key "$key" --print-token)
  idle=$(memory)
  total=$(curl -s -H "Authorization: Bearer $token" "$users" | tee "$work/first.json" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get("total"), len(d["data"]))') ||
    { echo "the first search failed: $(head -c 300 "$work/first.json")" >&2; exit 1; }
  echo "$size people: total and page of the search: $total"
  echo "$size people: server idle: $idle; after the first search: $(memory)"
  for round in $(seq 1 "$rounds"); do
    printf '%-8s %-6s %s users\n' "$size" "$round" "$(rate "$users")"
    printf '%-8s %-6s %s ping\n' "$size" "$round" "$(rate "$ping")"
  done
  echo "$size people: server after the rounds: $(memory)"
  rurove_stop
done
