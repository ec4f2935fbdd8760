"""The instant preview of one row (WrangleC.instant_eval) beside the RUN_FORMULA
step of the same formula over the whole frame, for formulas over columns of
every kind whose results depend on the column's extremes and blanks: int64,
Int64 with a blank, float64, object texts, Arrow texts, Decimals (a thousand
values repeated, and as a load gives them: each cell its own object, whole
ones and a subclass's beside a blank, beside ints, and a category of them),
dates.
Every frame also holds a column of object texts no formula reads. The
preview must equal the step's value in that row (checked); the ratio is
preview / step. Runs interleaved; min and median of REPEAT each; a preview
whose median is over 0.05 s is flagged. "first" is the first preview over
each frame: over a long column of objects it reads every value once (what
each preview read before that finding was kept with the column); later
previews compare the column's cells with those it read.

Run: python bench/bench_formula_preview.py [rows] [--repeat N] [--only KIND]
"""
import argparse
import statistics
import time
from decimal import Decimal

import numpy as np
import pandas as pd

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

NUMBERS = ['CONCAT(TEXT(col[x]), "-", UPPER(col[s]))', "IF(col[x] > 5, col[x] * 2, 0)", "col[x] + 1"]
TEXTS = ["PROPER(TRIM(col[s]))", 'CONCAT(col[s], "-", UPPER(col[s]))']


def kinds(rows):
    """(kind, formulas, a function making its frame), made one at a time."""
    rng = np.random.default_rng(7)
    ints = rng.integers(-(10**6), 10**6, rows)
    names = [f"  name {i % 977} " for i in range(977)]
    texts = np.array(names, dtype=object)[np.arange(rows) % 977]
    unread = pd.Series(texts, dtype=object)

    def frame(x, s="str"):
        return pd.DataFrame({"x": x, "s": pd.Series(texts, dtype=s), "unread": unread})

    def with_blank():
        values = pd.array(ints, dtype="Int64")
        values[::101] = pd.NA
        return values

    def decimals():
        cents = np.array([Decimal(f"{i}.{i % 100:02d}") for i in range(-500, 500)], dtype=object)
        return pd.Series(cents[np.arange(rows) % 1000], dtype=object)

    class Money(Decimal):
        pass

    def loaded_decimals():
        cells = [Decimal(i).scaleb(-2) for i in ints.tolist()]
        cells[::7] = [Money(i) for i in ints[::7].tolist()]  # whole, of a subclass
        cells[rows // 3] = None
        return pd.Series(cells, dtype=object)

    def beside_ints():
        cells = loaded_decimals()
        cells[::5] = ints[::5]  # ints of int64 beside the Decimals
        return cells

    def dates():
        days = np.datetime64("2024-01-01") + (ints % 365).astype("timedelta64[D]")
        return pd.Series(days.astype("datetime64[ns]"))

    return [
        ("int64", NUMBERS, lambda: frame(ints)),
        ("Int64 with a blank", NUMBERS, lambda: frame(with_blank())),
        ("float64", NUMBERS[1:] + ["col[x] * 3"], lambda: frame(ints / 100)),
        ("object texts", TEXTS, lambda: frame(ints, object)),
        ("Arrow texts", TEXTS, lambda: frame(ints, pd.ArrowDtype(__import__("pyarrow").string()))),
        ("Decimals", ["col[x] * 3", "ROUND(col[x] * 3, 1)", "col[x] / 3"], lambda: frame(decimals())),
        ("loaded Decimals", ["col[x] * 3", "col[x] / 3", "ROUND(col[x] * 3, 1)", "IF(col[x] > 5, col[x] * 2, 0)",
                             "col[x] >= 100", "TEXT(col[x])"], lambda: frame(loaded_decimals())),
        ("Decimals and ints", ["col[x] * 3", "col[x] / 3"], lambda: frame(beside_ints())),
        ("Decimal category", ["col[x] * 3", "col[x] / 3"], lambda: frame(decimals().astype("category"))),
        ("dates", ["MONTH(col[x])", "IF(YEAR(col[x]) > 2023, 1, 0)"], lambda: frame(dates())),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="", help="the kinds whose name holds this text")
    args = parser.parse_args()
    engine = WrangleC()
    row = args.rows // 2
    print(f"{args.rows:,} rows, preview of row {row}; {args.repeat} interleaved runs")
    print(f"  {'':<20}{'':<44}{'first':>9}{'preview min':>12}{'median':>9}{'step min':>10}{'ratio min, median':>20}")
    for kind, formulas, make in kinds(args.rows):
        if args.only not in kind:
            continue
        df = make()
        for at, formula in enumerate(formulas):
            step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
            started = time.perf_counter()
            shown = WrangleC.instant_eval(formula, df, row)
            first = time.perf_counter() - started
            whole = engine.run_step(df.copy(), step)["n"].iloc[row]
            assert (pd.isna(whole) and pd.isna(shown)) or (whole == shown and type(whole) is type(shown)), (
                formula, kind, whole, shown)
            previews, steps = [], []
            for _ in range(args.repeat):
                started = time.perf_counter()
                WrangleC.instant_eval(formula, df, row)
                previews.append(time.perf_counter() - started)
                copy = df.copy()
                started = time.perf_counter()
                engine.run_step(copy, step)
                steps.append(time.perf_counter() - started)
            low, mid = min(previews), statistics.median(previews)
            flag = "  (not instant)" if mid > 0.05 else ""
            shown_first = f"{first:7.4f} s" if at == 0 else " " * 9
            print(f"  {kind:<20}{formula:<44}{shown_first}{low:10.4f} s{mid:8.4f} s{min(steps):8.4f} s"
                  f"{low / min(steps):9.3f}x {mid / statistics.median(steps):6.3f}x{flag}")
        del df


if __name__ == "__main__":
    main()
