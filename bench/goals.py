#!/usr/bin/env python3
"""The three cases where Tolvane is measured against the tools people switch from, each beside
its peer in the same series, and whether each meets its goal:

  python3 bench/goals.py --binary build/tolvane --bench build/bench/small_files_bench [--runs 3]

- slow tail: 256 MiB over 8 connections, one connection in five at 1m, the rest at 20m, against
  aria2c -x8 and against the same download with every connection at 20m
  (http_throughput.py --only tail);
- many small files: 300 files of 256 KiB through the download manager with max_concurrent 3,
  against aria2c -j3 (small_files.py);
- bulk: 512 MiB uncapped over 8 connections, against 8 parallel curl range requests into 8
  files (http_throughput.py --only bulk).

Each case runs its own script (see README.md for what they do); this one only runs them one
after another and puts their figures side by side.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd):
    print("$ " + " ".join(cmd), flush=True)
    p = subprocess.run(cmd, capture_output=True, text=True)
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        raise SystemExit(f"{cmd[1]} failed with exit code {p.returncode}")
    return p.stdout


def rows_of(output):
    """The JSON rows http_throughput.py prints last."""
    lines = output.splitlines()
    start = max(i for i, line in enumerate(lines) if line == "[")
    return json.loads("\n".join(lines[start:]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the tolvane executable")
    ap.add_argument("--bench", required=True, help="the small_files_bench executable")
    ap.add_argument("--runs", type=int, default=3, help="runs per tool and case (medians are compared)")
    ap.add_argument("--work", default=None, help="folder for the large served files, kept for the next run")
    a = ap.parse_args()
    py = sys.executable
    http = [py, os.path.join(HERE, "http_throughput.py"), "--binary", a.binary, "--runs", str(a.runs)]
    if a.work:
        http += ["--work", a.work]
    load = [os.getloadavg()[0]]

    tail = {r["server"] + "/" + r["tool"]: r for r in rows_of(run(http + ["--only", "tail"]))}
    small = json.loads(run([py, os.path.join(HERE, "small_files.py"), "--binary", a.binary, "--bench", a.bench,
                            "--runs", str(a.runs)]).strip().splitlines()[-1])
    bulk = {r["tool"]: r for r in rows_of(run(http + ["--only", "bulk", "--manager-bench", a.bench]))}
    load.append(os.getloadavg()[0])

    t_tail = tail["slow tail/tolvane 8 conns"]
    t_aria = tail["slow tail/aria2c -x8"]
    t_even = tail["all 20m/tolvane 8 conns"]
    of_aria = t_tail["wall_s"] / t_aria["wall_s"]
    of_even = t_tail["wall_s"] / t_even["wall_s"]
    s_tolv, s_aria = statistics.median(small["tolvane_s"]), statistics.median(small["aria2c_s"])
    # The app's figure: the download through the manager, on a child forked from its fork
    # server. The child started alone from the executable (as on Windows) is shown beside it.
    b_tolv, b_limit = bulk["tolvane 8 conns in the manager"]["wall_s"], bulk["curl -r x8, 8 files"]["wall_s"]
    b_alone = bulk["tolvane 8 conns"]["wall_s"]
    rows = [
        ("slow tail: 256 MiB, 8 connections, one in five at 1m", f"{t_tail['wall_s']:.3f} s",
         f"aria2c {t_aria['wall_s']:.3f} s; all 20m {t_even['wall_s']:.3f} s",
         f"{of_aria:.2f}x aria2c, {of_even:.2f}x all 20m", "<= 1x aria2c, <= 1.5x all 20m",
         of_aria <= 1.0 and of_even <= 1.5),
        ("many small files: 300 x 256 KiB, max_concurrent 3", f"{s_tolv:.3f} s", f"aria2c -j3 {s_aria:.3f} s",
         f"{s_tolv / s_aria:.2f}x", "<= 1x", s_tolv <= s_aria),
        ("uncapped 512 MiB, 8 connections", f"{b_tolv:.3f} s (child alone {b_alone:.3f} s)",
         f"8 x curl -r {b_limit:.3f} s", f"{b_tolv / b_limit:.2f}x (alone {b_alone / b_limit:.2f}x)", "<= 1.10x",
         b_tolv / b_limit <= 1.10),
    ]
    print(f"\nmedians of {a.runs} runs per tool; load average {load[0]:.2f} at the start, {load[1]:.2f} at the end")
    print("| case | Tolvane | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for case, tolv, peer, ratio, goal, met in rows:
        print(f"| {case} | {tolv} | {peer} | {ratio} | {goal} | {'yes' if met else 'NO'} |")


if __name__ == "__main__":
    main()
