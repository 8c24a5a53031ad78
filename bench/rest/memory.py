#!/usr/bin/env python3
"""Resident memory of `hl-desk --daemon` holding many window events inserted over HTTP.

Starts the daemon with a temporary HOME on a free port, inserts --events window events spread
over the last 30 days (and an afk bucket over the same days) in batches over HTTP, then runs
three 30-day queries (cache=false) and the dashboard's summary query over 30 daily periods.
Prints RSS idle, after the inserts, the peak during each 30-day query, right after and a few
seconds after; and the query times. Figures only: nothing here fails on timing.

usage: memory.py HL_DESK [--events N] [--categorize] [--titles T] [--profile FILE]
  N = 1,000,000 by default; 518,400 is a month at 5 s. --categorize adds categorize over all
  the events (before the merge) to the queries. --titles T gives each window T titles, taken in
  turn event by event (20 x T data texts that change at every event, as a dashboard's month of
  many windows). --profile records the first query over 30 daily periods with perf into FILE.
"""
import argparse, contextlib, datetime as dt, http.client, json, os, random, shutil, socket, subprocess, sys, tempfile, \
    threading, time, types

WINDOWS = [("editor", "server.cpp"), ("editor", "client.cpp"), ("browser", "Search"), ("browser", "Mailbox"),
           ("browser", "Reference"), ("shell", "make"), ("shell", "top"), ("chat", "team"), ("chat", "family"),
           ("meeting", "Weekly"), ("music", "Album"), ("mail", "Inbox"), ("paint", "sketch.png"),
           ("vector", "logo.svg"), ("writer", "notes.odt"), ("sheet", "costs.ods"), ("player", "talk.mkv"),
           ("games", "Chess"), ("files", "Downloads"), ("settings", "Network")]
SUMMARY = [
    'events = flood(query_bucket("mem_window"));',
    'not_afk = flood(query_bucket("mem_afk"));',
    'not_afk = filter_keyvals(not_afk, "status", ["not-afk"]);',
    'events = filter_period_intersect(events, not_afk);',
    'events = merge_events_by_keys(events, ["app", "title"]);',
    'events = sort_by_duration(events);',
    'RETURN = {"events": events, "duration": sum_durations(events)};',
]

CATEGORIZE = [
    'events = categorize(events, [[["Work"], {"type": "regex", "regex": "editor|shell|mail"}],'
    ' [["Media"], {"type": "regex", "regex": "music|player|games"}]]);',
]


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


class Api:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, method, path, body=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.conn.request(method, path, data, {"Content-Type": "application/json"} if data is not None else {})
        r = self.conn.getresponse()
        return r.status, r.read()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def iso(t):
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat()


@contextlib.contextmanager
def private_daemon(command, prefix, start_seconds=60):
    """Runs `command --daemon` on a free port with a temporary HOME and yields, once it answers,
    its process, an Api, the port, the HOME and the environment; ends it and removes the HOME after."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
               XDG_CACHE_HOME=f"{home}/.cache")
    env.pop("DISPLAY", None)
    port = free_port()
    proc = subprocess.Popen(command + ["--daemon", "--port", str(port)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        api = None
        deadline = time.time() + start_seconds
        while api is None and time.time() < deadline:
            try:
                api = Api(port)
                if api.call("GET", "/api/0/info")[0] != 200:
                    api = None
            except OSError:
                api = None
            if api is None:
                time.sleep(0.1)
        if api is None:
            sys.exit("the server did not start")
        yield types.SimpleNamespace(proc=proc, api=api, port=port, home=home, env=env)
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


def insert_window_events(api, bucket, count, batch_size, first, last, titles=1):
    """Inserts `count` window events spread evenly from `first` to `last` (seconds), in batches;
    the window changes on about one event in eight, the same sequence every run. With `titles`
    above 1, event i's title ends in " <i mod titles>"."""
    step = (last - first) / count
    rng = random.Random(42)
    current = 0
    for begin in range(0, count, batch_size):
        batch = []
        for i in range(begin, min(count, begin + batch_size)):
            if rng.random() < 0.125:
                current = rng.randrange(len(WINDOWS))
            app, title = WINDOWS[current]
            if titles > 1:
                title = f"{title} {i % titles}"
            batch.append({"timestamp": iso(first + i * step), "duration": step, "data": {"app": app, "title": title}})
        status, body = api.call("POST", f"/api/0/buckets/{bucket}/events", batch)
        if status != 200:
            sys.exit(f"insert failed: {status} {body[:200]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("hl_desk")
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--categorize", action="store_true")
    ap.add_argument("--titles", type=int, default=1)
    ap.add_argument("--profile")
    args = ap.parse_args()

    with private_daemon([args.hl_desk], "hl-mem-") as daemon:
        api = daemon.api
        time.sleep(1)
        pid = daemon.proc.pid
        summary = SUMMARY[:4] + CATEGORIZE + SUMMARY[4:] if args.categorize else SUMMARY
        print(f"idle                       {mib(rss_kib(pid))}")

        now = int(time.time())
        first = now - 30 * 86400 + 600
        for bid, kind in (("mem_window", "currentwindow"), ("mem_afk", "afkstatus")):
            api.call("POST", f"/api/0/buckets/{bid}", {"client": "bench", "type": kind, "hostname": "bench-host"})
        afk = []
        for h in range(first, now - 3600, 3600):
            afk.append({"timestamp": iso(h), "duration": 3000, "data": {"status": "not-afk"}})
            afk.append({"timestamp": iso(h + 3000), "duration": 600, "data": {"status": "afk"}})
        api.call("POST", "/api/0/buckets/mem_afk/events", afk)

        t0 = time.time()
        insert_window_events(api, "mem_window", args.events, args.batch, first, now - 60, args.titles)
        inserted = time.time() - t0
        time.sleep(2)
        print(f"after {args.events:,} inserts  {mib(rss_kib(pid))}   (inserted in {inserted:.1f} s)")
        status, count = api.call("GET", "/api/0/buckets/mem_window/events/count")
        print(f"events stored              {count.decode()}")

        before = rss_kib(pid)
        period = f"{iso(now - 30 * 86400)}/{iso(now)}"
        q30 = {"query": summary, "timeperiods": [period]}
        for n in range(3):
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            samples = []
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    samples.append(rss_kib(pid))
                    time.sleep(0.02)

            th = threading.Thread(target=sample)
            th.start()
            t = time.time()
            status, body = api.call("POST", "/api/0/query?cache=false", q30)
            took = time.time() - t
            stop.set()
            th.join()
            peak = rss_kib(pid, "VmHWM")
            right = rss_kib(pid)
            print(f"30-day query {n + 1}: {status} in {took:5.2f} s, {len(body):,} bytes; peak {mib(peak)} "
                  f"(sampled max {mib(max(samples or [0]))}), right after {mib(right)}")
        time.sleep(3)
        print(f"3 s after the queries      {mib(rss_kib(pid))}   (before them {mib(before)})")

        # The dashboard's month view: the summary query over 30 daily periods.
        day0 = (now // 86400 - 29) * 86400
        days = [f"{iso(day0 + d * 86400)}/{iso(day0 + (d + 1) * 86400)}" for d in range(30)]
        for n, (label, path) in enumerate((("cache=false", "/api/0/query?cache=false"),
                                           ("cache=false", "/api/0/query?cache=false"),
                                           ("cached (1st)", "/api/0/query"), ("cached (2nd)", "/api/0/query"))):
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            perf = None
            if args.profile and n == 0:
                perf = subprocess.Popen(["perf", "record", "-g", "-o", args.profile, "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
            t = time.time()
            status, body = api.call("POST", path, {"query": SUMMARY, "timeperiods": days})
            if perf:
                perf.send_signal(2)
                perf.wait()
            print(f"30 daily periods, {label:12s}: {status} in {time.time() - t:5.2f} s; peak {mib(rss_kib(pid, 'VmHWM'))}")
        time.sleep(3)
        print(f"at the end                 {mib(rss_kib(pid))}")


if __name__ == "__main__":
    main()
