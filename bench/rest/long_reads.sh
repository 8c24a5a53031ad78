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

. "$here/serve.sh"
start_server "$build/bench/bench_rest_server" --step 5 --import-events 0
echo "server pid $server_pid on port $port ($(tail -1 "$work/server.err"))"
"$tool_build/bench/bench_long_reads" --port "$port" --seconds "${SECONDS_EACH:-10}" ${ONLY:+--only "$ONLY"} \
  ${BESIDE:+--beside "$BESIDE"}
