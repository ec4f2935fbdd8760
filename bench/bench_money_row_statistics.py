"""Statistics across the two money columns of each row (Decimal objects, two
places, a blank in 1,000; bench_money_decimals' frame), each RUN_FORMULA
step beside pandas' own row-wise work on the same object columns, in one
run, with their ratios:

STDEV    STDEV(col[x], col[y]) beside `df[["x", "y"]].std(axis=1)`
VAR      VAR(col[x], col[y]) beside `df[["x", "y"]].var(axis=1)`
MEDIAN   MEDIAN(col[x], col[y]) beside `df[["x", "y"]].median(axis=1)`
AVEDEV   AVEDEV(col[x], col[y]) beside a row apply of the mean absolute
         deviation (pandas has none of its own)

pandas gives floats; the steps give the exact Decimals of the language's
`statistics` (and, for AVEDEV, the exact mean deviation to 28 digits),
checked on a sample of rows. STDEV, VAR and MEDIAN of money are computed
natively over the whole columns; AVEDEV row by row (a call a row). Each
step run gets a fresh copy of the frame, made before its clock starts;
pandas' twin takes the frame itself.

Run: python bench/bench_money_row_statistics.py [ROWS] [REPEAT]
"""
import decimal
import statistics
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd

from _timing import best_of
from bench_money_decimals import frame
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

# the context the spreads of money compute their last division and root in
CONTEXT = decimal.Context(prec=28, rounding=decimal.ROUND_HALF_EVEN, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


def avedev(values):
    mean = sum(Fraction(v) for v in values) / len(values)
    exact = sum(abs(Fraction(v) - mean) for v in values) / len(values)
    return CONTEXT.divide(Decimal(exact.numerator), Decimal(exact.denominator))


def check(name, got, df, reference, sample=500):
    rng = np.random.default_rng(3)
    for i in rng.choice(len(df), min(sample, len(df)), replace=False).tolist() + [0, 999]:
        if i >= len(df):
            continue
        values = [df.x.iat[i], df.y.iat[i]]
        if any(pd.isna(v) for v in values):
            assert pd.isna(got.iat[i]), (name, i, got.iat[i])
            continue
        with decimal.localcontext(CONTEXT):
            want = reference(values)
        g = got.iat[i]
        assert isinstance(g, Decimal) and g == want, (name, i, g, want)
        assert name == "AVEDEV" or str(g) == str(want), (name, i, g, want)


def row_avedev(r):
    return np.abs(r - r.mean()).mean()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    df = frame(n)
    pair = df[["x", "y"]]
    w = WrangleC()
    cases = {
        "STDEV": (statistics.stdev, lambda: pair.std(axis=1)),
        "VAR": (statistics.variance, lambda: pair.var(axis=1)),
        "MEDIAN": (statistics.median, lambda: pair.median(axis=1)),
        "AVEDEV": (avedev, lambda: pair.astype(float).apply(row_avedev, axis=1, raw=True)),
    }
    print(f"{n:,} rows of two money Decimal columns as objects, best of {repeat}")
    for name, (reference, twin) in cases.items():
        step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f",
                                          StepParam.FORMULA_EXPRESSION: f"{name}(col[x], col[y])"})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check(name, w.run_step(df.copy(), step)["f"], df, reference)
            ours = best_of(lambda f: w.run_step(f, step), repeat, setup=df.copy)
            theirs = best_of(twin, repeat)
        per_row = 1e6 / n
        print(f"  {name:7s} step {ours:8.3f} s ({ours * per_row:6.2f} us/row)   "
              f"pandas {theirs:8.3f} s ({theirs * per_row:6.2f} us/row)   ratio {ours / theirs:5.2f}x")


if __name__ == "__main__":
    main()
