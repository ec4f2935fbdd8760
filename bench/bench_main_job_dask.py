"""The main job on Dask beside the same job on pandas.

1. Time: the main job (scripts/example.sh's run: the orders file loaded whole,
   the ten recorded steps, statistics, the three exports, the worksheet file
   and the replay check) at ROWS rows, on pandas and on a local Dask cluster
   of --workers processes with the rows in --partitions partitions. The
   orders file is made once beforehand and is not timed. Runs interleaved;
   each run's wall time, its stages' times and the peak memory of its
   processes (the job and, on Dask, its scheduler and workers: the sum of
   their resident sizes, sampled every 0.1 s).
2. With --limit SIZE (e.g. 8GiB): both routes under that memory: pandas with
   its data segment limited to SIZE, Dask with its cluster's memory limit
   SIZE (and each of its processes limited to SIZE as well). Where a route
   cannot finish, its failing stage's message is printed.

Run: python bench/bench_main_job_dask.py [ROWS] [--workers N] [--partitions N] [--repeat N] [--limit SIZE]
                                        [--engines pandas,dask]
(the figures asked of Dask: 10000000 --partitions 8 --limit 8GiB, and 30000000 --partitions 32 --limit 8GiB,
a file of 1.7 GB that pandas cannot hold as a frame in 8 GiB; the file is made once, 5,000,000 orders at a
time, in about 6 minutes)
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import psutil

ROOT = Path(__file__).resolve().parent.parent
OUT = Path(__file__).resolve().parent / "out" / "main_job_dask"

# The job itself, its orders file made by the bench (not again by the job).
CHILD = r"""
import sys
sys.path.insert(0, {examples!r})
import local_prep
made = local_prep.make_orders
local_prep.make_orders = lambda path, rows, seed=7: None if path.exists() else made(path, rows, seed)
sys.exit(local_prep.main({argv!r}))
"""


def peak_memory(process, done):
    """The largest sum of resident sizes of `process` and its descendants until `done`."""
    peak = 0
    root = psutil.Process(process.pid)
    while not done.is_set():
        try:
            total = root.memory_info().rss + sum(c.memory_info().rss for c in root.children(recursive=True))
        except psutil.Error:
            total = 0
        peak = max(peak, total)
        time.sleep(0.1)
    return peak


def run(engine, rows, folder, args):
    argv = ["--rows", str(rows), "--sample", str(rows), "--out", str(folder), "--engine", engine]
    if engine == "dask":
        argv += ["--workers", str(args.workers), "--partitions", str(args.partitions)]
        if args.limit:
            argv += ["--memory-limit", str(args.limit)]

    def limited():
        if args.limit:
            resource.setrlimit(resource.RLIMIT_DATA, (args.limit, args.limit))

    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    started = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(examples=str(ROOT / "examples"), argv=argv)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limited, env=env)
    done, result = threading.Event(), {}
    watcher = threading.Thread(target=lambda: result.update(peak=peak_memory(child, done)))
    watcher.start()
    out, err = child.communicate()
    wall = time.perf_counter() - started
    done.set()
    watcher.join()
    stages = dict((int(n), float(s)) for n, s in re.findall(r"^\[(\d)\] .*? \(([0-9.]+) s\)$", out, re.M))
    failure = next((line for line in err.splitlines() if line.startswith("FAILED")), None)
    if child.returncode and not failure:
        failure = (err.strip().splitlines() or ["?"])[-1]
    return {"wall": wall, "stages": stages, "peak": result.get("peak", 0), "failed": failure, "out": out}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int, nargs="?", default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--limit", default=None, help="memory of each route, e.g. 8GiB")
    parser.add_argument("--engines", default="pandas,dask", help="the routes run (default: pandas,dask)")
    args = parser.parse_args()
    if args.limit:
        sys.path.insert(0, str(ROOT / "examples"))
        from local_prep import memory_size

        args.limit = memory_size(args.limit)
    folder = OUT / f"{args.rows}"
    folder.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(ROOT / "examples"))
    from local_prep import make_orders

    source = folder / "orders.csv"
    if not source.exists():
        made = time.perf_counter()
        make_orders(source, args.rows)
        print(f"orders file: {args.rows:,} rows, {source.stat().st_size / 2**20:,.0f} MiB "
              f"({time.perf_counter() - made:.0f} s to make)")
    runs = {engine: [] for engine in args.engines.split(",")}
    for _ in range(args.repeat):
        for engine in runs:
            one = run(engine, args.rows, folder, args)
            runs[engine].append(one)
            stages = ", ".join(f"[{k}] {v:.1f}" for k, v in sorted(one["stages"].items()))
            state = f"FAILED: {one['failed']}" if one["failed"] else "ok"
            print(f"{engine:6} {one['wall']:7.1f} s  peak {one['peak'] / 2**30:5.2f} GiB  stages (s): {stages}  {state}",
                  flush=True)
    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; dask: {args.workers} "
          f"workers, {args.partitions} partitions" + (f"; limit {args.limit / 2**30:.1f} GiB" if args.limit else ""))
    finished = {e: [r["wall"] for r in rs if not r["failed"]] for e, rs in runs.items()}
    if finished.get("pandas") and finished.get("dask"):
        p, d = statistics.median(finished["pandas"]), statistics.median(finished["dask"])
        print(f"median wall: pandas {p:.1f} s, dask {d:.1f} s: dask / pandas = {d / p:.2f}")


if __name__ == "__main__":
    main()
