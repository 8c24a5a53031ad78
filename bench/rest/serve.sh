# Sourced by the scripts beside it. start_server BIN ARGS... starts a bench_rest_server in
# --serve mode on a free port with its database in a scratch folder, waits until it listens
# and sets $work (the scratch folder, removed at exit), $server_pid and $port. The server is
# stopped at exit.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  local bin=$1
  shift
  "$bin" --serve --port 0 --dir "$work/db" "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q "listening on" "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; exit 1; }
    sleep 0.5
  done
  port=$(sed -n 's/^listening on //p' "$work/server.out")
  # The fill's writes, and whatever else the machine has waiting to be written, reach the disk
  # before anything is measured: the kernel's write-back of them, hundreds of MB at once when
  # they come of age, would otherwise hold up the server's fsyncs at a random point of a run.
  local t0=$SECONDS
  sync
  echo "(pending writes flushed in $((SECONDS - t0)) s)" >&2
}
