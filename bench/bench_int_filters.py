"""Filters of an Int64 column of ids (one blank in 1,000, values about 2**53)
beside pandas' own filter on the same column, interleaved runs, min and
median of each and their ratios; each pair's kept rows compared equal first.

ids ==     RUN_FILTER x == 9007199254740993 (a number float64 does not hold) beside `df[df.x == 9007199254740993]`
ids >      RUN_FILTER x > 9007199254740992.5 beside `df[df.x > 9007199254740992]` (the same rows for integers)
ids !=     RUN_FILTER x != 9007199254740993 beside `df[(df.x != 9007199254740993).fillna(True)]` (a blank is kept)
ids != 5   RUN_FILTER x != 5, an ordinary number beside the same ids, beside `df[(df.x != 5).fillna(True)]`
not ==     RUN_FILTER not (x == 5) beside `df[~(df.x == 5).fillna(False)]` (a blank is kept)
small >    RUN_FILTER x > 1000 over small ids beside `df[df.x > 1000]`

Run: python bench/bench_int_filters.py [ROWS ...] [--repeat N]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def query(text):
    return Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text})


def clock(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5
    sizes = [int(a) for a in args if a != str(repeat)] or [1_000_000, 10_000_000]
    w = WrangleC()
    for n in sizes:
        rng = np.random.default_rng(5)
        blank = np.arange(n) % 1000 == 999
        big = pd.DataFrame({"x": pd.Series(2**53 + rng.integers(-4, 4, n), dtype="Int64").where(~blank)})
        small = pd.DataFrame({"x": pd.Series(rng.integers(0, 2000, n), dtype="Int64").where(~blank)})
        c = 2**53 + 1
        cases = {
            "ids ==": (big, "x == 9007199254740993", lambda: big[big.x == c]),
            "ids >": (big, "x > 9007199254740992.5", lambda: big[big.x > 2**53]),
            "ids !=": (big, "x != 9007199254740993", lambda: big[(big.x != c).fillna(True)]),  # a blank is unequal to every id
            "ids != 5": (big, "x != 5", lambda: big[(big.x != 5).fillna(True)]),
            "not ==": (big, "not (x == 5)", lambda: big[~(big.x == 5).fillna(False)]),
            "small >": (small, "x > 1000", lambda: small[small.x > 1000]),
        }
        print(f"{n:,} rows, {repeat} interleaved runs: ours min/median, pandas min/median, ratio of medians")
        for name, (df, text, theirs) in cases.items():
            step = query(text)
            ours = lambda: w.run_step(df, step)  # noqa: E731
            got, want = ours(), theirs()
            assert got.index.equals(want.index) and got.x.equals(want.x), name
            a, b = [], []
            for _ in range(repeat):
                a.append(clock(ours))
                b.append(clock(theirs))
            ma, mb = statistics.median(a), statistics.median(b)
            print(f"  {name:8} {min(a) * 1e3:8.1f} / {ma * 1e3:8.1f} ms   {min(b) * 1e3:8.1f} / {mb * 1e3:8.1f} ms"
                  f"   {ma / mb:5.2f}x")


if __name__ == "__main__":
    main()
