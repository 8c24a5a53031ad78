#!/usr/bin/env bash
# Heartbeat throughput of the desktop program's server against its own GET /api/0/info, on
# loopback with wrk: `hl-desk --daemon` (Release, build/desk-rel) on a free testing port with
# a scratch HOME and XDG folders. ROUNDS (default 3) times, alternating:
#   GET /api/0/info from 4 keep-alive connections           (the reference rate)
#   heartbeats from 4 keep-alive connections, one bucket each, 1 ms apart, mostly merging
#   (HB_RUN, default 50: one heartbeat in HB_RUN starts a new event); fresh buckets each round
# then the rates, their ratio, and the median of each. DURATION (seconds, default 10) sets
# each run; DESK_BIN runs another build of hl-desk (for a before/after comparison); PROFILE=1
# records the daemon with perf during the last heartbeat run (into PROFILE_OUT, by default
# build/desk-rel/perf.data; `perf report -i` it).
# Figures only; nothing here fails on timing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/desk-rel"
duration=${DURATION:-10}
rounds=${ROUNDS:-3}

if [ -z "${DESK_BIN:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_BUILD_TESTS=OFF -DHL_BUILD_BENCH=OFF \
    -DHL_BUILD_WEBUI=OFF >/dev/null
  cmake --build "$build" --target hl-desk >/dev/null
fi
desk=${DESK_BIN:-$build/hl-desk/hl-desk}

work=$(mktemp -d)
desk_pid=""
cleanup() {
  if [ -n "$desk_pid" ]; then kill "$desk_pid" 2>/dev/null || true; wait "$desk_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache" "$desk" --daemon --testing --port "$port" >"$work/desk.out" 2>&1 &
desk_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "$base/api/0/info" && break
  kill -0 "$desk_pid" 2>/dev/null || { cat "$work/desk.out"; exit 1; }
  sleep 0.2
done
echo "hl-desk $desk (pid $desk_pid) on port $port"

rate() { sed -n 's/^Requests\/sec: *//p' "$1"; }
infos=()
beats=()
for round in $(seq 1 "$rounds"); do
  wrk -t4 -c4 -d"${duration}s" "$base/api/0/info" >"$work/info.txt"
  prefix="hb-r$round-"
  for i in 0 1 2 3; do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d '{"client":"bench","type":"currentwindow","hostname":"bench"}' "$base/api/0/buckets/$prefix$i"
  done
  perf_pid=""
  if [ "${PROFILE:-0}" = 1 ] && [ "$round" = "$rounds" ]; then
    mkdir -p "$build"
    (sleep 1; perf record -e cpu-clock -F 2000 -g -p "$desk_pid" -o "${PROFILE_OUT:-$build/perf.data}" \
      -- sleep $((duration - 2)) >/dev/null 2>&1) &
    perf_pid=$!
  fi
  HB_RUN=${HB_RUN:-50} HB_PREFIX="$prefix" wrk -t4 -c4 -d"${duration}s" -s "$here/heartbeat.lua" "$base" >"$work/hb.txt"
  if [ -n "$perf_pid" ]; then wait "$perf_pid"; fi
  if grep -q "Non-2xx" "$work/hb.txt"; then grep "Non-2xx" "$work/hb.txt"; fi
  infos+=("$(rate "$work/info.txt")")
  beats+=("$(rate "$work/hb.txt")")
  python3 -c 'import sys; r, i, h = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]); print(f"round {r}: info {i:8.0f}/s  heartbeats {h:8.0f}/s  ratio {h / i:.2f}")' \
    "$round" "${infos[-1]}" "${beats[-1]}"
done
python3 - "${infos[*]}" "${beats[*]}" <<'PY'
import statistics, sys
info = [float(x) for x in sys.argv[1].split()]
hb = [float(x) for x in sys.argv[2].split()]
mi, mh = statistics.median(info), statistics.median(hb)
print(f"median of {len(info)}: info {mi:.0f}/s  heartbeats {mh:.0f}/s  ratio {mh / mi:.2f}"
      f"  (ratios per round {', '.join(f'{h / i:.2f}' for i, h in zip(info, hb))})")
PY
