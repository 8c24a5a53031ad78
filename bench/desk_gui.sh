#!/usr/bin/env bash
# Figures of the desktop program with a display, on a private X server and session bus:
# cold start to the window shown with its page loaded, a second start to the window shown,
# idle CPU over 60 s with the window hidden, resident memory (hl-desk, with its web processes,
# and --mini), and a termination request to the exit (the exit sequence that Quit runs too).
# Usage: bench/desk_gui.sh path/to/hl-desk   (re-runs itself with a private display and bus)
set -euo pipefail
program=$(realpath "$1")
if [ -z "${HL_BENCH_INSIDE:-}" ]; then
  HL_BENCH_INSIDE=1 exec "$(dirname "$0")/../tests/e2e/with_display.sh" "$0" "$program"
fi

home=$(mktemp -d /tmp/hl-bench-gui.XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run HL_DISABLE_AUTO_UPDATE=1 HL_WEBUI_DIR=$home/web
mkdir -p "$XDG_RUNTIME_DIR" "$HL_WEBUI_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$HL_WEBUI_DIR/index.html" <<'EOF'
<!doctype html><html><body style="background:#12ab34"><script>
fetch('/api/0/settings/bench-loaded',{method:'POST',headers:{'Content-Type':'application/json'},body:'true'});
</script></body></html>
EOF
config=$XDG_DATA_HOME/hourloom/hl-desk/config.toml
write_config() {
  mkdir -p "$(dirname "$config")"
  printf 'port = %s\ndiscovery_paths = []\n\n[autostart]\nenabled = true\nminimized = %s\nmodules = []\n' \
    "$port" "$1" >"$config"
}
now() { date +%s.%N; }
ms() { python3 -c "print(round(($2 - $1) * 1000))"; }
viewable() { for w in $(xdotool search --pid "$1" --name '^hl-desk$' 2>/dev/null); do
  xwininfo -id "$w" | grep -q 'IsViewable' && return 0; done; return 1; }
loaded() { curl -sf "http://127.0.0.1:$port/api/0/settings/bench-loaded" | grep -q true; }
tree_pids() { echo "$1"; pgrep -P "$1" || true; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { local t=0; for p in $(tree_pids "$1"); do
  t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo $t; }
wait_for() { for _ in $(seq 1 3000); do "$@" && return 0; sleep 0.01; done; return 1; }

# Cold start: a fresh home; the configuration asks for the window at start.
write_config false
start=$(now)
"$program" >/dev/null 2>&1 &
desk=$!
wait_for viewable $desk && wait_for loaded
echo "cold start to window shown and page loaded: $(ms "$start" "$(now)") ms"

start=$(now)
kill -TERM $desk
wait $desk || true
echo "termination request to exit, no modules: $(ms "$start" "$(now)") ms"

# Started hidden: idle and memory with the window created, then a second start.
write_config true
"$program" >/dev/null 2>&1 &
desk=$!
wait_for loaded
sleep 5
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks $desk)
sleep 60
t1=$(cpu_ticks $desk)
echo "idle CPU over 60 s, window hidden (with web processes): $(python3 -c "print(round(($t1 - $t0) / $hz / 60 * 100, 3))") % of a core"
own=$(rss_kib $desk)
all=0; for p in $(tree_pids $desk); do all=$((all + $(rss_kib "$p"))); done
echo "RSS, window created and hidden: hl-desk $((own / 1024)) MiB, with its web processes $((all / 1024)) MiB"
start=$(now)
"$program" >/dev/null 2>&1
wait_for viewable $desk
echo "second start to window shown: $(ms "$start" "$(now)") ms"
kill -TERM $desk
wait $desk || true

"$program" --mini >/dev/null 2>&1 &
mini=$!
wait_for curl -sf "http://127.0.0.1:$port/api/0/info" -o /dev/null
sleep 3
echo "RSS, --mini: $(( $(rss_kib $mini) / 1024 )) MiB"
kill -TERM $mini
wait $mini || true
