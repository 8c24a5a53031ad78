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

# The feed: a certificate for localhost, a minisign key without a password, the signed
# installer and a copy with one byte changed.
feed=$work/feed
mkdir -p "$feed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$next" -x "$work/next.minisig" -t "Hourloom 0.14.4 windows-x86_64" >/dev/null
cp "$next" "$feed/signed.exe"
cp "$next" "$feed/tampered.exe"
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
# By name: Schannel matches the certificate's DNS names only.
feed_url="https://localhost:$(cat "$work/feed.port")"
describe() { # <file in the feed>: the release description offers it as 0.14.4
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
export HL_E2E_UPDATE_ENDPOINT="$feed_url/latest.json" HL_E2E_UPDATE_PUBKEY="$(base64 -w0 "$work/key.pub")" \
  HL_E2E_UPDATE_CA="$(winepath -w "$work/tls.crt")" \
  HL_E2E_UPDATE_FOLDER='C:\users\'"$(id -un)"'\AppData\Local\Programs\Hourloom'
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
cat "$work/signed.log"
echo "update: ok"
