# The real server for the bench scripts that measure it from outside (sourced, not run):
#   rurove_admin STORE            the token's user 1 (the seed's first person) gets the
#                                 administrator's account; the start-up adds the profiles
#   rurove_start DIR STORE KEY PROGRAM [ENVIRONMENT] [SETTINGS]
#                                 the program on free loopback ports (plain HTTP and TLS) over a
#                                 copy of STORE in DIR (STORE "": a new one), signing tokens with
#                                 KEY; ENVIRONMENT is a list of VAR=value words it starts with,
#                                 SETTINGS lines of its [server] section; pinned to the CPUs of
#                                 RUROVE_CPUS when set. Sets server_pid, server_url
#                                 ("http://127.0.0.1:<port>/api/v1") and server_tls
#                                 ("https://127.0.0.1:<tls port>").
#   rurove_ready TOKEN            waits until a list of ten logs answers 200 (the log and exit 1
#                                 otherwise)
#   rurove_workcodes URL TOKEN    50 work codes made through REST at URL ("https://host:port"),
#                                 checked by listing them (exit 1 otherwise)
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
  if [ -n "$2" ]; then cp "$2" "$dir/data/rurove.db"; fi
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
