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


def run_tree(cmd, env):
    """Runs `cmd` and returns (exit code, stdout, stderr, CPU seconds): user + system time of the
    process and of every descendant it reaped (the fork server reaps its download children, and
    the bench reaps the server before it exits)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=err, text=True)
        _, status, ru = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), ru.ru_utime + ru.ru_stime


def spread(xs):
    return f"{min(xs):.2f}-{max(xs):.2f}"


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
    tolv, aria, tolv_cpu, aria_cpu = [], [], [], []
    load_start = os.getloadavg()
    print(f"load average at the start: {load_start[0]:.2f} {load_start[1]:.2f} {load_start[2]:.2f}", flush=True)
    try:
        for _ in range(a.runs):
            rc, out, err, cpu = run_tree([a.bench, a.binary, links, str(a.concurrent)], env)
            if rc != 0:
                raise RuntimeError("small_files_bench failed: " + out[-500:] + err[-2000:])
            res = json.loads(out.strip().splitlines()[-1])
            if not res.get("forked"):
                raise RuntimeError("small_files_bench ran without its fork server")
            tolv.append(res["wall_s"])
            tolv_cpu.append(cpu)
            dest = os.path.join(work, "aria")
            shutil.rmtree(dest, ignore_errors=True)
            t0 = time.perf_counter()
            rc, _, err, cpu = run_tree(["aria2c", "-q", f"-j{a.concurrent}", "--file-allocation=none",
                                        "--allow-overwrite=true", "--auto-file-renaming=false", "-d", dest, "-i",
                                        links], None)
            aria.append(time.perf_counter() - t0)
            aria_cpu.append(cpu)
            if rc != 0:
                raise RuntimeError("aria2c failed: " + err[-2000:])
            if len(os.listdir(dest)) != a.files:
                raise RuntimeError("aria2c did not fetch every file")
    finally:
        nginx.close()
        shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()
    t, r = statistics.median(tolv), statistics.median(aria)
    tc, rc = statistics.median(tolv_cpu), statistics.median(aria_cpu)
    print(f"{a.files} files of {a.kib} KiB, max_concurrent {a.concurrent}, {a.runs} runs")
    print(f"  tolvane  wall median {t:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in tolv)})")
    print(f"  aria2c   wall median {r:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in aria)})")
    print(f"  wall ratio tolvane/aria2c {t / r:.2f}   (per run: {', '.join(f'{x / y:.2f}' for x, y in zip(tolv, aria))})")
    print(f"  tolvane  CPU median {tc:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in tolv_cpu)})")
    print(f"  aria2c   CPU median {rc:.2f} s   (runs: {', '.join(f'{x:.2f}' for x in aria_cpu)})")
    print(f"  CPU ratio tolvane/aria2c {tc / rc:.2f}   "
          f"(per run: {', '.join(f'{x / y:.2f}' for x, y in zip(tolv_cpu, aria_cpu))})")
    print(f"load average at the end: {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}")
    print(json.dumps({"tolvane_s": tolv, "aria2c_s": aria, "ratio": t / r,
                      "tolvane_cpu_s": tolv_cpu, "aria2c_cpu_s": aria_cpu, "cpu_ratio": tc / rc,
                      "load_start": load_start[0], "load_end": load_end[0]}))


if __name__ == "__main__":
    main()
