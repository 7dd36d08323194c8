# The real server for the bench scripts that measure it from outside (sourced, not run):
#   rurove_admin STORE            the token's user 1 (the seed's first person) gets the
#                                 administrator's account; the start-up adds the profiles
#   rurove_start DIR STORE KEY PROGRAM [ENVIRONMENT] [SETTINGS]
#                                 the program on free loopback ports (plain HTTP and TLS) over a
#                                 copy of STORE in DIR (STORE "": a new one), with the key file
#                                 secret.key beside STORE when there is one (a store a server
#                                 made opens only with the key it sealed with), signing tokens with
#                                 KEY; ENVIRONMENT is a list of VAR=value words it starts with,
#                                 SETTINGS lines of its [server] section; pinned to the CPUs of
#                                 RUROVE_CPUS when set. Sets server_pid, server_url
#                                 ("http://127.0.0.1:<port>/api/v1") and server_tls
#                                 ("https://127.0.0.1:<tls port>").
#   rurove_ready TOKEN            waits until a list of ten logs answers 200 (the log and exit 1
#                                 otherwise)
#   rurove_workcodes URL TOKEN    50 work codes made through REST at URL ("https://host:port"),
#                                 checked by listing them (exit 1 otherwise)
#   rurove_up                     waits until the server started last answers a ping (its log
#                                 and exit 1 otherwise)
#   rurove_people FILE COUNT      COUNT people in 200 groups added to the store FILE (sqlite3)
#   rurove_stop                   ends the server started last
#   status_kib PID KEY            a line of /proc/PID/status in KiB (VmRSS, VmHWM)
server_pid=""
server_url=""
server_tls=""
server_dir=""

rurove_admin() {
  /usr/bin/python3 -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO identity_account (id, profile_id, policy_id, admin_device, username, "
           "username_canonical, lock_tries) VALUES (1, 1, 1, 0, ?, ?, 0)", ("admin", "admin"))
db.commit()' "$1"
}

rurove_start() {
  local dir=$1 port tls_port
  server_dir=$dir
  rm -rf "$dir"
  mkdir -p "$dir"/{config,ssl,log,data}
  if [ -n "$2" ]; then
    cp "$2" "$dir/data/rurove.db"
    if [ -f "$(dirname "$2")/secret.key" ]; then cp -p "$(dirname "$2")/secret.key" "$dir/data/"; fi
  fi
  read -r port tls_port < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
  cat >"$dir/app.toml" <<TOML
[server]
address = "127.0.0.1"
token_key = "$3"
${6:-}
[server.http]
enable = "true"
port = "$port"
[server.https]
enable = "true"
port = "$tls_port"
[path.linux]
config = "$dir/config"
sslCert = "$dir/ssl"
sslKey = "$dir/ssl"
log = "$dir/log"
data = "$dir/data"
TOML
  local pin=()
  if [ -n "${RUROVE_CPUS:-}" ]; then pin=(taskset -c "$RUROVE_CPUS"); fi
  # shellcheck disable=SC2086
  env ${5:-} "${pin[@]}" "$4" run --config "$dir/app.toml" >"$dir/server.log" 2>&1 &
  server_pid=$!
  server_url="http://127.0.0.1:$port/api/v1"
  server_tls="https://127.0.0.1:$tls_port"
}

rurove_up() {
  for _ in $(seq 1 300); do curl -fs -o /dev/null "$server_url/ping" && return 0; sleep 0.1; done
  echo "the server did not start" >&2
  cat "$server_dir/server.log" >&2
  exit 1
}

# A store's people beside the seed's: ids from 1000 on, 200 groups, first names repeating every
# 20, so that a name-prefix search ("Mar%") finds one in twenty.
rurove_people() {  # file count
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

rurove_ready() {
  local warm=""
  for _ in $(seq 1 200); do
    warm=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" "$server_url/logs?limit=10" || true)
    [ "$warm" = 200 ] && return 0
    sleep 0.1
  done
  echo "the warm-up list answered $warm" >&2
  cat "$server_dir/server.log" >&2
  exit 1
}

rurove_workcodes() {
  local got
  for i in $(seq 1 50); do
    curl -fsSk -o /dev/null -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
      -d "{\"code\":\"W$i\",\"number\":$i,\"name\":\"Work code $i\"}" "$1/api/v1/workcodes"
  done
  got=$(curl -fsk -H "Authorization: Bearer $2" "$1/api/v1/workcodes?limit=50" |
    /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
  [ "$got" = 50 ] || { echo "the work code list at $1 has $got entries, not 50" >&2; exit 1; }
}

rurove_stop() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
