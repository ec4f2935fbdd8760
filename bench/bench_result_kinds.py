"""Summaries, statistic fills, SQL results and joins on the column kinds whose
results must stay exact (Int64 and Arrow ints with a blank, ids past 2**53),
beside the direct pandas or duckdb call on the same frame (which may round).
The group sums and means of ids are first checked against Python's ints and
Fractions. The last lines group uint64 ids past int64 (numpy's, UInt64 and
Arrow's beside blanks) into 10 groups, on a frame of their own: their sums
and means first checked against Python's ints and Fractions, then each step
timed in turn with pandas' own groupby of the same column (whose sums wrap),
shortest and median of 7 runs.

Run: python bench/bench_result_kinds.py [ROWS]   (default 1,000,000 rows, 1,000 groups)
"""
import base64
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of, interleaved, ratio_line  # noqa: E402
from korvantacore.steps import Step, StepParam, StepType  # noqa: E402
from korvantacore.wire_base import InMemoryConnConf  # noqa: E402
from korvantacore.wrangle import WrangleC  # noqa: E402


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def frame(n):
    rng = np.random.default_rng(3)
    small = rng.integers(0, 1000, n)
    blank = rng.random(n) < 0.05
    return pd.DataFrame({
        "g": rng.integers(0, 1000, n),
        "small": pd.arrays.IntegerArray(small, blank),
        "arrow": pd.Series(pa.array(small, mask=blank), dtype=pd.ArrowDtype(pa.int64())),
        "ids": 2**53 + rng.integers(0, 10**6, n),
        "ids_blank": pd.arrays.IntegerArray(2**53 + rng.integers(0, 10**6, n), blank),
        "narrow": pd.arrays.IntegerArray(small.astype("uint16"), blank),
        "stamps": pd.arrays.IntegerArray(1_700_000_000_000 + rng.integers(0, 10**9, n), blank),  # totals past 2**53
    })


def uint64_frame(n):
    """uint64 ids past int64 in 10 groups (a frame of their own: the SQL lines read every column), as
    numpy's uint64, UInt64 and Arrow's uint64 beside 5% blanks."""
    rng = np.random.default_rng(5)
    uids = rng.integers(0, 10**6, n).astype("uint64") + np.uint64(2**63)
    blank = rng.random(n) < 0.05
    return pd.DataFrame({"g10": rng.integers(0, 10, n), "uids": uids, "UInt64": pd.arrays.IntegerArray(uids, blank),
                         "arrow": pd.Series(pa.array(uids, mask=blank), dtype=pd.ArrowDtype(pa.uint64())),
                         "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.sort(rng.integers(0, 10 * 86400, n)),
                                                                              unit="s")})


def check_uids(engine, ids):
    """The uint64 ids' group sums and means, each kind, against Python's ints and Fractions."""
    from fractions import Fraction

    for column in ("uids", "UInt64", "arrow"):
        totals, counts = {}, {}
        for g, v in zip(ids["g10"].tolist(), ids[column].tolist()):
            if v is not None and v is not pd.NA:
                totals[g] = totals.get(g, 0) + int(v)
                counts[g] = counts.get(g, 0) + 1
        for agg in ("sum", "mean"):
            s = step("GROUP_BY", COLUMN_LIST=["g10"], GROUP_BY_AGG_DICT={column: [agg]})
            got = engine.run_step(ids[["g10", column]].copy(deep=False), s)
            for g, v in zip(got["g10"].tolist(), got[f"{column}_{agg}"].tolist()):
                want = totals[g] if agg == "sum" else Fraction(totals[g], counts[g])
                held = Fraction(v) == want or (not isinstance(v, float) and abs(Fraction(v) - want) <= Fraction(1, 10**18))
                if not held or (agg == "sum" and not isinstance(v, int)):
                    raise SystemExit(f"GROUP_BY {agg} of {column}: group {g} gives {v!r}, Python {want}")
    print("GROUP_BY sum and mean of uint64 ids give Python's exact answers")


def sql(text):
    return step("RUN_SQL", CODE_BLOCK=base64.b64encode(text.encode()).decode(), TABLE_NAME="t")


def duck(f, text):
    import duckdb

    con = duckdb.connect()
    con.register("t", f)
    return con.sql(text).df()


def cases(df):
    def group(column, agg):
        return step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={column: [agg]})

    def pandas_group(f, column, agg):
        return f.groupby("g").agg({column: [agg]}).reset_index()

    right = pd.DataFrame({"key": df["arrow"].iloc[:1000].reset_index(drop=True), "w": np.arange(1000)})
    join = step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="arrow",
                RIGHT_KEY_COLUMN_NAME="key", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                JOIN_SUMMARY_COLUMN=False)
    def fill(technique, column):
        return step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=[column])

    sum_by_g = "select g, sum(small) as s from t group by g"
    return [
        ("GROUP_BY sum Int64 blank", group("small", "sum"), lambda f: pandas_group(f, "small", "sum")),
        ("GROUP_BY mean Int64 blank", group("small", "mean"), lambda f: pandas_group(f, "small", "mean")),
        ("GROUP_BY median Int64 blank", group("small", "median"), lambda f: pandas_group(f, "small", "median")),
        ("GROUP_BY sum arrow blank", group("arrow", "sum"), lambda f: pandas_group(f, "arrow", "sum")),
        ("GROUP_BY sum ids > 2**53", group("ids", "sum"), lambda f: pandas_group(f, "ids", "sum")),
        ("GROUP_BY mean ids > 2**53", group("ids", "mean"), lambda f: pandas_group(f, "ids", "mean")),
        ("GROUP_BY median ids > 2**53", group("ids", "median"), lambda f: pandas_group(f, "ids", "median")),
        ("GROUP_BY median ids blank", group("ids_blank", "median"), lambda f: pandas_group(f, "ids_blank", "median")),
        ("HANDLE_MISSING average Int64", fill("average", "small"),
         lambda f: f.assign(small=f["small"].astype("Float64").fillna(f["small"].mean()))),
        ("HANDLE_MISSING average arrow", fill("average", "arrow"),
         lambda f: f.assign(arrow=f["arrow"].astype("Float64").fillna(f["arrow"].mean()))),
        ("HANDLE_MISSING average UInt16", fill("average", "narrow"),
         lambda f: f.assign(narrow=f["narrow"].astype("Float64").fillna(f["narrow"].mean()))),
        ("HANDLE_MISSING average stamps", fill("average", "stamps"),
         lambda f: f.assign(stamps=f["stamps"].astype("Float64").fillna(f["stamps"].mean()))),
        ("HANDLE_MISSING minimum Int64", fill("minimum", "small"),
         lambda f: f.assign(small=f["small"].fillna(f["small"].min()))),
        ("HANDLE_MISSING maximum arrow", fill("maximum", "arrow"),
         lambda f: f.assign(arrow=f["arrow"].fillna(f["arrow"].max()))),
        ("HANDLE_MISSING minimum ids blank", fill("minimum", "ids_blank"),
         lambda f: f.assign(ids_blank=f["ids_blank"].fillna(f["ids_blank"].min()))),
        ("RUN_SQL sum by g", sql(sum_by_g), lambda f: duck(f, sum_by_g)),
        ("RUN_SQL select all", sql("select * from t"), lambda f: duck(f, "select * from t")),
        ("JOIN on arrow ids blank", join,
         lambda f: f.merge(right, how="left", left_on="arrow", right_on="key", suffixes=("", "_r"), indicator=False)),
    ]


def check_ids(engine, df):
    """The ids' group sums and means against Python's ints and Fractions."""
    from fractions import Fraction

    totals, counts = {}, {}
    for g, v in zip(df["g"].tolist(), df["ids"].tolist()):
        totals[g] = totals.get(g, 0) + v
        counts[g] = counts.get(g, 0) + 1
    for agg in ("sum", "mean"):
        got = engine.run_step(df.copy(deep=False), step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"ids": [agg]}))
        for g, v in zip(got["g"].tolist(), got[f"ids_{agg}"].tolist()):
            want = totals[g] if agg == "sum" else Fraction(totals[g], counts[g])
            # a mean float64 can't hold is written with its digits, to half a unit of the last
            held = Fraction(v) == want or (not isinstance(v, float) and abs(Fraction(v) - want) <= Fraction(1, 10**18))
            if not held:
                raise SystemExit(f"GROUP_BY {agg} of ids: group {g} gives {v!r}, Python {want}")
    print("GROUP_BY sum and mean of ids give Python's exact answers")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    df = frame(n)
    engine = WrangleC()
    check_ids(engine, df)
    print(f"{n:,} rows, 1,000 groups (best of 3; in-place steps on a fresh copy)")
    print(f"{'step':32} {'step s':>9} {'pandas s':>9} {'ratio':>7}")
    for name, s, direct in cases(df):
        t_step = best_of(lambda: engine.run_step(df.copy(deep=False), s), 3)
        t_direct = best_of(lambda: direct(df.copy(deep=False)), 3)
        print(f"{name:32} {t_step:9.4f} {t_direct:9.4f} {t_step / t_direct:7.2f}")
    ids = uint64_frame(n)
    check_uids(engine, ids)
    print(f"{'step':44}{'min':>10}{'median':>9}{'pandas min':>12}{'median':>9}{'ratio min':>11}{'median':>8}")
    for column, kind in (("uids", "uint64"), ("UInt64", "UInt64 blank"), ("arrow", "arrow uint64 blank")):
        pair = ids[["g10", column]]
        for agg in ("min", "sum", "mean"):
            s = step("GROUP_BY", COLUMN_LIST=["g10"], GROUP_BY_AGG_DICT={column: [agg]})
            ours, theirs = interleaved(lambda: engine.run_step(pair.copy(deep=False), s),
                                       lambda: pair.groupby("g10").agg({column: [agg]}).reset_index(), 7)
            print(ratio_line(f"GROUP_BY {agg} {kind} 10 groups", 44, ours, theirs))
        days = ids[["when", column]]
        for agg in ("sum", "mean"):
            s = step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL=column, TIME_SAMPLE_AGG_METHOD=agg,
                     TIME_SAMPLE_FREQUENCY="1D")
            ours, theirs = interleaved(lambda: engine.run_step(days.copy(deep=False), s),
                                       lambda: days.resample("1D", on="when").agg(agg).reset_index(), 7)
            print(ratio_line(f"TIME_SAMPLE {agg} {kind} 10 days", 44, ours, theirs))


if __name__ == "__main__":
    main()
