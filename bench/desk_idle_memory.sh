#!/usr/bin/env bash
# Resident memory and threads of hl-desk idling without a window: --daemon, and --mini (its
# tray on a private X server and session bus), each in a fresh home, some seconds after its
# server first answered. Also which of the window toolkit's libraries each maps (GTK; WebKitGTK
# or JavaScriptCore; an OpenGL driver). Figures only.
# Usage: bench/desk_idle_memory.sh path/to/hl-desk [seconds idle, default 10]
set -euo pipefail
program=$(realpath "$1")
idle=${2:-10}
if [ -z "${HL_BENCH_INSIDE:-}" ]; then
  HL_BENCH_INSIDE=1 exec "$(dirname "$0")/../tests/e2e/with_display.sh" "$0" "$program" "$idle"
fi

home=$(mktemp -d /tmp/hl-bench-idle.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$home"; }
trap cleanup EXIT
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
mapped() { if grep -qE "$2" "/proc/$1/maps"; then echo yes; else echo no; fi; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
serving() { curl -sf "http://127.0.0.1:$1/api/0/info" -o /dev/null; }
wait_for() { for _ in $(seq 1 3000); do "$@" && return 0; sleep 0.01; done; return 1; }

measure() {
  local mode=$1 p
  p=$(port)
  local h="$home/$mode"
  mkdir -p "$h/run" && chmod 700 "$h/run"
  mkdir -p "$h/.local/share/hourloom/hl-desk"
  printf 'port = %s\ndiscovery_paths = []\n\n[autostart]\nenabled = true\nminimized = true\nmodules = []\n' "$p" \
    >"$h/.local/share/hourloom/hl-desk/config.toml"
  HOME=$h XDG_DATA_HOME=$h/.local/share XDG_CONFIG_HOME=$h/.config XDG_CACHE_HOME=$h/.cache XDG_RUNTIME_DIR=$h/run \
    HL_DISABLE_AUTO_UPDATE=1 "$program" "--$mode" --port "$p" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_for serving "$p"
  sleep "$idle"
  echo "--$mode idle: RSS $(rss $pid) MiB, $(threads $pid) threads; maps GTK: $(mapped $pid libgtk-3)," \
    "WebKitGTK/JavaScriptCore: $(mapped $pid 'libwebkit2gtk|libjavascriptcoregtk'), a GL driver: $(mapped $pid '_dri\.so|libLLVM')"
  kill -TERM "$pid"
  wait "$pid" || true
}

measure daemon
measure mini
