"""The kinds of results: summaries, statistic fills and SQL results follow
the column they come from (a nullable column gives nullable results), take
float64 or Float64 where those hold every result exactly, and the exact
objects (Python ints, Decimals) only where nothing else holds them; the same
with and without a blank."""
import base64
import decimal
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from column_kinds import BIG, same_values

N = None  # a blank


def column(kind, values):
    if kind.startswith("arrow "):  # "arrow int64", "arrow uint8", ...
        return pd.Series(pd.array(values, dtype=pd.ArrowDtype(getattr(pa, kind.split()[1])())))
    if kind in ("object", "decimals"):
        return pd.Series([np.nan if v is None else v for v in values], dtype=object)
    return pd.Series([np.nan if v is None and kind == "float64" else v for v in values], dtype=kind)


def run(engine, step, how, col):
    frame = pd.DataFrame({"g": ["a"] * len(col), "x": col})
    if how in ("sum", "mean", "median", "min"):
        return engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [how]}))[f"x_{how}"]
    if how in ("average", "minimum", "maximum"):
        return engine.run_step(frame, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=how, COLUMN_LIST=["x"]))["x"]
    code = base64.b64encode(how.encode()).decode()
    return engine.run_step(frame, step("RUN_SQL", CODE_BLOCK=code, TABLE_NAME="t"))["s"]


SMALL, SMALL_BLANK = [1, 2, 4, 5], [1, 2, N, 4, 5]
EVEN_IDS, EVEN_IDS_BLANK = [BIG + 1, BIG + 3], [BIG + 1, N, BIG + 3]  # mean 2**53 + 2: float64 holds it
ODD_IDS, ODD_IDS_BLANK = [BIG + 1, BIG + 2], [BIG + 1, N, BIG + 2]  # mean 2**53 + 1.5: no float holds it
LONG = [Decimal("12345678901234567.89"), Decimal("-0.10")]
LONG_BLANK = [Decimal("12345678901234567.89"), N, Decimal("-0.10")]
WIDE_BLANK = [Decimal("7" * 3000 + "." + "3" * 3000), N, Decimal("1" * 2999 + "." + "9" * 3001)]
EXACT = decimal.Context(prec=20_000)
WIDE_MEAN = EXACT.divide(EXACT.add(WIDE_BLANK[0], WIDE_BLANK[2]), 2)  # every digit
SQL_SUM, SQL_X, SQL_AVG, SQL_LITERAL = ("select sum(x) as s from t", "select x as s from t",
                                        "select avg(x) as s from t", "select 1.5 as s from t")

# (kind, values, how, the result's kind, its values)
TABLE = [
    # whole numbers without a blank
    ("int64", SMALL, "sum", "int64", [12]),
    ("int64", SMALL, "mean", "float64", [3.0]),
    ("int64", SMALL, "median", "float64", [3.0]),
    ("Int64", SMALL, "sum", "Int64", [12]),
    ("Int64", SMALL, "mean", "Float64", [3.0]),
    ("Int64", SMALL, "median", "Float64", [3.0]),
    ("Int64", SMALL, "min", "Int64", [1]),
    # ... and with one: the nullable kinds keep theirs, float64 stays float64
    ("Int64", SMALL_BLANK, "sum", "Int64", [12]),
    ("Int64", SMALL_BLANK, "mean", "Float64", [3.0]),
    ("Int64", SMALL_BLANK, "median", "Float64", [3.0]),
    ("Int64", SMALL_BLANK, "min", "Int64", [1]),
    ("arrow int64", SMALL_BLANK, "sum", "Int64", [12]),
    ("arrow int64", SMALL_BLANK, "mean", "Float64", [3.0]),
    ("float64", SMALL_BLANK, "sum", "float64", [12.0]),
    ("float64", SMALL_BLANK, "mean", "float64", [3.0]),
    ("Int64", SMALL_BLANK, "average", "Int64", [1, 2, 3, 4, 5]),
    ("Int64", [1, N, 2], "average", "Float64", [1.0, 1.5, 2.0]),
    ("Int64", SMALL_BLANK, "minimum", "Int64", [1, 2, 1, 4, 5]),
    ("float64", [1, N, 2], "average", "float64", [1.0, 1.5, 2.0]),
    # ids past 2**53: exact sums in the column's kind, means as floats where they hold them
    ("int64", EVEN_IDS, "sum", "int64", [2 * BIG + 4]),
    ("int64", EVEN_IDS, "mean", "float64", [BIG + 2]),
    ("int64", EVEN_IDS, "median", "float64", [BIG + 2]),
    ("Int64", EVEN_IDS_BLANK, "sum", "Int64", [2 * BIG + 4]),
    ("Int64", EVEN_IDS_BLANK, "mean", "Float64", [BIG + 2]),
    ("Int64", EVEN_IDS_BLANK, "median", "Float64", [BIG + 2]),
    ("int64", ODD_IDS, "mean", "object", [Decimal(BIG + 1) + Decimal("0.5")]),
    ("int64", ODD_IDS, "median", "object", [Decimal(BIG + 1) + Decimal("0.5")]),
    ("Int64", ODD_IDS_BLANK, "mean", "object", [Decimal(BIG + 1) + Decimal("0.5")]),
    ("Int64", ODD_IDS_BLANK, "median", "object", [Decimal(BIG + 1) + Decimal("0.5")]),
    ("Int64", ODD_IDS_BLANK, "average", "object", [BIG + 1, Decimal(BIG + 1) + Decimal("0.5"), BIG + 2]),
    ("Int64", EVEN_IDS_BLANK, "average", "Int64", [BIG + 1, BIG + 2, BIG + 3]),
    ("object", [2**64, N, 2**64 + 2], "sum", "object", [2**65 + 2]),
    # fills of narrow, unsigned and Arrow ints: whole fills keep the kind, others give Float64
    ("Int8", [-7, N, 2, -1], "average", "Int8", [-7, -2, 2, -1]),
    ("UInt16", [1, N, 2], "average", "Float64", [1.0, 1.5, 2.0]),
    ("arrow int64", [1, N, 2], "average", "Float64", [1.0, 1.5, 2.0]),
    ("arrow int64", SMALL_BLANK, "average", "int64[pyarrow]", [1, 2, 3, 4, 5]),
    ("arrow uint8", [1, N, 3], "maximum", "uint8[pyarrow]", [1, 3, 3]),
    ("Int64", [N, N], "average", "Int64", [N, N]),
    # ... at the float64 boundary: a total just within 2**53, and past it
    ("Int64", [BIG - 2, N, 1], "average", "Float64", [BIG - 2, BIG // 2 - 0.5, 1]),
    ("Int64", [BIG - 1, N, BIG - 3], "average", "Int64", [BIG - 1, BIG - 2, BIG - 3]),
    # (a total past 2**53 is no float64 total: a mean no float holds is exact)
    ("Int64", [BIG - 1, N, BIG - 2], "average", "object", [BIG - 1, Decimal(BIG) - Decimal("1.5"), BIG - 2]),
    ("arrow int64", [BIG, N, 1], "average", "object", [BIG, Decimal(BIG // 2) + Decimal("0.5"), 1]),
    ("Int64", [BIG + 1, N, 1], "minimum", "Int64", [BIG + 1, 1, 1]),
    ("UInt64", [2**64 - 1, N, 2**63], "maximum", "UInt64", [2**64 - 1, 2**64 - 1, 2**63]),
    # medians of ids at 2**53 +- 1 and int64's bounds
    ("int64", [BIG - 1, BIG + 1], "median", "float64", [BIG]),
    ("int64", [2**63 - 1, 2**63 - 3], "median", "int64", [2**63 - 2]),
    ("int64", [-2**63, -2**63 + 1], "median", "object", [Decimal(-2**63) + Decimal("0.5")]),
    ("Int64", [2**63 - 1, N], "median", "Int64", [2**63 - 1]),
    ("arrow int64", ODD_IDS_BLANK, "median", "object", [Decimal(BIG + 1) + Decimal("0.5")]),
    # decimals float64 cannot hold
    ("decimals", LONG, "sum", "object", [Decimal("12345678901234567.79")]),
    ("decimals", LONG_BLANK, "mean", "object", [Decimal("6172839450617283.895")]),
    ("decimals", LONG_BLANK, "median", "object", [Decimal("6172839450617283.895")]),
    # wide decimals (thousands of digits) and whole ones past float64's range, exactly
    ("decimals", WIDE_BLANK, "mean", "object", [WIDE_MEAN]),
    ("decimals", WIDE_BLANK, "median", "object", [WIDE_MEAN]),
    ("decimals", WIDE_BLANK, "average", "object", [WIDE_BLANK[0], WIDE_MEAN, WIDE_BLANK[2]]),
    ("decimals", [Decimal("1.5E+3000"), N, Decimal("2E+3000")], "mean", "object", [Decimal("1.75E+3000")]),
    ("decimals", [Decimal("1E+3000"), N, Decimal("2E+3000"), Decimal("4E+3000")], "median", "object",
     [Decimal("2E+3000")]),
    # short decimals: Decimals compute in decimal however few their places
    ("decimals", [Decimal("1.5"), N, Decimal("2.25")], "mean", "object", [Decimal("1.875")]),
    ("decimals", [Decimal("0.10"), N, Decimal("0.20")], "sum", "object", [Decimal("0.30")]),
    # SQL results by the column view's rule
    ("int64", SMALL, SQL_SUM, "int64", [12]),
    ("Int64", SMALL_BLANK, SQL_SUM, "int64", [12]),
    ("int64", SMALL, SQL_X, "int64", SMALL),
    ("Int64", SMALL_BLANK, SQL_X, "float64", SMALL_BLANK),
    ("int64", SMALL, SQL_AVG, "float64", [3.0]),
    ("int64", SMALL, SQL_LITERAL, "object", [Decimal("1.5")] * 4),  # the engine's decimal, as it computed it
    ("int64", EVEN_IDS, SQL_SUM, "int64", [2 * BIG + 4]),
    ("Int64", EVEN_IDS_BLANK, SQL_SUM, "int64", [2 * BIG + 4]),
    ("Int64", EVEN_IDS_BLANK, SQL_X, "Int64", EVEN_IDS_BLANK),
    ("object", [2**64, N, 5], SQL_X, "object", [2**64, N, 5]),
    ("object", [2**64, N, 5], SQL_SUM, "object", [2**64 + 5]),
    ("decimals", LONG_BLANK, SQL_SUM, "object", [Decimal("12345678901234567.79")]),
    ("decimals", LONG_BLANK, SQL_X, "object", LONG_BLANK),
    ("decimals", [Decimal("1.5"), N, Decimal("-0.25")], "select x * 2 as s from t", "object",
     [Decimal("3.0"), N, Decimal("-0.50")]),
    ("decimals", [Decimal("0.10"), N, Decimal("0.20")], "select sum(x) + 0.01 as s from t", "object",
     [Decimal("0.31")]),
]


@pytest.mark.parametrize("kind,values,how,result_kind,expected", TABLE,
                         ids=[f"{how} of {kind} {str(values)[:80]}" for kind, values, how, *_ in TABLE])
def test_a_result_takes_the_kind_that_follows_its_column(engine, step, kind, values, how, result_kind, expected):
    result = run(engine, step, how, column(kind, values))
    assert str(result.dtype) == result_kind
    assert same_values(result, expected), list(result)
    if result_kind == "object":  # exact values, each of them held exactly
        assert all(isinstance(v, (int, Decimal)) for v in result if not pd.isna(v))


# Groups of ids for medians: an even one whose midpoint is a half, one of a
# blank only, one of a single id, an odd one reaching int64's bounds, and the
# group of a blank key.
GROUPS = (["a", "a", "a", "b", "b", "c", "d", "d", "d", N],
          [BIG + 1, BIG + 2, N, N, N, 2**63 - 1, 5, -2**63, 7, BIG - 1])
# ... and groups whose medians float64 holds each (2**53 + 4, 2**53 + 8)
HELD_GROUPS = (["a", "a", "b", "a"], [BIG + 2, BIG + 6, BIG + 8, BIG + 4])


def exact_medians(keys, values):
    import statistics
    from fractions import Fraction

    groups = {}
    for k, v in zip(keys, values):
        groups.setdefault(k, []).append(v)
    order = sorted((k for k in groups if k is not None)) + ([None] if None in groups else [])
    present = [[Fraction(v) for v in groups[k] if v is not None] for k in order]
    return [statistics.median(p) if p else None for p in present]


@pytest.mark.parametrize("kind", ["int64", "Int64", "arrow int64"])
@pytest.mark.parametrize("groups,result_kinds", [(GROUPS, ("object",)), (HELD_GROUPS, ("float64", "Float64"))],
                         ids=["halves", "held"])
def test_group_medians_of_ids_are_exact_in_every_group(engine, step, kind, groups, result_kinds):
    from fractions import Fraction

    keys, values = groups
    if kind == "int64":  # no blank: the rows of a blank leave
        keys, values = zip(*[(k, v) for k, v in zip(keys, values) if v is not None])
    frame = pd.DataFrame({"g": list(keys), "x": column(kind, list(values))})
    result = engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=["g"],
                                         GROUP_BY_AGG_DICT={"x": ["sum", "median", "mean"]}))
    medians = result["x_median"]
    assert str(medians.dtype) == (result_kinds[0] if kind == "int64" else result_kinds[-1])
    got = [None if pd.isna(v) else Fraction(v) for v in medians]
    assert got == exact_medians(keys, values)
    assert [None if pd.isna(k) else k for k in result["g"]] == sorted(set(keys) - {None}) + [None] * (None in keys)
