"""The Text type change of whole numbers beside blanks, held in the kinds of
ints a worksheet meets, beside pandas' own `astype(str)` of the same column.

The column (default 1,000,000 rows): ids within 2**53, one in 100 blank. Each
kind must write every id as its digits ("5", never "5.0"), blanks blank. The
step should take at most twice what pandas takes on the same column.

Run: python bench/bench_text_of_ints.py [rows]
"""
import sys
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def kinds(rows):
    values = np.random.default_rng(7).integers(0, 2**53, rows)
    blank = np.zeros(rows, dtype=bool)
    blank[::100] = True
    ints = pd.array(values, dtype="Int64")
    ints[blank] = pd.NA
    return {
        "Int64": pd.Series(ints),
        "UInt64": pd.Series(ints.astype("UInt64")),
        "arrow int64": pd.Series(pd.array(ints, dtype=pd.ArrowDtype(pa.int64()))),
        "objects": pd.Series(ints.astype(object)).where(~blank, None),
    }


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    engine = WrangleC()
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "id", StepParam.COLUMN_TYPE: "Text"})
    print(f"Text of {rows:,} ids beside blanks")
    print(f"{'':16s}{'ours s':>9s}{'pandas s':>10s}{'ratio':>8s}  digits")
    worst = 0.0
    for name, column in kinds(rows).items():
        got = {}

        def ours():
            got["texts"] = engine.run_step(pd.DataFrame({"id": column}), step)["id"]

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mine = best_of(ours, repeat=3)
            theirs = best_of(lambda: column.astype(str), repeat=3)
        present = column.notna().to_numpy()
        texts = got["texts"]
        digits = bool(texts[~present].isna().all()) and texts[present].tolist()[:1000] == [
            str(int(v)) for v in column[present].tolist()[:1000]]
        worst = max(worst, mine / theirs)
        print(f"{name:16s}{mine:9.3f}{theirs:10.3f}{mine / theirs:8.2f}  {digits}")
        if not digits:
            sys.exit(1)
    print(f"worst ratio {worst:.2f}")


if __name__ == "__main__":
    main()
