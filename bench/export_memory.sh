#!/usr/bin/env bash
# What exports cost the real server in memory, and what it keeps after them. An SQLite store of
# 300,000 logs of 1,000 people (bench_reports seed) and 9,000 more people, seeded before the
# start; the administrator's token; curl over loopback. For each variant, on a fresh server:
#   1. one export of every log (GET /api/v1/logs?limit=1000000000&export=EXCEL): its peak
#      resident size above the idle one (VmHWM, reset just before), over the file's length;
#   2. three such exports at once: their peak above idle, over that of one;
#   3. on another fresh server, 32 exports of every person at once (about 1 MB of file each):
#      the resident size 20 s after the last one answered, over the idle size.
# Each server lets all 32 wait for their turn (server.max_waiting_exports; a tree without that
# setting ignores it), the other settings at their defaults.
# Each round runs every variant, the order alternating from round to round; the median round
# is printed. Run by hand:
#   bench/export_memory.sh [build dir] [logs, default 300000] [rounds, default 1]
# RUROVE_VARIANTS names what to compare, separated by ";", each "name|environment|program"
# (default: "this||<build>/cmd/service/rurove"); the environment is a list of VAR=value words
# the server starts with (LD_PRELOAD for another allocator, GLIBC_TUNABLES, MALLOC_CONF).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
logs=${2:-300000}
rounds=${3:-1}
extra_people=${RUROVE_EXTRA_PEOPLE:-9000}
IFS=';' read -r -a variants <<<"${RUROVE_VARIANTS:-this||$build/cmd/service/rurove}"
seed="$build/bench/bench_reports"
load="$build/bench/bench_port_load"
for p in "$seed" "$load"; do
  [ -x "$p" ] || { echo "bench/export_memory.sh: build $p first" >&2; exit 1; }
done
for v in "${variants[@]}"; do
  [ -x "${v##*|}" ] || { echo "bench/export_memory.sh: no program ${v##*|}" >&2; exit 1; }
done

work=$(mktemp -d /tmp/rurove-export-memory.XXXXXX)
. "$here/bench/rurove_server.sh"
cleanup() {
  rurove_stop
  rm -rf "$work"
}
trap cleanup EXIT

"$seed" seed --store="$work/seed.db" --logs="$logs" >/dev/null
rurove_admin "$work/seed.db"
# The extra people, written as the seed writes its own.
/usr/bin/python3 -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for p in range(1001, 1001 + int(sys.argv[2])):
    e = db.execute("INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
                   "VALUES (1, 0, ?, ?, datetime(\"now\"), datetime(\"now\"))", ("E-%d" % p, p)).lastrowid
    db.execute("INSERT INTO identity (id, name_first, name_last, id_card, gender, enabled, type, comments) "
               "VALUES (?, ?, ?, ?, 0, 1, 1, \"\")", (e, "Name%d" % p, "Last%d" % p, "ID%d" % p))
    db.execute("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", (e, p % 20 + 1))
db.commit()' "$work/seed.db" "$extra_people"
key=$(tr 'a-z' 'A-Z' </proc/sys/kernel/random/uuid)
token=$("$load" --token-key "$key" --print-token)
results="$work/results"

# A variant on its own copy of the store, once a list answers and a small export has run.
start() {  # environment program
  rurove_start "$work/run" "$work/seed.db" "$key" "$2" "$1" "max_waiting_exports = 32"
  rurove_ready "$token"
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$server_url/users?limit=10&export=EXCEL"
  sleep 2
}

# Runs `n` exports of `what` at once; each reply goes to $work/reply.<i>. Fails unless all are 200.
exports() {  # what n
  local pids=() i
  for i in $(seq 1 "$2"); do
    curl -s -o "$work/reply.$i" -w '%{http_code}\n' -H "Authorization: Bearer $token" \
      "$server_url/$1?limit=1000000000&export=EXCEL" >"$work/code.$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  for i in $(seq 1 "$2"); do
    [ "$(cat "$work/code.$i")" = 200 ] || { echo "bench/export_memory.sh: $1 export answered $(cat "$work/code.$i")" >&2; exit 1; }
  done
}

file_length() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["export"]["length"])' "$1"; }

measure() {  # name environment program
  start "$2" "$3"
  local idle one three file users_file after begin
  idle=$(status_kib "$server_pid" VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs"
  begin=$(date +%s.%N)
  exports logs 1
  local seconds
  seconds=$(echo "$(date +%s.%N) - $begin" | bc)
  one=$(status_kib "$server_pid" VmHWM)
  file=$(file_length "$work/reply.1")
  sleep 1
  echo 5 >"/proc/$server_pid/clear_refs"
  exports logs 3
  three=$(status_kib "$server_pid" VmHWM)
  rurove_stop

  start "$2" "$3"
  local users_idle
  users_idle=$(status_kib "$server_pid" VmRSS)
  exports users 32
  users_file=$(file_length "$work/reply.1")
  sleep 20
  after=$(status_kib "$server_pid" VmRSS)
  rurove_stop
  echo "$1 $idle $one $three $file $seconds $users_idle $after $users_file" >>"$results"
}

for r in $(seq 1 "$rounds"); do
  order=("${variants[@]}")
  if [ $((r % 2)) = 0 ]; then
    order=()
    for ((i = ${#variants[@]} - 1; i >= 0; i--)); do order+=("${variants[i]}"); done
  fi
  for v in "${order[@]}"; do
    name=${v%%|*}
    rest=${v#*|}
    measure "$name" "${rest%%|*}" "${rest#*|}"
  done
done

echo "exports over $logs logs and $((1000 + extra_people)) people, $rounds rounds (MiB; the median round by one export's peak)"
printf '%-10s %7s %8s %8s %9s %12s %11s %8s %9s %10s %13s\n' variant idle one-peak 3-peak file-MiB 'one/file' '3/one' seconds users-MiB after-20s 'after/idle'
for v in "${variants[@]}"; do
  name=${v%%|*}
  awk -v n="$name" '$1 == n' "$results" | sort -k3 -n | awk -v rounds="$rounds" '
    NR == int((rounds + 1) / 2) {
      printf "%-10s %7.1f %8.1f %8.1f %9.2f %12.1f %11.2f %8.1f %9.2f %10.1f %13.2f\n", $1, $2 / 1024, $3 / 1024,
        $4 / 1024, $5 / 1048576, ($3 - $2) * 1024 / $5, ($4 - $2) / ($3 - $2), $6, $9 / 1048576, $8 / 1024, $8 / $7
    }'
done
echo "every round (name idle one three file seconds users-idle after-20s users-file; KiB and bytes):"
cat "$results"
