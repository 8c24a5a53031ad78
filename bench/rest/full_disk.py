#!/usr/bin/env python3
"""Acknowledged writes of `hl-desk --daemon` that are missing after its disk ran full.

For each disk size (8 MiB and 2 MiB by default) it mounts a tmpfs of that size (root only),
puts the daemon's data folder (database and log) on it beside a filler file of half the disk,
and runs 3 writers, each with a bucket of its own, that post 2 KB events, one insert and one
heartbeat (with data of its own, so that it is stored as a new event) in turn. Once the
answers have been 507 for --full seconds the filler is removed, the writers go on for
--after seconds, then the daemon is stopped with SIGTERM and started again on the same data.
Prints the writes answered 200 and 507, and how many of those answered 200 are missing.
Figures only: nothing here fails on timing.

usage: full_disk.py HL_DESK [--sizes 8m,2m] [--full 10] [--after 5]
"""
import argparse, http.client, json, os, shutil, signal, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import free_port  # noqa: E402


def call(conn, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    conn.request(method, path, data, {"Content-Type": "application/json"} if data is not None else {})
    r = conn.getresponse()
    return r.status, r.read()


class Daemon:
    def __init__(self, desk, home, data):
        self.port = free_port()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=home + "/.config",
                   XDG_CACHE_HOME=home + "/.cache")
        self.err = open(home + f"/desk-{self.port}.err", "w")
        self.proc = subprocess.Popen([desk, "--daemon", "--testing", "--port", str(self.port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        for _ in range(300):
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                if call(c, "GET", "/api/0/info")[0] == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise SystemExit(f"hl-desk ended with {self.proc.returncode}")
            time.sleep(0.1)
        raise SystemExit("hl-desk did not answer")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def writer(port, bucket, stop, acked, counts, lock):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    pad = "x" * 2000
    k = 0
    while not stop.is_set():
        k += 1
        mark = f"{bucket}-{k}"
        event = {"timestamp": f"2024-01-01T00:00:00.{k:06d}Z", "duration": 0, "data": {"mark": mark, "pad": pad}}
        try:
            if k % 2:
                status, _ = call(conn, "POST", f"/api/0/buckets/{bucket}/events", [event])
            else:
                status, _ = call(conn, "POST", f"/api/0/buckets/{bucket}/heartbeat?pulsetime=0", event)
        except (OSError, http.client.HTTPException):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            continue
        with lock:
            counts[status] = counts.get(status, 0) + 1
            if status == 200:
                acked.add(mark)
                counts["last_200"] = time.monotonic()
            elif status == 507:
                counts.setdefault("first_507", time.monotonic())


def run(desk, size, full_secs, after_secs):
    work = tempfile.mkdtemp()
    disk = work + "/disk"
    os.makedirs(disk)
    home = work + "/home"
    os.makedirs(home)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", disk]).returncode != 0:
        raise SystemExit("mounting a tmpfs needs root")
    try:
        total = shutil.disk_usage(disk).total
        filler = disk + "/filler"
        with open(filler, "wb") as f:
            f.write(b"\0" * (total // 2))
        daemon = Daemon(desk, home, disk + "/data")
        buckets = [f"w{i}" for i in range(3)]
        c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=60)
        for b in buckets:
            call(c, "POST", f"/api/0/buckets/{b}", {"client": "bench", "type": "t", "hostname": "h"})
        stop, lock = threading.Event(), threading.Lock()
        acked, counts = set(), {}
        threads = [threading.Thread(target=writer, args=(daemon.port, b, stop, acked, counts, lock)) for b in buckets]
        for t in threads:
            t.start()
        started = time.monotonic()
        while time.monotonic() - started < 120:
            with lock:
                first = counts.get("first_507")
            if first and time.monotonic() - first > full_secs:
                break
            time.sleep(0.2)
        os.remove(filler)
        freed = time.monotonic()
        time.sleep(after_secs)
        stop.set()
        for t in threads:
            t.join()
        daemon.stop()
        again = Daemon(desk, home, disk + "/data")
        c = http.client.HTTPConnection("127.0.0.1", again.port, timeout=60)
        stored = set()
        for b in buckets:
            status, body = call(c, "GET", f"/api/0/buckets/{b}/events?limit=10000000")
            for e in json.loads(body):
                stored.add(e["data"].get("mark"))
        again.stop()
        missing = acked - stored
        with open(home + f"/desk-{daemon.port}.err") as f:
            stderr_lines = sum(1 for _ in f)
        later_200 = counts.get("last_200", 0) > freed
        print(f"{size:>4} disk: {counts.get(200, 0):6d} answered 200, {counts.get(507, 0):6d} answered 507, "
              f"other {sum(v for k, v in counts.items() if isinstance(k, int) and k not in (200, 507)):4d}; "
              f"missing after freeing space and a restart: {len(missing)}; writes stored again after freeing: "
              f"{'yes' if later_200 else 'no'}; daemon stderr lines: {stderr_lines}")
    finally:
        subprocess.run(["umount", disk])
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("desk")
    p.add_argument("--sizes", default="8m,2m")
    p.add_argument("--full", type=float, default=10)
    p.add_argument("--after", type=float, default=5)
    a = p.parse_args()
    for size in a.sizes.split(","):
        run(a.desk, size, a.full, a.after)


if __name__ == "__main__":
    main()
