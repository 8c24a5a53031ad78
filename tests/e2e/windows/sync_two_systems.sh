#!/usr/bin/env bash
# hl-sync between the two systems' builds through one folder: a Linux hl-desk and a Windows
# hl-desk.exe under wine, each with a bucket of its own. Each side's hl-sync pushes its own
# bucket and pulls the other's; both servers end up with both.
# Usage: sync_two_systems.sh <Linux build folder> <Windows program folder>  (WINEPREFIX set)
set -euo pipefail
linux=$1 windows=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/hl-e2e-sync-XXXXXX")
profile="$WINEPREFIX/drive_c/users/$(id -un)/AppData"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$profile/Local/hourloom" "$profile/Roaming/hourloom"
}
trap cleanup EXIT
rm -rf "$profile/Local/hourloom" "$profile/Roaming/hourloom"

source "$(dirname "$0")/wine_support.sh"
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
  XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
events() { # <port> <bucket>: a bucket with 12 events
  api -f -o /dev/null -X POST "http://127.0.0.1:$1/api/0/buckets/$2" -H 'Content-Type: application/json' \
    -d '{"client":"e2e","type":"test","hostname":"e2e-host"}'
  local list="" i
  for i in $(seq 0 11); do
    list+="${list:+,}{\"timestamp\":\"2024-01-01T00:00:$(printf %02d "$i").000000Z\",\"duration\":0.5,\"data\":{\"n\":$i}}"
  done
  api -f -o /dev/null -X POST "http://127.0.0.1:$1/api/0/buckets/$2/events" -H 'Content-Type: application/json' -d "[$list]"
}
synced_count() { # <port> <bucket>: events of the bucket pulled from the other side
  local id
  id=$(api "http://127.0.0.1:$1/api/0/buckets/" | python3 -c "import json, sys
print(next((b for b in json.load(sys.stdin) if b.startswith('$2-synced-from-')), ''))")
  [ -n "$id" ] && api "http://127.0.0.1:$1/api/0/buckets/$id/events/count"
}

lport=$(free_port) wport=$(free_port)
"$linux/hl-desk/hl-desk" --daemon --port "$lport" >"$work/linux-desk.out" 2>"$work/linux-desk.err" &
pids+=($!)
serving "$lport" $! "$work"/*.err
wine "$windows/hl-desk.exe" --daemon --port "$wport" >"$work/windows-desk.out" 2>"$work/windows-desk.err" &
pids+=($!)
serving "$wport" $! "$work"/*.err
events "$lport" e2e-linux
events "$wport" e2e-windows

sync=$work/sync
mkdir -p "$sync"
wsync=$(winepath -w "$sync")
run() { # <name> <command...>: the command's output in $work/<name>.*, its failure reported
  local name=$1; shift
  if ! "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "$name failed:" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
    exit 1
  fi
}
run windows-push wine "$windows/hl-sync.exe" --port "$wport" --sync-dir "$wsync" sync
run linux-both "$linux/hl-sync/hl-sync" --port "$lport" --sync-dir "$sync" sync
run windows-pull wine "$windows/hl-sync.exe" --port "$wport" --sync-dir "$wsync" sync

status=0
got=$(synced_count "$lport" e2e-windows || true)
[ "$got" = 12 ] || { echo "Linux server: e2e-windows synced events: '${got}', want 12" >&2; status=1; }
got=$(synced_count "$wport" e2e-linux || true)
[ "$got" = 12 ] || { echo "Windows server: e2e-linux synced events: '${got}', want 12" >&2; status=1; }
[ $status -eq 0 ] && echo "both servers hold both buckets"
exit $status
