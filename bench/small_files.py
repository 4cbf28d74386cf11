#!/usr/bin/env python3
"""Many small files: the download manager (one download child per job, max_concurrent 3)
against aria2c -j3, both fetching the same files from nginx on 127.0.0.1.

  python3 bench/small_files.py --binary build/tolvane --bench build/bench/small_files_bench \
      [--files 300] [--kib 256] [--runs 5] [--baseline-binary OTHER/tolvane --baseline-bench OTHER/...]

Runs the contenders in turn, each round starting with the next one, and prints for each the
median wall time and CPU time (user + system of its whole process tree) over --runs runs (at
least 3) with their spread, the ratios to aria2c (median over median, and run by run), and the
load average before and after. Tolvane's wall time runs from the first add to the last
completed row (the manager and its fork server are up by then, as in the app); aria2c's is
its whole run. The CPU time of both is the whole run.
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


def run_tree_stdin(cmd, stdin, cwd):
    """run_tree with `stdin` as the command's input and `cwd` as its folder."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=out, stderr=err, text=True, cwd=cwd)
        _, status, ru = os.wait4(proc.pid, 0)
        err.seek(0)
        return os.waitstatus_to_exitcode(status), "", err.read(), ru.ru_utime + ru.ru_stime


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
    ap.add_argument("--baseline-binary", help="another tolvane build, run in the same series")
    ap.add_argument("--curl-per-file", action="store_true",
                    help="also run the plainest process-per-file download: one curl process per file, "
                         "--concurrent at a time (xargs -P), the yardstick for a child process per job")
    ap.add_argument("--baseline-bench", help="the small_files_bench of that build (default: --bench)")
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
    # The contenders take turns, each round starting with the next one.
    def run_tolvane(binary, bench):
        # The downloaded files are removed here, after the run, as aria2c's are: removing them
        # is no part of either side's download.
        dest = os.path.join(work, "tolvane")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        rc, out, err, cpu = run_tree([bench, binary, links, str(a.concurrent), "8", dest], env)
        shutil.rmtree(dest, ignore_errors=True)
        if rc != 0:
            raise RuntimeError("small_files_bench failed: " + out[-500:] + err[-2000:])
        res = json.loads(out.strip().splitlines()[-1])
        if not res.get("forked"):
            raise RuntimeError("small_files_bench ran without its fork server")
        return res["wall_s"], cpu

    def run_aria():
        dest = os.path.join(work, "aria")
        shutil.rmtree(dest, ignore_errors=True)
        t0 = time.perf_counter()
        rc, _, err, cpu = run_tree(["aria2c", "-q", f"-j{a.concurrent}", "--file-allocation=none",
                                    "--allow-overwrite=true", "--auto-file-renaming=false", "-d", dest, "-i",
                                    links], None)
        wall = time.perf_counter() - t0
        if rc != 0:
            raise RuntimeError("aria2c failed: " + err[-2000:])
        if len(os.listdir(dest)) != a.files:
            raise RuntimeError("aria2c did not fetch every file")
        return wall, cpu

    def run_curls():
        # One curl process per file, as many at a time as the others run jobs: what a process per
        # download costs with the plainest program (its start, one GET, its exit).
        dest = os.path.join(work, "curls")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        t0 = time.perf_counter()
        with open(links) as f:
            rc, _, err, cpu = run_tree_stdin(["xargs", f"-P{a.concurrent}", "-n1", "curl", "-s", "-f", "-O"], f, dest)
        wall = time.perf_counter() - t0
        got = len(os.listdir(dest))
        shutil.rmtree(dest, ignore_errors=True)
        if rc != 0 or got != a.files:
            raise RuntimeError(f"curl per file failed ({rc}, {got} files): " + err[-2000:])
        return wall, cpu

    contenders = [("tolvane", lambda: run_tolvane(a.binary, a.bench)), ("aria2c", run_aria)]
    if a.curl_per_file:
        contenders.append(("curl/file", run_curls))
    if a.baseline_binary:
        contenders.append(("baseline", lambda: run_tolvane(a.baseline_binary, a.baseline_bench or a.bench)))
    walls = {name: [] for name, _ in contenders}
    cpus = {name: [] for name, _ in contenders}
    load_start = os.getloadavg()
    print(f"load average at the start: {load_start[0]:.2f} {load_start[1]:.2f} {load_start[2]:.2f}", flush=True)
    try:
        for r in range(a.runs):
            k = r % len(contenders)
            for name, run in contenders[k:] + contenders[:k]:
                wall, cpu = run()
                walls[name].append(wall)
                cpus[name].append(cpu)
    finally:
        nginx.close()
        shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()
    print(f"{a.files} files of {a.kib} KiB, max_concurrent {a.concurrent}, {a.runs} runs")
    med = {n: (statistics.median(walls[n]), statistics.median(cpus[n])) for n in walls}
    for n in walls:
        print(f"  {n:9s} wall median {med[n][0]:.3f} s ({spread(walls[n])})   "
              f"CPU median {med[n][1]:.3f} s ({spread(cpus[n])})")
    for n in walls:
        if n == "aria2c":
            continue
        print(f"  {n} / aria2c: wall {med[n][0] / med['aria2c'][0]:.2f} "
              f"(run by run {spread([x / y for x, y in zip(walls[n], walls['aria2c'])])}), "
              f"CPU {med[n][1] / med['aria2c'][1]:.2f} "
              f"(run by run {spread([x / y for x, y in zip(cpus[n], cpus['aria2c'])])})")
    if "curl/file" in walls:
        for n in walls:
            if n in ("aria2c", "curl/file"):
                continue
            print(f"  {n} / curl per file: wall {med[n][0] / med['curl/file'][0]:.2f}, "
                  f"CPU {med[n][1] / med['curl/file'][1]:.2f} "
                  f"(run by run {spread([x / y for x, y in zip(cpus[n], cpus['curl/file'])])})")
    print(f"load average at the end: {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}")
    out = {"tolvane_s": walls["tolvane"], "aria2c_s": walls["aria2c"],
           "ratio": med["tolvane"][0] / med["aria2c"][0],
           "tolvane_cpu_s": cpus["tolvane"], "aria2c_cpu_s": cpus["aria2c"],
           "cpu_ratio": med["tolvane"][1] / med["aria2c"][1],
           "load_start": load_start[0], "load_end": load_end[0]}
    if "curl/file" in walls:
        out.update({"curl_per_file_s": walls["curl/file"], "curl_per_file_cpu_s": cpus["curl/file"],
                    "cpu_of_curl_per_file": med["tolvane"][1] / med["curl/file"][1]})
    if a.baseline_binary:
        out.update({"baseline_s": walls["baseline"], "baseline_cpu_s": cpus["baseline"]})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
