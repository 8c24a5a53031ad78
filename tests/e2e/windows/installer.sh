#!/usr/bin/env bash
# The Windows installer in a wine prefix of this test's own: a silent install puts the programs
# into LocalAppData\Programs\Hourloom with a Start-menu entry and an uninstall entry; the
# installed hl-desk.exe serves; the silent uninstall removes what the install wrote and the
# start-at-login values that start the removed program, and keeps the user's data and another
# copy's value.
# Usage: installer.sh <Hourloom-<version>-setup.exe> <version>
set -euo pipefail
setup=$1 version=$2
source "$(dirname "$0")/wine_support.sh"
own_prefix installer
folder="$profile/Local/Programs/Hourloom"
program='C:\users\'"$(id -un)"'\AppData\Local\Programs\Hourloom\hl-desk.exe'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hourloom'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

started=$(date +%s.%N)
wine "$setup" /S
echo "installed in $(awk "BEGIN { print $(date +%s.%N) - $started }") s"
expect_eq "program folder" "$(cd "$folder" && ls | sort | tr '\n' ' ')" \
  "Uninstall.exe hl-desk.exe hl-notify.exe hl-sync.exe icudt72l.dat tzdata "
[ -f "$folder/tzdata/windowsZones.xml" ] || fail "the time-zone database is not in place"
[ -f "$start_menu/Hourloom.lnk" ] || fail "no Start-menu entry"
expect_eq "uninstall entry's version" "$(reg_value "$uninstall_key" DisplayVersion)" "$version"

port=$(free_port)
wine "$folder/hl-desk.exe" --daemon --port "$port" >"$work/desk.out" 2>"$work/desk.err" &
pids+=($!)
serving "$port" $! "$work/desk.err"
expect_eq "served version" "$(api "http://127.0.0.1:$port/api/0/info" | json_member version)" "v$version"
api -f -o /dev/null -X POST "http://127.0.0.1:$port/api/0/buckets/e2e-kept" -H 'Content-Type: application/json' \
  -d '{"client":"e2e","type":"test","hostname":"e2e-host"}'
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()
[ -d "$profile/Local/hourloom" ] || fail "hl-desk.exe wrote no data"

# Start-at-login values as hl-desk writes them, and one of a copy elsewhere.
wine reg add "$run_key" /v hl-desk /d "\"$program\"" /f >/dev/null
wine reg add "$run_key" /v hl-desk-work /d "\"$program\" --profile work" /f >/dev/null
wine reg add "$run_key" /v hl-desk-other /d '"C:\elsewhere\hl-desk.exe"' /f >/dev/null

# The uninstaller runs from a copy of itself and returns at once: its work is done when the
# prefix's last process has ended.
wine "$folder/Uninstall.exe" /S
wineserver -w
[ ! -e "$folder" ] || fail "the program folder is still there: $(ls -A "$folder")"
[ ! -e "$start_menu/Hourloom.lnk" ] || fail "the Start-menu entry is still there"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
expect_eq "start-at-login values left" "$(wine reg query "$run_key" | awk '/REG_SZ/ {print $1}' | sort | tr '\n' ' ')" \
  "hl-desk-other "
[ -d "$profile/Local/hourloom" ] || fail "the user's data went with the program"
echo "installer: ok"
