#!/usr/bin/env python3
"""A server that serves two connections per client and answers 503 to the rest.

nginx on 127.0.0.1 with `limit_conn` 2 per client address and a per-connection `limit_rate`,
serving one generated file. The download child (`tolvane --tolv-download`) fetches it with the
default 8 connections, which the server turns away beyond two, and with 2, a client that was
told the limit. While each run goes, the established connections to the server are counted
every 20 ms (`ss`). Prints, per case, the median wall time of --runs runs, whether every run
ended done with the right bytes, and the most connections seen open (over the run and from
the first second on), then the ratio of the two times. See bench/README.md.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_throughput import Nginx, run_child  # noqa: E402

MiB = 1048576


def sample_connections(port, stop, seen):
    """Counts the established client connections to 127.0.0.1:port until `stop` is set."""
    t0 = time.perf_counter()
    while not stop.is_set():
        out = subprocess.run(["ss", "-Htn", "state", "established", f"dst 127.0.0.1:{port}"],
                             capture_output=True, text=True).stdout
        seen.append((time.perf_counter() - t0, len([line for line in out.splitlines() if line.strip()])))
        time.sleep(0.02)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--rate", default="16m", help="nginx limit_rate per connection")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tolv-busy-root-")
    name = "busy.bin"
    with open(os.path.join(root, name), "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(MiB))
    want = sha256(os.path.join(root, name))
    ng = Nginx(root, limit_rate=args.rate, extra="    limit_conn per_client 2;\n",
               http_extra="  limit_conn_zone $binary_remote_addr zone=per_client:1m;\n")
    env = dict(os.environ)
    results = {}
    try:
        for label, conns in (("Tolvane, 8 connections", 8), ("told the limit, 2 connections", 2)):
            walls, ok, peak, steady = [], True, 0, 0
            for _ in range(args.runs):
                out = tempfile.mkdtemp(prefix="tolv-busy-out-")
                stop, seen = threading.Event(), []
                sampler = threading.Thread(target=sample_connections, args=(ng.port, stop, seen))
                sampler.start()
                try:
                    r = run_child(args.binary, ng.url(name), out, conns, env)
                    walls.append(r["wall"])
                    ok = ok and sha256(os.path.join(out, name)) == want
                except RuntimeError as e:
                    print(f"{label}: {e}", file=sys.stderr)
                    ok = False
                finally:
                    stop.set()
                    sampler.join()
                    subprocess.run(["rm", "-rf", out])
                peak = max([peak] + [n for _, n in seen])
                steady = max([steady] + [n for t, n in seen if t >= 1.0])
            results[label] = {"median_s": statistics.median(walls) if walls else None, "all_done": ok,
                              "most_open": peak, "most_open_after_1s": steady, "runs": walls}
            print(f"{label:32s} {results[label]['median_s']:.2f} s  all done: {ok}  "
                  f"most open: {peak} (after the first second: {steady})", flush=True)
    finally:
        ng.close()
        subprocess.run(["rm", "-rf", root])
    a = results["Tolvane, 8 connections"]["median_s"]
    b = results["told the limit, 2 connections"]["median_s"]
    if a and b:
        print(f"ratio: {a / b:.2f}x")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
