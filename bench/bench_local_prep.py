"""The local data-preparation run at size: a 1,000,000-row orders file, loaded
with TOP sampling of 100,000 rows, ten recorded steps (three of them
formulas), a CSV export; each stage beside the same work written directly in
pandas (best of three runs). The two results are checked to be equal.

Run: python bench/bench_local_prep.py [ROWS] [SAMPLE]
"""
import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from local_prep import make_orders, recorded_steps, step  # noqa: E402

from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.wire_base import LocalFileConnConf  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
REPEAT = 3  # each stage's best time of this many runs


def bench_steps():
    """The run's first nine steps and a rename in place of the group-by, so that
    the export writes the prepared rows, not a summary."""
    return recorded_steps()[:9] + [step("RENAME_COLUMN", FROM_COLUMN_NAME="revenue", TO_COLUMN_NAME="net_revenue")]


def pandas_steps(df):
    df["order_date"] = pd.to_datetime(df["order_date"], errors="coerce")
    df["units"] = pd.to_numeric(df["units"])
    df = df.query("units > 0 and discount < 0.5")
    df = df.assign(revenue=np.round(df["units"] * df["unit_price"] * (1 - df["discount"]), 2))
    df = df.assign(customer_name=df["customer"].str.strip().str.capitalize())
    df = df.assign(order_month=df["order_date"].dt.month)
    df = df.rename(columns={"product": "item"}).drop(columns=["customer"])
    df = df.sort_values(by=["region", "revenue"], ascending=[True, False])
    return df.rename(columns={"revenue": "net_revenue"})


def timed(fn, *args):
    started = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - started


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sample = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    OUT.mkdir(exist_ok=True)
    source = OUT / f"orders_{rows}.csv"
    if not source.exists():
        make_orders(source, rows)
    print(f"{source.name}: {rows:,} rows, {os.path.getsize(source) / 1e6:.1f} MB; sample TOP {sample:,}")

    best = {}

    def keep(stage, seconds):
        best[stage] = min(best.get(stage, float("inf")), seconds)

    for _ in range(REPEAT):
        m = WorksheetManager()
        conf = LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=sample)
        result, seconds = timed(m.load, conf)
        assert result.success, result.msg
        keep("ours load", seconds)
        df, seconds = timed(lambda: pd.read_csv(source, nrows=sample))
        keep("pandas load", seconds)

        results, seconds = timed(m.run_step_list, bench_steps())
        failed = [r.msg for r in results if not r.success]
        if failed:
            print("FAILED steps:\n  " + "\n  ".join(failed), file=sys.stderr)
            return 1
        keep("ours steps", seconds)
        expected, seconds = timed(pandas_steps, df)
        keep("pandas steps", seconds)
        pd.testing.assert_frame_equal(m.folio.df, expected, check_dtype=False)

        target = OUT / "prepared.csv"
        result, seconds = timed(m.export_to_csv, str(target))
        assert result.success, result.msg
        keep("ours export", seconds)
        _, seconds = timed(lambda: expected.to_csv(OUT / "prepared_pandas.csv", index=False))
        keep("pandas export", seconds)
        assert target.read_bytes() == (OUT / "prepared_pandas.csv").read_bytes()

    t_load, p_load = best["ours load"], best["pandas load"]
    t_steps, p_steps = best["ours steps"], best["pandas steps"]
    t_export, p_export = best["ours export"], best["pandas export"]
    print(f"{'stage':<28}{'korvantacore':>14}{'pandas':>10}{'ratio':>8}")
    for name, ours, theirs in [("load (TOP sample)", t_load, p_load), ("ten recorded steps", t_steps, p_steps),
                               ("export CSV", t_export, p_export)]:
        print(f"{name:<28}{ours:>13.3f}s{theirs:>9.3f}s{ours / theirs:>8.2f}")
    print(f"{len(m.folio.df):,} prepared rows; per step:")
    for r in results:
        print(f"  {r.msg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
