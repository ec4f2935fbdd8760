"""Whole-column MATH formula members beside the same expression written with numpy.

The formula ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2) is evaluated
as the formula evaluator writes it for whole columns (calls of the WrangleC2
vectorised members over the frame's Series), beside the hand-written numpy
expression over the same Series and over raw float64 arrays. The results must
be identical, bit for bit. Then the members one by one beside their ufunc, and
the integer powers (exact, checked for overflow) beside numpy's wrapping ones.

Run: python bench/bench_formula_math.py [rows]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from _timing import interleaved
from korvantacore.wrangle2 import WrangleC2

REPEAT = 9


def timed(fn):
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def identical(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    rng = np.random.default_rng(12)
    df = pd.DataFrame({"a": rng.normal(0, 100, rows), "b": rng.normal(0, 1, rows), "c": rng.uniform(0, 1e4, rows)})
    a, b, c = (df[k].to_numpy() for k in "abc")
    engine = "PANDAS"
    W = WrangleC2

    # what whole-column evaluation runs for the formula
    def formula():
        return W.kvt_round_fast(
            engine, rows,
            W.kvt_sqrt_fast(engine, rows, W.kvt_abs_fast(engine, rows, df["a"])) * df["b"]
            + W.kvt_log10_fast(engine, rows, df["c"] + 1),
            2,
        )

    def numpy_series():
        return np.round(np.sqrt(np.abs(df["a"])) * df["b"] + np.log10(df["c"] + 1), 2)

    def numpy_arrays():
        return np.round(np.sqrt(np.abs(a)) * b + np.log10(c + 1), 2)

    got, ref_s, ref_a = formula(), numpy_series(), numpy_arrays()
    same = identical(got, ref_s) and identical(got, ref_a) and got.index.equals(df.index)
    print(f"ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2) over {rows:,} float64 rows")
    print(f"results identical to numpy: {same}")
    if not same:
        sys.exit(1)

    base_best, base_med = timed(numpy_series)
    print(f"{'':28s}{'best ms':>10s}{'median ms':>11s}{'ratio':>8s}")
    for label, fn in [("formula (_fast members)", formula), ("numpy on the Series", numpy_series),
                      ("numpy on raw arrays", numpy_arrays)]:
        best, med = (base_best, base_med) if fn is numpy_series else timed(fn)
        print(f"{label:28s}{best * 1e3:10.1f}{med * 1e3:11.1f}{best / base_best:8.2f}")

    print("\nmembers one by one (ratio to the ufunc on the same Series):")
    s, pos = df["a"], df["c"]
    for label, mine, theirs in [
        ("ABS", lambda: W.kvt_abs_fast(engine, rows, s), lambda: np.absolute(s)),
        ("SQRT", lambda: W.kvt_sqrt_fast(engine, rows, pos), lambda: np.sqrt(pos)),
        ("LOG10", lambda: W.kvt_log10_fast(engine, rows, pos), lambda: np.log10(pos)),
        ("ROUND(., 2)", lambda: W.kvt_round_fast(engine, rows, s, 2), lambda: np.round(s, 2)),
        ("TRUNC(., 2)", lambda: W.kvt_trunc_fast(engine, rows, s, 2), lambda: np.trunc(100.0 * s) / 100.0),
        ("ADD", lambda: W.kvt_add_fast(engine, rows, s, pos), lambda: np.add(s, pos, dtype="float")),
        ("SUM(a, c, 1)", lambda: W.kvt_sum_fast(engine, rows, s, pos, 1),
         lambda: np.sum([s, pos, W.get_column(pd, rows, "float", 1)], axis=0, dtype="float")),
    ]:
        assert identical(mine(), theirs())
        m, t = timed(mine)[0], timed(theirs)[0]
        print(f"  {label:14s}{m * 1e3:9.1f} ms  vs {t * 1e3:9.1f} ms   ratio {m / t:5.2f}")

    # integer powers are checked for overflow (numpy's int64 power wraps without a word)
    print("\ninteger members (ratio to numpy's wrapping int64 ufunc on the same Series):")
    # interleaved, so both sides meet the same load on the machine
    ints = pd.Series(rng.integers(-1000, 1000, rows))
    small = ints % 100
    print(f"  {'':14s}{'best ms':>9s}{'numpy':>9s}{'ratio min':>11s}{'median':>8s}")
    for label, mine, theirs in [
        ("POWER(., 3)", lambda: W.kvt_power_fast(engine, rows, ints, 3), lambda: np.power(ints, 3)),
        ("POWER(., 5)", lambda: W.kvt_power_fast(engine, rows, small, 5), lambda: np.power(small, 5)),
        ("SQUARE", lambda: W.kvt_square_fast(engine, rows, ints), lambda: np.square(ints)),
    ]:
        assert mine().equals(theirs())
        ms, ts = interleaved(mine, theirs, REPEAT)
        ratios = sorted(m / t for m, t in zip(ms, ts))
        print(f"  {label:14s}{min(ms) * 1e3:9.1f}{min(ts) * 1e3:9.1f}{min(ms) / min(ts):11.2f}"
              f"{statistics.median(ratios):8.2f}")


if __name__ == "__main__":
    main()
