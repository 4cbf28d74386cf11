#!/usr/bin/env python3
"""Many small files: the download manager (one download child per job, max_concurrent 3)
against aria2c -j3, both fetching the same files from nginx on 127.0.0.1.

  python3 bench/small_files.py --binary build/tolvane --bench build/bench/small_files_bench \
      [--files 300] [--kib 256] [--runs 3]

Runs the two in turn (tolvane, aria2c, tolvane, ...) and prints the median wall time of each side
over --runs runs (at least 3), their ratio (Tolvane / aria2c) and the load average before and after.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_throughput import Nginx  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the tolvane executable")
    ap.add_argument("--bench", required=True, help="the small_files_bench executable")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--kib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--concurrent", type=int, default=3)
    a = ap.parse_args()
    if a.runs < 3:
        ap.error("--runs must be at least 3 (medians of three or more)")

    work = tempfile.mkdtemp(prefix="tolv-bench-small-")
    www = os.path.join(work, "www")
    os.makedirs(www)
    for i in range(a.files):
        with open(os.path.join(www, f"f{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(a.kib * 1024))
    nginx = Nginx(www)
    links = os.path.join(work, "links.txt")
    with open(links, "w") as f:
        for i in range(a.files):
            f.write(nginx.url(f"f{i:04d}.bin") + "\n")
    # A private home: the download children read their settings and write nothing there.
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_DATA_HOME=os.path.join(work, "home", "data"))
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    tolv, aria = [], []
    load_start = os.getloadavg()
    print(f"load average at the start: {load_start[0]:.2f} {load_start[1]:.2f} {load_start[2]:.2f}", flush=True)
    try:
        for _ in range(a.runs):
            t0 = time.perf_counter()
            out = subprocess.run([a.bench, a.binary, links, str(a.concurrent)], env=env, capture_output=True, text=True)
            wall = time.perf_counter() - t0
            if out.returncode != 0:
                raise RuntimeError("small_files_bench failed: " + out.stdout[-500:] + out.stderr[-2000:])
            tolv.append(json.loads(out.stdout.strip().splitlines()[-1])["wall_s"])
            dest = os.path.join(work, "aria")
            shutil.rmtree(dest, ignore_errors=True)
            t0 = time.perf_counter()
            subprocess.run(["aria2c", "-q", f"-j{a.concurrent}", "--file-allocation=none", "--allow-overwrite=true",
                            "--auto-file-renaming=false", "-d", dest, "-i", links], check=True)
            aria.append(time.perf_counter() - t0)
            if len(os.listdir(dest)) != a.files:
                raise RuntimeError("aria2c did not fetch every file")
    finally:
        nginx.close()
        shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()
    t, r = statistics.median(tolv), statistics.median(aria)
    print(f"{a.files} files of {a.kib} KiB, max_concurrent {a.concurrent}, {a.runs} runs")
    print(f"  tolvane  median {t:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in tolv)})")
    print(f"  aria2c   median {r:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in aria)})")
    print(f"  ratio tolvane/aria2c {t / r:.2f}   (per run: {', '.join(f'{x / y:.2f}' for x, y in zip(tolv, aria))})")
    print(f"load average at the end: {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}")
    print(json.dumps({"tolvane_s": tolv, "aria2c_s": aria, "ratio": t / r,
                      "load_start": load_start[0], "load_end": load_end[0]}))


if __name__ == "__main__":
    main()
