#!/usr/bin/env bash
# Connection figures on loopback against bench_rest_server (Release, build/rest-rel):
#   bench_connections: a new client's heartbeat latency with nothing held, then with IDLE idle
#   connections and SLOW slow senders held open; keep-alive clients' time to their first answer
#   then wrk: heartbeats on 4 keep-alive connections for DURATION seconds (rate and latency).
# SERVER_BIN runs another build of bench_rest_server (for a before/after comparison).
# Figures only; nothing here fails on timing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/rest-rel"
duration=${DURATION:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_rest_server bench_connections >/dev/null
server_bin=${SERVER_BIN:-$build/bench/bench_rest_server}

. "$here/serve.sh"
start_server "$server_bin" --days 1 --import-events 0
echo "server $server_bin on port $port"

wrk -t4 -c4 -d"${duration}s" --latency -s "$here/heartbeat.lua" "http://127.0.0.1:$port" >"$work/wrk.txt" 2>&1 || true
echo "heartbeats, 4 keep-alive connections, ${duration}s: $(sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt") req/s," \
  "p50 $(awk '$1 == "50%" {print $2}' "$work/wrk.txt"), p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.txt")"
ulimit -n 8192 2>/dev/null || true
HB_BASE_AGO=60 "$build/bench/bench_connections" --port "$port" --idle "${IDLE:-1000}" --slow "${SLOW:-100}" \
  --samples "${SAMPLES:-1000}" --keepalive "${KEEPALIVE:-200}" --bucket hb-1
