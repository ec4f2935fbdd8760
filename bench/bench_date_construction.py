"""DATE over whole columns of years (int64; whole floats beside a blank, as a
CSV load gives them; Decimals with places, as a database gives them) beside
pandas' to_datetime of the same year column and its month and day, in one
run, with their ratios. Each result must equal pandas'.

Run: python bench/bench_date_construction.py [ROWS] [REPEAT]
"""
import sys
from decimal import Decimal

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.wrangle2 import WrangleC2


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = np.random.default_rng(1)
    ints = pd.Series(rng.integers(1990, 2030, n))
    floats = ints.astype(float)
    floats[::1000] = np.nan
    kinds = {"int64": ints, "floats, a blank": floats,
             "Decimals": pd.Series([Decimal(int(v)).quantize(Decimal("0.01")) for v in ints[: n // 10]], dtype=object)}
    print(f"DATE(col[y], 2, 3), best of {repeat}")
    for name, years in kinds.items():
        rows = len(years)
        want = pd.to_datetime(pd.DataFrame({"year": years, "month": 2, "day": 3}))
        got = WrangleC2.kvt_date_fast("PANDAS", rows, years, 2, 3)
        assert got.astype("datetime64[ns]").equals(want.astype("datetime64[ns]")), name
        ours = best_of(lambda: WrangleC2.kvt_date_fast("PANDAS", rows, years, 2, 3), repeat)
        theirs = best_of(lambda: pd.to_datetime(pd.DataFrame({"year": years, "month": 2, "day": 3})), repeat)
        print(f"  {name:16s} {rows:>9,} rows  DATE {ours:7.3f} s   to_datetime {theirs:7.3f} s ({ours / theirs:5.2f}x)")


if __name__ == "__main__":
    main()
