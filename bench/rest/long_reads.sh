#!/usr/bin/env bash
# Writes beside long reads: bench_long_reads against bench_rest_server holding one month of
# window events (one every 5 s), both from a Release build in build/rest-rel. SECONDS_EACH
# (default 10) sets the length of each run; ONLY (paced, parallel or throughput) runs one part;
# BESIDE (events or query) keeps one kind of long read beside the paced heartbeats.
# BUILD points at the server's build folder (one made from an older tree, for a comparison),
# TOOL_BUILD at the tool's (build/rest-rel).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-"$root/build/rest-rel"}
tool_build=${TOOL_BUILD:-"$root/build/rest-rel"}

cmake -S "$root" -B "$tool_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=ON >/dev/null
cmake --build "$tool_build" --target bench_rest_server bench_long_reads >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/bench_rest_server" --serve --port 0 --dir "$work/db" --step 5 --import-events 0 \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 600); do
  grep -q "listening on" "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; exit 1; }
  sleep 0.5
done
port=$(sed -n 's/^listening on //p' "$work/server.out")
echo "server pid $server_pid on port $port ($(tail -1 "$work/server.err"))"
"$tool_build/bench/bench_long_reads" --port "$port" --seconds "${SECONDS_EACH:-10}" ${ONLY:+--only "$ONLY"} \
  ${BESIDE:+--beside "$BESIDE"}
