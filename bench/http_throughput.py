#!/usr/bin/env python3
"""HTTP throughput benchmark: the download child against curl and aria2c.

Serves generated files with nginx on 127.0.0.1 (a temporary prefix, optional limit_rate) and
downloads each with `tolvane --tolv-download`, `curl` and `aria2c`, timing every run with
/usr/bin/time -v (wall clock, user+system CPU, peak RSS). Prints medians of --runs runs and
the same as JSON at the end. See bench/README.md.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1048576


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    def __init__(self, root, limit_rate=None, extra="", http_extra=""):
        self.prefix = tempfile.mkdtemp(prefix="tolv-bench-nginx-")
        os.makedirs(os.path.join(self.prefix, "logs"))
        self.port = free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        limit = f"    limit_rate {limit_rate};\n" if limit_rate else ""
        p = self.prefix
        conf = f"""{user}worker_processes 8;
daemon off;
pid {p}/nginx.pid;
error_log {p}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path {p}/b; proxy_temp_path {p}/p; fastcgi_temp_path {p}/f;
  uwsgi_temp_path {p}/u; scgi_temp_path {p}/s;
{http_extra}  server {{
    listen 127.0.0.1:{self.port};
    root {root};
{limit}{extra}    location / {{ }}
  }}
}}
"""
        with open(os.path.join(p, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", p, "-e", f"{p}/logs/error.log", "-c", f"{p}/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("nginx did not come up: " + open(f"{p}/logs/error.log").read())

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.prefix, ignore_errors=True)


def parse_time(path):
    out = {}
    for line in open(path):
        line = line.strip()
        if line.startswith("User time (seconds):"):
            out["user"] = float(line.split(":")[1])
        elif line.startswith("System time (seconds):"):
            out["sys"] = float(line.split(":")[1])
        elif line.startswith("Maximum resident set size (kbytes):"):
            out["rss_kib"] = int(line.split(":")[1])
    return out


def timed(cmd, stdin_line=None, env=None):
    """Runs cmd under /usr/bin/time -v; returns wall, cpu, rss and the command's stdout."""
    fd, tfile = tempfile.mkstemp(prefix="tolv-bench-time-")
    os.close(fd)
    t0 = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", tfile] + cmd, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    if stdin_line is not None:
        p.stdin.write(stdin_line.encode() + b"\n")
        p.stdin.flush()  # kept open: the child stops when its input ends
    out = p.stdout.read()
    p.wait()
    wall = time.perf_counter() - t0
    if p.stdin:
        p.stdin.close()
    t = parse_time(tfile)
    os.unlink(tfile)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited with {p.returncode}: {out[-400:]!r}")
    return {"wall": wall, "cpu": t.get("user", 0) + t.get("sys", 0), "rss_mib": t.get("rss_kib", 0) / 1024.0,
            "out": out}


def run_child(binary, url, outdir, conns, env, limit_bps=0):
    job = {"id": 1, "url": url, "output_path": outdir, "connections": conns}
    if limit_bps:
        job["options"] = {"speed_limit_bps": limit_bps}
    r = timed([binary, "--tolv-download"], json.dumps(job), env)
    last = r["out"].strip().split(b"\n")[-1]
    if b'"t":"done"' not in last:
        raise RuntimeError(f"download child did not finish: {last[:300]!r}")
    return r


def run_in_manager(bench, binary, url, out, conns, env, size):
    """One download added to the download manager, as the app runs it (a download child forked
    from the manager's fork server, which is up by then): the wall time is the manager's own,
    from adding the job to its completed row; cpu and rss are the whole bench process tree's."""
    links = os.path.join(out, "links.txt")
    with open(links, "w") as f:
        f.write(url + "\n")
    # The manager's scratch folder (with the download) goes into `out`, which settle() clears.
    r = timed([bench, binary, links, "1", str(conns)], None, dict(env, TMPDIR=out))
    res = json.loads(r["out"].strip().splitlines()[-1])
    if res.get("failed") or not res.get("forked") or res.get("bytes") != size:
        raise RuntimeError(f"the manager's download did not end as a forked child's file of {size} bytes: {res}")
    return dict(r, wall=res["wall_s"])


def run_curl(url, dest):
    return timed(["curl", "-s", "-f", "-o", dest, url])


def run_aria2(url, outdir, name, conns):
    return timed(["aria2c", "-q", "-x", str(conns), "-s", str(conns), "-k", "1M", "--file-allocation=none",
                  "--allow-overwrite=true", "--auto-file-renaming=false", "-d", outdir, "-o", name, url])


def run_curl_ranges(url, outdir, total, parts):
    """`parts` curl processes started together, each fetching its own byte range into its own
    file: what the disk and loopback allow without one file's inode shared between writers.
    Wall time from before the first start to after the last exit; CPU summed, RSS the largest."""
    size = -(-total // parts)
    tfiles = []
    procs = []
    t0 = time.perf_counter()
    for i in range(parts):
        a, b = i * size, min(total, (i + 1) * size) - 1
        fd, tfile = tempfile.mkstemp(prefix="tolv-bench-time-")
        os.close(fd)
        tfiles.append(tfile)
        procs.append(subprocess.Popen(["/usr/bin/time", "-v", "-o", tfile, "curl", "-s", "-f", "-r", f"{a}-{b}", "-o",
                                       os.path.join(outdir, f"part{i}"), url],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    codes = [p.wait() for p in procs]
    wall = time.perf_counter() - t0
    times = [parse_time(t) for t in tfiles]
    for t in tfiles:
        os.unlink(t)
    if any(codes):
        raise RuntimeError(f"curl -r exited with {codes}")
    got = sum(os.path.getsize(os.path.join(outdir, f"part{i}")) for i in range(parts))
    if got != total:
        raise RuntimeError(f"curl -r wrote {got} bytes of {total}")
    return {"wall": wall, "cpu": sum(t.get("user", 0) + t.get("sys", 0) for t in times),
            "rss_mib": max(t.get("rss_kib", 0) for t in times) / 1024.0}


def run_one_file(fetcher, url, outdir, total, parts, way, flush):
    """The plainest segmented download into one file (bench/range_fetch: `parts` libcurl range
    requests, each written at its offset, by pwrite or into a mapping, flushed at the end when
    `flush`): what one file allows on this machine, beside `curl -r` into separate files."""
    dest = os.path.join(outdir, "one-file.bin")
    r = timed([fetcher, url, str(total), str(parts), dest, way] + (["flush"] if flush else []))
    if os.path.getsize(dest) != total:
        raise RuntimeError(f"range_fetch wrote {os.path.getsize(dest)} bytes of {total}")
    return r


def plan(total, conns):
    """Segment length and count, as the engine plans them."""
    target = max(conns, min(64, max(1, total // (4 * MiB))))
    seg = max(MiB, -(-total // target))
    return seg, -(-total // seg)


def segment_bound(url, total, conns, runs):
    """What nginx's per-request limit_rate allows a segmented download: every range request
    gets its own limit (and its first send undelayed), so the bound is the time of one
    segment's request, timed with curl, times the segments each connection fetches."""
    seg, count = plan(total, conns)
    times = []
    for _ in range(runs):
        r = subprocess.run(["curl", "-s", "-f", "-o", os.devnull, "-r", f"0-{seg - 1}", "-w", "%{time_total}", url],
                           capture_output=True, text=True, check=True)
        times.append(float(r.stdout))
    return statistics.median(times) * -(-count // conns)


def median_of(runs, fn, clean):
    results = []
    for _ in range(runs):
        clean()
        results.append(fn())
    clean()
    return {k: statistics.median(r[k] for r in results) for k in ("wall", "cpu", "rss_mib")}


def bulk(args, root, out, env, rows, row, size):
    """Uncapped, N connections (--conns, 8) into one file against the limit: N `curl -r` range
    requests into N files, started together. Runs alternate (limit, tolvane[, baseline]), each
    round starting with the next one; every output is deleted and the deletion flushed before the
    next run (see `settle`). With --baseline, another build of tolvane runs beside it in the same
    series (before/after)."""
    ng = Nginx(root)
    n = args.conns
    tools = {"limit": lambda url: run_curl_ranges(url, out, size, n)}
    if args.one_file:
        # One file on a disk is flushed, as tolvane flushes it; in memory a flush does nothing.
        for way in ("pwrite", "mapped"):
            tools["one-" + way] = (lambda w: lambda url: run_one_file(args.one_file, url, out, size, n, w, True))(way)
    if args.manager_bench:
        tools["app"] = lambda url: run_in_manager(args.manager_bench, args.binary, url, out, n, env, size)
    tools["tolvane"] = lambda url: run_child(args.binary, url, out, n, env)
    if args.baseline:
        tools["baseline"] = lambda url: run_child(args.baseline, url, out, n, env)
    results = {n: [] for n in tools}
    try:
        url = ng.url("big.bin")
        names = list(tools)
        for i in range(args.runs):
            # Each round starts with the next tool: a run after another one's big deletion may differ.
            for name in names[i % len(names):] + names[:i % len(names)]:
                settle(out, args.settle)
                results[name].append(tools[name](url))
            walls = {n: r[-1]["wall"] for n, r in results.items()}
            print(f"  run {i + 1}: " + ", ".join(f"{n} {w:.3f} s" for n, w in walls.items()) +
                  "; of the limit " + ", ".join(f"{n} {w / walls['limit']:.3f}" for n, w in walls.items() if n != "limit") +
                  f"; load {os.getloadavg()[0]:.2f}", flush=True)
        settle(out, args.settle)
    finally:
        ng.close()
    labels = {"limit": f"curl -r x{n}, {n} files", "app": f"tolvane {n} conns in the manager",
              "one-pwrite": f"libcurl x{n}, 1 file, pwrite", "one-mapped": f"libcurl x{n}, 1 file, mapped",
              "tolvane": f"tolvane {n} conns", "baseline": f"baseline {n} conns"}
    med = {n: {k: statistics.median(r[k] for r in rs) for k in ("wall", "cpu", "rss_mib")} for n, rs in results.items()}
    for name in tools:
        row(labels[name], "uncapped", med[name])
        rows[-1]["runs_s"] = [round(r["wall"], 3) for r in results[name]]
        if name != "limit":
            rows[-1]["of_limit"] = round(med[name]["wall"] / med["limit"]["wall"], 3)
            pair = sorted(t["wall"] / l["wall"] for t, l in zip(results[name], results["limit"]))
            rows[-1]["of_limit_run_by_run_median"] = round(statistics.median(pair), 3)
            cpu = {k: statistics.median(r["cpu"] for r in results[k]) for k in (name, "limit")}
            print(f"{'':24s} {name}: {rows[-1]['of_limit']:.3f} of the limit's time; run by run "
                  f"{', '.join(f'{x:.3f}' for x in pair)} (median {statistics.median(pair):.3f}); CPU "
                  f"{cpu[name]:.3f} s against the limit's {cpu['limit']:.3f} s", flush=True)
    if args.one_file:
        # The one-file yardstick: the faster of its two ways, run by run.
        floor = [min(a["wall"], b["wall"]) for a, b in zip(results["one-pwrite"], results["one-mapped"])]
        floor_cpu = [min(a["cpu"], b["cpu"]) for a, b in zip(results["one-pwrite"], results["one-mapped"])]
        for name in ("tolvane", "app", "baseline"):
            if name not in results:
                continue
            pair = sorted(t["wall"] / f for t, f in zip(results[name], floor))
            for r in rows:
                if r["tool"] == labels[name]:
                    r["of_one_file"] = round(med[name]["wall"] / statistics.median(floor), 3)
                    r["of_one_file_run_by_run_median"] = round(statistics.median(pair), 3)
                    r["one_file_cpu_s"] = round(statistics.median(floor_cpu), 3)
                    print(f"{'':24s} {name}: {r['of_one_file']:.3f} of one file's time (the faster way, run by "
                          f"run median {statistics.median(pair):.3f}); CPU {med[name]['cpu']:.3f} s against "
                          f"{statistics.median(floor_cpu):.3f} s", flush=True)


def settle(out, seconds):
    """Deletes every output and waits until the file system has let go of it: the output folder's
    disk may discard the freed blocks (ext4 mounted with `discard` does so when the deletion is
    committed), which would otherwise slow whichever run comes next."""
    for n in os.listdir(out):
        os.unlink(os.path.join(out, n))
    os.sync()
    time.sleep(seconds)


# nginx numbers its connections; one in five (serial numbers ending in 0 or 5) gets 1m.
SLOW_TAIL_MAP = """  map $connection $tail_rate {
    ~[05]$ 1m;
    default 20m;
  }
"""


def slow_tail(args, root, out, env, clean, rows, row):
    """256 MiB over 8 connections when one connection in five is twenty times slower than the
    rest, against aria2c in the same run and the same download with every connection at 20m."""
    tsize = 256 * MiB
    tsrc = os.path.join(root, "tail.bin")
    if not os.path.exists(tsrc) or os.path.getsize(tsrc) != tsize:
        with open(tsrc, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(MiB))
    with open(tsrc, "rb") as f:
        while f.read(8 * MiB):
            pass
    results = {}
    ng = Nginx(root, extra="    limit_rate $tail_rate;\n", http_extra=SLOW_TAIL_MAP)
    try:
        url = ng.url("tail.bin")
        results["aria2c"] = median_of(args.runs, lambda: run_aria2(url, out, "tail.bin", 8), clean)
        row("aria2c -x8", "slow tail", results["aria2c"], tsize)
        results["tolvane"] = median_of(args.runs, lambda: run_child(args.binary, url, out, 8, env), clean)
        row("tolvane 8 conns", "slow tail", results["tolvane"], tsize)
    finally:
        ng.close()
    ng = Nginx(root, "20m")
    try:
        results["even"] = median_of(args.runs, lambda: run_child(args.binary, ng.url("tail.bin"), out, 8, env), clean)
        row("tolvane 8 conns", "all 20m", results["even"], tsize)
    finally:
        ng.close()
    of_aria2 = results["tolvane"]["wall"] / results["aria2c"]["wall"]
    of_even = results["tolvane"]["wall"] / results["even"]["wall"]
    rows[-2]["of_aria2c"] = round(of_aria2, 3)
    rows[-2]["of_all_20m"] = round(of_even, 3)
    print(f"{'':24s} slow tail: {of_aria2:.3f} of aria2c's time (goal <= 1), {of_even:.3f} of the all-20m "
          f"download's (goal <= 1.5)", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the tolvane executable")
    ap.add_argument("--size-mib", type=int, default=512)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None, help="folder for served and downloaded files (default: a temp folder)")
    ap.add_argument("--out", default=None,
                    help="folder the downloads go to (default: under --work), e.g. one on /dev/shm for the case "
                         "in memory; emptied before every run")
    ap.add_argument("--conns", type=int, default=8, help="bulk case: connections, and curl -r processes beside them")
    ap.add_argument("--skip-limit", action="store_true", help="skip the 20 s speed-limit run")
    ap.add_argument("--only", choices=("all", "tail", "bulk"), default="all",
                    help="tail: only the slow-tail case (256 MiB, one connection in five at 1m); bulk: only "
                         "tolvane's 8 connections against 8 parallel curl range requests into 8 files")
    ap.add_argument("--manager-bench", default=None,
                    help="bulk case: the small_files_bench executable; Tolvane also runs the download through "
                         "its download manager, as the app does (a forked download child)")
    ap.add_argument("--baseline", default=None,
                    help="bulk case: another tolvane executable run alternately in the same series")
    ap.add_argument("--one-file", default=None,
                    help="bulk case: the range_fetch executable; the plainest download into one file (pwrite and "
                         "mapped, flushed) runs beside the others as the one-file yardstick")
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds to wait after deleting the outputs (and syncing) before a bulk run")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="tolv-bench-")
    root = os.path.join(work, "www")
    out = args.out or os.path.join(work, "out")
    home = os.path.join(work, "home")
    for d in (root, out, home):
        os.makedirs(d, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"))
    size = args.size_mib * MiB
    src = os.path.join(root, "big.bin")
    if not os.path.exists(src) or os.path.getsize(src) != size:
        with open(src, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MiB))
    # Warm the page cache so every tool reads the same cached file.
    with open(src, "rb") as f:
        while f.read(8 * MiB):
            pass

    def clean():
        for n in os.listdir(out):
            os.unlink(os.path.join(out, n))

    rows = []

    def row(name, server, r, bytes_=size):
        gib = bytes_ / (1024 ** 3)
        rows.append({"tool": name, "server": server, "wall_s": round(r["wall"], 3),
                     "MB_per_s": round(bytes_ / MiB / r["wall"], 1), "cpu_s_per_GiB": round(r["cpu"] / gib, 3),
                     "peak_rss_MiB": round(r["rss_mib"], 1)})
        print(f"{name:24s} {server:10s} wall {r['wall']:7.3f} s  {bytes_ / MiB / r['wall']:8.1f} MiB/s  "
              f"cpu {r['cpu'] / gib:6.3f} s/GiB  rss {r['rss_mib']:6.1f} MiB", flush=True)

    print(f"file {args.size_mib} MiB, medians of {args.runs} runs; load average {os.getloadavg()[0]:.2f} "
          f"on {os.cpu_count()} cores")
    if args.only in ("tail", "bulk"):
        if args.only == "tail":
            slow_tail(args, root, out, env, clean, rows, row)
        else:
            bulk(args, root, out, env, rows, row, size)
        print(f"load average at the end {os.getloadavg()[0]:.2f}")
        print(json.dumps(rows, indent=1))
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    ng = Nginx(root)
    try:
        url = ng.url("big.bin")
        dest = os.path.join(out, "big.bin")
        row("curl", "uncapped", median_of(args.runs, lambda: run_curl(url, dest), clean))
        for c in (8, 16):
            row(f"aria2c -x{c}", "uncapped", median_of(args.runs, lambda: run_aria2(url, out, "big.bin", c), clean))
        for c in (8, 16, 32):
            row(f"tolvane {c} conns", "uncapped",
                median_of(args.runs, lambda: run_child(args.binary, url, out, c, env), clean))
    finally:
        ng.close()

    bulk(args, root, out, env, rows, row, size)

    # No byte ranges (max_ranges 0, no Accept-Ranges): the single stream.
    ng = Nginx(root, extra="    max_ranges 0;\n")
    try:
        row("tolvane single stream", "no ranges",
            median_of(args.runs, lambda: run_child(args.binary, ng.url("big.bin"), out, 8, env), clean))
    finally:
        ng.close()

    ng = Nginx(root, "20m")
    try:
        url = ng.url("big.bin")
        for c in (8, 16):
            row(f"aria2c -x{c}", "20m/conn", median_of(args.runs, lambda: run_aria2(url, out, "big.bin", c), clean))
        for c in (8, 16, 32):
            r = median_of(args.runs, lambda: run_child(args.binary, url, out, c, env), clean)
            row(f"tolvane {c} conns", "20m/conn", r)
            rows[-1]["cap_limit_s"] = round(size / (c * 20 * MiB), 3)
            rows[-1]["of_cap_limit"] = round(r["wall"] / rows[-1]["cap_limit_s"], 3)
            rows[-1]["per_request_bound_s"] = round(segment_bound(url, size, c, args.runs), 3)
            rows[-1]["of_per_request_bound"] = round(r["wall"] / rows[-1]["per_request_bound_s"], 3)
            print(f"{'':24s} {'':10s} the caps allow {rows[-1]['cap_limit_s']:.3f} s ({rows[-1]['of_cap_limit']:.3f} "
                  f"of it); per request {rows[-1]['per_request_bound_s']:.3f} s ({rows[-1]['of_per_request_bound']:.3f})",
                  flush=True)
    finally:
        ng.close()

    slow_tail(args, root, out, env, clean, rows, row)

    if not args.skip_limit:
        # A job speed limit of 10 MiB/s for 20 s: 200 MiB through an uncapped server.
        limit = 10 * MiB
        lsize = 200 * MiB
        lsrc = os.path.join(root, "limit.bin")
        with open(src, "rb") as f, open(lsrc, "wb") as g:
            g.write(f.read(lsize))
        ng = Nginx(root)
        try:
            clean()
            r = run_child(args.binary, ng.url("limit.bin"), out, 8, env, limit)
            avg = lsize / r["wall"]
            print(f"speed limit 10 MiB/s: {lsize / MiB:.0f} MiB in {r['wall']:.2f} s = {avg / MiB:.2f} MiB/s "
                  f"({(avg / limit - 1) * 100:+.1f} %); without the first second's allowance "
                  f"{(lsize - limit) / MiB / (r['wall']):.2f} MiB/s", flush=True)
            rest = (lsize - limit) / r["wall"]
            rows.append({"tool": "tolvane 8 conns", "server": "limit 10MiB/s", "wall_s": round(r["wall"], 3),
                         "MB_per_s": round(avg / MiB, 2), "deviation_pct": round((avg / limit - 1) * 100, 2),
                         "without_first_second_MB_per_s": round(rest / MiB, 2),
                         "without_first_second_deviation_pct": round((rest / limit - 1) * 100, 2)})
            clean()
        finally:
            ng.close()
    print(f"load average at the end {os.getloadavg()[0]:.2f}")
    print(json.dumps(rows, indent=1))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
