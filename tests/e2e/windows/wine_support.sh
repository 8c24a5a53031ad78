# What the Windows end-to-end scripts share (sourced): checks that end the script, waits on a
# condition with a deadline, the server API, and a wine prefix of the script's own.

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
expect_eq() { # <what> <got> <want>
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
# wait_until <what> <command...>: runs the command until it succeeds, for at most two minutes.
wait_until() {
  local what=$1 i
  shift
  for i in $(seq 1200); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what: not within two minutes"
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
api() { curl -sS --max-time 30 "$@"; }
answers() { api -o /dev/null "http://127.0.0.1:$1/api/0/info" 2>/dev/null; }
json_member() { python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"; }
# serving <port> <pid> <log files...>: waits for the server's answer while its process runs.
serving() {
  local port=$1 pid=$2 i
  shift 2
  for i in $(seq 1200); do
    answers "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server on port $port did not start" >&2
  cat "$@" >&2 || true
  return 1
}

# own_prefix <name>: a scratch folder $work with a fresh wine prefix in it ($WINEPREFIX; $profile
# is the user's AppData, $start_menu the Start menu's programs). At exit the processes in $pids
# and the prefix's wine processes are ended and the folder removed. winemenubuilder.exe is off:
# it would write the prefix's Start-menu entries into the real desktop.
own_prefix() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/hl-e2e-$1-XXXXXX")
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
  unset DISPLAY
  pids=()
  trap own_prefix_cleanup EXIT
  wineboot --init >/dev/null 2>&1
  wineserver -w
  profile="$WINEPREFIX/drive_c/users/$(id -un)/AppData"
  start_menu="$profile/Roaming/Microsoft/Windows/Start Menu/Programs"
}
own_prefix_cleanup() {
  local p
  for p in "${pids[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
# reg_value <key> <name>: the registry value's data, empty when it is missing.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }' | tr -d '\r'
}
