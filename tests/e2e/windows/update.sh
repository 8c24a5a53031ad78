#!/usr/bin/env bash
# The update on Windows, end to end in a wine prefix of this test's own: the installed 0.14.3
# finds 0.14.4 on a loopback HTTPS feed signed with a test key. A tampered installer is refused
# before anything runs; the signed one is downloaded, verified and started, waits for the
# program to end, replaces the program folder and starts the new hl-desk.exe, which serves.
# The update flow runs in hl-test-update-driver.exe (window mode's flow without a window).
# Usage: update.sh <installer of 0.14.3> <installer of 0.14.4> <hl-test-update-driver.exe>
set -euo pipefail
setup=$1 next=$2 driver=$3
source "$(dirname "$0")/wine_support.sh"
own_prefix update
wine "$setup" /S
programs="$profile/Local/Programs"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hourloom'
expect_eq "installed version" "$(reg_value "$uninstall_key" DisplayVersion)" 0.14.3

start_feed "$next"
port=$(free_port)
update() { # <log>: the flow with the arguments the new program is to start with
  wine "$driver" --daemon --port "$port" 2>"$1"
}

describe tampered.exe
status=0
update "$work/tampered.log" || status=$?
expect_eq "driver's status for the tampered installer" "$status" 1
grep -q "Failed to install update: .*signature" "$work/tampered.log" || fail "no signature failure: $(cat "$work/tampered.log")"
grep -q "dialog: Update Failed" "$work/tampered.log" || fail "no failure dialog: $(cat "$work/tampered.log")"
wineserver -w  # whatever the flow started has ended
expect_eq "version after the tampered installer" "$(reg_value "$uninstall_key" DisplayVersion)" 0.14.3
leftovers=$(cd "$programs" && ls -A | grep -v '^Hourloom$' || true)
expect_eq "files beside the program folder" "$leftovers" ""
answers "$port" && fail "something serves on port $port"

describe signed.exe
update "$work/signed.log" || fail "the update did not start the installer: $(cat "$work/signed.log")"
grep -q "installer started" "$work/signed.log" || fail "no installer start logged: $(cat "$work/signed.log")"
wait_until "the new hl-desk.exe serves" answers "$port"
expect_eq "version after the update" "$(reg_value "$uninstall_key" DisplayVersion)" 0.14.4
echo "update: ok"
