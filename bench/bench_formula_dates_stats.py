"""DATETIME vectorised members beside pandas' date accessor, and a row-path
statistics formula beside df.apply with statistics.mean.

1. Over a datetime64 column (default 1,000,000 rows, a few NaT):
   kvt_year_fast beside s.dt.year, kvt_week_of_year_fast beside
   s.dt.isocalendar().week, kvt_days_fast beside (e - s).dt.days. The members
   include the conversion of their argument that the formula path makes
   (to_datetime of the column). Results must equal pandas'.
2. AVERAGE(col[a], col[b], col[c]) row by row (AVERAGE has no vectorised
   form), default 200,000 rows: one kvt_average call per row over the row's
   values, beside df.apply(lambda r: statistics.mean(...), axis=1).
   Microseconds per row.

Run: python bench/bench_formula_dates_stats.py [date rows] [average rows]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from korvantacore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def iso_week(s):
    week = s.dt.isocalendar().week
    return week.astype("float64") if week.hasnans else week.astype(int)


def dates_part(rows):
    rng = np.random.default_rng(1)
    seconds = rng.integers(-1_500_000_000, 2_500_000_000, rows)
    s = pd.Series(seconds.astype("datetime64[s]").astype("datetime64[ns]"), name="start")
    e = s + pd.to_timedelta(rng.integers(-10**6, 10**8, rows), unit="s")
    e = e.rename("end")
    s[rng.integers(0, rows, 10)] = pd.NaT

    cases = [
        ("YEAR", lambda: W.kvt_year_fast(E, rows, s), lambda: s.dt.year),
        ("WEEK_OF_YEAR", lambda: W.kvt_week_of_year_fast(E, rows, s), lambda: iso_week(s)),
        ("DAYS", lambda: W.kvt_days_fast(E, rows, e, s), lambda: (e - s).dt.days),
    ]
    print(f"DATETIME members over {rows:,} datetime64[ns] rows (10 NaT)")
    print(f"{'':16s}{'member ms':>11s}{'pandas ms':>11s}{'ratio':>8s}  equal")
    ok = True
    for label, mine, theirs in cases:
        same = mine().equals(theirs())
        ok = ok and same
        m_best, _ = timed(mine, 7)
        p_best, _ = timed(theirs, 7)
        print(f"{label:16s}{m_best * 1e3:11.1f}{p_best * 1e3:11.1f}{m_best / p_best:8.2f}  {same}")
    return ok


def average_part(rows):
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(0, 100, rows), "b": rng.normal(0, 1, rows), "c": rng.uniform(0, 1e4, rows)})

    # the row path: the formula's function called once a row with that row's values
    def row_path():
        return pd.Series([W.kvt_average(a, b, c) for a, b, c in zip(df["a"], df["b"], df["c"])], index=df.index)

    def apply_mean():
        return df.apply(lambda r: statistics.mean([r["a"], r["b"], r["c"]]), axis=1)

    got, ref = row_path(), apply_mean()
    close = bool(np.allclose(got, ref, rtol=1e-12, atol=0))
    r_best, _ = timed(row_path, 3)
    a_best, _ = timed(apply_mean, 1)
    print(f"\nAVERAGE(col[a], col[b], col[c]) row by row over {rows:,} rows (values equal: {close})")
    print(f"{'':34s}{'us/row':>8s}{'ratio':>8s}")
    print(f"{'kvt_average per row':34s}{r_best / rows * 1e6:8.3f}{r_best / a_best:8.3f}")
    print(f"{'df.apply + statistics.mean':34s}{a_best / rows * 1e6:8.3f}{1.0:8.3f}")
    return close


def main():
    date_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    avg_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    ok = dates_part(date_rows)
    ok = average_part(avg_rows) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
