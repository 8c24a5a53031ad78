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

# start_feed <installer>: a loopback HTTPS feed in $work/feed at $feed_url ("localhost": Schannel
# matches a certificate's DNS names only) with a certificate of its own, a minisign key without
# a password, the installer signed as signed.exe and a copy with one byte changed as
# tampered.exe. Exports the settings of the test builds' updater (HL_E2E_UPDATE_*: the feed, the
# key, the authority and the installed program folder). `describe <file>` then offers that file
# of the feed as 0.14.4.
start_feed() {
  feed=$work/feed
  mkdir -p "$feed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
  minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
  minisign -S -s "$work/key.sec" -m "$1" -x "$work/next.minisig" -t "Hourloom 0.14.4 windows-x86_64" >/dev/null
  cp "$1" "$feed/signed.exe"
  cp "$1" "$feed/tampered.exe"
  python3 - "$feed/tampered.exe" <<'PY'
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(os.path.getsize(sys.argv[1]) // 2)
    byte = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([byte[0] ^ 0xFF]))
PY
  python3 - "$feed" "$work/tls.crt" "$work/tls.key" "$work/feed.port" >"$work/feed.log" 2>&1 <<'PY' &
import http.server, os, ssl, sys
folder, crt, key, port_file = sys.argv[1:]
os.chdir(folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(crt, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
PY
  pids+=($!)
  wait_until "the feed serves" test -s "$work/feed.port"
  feed_url="https://localhost:$(cat "$work/feed.port")"
  export HL_E2E_UPDATE_ENDPOINT="$feed_url/latest.json" HL_E2E_UPDATE_PUBKEY="$(base64 -w0 "$work/key.pub")" \
    HL_E2E_UPDATE_CA="$(winepath -w "$work/tls.crt")" \
    HL_E2E_UPDATE_FOLDER='C:\users\'"$(id -un)"'\AppData\Local\Programs\Hourloom'
}
describe() {
  python3 - "$feed" "$1" "$feed_url" "$(base64 -w0 "$work/next.minisig")" <<'PY'
import json, os, sys
folder, name, url, signature = sys.argv[1:]
package = {"target": "windows-x86_64", "url": f"{url}/{name}", "size": os.path.getsize(os.path.join(folder, name)),
           "signature": signature}
with open(os.path.join(folder, "latest.json.new"), "w") as f:
    json.dump({"version": "0.14.4", "notes": "Test release.", "packages": [package]}, f)
os.rename(os.path.join(folder, "latest.json.new"), os.path.join(folder, "latest.json"))
PY
}
