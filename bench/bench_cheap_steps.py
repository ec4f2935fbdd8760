"""The main job's cheap steps, each once in a fresh process as the job runs
them, beside the same work in pandas: the type change of the int64 column
`units` to Decimal, the rename of `product` and the delete of `customer`.

Each run builds the orders frame in memory as the job holds it before those
steps (the columns of examples/local_prep.py's load and its three formula
columns), changes its dates' texts to dates as the job's first step does
(untimed), then times the steps in the job's order through the worksheet
(run_step_list: the step, its record and the worksheet's statistics) and
pandas' own twin (to_numeric, rename, drop). The systems take turns in
fresh processes pinned to two cores; min and median of the rounds are
printed with the ratio. Before that, the first round's frames after each
step are compared: labels, kinds and every value.

Run: python bench/bench_cheap_steps.py [--rows 1000000,10000000] [--repeat 7] [--cores 12,13]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STEPS = ["units to Decimal", "rename", "delete"]

CHILD = r'''
import hashlib, json, logging, sys, time, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
import numpy as np
import pandas as pd
system, rows, check = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
sys.path.insert(0, sys.argv[4])
from local_prep import CUSTOMERS, PRODUCTS, REGIONS

rng = np.random.default_rng(7)
customers = pd.Series(rng.choice(CUSTOMERS, size=rows), dtype="str")
df = pd.DataFrame({
    "order_id": np.arange(1, rows + 1),
    "order_date": pd.Series((np.datetime64("2024-01-01") + rng.integers(0, 365, size=rows).astype("timedelta64[D]"))
                            .astype(str), dtype="str"),
    "region": pd.Series(rng.choice(REGIONS, size=rows), dtype="str"),
    "product": pd.Series(rng.choice(PRODUCTS, size=rows), dtype="str"),
    "customer": customers,
    "units": rng.integers(1, 20, size=rows),
    "unit_price": rng.integers(100, 50000, size=rows) / 100,
    "discount": rng.choice([0.0, 0.05, 0.1, 0.25], size=rows),
})
df["revenue"] = np.round(df["units"] * df["unit_price"] * (1 - df["discount"]), 2)
df["customer_name"] = customers.str.strip().str.capitalize()
df["order_month"] = pd.to_datetime(df["order_date"], format="%Y-%m-%d").dt.month


def digest(frame):
    parts = {}
    for name in frame.columns:
        column = frame[name]
        values = column.astype(str).to_numpy() if column.dtype.kind not in "iufM" else column.to_numpy()
        parts[str(name)] = [str(column.dtype), hashlib.sha1(np.ascontiguousarray(values).tobytes()
                                                             if values.dtype != object else
                                                             "\x00".join(values).encode()).hexdigest()]
    return parts


STEPS = ["units to Decimal", "rename", "delete"]
times, digests = {}, {}
if system == "ours":
    from local_prep import recorded_steps
    from korvantacore.foliodesk import WorksheetManager

    m = WorksheetManager()
    m.folio.df = df
    chosen = dict(zip(["dt", "units to Decimal", "f", "r", "c", "o", "rename", "delete"], recorded_steps()))
    m.run_step_list([chosen["dt"]])  # the job's step before these, untimed
    for name in STEPS:
        started = time.perf_counter()
        results = m.run_step_list([chosen[name]])
        times[name] = time.perf_counter() - started
        if not all(r.success for r in results):
            raise SystemExit(results[0].msg)
        if check:
            digests[name] = digest(m.folio.df)
else:
    work = {"units to Decimal": lambda d: d.assign(units=pd.to_numeric(d["units"])),
            "rename": lambda d: d.rename(columns={"product": "item"}),
            "delete": lambda d: d.drop(columns=["customer"])}
    df = df.assign(order_date=pd.to_datetime(df["order_date"], format="%Y-%m-%d"))
    for name in STEPS:
        started = time.perf_counter()
        df = work[name](df)
        times[name] = time.perf_counter() - started
        if check:
            digests[name] = digest(df)
print(json.dumps({"times": times, "digests": digests}))
'''


def run(system, rows, cores, check):
    command = ["taskset", "-c", cores, sys.executable, "-c", CHILD, system, str(rows), "1" if check else "0",
               str(ROOT / "examples")]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", KVT_FORMULA_THREADS="2")
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode:
        raise SystemExit(done.stderr[-2000:] or done.stdout[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cores", default="12,13")
    args = parser.parse_args()
    for rows in [int(r) for r in args.rows.split(",")]:
        times = {"ours": {s: [] for s in STEPS}, "pandas": {s: [] for s in STEPS}}
        first = {}
        for k in range(args.repeat):
            for system in ("ours", "pandas"):
                got = run(system, rows, args.cores, k == 0)
                if k == 0:
                    first[system] = got["digests"]
                for s in STEPS:
                    times[system][s].append(got["times"][s] * 1e3)
        same = all(first["ours"][s] == first["pandas"][s] for s in STEPS)
        print(f"{rows:,} rows, {args.repeat} rounds, results {'equal' if same else 'DIFFER'}")
        if not same:
            for s in STEPS:
                for name in sorted(set(first["ours"][s]) | set(first["pandas"][s])):
                    a, b = first["ours"][s].get(name), first["pandas"][s].get(name)
                    if a != b:
                        print(f"    {s}: {name}: ours {a} pandas {b}")
        for s in STEPS:
            ours, theirs = times["ours"][s], times["pandas"][s]
            lo, mid = min(ours) / min(theirs), statistics.median(ours) / statistics.median(theirs)
            print(f"  {s:<17} ours {min(ours):7.2f} / {statistics.median(ours):7.2f} ms   pandas "
                  f"{min(theirs):7.2f} / {statistics.median(theirs):7.2f} ms   {lo:.2f} / {mid:.2f}x")


if __name__ == "__main__":
    main()
