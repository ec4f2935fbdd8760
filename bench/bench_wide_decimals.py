"""The mean and median of wide Decimals (VALUES values of DIGITS digits, half
of them places, one blank in 1,000, in three groups): GROUP_BY sum, mean and
median and the average fill, beside plain decimal doing the same work on the
same values in one run (the exact sum in a context as wide as it needs,
divided once; the middle values of the sorted values). Each is best of
REPEAT; the ratio is ours to plain decimal's.

Run: python bench/bench_wide_decimals.py [VALUES] [DIGITS] [REPEAT]
"""
import decimal
import random
import sys
from decimal import Decimal

import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam as P, StepType
from korvantacore.wrangle import WrangleC


def values(n, digits):
    rng = random.Random(1)

    def part(k):
        return "".join(rng.choice("0123456789") for _ in range(k))

    out = [Decimal(f"{part(digits // 2)}.{part(digits - digits // 2)}") for _ in range(n)]
    for i in range(999, n, 1000):
        out[i] = None
    return out


def group(agg):
    return Step(StepType.GROUP_BY, {P.COLUMN_LIST: ["g"], P.GROUP_BY_AGG_DICT: {"x": [agg]}})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    digits = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    column = values(n, digits)
    frame = pd.DataFrame({"x": pd.Series(column, dtype=object), "g": [i % 3 for i in range(n)]})
    groups = [[v for v in column[g::3] if v is not None] for g in range(3)]
    wide = decimal.Context(prec=2 * digits + 100, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)

    def plain_mean(parts):
        return [wide.divide(sum(p, Decimal(0)), len(p)) for p in parts]

    def plain_median(parts):
        out = []
        for p in parts:
            ordered, m = sorted(p), len(p) // 2
            out.append(ordered[m] if len(p) % 2 else wide.divide(wide.add(ordered[m - 1], ordered[m]), 2))
        return out

    present = [v for v in column if v is not None]
    engine = WrangleC()
    fill = Step(StepType.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "average", P.COLUMN_LIST: ["x"]})
    with decimal.localcontext(wide):
        rows = [("GROUP_BY sum", group("sum"), lambda: [sum(p, Decimal(0)) for p in groups]),
                ("GROUP_BY mean", group("mean"), lambda: plain_mean(groups)),
                ("GROUP_BY median", group("median"), lambda: plain_median(groups)),
                ("average fill", fill, lambda: plain_mean([present]))]
        print(f"{n:,} Decimals of {digits:,} digits, best of {repeat}")
        for label, step, theirs in rows:
            ours = best_of(lambda given: engine.run_step(given, step), repeat, setup=lambda: frame.copy())
            peer = best_of(theirs, repeat)
            print(f"  {label:<18} ours {ours * 1000:9.1f} ms   plain decimal {peer * 1000:9.1f} ms   "
                  f"ratio {ours / peer:5.2f}")


if __name__ == "__main__":
    main()
