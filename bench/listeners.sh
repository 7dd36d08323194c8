#!/usr/bin/env bash
# Keep-alive HTTP/1.1 requests of a small static file (the web box's index.html) with wrk at
# 32 connections, against the plain listener and against the TLS listener. Run by hand:
#   bench/listeners.sh [build dir] [seconds]
# The program must be built (cmake --build build --target rurove). Prints wrk's summaries.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-10}
program="$build/cmd/service/rurove"
[ -x "$program" ] || { echo "bench/listeners.sh: build $program first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench/listeners.sh: wrk is missing (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/rurove-bench.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two ports that are free now.
read -r http_port https_port < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

mkdir -p "$work"/{config,ssl,log,data}
cat > "$work/app.toml" <<TOML
[server]
address = "127.0.0.1"
developer_tools = true
token_key = "$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)"
[server.http]
enable = "true"
port = "$http_port"
[server.https]
enable = "true"
port = "$https_port"
[path.linux]
config = "$work/config"
sslCert = "$work/ssl"
sslKey = "$work/ssl"
log = "$work/log"
data = "$work/data"
TOML

"$program" run --config "$work/app.toml" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  if curl -fsk -o /dev/null "https://127.0.0.1:$https_port/" && curl -fs -o /dev/null "http://127.0.0.1:$http_port/"; then
    break
  fi
  sleep 0.1
done

threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
echo "== plain listener, HTTP/1.1 keep-alive, 32 connections, ${seconds}s"
wrk -t "$threads" -c 32 -d "${seconds}s" "http://127.0.0.1:$http_port/"
echo
echo "== TLS listener, HTTP/1.1 keep-alive, 32 connections, ${seconds}s"
wrk -t "$threads" -c 32 -d "${seconds}s" "https://127.0.0.1:$https_port/"
