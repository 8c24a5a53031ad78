#!/usr/bin/env bash
# hl-desk.exe of a Windows build under wine, with the arguments given: the DESK_BIN of the bench
# scripts (e.g. DESK_BIN=bench/windows/wine-desk.sh bench/rest/daemon_heartbeats.sh) for the
# Windows build beside the Linux one. WINDOWS_BUILD names the build (default build/windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${WINDOWS_BUILD:-$root/build/windows}
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$build/bin/hl-desk.exe" "$@"
