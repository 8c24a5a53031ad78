#!/usr/bin/env bash
# Where the paced heartbeats' time goes beside long reads: bench_long_reads' paced part against
# bench_rest_server (Release, build/rest-rel) while perf watches the server, then
#   1. the disk: fdatasync of a small file in the database's folder, alone, before the run
#   2. the server's fdatasync calls during the run (the datastore worker's commits and
#      checkpoints: every heartbeat that arrives meanwhile waits for them)
#   3. each server thread's wait for a processor after it woke (perf sched latency), over a
#      few seconds of the long reads
# BESIDE (query, events or both; default query) and SECONDS_EACH (default 10) go to
# bench_long_reads; TMPDIR chooses the database's file system (/dev/shm: no disk). Needs perf
# (Debian package linux-perf) and the rights to trace; without them only the latencies are
# shown. Figures only; nothing here fails on timing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-"$root/build/rest-rel"}
seconds=${SECONDS_EACH:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_rest_server bench_long_reads >/dev/null

. "$here/serve.sh"
start_server "$build/bench/bench_rest_server" --step 5 --import-events 0
echo "server pid $server_pid on port $port ($(tail -1 "$work/server.err")), database in $work/db"

echo "== 1. the disk: fdatasync of 24 KiB writes in the database's folder, 500 of them 10 ms apart"
python3 - "$work/db/sync-probe" <<'PY'
import os, sys, time
path = sys.argv[1]
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
block, times = b"\1" * 24576, []
for i in range(500):
    os.pwrite(fd, block, (i % 256) * len(block))
    t0 = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - t0) * 1e3)
    time.sleep(0.01)
os.close(fd)
os.unlink(path)
times.sort()
pick = lambda p: times[min(len(times) - 1, int(p / 100 * len(times)))]
print(f"  p50 {pick(50):.3f} ms  p90 {pick(90):.3f} ms  p99 {pick(99):.3f} ms  max {times[-1]:.3f} ms")
PY

have_perf=0
if command -v perf >/dev/null && perf trace -e fdatasync -o /dev/null -- true 2>/dev/null; then
  have_perf=1
else
  echo "(perf cannot trace here: only the heartbeats' latencies follow)"
fi
tracer="" sched=""
if [ "$have_perf" = 1 ]; then
  perf trace -p "$server_pid" -e fdatasync,fsync -o "$work/syncs.txt" 2>/dev/null &
  tracer=$!
  # The alone part of bench_long_reads runs max(3, seconds / 2) s, then the long reads start.
  (sleep "$(( (seconds / 2 > 3 ? seconds / 2 : 3) + 2 ))"
   exec perf sched record -a -o "$work/sched.data" -- sleep "$(( seconds > 8 ? 4 : seconds / 2 ))") >/dev/null 2>&1 &
  sched=$!
  sleep 1
fi
echo "== the heartbeats"
"$build/bench/bench_long_reads" --port "$port" --seconds "$seconds" --only paced --beside "${BESIDE:-query}"
[ "$have_perf" = 1 ] || exit 0
wait "$sched" || true
kill -INT "$tracer" 2>/dev/null || true
wait "$tracer" || true

echo "== 2. the server's fdatasync calls during the heartbeats"
python3 - "$work/syncs.txt" <<'PY'
import re, sys
times = sorted(float(m.group(1)) for m in (re.search(r"\(\s*([0-9.]+) ms\)", l) for l in open(sys.argv[1])) if m)
if not times:
    sys.exit(print("  none"))
pick = lambda p: times[min(len(times) - 1, int(p / 100 * len(times)))]
print(f"  {len(times)} calls: p50 {pick(50):.3f} ms  p90 {pick(90):.3f} ms  p99 {pick(99):.3f} ms  max {times[-1]:.3f} ms;"
      f" {sum(times):.0f} ms in all, {sum(t for t in times if t > 5):.0f} ms of it in calls over 5 ms")
PY

echo "== 3. the server's threads: wait for a processor after waking, during the long reads (longest first)"
perf sched latency -i "$work/sched.data" -p --sort max 2>/dev/null |
  awk -F'|' -v pid="$server_pid" 'NR == FNR { nice[$1] = $2; next }
       { split($1, a, ":"); tid = a[2] + 0 }
       tid in nice { printf "  thread %-7d nice %3s %s switches |%s|%s\n", tid, nice[tid], $3, $4, $5; if (++n == 12) exit }' \
    <(for t in /proc/"$server_pid"/task/*; do echo "$(basename "$t")|$(awk '{print $19}' "$t/stat")"; done) -
