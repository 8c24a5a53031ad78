#!/usr/bin/env bash
# REST load figures with wrk on loopback, keep-alive, against bench_rest_server on a filled
# file datastore (Release build in build/rest-rel):
#   1. GET /api/0/info, 4 connections                       (the reference rate)
#   2. heartbeats to 4 buckets from 4 connections, merging  (rate, and its share of 1.)
#   3. heartbeats paced to about 1,000/s on 2 connections while a 30-day query runs in a loop
#      on another connection                                 (latency percentiles)
#   4. one past day's query from the cache against cache=false
#   5. import of an export of 100,000 events into the bucket that holds them all, then the
#      same events into a new bucket (time, and peak resident memory against the body size)
# Figures only; nothing here fails on timing. DURATION (seconds, default 10) sets each run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/rest-rel"
duration=${DURATION:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_rest_server >/dev/null

. "$here/serve.sh"
start_server "$build/bench/bench_rest_server"
base="http://127.0.0.1:$port"
echo "server pid $server_pid on port $port ($(cat "$work/server.err" | tail -1))"

rate() { sed -n 's/^Requests\/sec: *//p' "$1"; }
percentile() { awk -v p="$2" '$1 == p {print $2}' "$1"; }

# The dashboard's summary query over one period.
query_body() {
  python3 - "$1" "$2" <<'EOF'
import json, sys, datetime as dt
now = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
start = now - dt.timedelta(days=float(sys.argv[1]))
end = now - dt.timedelta(days=float(sys.argv[2]))
program = [
    'events = flood(query_bucket("window_bench"));',
    'not_afk = flood(query_bucket("afk_bench"));',
    'not_afk = filter_keyvals(not_afk, "status", ["not-afk"]);',
    'events = filter_period_intersect(events, not_afk);',
    'events = merge_events_by_keys(events, ["app", "title"]);',
    'events = sort_by_duration(events);',
    'RETURN = {"events": events, "duration": sum_durations(events)};',
]
print(json.dumps({"query": program, "timeperiods": [start.isoformat() + "/" + end.isoformat()]}))
EOF
}

echo "== 1. GET /api/0/info"
wrk -t4 -c4 -d"${duration}s" "$base/api/0/info" | tee "$work/info.txt"

echo "== 2. heartbeats, 4 buckets, 4 connections"
HB_BASE_AGO=7200 wrk -t4 -c4 -d"${duration}s" -s "$here/heartbeat.lua" "$base" | tee "$work/hb.txt"

echo "== 3. paced heartbeats with a 30-day query in a loop"
query_body 30 0 >"$work/q30.json"
curl -s -o /dev/null -w "one 30-day query: %{http_code} in %{time_total} s, %{size_download} bytes\n" \
  -H 'Content-Type: application/json' --data-binary @"$work/q30.json" "$base/api/0/query?cache=false"
QUERY_BODY="$work/q30.json" QUERY_PATH="/api/0/query?cache=false" \
  wrk -t1 -c1 -d"$((duration + 4))s" -s "$here/query.lua" "$base" >"$work/qloop.txt" &
qloop=$!
sleep 2
HB_BASE_AGO=3600 HB_DELAY_MS=2 wrk -t2 -c2 -d"${duration}s" --latency -s "$here/heartbeat.lua" "$base" | tee "$work/paced.txt"
wait "$qloop"
echo "-- the query loop meanwhile:"
cat "$work/qloop.txt"

echo "== 4. a past day from the cache against cache=false"
query_body 8 7 >"$work/qday.json"
QUERY_BODY="$work/qday.json" QUERY_PATH="/api/0/query?cache=false" \
  wrk -t1 -c1 -d"${duration}s" -s "$here/query.lua" "$base" | tee "$work/uncached.txt"
QUERY_BODY="$work/qday.json" QUERY_PATH="/api/0/query" \
  wrk -t1 -c1 -d"${duration}s" -s "$here/query.lua" "$base" | tee "$work/cached.txt"

echo "== 5. import of 100,000 duplicate events"
curl -s -o "$work/export.json" "$base/api/0/buckets/import_bench/export"
body_bytes=$(stat -c %s "$work/export.json")
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
echo 5 >"/proc/$server_pid/clear_refs"  # resets the peak resident size to the current one
import_time=$(curl -s -o /dev/null -w "%{http_code} %{time_total}" -H 'Content-Type: application/json' \
  --data-binary @"$work/export.json" "$base/api/0/import")
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
count=$(curl -s "$base/api/0/buckets/import_bench/events/count")
python3 - "$work/export.json" "$work/fresh.json" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
b = d["buckets"].pop("import_bench")
b["id"] = "import_fresh"
d["buckets"]["import_fresh"] = b
open(sys.argv[2], "w").write(json.dumps(d, separators=(",", ":")))
EOF
fresh_before=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
echo 5 >"/proc/$server_pid/clear_refs"
fresh_time=$(curl -s -o /dev/null -w "%{http_code} %{time_total}" -H 'Content-Type: application/json' \
  --data-binary @"$work/fresh.json" "$base/api/0/import")
fresh_peak=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")

info=$(rate "$work/info.txt"); hb=$(rate "$work/hb.txt"); paced=$(rate "$work/paced.txt")
cached=$(rate "$work/cached.txt"); uncached=$(rate "$work/uncached.txt")
echo
echo "== summary"
python3 - "$info" "$hb" "$paced" "$cached" "$uncached" "$body_bytes" "$rss_before" "$peak" "$import_time" "$count" \
  "$(percentile "$work/paced.txt" 50%)" "$(percentile "$work/paced.txt" 99%)" "$(rate "$work/qloop.txt")" \
  "$fresh_before" "$fresh_peak" "$fresh_time" <<'EOF'
import sys
(info, hb, paced, cached, uncached, body, rss_before, peak, import_time, count, p50, p99, qloop,
 fresh_before, fresh_peak, fresh_time) = sys.argv[1:]
info, hb, paced, cached, uncached = map(float, (info, hb, paced, cached, uncached))
body, rss_before, peak = int(body), int(rss_before) * 1024, int(peak) * 1024
status, seconds = import_time.split()
print(f"info                  {info:12.0f} req/s")
print(f"heartbeats (merging)  {hb:12.0f} req/s   {hb / info:6.1%} of info")
print(f"paced heartbeats      {paced:12.0f} req/s   p50 {p50}  p99 {p99}   (30-day queries meanwhile: {float(qloop):.2f}/s)")
print(f"past day, cached      {cached:12.0f} req/s   {cached / uncached:6.1f}x cache=false ({uncached:.1f} req/s)")
print(f"import of 100k dups   status {status} in {float(seconds):.2f} s; body {body / 1e6:.1f} MB; "
      f"peak RSS {peak / 1e6:.1f} MB ({peak / body:.2f}x body), "
      f"{(peak - rss_before) / 1e6:.1f} MB over the {rss_before / 1e6:.1f} MB before ({(peak - rss_before) / body:.2f}x); "
      f"events afterwards {count}")
fresh_before, fresh_peak = int(fresh_before) * 1024, int(fresh_peak) * 1024
status, seconds = fresh_time.split()
print(f"import of 100k new    status {status} in {float(seconds):.2f} s; "
      f"peak RSS {fresh_peak / 1e6:.1f} MB, {(fresh_peak - fresh_before) / 1e6:.1f} MB over the "
      f"{fresh_before / 1e6:.1f} MB before ({(fresh_peak - fresh_before) / body:.2f}x body)")
EOF
