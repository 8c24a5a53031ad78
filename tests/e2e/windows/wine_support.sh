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
json_member() { python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"; }
# serving <port> <pid> <log files...>: waits for the server's answer while its process runs.
serving() {
  local port=$1 pid=$2 i
  shift 2
  for i in $(seq 1200); do
    api -o /dev/null "http://127.0.0.1:$port/api/0/info" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server on port $port did not start" >&2
  cat "$@" >&2 || true
  return 1
}

# make_prefix: a fresh prefix at $WINEPREFIX (set by the caller, with WINEDLLOVERRIDES keeping
# winemenubuilder.exe from writing the Start menu into the real desktop); sets $profile (the
# user's AppData) and $start_menu.
make_prefix() {
  wineboot --init >/dev/null 2>&1
  wineserver -w
  profile="$WINEPREFIX/drive_c/users/$(id -un)/AppData"
  start_menu="$profile/Roaming/Microsoft/Windows/Start Menu/Programs"
}
# reg_value <key> <name>: the registry value's data, empty when it is missing.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }' | tr -d '\r'
}
