"""Filters and formula comparisons over a category column, one line per kind
of category, each step beside pandas' own way of the same job on the same
category column, in one run, with their ratios (the step compares each
category once and picks the rows by their codes; the rule is at most 2x).

Decimals ==     RUN_FILTER x == 19.99 over 50 prices (Decimals, one blank in 1,000) beside `df[df.x == Decimal("19.99")]`
Decimals in     RUN_FILTER x in [19.99, 0.99] beside `df[df.x.isin([...])]`
Decimals >      RUN_FILTER x > 19.99 over the ordered category beside `df[df.x > Decimal("19.99")]`
formula ==      RUN_FORMULA col[x] == 19.99 beside `df.assign(f=df.x == Decimal("19.99"))`
formula IF      RUN_FORMULA IF(col[x] > 19.99, 1, 0) over the ordered category beside
                `df.assign(f=np.where(df.x > Decimal("19.99"), 1, 0))`
ids ==          RUN_FILTER x == <an id past 2**53> over 50 ids (Int64, a blank) beside `df[df.x == id]`
floats >        RUN_FILTER x > 19.99 over 50 ordered floats beside `df[df.x > 19.99]`
texts ==        RUN_FILTER x == 'name 7' over 50 texts beside `df[df.x == "name 7"]`
dates ==        RUN_FILTER x == '2024-07-04 12:00' over 50 dates beside `df[df.x == pd.Timestamp(...)]`
zoned ==        the same over dates of Europe/Paris beside `df[df.x == pd.Timestamp(..., tz="Europe/Paris")]`
texts and       RUN_FILTER x == 'name 7' and n > 3 (a category beside int64 numbers) beside
                `df[(df.x == "name 7") & (df.n > 3)]`

Each step's result is compared equal to its twin's first (values, kinds, rows); the two then run in turn, each
line giving the shortest and median times of both and their ratios.

Run: taskset -c 0,1 python bench/bench_category_filters.py [ROWS] [REPEAT]
"""
import sys
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd

from _timing import interleaved, ratio_line
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def query(text):
    return Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text})


def formula(text):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: text})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(11)
    picks = np.where(np.arange(n) % 1000 == 999, 50, rng.integers(0, 50, n))

    def shelf(values, ordered=False, dtype=object):
        column = pd.Series(np.array(list(values) + [None], dtype=object)[picks], dtype=dtype)
        return pd.DataFrame({"x": column.astype(pd.CategoricalDtype(ordered=ordered))})

    price = Decimal("19.99")
    prices = [Decimal(f"{c}.99") for c in range(50)]
    money, ordered_money = shelf(prices), shelf(prices, ordered=True)
    ids = shelf([1234567890123456789 + c for c in range(50)], dtype="Int64")
    floats = shelf([c + 0.99 for c in range(50)], ordered=True, dtype="float64")
    texts = shelf([f"name {c}" for c in range(50)])
    moments = pd.Timestamp("2024-07-04 12:00") + pd.to_timedelta(np.arange(-25, 25), unit="h")
    dates = shelf(moments, dtype="datetime64[ns]")
    zoned = shelf(moments.tz_localize("Europe/Paris"), dtype="datetime64[ns, Europe/Paris]")
    noon = pd.Timestamp("2024-07-04 12:00")
    beside = texts.assign(n=np.arange(n) % 10)
    cases = {
        "Decimals ==": (money, query("x == 19.99"), lambda: money[money.x == price]),
        "Decimals in": (money, query("x in [19.99, 0.99]"), lambda: money[money.x.isin([price, Decimal("0.99")])]),
        "Decimals >": (ordered_money, query("x > 19.99"), lambda: ordered_money[ordered_money.x > price]),
        "formula ==": (money, formula("col[x] == 19.99"), lambda: money.assign(f=money.x == price)),
        "formula IF": (ordered_money, formula("IF(col[x] > 19.99, 1, 0)"),
                       lambda: ordered_money.assign(f=np.where(ordered_money.x > price, 1, 0))),
        "ids ==": (ids, query("x == 1234567890123456796"), lambda: ids[ids.x == 1234567890123456796]),
        "floats >": (floats, query("x > 19.99"), lambda: floats[floats.x > 19.99]),
        "texts ==": (texts, query("x == 'name 7'"), lambda: texts[texts.x == "name 7"]),
        "dates ==": (dates, query("x == '2024-07-04 12:00'"), lambda: dates[dates.x == noon]),
        "zoned ==": (zoned, query("x == '2024-07-04 12:00'"),
                     lambda: zoned[zoned.x == noon.tz_localize("Europe/Paris")]),
        "texts and": (beside, query("x == 'name 7' and n > 3"), lambda: beside[(beside.x == "name 7") & (beside.n > 3)]),
    }
    run_step = WrangleC().run_step
    print(f"{n:,} rows, {repeat} runs in turn")
    print(f"{'':<12}{'step min':>10}{'median':>9}{'pandas min':>12}{'median':>9}{'ratio min':>11}{'median':>8}")
    for name, (df, step, twin) in cases.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pd.testing.assert_frame_equal(run_step(df, step), twin(), check_exact=True, obj=name)
            ours, theirs = interleaved(lambda: run_step(df, step), twin, repeat)
        print(ratio_line(name, 12, ours, theirs))


if __name__ == "__main__":
    main()
