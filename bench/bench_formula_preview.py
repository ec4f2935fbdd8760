"""The instant preview of one row (WrangleC.instant_eval) beside the RUN_FORMULA
step of the same formula over the whole frame, for formulas of texts and of
whole numbers held in kinds whose results depend on the column's extremes and
blanks. The preview must equal the step's value in that row; the ratio is
preview / step (best of the runs), and a preview over 0.2 s is flagged.

Run: python bench/bench_formula_preview.py [rows]
"""
import sys

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

FORMULAS = [
    'CONCAT(TEXT(col[x]), "-", UPPER(col[s]))',
    "PROPER(TRIM(col[s]))",
    "IF(col[x] > 5, col[x] * 2, 0)",
    "col[x] * 3",
]


def frames(rows):
    rng = np.random.default_rng(7)
    ints = rng.integers(-(10**6), 10**6, rows)
    texts = pd.Series([f"  name {i % 977} " for i in range(rows)])
    with_blank = pd.array([None if i % 101 == 0 else int(v) for i, v in enumerate(ints)], dtype="Int64")
    return {
        "int64": pd.DataFrame({"x": ints, "s": texts}),
        "Int64 with a blank": pd.DataFrame({"x": with_blank, "s": texts}),
    }


def main(rows):
    engine = WrangleC()
    row = rows // 2
    print(f"{rows} rows, preview of row {row}")
    for kind, df in frames(rows).items():
        for formula in FORMULAS:
            step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
            whole = engine.run_step(df.copy(), step)["n"].iloc[row]
            shown = WrangleC.instant_eval(formula, df, row)
            assert (pd.isna(whole) and pd.isna(shown)) or (whole == shown and type(whole) is type(shown)), (
                formula, kind, whole, shown)
            preview = best_of(lambda: WrangleC.instant_eval(formula, df, row), repeat=3)
            full = best_of(lambda: engine.run_step(df.copy(), step), repeat=3)
            flag = "  (not instant)" if preview > 0.2 else ""
            print(f"{kind:>20}  {formula:<44} preview {preview:8.4f} s  step {full:8.4f} s  "
                  f"ratio {preview / full:6.3f}{flag}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
