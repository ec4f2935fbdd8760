"""Formulas whose answers changed kind to stay exact, beside the pandas call
on the same column, in one run, with their ratios (step / pandas, best of
the runs; the step's time includes the frame's copy it is handed, the
pandas twin's a copy too).

- money (Decimals with places) divided by a column of Decimal or int64 units
  holding zeros, as a step and under IF: pandas fails on these columns
  (decimal's DivisionByZero), so its twin divides the same Decimals by the
  units with every zero made a 1;
- ids past 2**53 (int64) beside a float64 column, compared, subtracted,
  added and multiplied: pandas computes them as floats (which changes the
  ids); the step compares them exactly and computes the exact Decimals of
  the ids and the floats' shortest texts, natively (the Decimals made one
  per row are most of its time). Each step's answer is first checked against
  Python's own: int() against float for the comparison, Decimal(id) beside
  Decimal(repr(float)) for the others;
- whole numbers within 2**53 (int64) beside float64, which both compute in
  float64.

Run: python bench/bench_zero_divisors.py [ROWS]
"""
import sys
import warnings
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of  # noqa: E402
from korvantacore.steps import Step, StepParam, StepType  # noqa: E402
from korvantacore.wrangle import WrangleC, _last_formula_path  # noqa: E402


def step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})


def check_ids(engine, ids):
    """The ids' answers against Python's: exact comparisons, exact Decimals."""
    import decimal

    exact = decimal.Context(prec=100, traps=[decimal.InvalidOperation, decimal.Inexact])
    xs, ys = ids["x"].tolist(), ids["y"].tolist()
    answers = {
        "col[x] > col[y]": lambda x, y: x > y,
        "col[x] - col[y]": lambda x, y: exact.subtract(Decimal(x), Decimal(repr(y))),
        "col[x] + col[y]": lambda x, y: exact.add(Decimal(x), Decimal(repr(y))),
        "col[x] * col[y]": lambda x, y: exact.multiply(Decimal(x), Decimal(repr(y))),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for formula, answer in answers.items():
            got = engine.run_step(ids.copy(), step(formula))["n"].tolist()
            want = [answer(x, y) for x, y in zip(xs, ys)]
            wrong = sum(type(g) is not type(w) or str(g) != str(w) for g, w in zip(got, want))
            if wrong:
                raise SystemExit(f"{formula}: {wrong} rows differ from Python's exact answer")
    print(f"ids beside floats: {len(answers)} formulas give Python's exact answer on all {len(xs):,} rows")


def main(rows):
    rng = np.random.default_rng(7)
    units = rng.integers(0, 20, rows)
    money = pd.Series([Decimal(int(c)).scaleb(-2) for c in rng.integers(0, 10**6, rows)], dtype=object)
    money_frame = pd.DataFrame({"r": money, "u": pd.Series([Decimal(int(u)) for u in units], dtype=object),
                                "ui": pd.Series(units)})
    ones = np.where(units == 0, 1, units)
    no_zero = pd.DataFrame({"u": pd.Series([Decimal(int(u)) for u in ones], dtype=object), "ui": pd.Series(ones)})
    ids = pd.DataFrame({"x": pd.Series(rng.integers(0, 10**6, rows) + 2**60), "y": pd.Series(rng.random(rows))})
    small = pd.DataFrame({"x": pd.Series(rng.integers(0, 10**6, rows)), "y": pd.Series(rng.random(rows))})
    cases = [
        ("money / Decimal units, zeros", money_frame, "col[r] / col[u]", lambda f: f["r"] / no_zero["u"]),
        ("money / Decimal units, IF", money_frame, "IF(col[u] > 0, col[r] / col[u], 0)",
         lambda f: (f["r"] / no_zero["u"]).where(f["u"] > 0, 0)),
        ("money / int64 units, zeros", money_frame, "col[r] / col[ui]", lambda f: f["r"] / no_zero["ui"]),
        ("ids past 2**53 > float64", ids, "col[x] > col[y]", lambda f: f["x"] > f["y"]),
        ("ids past 2**53 - float64", ids, "col[x] - col[y]", lambda f: f["x"] - f["y"]),
        ("ids past 2**53 + float64", ids, "col[x] + col[y]", lambda f: f["x"] + f["y"]),
        ("ids past 2**53 * float64", ids, "col[x] * col[y]", lambda f: f["x"] * f["y"]),
        ("int64 > float64", small, "col[x] > col[y]", lambda f: f["x"] > f["y"]),
        ("int64 + 0.5", small, "col[x] + 0.5", lambda f: f["x"] + 0.5),
    ]
    engine = WrangleC()
    check_ids(engine, ids)
    print(f"{rows:,} rows (best of 3)")
    print(f"{'case':32s} {'formula':38s} {'step ms':>9s} {'pandas ms':>10s} {'ratio':>7s}  path")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, frame, formula, twin in cases:
            ran = best_of(lambda f: engine.run_step(f, step(formula)), 3, setup=frame.copy)
            path = _last_formula_path()
            theirs = best_of(lambda f: twin(f), 3, setup=frame.copy)
            print(f"{name:32s} {formula:38s} {ran * 1000:9.1f} {theirs * 1000:10.1f} {ran / theirs:7.2f}  {path}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
