"""Columns of short Decimals (money: 2 to 4 places) compute in decimal on every
route, as Python's decimal computes them: float64 "holds" 0.10 but adds it in
binary (0.1 + 0.2 is 0.30000000000000004 there)."""
import base64
import decimal
import statistics
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from native_paths import formulas_native

MONEY = [Decimal("0.10"), Decimal("0.20"), Decimal("19.99"), None]


def kinds():
    objects = pd.Series(MONEY, dtype=object)
    return {"objects": objects, "Arrow decimal128": objects.astype(pd.ArrowDtype(pa.decimal128(10, 2)))}


def money_of_kind(values, kind, arrow=pa.decimal128(38, 6)):
    """The Decimals (blanks as None) held as objects, Arrow decimals, a category of Decimals or a category of
    Arrow decimals."""
    column = pd.Series(values, dtype=object)
    if kind.startswith("Arrow"):
        column = column.astype(pd.ArrowDtype(arrow))
    return column.astype("category") if kind.endswith("category") else column


MONEY_KINDS = ["objects", "Arrow decimal128", "category", "Arrow category"]


def plain(values):
    return [None if pd.isna(v) else v for v in values]


def exact(values):
    """The values with their kinds and digits, places included (blanks as None)."""
    return [v if v is None else (type(v).__name__, str(v)) for v in plain(values)]


def b64(text):
    return base64.b64encode(text.encode()).decode()


D = Decimal
CASES = [
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] * 3"}, "f",
     [D("0.30"), D("0.60"), D("59.97"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] - 0.1"}, "f",
     [D("0.00"), D("0.10"), D("19.89"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "IF(ISBLANK(col[x]), 1, col[x] * 3)"}, "f",
     [D("0.30"), D("0.60"), D("59.97"), 1]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "SUM(col[x], 1)"}, "f",
     [D("1.10"), D("1.20"), D("20.99"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] + 0.5"}, "f",
     [D("0.60"), D("0.70"), D("20.49"), None]),
    # a number keeps the places it is written with
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] * 2.50"}, "f",
     [D("0.2500"), D("0.5000"), D("49.9750"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] + 1.000"}, "f",
     [D("1.100"), D("1.200"), D("20.990"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "IF(ISBLANK(col[x]), 0, col[x] * 2.50)"}, "f",
     [D("0.2500"), D("0.5000"), D("49.9750"), 0]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "SUM(col[x], 1.50)"}, "f",
     [D("1.60"), D("1.70"), D("21.49"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "MAX(col[x], 1.50)"}, "f",
     [D("1.50"), D("1.50"), D("19.99"), None]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["max"]}}, "x_max", [D("0.20"), D("19.99")]),
    # a quotient at its inputs' places at least, as the language's decimal divides their total
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] + 0.3"}, "f",
     [D("0.40"), D("0.50"), D("20.29"), None]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["sum"]}}, "x_sum", [D("0.30"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["mean"]}}, "x_mean", [D("0.15"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["median"]}}, "x_median",
     [D("0.15"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["min"]}}, "x_min", [D("0.10"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["first"]}}, "x_first", [D("0.10"), D("19.99")]),
    ("RUN_SQL", {"CODE_BLOCK": b64("select g, sum(x) as s from t group by g order by g"), "TABLE_NAME": "t"}, "s",
     [D("0.30"), D("19.99")]),
    ("RUN_SQL", {"CODE_BLOCK": b64("select x * 3 as s from t order by g, x nulls last"), "TABLE_NAME": "t"}, "s",
     [D("0.30"), D("0.60"), D("59.97"), None]),
]


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("step_type, params, column, want", CASES,
                         ids=[f"{c[0]} {list(c[1].values())[-1]}" for c in CASES])
def test_money_computes_in_decimal(engine, step, kind, step_type, params, column, want):
    data = pd.DataFrame({"x": kinds()[kind], "g": [1, 1, 2, 2]})
    out = engine.run_step(data, step(step_type, **params))[column]
    assert exact(out) == exact(want)


# whole amounts keep their places: 1.00 is money, not the whole number 1
WHOLE = [D("1.00"), D("5"), D("20.00"), None]
WHOLE_FORMULAS = [  # the formula, each amount's result by the language's decimal, the blank row's
    ("col[x] * 3", lambda v: v * 3, None),
    ("col[x] - 1", lambda v: v - 1, None),
    ("SUM(col[x], 1)", lambda v: v + 1, None),
    ("col[x] * 1E+2", lambda v: v * D("1E+2"), None),
    ("IF(col[x] > 0, col[x], 0)", lambda v: v, 0),
    ("IF(ISBLANK(col[x]), 0, col[x] * 3)", lambda v: v * 3, 0),
    ("IF(FACT(0) > 0, col[x] * 3, 0)", lambda v: v * 3, None),
]


def whole_kinds():
    objects = pd.Series(WHOLE, dtype=object)
    return {"objects": objects, "Arrow decimal128": objects.astype(pd.ArrowDtype(pa.decimal128(10, 2))),
            "objects, no blank": pd.Series(WHOLE[:3], dtype=object)}


@pytest.mark.parametrize("kind", list(whole_kinds()))
@pytest.mark.parametrize("native", ["1", "0"], ids=["native", "interpreted"])
@pytest.mark.parametrize("formula, fn, blank", WHOLE_FORMULAS, ids=[f for f, _, _ in WHOLE_FORMULAS])
def test_whole_amounts_compute_as_decimals(engine, monkeypatch, kind, native, formula, fn, blank):
    monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
    column = whole_kinds()[kind]
    data = pd.DataFrame({"x": column})
    want = [blank if v is None else fn(v) for v in plain(column)]
    out = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    assert exact(out) == exact(want)
    previewed = [engine.instant_eval(formula, data, i) for i in range(len(data))]
    assert exact(previewed) == exact(want)


@pytest.mark.parametrize("kind", list(whole_kinds())[:2])
def test_steps_over_whole_amounts_keep_their_places(engine, kind):
    column = whole_kinds()[kind]
    values = plain(column)
    data = pd.DataFrame({"x": column, "g": [1, 1, 2, 2]})
    out = engine.run_step(data.copy(), step_of("GROUP_BY", COLUMN_LIST=["g"],
                                        GROUP_BY_AGG_DICT={"x": ["sum", "min", "max", "mean"]}))
    with decimal.localcontext(decimal.Context(prec=60)):
        assert exact(out["x_sum"]) == exact([values[0] + values[1], values[2]])
        assert exact(out["x_mean"]) == exact([(values[0] + values[1]) / 2, values[2]])
    assert exact(out["x_min"]) == exact([min(values[:2]), values[2]])
    assert exact(out["x_max"]) == exact([max(values[:2]), values[2]])
    kept = engine.run_step(data.copy(), step_of("RUN_FILTER", FILTER_EXPRESSION="x > 2"))["x"]
    assert exact(kept) == exact(values[1:3])
    filled = engine.run_step(data.copy(), step_of("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                           HANDLE_MISSING_CUSTOM_VALUE="7", COLUMN_LIST=["x"]))["x"]
    assert exact(filled[:3]) == exact(values[:3]) and isinstance(filled[3], Decimal) and filled[3] == 7
    ordered = engine.run_step(data.copy(), step_of("SORT", COLUMN_LIST=["x"], ASCENDING_LIST=[False]))["x"]
    assert exact(ordered) == exact([values[2], values[1], values[0], None])


def near(got, want):
    """Whether a summary is the exact value `want` (a Fraction, None for a blank) as
    its Decimal writes it: to its last place, the nearest, or exactly where it ends."""
    if want is None:
        return pd.isna(got)
    if isinstance(got, float):
        return got == float(want)
    return isinstance(got, Decimal) and abs(Fraction(got) - want) <= Fraction(10) ** got.as_tuple().exponent / 2


@settings(max_examples=40, deadline=None)
@given(values=st.lists(st.one_of(st.none(), st.decimals(min_value=-10**9, max_value=10**9, places=2),
                                 st.decimals(min_value=-1, max_value=1, places=4),
                                 st.decimals(min_value=-10**15, max_value=10**15, places=12)),  # long decimals
                       min_size=1, max_size=12),
       custom=st.sampled_from(["7", "-0.00", "2.500", "1E+2", "12345678901234567890123"]),
       kind=st.sampled_from(["objects", "Arrow decimal128", "category"]))
def test_summaries_and_fills_of_money_are_their_exact_values(W, values, custom, kind):
    """GROUP_BY's mean, median, min and max, and the average, least, greatest and
    custom fills of money (Decimal objects, Arrow decimals, a category of them),
    against the exact statistics of its values."""
    assume(any(v is not None for v in values))  # (a column of blanks only holds no money)
    column = pd.Series(values, dtype=object)
    if kind == "Arrow decimal128":
        column = column.astype(pd.ArrowDtype(pa.decimal128(38, 12)))
    elif kind == "category":
        column = column.astype("category")
    read = [None if pd.isna(v) else v for v in column.astype(object)]  # the values as the column holds them
    groups = [i % 3 for i in range(len(values))]
    data = pd.DataFrame({"x": column, "g": groups})
    out = W().run_step(data.copy(), step_of("GROUP_BY", COLUMN_LIST=["g"],
                                               GROUP_BY_AGG_DICT={"x": ["mean", "median", "min", "max"]}))
    for g, mean, median, low, high in zip(out["g"], out["x_mean"], out["x_median"], out["x_min"], out["x_max"]):
        present = [v for v, k in zip(read, groups) if k == g and v is not None]
        exact = [Fraction(v) for v in present]
        assert near(mean, statistics.mean(exact) if exact else None)
        assert near(median, statistics.median(exact) if exact else None)
        if present:
            assert low == min(present) and high == max(present)
    present = [Fraction(v) for v in read if v is not None]
    for technique, want in [("average", statistics.mean(present)), ("minimum", min(present)),
                            ("maximum", max(present))]:
        filled = W().run_step(data.copy(), step_of("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique,
                                                      COLUMN_LIST=["x"]))["x"]
        assert all(near(f, want if v is None else Fraction(v)) for f, v in zip(filled.astype(object), read)), technique
    filled = W().run_step(data.copy(), step_of("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                                  HANDLE_MISSING_CUSTOM_VALUE=custom, COLUMN_LIST=["x"]))["x"]
    assert [Fraction(f) for f in filled.astype(object)] == [Fraction(Decimal(custom)) if v is None else Fraction(v)
                                                            for v in read]


def step_of(step_type, **params):
    from korvantacore.steps import Step, StepParam, StepType

    return Step(getattr(StepType, step_type), {getattr(StepParam, k): v for k, v in params.items()})


def test_the_average_fill_of_money_is_a_decimal(engine, step):
    data = pd.DataFrame({"x": pd.Series([D("0.10"), D("0.20"), None], dtype=object)})
    out = engine.run_step(data, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]))["x"]
    assert exact(out) == exact([D("0.10"), D("0.20"), D("0.15")])


money = st.decimals(min_value=-10**6, max_value=10**6, places=2, allow_nan=False, allow_infinity=False)
# whole amounts as money writes them (5.00, 120.0) or with an exponent (1E+2), beside amounts with places
whole_money = st.builds(lambda whole, places: D(whole).quantize(D(1).scaleb(-places)),
                        st.integers(-10**6, 10**6), st.integers(0, 3))
exponent_money = st.builds(lambda digits, exponent: D(digits).scaleb(exponent), st.integers(-999, 999),
                           st.integers(1, 3))
any_money = st.one_of(money, whole_money, exponent_money)


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.none(), any_money), min_size=1, max_size=8), factor=st.one_of(money, whole_money))
def test_money_arithmetic_is_pythons_decimal(W, step, values, factor):
    # a column of Decimals with places computes in decimal whatever amounts it holds
    assume(any(v is not None and v.as_tuple().exponent < 0 for v in values))
    engine = W()
    data = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    out = engine.run_step(data, step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                     FORMULA_EXPRESSION=f"col[x] * {factor} + col[x]"))["f"]
    context = decimal.Context(prec=60)
    want = [None if v is None else context.add(context.multiply(v, factor), v) for v in values]
    assert exact(out) == exact(want)


@st.composite
def written_numbers(draw):
    """The text of a number as a formula may write it: places with trailing
    zeros, an exponent, a sign (1.50, 2.500, 1E+2, 0.0, -0.00)."""
    digits = str(draw(st.integers(0, 10**6)))
    places = draw(st.integers(0, 4))
    digits = digits.rjust(places + 1, "0")
    text = digits if places == 0 else f"{digits[:-places]}.{digits[-places:]}"
    if draw(st.booleans()) and places == 0 or draw(st.integers(0, 4)) == 0:
        text += f"E{draw(st.integers(-3, 3)):+d}"
    return draw(st.sampled_from(["", "-"])) + text


OPERATORS = {"+": decimal.Context.add, "-": decimal.Context.subtract, "*": decimal.Context.multiply}


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.none(), any_money), min_size=1, max_size=6), number=written_numbers(),
       op=st.sampled_from(list(OPERATORS)), number_first=st.booleans(), row_by_row=st.booleans(),
       kind=st.sampled_from(["objects", "Arrow decimal128"]))
def test_a_written_number_beside_money_is_pythons_decimal_of_its_text(W, step, values, number, op, number_first,
                                                                     row_by_row, kind):
    # Decimals written with no places at all are whole numbers, a case of their own
    assume(any(v is not None and v.as_tuple().exponent < 0 for v in values))
    column = pd.Series(values, dtype=object)
    if kind == "Arrow decimal128":
        column = column.astype(pd.ArrowDtype(pa.decimal128(12, 2)))
    expression = f"({number}) {op} col[x]" if number_first else f"col[x] {op} ({number})"
    # FACT has no whole-column form: the formula runs row by row
    formula = f"IF(FACT(0) > 0, {expression}, 0)" if row_by_row else expression
    out = W().run_step(pd.DataFrame({"x": column}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                          FORMULA_EXPRESSION=formula))["f"]
    context, written = decimal.Context(prec=60), Decimal(number)
    # the values as the column holds them (Arrow's at its two places)
    want = [None if v is None else
            OPERATORS[op](context, written, v) if number_first else OPERATORS[op](context, v, written)
            for v in plain(column)]
    assert exact(out) == exact(want), formula


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("decimals_left", [True, False], ids=["Decimals left", "Decimals right"])
def test_a_decimal_key_meets_a_float_key_as_decimals(engine, step, kind, decimals_left):
    from korvantacore.wire_base import InMemoryConnConf

    money = pd.DataFrame({"k": kinds()[kind], "a": [1, 2, 3, 4]})
    floats = pd.DataFrame({"k": [0.1, 19.99, 5.0, float("nan")], "b": ["x", "y", "z", "w"]})
    left, right = (money, floats) if decimals_left else (floats, money)
    out = engine.run_step(left, step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="k",
                                     RIGHT_KEY_COLUMN_NAME="k", JOIN_TECHNIQUE="inner",
                                     JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False))
    rows = sorted((str(k), a, b) for k, a, b in zip(out["k"], out["a"], out["b"]) if not pd.isna(k))
    want_k = ["0.10", "19.99"] if decimals_left else ["0.1", "19.99"]
    assert rows == sorted(zip(want_k, [1, 3], ["x", "y"]))


@pytest.mark.parametrize("kind", list(kinds()))
def test_dates_and_interpolation_of_money_follow_their_floats(engine, step, kind):
    """A Decimal counts the nanoseconds of its whole part as its float does; the polynomial fill computes its
    curve in float64 and keeps the Decimals there."""
    pytest.importorskip("scipy")  # pandas' polynomial fill computes with SciPy
    values = [D("1.00"), D("2.00"), None, D("4.00"), D("-2.25"), D("6.00")]
    money = pd.Series(values, dtype=object)
    if kind != "objects":
        money = money.astype(kinds()[kind].dtype)
    floats = pd.Series([float("nan") if v is None else float(v) for v in values])
    dates = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="DateTime")
    assert list(engine.run_step(pd.DataFrame({"x": money}), dates)["x"]) == \
        list(engine.run_step(pd.DataFrame({"x": floats}), dates)["x"])
    fill = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["x"])
    got = engine.run_step(pd.DataFrame({"x": money}), fill)["x"]
    want = engine.run_step(pd.DataFrame({"x": floats}), fill)["x"]
    assert [str(v) for v in got[[0, 1, 3, 4, 5]]] == ["1.00", "2.00", "4.00", "-2.25", "6.00"]
    assert isinstance(got[2], Decimal) and float(got[2]) == pytest.approx(want[2], rel=1e-12)


PAST = 12345678901234567890
IDS = [9007199254740993, 1, -9007199254740995]


@pytest.mark.parametrize("kind, values", [
    ("whole Decimals", pd.Series([D(PAST), D(1), D(-PAST)], dtype=object)),
    ("whole Decimals with a blank", pd.Series([D(PAST), None, D(-PAST)], dtype=object)),
    ("Python ints", pd.Series([PAST, 1, -PAST], dtype=object)),
    ("Int64 with a blank", pd.Series([IDS[0], None, IDS[2]], dtype="Int64")),
])
@pytest.mark.parametrize("formula, op", [("col[x] + 0.5", lambda v: v + D("0.5")), ("col[x] * 1.5", lambda v: v * D("1.5")),
                                         ("0.25 - col[x]", lambda v: D("0.25") - v)])
def test_whole_numbers_past_floats_beside_a_float_compute_in_decimal(engine, step, kind, values, formula, op):
    out = engine.run_step(pd.DataFrame({"x": values}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                            FORMULA_EXPRESSION=formula))["f"]
    want = [None if pd.isna(v) else op(D(int(v))) for v in values]
    assert [None if pd.isna(v) else D(v) for v in out] == want
    assert all(isinstance(v, Decimal) for v in out if not pd.isna(v))


@pytest.mark.parametrize("kind", ["object ints", "Decimals", "Int64", "float64", "Arrow int64"])
def test_the_average_fill_past_a_float_total_is_the_exact_mean_rounded_once(engine, step, kind):
    from fractions import Fraction

    values = [3645771126918973 + i for i in (0, 1, 2, -1, -3, 5, 2)]  # whole within 2**53, their total past it
    rows = [*values[:3], None, *values[3:]]
    column = {"object ints": lambda: pd.Series(rows, dtype=object),
              "Decimals": lambda: pd.Series([v if v is None else D(v) for v in rows], dtype=object),
              "Int64": lambda: pd.Series(rows, dtype="Int64"),
              "float64": lambda: pd.Series(rows, dtype="float64"),
              "Arrow int64": lambda: pd.Series(rows, dtype=pd.ArrowDtype(pa.int64()))}[kind]()
    out = engine.run_step(pd.DataFrame({"x": column}),
                          step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]))["x"]
    mean = Fraction(sum(values), len(values))
    if kind == "Decimals":  # a mean of Decimals is a Decimal, as near the exact mean as its digits go
        assert isinstance(out.iloc[3], D) and abs(Fraction(out.iloc[3]) - mean) < Fraction(1, 10**15)
    else:
        assert Fraction(out.iloc[3]) == Fraction(float(mean))


@pytest.mark.parametrize("kind", list(kinds()))
def test_money_reopens_in_its_kind(kind, tmp_path):
    import step_sweep

    frame = pd.DataFrame({"x": kinds()[kind]})
    back = step_sweep.reopened(frame, str(tmp_path))["x"]
    assert back.dtype == frame["x"].dtype
    assert [repr(v) for v in plain(back)] == [repr(v) for v in plain(frame["x"])]


places_money = st.builds(lambda digits, places: Decimal(digits).scaleb(-places),
                         st.integers(-10**12, 10**12), st.integers(0, 4))


minus_zeros = st.builds(lambda places: Decimal((1, (0,), -places)), st.integers(0, 4))


@settings(max_examples=40, deadline=None)
@given(rows=st.lists(st.tuples(st.one_of(st.none(), st.just(float("nan")), places_money, minus_zeros),
                               st.integers(0, 3)),
                     min_size=1, max_size=12))
def test_group_sums_of_money_are_pandas_decimal_sums(W, step, decimal_reading, rows):
    """Reference: pandas' own group sums of the same Decimals (the language's decimal, digit for digit), whole
    ones (a NUMERIC(p,0) of cents) as much as money with places."""
    values = [v for v, _ in rows]
    data = pd.DataFrame({"x": pd.Series(values, dtype=object), "g": [g for _, g in rows]})
    out = W().run_step(data, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["sum"]}))
    with decimal.localcontext(decimal.Context(prec=60)):
        want = data.groupby("g").x.sum()
    assert [str(v) for v in out["x_sum"]] == [str(Decimal(v)) for v in want]


@pytest.fixture(scope="module", params=["in place", "from texts"])
def decimal_reading(request):
    """Decimals read natively from the decimal module's own value, or from each one's text (as on a build whose
    objects are not read in place): both give the same answers."""
    from korvantacore import wrangle2

    wrangle2._read_decimals_from_texts(request.param == "from texts")
    yield request.param
    wrangle2._read_decimals_from_texts(False)


def test_decimals_of_the_c_module_are_read_in_place():
    pytest.importorskip("_decimal")
    from korvantacore import wrangle2

    texts = not wrangle2._read_decimals_from_texts(False)  # (a module fixture may read them from texts)
    try:
        assert wrangle2._read_decimals_from_texts(False)
    finally:
        wrangle2._read_decimals_from_texts(texts)


# Decimals on both sides of what scaled 128-bit integers hold (19 digits in one word, 20 in two, 38 and past), zeros
# of either sign, exponents near and far, and Decimals that are no numbers, beside None and NaN blanks
edge_money = st.builds(lambda digits, exponent, negative: Decimal((negative, tuple(map(int, str(digits))), exponent)),
                       st.one_of(st.integers(0, 10**6), st.integers(0, 10**40),
                                 st.sampled_from([0, 10**19 - 1, 10**19, 10**38 - 1, 10**38])),
                       st.one_of(st.integers(-6, 2), st.integers(-60, 60),
                                 st.sampled_from([-999999, 999999, 999999999, -999999999])),
                       st.booleans())
odd_cells = st.sampled_from([None, float("nan"), Decimal("NaN"), Decimal("-sNaN"), Decimal("Infinity"),
                             Decimal("-Infinity")])
edge_numbers = st.one_of(written_numbers(), st.sampled_from(["9999999999999999999", "10000000000000000000.5",
                                                             "-0.00", "0E-50", "1E+40", "-12345678901234567890.12"]))


def floored_remainder(context, a, b):
    """a % b as the language computes it for ints and floats: the divisor's sign, a zero's too (-1.5 % inf is
    inf)."""
    r = context.remainder(a, b)
    if r and r.is_signed() != b.is_signed():
        r = context.add(r, b)
    return r.copy_sign(b) if not r else r


EDGE_OPERATORS = {**OPERATORS, "%": floored_remainder}


EXACT = decimal.Context(prec=17200, rounding=decimal.ROUND_HALF_EVEN, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                        traps=[decimal.Inexact, decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow])


def exactly(op, a, b):
    """a <op> b as the language's decimal gives it exactly (an error where it can't)."""
    return EDGE_OPERATORS[op](EXACT.copy(), a, b)


def by_zero(op, divisor):
    """Whether a division's divisor is a zero: its row is blank (money holds no infinity; floats give inf or
    NaN there)."""
    return op in ("/", "//", "%") and isinstance(divisor, Decimal) and divisor.is_finite() and divisor.is_zero()


def division_context(values):
    """The context a division of money takes: the most digits of its finite Decimals, 28 at least."""
    digits = max(len(d.as_tuple().digits) for d in values if isinstance(d, Decimal) and d.is_finite())
    return decimal.Context(prec=max(28, digits), Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


@settings(max_examples=80, deadline=None)
@given(values=st.lists(st.one_of(edge_money, odd_cells, places_money), min_size=1, max_size=8),
       number=edge_numbers, op=st.sampled_from([*EDGE_OPERATORS, "/"]), number_first=st.booleans(),
       native=st.booleans())
def test_money_beside_a_number_at_the_edges_of_native_decimals(W, step, decimal_reading, values, number, op,
                                                              number_first, native):
    """Reference: the language's decimal, exactly (a division to the most digits of the column's values and the
    number, 28 at least); each Decimal NaN a blank as pandas reads it, and a step that cannot give every result
    exactly fails."""
    assume(any(isinstance(v, Decimal) and v.is_finite() and v.as_tuple().exponent < 0 for v in values))
    # the number the formula writes: an int literal is the language's int (-0 is 0), a float the decimal written
    written = Decimal(int(number)) if number.lstrip("-").isdigit() else Decimal(number)
    compute = lambda a, b: exactly(op, a, b)
    if op == "/":
        compute = division_context([*values, written]).divide
    expression = f"({number}) {op} col[x]" if number_first else f"col[x] {op} ({number})"
    run = lambda: W().run_step(pd.DataFrame({"x": pd.Series(values, dtype=object)}),
                               step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression))["f"]
    with formulas_native(native):
        try:
            want = [None if not isinstance(v, Decimal) or v.is_nan() or by_zero(op, v if number_first else written)
                    else compute(written, v) if number_first else compute(v, written) for v in values]
        except decimal.DecimalException:
            with pytest.raises(Exception):
                run()
            return
        assert exact(run()) == exact(want), expression


@settings(max_examples=80, deadline=None)
@given(rows=st.lists(st.tuples(st.one_of(edge_money, odd_cells, places_money), st.one_of(edge_money, odd_cells, places_money)),
                     min_size=1, max_size=8),
       op=st.sampled_from(["+", "-", "*", "/", "SQUARE", "ADD", "SUBTRACT", "MULTIPLY", "DIVIDE"]),
       native=st.booleans())
def test_money_beside_money_at_the_edges_of_native_decimals(W, step, decimal_reading, rows, op, native):
    """col[x] <op> col[y] (the operator or its function), and SQUARE(col[x]), over two columns of money.
    Reference: the language's decimal, exactly (a division to the most digits of either column's values, 28 at
    least); each Decimal NaN a blank as pandas reads it, and a step that cannot give every result exactly fails."""
    functions = {"ADD": "+", "SUBTRACT": "-", "MULTIPLY": "*", "DIVIDE": "/"}
    function, op = (op, functions[op]) if op in functions else (None, op)
    x, y = ([r[k] for r in rows] for k in (0, 1))
    # (where a row fails, a function computes in float64 and says so: its finite amounts compute exactly)
    assume(not function or all(not isinstance(v, Decimal) or v.is_finite() for v in x + y))
    if op == "SQUARE":  # (a signalling NaN stops the interpreter's SQUARE, as it stops POWER)
        y = x
        assume(not any(isinstance(v, Decimal) and v.is_snan() for v in x))
    assume(all(any(isinstance(v, Decimal) and v.is_finite() and v.as_tuple().exponent < 0 for v in c) for c in (x, y)))
    expression = ("SQUARE(col[x])" if op == "SQUARE" else f"{function}(col[x], col[y])" if function
                  else f"col[x] {op} col[y]")
    frame = pd.DataFrame({"x": pd.Series(x, dtype=object), "y": pd.Series(y, dtype=object)})
    run = lambda: W().run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression))["f"]
    blank = lambda v: not isinstance(v, Decimal) or v.is_nan()
    with formulas_native(native), decimal.localcontext(EXACT):
        try:
            divide = division_context(x + y).divide
            want = [None if blank(a) or blank(b) or by_zero(op, b) else a ** 2 if op == "SQUARE"
                    else divide(a, b) if op == "/"
                    else exactly(op, a, b) for a, b in zip(x, y)]
        except decimal.DecimalException:
            with pytest.raises(Exception):
                run()
            return
        assert exact(run()) == exact(want), expression


COMPARISONS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
               ">=": lambda a, b: a >= b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}
# Decimals of up to 38 digits and near exponents (natively), and past them (pandas' own comparison)
far_money = st.builds(lambda digits, exponent, negative: Decimal((negative, tuple(map(int, str(digits))), exponent)),
                      st.one_of(st.integers(0, 10**6), st.integers(0, 10**38 - 1), st.integers(10**38, 10**45)),
                      st.one_of(st.integers(-4, 0), st.integers(-40, 40), st.sampled_from([-999999, 999999])),
                      st.booleans())
written = st.one_of(st.integers(-10**6, 10**6), st.integers(-2**63 + 1, 2**63 - 1),
                    st.floats(allow_nan=False, allow_infinity=False),
                    st.builds(lambda c, p: float(Decimal(c).scaleb(-p)), st.integers(-10**8, 10**8), st.integers(0, 4)))


def kept_rows(engine, step, column, query):
    out = engine.run_step(pd.DataFrame({"x": column, "i": range(len(column))}),
                          step("RUN_FILTER", FILTER_EXPRESSION=query))
    return list(out["i"])


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.none(), places_money, far_money), min_size=1, max_size=10),
       number=written, op=st.sampled_from(list(COMPARISONS)),
       others=st.lists(st.one_of(st.integers(-5, 5), st.floats(-5, 5)), max_size=2))
def test_filters_of_decimals_compare_as_pythons_decimal(W, step, decimal_reading, values, number, op, others):
    """Reference: the language's own comparison of each Decimal with the decimal of the number's text (19.99 is
    the decimal 19.99); a blank is kept only by !=, as pandas compares objects. Ints or floats among the
    Decimals, Decimals past 38 digits or far apart take pandas' own comparison."""
    values = values + others
    if not any(isinstance(v, Decimal) and v.as_tuple().exponent < 0 for v in values):
        values.append(Decimal("0.01"))  # money has places (whole Decimals are read as whole numbers)
    column = pd.Series(values, dtype=object)
    # a float among Decimals is read as the decimal it is written as
    read = [Decimal(repr(v)) if isinstance(v, float) else v for v in values]
    text = repr(number)
    written = Decimal(text)
    for query, test in ((f"x {op} {text}", lambda v: COMPARISONS[op](v, written)),
                        (f"{text} {op} x", lambda v: COMPARISONS[op](written, v))):
        want = [i for i, v in enumerate(read) if (op == "!=" if v is None else test(v))]
        assert kept_rows(W(), step, column, query) == want, query


# amounts of 0 to 6 places, and the texts a filter writes them with
six_places = st.builds(lambda digits, places: Decimal(digits).scaleb(-places), st.integers(-10**9, 10**9),
                       st.integers(0, 6))


@settings(max_examples=30, deadline=None)
@given(values=st.lists(st.one_of(st.none(), six_places), min_size=1, max_size=8),
       picked=st.lists(st.integers(0, 7), min_size=1, max_size=3), op=st.sampled_from(list(COMPARISONS)),
       kind=st.sampled_from(MONEY_KINDS), partitions=st.sampled_from([0, 2]))
def test_a_number_written_in_a_filter_is_the_decimal_of_its_text(W, step, dd, values, picked, op, kind, partitions):
    """Reference: Python's decimal, each number the decimal its text writes (the column's own amounts written
    out, so that equal rows exist), through the native plan, pandas' query (a test of texts beside it, a list of
    numbers) and Dask partitions; a blank is kept only by != and not in."""
    import dask

    assume(any(v is not None and v.as_tuple().exponent < 0 for v in values))
    numbers = [values[i % len(values)] or Decimal("0.10") for i in picked]
    texts = [f"{n:f}" if n.as_tuple().exponent < 0 else f"{n:f}.0" for n in numbers]
    data = pd.DataFrame({"x": money_of_kind(values, kind), "t": "a", "i": range(len(values))})
    cases = [(f"x {op} {texts[0]}", lambda v: COMPARISONS[op](v, numbers[0]), op == "!="),
             (f"{texts[0]} {op} x and t == 'a'", lambda v: COMPARISONS[op](numbers[0], v), op == "!="),
             (f"x in [{', '.join(texts)}]", lambda v: v in numbers, False),
             (f"x not in [{', '.join(texts)}]", lambda v: v not in numbers, True)]
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(data, npartitions=partitions) if partitions else data
        for query, test, blank in cases:
            want = [i for i, v in enumerate(values) if (blank if v is None else test(v))]
            out = W().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=query))
            assert list((out.compute() if partitions else out)["i"]) == want, query


@settings(max_examples=30, deadline=None)
@given(values=st.lists(st.one_of(st.none(), six_places), min_size=1, max_size=6), pick=st.integers(0, 5),
       op=st.sampled_from(list(COMPARISONS)), kind=st.sampled_from(MONEY_KINDS))
def test_a_number_written_in_a_formula_comparison_is_the_decimal_of_its_text(W, step, dd, values, pick, op, kind):
    """A formula's comparison of money with a written number, as its filter reads it: over whole columns, inside
    IF natively and row by row, in the preview and on Dask partitions. Reference: Python's decimal, the number
    the decimal of its text; a blank compares as NaN does (unequal to everything)."""
    import dask

    assume(any(v is not None and v.as_tuple().exponent < 0 for v in values))
    number = values[pick % len(values)] or Decimal("0.10")
    text = f"{number:f}" if number.as_tuple().exponent < 0 else f"{number:f}.0"
    data = pd.DataFrame({"x": money_of_kind(values, kind)})
    holds = [op == "!=" if v is None else COMPARISONS[op](v, number) for v in values]
    cases = {f"col[x] {op} {text}": holds, f"IF(col[x] {op} {text}, 1, 0)": [int(h) for h in holds],
             f"IF(FACT(0) > 0, IF(col[x] {op} {text}, 1, 0), 0)": [int(h) for h in holds]}
    for formula, want in cases.items():
        run = lambda frame: W().run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))
        assert [bool(v) for v in run(data)["f"]] == [bool(v) for v in want], formula
        assert [bool(W().instant_eval(formula, data, i)) for i in range(len(values))] == [bool(v) for v in want]
        with dask.config.set({"dataframe.convert-string": False}):
            lazy = run(dd.from_pandas(data, npartitions=2))["f"].compute()
        assert [bool(v) for v in lazy] == [bool(v) for v in want], formula


@settings(max_examples=40, deadline=None)
@given(coefficients=st.lists(st.one_of(st.none(), st.integers(-10**38 + 1, 10**38 - 1), st.integers(-999, 999)),
                             min_size=1, max_size=8),
       scale=st.integers(0, 12), number=written, op=st.sampled_from(list(COMPARISONS)))
def test_filters_of_arrow_decimals_compare_as_pythons_decimal(W, step, coefficients, scale, number, op):
    values = [None if c is None else Decimal((c < 0, tuple(map(int, str(abs(c)))), -scale)) for c in coefficients]
    column = pd.Series(pa.array(values, type=pa.decimal128(38, scale)), dtype=pd.ArrowDtype(pa.decimal128(38, scale)))
    written = Decimal(repr(number))  # the decimal of the text the filter writes
    want = [i for i, v in enumerate(values) if (op == "!=" if v is None else COMPARISONS[op](v, written))]
    assert kept_rows(W(), step, column, f"x {op} {number!r}") == want


@settings(max_examples=40, deadline=None)
@given(coefficients=st.lists(st.one_of(st.none(), st.integers(-10**38 + 1, 10**38 - 1), st.integers(-999, 999)),
                             min_size=1, max_size=8),
       scale=st.integers(1, 12), width=st.sampled_from(["decimal128", "decimal256", "dictionary"]),
       formula=st.sampled_from(["col[x] * 3", "col[x] + col[x]", "ISBLANK(col[x])", "SUM(col[x], 1)",
                                "IF(FACT(0) > 0, col[x] - 1, 0)"]))
def test_formulas_of_arrow_decimals_are_those_of_their_decimals(W, step, coefficients, scale, width, formula):
    """An Arrow decimal column computes as the column of the Decimals pyarrow
    itself reads from it (each at its scale, blanks NaN), on every route."""
    values = [None if c is None else Decimal((c < 0, tuple(map(int, str(abs(c)))), -scale)) for c in coefficients]
    type_ = pa.decimal128(38, scale) if width == "decimal128" else pa.decimal256(76, scale)
    array = pa.array(values, type=type_)
    if width == "dictionary":
        array = array.dictionary_encode()
    column = pd.Series(array, dtype=pd.ArrowDtype(array.type))
    objects = pd.Series(array.to_pylist(), dtype=object)
    run = lambda x: W().run_step(pd.DataFrame({"x": x}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                             FORMULA_EXPRESSION=formula))["f"]
    assert exact(run(column)) == exact(run(objects)), formula


@pytest.mark.parametrize("column", [
    pd.Series([D("19.99"), D("-0.000"), None, D("500.0001")], dtype=pd.ArrowDtype(pa.decimal256(76, 4))),
    pd.Series([D(10**60) + D("0.5"), D("19.99"), None, D("-0.00")], dtype=pd.ArrowDtype(pa.decimal256(76, 2))),
    pd.Series([D("19.99"), 3, 2.5, None, float("nan"), D("-0.00")], dtype=object),
    pd.Series([D("NaN"), D("19.99"), None], dtype=object),
], ids=["decimal256", "decimal256 past 128 bits", "Decimals beside ints and floats", "a Decimal NaN"])
@pytest.mark.parametrize("query", ["x == 0", "x > 19.99", "x != 19.99 and x < 500", "-1 < x <= 500"])
def test_filters_of_other_decimal_columns_are_pandas_own(engine, step, column, query):
    frame = pd.DataFrame({"x": column})
    try:
        # the number as the decimal its text writes
        want = list(frame.astype({"x": object}).query(query.replace("19.99", "@written"),
                                                      local_dict={"written": D("19.99")}).index)
    except decimal.InvalidOperation:  # a Decimal NaN has no order
        with pytest.raises(decimal.InvalidOperation):
            engine.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=query))
        return
    assert list(engine.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=query)).index) == want


# a branch, a fill or an empty value's stand-in that is a number of the
# formula beside money: the decimal it is written as, on every route
PICKED = [Decimal("1.50"), Decimal("5.00"), None, Decimal("-0.25")]
PICKS = [  # the formula, the column it gives
    ("IF(col[x] > 1, col[x], 1.000)", [D("1.50"), D("5.00"), D("1.000"), D("1.000")]),
    ("col[x] if col[x] > 1 else 1.000", [D("1.50"), D("5.00"), D("1.000"), D("1.000")]),
    ("IF(ISBLANK(col[x]), 2.5, col[x] * 2)", [D("3.00"), D("10.00"), D("2.5"), D("-0.50")]),
    ("IF(ISBLANK(col[x]), 0, col[x])", [D("1.50"), D("5.00"), 0, D("-0.25")]),  # a whole number stays one
    ("IFNA(col[x], 1.000)", [D("1.50"), D("5.00"), D("1.000"), D("-0.25")]),
    ("REPLACE_EMPTY_NUM(col[x], 2.50)", [D("1.50"), D("5.00"), D("2.50"), D("-0.25")]),
    ("IF(FACT(0) > 0, IF(col[x] > 1, col[x], 1.000), 0)", [D("1.50"), D("5.00"), D("1.000"), D("1.000")]),
]


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("native", ["1", "0"], ids=["native", "interpreted"])
@pytest.mark.parametrize("formula, want", PICKS, ids=[f for f, _ in PICKS])
def test_a_number_picked_beside_money_is_its_written_decimal(engine, dd, monkeypatch, kind, native, formula, want):
    import dask

    monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
    objects = pd.Series(PICKED, dtype=object)
    column = objects if kind == "objects" else objects.astype(pd.ArrowDtype(pa.decimal128(10, 2)))
    data = pd.DataFrame({"x": column})
    out = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    assert exact(out) == exact(want)
    assert exact([engine.instant_eval(formula, data, i) for i in range(len(data))]) == exact(want)
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = engine.run_step(dd.from_pandas(data, npartitions=2),
                               step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))
        assert exact(lazy["f"].compute()) == exact(want)


@pytest.mark.parametrize("native", [True, False], ids=["native", "interpreted"])
@pytest.mark.parametrize("formula, divide", [
    ("(-12345678901234567890.12) / col[x]", lambda v, n: n / v),
    ("DIVIDE(-12345678901234567890.12, col[x])", lambda v, n: n / v),
    ("col[x] / (-12345678901234567890.12)", lambda v, n: v / n),
])
@pytest.mark.parametrize("kind", ["objects", "Arrow decimal128"])
def test_money_divided_beside_a_long_written_number_is_its_written_decimal(W, step, native, formula, divide, kind):
    """A number of the formula that a float does not hold (its float is ...567168) divides as the decimal it
    is written as, natively too (the native division read the float's own value)."""
    values = [D("-0.41"), D("-15046.00"), D("2.50"), None]
    column = pd.Series(values, dtype=object)
    if kind != "objects":
        column = column.astype(pd.ArrowDtype(pa.decimal128(12, 2)))
    with formulas_native(native):
        out = W().run_step(pd.DataFrame({"x": column}),
                           step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    with decimal.localcontext(decimal.Context(prec=28)):
        want = [None if v is None else divide(v, D("-12345678901234567890.12")) for v in values]
    assert exact(out) == exact(want)


# row functions of money, computed natively over a pandas frame's columns:
# the partitions of a Dask frame give the very same Decimals, blanks as blanks
ROW_CALLS = ["AVERAGE(col[x], col[y], 0.125)", "MEDIAN(col[x], col[y])", "MAX(col[x], col[y])",
             "SUMSQ(col[x], col[y])", "FLOOR(col[x], 0.25)", "SUM(col[x], col[y])", "PRODUCT(col[x], col[y])",
             "VAR(col[x], col[y], 2.50)", "VARP(col[x], col[y])", "STDEV(col[x], col[y])",
             "STDEVP(col[x], col[y], -3)"]


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("formula", ROW_CALLS)
def test_row_functions_of_money_on_dask_partitions(engine, dd, kind, formula):
    import dask

    x = pd.Series(MONEY * 2, dtype=object)
    y = pd.Series([D("3.333"), None, D("-0.07"), D("2"), D("0.10"), D("1E+2"), D("-19.990"), D("5.5")], dtype=object)
    data = pd.DataFrame({"x": x, "y": y} if kind == "objects" else
                        {c: v.astype(pd.ArrowDtype(pa.decimal128(12, 3))) for c, v in {"x": x, "y": y}.items()})
    want = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    assert any(isinstance(v, Decimal) for v in want) and any(pd.isna(v) for v in want)
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = engine.run_step(dd.from_pandas(data, npartitions=3),
                               step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))
        assert exact(lazy["f"].compute()) == exact(want)


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("formula", ["ISBLANK(col[x])", "ISBLANK(col[x]) | ISBLANK(col[y])"])
def test_blanks_of_money_on_dask_partitions(engine, dd, kind, formula):
    import dask

    x = pd.Series(MONEY * 2, dtype=object)
    y = x.shift(1)
    data = pd.DataFrame({"x": x, "y": y} if kind == "objects" else
                        {c: v.astype(pd.ArrowDtype(pa.decimal128(12, 3))) for c, v in {"x": x, "y": y}.items()})
    want = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    assert want.tolist() == (data.x.isna() | (data.y.isna() if "col[y]" in formula else False)).tolist()
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = engine.run_step(dd.from_pandas(data, npartitions=3),
                               step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))
        assert lazy["f"].compute().tolist() == want.tolist()


@pytest.mark.parametrize("custom, want", [("1.000", D("1.000")), ("2.5", D("2.5")), (2.5, D("2.5")), ("7", 7)])
def test_the_custom_fill_of_money_is_its_written_decimal(engine, custom, want):
    data = pd.DataFrame({"x": pd.Series(PICKED, dtype=object)})
    out = engine.run_step(data, step_of("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                        HANDLE_MISSING_CUSTOM_VALUE=custom, COLUMN_LIST=["x"]))["x"]
    assert exact(out[[0, 1, 3]]) == exact([PICKED[0], PICKED[1], PICKED[3]])
    assert isinstance(out[2], Decimal) and out[2] == want and str(out[2]) == str(D(want))


# ids past 2**53 beside a blank keep every digit where IF picks them beside a number of the formula
ID_PICKS = [9007199254740993, None, 5, -9007199254740995]


@pytest.mark.parametrize("kind", ["Int64", "objects", "Arrow int64", "whole Decimals", "Arrow decimal128(20,0)"])
@pytest.mark.parametrize("formula, pick", [
    ("IF(col[x] > 5, col[x] * 2, 0)", lambda v: v * 2 if v is not None and v > 5 else 0),
    ("IF(col[x] > 1, col[x], 1.000)", lambda v: v if v is not None and v > 1 else 1.0),
    ("IF(ISBLANK(col[x]), 0, col[x] * 3)", lambda v: 0 if v is None else v * 3),
])
def test_ids_picked_by_if_keep_their_digits(engine, kind, formula, pick):
    objects = pd.Series(ID_PICKS, dtype=object)
    column = {"Int64": objects.astype("Int64"), "objects": objects,
              "Arrow int64": objects.astype(pd.ArrowDtype(pa.int64())),
              "whole Decimals": pd.Series([None if v is None else D(v) for v in ID_PICKS], dtype=object),
              "Arrow decimal128(20,0)": pd.Series([None if v is None else D(v) for v in ID_PICKS], dtype=object)
              .astype(pd.ArrowDtype(pa.decimal128(20, 0)))}[kind]
    data = pd.DataFrame({"x": column})
    out = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
    assert [v if isinstance(v, float) else int(v) for v in out] == [pick(v) for v in ID_PICKS]
    assert [v if isinstance(v, float) else int(v) for v in (engine.instant_eval(formula, data, i)
                                                            for i in range(len(data)))] == [pick(v) for v in ID_PICKS]


def _formula_natively(native, run):
    with formulas_native(native):
        return run()


ORDERINGS = {k: COMPARISONS[k] for k in ("<", "<=", ">", ">=")}


@settings(max_examples=80, deadline=None)
@given(values=st.lists(st.one_of(st.none(), st.just(float("nan")), places_money, edge_money,
                                 odd_cells.filter(lambda v: not (isinstance(v, Decimal) and v.is_snan()))),
                       min_size=1, max_size=8),
       bound=st.one_of(st.integers(-10**6, 10**6), st.sampled_from(["0.5", "19.99", "-2.25", "0.1", "1E+40"]),
                       st.none()),
       op=st.sampled_from(list(ORDERINGS)), then=st.sampled_from(["col[x]", "1", "1.000", "2.50"]),
       otherwise=st.sampled_from(["col[x]", "0", "1.000", "-7"]), native=st.booleans())
def test_if_over_a_money_comparison_is_pythons_decimal(W, step, decimal_reading, values, bound, op, then, otherwise,
                                                       native):
    """Reference: the language's comparison of each Decimal with the decimal of the number's text (a blank holds
    none), each branch the cell (a blank as NaN), the int as written, or the decimal of the written float."""
    assume(any(isinstance(v, Decimal) and v.is_finite() and v.as_tuple().exponent < 0 for v in values))
    if bound is None:  # an amount of the column itself, written out
        amounts = [v for v in values if isinstance(v, Decimal) and v.is_finite() and -40 < v.as_tuple().exponent < 0]
        assume(amounts)
        bound = f"{amounts[0]:f}"
    expression = f"IF(col[x] {op} {bound}, {then}, {otherwise})"
    run = lambda: W().run_step(pd.DataFrame({"x": pd.Series(values, dtype=object)}),
                               step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression))["f"]
    number = Decimal(bound)  # the decimal of the text the formula writes

    def branch(text, v):
        return v if text == "col[x]" else \
            int(text) if "." not in text else Decimal(text)

    cells = [v if isinstance(v, Decimal) and not v.is_nan() else None for v in values]  # a Decimal NaN a blank
    holds = [v is not None and ORDERINGS[op](v, number) for v in cells]
    want = [branch(then if h else otherwise, v) for h, v in zip(holds, cells)]
    got = exact(_formula_natively(native, run))
    # the rows that take the column's cells; the numbers' kinds as the other route gives them
    column = [i for i, h in enumerate(holds) if (then if h else otherwise) == "col[x]"]
    assert [got[i] for i in column] == [exact(want)[i] for i in column], expression
    assert got == exact(_formula_natively(not native, run)), expression


@pytest.mark.parametrize("divisor", [3, -3, 7, -1])
def test_mod_of_money_by_a_whole_number_is_the_floored_remainder(W, step, divisor):
    values = [Decimal("-7.25"), None, Decimal("-0.00"), Decimal("6.00"), float("nan"), Decimal("12345678901234567890.1")]
    out = W().run_step(pd.DataFrame({"x": pd.Series(values, dtype=object)}),
                       step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=f"MOD(col[x], {divisor})"))["f"]
    context = decimal.Context(prec=60)
    want = [floored_remainder(context, v, Decimal(divisor)) if isinstance(v, Decimal) else None for v in values]
    assert exact(out) == exact(want)


def wrangle_module():
    import korvantacore.wrangle

    return korvantacore.wrangle


SIGNED_MONEY = pd.Series([D("1.50"), D("-5.25"), D("19.99"), None], dtype=object)
FUNCTIONS_AND_OPERATORS = [  # a catalogue function, the operator it computes as, each amount's result
    ("ADD(col[x], 0.25)", "col[x] + 0.25", lambda v: v + D("0.25")),
    ("ADD(0.25, col[x])", "0.25 + col[x]", lambda v: D("0.25") + v),
    ("SUBTRACT(col[x], 0.25)", "col[x] - 0.25", lambda v: v - D("0.25")),
    ("SUBTRACT(1, col[x])", "1 - col[x]", lambda v: 1 - v),
    ("MULTIPLY(col[x], 0.5)", "col[x] * 0.5", lambda v: v * D("0.5")),
    ("DIVIDE(col[x], 2)", "col[x] / 2", lambda v: v / 2),
    ("DIVIDE(col[x], 0.3)", "col[x] / 0.3", lambda v: v / D("0.3")),
    ("DIVIDE(4, col[x])", "4 / col[x]", lambda v: 4 / v),
    ("MOD(col[x], 2.5)", "col[x] % 2.5", lambda v: floored_remainder(decimal.Context(), v, D("2.5"))),
    ("MOD(col[x], -2.5)", "col[x] % -2.5", lambda v: floored_remainder(decimal.Context(), v, D("-2.5"))),
    ("REMAINDER(7.5, col[x])", "7.5 % col[x]", lambda v: floored_remainder(decimal.Context(), D("7.5"), v)),
    ("QUOTIENT(col[x], 2.5)", "col[x] // 2.5",
     lambda v: (v / D("2.5")).to_integral_value(rounding=decimal.ROUND_FLOOR)),
    ("QUOTIENT(col[x], -0.4)", "col[x] // -0.4",
     lambda v: (v / D("-0.4")).to_integral_value(rounding=decimal.ROUND_FLOOR)),
]


@pytest.mark.parametrize("native", ["1", "0"], ids=["native", "interpreted"])
@pytest.mark.parametrize("formula, operator, fn", FUNCTIONS_AND_OPERATORS,
                         ids=[f for f, _, _ in FUNCTIONS_AND_OPERATORS])
def test_functions_compute_money_as_their_operators(engine, monkeypatch, native, formula, operator, fn):
    monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
    data = pd.DataFrame({"x": SIGNED_MONEY})
    want = [None if v is None else fn(v) for v in plain(SIGNED_MONEY)]

    def run(f):
        return engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=f))["f"]

    assert exact(run(formula)) == exact(run(operator)) == exact(want)
    previewed = [engine.instant_eval(formula, data, i) for i in range(len(data))]
    assert exact(previewed) == exact(want)
    # inside IF over a test of no column, row by row
    in_if = f"IF(FACT(0) > 0, {formula}, 0)"
    assert exact(run(in_if)) == exact(want)
    assert wrangle_module()._last_formula_path() == "rows"
    assert exact([engine.instant_eval(in_if, data, i) for i in range(len(data))]) == exact(want)


@pytest.mark.parametrize("kind", list(kinds()) + ["long decimals"])
@pytest.mark.parametrize("function, fn", [("ADD", lambda a, b: a + b), ("SUBTRACT", lambda a, b: a - b),
                                          ("MULTIPLY", lambda a, b: a * b)])
def test_row_by_row_arithmetic_of_money_is_exact(engine, kind, function, fn):
    """Row by row (inside IF), as over whole columns: each number of the formula is its written decimal."""
    x = (pd.Series([D("123456789012345678.123456789012345678"), D("-0.05"), None], dtype=object)
         if kind == "long decimals" else kinds()[kind])
    data = pd.DataFrame({"x": x})
    for formula, number in ((f"IF(col[x] > 1, {function}(col[x], 0.25), 0)", "0.25"),
                            (f"IF(FACT(0) > 0, {function}(col[x], 1.5), 0)", "1.5")):
        with decimal.localcontext(prec=80):
            want = [fn(v, D(number)) if v is not None and ("FACT" in formula or v > 1) else
                    None if "FACT" in formula else 0 for v in plain(x)]  # a blank is no number above 1
        got = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
        assert exact(got) == exact(want), formula
        assert exact([engine.instant_eval(formula, data, i) for i in range(len(data))]) == exact(want), formula


ROUNDINGS = [  # a function of money, each amount's result by the language's decimal, the routes that give it
    ("TRUNC(col[x], 1)", lambda v: v.quantize(D("0.1"), rounding=decimal.ROUND_DOWN), ["columns"]),
    ("FLOOR(col[x], 0.5)", lambda v: (v / D("0.5")).to_integral_value(rounding=decimal.ROUND_FLOOR) * D("0.5"),
     ["columns", "rows", "preview"]),
    ("CEILING(col[x], 0.05)", lambda v: (v / D("0.05")).to_integral_value(rounding=decimal.ROUND_CEILING) * D("0.05"),
     ["columns", "rows", "preview"]),
    ("SQRT(col[x])", lambda v: None if v < 0 else v.sqrt(), ["columns"]),
    ("HYPOT(col[x], 0.5)", lambda v: (v * v + D("0.25")).sqrt(), ["columns", "rows", "preview"]),
]


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("formula, fn, routes", ROUNDINGS, ids=[f for f, _, _ in ROUNDINGS])
def test_roundings_and_roots_of_money_are_decimals(engine, kind, formula, fn, routes):
    # the row's forms of TRUNC and SQRT are the language's int and float ones
    column = SIGNED_MONEY if kind == "objects" else SIGNED_MONEY.astype(pd.ArrowDtype(pa.decimal128(10, 2)))
    data = pd.DataFrame({"x": column})
    want = [None if v is None else fn(v) for v in plain(SIGNED_MONEY)]
    for route in routes:
        if route == "preview":
            got = [engine.instant_eval(formula, data, i) for i in range(len(data))]
        else:
            f = formula if route == "columns" else f"IF(FACT(0) > 0, {formula}, 0)"
            got = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=f))["f"]
        assert exact(got) == exact(want), route


@pytest.mark.parametrize("divisor", ["Infinity", "-Infinity"])
def test_the_floored_remainder_by_an_infinity_is_the_floats(engine, divisor):
    values = [D("-1.50"), D("1.50"), D("0.00"), D("-0.00")]
    data = pd.DataFrame({"x": pd.Series(values, dtype=object), "y": pd.Series([D(divisor)] * 4, dtype=object)})
    for formula, op in [("col[x] % col[y]", lambda a, b: a % b), ("col[x] // col[y]", lambda a, b: a // b)]:
        got = engine.run_step(data.copy(), step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]
        want = [op(float(v), float(divisor)) for v in values]
        assert [(float(g), np.copysign(1, float(g))) for g in got] == [(w, np.copysign(1, w)) for w in want], formula


# ---------------------------------------------------------------- Arrow decimals read from their buffers

# coefficients of a decimal128 column: short amounts, wide ones up to 38 digits, and the edges of one
# and two machine words and of the type itself, beside blanks
arrow_coefficients = st.lists(st.one_of(st.none(), st.integers(-999_999, 999_999), st.integers(-10**38 + 1, 10**38 - 1),
                                        st.sampled_from([0, 10**18 - 1, -(10**18), 2**63, -(2**63) - 1,
                                                         10**38 - 1, -(10**38) + 1])),
                              min_size=1, max_size=8)


def arrow_decimals(coefficients, scale, chunked):
    """A decimal128(38, scale) column of the coefficients at the scale; `chunked`: in two chunks, each a slice
    of a longer array (its values at an offset), as a concatenation or a reopened file gives them."""
    type_ = pa.decimal128(38, scale)
    values = [None if c is None else Decimal((c < 0, tuple(map(int, str(abs(c)))), -scale)) for c in coefficients]
    if not chunked:
        return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, type=type_))), values
    padded = pa.array([values[0], *values, None], type=type_)
    cut = len(values) // 2
    pieces = pa.chunked_array([padded.slice(1, cut), padded.slice(1 + cut, len(values) - cut)], type=type_)
    return pd.Series(pd.arrays.ArrowExtensionArray(pieces)), values


@settings(max_examples=80, deadline=None)
@given(coefficients=arrow_coefficients, scale=st.integers(0, 12), chunked=st.booleans(), number=edge_numbers,
       op=st.sampled_from(list(OPERATORS)), number_first=st.booleans())
def test_arrow_decimals_beside_a_number_are_pythons_decimal(W, step, coefficients, scale, chunked, number, op,
                                                           number_first):
    """Reference: the language's decimal, exactly, over the Decimals of the column at its scale (a blank NaN)."""
    column, values = arrow_decimals(coefficients, scale, chunked)
    written = Decimal(int(number)) if number.lstrip("-").isdigit() else Decimal(number)
    expression = f"({number}) {op} col[x]" if number_first else f"col[x] {op} ({number})"
    out = W().run_step(pd.DataFrame({"x": column}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                          FORMULA_EXPRESSION=expression))["f"]
    want = [None if v is None else exactly(op, written, v) if number_first else exactly(op, v, written)
            for v in values]
    if isinstance(out.dtype, pd.ArrowDtype):
        out, want = signless_zeros(out), signless_zeros(want)
    assert exact(out) == exact(want), expression


def signless_zeros(values):
    """The values with each zero's sign dropped, as an Arrow decimal holds them (it has no negative zero)."""
    return [v.copy_abs() if isinstance(v, Decimal) and v.is_zero() else v for v in plain(values)]


# ---------------------------------------------------------------- formulas over Arrow decimals give Arrow decimals

WIDE = decimal.Context(prec=200, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[decimal.Inexact])


def decimal_kind(width, precision, scale):
    return (pa.decimal128 if width == "decimal128" and precision <= 38 else pa.decimal256)(precision, scale)


def arrow_result(kernel, a, b):
    """The type Arrow's kernel gives a <kernel> b of two decimal types: the larger scale for + and -, their sum
    for *, digits for every value the types hold; None past 76 digits."""
    if kernel == "*":
        scale, precision = a.scale + b.scale, a.precision + b.precision + 1
    else:
        scale = max(a.scale, b.scale)
        precision = max(a.precision - a.scale, b.precision - b.scale) + scale + 1
    wide = pa.types.is_decimal256(a) or pa.types.is_decimal256(b) or precision > 38
    return None if precision > 76 else (pa.decimal256 if wide else pa.decimal128)(precision, scale)


def number_kind(text):
    """A number of the formula's own decimal type: its digits, its places as the scale."""
    t = Decimal(text).as_tuple()
    scale = -t.exponent
    return decimal_kind("decimal128", max(len(t.digits), scale), scale)


def round_result(t, places):
    """The type ROUND gives a decimal type at `places` (a carry may add a digit before them); None past 76 digits."""
    if t is None:
        return None
    up = places >= t.scale
    precision = t.precision + places - t.scale + (0 if up else 1)
    wide = pa.types.is_decimal256(t) or precision > 38
    return None if precision > 76 else (pa.decimal256 if wide else pa.decimal128)(precision, places)


def rounded(v, places):
    return v.quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_EVEN, context=decimal.Context(prec=200))


# each formula: its text over x, y and a number n; its value by the language's decimal; its type from x's, y's, n's
ARROW_FORMULAS = [
    ("col[x] + {n}", lambda x, y, n: WIDE.add(x, n), lambda x, y, n: arrow_result("+", x, n)),
    ("{n} - col[x]", lambda x, y, n: WIDE.subtract(n, x), lambda x, y, n: arrow_result("-", n, x)),
    ("col[x] * {n}", lambda x, y, n: WIDE.multiply(x, n), lambda x, y, n: arrow_result("*", x, n)),
    ("col[x] - col[y]", lambda x, y, n: WIDE.subtract(x, y), lambda x, y, n: arrow_result("-", x, y)),
    ("col[x] * col[y] + {n}", lambda x, y, n: WIDE.add(WIDE.multiply(x, y), n),
     lambda x, y, n: arrow_result("+", arrow_result("*", x, y) or pa.decimal256(76, 0), n)
     if arrow_result("*", x, y) else None),
    ("-col[x]", lambda x, y, n: WIDE.minus(x), lambda x, y, n: x),
    ("ABS(col[y] - {n})", lambda x, y, n: WIDE.abs(WIDE.subtract(y, n)), lambda x, y, n: arrow_result("-", y, n)),
    ("NEGATIVE(col[y])", lambda x, y, n: WIDE.minus(y), lambda x, y, n: y),
    ("ROUND(col[x], 2)", lambda x, y, n: rounded(x, 2), lambda x, y, n: round_result(x, 2)),
    ("ROUND(col[x] * {n}, 1)", lambda x, y, n: rounded(WIDE.multiply(x, n), 1),
     lambda x, y, n: round_result(arrow_result("*", x, n), 1) if arrow_result("*", x, n) else None),
]


@st.composite
def arrow_money(draw):
    """A decimal type of money (0 to 6 places) or whole amounts (up to 38 digits), and coefficients it holds."""
    width = draw(st.sampled_from(["decimal128", "decimal256", "dictionary"]))
    scale = draw(st.integers(0, 6))
    precision = draw(st.sampled_from([10, 18, 20, 38] + ([50, 76] if width != "decimal128" else [])))
    most = 10**precision - 1
    cells = st.one_of(st.none(), st.integers(-99999, 99999), st.integers(-most, most), st.sampled_from([most, -most]))
    return width, decimal_kind(width, precision, scale), cells


arrow_numbers = st.one_of(
    st.builds(lambda c, places: str(Decimal(c).scaleb(-places)), st.integers(-10**8, 10**8), st.integers(0, 6)),
    st.integers(-2**64, 2**64).map(str), st.sampled_from(["0", "-0.00", "19.99", "12345678901234567890123"]))


@settings(max_examples=40, deadline=None)
@given(x=arrow_money(), y=arrow_money(), data=st.data(), number=arrow_numbers,
       formula=st.sampled_from(ARROW_FORMULAS), blank_partition=st.booleans())
def test_formulas_over_arrow_decimals_give_arrow_decimals_of_their_exact_values(W, step, dd, x, y, data, number,
                                                                               formula, blank_partition):
    """+ - *, a sign, ABS, NEGATIVE and ROUND of Arrow decimal columns (decimal128, decimal256, a dictionary of
    either) and numbers written in the formula give an Arrow decimal column whose type follows from the operands'
    types alone, the same on the whole column, the preview of a row and each Dask partition (one of blanks only too);
    each value as the language's decimal computes it exactly, blanks blank. Past 76 digits: exact Decimals."""
    import dask

    text, value, kind = formula
    n = data.draw(st.integers(1, 6))
    rows = [(data.draw(x[2]), data.draw(y[2])) for _ in range(n)]
    if blank_partition:  # the first partition's rows all blank
        rows = [(None, None)] * n + rows

    def column(spec, cells):
        width, type_, _ = spec
        scale = type_.scale
        values = [None if c is None else Decimal((c < 0, tuple(map(int, str(abs(c)))), -scale)) for c in cells]
        array = pa.array(values, type=type_)
        if width == "dictionary":
            array = array.dictionary_encode()
        return pd.Series(pd.arrays.ArrowExtensionArray(array)), values

    (xs, xv), (ys, yv) = column(x, [r[0] for r in rows]), column(y, [r[1] for r in rows])
    expression = text.format(n=number if not number.startswith("-") else f"({number})")
    written = Decimal(number)
    want_kind = kind(x[1], y[1], number_kind(number))
    blank = lambda a, b: a is None and "col[x]" in text or b is None and "col[y]" in text
    want = [None if blank(a, b) else value(a, b, written) for a, b in zip(xv, yv)]
    frame = pd.DataFrame({"x": xs, "y": ys})
    formula_step = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression)
    out = W().run_step(frame.copy(), formula_step)["f"]
    if want_kind is None:
        assert out.dtype == object
        assert [None if pd.isna(v) else v for v in out] == want, expression
        return
    assert out.dtype == pd.ArrowDtype(want_kind), expression
    assert signless_zeros(out) == signless_zeros(want), expression
    assert all(v is None or v.as_tuple().exponent == -want_kind.scale for v in plain(out))
    at = len(rows) - 1
    shown = W().instant_eval(expression, frame, at)
    assert (None if pd.isna(shown) else shown) == want[at], expression
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = W().run_step(dd.from_pandas(frame, npartitions=2), formula_step)["f"]
        assert lazy.dtype == out.dtype, expression
        parts = [p.compute() for p in lazy.partitions]
    assert all(p.dtype == out.dtype for p in parts), expression
    assert signless_zeros(pd.concat(parts)) == signless_zeros(want), expression


MOST38 = 10**38 - 1


@pytest.mark.parametrize("formula, type_, values, want_type, want", [
    # a carry past the digits of the column's type
    ("ROUND(col[x], 1)", pa.decimal128(4, 2), ["99.99", "-99.99", "0.25", "0.35", "-0.05", None],
     pa.decimal128(4, 1), ["100.0", "-100.0", "0.2", "0.4", "0.0", None]),
    ("ROUND(col[x], 0)", pa.decimal128(38, 2), ["9" * 36 + ".99", "-2.50", None],
     pa.decimal128(37, 0), [str(10**36), "-2", None]),
    ("col[x] + col[x]", pa.decimal128(38, 0), [str(MOST38), str(-MOST38), None],
     pa.decimal256(39, 0), [str(2 * MOST38), str(-2 * MOST38), None]),
    ("col[x] - 1", pa.decimal256(76, 0), [str(-(10**76 - 1)), None], None, [str(-(10**76)), None]),
    ("col[x] * col[x]", pa.decimal128(38, 0), [str(MOST38), None], None, [str(MOST38**2), None]),
], ids=["ROUND's carry", "ROUND to whole", "past decimal128", "past decimal256 by one", "a product past 76 digits"])
def test_arrow_decimal_results_at_the_edges_of_their_types(engine, step, formula, type_, values, want_type, want):
    """Every value of the operands' types fits the result's type; past 76 digits, exact Decimals."""
    column = pd.Series(pd.arrays.ArrowExtensionArray(pa.array([v and Decimal(v) for v in values], type=type_)))
    out = engine.run_step(pd.DataFrame({"x": column}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                             FORMULA_EXPRESSION=formula))["f"]
    assert out.dtype == (object if want_type is None else pd.ArrowDtype(want_type))
    assert [None if pd.isna(v) else str(v) for v in out] == want


def test_formulas_over_arrow_decimals_keep_their_kind_through_a_saved_worksheet(tmp_path):
    """A worksheet's formula columns over Arrow decimals reopen, and its steps replay, as the kinds they were."""
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf

    frame = pd.DataFrame({"x": pd.Series([D("0.10"), D("19.99"), None], dtype=pd.ArrowDtype(pa.decimal128(10, 2))),
                          "b": pd.Series([D(MOST38), None, D(5)], dtype=pd.ArrowDtype(pa.decimal128(38, 0)))})
    formulas = {"f": "col[x] * 2.50 + 1", "g": "col[b] + col[b]", "h": "ROUND(col[x], 1)"}
    saving = WorksheetManager()
    assert saving.load(InMemoryConnConf(df=frame)).success
    steps = [Step(StepType.RUN_FORMULA, step_params={StepParam.NEW_COLUMN_NAME: name,
                                                     StepParam.FORMULA_EXPRESSION: formula})
             for name, formula in formulas.items()]
    assert all(r.status == "success" for r in saving.run_step_list(steps))
    made = saving.folio.df.copy()
    assert [str(made[c].dtype) for c in formulas] == ["decimal128(15, 4)[pyarrow]", "decimal256(39, 0)[pyarrow]",
                                                      "decimal128(10, 1)[pyarrow]"]
    path = str(tmp_path / "w.kvt")
    assert saving.save_folio(LocalFileConnConf(file_path=path)).success
    opening = WorksheetManager()
    assert opening.load_folio(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(opening.folio.df, made)
    assert all(r.status == "success" for r in opening.run_step_list(list(opening.folio.step_list[1:]),
                                                                    reset_steps=True))
    pd.testing.assert_frame_equal(opening.folio.df, made)


@settings(max_examples=60, deadline=None)
@given(coefficients=st.lists(st.one_of(st.none(), st.integers(-10**17, 10**17)), min_size=1, max_size=40),
       scale=st.integers(0, 6), more=st.integers(1, 12), cuts=st.lists(st.integers(0, 40), max_size=3),
       start=st.sampled_from([0, 1, 8, 13]))
def test_rounds_of_arrow_decimals_to_more_places_are_pythons_round(W, step, coefficients, scale, more, cuts, start):
    """ROUND to more places than the column's scale keeps each value, at the places asked, from any chunks of
    the column (each a slice of a longer array, at an offset or none, blanks anywhere). Reference: the
    language's round."""
    type_ = pa.decimal128(20, scale)
    values = [None if c is None else Decimal((c < 0, tuple(map(int, str(abs(c)))), -scale)) for c in coefficients]
    bounds = sorted({0, len(values), *(c for c in cuts if c < len(values))})
    # each piece sliced from its own array, held values after it in the same bytes of validity
    pieces = [pa.array([None] * start + values[a:b] + [Decimal(1)] * 9, type=type_).slice(start, b - a)
              for a, b in zip(bounds, bounds[1:])]
    column = pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(pieces, type=type_)))
    places = scale + more
    out = W().run_step(pd.DataFrame({"x": column}), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                          FORMULA_EXPRESSION=f"ROUND(col[x], {places})"))["f"]
    assert out.dtype == pd.ArrowDtype(pa.decimal128(20 + more, places))
    with decimal.localcontext(decimal.Context(prec=100)):
        want = [None if v is None else str(round(v, places)) for v in values]
    assert [None if pd.isna(v) else str(v) for v in out] == want


def as_written(number, form):
    """A number given to a step as a text, the float it reads as (whose shortest text is its decimal), a Decimal or
    an int (where it is whole)."""
    if form == "float" and Decimal(repr(float(number))) == Decimal(number):
        return float(number)
    if form == "Decimal":
        return Decimal(number)
    if form == "int" and Decimal(number) == Decimal(number).to_integral_value() and "E" not in number:
        return int(Decimal(number))
    return number


@settings(max_examples=80, deadline=None)
@given(coefficients=arrow_coefficients, scale=st.integers(0, 6), chunked=st.booleans(), pick=st.integers(0, 9),
       new=st.one_of(st.none(), written_numbers(), st.sampled_from(["0.001", "1E+40", "-12345678901234567890.5"])),
       forms=st.tuples(*[st.sampled_from(["text", "float", "Decimal", "int"])] * 2),
       category=st.sampled_from([None, "Arrow", "objects"]))
def test_updates_of_arrow_decimals_are_their_written_decimals(W, step, coefficients, scale, chunked, pick, new,
                                                              forms, category):
    """UPDATE_VALUES finds the rows holding the number written (19.99 is the decimal 19.99, not the float nearest
    it) and writes the new one as written: the column keeps its type where the type holds the new value (its places
    within the scale), else holds the exact Decimals as objects. So does a category of these Decimals, as Arrow
    decimals or objects. Reference: the language's decimal."""
    column, values = arrow_decimals(coefficients, scale, chunked)
    if category:
        column = (column if category == "Arrow" else column.astype(object)).astype("category")
    present = [v for v in values if v is not None]
    old = None if not present or pick >= 8 else str(present[pick % len(present)])
    frame = pd.DataFrame({"x": column})
    out = W().run_step(frame, step("UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=None if old is None else
                                   as_written(old, forms[0]), NEW_VALUE=None if new is None else as_written(new, forms[1])))
    assume(present)  # (a column of blanks only holds no Decimals)
    found = lambda v: v is None if old is None else v is not None and v == Decimal(old)
    want = [(None if new is None else Decimal(new)) if found(v) else v for v in values]
    got = [None if pd.isna(v) else v for v in out["x"].astype(object)]
    assert got == want
    wide = decimal.Context(prec=100)
    held = new is None or (Decimal(new) == Decimal(new).quantize(Decimal(1).scaleb(-scale), context=wide) and
                           abs(Decimal(new).scaleb(scale, context=wide)) < 10**38)
    if held or not any(found(v) for v in values):
        assert out["x"].dtype == column.dtype if not category else (
            isinstance(out["x"].dtype, pd.CategoricalDtype) and
            out["x"].dtype.categories.dtype == column.dtype.categories.dtype)


@settings(max_examples=60, deadline=None)
@given(coefficients=arrow_coefficients, scale=st.integers(0, 12), chunked=st.booleans(),
       groups=st.lists(st.integers(0, 3), min_size=8, max_size=8))
def test_group_sums_and_means_of_arrow_decimals_are_pythons_decimal(W, step, coefficients, scale, chunked, groups):
    """Reference: each group's sum as the language's decimal adds its Decimals from 0, digit for digit, and its
    mean the exact quotient, to its last place (NaN for a group of blanks only)."""
    column, values = arrow_decimals(coefficients, scale, chunked)
    assume(any(v is not None for v in values))
    keys = groups[:len(values)]
    out = W().run_step(pd.DataFrame({"x": column, "g": keys}),
                       step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["sum", "mean"]}))
    for g, total, mean in zip(out["g"], out["x_sum"], out["x_mean"]):
        present = [v for v, k in zip(values, keys) if k == g and v is not None]
        with decimal.localcontext(EXACT):
            assert str(total) == str(sum(present, Decimal(0)))
        assert near(mean, statistics.mean(Fraction(v) for v in present) if present else None)


@pytest.mark.parametrize("kind", ["Arrow dictionary"] + MONEY_KINDS)
@pytest.mark.parametrize("partitions", [0, 2])
@pytest.mark.parametrize("old, new, want", [(19.99, 0.5, D("0.5")), ("19.99", "0.1", D("0.1")), (19.99, 0.1, D("0.1")),
                                            (19.99, 0.15, D("0.15")), (0.1, None, None), (None, 0.15, D("0.15"))])
def test_an_update_of_money_finds_the_number_written(engine, step, dd, kind, partitions, old, new, want):
    """19.99 written beside money (Decimals, Arrow decimals, a category of either) is the decimal 19.99, found and
    replaced by the decimal written, in pandas and on Dask partitions."""
    import dask

    if kind == "Arrow dictionary":
        column = pd.Series(pd.arrays.ArrowExtensionArray(pa.array(MONEY, type=pa.decimal128(10, 2)).dictionary_encode()))
    else:
        column = money_of_kind(MONEY, kind, pa.decimal128(10, 2))
    data = pd.DataFrame({"x": column})
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(data, npartitions=partitions) if partitions else data
        out = engine.run_step(frame, step("UPDATE_VALUES", COLUMN_NAME="x", OLD_VALUE=old, NEW_VALUE=new))["x"]
        out = out.compute() if partitions else out
    found = (lambda v: v is None) if old is None else (lambda v: v == Decimal(str(old)))
    got = plain(out.astype(object))
    assert got == [want if found(v) else v for v in MONEY]
    assert all(isinstance(v, Decimal) for v in got if v is not None)
    if kind.endswith("category"):
        assert isinstance(out.dtype, pd.CategoricalDtype)


CATEGORY_COMPARISONS = [  # a formula comparing money with what it writes, each amount's answer (a blank's: None)
    ("col[x] == 19.99", lambda v: v == D("19.99"), False),
    ("col[x] > 19.99", lambda v: v > D("19.99"), False),
    ("col[x] != 0.1", lambda v: v != D("0.1"), True),
    ("IF(col[x] > 19.99, 1, 0)", lambda v: int(v > D("19.99")), 0),
    ("AND(col[x] > 1, col[x] < 600)", lambda v: D(1) < v < D(600), False),
    ("NOT(col[x] == 19.99)", lambda v: v != D("19.99"), True),
]


@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("kind", ["category", "Arrow category"])
@pytest.mark.parametrize("formula, fn, blank", CATEGORY_COMPARISONS, ids=[f for f, _, _ in CATEGORY_COMPARISONS])
def test_a_category_of_money_compares_with_the_number_written(engine, kind, ordered, formula, fn, blank):
    """Worked out once per category: each amount against the decimal written, and the column the step writes of
    the same amounts held as Decimals."""
    values = [D("19.99"), D("0.10"), None, D("500.00"), D("19.990"), D("-3")] * 4
    column = money_of_kind(values, kind, pa.decimal128(10, 3))
    column = column.astype(pd.CategoricalDtype(column.dtype.categories, ordered=ordered))

    def run(data):
        return engine.run_step(data, step_of("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))["f"]

    got = run(pd.DataFrame({"x": column}))
    assert list(got) == [blank if v is None else fn(v) for v in values]
    assert got.dtype == run(pd.DataFrame({"x": pd.Series(values, dtype=object)})).dtype
