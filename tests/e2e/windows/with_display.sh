#!/usr/bin/env bash
# Runs a Windows program under wine with a private X server (../with_display.sh) in the wine
# prefix $1, made on first use: its wine server, and with it the desktop and the tray host of
# wine's explorer, starts with this run's display and ends with the run.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$prefix/system.reg" ]; then
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init >/dev/null 2>&1; wineserver -w; }'
fi
exec "$here/../with_display.sh" bash -c 'trap "wineserver -k 2>/dev/null || true" EXIT; wine "$@"' wine-run "$@"
