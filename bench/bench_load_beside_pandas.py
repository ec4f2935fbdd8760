"""The load of the main job's orders file (see examples/local_prep.py) beside
pandas reading the same file, taking turns in one run: ALL against pandas'
read_csv, TOP of the whole file against pandas' chunked reader giving the
same chunk, and the worksheet manager's load (the frame it keeps and its
original) against read_csv, with ALL, with TOP of more rows than the file
holds bytes and with TOP of as many rows as it holds (the main job's load,
whose lines are counted first), on 2 and 4 cores (taskset) at each size.

Each read runs in a fresh process pinned to the cores; the rounds take the
routes in turn, and a route's figure is its best round (the median of its
rounds beside it). Its time is given as a ratio to its peer's, and its peak
resident memory (the high-water mark less the process's size once pandas and
the package are imported) beside the peer's.

--before PYTHON also takes the package's routes with another interpreter (an
earlier build of the package), in the same rounds, each beside the same peer.

Run: python bench/bench_load_beside_pandas.py [--rows 1000000,10000000]
[--cores 2,4] [--first-core N] [--repeat 3] [--limit SECONDS] [--before PYTHON] [--mixed]

--mixed also reads the file with one text among the last rows of its column
"units" (numbers in the parser's first chunks, then a text): the package's
routes are set beside pandas reading the whole text at once (low_memory
off), which reads that column as one kind, as the load does.

--first-core N pins the reads to the cores from N on (N to N + cores - 1),
away from the cores a busy machine's other work runs on.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from _timing import LOAD_CHILD_PRELUDE

ROUTES = {
    "pandas read_csv": "pd.read_csv(path)",
    "pandas, low_memory off": "pd.read_csv(path, low_memory=False)",
    "ALL": "lf.load_csv(path, settings('ALL'), 'utf-8')",
    "manager ALL": "manager_load(path)",
    "manager TOP, all rows": "manager_load(path, 'TOP')",
    "manager TOP, its rows": "manager_load(path, 'TOP', rows)",
    "pandas whole chunk": "chunk(path, 10**9)",
    "TOP, whole file": "lf.load_csv(path, settings('TOP', 10**9), 'utf-8')",
}
PEERS = {"ALL": "pandas read_csv", "manager ALL": "pandas read_csv", "manager TOP, all rows": "pandas read_csv",
         "manager TOP, its rows": "pandas read_csv", "TOP, whole file": "pandas whole chunk"}

CHILD = LOAD_CHILD_PRELUDE + r"""
from korvantacore.foliodesk import WorksheetManager
from korvantacore.wire_base import LocalFileConnConf


rows = int(sys.argv[3])  # the file's data rows


def manager_load(path, method="ALL", size=10**9):
    manager = WorksheetManager()
    result = manager.load(LocalFileConnConf(file_path=path, sampling_method=method, sample_size=size))
    if not result.success:
        raise RuntimeError(result.msg)
    return manager.folio.df


base_kb = peak_kb()
t0 = time.perf_counter()
df = eval(expr)
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "peak_mb": (peak_kb() - base_kb) / 1024, "rows": len(df)}))
"""


def one_run(path, expr, cores, limit, rows, python=sys.executable):
    command = ["taskset", "-c", cores, python, "-c", CHILD, path, expr, str(rows)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit, check=False)
    except subprocess.TimeoutExpired:
        return None
    lines = done.stdout.strip().splitlines()
    if done.returncode or not lines:
        sys.stderr.write(done.stderr[-2000:])
        return None
    return json.loads(lines[-1])


def orders_file(folder, rows):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    from local_prep import make_orders

    path = os.path.join(folder, f"orders_{rows}.csv")
    make_orders(path, rows)
    return path


def mixed_file(path):
    """The orders file with a text in "units" on a row near its end."""
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split(",")
        first = f.readline().rstrip("\n").split(",")
    first[header.index("units")] = "many"
    mixed = path.replace(".csv", "_mixed.csv")
    with open(path, "rb") as f, open(mixed, "wb") as out:
        while block := f.read(1 << 24):
            out.write(block)
        out.write((",".join(first) + "\n").encode())
    return mixed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--cores", default="2,4", help="core counts to pin each read to")
    parser.add_argument("--first-core", type=int, default=0, help="the first core of those pinned to")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--limit", type=float, default=600, help="seconds a read may take")
    parser.add_argument("--before", help="an interpreter whose package's routes run beside these")
    parser.add_argument("--mixed", action="store_true", help="also the file with a text far down a column of numbers")
    options = parser.parse_args()
    routes = {route: (expr, sys.executable) for route, expr in ROUTES.items()}
    peers = dict(PEERS)
    if options.before:
        for route, peer in PEERS.items():
            routes[f"{route} (before)"] = (ROUTES[route], options.before)
            peers[f"{route} (before)"] = peer
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (int(r) for r in options.rows.split(",")):
            clean = orders_file(tmp, rows)
            files = [(clean, "orders")] + ([(mixed_file(clean), "orders, a text far down units")] if options.mixed else [])
            for (path, name), n_cores in ((f, int(c)) for f in files for c in options.cores.split(",")):
                cores = f"{options.first_core}-{options.first_core + n_cores - 1}"
                best, times = {}, {}
                for _ in range(options.repeat):
                    for route, (expr, python) in routes.items():
                        r = one_run(path, expr, cores, options.limit, rows, python)
                        if r is not None:
                            times.setdefault(route, []).append(r["seconds"])
                        if r is not None and (route not in best or r["seconds"] < best[route]["seconds"]):
                            best[route] = r
                print(f"{name}, {rows:,} rows ({os.path.getsize(path) / 1e6:.0f} MB), {n_cores} cores, "
                      f"best of {options.repeat} (cores {cores}, load {os.getloadavg()[0]:.1f})")
                for route in routes:
                    r = best.get(route)
                    if r is None:
                        print(f"  {route:<26} failed or timed out")
                        continue
                    peer_route = peers.get(route, "")
                    if name != "orders" and peer_route:
                        peer_route = "pandas, low_memory off"
                    peer = best.get(peer_route)
                    ratio = (f"{r['seconds'] / peer['seconds']:5.2f}x time {r['peak_mb'] / peer['peak_mb']:5.2f}x memory"
                             if peer else "")
                    median = statistics.median(times[route])
                    print(f"  {route:<26} {r['seconds']:7.3f} s (median {median:7.3f} s) {r['peak_mb']:7.0f} MB  {ratio}")
            for path, _ in files:
                os.remove(path)


if __name__ == "__main__":
    main()
