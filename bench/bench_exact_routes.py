"""Routes of exact values into a step, beside the pandas call that does the
same job on the same kind, in one run, with their ratios.

UPDATE_VALUES on the column kinds a worksheet meets:
1,000,000 rows of small ids (0..999) with one blank in 1,000 (none in the
int64 column): numpy int64, Int64, Arrow int64, a category of them (whose
pandas twin renames one category), Python ints as objects (with a blank, and
past 2**53 with a blank), float32. The update replaces the id 3 by 7 (0.5 by
0.25 for float32); the pandas twin is `replace` on the same column, and the
results must hold the same values.

Decimal of texts (1,000,000 rows, one blank in 1,000): short number texts and
ids past 2**53 beside pd.to_numeric of the same texts (which rounds the ids:
the step keeps their digits), long decimals beside pandas' way to exact
decimals, a map of Decimal over the texts.

Decimal of texts on Dask (the same texts in 8 partitions, computed): the step
beside dd.to_numeric of the same column computed, the route it replaces
(which rounds the ids and the long decimals).

GCD of whole floats on Dask with one blank, in one of 8 partitions (the
others read beside it, as the whole column is): the step computed, beside
numpy's gcd of the same column's int64 values partition by partition.

Run: python bench/bench_exact_routes.py [ROWS] [REPEAT]
"""
import sys
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

BIG = 2**53


def columns(n):
    rng = np.random.default_rng(5)
    ids = rng.integers(0, 1000, n)
    blank = np.arange(n) % 1000 == 999
    with_blank = pd.array(np.where(blank, 0, ids), dtype="Int64")
    with_blank[blank] = pd.NA
    objects = pd.Series(ids, dtype=object)
    objects[blank] = np.nan
    big = pd.Series([int(v) + BIG if v % 2 else int(v) for v in ids], dtype=object)
    big[blank] = np.nan
    floats = pd.Series(ids / 4, dtype="float32")
    return {
        "int64": (pd.Series(ids, dtype="int64"), "3", "7", lambda s: s.replace(3, 7)),
        "Int64 with a blank": (pd.Series(with_blank), "3", "7", lambda s: s.replace(3, 7)),
        "Arrow int64 with a blank": (pd.Series(with_blank).astype(pd.ArrowDtype(pa.int64())), "3", "7",
                                     lambda s: s.replace(3, 7)),
        "category with a blank": (pd.Series(with_blank).astype("category"), "3", "7",
                                  lambda s: s.cat.rename_categories({3: 7}) if 7 not in s.cat.categories
                                  else s.replace(3, 7)),
        "object ints with a blank": (objects, "3", "7", lambda s: s.replace(3, 7)),
        "object ids past 2**53": (big, "3", "7", lambda s: s.replace(3, 7)),
        "float32": (floats, "0.5", "0.25", lambda s: s.replace(np.float32(0.5), np.float32(0.25))),
    }


def number_texts(n):
    rng = np.random.default_rng(9)
    blank = np.arange(n) % 1000 == 999
    ids = rng.integers(0, 1000, n)

    def texts(values):
        s = pd.Series(values, dtype="str")
        s[blank] = None
        return s

    return {
        "short number texts": texts([str(v) for v in ids]),
        "ids past 2**53": texts([str(BIG + int(v)) for v in ids]),
        "long decimals": texts([f"{v}.000000000000000000{v % 7}" for v in ids]),
    }


def bench_type_changes(engine, n, repeat):
    print(f"CHANGE_COLUMN_TYPE Decimal of texts, {n:,} rows (best of {repeat})")
    print(f"{'texts':28}{'step ms':>10}{'pandas ms':>11}{'ratio':>8}")
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "x", StepParam.COLUMN_TYPE: "Decimal"})
    for name, column in number_texts(n).items():
        frame = pd.DataFrame({"x": column})
        ours = best_of(lambda: engine.run_step(frame.copy(deep=False), step), repeat)
        if name == "long decimals":
            theirs = best_of(lambda: frame["x"].map(Decimal, na_action="ignore"), repeat)
        else:
            theirs = best_of(lambda: pd.to_numeric(frame["x"]), repeat)
        print(f"{name:28}{ours * 1e3:>10.1f}{theirs * 1e3:>11.1f}{ours / theirs:>8.2f}")


def bench_dask_type_changes(engine, n, repeat):
    import dask
    import dask.dataframe as dd

    print(f"CHANGE_COLUMN_TYPE Decimal of texts on Dask, {n:,} rows in 8 partitions, computed (best of {repeat})")
    print(f"{'texts':28}{'step ms':>10}{'to_numeric ms':>15}{'ratio':>8}")
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "x", StepParam.COLUMN_TYPE: "Decimal"})
    with dask.config.set(scheduler="threads"):
        for name, column in number_texts(n).items():
            frame = dd.from_pandas(pd.DataFrame({"x": column}), npartitions=8).persist()
            ours = best_of(lambda: engine.run_step(frame, step)["x"].compute(), repeat)
            theirs = best_of(lambda: dd.to_numeric(frame["x"]).compute(), repeat)
            print(f"{name:28}{ours * 1e3:>10.1f}{theirs * 1e3:>15.1f}{ours / theirs:>8.2f}")


def bench_dask_gcd(engine, n, repeat):
    import dask
    import dask.dataframe as dd

    print(f"RUN_FORMULA GCD(col[x], 6) on Dask, {n:,} whole floats, one blank, 8 partitions, computed "
          f"(best of {repeat})")
    print(f"{'column':28}{'step ms':>10}{'np.gcd ms':>11}{'ratio':>8}")
    values = np.random.default_rng(5).integers(0, 1000, n).astype("float64")
    values[n // 2] = np.nan
    frame = dd.from_pandas(pd.DataFrame({"x": values}), npartitions=8).persist()
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: "GCD(col[x], 6)"})

    def direct(part):
        return pd.Series(np.gcd(part.fillna(0).to_numpy().astype("int64"), 6), index=part.index)

    with dask.config.set(scheduler="threads"):
        ours = best_of(lambda: engine.run_step(frame, step)["n"].compute(), repeat)
        theirs = best_of(lambda: frame["x"].map_partitions(direct, meta=("x", "int64")).compute(), repeat)
    print(f"{'float64 beside a blank':28}{ours * 1e3:>10.1f}{theirs * 1e3:>11.1f}{ours / theirs:>8.2f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    engine = WrangleC()
    print(f"UPDATE_VALUES, {n:,} rows (best of {repeat})")
    print(f"{'column':28}{'step ms':>10}{'pandas ms':>11}{'ratio':>8}")
    for name, (column, old, new, direct) in columns(n).items():
        frame = pd.DataFrame({"x": column})
        step = Step(StepType.UPDATE_VALUES, {StepParam.COLUMN_NAME: "x", StepParam.OLD_VALUE: old,
                                             StepParam.NEW_VALUE: new})
        got = engine.run_step(frame.copy(), step)["x"]
        want = direct(column)
        assert got.astype(object).where(got.notna(), None).tolist() == \
            want.astype(object).where(want.notna(), None).tolist(), name
        ours = best_of(lambda: engine.run_step(frame.copy(deep=False), step), repeat)
        theirs = best_of(lambda: direct(frame["x"]), repeat)
        print(f"{name:28}{ours * 1e3:>10.1f}{theirs * 1e3:>11.1f}{ours / theirs:>8.2f}")
    bench_type_changes(engine, n, repeat)
    bench_dask_type_changes(engine, n, repeat)
    bench_dask_gcd(engine, n, repeat)


if __name__ == "__main__":
    main()
