#!/usr/bin/env bash
# The whole list of 100,000 people in one reply over gRPC (Users/List, limit 100000), through the
# real `rurove run` on an SQLite store filled as bench/users_rest_load.sh fills it: the server's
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

work=$(mktemp -d /tmp/rurove-users-grpc.XXXXXX)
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

start() {  # program
  rm -rf "$work/run" && mkdir -p "$work/run"/{config,ssl,log,data}
  if [ -f "$work/store.db" ]; then cp "$work/store.db" "$work/run/data/rurove.db"; fi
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
config = "$work/run/config"
sslCert = "$work/run/ssl"
sslKey = "$work/run/ssl"
log = "$work/run/log"
data = "$work/run/data"
${EXTRA_TOML:-}
TOML
  taskset -c "$server_cpus" "$1" run --config "$work/app.toml" >"$work/run/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do curl -fs -o /dev/null "http://127.0.0.1:$http_port/api/v1/ping" && return; sleep 0.1; done
  echo "bench/users_list_grpc.sh: the server did not start" >&2; cat "$work/run/server.log" >&2; exit 1
}
stop() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""; }

# The store: the first build's own schema and seed, then the people.
start "${programs[0]#*=}"
stop
cp "$work/run/data/rurove.db" "$work/store.db"
sqlite3 "$work/store.db" <<SQL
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
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT 1000 + i, 1, 0, 'EMP' || i, 1000 + i, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n;
INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, enabled, type, comments)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT 1000 + i, f.first, m.last, l.last, 1, 'es_ES', 'Europe/Madrid', 1, 1, '' FROM n
  JOIN names f ON f.k = i % 20 JOIN names m ON m.k = (i / 20) % 20 JOIN names l ON l.k = (i / 400) % 20;
INSERT INTO identity_group_map (identity_id, identity_group_id)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT 1000 + i, 1001 + i % 200 FROM n;
COMMIT;
SQL

list() {  # the server's CPU µs per list
  taskset -c "$client_cpus" "$load" --target "localhost:$https_port" --ca "$work/run/ssl/localhost-cert.pem" \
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
    list >/dev/null || { "$load" --target "localhost:$https_port" --ca "$work/run/ssl/localhost-cert.pem" --method /Rurove.api.users.Users/GetUsers --type Rurove.model.Query --request "limit: 10" --once --token-key "$key" --user 1 | head -20; exit 1; }  # warm: the first list reads the store into the cache
    line=$(list)
    stop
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
