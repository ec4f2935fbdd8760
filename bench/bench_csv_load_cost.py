"""Loads of hostile CSV files on every read route, beside pandas' own read of
the same file: a first data row far wider than the header (100,000 empty
fields, in a 100 KB and a 9.4 MB file), 100,000 alternating malformed lines
(9 MB), a quote left open before 100,000 or 1,550,000 lines (600 KB and
9 MB), which the loader refuses, a header of 100,000 columns (over rows of
values, or of separators only), a million rows with and without a trailing
separator, and 300,000 short rows alternating with rows one value too long;
and the main job's orders file (1,000,000 rows, 55 MB, see examples/local_prep.py),
where TOP is also read whole (a sample larger than the file) beside pandas
reading the same chunk; and two files that read two ways (a million rows with
decimal commas under a header of ';', and under a title line), which the
loader refuses.

The files are generated in a temporary folder and deleted at the end. Each
case runs in a fresh process with a time limit; its time and its peak resident
memory (the high-water mark less the process's size once pandas and the package
are imported) are its own. A case past the limit prints "timed out".

Run: python bench/bench_csv_load_cost.py [--limit SECONDS] [--only TEXT] [--repeat N]
(--repeat: the best of N runs of each case, each in a fresh process; the peak
memory is that of the best run.)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from _timing import LOAD_CHILD_PRELUDE


def _orders(rows):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    from local_prep import make_orders

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "orders.csv"
        make_orders(path, rows)
        return path.read_text()


FILES = {
    "wide first row, 100 KB": lambda: "a,b\n1,2" + "," * 100_000 + "\n" + "1,2\n" * 1000,
    "wide first row, 9.4 MB": lambda: "a,b\n1,2" + "," * 100_000 + "\n" + "1,2\n" * 2_330_000,
    "alternating malformed, 9 MB": lambda: "a,b\n" + "".join(
        "1,2" + "," * 170 + "x\n" if i % 2 == 0 else "1,2\n" for i in range(100_000)),
    "open quote, 600 KB": lambda: 'a,b\n1,2,3\n"\n' + "1,2,3\n" * 100_000,
    "open quote, 9 MB": lambda: 'a,b\n1,2,3\n"\n' + "1,2,3\n" * 1_550_000,
    "100,000-column header, 8.7 MB": lambda: ",".join(f"c{i}" for i in range(100_000)) + "\n"
    + ("1," * 99_999 + "1\n") * 40,
    "100,000-column header, rows of separators, 5 MB": lambda: ",".join(f"c{i}" for i in range(100_000)) + "\n"
    + ("," * 99_999 + "\n") * 43,
    "1,000,000 rows, no trailing separator": lambda: "a,b,c\n" + "1,2,3\n" * 1_000_000,
    "1,000,000 rows, a trailing separator on each": lambda: "a,b,c\n" + "1,2,3,\n" * 1_000_000,
    "300,000 short rows between 300,000 one value too long": lambda: "a,b\n" + "1\n1,2,3\n" * 300_000,
    "orders, 1,000,000 rows": lambda: _orders(1_000_000),
    # files that read two ways, which the loader refuses saying what they hold
    "';' with decimal commas, 1,000,000 rows": lambda: "datum;menge;preis\n" + "05.03.2024;3;2,50\n" * 1_000_000,
    "title line above 1,000,000 rows": lambda: "Account statement 2024\nDate,Description,Amount\n"
    + "2024-01-02,Coffee,3.50\n" * 1_000_000,
}

# Each route's time is given as a ratio to the pandas route before it, and
# the routes after TOP to pandas' read_csv.
CHUNKED = {"TOP", "TOP, whole file"}
ROUTES = {
    "pandas read_csv": "pd.read_csv(path, on_bad_lines='skip')",
    "ALL": "lf.load_csv(path, settings('ALL'), 'utf-8')",
    # the skipped lines' pairs are made when first read: the load and that reading
    "ALL, lines read": "(lf.load_csv(path, settings('ALL'), 'utf-8'), lf.skipped_lines)[0]",
    # TOP reads its sample as one chunk of pandas' chunked reader, its peer
    "pandas TOP's chunk": "chunk(path, 10_000)",
    "TOP": "lf.load_csv(path, settings('TOP'), 'utf-8')",
    "pandas whole chunk": "chunk(path, 10**9)",
    "TOP, whole file": "lf.load_csv(path, settings('TOP', 10**9), 'utf-8')",
    "RANDOM": "lf.load_csv(path, settings('RANDOM'), 'utf-8', 0)",
    "BOTTOM": "lf.load_csv(path, settings('BOTTOM'), 'utf-8', 0)",
    "folder ALL": "lf.load_csv(os.path.dirname(path), settings('ALL'), 'utf-8')",
    "preview": "lf.get_file_read_stats(path).preview_df",
}

CHILD = LOAD_CHILD_PRELUDE + r"""
base_kb = peak_kb()
t0 = time.perf_counter()
try:
    df = eval(expr)
    outcome = f"{len(df):,} rows"
except Exception as e:
    outcome = f"{type(e).__name__}: {str(e)[:60]}"
seconds = time.perf_counter() - t0
peak_mb = (peak_kb() - base_kb) / 1024
print(json.dumps({"seconds": seconds, "peak_mb": peak_mb, "outcome": outcome}))
"""


def run(path, expr, limit, repeat=1):
    runs = [one_run(path, expr, limit) for _ in range(repeat)]
    if any(r is None for r in runs):
        return None
    return min(runs, key=lambda r: r["seconds"])


def one_run(path, expr, limit):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, path, expr], capture_output=True, text=True,
                              timeout=limit, check=False)
    except subprocess.TimeoutExpired:
        return None
    lines = done.stdout.strip().splitlines()
    if done.returncode or not lines:
        return {"seconds": float("nan"), "peak_mb": float("nan"), "outcome": f"exit {done.returncode}"}
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=300, help="seconds a case may take (default 300)")
    parser.add_argument("--only", default="", help="run only the files whose name holds this text")
    parser.add_argument("--repeat", type=int, default=1, help="the best of this many runs of each case")
    options = parser.parse_args()
    limit = options.limit
    with tempfile.TemporaryDirectory() as tmp:
        for n, (name, make) in enumerate(FILES.items()):
            if options.only not in name:
                continue
            folder = os.path.join(tmp, str(n))
            os.mkdir(folder)
            path = os.path.join(folder, "data.csv")
            with open(path, "w") as f:
                f.write(make())
            print(f"{name} ({os.path.getsize(path) / 1e6:.1f} MB)")
            pandas_seconds = peer = None
            for route, expr in ROUTES.items():
                r = run(path, expr, limit, options.repeat)
                if r is None:
                    print(f"  {route:<18} timed out after {limit:.0f} s")
                    continue
                if route == "pandas read_csv":
                    pandas_seconds = r["seconds"]
                if route.startswith("pandas"):
                    peer = r["seconds"]
                against = peer if route in CHUNKED else pandas_seconds
                ratio = f"{r['seconds'] / against:6.2f}x pandas" if against and not route.startswith("pandas") else " " * 14
                print(f"  {route:<18} {r['seconds']:8.2f} s {ratio} {r['peak_mb']:8.0f} MB  {r['outcome']}")


if __name__ == "__main__":
    main()
