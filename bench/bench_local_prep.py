"""The local data-preparation run at size, in three parts.

1. Stages: a 1,000,000-row orders file, loaded with TOP sampling of 100,000
   rows, ten recorded steps (three of them formulas), a CSV export; each stage
   beside the same work written directly in pandas (best of three runs). The
   two results are checked to be equal.
2. CSV export of 1,000,000 prepared rows beside pandas' to_csv, same bytes.
3. End to end: the TOP sample of a whole file, the ten steps and the CSV
   export, beside pandas and, where installed, Polars (eager and lazy). The
   runs are interleaved; min and median are printed with the machine's load.

Run: python bench/bench_local_prep.py [ROWS] [SAMPLE] [--end-to-end ROWS] [--repeat N]
(--end-to-end 10000000 for the full-size case; the default is 1,000,000.)
"""
import argparse
import gc
import os
import statistics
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
EXPORT_ROWS = 1_000_000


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


def polars_steps(frame):
    """The same steps in Polars, for an eager or a lazy frame."""
    import polars as pl

    name = pl.col("customer").str.strip_chars()
    return (
        frame.with_columns(pl.col("order_date").str.to_datetime("%Y-%m-%d", strict=False))
        .filter((pl.col("units") > 0) & (pl.col("discount") < 0.5))
        .with_columns(revenue=(pl.col("units") * pl.col("unit_price") * (1 - pl.col("discount"))).round(2))
        .with_columns(customer_name=name.str.slice(0, 1).str.to_uppercase() + name.str.slice(1).str.to_lowercase())
        .with_columns(order_month=pl.col("order_date").dt.month())
        .rename({"product": "item"})
        .drop("customer")
        .sort(["region", "revenue"], descending=[False, True], maintain_order=True)
        .rename({"revenue": "net_revenue"})
    )


def timed(fn, *args):
    started = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - started


def orders(rows):
    OUT.mkdir(exist_ok=True)
    source = OUT / f"orders_{rows}.csv"
    if not source.exists():
        make_orders(source, rows)
    return source


def ours_prepared(source, sample):
    m = WorksheetManager()
    result = m.load(LocalFileConnConf(file_path=str(source), sampling_method="TOP", sample_size=sample))
    assert result.success, result.msg
    failed = [r.msg for r in m.run_step_list(bench_steps()) if not r.success]
    assert not failed, failed
    return m


def stages(rows, sample):
    source = orders(rows)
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


def summary(name, times, base=None):
    low, mid = min(times), statistics.median(times)
    ratio = f"{low / min(base):>7.3f}x{mid / statistics.median(base):>7.3f}x" if base else ""
    print(f"  {name:<26}{low:>9.3f}s{mid:>9.3f}s{ratio}")


def load_line():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" on {os.cpu_count()} cores"


def export_only(rows, repeat):
    """Our CSV export against to_csv on `rows` prepared rows (the prepared
    frame of the stages' file, repeated as needed)."""
    m = ours_prepared(orders(1_000_000), 1_000_000)
    prepared = m.folio.df
    m.folio.df = pd.concat([prepared] * (rows // len(prepared) + 1), ignore_index=True).head(rows)
    ours, theirs = OUT / "export_ours.csv", OUT / "export_pandas.csv"
    times = {"korvantacore": [], "pandas to_csv": []}
    print(f"\nCSV export of {rows:,} prepared rows ({load_line()})")
    for _ in range(repeat):
        result, seconds = timed(m.export_to_csv, str(ours))
        assert result.success, result.msg
        times["korvantacore"].append(seconds)
        _, seconds = timed(lambda: m.folio.df.to_csv(theirs, index=False, encoding="utf-8"))
        times["pandas to_csv"].append(seconds)
    assert ours.read_bytes() == theirs.read_bytes(), "the two CSV files differ"
    print(f"  {os.path.getsize(ours) / 1e6:.1f} MB, same bytes; {'':<14}{'min':>9}{'median':>10}  ratio min, median")
    summary("pandas to_csv", times["pandas to_csv"])
    summary("korvantacore", times["korvantacore"], times["pandas to_csv"])
    print(f"  ({load_line()})")


def end_to_end(rows, repeat):
    source = orders(rows)
    try:
        import polars as pl
    except ImportError:
        pl = None
    ours, theirs = OUT / "e2e_ours.csv", OUT / "e2e_pandas.csv"

    def run_ours():
        ours_prepared(source, rows).export_to_csv(str(ours))

    def run_pandas():
        pandas_steps(pd.read_csv(source, nrows=rows)).to_csv(theirs, index=False, encoding="utf-8")

    def run_polars_eager():
        polars_steps(pl.read_csv(source, n_rows=rows)).write_csv(OUT / "e2e_polars.csv")

    def run_polars_lazy():
        polars_steps(pl.scan_csv(source).head(rows)).sink_csv(OUT / "e2e_polars_lazy.csv")

    runs = {"korvantacore": run_ours, "pandas": run_pandas}
    if pl is not None:
        runs.update({"Polars eager": run_polars_eager, "Polars lazy": run_polars_lazy})
    print(f"\nEnd to end, {rows:,} rows: TOP sample, ten steps, CSV export; {repeat} interleaved runs")
    print(f"  ({load_line()}){'' if pl else ' Polars is not installed: left out'}")
    times = {name: [] for name in runs}
    for i in range(repeat):
        for name, run in runs.items():
            gc.collect()
            _, seconds = timed(run)
            times[name].append(seconds)
        if i == 0:
            assert ours.read_bytes() == theirs.read_bytes(), "our CSV differs from pandas'"
    print(f"  {'':<26}{'min':>10}{'median':>9}  ratio to pandas min, median")
    for name in runs:
        summary(name, times[name], None if name == "pandas" else times["pandas"])
    print(f"  ({load_line()})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("sample", nargs="?", type=int, default=100_000)
    parser.add_argument("--end-to-end", type=int, default=1_000_000, metavar="ROWS")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved runs of the export and end-to-end parts")
    args = parser.parse_args()
    status = stages(args.rows, args.sample)
    if status:
        return status
    export_only(EXPORT_ROWS, args.repeat)
    end_to_end(args.end_to_end, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
