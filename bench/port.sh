#!/usr/bin/env bash
# The single TLS port against plain references, every client in a process of its own:
#  - gRPC Ping and a list of 50 work codes through our port against the same kind of call on the
#    biometric simulator (a plain grpc++ server with its own TLS port), 1, 8 and 32 channels
#    (bench_port_load; rate, mean latency, server CPU and context switches per call);
#  - REST over h2 and over HTTP/1.1 against gRPC on the same methods, one client (h2load, 8
#    connections, one request at a time on each);
#  - the web box's index.html over TLS against nginx serving the same file (wrk, 32 connections).
# Each pair is measured reference then ours, alternating the order every round; the table gives
# the median of the rounds' ratios. Run by hand:
#   bench/port.sh [build dir] [seconds per run, default 3] [rounds, default 3]
# PARTS="grpc h2load static" and CALLS="ping workcodes" choose what runs; RUROVE_PROGRAM names
# another build of the server; CHANNELS="1" chooses the gRPC channel counts (default "1 8 32").
# BEFORE_PROGRAM names an earlier build that serves the static page too, measured in the same
# rounds, the order of the three sides turning every round. SERVER_CPUS and CLIENT_CPUS (taskset
# lists) pin the servers (ours, the earlier one, nginx, the simulator) and the clients apart.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/rurove_server.sh
. "$here/bench/rurove_server.sh"  # its rurove_workcodes
build=${1:-$here/build}
seconds=${2:-3}
rounds=${3:-3}
parts=${PARTS:-grpc h2load static}
calls=${CALLS:-ping workcodes}
has() { [[ " $1 " == *" $2 "* ]]; }
program="${RUROVE_PROGRAM:-$build/cmd/service/rurove}"  # RUROVE_PROGRAM: another build of the server
before="${BEFORE_PROGRAM:-}"
server_pin=()
client_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")
sim="$build/rurivuruz/sim/rurivuruz-sim"
load="$build/bench/bench_port_load"
for p in "$program" "$sim" "$load"; do [ -x "$p" ] || { echo "bench/port.sh: build $p first" >&2; exit 1; }; done
# Each part's own tools only: the gRPC part needs none of them.
needed="curl"
has "$parts" h2load && needed+=" h2load"
has "$parts" static && needed+=" wrk nginx"
for t in $needed; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "bench/port.sh: $t is missing (nghttp2-client, wrk, nginx-light)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/rurove-port-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r http_port https_port sim_port nginx_port before_http before_https < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(6)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

mkdir -p "$work"/{config,ssl,log,data,sim,www,nginx}
key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
app_toml() {  # dir http-port https-port: a server's configuration, its files under dir
  cat <<TOML
[server]
address = "127.0.0.1"
developer_tools = true
token_key = "$key"
[server.http]
enable = "true"
port = "$2"
[server.https]
enable = "true"
port = "$3"
[path.linux]
config = "$1/config"
sslCert = "$work/ssl"
sslKey = "$work/ssl"
log = "$1/log"
data = "$1/data"
TOML
}
serve() {  # program dir http-port https-port: starts a server, sets server_pid; waits until it answers
  app_toml "$2" "$3" "$4" > "$2/app.toml"
  "${server_pin[@]}" "$1" run --config "$2/app.toml" >"$2/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 100); do
    curl -fsk -o /dev/null "https://127.0.0.1:$4/" && break
    sleep 0.1
  done
}
serve "$program" "$work" "$http_port" "$https_port"
ours_pid=$server_pid
if [ -n "$before" ] && has "$parts" static; then
  # After ours: it takes the certificate ours made.
  mkdir -p "$work/before"/{config,log,data}
  serve "$before" "$work/before" "$before_http" "$before_https"
  curl -fsk -o /dev/null "https://127.0.0.1:$before_https/" || { echo "bench/port.sh: $before does not serve the page" >&2; exit 1; }
  server_pid=$ours_pid
fi
cert="$work/ssl/localhost-cert.pem"
keyfile="$work/ssl/localhost-key.pem"

# The simulator with the same certificate, and a terminal with 50 work codes.
"$sim" --data "$work/sim" terminal add 10.0.0.1 4370 >/dev/null
"${server_pin[@]}" "$sim" --data "$work/sim" --listen "127.0.0.1:$sim_port" --cert "$cert" --key "$keyfile" >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
terminal='terminal { driver: BIOSTAR ip: "10.0.0.1" port: 4370 }'
codes=""
for i in $(seq 1 50); do codes+=" workcodes { id: $i name: \"Work code $i\" enabled: true }"; done
for _ in $(seq 1 100); do
  "$load" --target "localhost:$sim_port" --ca "$cert" --method /Rurivuruz.api.Status/Ping --once \
    >/dev/null 2>&1 && break
  sleep 0.1
done
"$load" --target "localhost:$sim_port" --ca "$cert" --method /Rurivuruz.api.Terminals/SetWorkcodes \
  --type Rurivuruz.api.SetWorkcodesRequest --request "$terminal $codes" --once >/dev/null

# 50 work codes in our store, through REST.
token=$("$load" --token-key "$key" --print-token)
rurove_workcodes "https://127.0.0.1:$https_port" "$token"

# nginx on the web box's index page, with the same certificate and a configuration of its own.
curl -fsk -o "$work/www/index.html" "https://127.0.0.1:$https_port/"
# Started as root, nginx's workers run as another user: they must be able to read the page, or
# every request measured is a 403.
chmod a+rx "$work" "$work/www"
chmod a+r "$work/www/index.html"
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $keyfile;
    root $work/www;
  }
}
NGINX
if has "$parts" static; then
  "${server_pin[@]}" "$nginx_bin" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 1 50); do curl -fsk -o /dev/null "https://127.0.0.1:$nginx_port/" && break; sleep 0.1; done
  curl -fsk -o /dev/null "https://127.0.0.1:$nginx_port/index.html" || { echo "bench/port.sh: nginx does not serve the page" >&2; exit 1; }
fi

ours_target="localhost:$https_port"
sim_target="localhost:$sim_port"
"$load" --type google.protobuf.Empty --body "$work/empty.grpc"
"$load" --type Rurove.model.Query --request 'limit: 50' --body "$work/query.grpc"

# One measurement: prints "rate lat cpu cs failed p50".
grpc_run() {  # target pid channels method type request
  "${client_pin[@]}" "$load" --target "$1" --ca "$cert" --pid "$2" --channels "$3" --method "$4" --type "$5" --request "$6" \
    --seconds "$seconds" --token-key "$key" | sed -E 's/[a-z0-9_]+=//g'
}
h2load_rate() {  # args...
  "${client_pin[@]}" h2load -D "$seconds" --warm-up-time=1 -c 8 -m 1 -t 2 "$@" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i - 1)}'
}
wrk_rate() {  # url
  "${client_pin[@]}" wrk -t 4 -c 32 -d "${seconds}s" "$1" | awk '/^Requests\/sec/ {print $2}'
}

results="$work/results"
: > "$results"
record() { echo "$*" >> "$results"; }

for round in $(seq 1 "$rounds"); do
  # Odd rounds measure the reference first, even rounds ours first.
  order="ref ours"
  [ $((round % 2)) -eq 0 ] && order="ours ref"
  for channels in ${CHANNELS:-1 8 32}; do
    has "$parts" grpc || continue
    for call in $calls; do
      for side in $order; do
        if [ "$call" = ping ]; then
          if [ "$side" = ref ]; then r=$(grpc_run "$sim_target" "$sim_pid" "$channels" /Rurivuruz.api.Status/Ping google.protobuf.Empty "")
          else r=$(grpc_run "$ours_target" "$server_pid" "$channels" /Rurove.api.status.Status/Ping google.protobuf.Empty ""); fi
        else
          if [ "$side" = ref ]; then r=$(grpc_run "$sim_target" "$sim_pid" "$channels" /Rurivuruz.api.Terminals/GetWorkcodes Rurivuruz.api.GetWorkcodesRequest "$terminal")
          else r=$(grpc_run "$ours_target" "$server_pid" "$channels" /Rurove.api.workcodes.Workcodes/GetWorkcodes Rurove.model.Query 'limit: 50'); fi
        fi
        record "grpc $call $channels $side $r"
      done
    done
  done
  auth=(-H "authorization: Bearer $token")
  grpc_h=(-H 'content-type: application/grpc' -H 'te: trailers')
  for call in $calls; do
    has "$parts" h2load || continue
    if [ "$call" = ping ]; then path=/api/v1/ping; gpath=/Rurove.api.status.Status/Ping; body="$work/empty.grpc"
    else path="/api/v1/workcodes?limit=50"; gpath=/Rurove.api.workcodes.Workcodes/GetWorkcodes; body="$work/query.grpc"; fi
    for side in $order; do
      if [ "$side" = ref ]; then
        record "h2load $call grpc $(h2load_rate "${auth[@]}" "${grpc_h[@]}" -d "$body" "https://127.0.0.1:$https_port$gpath")"
      else
        record "h2load $call h2 $(h2load_rate "${auth[@]}" "https://127.0.0.1:$https_port$path")"
        record "h2load $call h1 $(h2load_rate --h1 "${auth[@]}" "https://127.0.0.1:$https_port$path")"
      fi
    done
  done
  # The static sides turn: nginx, ours, the earlier build; then ours, the earlier build, nginx; ...
  sides=(ref ours)
  [ -n "$before" ] && sides=(ref ours before)
  for k in $(seq 0 $((${#sides[@]} - 1))); do
    has "$parts" static || continue
    side=${sides[$(((k + round - 1) % ${#sides[@]}))]}
    case $side in
      ref) record "static nginx $(wrk_rate "https://127.0.0.1:$nginx_port/index.html")" ;;
      ours) record "static ours $(wrk_rate "https://127.0.0.1:$https_port/")" ;;
      before) record "static before $(wrk_rate "https://127.0.0.1:$before_https/")" ;;
    esac
  done
done

/usr/bin/python3 - "$results" "$rounds" <<'PY'
import statistics, sys, collections
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
rounds = int(sys.argv[2])
med = statistics.median
grpc = collections.defaultdict(lambda: collections.defaultdict(list))
other = collections.defaultdict(list)
for r in rows:
    if r[0] == "grpc":
        grpc[(r[1], int(r[2]))][r[3]].append([float(x) for x in r[4:8]] + [float(r[9]) if len(r) > 9 else float("nan")])
    elif r[0] == "h2load":
        other[tuple(r[:3])].append(float(r[3]) if len(r) > 3 else float("nan"))
print(f"gRPC through our port against the plain grpc++ server (median of {rounds} rounds, reference and ours alternated)")
print(f"{'call':10} {'ch':>3} {'ref/s':>8} {'ours/s':>8} {'ratio':>6} {'ref µs':>7} {'ours µs':>8} {'lat x':>6} "
      f"{'ref p50':>8} {'our p50':>8} {'p50 x':>6} {'ref cpu':>8} {'our cpu':>8} {'ref cs':>7} {'our cs':>7}")
for (call, ch), sides in sorted(grpc.items(), key=lambda kv: (kv[0][0] != "ping", kv[0][1])):
    ref, ours = sides["ref"], sides["ours"]
    n = min(len(ref), len(ours))
    ratios = sorted(ours[i][0] / ref[i][0] for i in range(n))
    ratio = med(ratios)
    lat = med(ours[i][1] / ref[i][1] for i in range(n))
    p50 = med(ours[i][4] / ref[i][4] for i in range(n))
    col = lambda s, k: med(x[k] for x in s)
    print(f"{call:10} {ch:>3} {col(ref,0):>8.0f} {col(ours,0):>8.0f} {ratio:>6.2f} {col(ref,1):>7.0f} {col(ours,1):>8.0f} "
          f"{lat:>6.2f} {col(ref,4):>8.0f} {col(ours,4):>8.0f} {p50:>6.2f} "
          f"{col(ref,2):>8.0f} {col(ours,2):>8.0f} {col(ref,3):>7.2f} {col(ours,3):>7.2f}  "
          f"ratio min / median / max {ratios[0]:.2f} / {ratio:.2f} / {ratios[-1]:.2f}")
print()
print("One client (h2load, 8 connections, 1 request each): REST against gRPC on the same method and port")
for call in ("ping", "workcodes"):
    g = other[("h2load", call, "grpc")]
    if not g: continue
    for proto in ("h2", "h1"):
        o = other[("h2load", call, proto)]
        n = min(len(g), len(o))
        ratio = med(o[i] / g[i] for i in range(n))
        print(f"  {call:10} REST {proto}: {med(o):>8.0f}/s  gRPC: {med(g):>8.0f}/s  ratio {ratio:.2f}")
print()
static = {side: [float(r[2]) for r in rows if r[:2] == ["static", side]] for side in ("nginx", "ours", "before")}
spread = lambda xs: f"{min(xs):.2f} / {med(xs):.2f} / {max(xs):.2f}"
def ratios(a, b):
    k = min(len(static[a]), len(static[b]))
    return [static[a][i] / static[b][i] for i in range(k)]
if static["ours"] and static["nginx"]:
    print(f"Static file over TLS (wrk, 32 connections): nginx {med(static['nginx']):.0f}/s  "
          f"ours {med(static['ours']):.0f}/s  ratio {med(ratios('ours', 'nginx')):.2f}")
    print(f"  each round's ratio, min / median / max: ours ÷ nginx {spread(ratios('ours', 'nginx'))}")
if static["before"]:
    print(f"  the earlier build {med(static['before']):.0f}/s: earlier ÷ nginx {spread(ratios('before', 'nginx'))}, "
          f"ours ÷ earlier {spread(ratios('ours', 'before'))}")
PY
