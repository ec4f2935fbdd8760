"""RUN_FORMULA steps through WrangleC.run_step beside the obvious hand-written code.

Whole-column: ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2) over
float64 rows (every function has a vectorised form, so the native plan runs
it) beside the same numpy expression, and beside numexpr (with numpy's
rounding, and without it) when it is installed (the `bench` extra); the
results must be identical to numpy's, bit for bit. The plan runs on the cores
this process may use and once more on one thread (KVT_FORMULA_THREADS=1).

Row by row: ROUND(SQRT(ABS(col[a])) * col[b], 2) + FACT(3) (FACT has no
vectorised form, so the formula is evaluated once per row) beside
df.apply(..., axis=1) running the same computation in plain Python;
microseconds per row, results identical.

Text chain: PROPER(TRIM(col[customer])) beside pandas' str.strip().str.capitalize(),
over texts as general objects and as pandas' Arrow-stored text dtype.

Date part: MONTH(col[d]) over a datetime64 column beside pandas' .dt.month.

Run: python bench/bench_formula_steps.py [whole-column rows] [row-by-row rows]
"""
import math
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def identical(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})


def frame(rows, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(0, 100, rows), "b": rng.normal(0, 1, rows), "c": rng.uniform(0, 1e4, rows)})


def whole_column(engine, rows):
    df = frame(rows, 12)
    a, b, c = (df[k].to_numpy() for k in "abc")
    formula = step("ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2)")

    def run_step():
        return engine.run_step(df, formula)["n"]

    def numpy():
        return np.round(np.sqrt(np.abs(a)) * b + np.log10(c + 1), 2)

    def one_thread():
        os.environ["KVT_FORMULA_THREADS"] = "1"
        try:
            return run_step()
        finally:
            del os.environ["KVT_FORMULA_THREADS"]

    from korvantacore.wrangle import _last_formula_path

    same = identical(run_step(), numpy()) and identical(one_thread(), numpy())
    print(f"whole-column: ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2), {rows:,} float64 rows")
    print(f"  cores this process may use: {len(os.sched_getaffinity(0))}; path taken: {_last_formula_path()}")
    print(f"  results identical to numpy: {same}")
    cases = [("run_step", run_step), ("run_step, one thread", one_thread), ("numpy expression", numpy)]
    try:
        import numexpr
    except ImportError:
        numexpr = None
        print("  numexpr not installed (pip install -e .[bench]): no numexpr baseline")
    if numexpr is not None:
        expr, arrays = "sqrt(abs(a)) * b + log10(c + 1)", {"a": a, "b": b, "c": c}
        cases += [
            ("numexpr + np.round", lambda: np.round(numexpr.evaluate(expr, local_dict=arrays), 2)),
            ("numexpr, no rounding", lambda: numexpr.evaluate(expr, local_dict=arrays)),
        ]
    times = {label: timed(fn, 7) for label, fn in cases}
    print(f"  {'':24s}{'best ms':>10s}{'median ms':>11s}")
    for label, t in times.items():
        print(f"  {label:24s}{t[0] * 1e3:10.1f}{t[1] * 1e3:11.1f}")
    ref = times["numpy expression"][0]
    print(f"  ratio run_step / numpy: {times['run_step'][0] / ref:.2f}")
    print(f"  ratio run_step one thread / numpy: {times['run_step, one thread'][0] / ref:.2f}")
    if numexpr is not None:
        print(f"  ratio run_step / numexpr + np.round: {times['run_step'][0] / times['numexpr + np.round'][0]:.2f}")
    return same


def row_by_row(engine, rows):
    from korvantacore.base_terms import KVTEng
    from korvantacore.wrangle import _RowFormula

    df = frame(rows, 13)[["a", "b"]]
    text = "ROUND(SQRT(ABS(col[a])) * col[b], 2) + FACT(3)"
    formula = step(text)
    row_formula = _RowFormula(WrangleC._convert_to_pandas_function(KVTEng.PANDAS, -1, text, False))

    def run_step():
        return engine.run_step(df, formula)["n"]

    def compiled_through_apply():
        return df.apply(row_formula, axis=1)

    def plain_python():
        return df.apply(lambda r: round(math.sqrt(abs(r["a"])) * r["b"], 2) + math.factorial(3), axis=1)

    got, ref = run_step(), plain_python()
    same = identical(got, ref) and got.dtype == ref.dtype and identical(got, compiled_through_apply())
    from korvantacore.wrangle import _last_formula_path

    print(f"\nrow by row: ROUND(SQRT(ABS(col[a])) * col[b], 2) + FACT(3), {rows:,} rows")
    print(f"  path taken: {_last_formula_path()}")
    print(f"  results identical to plain Python: {same}")
    mine, theirs, applied = timed(run_step, 3), timed(plain_python, 3), timed(compiled_through_apply, 3)
    print(f"  {'':40s}{'best us/row':>12s}{'median us/row':>15s}")
    for label, t in [
        ("run_step", mine),
        ("df.apply(plain Python, axis=1)", theirs),
        ("df.apply(compiled formula, axis=1)", applied),
    ]:
        print(f"  {label:40s}{t[0] * 1e6 / rows:12.2f}{t[1] * 1e6 / rows:15.2f}")
    print(f"  ratio run_step / plain Python: {mine[0] / theirs[0]:.4f} ({theirs[0] / mine[0]:.0f}x faster)")
    print(f"  ratio run_step / compiled formula through df.apply: {mine[0] / applied[0]:.4f}")
    return same


def text_chain(engine, rows):
    """The chain over texts as general objects and as pandas' text dtype (Arrow
    storage, what read_csv gives under pandas 3), one name in six beyond ASCII."""
    from korvantacore.wrangle import _last_formula_path

    rng = np.random.default_rng(14)
    names = np.array(["  ada lovelace ", "GRACE hopper", " alan  turing", "edsger dijkstra  ", "barbara liskov",
                      "chloé MARTIN "])
    texts = names[rng.integers(0, len(names), rows)]
    formula = step("PROPER(TRIM(col[customer]))")
    same = True
    for dtype in (object, "str"):
        df = pd.DataFrame({"customer": pd.Series(texts, dtype=dtype)})

        def run_step():
            return engine.run_step(df, formula)["n"]

        def pandas_str():
            return df["customer"].str.strip().str.capitalize()

        # a formula reads texts held as objects as a CSV load gives them: pandas' text dtype
        got, ref = run_step(), pandas_str().astype(pd.Series(["a"]).dtype)
        same = same and got.dtype == ref.dtype and got.equals(ref)
        print(f"\ntext chain: PROPER(TRIM(col[customer])), {rows:,} rows of dtype {df['customer'].dtype}; "
              f"path taken: {_last_formula_path()}; results identical to pandas: {got.equals(ref)}")
        mine, theirs = timed(run_step, 5), timed(pandas_str, 5)
        print(f"  {'':40s}{'best ms':>10s}{'median ms':>11s}")
        print(f"  {'run_step':40s}{mine[0] * 1e3:10.1f}{mine[1] * 1e3:11.1f}")
        print(f"  {'pandas str.strip().str.capitalize()':40s}{theirs[0] * 1e3:10.1f}{theirs[1] * 1e3:11.1f}")
        print(f"  ratio run_step / pandas: {mine[0] / theirs[0]:.2f}")
    return same


def date_part(engine, rows):
    """MONTH over a datetime64 column with NaT beside pandas' .dt.month. The
    step gives whole months (Int32, blanks kept) where pandas gives floats
    beside a NaT: the values are compared."""
    from korvantacore.wrangle import _last_formula_path

    rng = np.random.default_rng(15)
    days = rng.integers(0, 40_000, rows).astype("datetime64[D]").astype("datetime64[ns]")
    days[::97] = np.datetime64("NaT")
    df = pd.DataFrame({"d": days})
    formula = step("MONTH(col[d])")

    def run_step():
        return engine.run_step(df, formula)["n"]

    def pandas_dt():
        return df["d"].dt.month

    got, ref = run_step(), pandas_dt()
    same = str(got.dtype) == "Int32" and got.astype("float64").equals(ref.astype("float64"))
    print(f"\ndate part: MONTH(col[d]), {rows:,} rows; path taken: {_last_formula_path()}; "
          f"results identical to pandas: {same}")
    mine, theirs = timed(run_step, 5), timed(pandas_dt, 5)
    print(f"  run_step {mine[0] * 1e3:.1f} ms, pandas .dt.month {theirs[0] * 1e3:.1f} ms, "
          f"ratio {mine[0] / theirs[0]:.2f}")
    return same


def main():
    whole_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    row_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    engine = WrangleC()
    ok = whole_column(engine, whole_rows)
    ok = row_by_row(engine, row_rows) and ok
    ok = text_chain(engine, row_rows) and ok
    ok = date_part(engine, whole_rows) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
