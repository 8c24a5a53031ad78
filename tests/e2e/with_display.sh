#!/usr/bin/env bash
# Runs a command with a private X server and session bus of its own. Xvfb picks a free display
# itself and tells which (-displayfd), so runs started at the same moment never share one.
set -euo pipefail
fifo=$(mktemp -u /tmp/hl-display.XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 30 display <"$fifo"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
