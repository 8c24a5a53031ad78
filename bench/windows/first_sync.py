#!/usr/bin/env python3
"""The first sync of a bucket of many window events into an empty sync folder, by one build.

Starts `DESK --daemon` on a free port with a temporary HOME (under wine: the prefix's own
folders, so give each run a prefix of its own), inserts --events window events spread over
the last 30 days (memory.py's generator) in batches over HTTP, then times `SYNC --port P
--sync-dir DIR sync` (the push of the whole bucket) ROUNDS times, each into a fresh folder.
--windows passes the folder as wine sees it. Figures only: nothing here fails on timing.

usage: first_sync.py --desk CMD --sync CMD [--windows] [--events N] [--rounds R]
  e.g. --desk build/desk-rel/hl-desk/hl-desk --sync build/desk-rel/hl-sync/hl-sync
       --desk bench/windows/wine-desk.sh --sync "wine build/windows/bin/hl-sync.exe" --windows
"""
import argparse, os, shlex, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rest"))
from memory import insert_window_events, private_daemon  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--desk", required=True)
    ap.add_argument("--sync", required=True)
    ap.add_argument("--windows", action="store_true")
    ap.add_argument("--events", type=int, default=250_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    with private_daemon(shlex.split(args.desk), "hl-first-sync-") as daemon:
        api, port, home, env = daemon.api, daemon.port, daemon.home, daemon.env
        now = int(time.time())
        first = now - 30 * 86400 + 600
        api.call("POST", "/api/0/buckets/sync_window", {"client": "bench", "type": "currentwindow",
                                                         "hostname": "bench-host"})
        t0 = time.time()
        insert_window_events(api, "sync_window", args.events, args.batch, first, now - 60)
        print(f"{args.events:,} events inserted in {time.time() - t0:.1f} s")
        for r in range(args.rounds):
            folder = os.path.join(home, f"sync-{r}")
            os.makedirs(folder)
            shown = subprocess.run(["winepath", "-w", folder], capture_output=True, text=True,
                                   check=True).stdout.strip() if args.windows else folder
            t = time.time()
            done = subprocess.run(shlex.split(args.sync) + ["--port", str(port), "--sync-dir", shown, "sync"], env=env,
                                  capture_output=True, text=True)
            took = time.time() - t
            if done.returncode != 0:
                sys.exit(f"sync failed ({done.returncode}): {done.stdout[-500:]} {done.stderr[-500:]}")
            print(f"first sync {r + 1}: {took:6.2f} s")


if __name__ == "__main__":
    main()
