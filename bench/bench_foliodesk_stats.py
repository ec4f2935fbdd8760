"""Column statistics of the worksheet manager (summary statistics and the
10-bin histogram) beside the same work in pandas and numpy.

Run: python bench/bench_foliodesk_stats.py [ROWS]
"""
import sys

import numpy as np
import pandas as pd

from korvantacore.foliodesk import WorksheetManager
from _timing import best_of


def numpy_histogram(column):
    values = column.to_numpy()
    return np.histogram(values[~np.isnan(values)])


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    rng = np.random.default_rng(1)
    floats = rng.normal(size=rows)
    floats[::97] = np.nan
    m = WorksheetManager()
    m.folio.df = pd.DataFrame({"f": floats, "i": rng.integers(-1000, 1000, size=rows)})
    print(f"{rows:,} rows")
    print(f"{'column':<10}{'get_col_stats':>15}{'describe+numpy':>16}{'ratio':>8}"
          f"{'of which describe':>19}{'numpy histogram':>17}")
    for name in ("f", "i"):
        column = m.folio.df[name]
        ours = best_of(lambda: m.get_col_stats(name))
        theirs = best_of(lambda: (column.describe(), numpy_histogram(column)))
        describe = best_of(lambda: column.describe())
        hist_numpy = best_of(lambda: numpy_histogram(column))
        print(f"{name:<10}{ours:>14.3f}s{theirs:>15.3f}s{ours / theirs:>8.2f}{describe:>18.3f}s{hist_numpy:>16.3f}s")


if __name__ == "__main__":
    main()
