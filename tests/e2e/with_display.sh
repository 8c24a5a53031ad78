#!/usr/bin/env bash
# Runs a command with a private X server and session bus of its own. Xvfb picks a free display
# itself and tells which (-displayfd), so runs started at the same moment never share one; a
# server that does not answer is started again.
set -euo pipefail
xvfb=
# Waits for the server to end: one still ending while the next starts (the next test's, on
# the display just freed) left the new server taking no more clients now and then.
stop_server() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  xvfb=
}
cleanup() { stop_server; rm -f "${fifo:-}"; }
trap cleanup EXIT
for attempt in 1 2 3; do
  fifo=$(mktemp -u /tmp/hl-display.XXXXXX)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  xvfb=$!
  display=
  read -r -t 30 display <"$fifo" || true
  rm -f "$fifo"
  if [ -n "$display" ] && xdpyinfo -display ":$display" >/dev/null 2>&1; then break; fi
  stop_server
  [ "$attempt" -lt 3 ] || { echo "with_display: no X server came up" >&2; exit 1; }
done
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
