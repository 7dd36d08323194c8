#!/usr/bin/env bash
# How long a refused login takes, by its cause: a wrong password, an unknown user name and a
# locked account, against the biometric simulator on its fixed address. The three should take
# the same time, so that an answer does not tell which names exist. Each request is one curl
# over plain HTTP to the server's own process; the table gives the median and spread of N each,
# the causes interleaved (a right password after each wrong one keeps the account unlocked).
# Run by hand:
#   bench/login_timing.sh [build dir] [N, default 20]
# RUROVE_PROGRAM and RURIVURUZ_SIM name other builds of the server and the simulator.
# It runs itself in a throwaway mount and network namespace (tests/sandbox --net), so the
# simulator's fixed port and the server's system folders touch nothing on the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-20}
if [ -z "${LOGIN_TIMING_INSIDE:-}" ]; then
  LOGIN_TIMING_INSIDE=1 exec env "$here/tests/sandbox" --net "$0" "$build" "$rounds"
fi
program="${RUROVE_PROGRAM:-$build/cmd/service/rurove}"
sim="${RURIVURUZ_SIM:-$build/rurivuruz/sim/rurivuruz-sim}"
for p in "$program" "$sim"; do [ -x "$p" ] || { echo "bench/login_timing.sh: build $p first" >&2; exit 1; }; done

work=$(mktemp -d /tmp/rurove-login-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{config,ssl,log,data,sim}
key=$(tr 'a-z' 'A-Z' < /proc/sys/kernel/random/uuid)
cat > "$work/app.toml" <<TOML
[server]
address = "127.0.0.1"
token_key = "$key"
[server.http]
enable = "true"
port = "8080"
[server.https]
enable = "true"
port = "8443"
[path.linux]
config = "$work/config"
sslCert = "$work/ssl"
sslKey = "$work/ssl"
log = "$work/log"
data = "$work/data"
TOML

# The start-up makes the localhost certificate; the simulator presents it, the server trusts it.
"$program" version --config "$work/app.toml" >/dev/null
echo 's3cret' | "$sim" --data "$work/sim" password set 1 admin >/dev/null
"$sim" --data "$work/sim" --cert "$work/ssl/localhost-cert.pem" --key "$work/ssl/localhost-key.pem" \
  >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
"$program" run --config "$work/app.toml" >"$work/server.log" 2>&1 &
pids+=($!)
url=http://127.0.0.1:8080/api/oauth/token
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/sim.out" 2>/dev/null && curl -s -o /dev/null "$url" && break
  sleep 0.1
done

# One login: prints the HTTP status and the seconds it took.
login() { curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --data-urlencode "username=$1" \
  --data-urlencode "password=$2" "$url"; }
[ "$(login admin s3cret | cut -d' ' -f1)" = 200 ] || { echo "bench/login_timing.sh: the right password fails" >&2; exit 1; }

results="$work/results"
for _ in $(seq 1 "$rounds"); do
  echo "wrong $(login admin guess)" >>"$results"
  echo "unknown $(login nobody-here guess)" >>"$results"
  login admin s3cret >/dev/null
done
# Lock the account (the seeded policy locks after a few failures), then time it locked.
for _ in $(seq 1 10); do login admin guess >/dev/null; done
for _ in $(seq 1 "$rounds"); do
  echo "locked $(login admin guess)" >>"$results"
  echo "unknown-while-locked $(login nobody-here guess)" >>"$results"
done

/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    cause, code, seconds = line.split()
    rows.setdefault(cause, []).append((code, float(seconds) * 1000))
print(f"{'cause':22} {'n':>3} {'status':>8} {'median ms':>10} {'min ms':>8} {'max ms':>8}")
for cause, got in rows.items():
    ms = [t for _, t in got]
    codes = ",".join(sorted({c for c, _ in got}))
    print(f"{cause:22} {len(ms):3} {codes:>8} {statistics.median(ms):10.1f} {min(ms):8.1f} {max(ms):8.1f}")
PY
