"""Comparisons with what a filter or a formula writes (a number beside money
or ids, a date text beside dates) and the whole-number kinds of date parts
and join keys, each step beside pandas' own way of the same job on the
user's own column, in one run, with their ratios.

money ==      RUN_FILTER x == 19.99 over Decimals (one blank in 1,000) beside `df[df.x == Decimal("19.99")]`
money in      RUN_FILTER x in [19.99, 0.10] beside `df[df.x.isin([Decimal("19.99"), Decimal("0.10")])]`
money and     RUN_FILTER x > 19.99 and t == 'a' (pandas' query) beside the same mask by hand
formula >     RUN_FORMULA col[x] > 19.99 beside `df.x > Decimal("19.99")`
category ==   RUN_FILTER x == 19.99 over a category of 50 prices (Decimals, one blank in 1,000) beside
              `df[df.x == Decimal("19.99")]`
category upd  UPDATE_VALUES 19.99 -> 0.99 over that category beside `df.x.replace(Decimal("19.99"), Decimal("0.99"))`
ids >         RUN_FILTER x > 1234567890123456789 over int64 ids beside `df[df.x > 1234567890123456789]`
date ==       RUN_FILTER d == '2024-07-04 12:00' beside `df[df.d == pd.Timestamp("2024-07-04 12:00")]`
YEAR blank    RUN_FORMULA YEAR(col[d]) over dates with a blank beside `df.d.dt.year`
JOIN Int64    JOIN on Int64 keys with a blank beside `df.merge(right, left_on="k", right_on="key")`

Each step run gets a fresh copy of the frame, made before its clock starts.

Run: python bench/bench_written_comparisons.py [ROWS] [REPEAT]
"""
import sys
from decimal import Decimal

import numpy as np
import pandas as pd

from _timing import step_ratios
from bench_money_decimals import formula, frame
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wire_base import InMemoryConnConf
from korvantacore.wrangle import WrangleC


def query(text):
    return Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = np.random.default_rng(11)
    money = frame(n).assign(t="a")
    prices = np.array([Decimal(f"{c}.99") for c in range(50)] + [None], dtype=object)
    shelf = pd.DataFrame({"x": pd.Series(prices[np.where(np.arange(n) % 1000 == 999, 50, rng.integers(0, 50, n))],
                                         dtype="category")})
    ids = pd.DataFrame({"x": 1234567890123456789 + rng.integers(-1000, 1000, n)})
    moments = pd.Timestamp("2024-07-04 12:00") + pd.to_timedelta(rng.integers(-50, 50, n), unit="h")
    dates = pd.DataFrame({"d": pd.Series(moments).where(np.arange(n) % 1000 != 999)})
    keys = pd.Series(rng.integers(0, n // 2, n), dtype="Int64").where(np.arange(n) % 1000 != 999)
    left = pd.DataFrame({"k": keys, "v": rng.integers(0, 100, n)})
    right = pd.DataFrame({"key": pd.Series(np.arange(n // 2), dtype="Int64"), "w": rng.integers(0, 100, n // 2)})
    join = Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=right), StepParam.LEFT_KEY_COLUMN_NAME: "k",
                                StepParam.RIGHT_KEY_COLUMN_NAME: "key", StepParam.JOIN_TECHNIQUE: "inner",
                                StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r", StepParam.JOIN_SUMMARY_COLUMN: False})
    price, dime = Decimal("19.99"), Decimal("0.10")
    update = Step(StepType.UPDATE_VALUES, {StepParam.COLUMN_NAME: "x", StepParam.OLD_VALUE: 19.99,
                                           StepParam.NEW_VALUE: 0.99})
    cases = {
        "money ==": (money, query("x == 19.99"), lambda: money[money.x == price]),
        "money in": (money, query("x in [19.99, 0.10]"), lambda: money[money.x.isin([price, dime])]),
        "money and": (money, query("x > 19.99 and t == 'a'"), lambda: money[(money.x > price) & (money.t == "a")]),
        "formula >": (money, formula("col[x] > 19.99"), lambda: money.x > price),
        "category ==": (shelf, query("x == 19.99"), lambda: shelf[shelf.x == price]),
        "category upd": (shelf, update, lambda: shelf.x.replace(price, Decimal("0.99"))),
        "ids >": (ids, query("x > 1234567890123456789"), lambda: ids[ids.x > 1234567890123456789]),
        "date ==": (dates, query("d == '2024-07-04 12:00'"), lambda: dates[dates.d == pd.Timestamp("2024-07-04 12:00")]),
        "YEAR blank": (dates, formula("YEAR(col[d])"), lambda: dates.d.dt.year),
        "JOIN Int64": (left, join, lambda: left.merge(right, left_on="k", right_on="key")),
    }
    print(f"{n:,} rows, best of {repeat}")
    step_ratios(WrangleC().run_step, cases, repeat)


if __name__ == "__main__":
    main()
