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

work=$(mktemp -d /tmp/rurove-users-load.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

read -r http_port https_port < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)

start() {  # size: a server on a fresh store of that many people
  rm -rf "$work/$1" && mkdir -p "$work/$1"/{config,ssl,log,data}
  cat > "$work/app.toml" <<TOML
[server]
address = "127.0.0.1"
token_key = "$key"
[server.http]
enable = "true"
port = "$http_port"
[server.https]
enable = "true"
port = "$https_port"
[path.linux]
config = "$work/$1/config"
sslCert = "$work/$1/ssl"
sslKey = "$work/$1/ssl"
log = "$work/$1/log"
data = "$work/$1/data"
${EXTRA_TOML:-}
TOML
  taskset -c "$server_cpus" "$program" run --config "$work/app.toml" >"$work/$1/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$http_port/api/v1/ping" && break; sleep 0.1; done
  fill "$work/$1/data/rurove.db" "$1"
}

stop() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

# The people beside the seed's: ids from 1000 on, 200 groups, first names repeating every 20.
fill() {  # file size
  sqlite3 "$1" <<SQL
.timeout 10000
BEGIN;
CREATE TEMP TABLE names (k INTEGER, first TEXT, last TEXT);
INSERT INTO names VALUES (0,'Ana','Garcia'),(1,'Bruno','Lopez'),(2,'Carla','Martin'),(3,'David','Sanchez'),
  (4,'Elena','Perez'),(5,'Fermin','Gomez'),(6,'Gloria','Ruiz'),(7,'Hugo','Diaz'),(8,'Irene','Moreno'),
  (9,'Jorge','Alonso'),(10,'Karen','Navarro'),(11,'Luis','Torres'),(12,'Marta','Ramos'),(13,'Nuria','Gil'),
  (14,'Oscar','Serrano'),(15,'Paula','Blanco'),(16,'Quique','Molina'),(17,'Rosa','Castro'),
  (18,'Sergio','Ortega'),(19,'Teresa','Rubio');
INSERT INTO identity_group (id, pid, lvl, lft, rgt, code, name)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  SELECT 1000 + i, NULL, 0, 0, 0, 'BG' || i, 'Group ' || i FROM n;
INSERT INTO entity (id, type, sync, code, number, created_at, updated_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
  SELECT 1000 + i, 1, 0, 'EMP' || i, 1000 + i, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n;
INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, enabled, type, comments)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
  SELECT 1000 + i, f.first, m.last, l.last, 1, 'es_ES', 'Europe/Madrid', 1, 1, '' FROM n
  JOIN names f ON f.k = i % 20 JOIN names m ON m.k = (i / 20) % 20 JOIN names l ON l.k = (i / 400) % 20;
INSERT INTO identity_group_map (identity_id, identity_group_id)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
  SELECT 1000 + i, 1001 + i % 200 FROM n;
COMMIT;
SQL
}

filter='[{"property":"name_first","operator":"LIKE","value":"Mar%"}]'
users="http://127.0.0.1:$http_port/api/v1/users?limit=50&page=3&filter=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$filter")"
ping="http://127.0.0.1:$http_port/api/v1/ping"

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
  stop
done
