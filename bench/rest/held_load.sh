#!/usr/bin/env bash
# What other clients do to a new client's heartbeats, on loopback against bench_rest_server
# (Release, build/rest-rel):
#   1. SLOW (default 1000) clients that declare a 1 GB body and send a byte of it a second, and
#      IDLE (1000) idle connections, all reconnecting when closed: heartbeat latency meanwhile
#   2. DOWNLOADS (200) clients that ask for the whole export (about 30 MB) and never read it:
#      heartbeat latency while the exports are staged and once every one is
#   3. four queries at once that double a list until they are refused: peak resident memory
#      against QUERY_MIB (per query, default 256) and TOTAL_MIB (all together, default 256)
# PARTS (default "slow downloads queries") chooses among them. SERVER_BIN runs another build of
# bench_rest_server (for a before/after comparison; one that does not take the two settings runs
# with its defaults: 1 GiB per query and no common bound). Bounded loops; figures only, nothing
# here fails on timing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/rest-rel"
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_rest_server bench_connections >/dev/null
server_bin=${SERVER_BIN:-$build/bench/bench_rest_server}
query_mib=${QUERY_MIB:-256}
total_mib=${TOTAL_MIB:-256}

. "$here/serve.sh"
extra=()
flags=$(strings "$server_bin" | grep -c -- "--query-memory-" || true)
if [ "$flags" -ge 2 ]; then
  extra=(--query-memory-mib "$query_mib" --query-memory-total-mib "$total_mib")
fi
start_server "$server_bin" --days 30 --import-events 0 "${extra[@]}"
echo "server $server_bin on port $port (pid $server_pid) ${extra[*]}"
echo "export: $(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/api/0/export") bytes"

parts=" ${PARTS:-slow downloads queries} "
if [[ $parts == *" slow "* ]]; then
  "$build/bench/bench_connections" --port "$port" --bucket hb-1 --slow-bodies "${SLOW:-1000}" --idle "${IDLE:-1000}" \
    --samples "${SAMPLES:-1000}" --seconds "${SECONDS_HELD:-60}"
fi
if [[ $parts == *" downloads "* ]]; then
  "$build/bench/bench_connections" --port "$port" --bucket hb-2 --downloads "${DOWNLOADS:-200}" \
    --samples "${SAMPLES:-1000}"
fi
[[ $parts == *" queries "* ]] || exit 0
python3 - "$port" "$server_pid" <<'PY'
import http.client, json, sys, threading, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def field(name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0
program = 'x = [1, 2, 3, 4, 5, 6, 7, 8];' + 'x = x + x;' * 40 + 'RETURN = 1;'
body = json.dumps({"query": [program], "timeperiods": ["2024-01-01T00:00:00Z/2024-01-02T00:00:00Z"]})
answers = []
def run():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", "/api/0/query?cache=false", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    answers.append((r.status, r.read()[:120].decode(errors="replace")))
before = field("VmRSS")
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")  # the peak from here on
threads = [threading.Thread(target=run) for _ in range(4)]
t0 = time.time()
for t in threads: t.start()
for t in threads: t.join()
print(f"four list-doubling queries at once: {time.time() - t0:.1f} s, resident before {before // 1024} MiB, "
      f"peak {field('VmHWM') // 1024} MiB")
for status, text in answers: print(f"  {status} {text}")
PY
