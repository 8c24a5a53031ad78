#!/usr/bin/env bash
# The update as window mode takes it, end to end in a wine prefix of this test's own, on the
# caller's X display (tests/e2e/with_display.sh): the installed program (the test build that
# reads its feed from HL_E2E_UPDATE_*) checks once it is up, downloads and verifies 0.14.4 from a
# loopback HTTPS feed, starts its installer and ends with status 0; the installer replaces the
# program and starts the new hl-desk.exe with the same arguments, which serves.
# Usage: window_update.sh <installer of 0.14.3 (test build)> <installer of 0.14.4> <hl-test-module.exe>
set -euo pipefail
setup=$1 next=$2 module=$3
source "$(dirname "$0")/wine_support.sh"
display=$DISPLAY
own_prefix window-update
export DISPLAY=$display  # the private X server's, for the tray and the progress window
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hourloom'
folder="$profile/Local/Programs/Hourloom"

# The first start opens the dashboard: in a stand-in browser that writes the address down.
cp "$module" "$work/browser.exe"
for scheme in http https; do
  wine reg add "HKCR\\$scheme\\shell\\open\\command" /ve /d "\"$(winepath -w "$work/browser.exe")\" --open \"%1\"" \
    /f >/dev/null
done
wine "$setup" /S
start_feed "$next"
describe signed.exe

port=$(free_port)
wine "$folder/hl-desk.exe" --port "$port" >"$work/desk.out" 2>"$work/desk.err" &
desk=$!
pids+=($desk)
desk_log() { find "$profile/Local/hourloom" -name hl-desk.log -exec cat {} + 2>/dev/null || true; }
ended() { ! kill -0 "$desk" 2>/dev/null; }
for _ in $(seq 1800); do ended && break; sleep 0.1; done
ended || fail "hl-desk.exe did not end for the installer within three minutes: $(desk_log)"
status=0
wait "$desk" || status=$?
[ "$status" = 0 ] || fail "hl-desk.exe ended with $status: $(cat "$work/desk.err") $(desk_log)"
desk_log | grep -q "installer started" || fail "no installer start logged: $(desk_log)"
wait_until "the new hl-desk.exe serves" answers "$port"
expect_eq "version after the update" "$(reg_value "$uninstall_key" DisplayVersion)" 0.14.4
echo "window-mode update: ok"
