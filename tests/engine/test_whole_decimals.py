"""A column of Decimals computes as Python's decimal computes, whole or not:
whole Decimals (a database's NUMERIC(p,0): ids, cents, 1E+25), Decimals of a
subclass, far exponents, on every route (whole-column, row by row, the
instant preview, Dask partitions), whatever decimal context the caller set.
The reference is Python's decimal in a context of its own, or exact integer
arithmetic, computed apart from the package."""
import decimal
import warnings
from decimal import Decimal as D

import pandas as pd
import pyarrow as pa
import pytest
dask = pytest.importorskip("dask")  # each property runs its Dask route too

from hypothesis import assume, given, settings
from hypothesis import strategies as st

# exact arithmetic for + - * and whole powers; a division to the widest operand's digits, 28 at least
EXACT = decimal.Context(prec=20000, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[decimal.InvalidOperation])


class Money(D):
    """A Decimal subclass, as an application's money type is."""


def divided(x, y, *widest):
    """A division to as many significant digits as the widest operand of the column has, 28 at least."""
    digits = max(28, *(len(v.as_tuple().digits) for v in (x, y, *widest)))
    return decimal.Context(prec=digits, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN).divide(x, y)


def floored(x, y):
    """MOD as the catalogue defines it: the remainder takes the divisor's sign, a zero one too (as floats' %)."""
    r = EXACT.remainder(x, y)
    if r == 0:
        return r.copy_sign(y)
    return EXACT.add(r, y) if (r < 0) != (y < 0) else r


OPERATIONS = {  # the formula of the column and a number, the reference of one cell
    "+": ("col[x] + {}", lambda x, n: EXACT.add(x, n)),
    "-": ("col[x] - {}", lambda x, n: EXACT.subtract(x, n)),
    "*": ("col[x] * {}", lambda x, n: EXACT.multiply(x, n)),
    "/": ("col[x] / {}", divided),
    "MOD": ("MOD(col[x], {})", floored),
}
ROUTES = {
    "columns": "{}",
    "rows": "IF(FACT(0) > 0, {}, 0)",  # FACT has no whole-column form: the formula runs row by row
}


def frame(values, kind="objects"):
    column = pd.Series(values, dtype=object)
    if kind == "arrow decimal128(38,0)":
        column = column.astype(pd.ArrowDtype(pa.decimal128(38, 0)))
    return pd.DataFrame({"x": column})


def formula(engine, step, df, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no float64 warning: Decimals compute as Decimals
        out = engine.run_step(df, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]
    return out.compute() if hasattr(out, "compute") else out


def exact(values):
    """Each value's type and digits (blanks None): 15 is not Decimal('15'), nor 1.5E+1."""
    return [None if v is None or (not isinstance(v, D) and pd.isna(v)) else (type(v).__name__, str(v))
            for v in values]


def want(values, op, number):
    present = [D(v) for v in values if v is not None]
    if op == "/":
        return [None if v is None else divided(D(v), D(number), *present) for v in values]
    fn = OPERATIONS[op][1]
    return [None if v is None else fn(D(v), D(number)) for v in values]


ids = st.integers(-2**63, 2**63 - 1).map(D)
far_whole = st.builds(lambda c, e: D(f"{c}E+{e}"), st.integers(1, 999), st.integers(20, 400))
money = st.builds(lambda c, p: D(c).scaleb(-p), st.integers(-10**12, 10**12), st.integers(0, 6))
cells = st.one_of(ids, far_whole, money, ids.map(Money), st.none())
numbers = st.sampled_from(["3", "0.5", "-7", "2.50", "0.01", "19.99", "-0.001"])


@settings(max_examples=60, deadline=None)
@given(values=st.lists(cells, min_size=1, max_size=6).filter(lambda vs: any(v is not None for v in vs)), op=st.sampled_from(list(OPERATIONS)), number=numbers,
       route=st.sampled_from(list(ROUTES)), kind=st.sampled_from(["objects", "arrow decimal128(38,0)"]))
def test_decimals_compute_as_pythons_decimal(W, step, values, op, number, route, kind):
    if kind != "objects":  # Arrow holds whole numbers of up to 38 digits
        values = [None if v is None else D(int(v.to_integral_value(context=EXACT)) % 10**37) for v in values]
    # (a quotient of operands past 28 digits keeps the widest operand's digits, which a row and a column differ on)
    assume(op != "/" or all(len(v.as_tuple().digits) <= 28 for v in values if v is not None))
    text = ROUTES[route].format(OPERATIONS[op][0].format(number))
    got = formula(W(), step, frame(values, kind), text)
    assert exact(got) == exact(want(values, op, number)), text


def test_whole_decimals_give_decimals_on_every_route(engine, step):
    import dask
    import dask.dataframe as dd

    values = [D(9007199254740993), D(4), None, D("1E+25"), D(12345678901234567891), D(2)]
    df = frame(values)
    for text, op, number in [("col[x] + 0.01", "+", "0.01"), ("col[x] / 2", "/", "2"), ("col[x] * 3", "*", "3"),
                             ("MOD(col[x], -3)", "MOD", "-3")]:
        reference = exact(want(values, op, number))
        assert exact(formula(engine, step, df, text)) == reference, text
        assert exact(engine.instant_eval(text, df, i) for i in range(len(values))) == reference, text
        # a partition of only small whole Decimals, one of a blank beside them
        for parts in (2, 3):
            with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
                got = formula(engine, step, dd.from_pandas(df, npartitions=parts, sort=False), text)
            assert exact(got) == reference, (text, parts)


past_28_digits = st.builds(lambda c, p: D(f"{c}E-{p}"), st.integers(10**29, 10**40), st.integers(0, 30))
PREVIEWED = ["col[x] * 3", "col[x] / 7", "col[x] + 0.01", "ROUND(col[x], 1)", "IF(col[x] > 1, col[x] - 0.5, 0)"]


def outcome(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return exact(fn())
    except Exception as e:  # noqa: BLE001 - the preview fails as the step does
        return type(e)


@settings(max_examples=30, deadline=None)
@given(values=st.lists(st.one_of(cells, past_28_digits, st.just(float("nan")), st.just(D("NaN"))), min_size=1,
                       max_size=8),
       fill=money, shown=st.lists(st.integers(0, 47), min_size=1, max_size=3), held=st.sampled_from(["objects",
                                                                                                   "category"]))
def test_the_preview_of_a_long_column_of_decimals_shows_the_steps_rows(W, step, values, fill, shown, held):
    """The preview reads only the rows that decide how the column computes (its widest value, its kinds of
    Decimal and blank, a row of each category...), wherever they lie: each row it shows is the step's."""
    df, engine = frame([fill] * (48 - len(values)) + values), W()
    if held == "category":
        df["x"] = df["x"].astype("category")
    for text in PREVIEWED:
        def step_rows():
            out = engine.run_step(df.copy(), step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]
            return [out.iloc[i] for i in shown]

        assert outcome(lambda: [engine.instant_eval(text, df, i) for i in shown]) == outcome(step_rows), text


LOADED_ROWS = 40_000  # long enough that what a preview finds over the column is kept with it
REMEMBERED = PREVIEWED + ["ROUND(col[x] * 3, 1)", "col[x] >= 100", "TEXT(col[x])", "col[x] - col[x]",
                          "IF(ISBLANK(col[x]), 1, col[x] * 2)", "MOD(col[x], 3)"]
odd_cells = st.one_of(cells, past_28_digits, st.integers(-2**63, 2**63 - 1),
                      st.sampled_from([float("nan"), pd.NA, D("NaN"), D("-Infinity"), D("sNaN"), Money("0.5")]))


@settings(max_examples=10, deadline=None)
@given(odd=st.lists(st.tuples(st.integers(0, LOADED_ROWS - 1), odd_cells), max_size=3),
       changed=st.tuples(st.integers(0, LOADED_ROWS - 1), odd_cells),
       shown=st.lists(st.integers(0, LOADED_ROWS - 1), min_size=1, max_size=2))
def test_the_preview_of_a_loaded_column_of_decimals_shows_the_steps_rows_again_and_after_a_change(
        W, step, odd, changed, shown):
    """A long column of Decimals each its own object, as a load gives money, with a few other cells (a blank of
    each kind, a wide or whole Decimal, a subclass's, one not finite, an int): the preview shows the step's row
    the first time, again (on a copy of the frame too) and after a cell changes in place."""
    values = [D(f"{i - LOADED_ROWS // 2}.{i % 100:02d}") for i in range(LOADED_ROWS)]
    for at, v in odd:
        values[at] = v
    df = pd.DataFrame({"x": pd.Series(values, dtype=object), "s": pd.Series(["a"] * LOADED_ROWS, dtype=object)})
    rows = sorted(set(shown + [at for at, _ in odd] + [changed[0]]))
    engine = W()

    def same_rows(text):
        def step_rows():
            out = engine.run_step(df.copy(), step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]
            return [out.iloc[i] for i in rows]

        want = outcome(step_rows)
        for of in (df, df.copy(), df):
            assert outcome(lambda: [engine.instant_eval(text, of, i) for i in rows]) == want, text

    for text in REMEMBERED:
        same_rows(text)
    df.iloc[changed[0], 0] = changed[1]
    for text in REMEMBERED:
        same_rows(text)


@pytest.mark.parametrize("ints", [  # (the last one decides how the column computes; its row is not shown)
    {3: 7, 11: -2},  # ints beside Decimals
    {5: 4, 9: 2**53 + 1},  # one float64 does not hold
    {6: 1, 30001: 2**63 - 1, 30002: -2**63},
    {12: 1, 8: 2**64},  # past int64
    {4: 10, 20000: None, 20001: float("nan"), 20002: pd.NA},
])
def test_the_preview_of_a_long_column_of_ints_and_decimals_shows_the_steps_rows(W, step, ints):
    values = [D(f"{i}.{i % 10}") if i % 2 else D(i) for i in range(LOADED_ROWS)]
    for at, v in ints.items():
        values[at] = v
    df, engine = frame(values), W()
    rows = sorted(set(list(ints)[:-1]) | {0, 1, LOADED_ROWS - 1})
    for text in REMEMBERED:
        def step_rows():
            out = engine.run_step(df.copy(), step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]
            return [out.iloc[i] for i in rows]

        want = outcome(step_rows)
        for _ in range(2):
            assert outcome(lambda: [engine.instant_eval(text, df, i) for i in rows]) == want, text


@pytest.mark.parametrize("column", ["alone", "beside texts"])
def test_what_a_preview_keeps_of_a_long_column_ends_with_the_frame(W, column):
    """The objects of a long column that a preview read are let go once its frame ends (not kept for later
    previews of a frame that is gone)."""
    import gc
    import weakref

    watched = Money("19.99")
    values = [D(f"{i}.25") for i in range(LOADED_ROWS)]
    values[7] = watched
    held = weakref.ref(watched)
    df = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    if column == "beside texts":
        df["s"] = pd.Series(["a"] * LOADED_ROWS, dtype=object)
    del values, watched
    assert W.instant_eval("col[x] * 3", df, 7) == D("59.97")
    assert W.instant_eval("col[x] * 3", df.copy(), 7) == D("59.97")
    del df
    gc.collect()
    assert held() is None


@pytest.mark.parametrize("how", ["mean", "median", "sum"])
def test_group_by_of_far_whole_decimals(engine, step, how):
    values = [D("1E+400"), D(2), None, D(3)]
    df = pd.DataFrame({"g": ["a"] * 4, "x": pd.Series(values, dtype=object)})
    out = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [how]}))[f"x_{how}"]
    present = [D("1E+400"), D(2), D(3)]
    reference = {"sum": EXACT.add(EXACT.add(present[0], present[1]), present[2]),
                 "mean": divided(EXACT.add(EXACT.add(present[0], present[1]), present[2]), D(3)),
                 "median": D(3)}[how]
    assert D(out.iloc[0]) == reference


def test_the_average_fill_of_far_whole_decimals(engine, step):
    values = [D("1E+400"), None, D(2)]
    out = engine.run_step(pd.DataFrame({"x": pd.Series(values, dtype=object)}),
                          step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]))["x"]
    assert out.iloc[1] == divided(EXACT.add(D("1E+400"), D(2)), D(2))


@pytest.mark.parametrize("text, reference", [
    ("POWER(col[x], 2)", [D("399.6001"), D("1.262155156777930192527968299765279684")]),
    ("col[x] ** 2", [D("399.6001"), D("1.262155156777930192527968299765279684")]),
    ("POWER(col[x], 3)", [EXACT.power(D("19.99"), 3), EXACT.power(D("1.123456789012345678"), 3)]),
    ("SQUARE(col[x])", [D("399.6001"), D("1.262155156777930192527968299765279684")]),
    ("ROUND(col[x], 1)", [D("20.0"), D("1.1")]),
    ("col[x] / 3", [divided(D("19.99"), D(3)), divided(D("1.123456789012345678"), D(3))]),
])
@pytest.mark.parametrize("route", list(ROUTES))
def test_powers_are_exact_and_no_step_reads_the_callers_context(engine, step, text, reference, route):
    df = frame([D("19.99"), D("1.123456789012345678")])
    for prec in (5, 28, 60):
        with decimal.localcontext(decimal.Context(prec=prec, rounding=decimal.ROUND_DOWN)):
            got = formula(engine, step, df, ROUTES[route].format(text))
            previewed = [engine.instant_eval(text, df, i) for i in range(2)]
        assert exact(got) == exact(reference), (text, prec)
        assert exact(previewed) == exact(reference), (text, prec)


@pytest.mark.parametrize("values", [
    [D("1E+30"), D("19.99"), D("0.05"), None],
    [D("1E+400"), D("-19.95"), None],
    [D(12345678901234567891), D("2.25")],
])
@pytest.mark.parametrize("route", list(ROUTES))
def test_round_of_decimals_gives_decimals(engine, step, values, route):
    got = formula(engine, step, frame(values), ROUTES[route].format("ROUND(col[x], 1)"))
    context = decimal.Context(prec=20000, rounding=decimal.ROUND_HALF_EVEN)
    assert exact(got) == exact([None if v is None else v.quantize(D("0.1"), context=context) for v in values])


rounding_cells = st.one_of(
    ids, far_whole, money, ids.map(Money), money.map(Money), st.none(),
    st.sampled_from([D("NaN"), D("0"), D("-0.00"), D("0E+5"), D("-0.004"), D("0.5"), D("-2.5"), D("0.05"),
                     D("9" * 38), D("-" + "9" * 36 + ".99"), D("1" + "0" * 38), D("1E-50"), D("-7E-400"),
                     D("123456789012345678901234567890.123456789")]))


@settings(max_examples=60, deadline=None)
@given(values=st.lists(rounding_cells, min_size=1, max_size=6).filter(lambda vs: any(v is not None for v in vs)),
       places=st.one_of(st.integers(-40, 40),
       st.sampled_from([-400, 400])), parts=st.integers(1, 3))
def test_round_of_decimals_is_pythons_round(W, step, dd, values, places, parts):
    """ROUND(col, d) of Decimals (whole and with places, a subclass, far exponents, NaN, signed zeros, blanks,
    partitions of blanks only) is each Decimal quantized at d places, ties to even, in a context wide enough for
    any result: on the whole column, the preview of each row and every Dask partition."""
    text = f"ROUND(col[x], {places})" if places >= 0 else f"ROUND(col[x], ({places}))"
    context = decimal.Context(prec=20000, rounding=decimal.ROUND_HALF_EVEN, Emax=decimal.MAX_EMAX,
                              Emin=decimal.MIN_EMIN)
    reference = exact([None if v is None else v.quantize(D(1).scaleb(-places), context=context) for v in values])
    df = frame(values)
    assert exact(formula(W(), step, df, text)) == reference
    assert exact(W().instant_eval(text, df, i) for i in range(len(values))) == reference
    with dask.config.set({"dataframe.convert-string": False}):
        got = formula(W(), step, dd.from_pandas(df, npartitions=parts, sort=False), text)
    assert exact(got) == reference


SUBCLASS_FORMULAS = [  # the formula, and the result of each value as Python's decimal gives it
    ("ADD(col[x], 1)", lambda v: v + 1),
    ("TRUNC(col[x])", lambda v: int(v)),
    ("MOD(col[x], 3)", lambda v: floored(v, D(3))),
    ("SUM(col[x], 0.1)", lambda v: v + D("0.1")),
    ("PRODUCT(col[x], 0.1)", lambda v: v * D("0.1")),
    ("col[x] * 1.5", lambda v: v * D("1.5")),
    ("ABS(col[x])", lambda v: abs(v)),
]


@pytest.mark.parametrize("text, fn", SUBCLASS_FORMULAS, ids=[f for f, _ in SUBCLASS_FORMULAS])
@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("subclassed", ["one value", "every value"])
def test_a_decimal_subclass_is_a_decimal(engine, step, text, fn, route, subclassed):
    plain = [D("0.10"), D("0.20"), D("-19.99")]
    values = [Money(plain[0]), *plain[1:]] if subclassed == "one value" else [Money(v) for v in plain]
    got = formula(engine, step, frame(values), ROUTES[route].format(text))
    reference = [fn(v) for v in plain]
    assert [str(v) for v in got] == [str(v) for v in reference]
    assert all(type(g) is type(r) for g, r in zip(got, reference))


def test_group_sums_and_products_of_a_subclass_are_exact(engine, step):
    df = pd.DataFrame({"g": ["a"] * 3, "x": pd.Series([Money("0.10"), Money("0.20"), D("0.30")], dtype=object)})
    for how, reference in [("sum", D("0.60")), ("prod", D("0.006000"))]:
        out = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [how]}))[f"x_{how}"]
        assert (type(out.iloc[0]), str(out.iloc[0])) == (D, str(reference))


# ---------------------------------------------------------------- the 4,300-digit edge

FAR = [D("9.999E+4300"), D("9E+4299"), D("1E+2200")]


@pytest.mark.parametrize("text", ["col[x] + 1", "col[x] * 2", "col[x] // 1", "ROUND(col[x], 0)", "STR(col[x])",
                                  "TRUNC(col[x])", "INT(col[x])", "FLOOR(col[x], 1)", "CEILING(col[x], 1)",
                                  "ABS(col[x])", "CONCAT(col[x], 'a')", "col[x] * col[x]"])
@pytest.mark.parametrize("route", list(ROUTES))
def test_far_decimals_give_a_result_or_a_named_failure(engine, step, text, route):
    try:
        got = formula(engine, step, frame(FAR), ROUTES[route].format(text))
    except ValueError as e:
        assert "Exceeds the limit" not in str(e) and "digits" in str(e), str(e)
        return
    for v in got:
        str(v)  # every value a step writes can be written out


FAR_ROWS = {  # the values' own sums, means and middles, as Python's decimal computes them
    "sum": EXACT.add(EXACT.add(FAR[0], FAR[1]), FAR[2]),
    "prod": EXACT.multiply(EXACT.multiply(FAR[0], FAR[1]), FAR[2]),
    "mean": divided(EXACT.add(EXACT.add(FAR[0], FAR[1]), FAR[2]), D(3)),
    "median": FAR[1],
    "min": FAR[2],
    "max": FAR[0],
}


@pytest.mark.parametrize("how", list(FAR_ROWS))
def test_group_summaries_of_decimals_past_4300_digits(engine, step, how):
    df = pd.DataFrame({"g": ["a"] * 4 + ["b"], "x": pd.Series([*FAR, None, D("9E+4299")], dtype=object)})
    out = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [how]}))[f"x_{how}"]
    assert [type(v) for v in out] == [D, D] and list(out) == [FAR_ROWS[how], D("9E+4299")]


def test_a_midpoint_of_decimals_past_4300_digits(engine, step):
    df = pd.DataFrame({"g": ["a"] * 2, "x": pd.Series(FAR[:2], dtype=object)})
    out = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["median"]}))["x_median"]
    assert out.iloc[0] == EXACT.divide(EXACT.add(FAR[0], FAR[1]), 2)


@pytest.mark.parametrize("technique, reference", [
    ("average", divided(EXACT.add(EXACT.add(FAR[0], FAR[1]), FAR[2]), D(3))),
    ("minimum", FAR[2]),
    ("maximum", FAR[0]),
    ("custom", D("9.999E+4300")),
])
def test_fills_of_decimals_past_4300_digits(engine, step, technique, reference):
    params = {"HANDLE_MISSING_CUSTOM_VALUE": "9.999E+4300"} if technique == "custom" else {}
    df = pd.DataFrame({"x": pd.Series([FAR[0], None, *FAR[1:]], dtype=object)})
    out = engine.run_step(df, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["x"],
                                   **params))["x"]
    assert type(out.iloc[1]) is D and out.iloc[1] == reference
    assert list(out.drop(1)) == FAR


@pytest.mark.parametrize("text, fn", [
    ("SUM(col[x], 1)", lambda v: EXACT.add(v, 1)),
    ("SUM(col[x], col[x])", lambda v: EXACT.add(v, v)),
    ("PRODUCT(col[x], 2)", lambda v: EXACT.multiply(v, 2)),
])
@pytest.mark.parametrize("route", list(ROUTES))
def test_sums_of_decimals_past_4300_digits(engine, step, text, fn, route):
    got = formula(engine, step, frame(FAR), ROUTES[route].format(text))
    assert [type(v) for v in got] == [D] * 3 and list(got) == [fn(v) for v in FAR]


@pytest.mark.parametrize("values", [
    [D("9.999E+4300"), D(1), None],
    [D("9E+4299"), D(1), None],
    [D("1E-4400"), D(1), None],
    [D("123456789012345678901234567890123456789"), D(1), None],  # 39 digits
    [D("1.23456789012345678901234567890123456789012345678901234567890"), D(2), None],
    [10**4400, 1, None],
])
@pytest.mark.parametrize("query", ["select x from t", "select sum(x) as s from t"])
def test_sql_over_numbers_past_the_engines_digits_is_refused_by_name(engine, step, values, query):
    import base64

    df = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    code = base64.b64encode(query.encode()).decode()
    with pytest.raises(ValueError, match="Cannot run SQL over column 'x'"):
        engine.run_step(df, step("RUN_SQL", CODE_BLOCK=code, TABLE_NAME="t"))


def _far_results(engine, step):
    """What steps write of values past 4,300 digits: Decimals, and the ints of whole parts past a double's range."""
    df = pd.DataFrame({"g": ["a", "a", "b"], "x": pd.Series(FAR, dtype=object)})
    summed = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["sum", "mean"]}))
    whole = formula(engine, step, frame(FAR), "TRUNC(col[x])")
    return pd.DataFrame({"s": list(summed["x_sum"]) + [None], "m": list(summed["x_mean"]) + [None],
                         "t": pd.Series(list(whole), dtype=object)})


def test_far_results_are_exported_as_they_are_and_saved(engine, step, tmp_path):
    import csv
    import json

    import openpyxl
    import step_sweep
    from korvantacore.foliodesk import WorksheetManager

    out = _far_results(engine, step)
    want = {c: [None if v is None or (not isinstance(v, (D, int)) and pd.isna(v)) else D(v) for v in out[c]]
            for c in out.columns}
    manager = WorksheetManager()
    manager.folio.df = out
    assert manager.export_to_csv(str(tmp_path / "far.csv")).success
    assert manager.export_to_json(str(tmp_path / "far.json")).success
    assert manager.export_to_xl(str(tmp_path / "far.xlsx")).success
    with open(tmp_path / "far.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert {c: [D(r[c]) if r[c] else None for r in rows] for c in out.columns} == want
    # (whole numbers read as Decimals: an int of more than 4,300 digits has no text to read)
    with open(tmp_path / "far.json") as f:
        written = json.load(f, parse_float=D, parse_int=D)
    assert {c: [None if written[c][str(i)] is None else D(written[c][str(i)]) for i in range(len(out))]
            for c in out.columns} == want
    sheet = openpyxl.load_workbook(tmp_path / "far.xlsx")["Data"]
    cells = list(sheet.iter_rows(min_row=2, values_only=True))
    assert {c: [None if r[k + 1] is None else D(str(r[k + 1])) for r in cells] for k, c in enumerate(out.columns)} == want
    back = step_sweep.reopened(out, str(tmp_path))
    assert {c: [None if pd.isna(v) else D(v) for v in back[c]] for c in out.columns} == want


def test_a_sum_of_far_decimals_is_exported_saved_and_reopened(engine, step, tmp_path):
    import step_sweep
    from korvantacore.foliodesk import WorksheetManager

    df = pd.DataFrame({"g": ["a"] * 10, "x": pd.Series([D("9E+4299")] * 10, dtype=object)})
    out = engine.run_step(df, step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["sum"]}))
    assert D(out["x_sum"].iloc[0]) == D("9.0E+4300")
    manager = WorksheetManager()
    manager.folio.df = out
    assert manager.export_to_csv(str(tmp_path / "sums.csv")).success
    assert manager.export_to_json(str(tmp_path / "sums.json")).success
    assert D(step_sweep.reopened(out, str(tmp_path))["x_sum"].iloc[0]) == D("9.0E+4300")


# ---------------------------------------------------------------- the CSV load and export

def loaded(path):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    manager = WorksheetManager()
    result = manager.load(LocalFileConnConf(file_path=str(path)))
    assert result.success, result.msg
    return manager


long_decimals = st.builds(lambda c, p: str(D(c).scaleb(-p)), st.integers(-10**21, 10**21), st.integers(1, 9))
# 16 to 40 significant digits, some of them trailing zeros of the places (19.990000000000000000)
wide_decimals = st.builds(lambda c, p, z: str(D(c).scaleb(-p)) + ("0" * z if p else ""),
                          st.integers(-10**40, 10**40).filter(lambda c: abs(c) >= 10**15), st.integers(0, 30),
                          st.sampled_from([0, 0, 6]))
# each rounds to a double whose shortest text is short (0.10000000000000000001 reads as 0.1)
near_short = st.builds(lambda w, k, sign: f"{sign}{w}.{'0' * k}1", st.integers(0, 10**12), st.integers(12, 30),
                       st.sampled_from(["", "-"]))
# past a double's range, or within it beside a short exponent
exponents = st.builds(lambda c, e: f"{c}e{e}", st.integers(1, 99), st.sampled_from([-400, -330, -310, -5, 300, 400]))
prices = st.builds(lambda c: f"{c / 100:.2f}", st.integers(-10**7, 10**7))
csv_numbers = st.one_of(long_decimals, wide_decimals, near_short, exponents, prices, st.just(""))


@settings(max_examples=40, deadline=None)
@given(texts=st.lists(csv_numbers, min_size=1, max_size=6))
def test_a_csv_load_reads_decimals_a_double_cannot_hold_as_decimals_and_exports_read_them_back(texts, tmp_path_factory):
    import csv

    folder = tmp_path_factory.mktemp("csv")
    with open(folder / "a.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "x"])
        writer.writerows([i, t] for i, t in enumerate(texts))
    present = [t for t in texts if t]
    held = all(D(repr(float(t))) == D(t) for t in present)  # every text is its double's (19.99 as 19.990)
    manager = loaded(folder / "a.csv")
    # what the load reads, then what the package's CSV export and its spreadsheet export read back as
    for stage in ("load", "csv", "xlsx"):
        got = list(manager.folio.df["x"])
        if held:
            if stage != "xlsx":  # (a sheet number keeps 15 digits of a double)
                assert [None if pd.isna(v) else float(v) for v in got] == [float(t) if t else None for t in texts]
        elif stage == "xlsx":  # a sheet number has no places: the Decimals' values
            assert [None if pd.isna(v) else D(v) for v in got] == [D(t) if t else None for t in texts]
        else:
            assert exact(got) == exact([D(t) if t else None for t in texts]), stage
        written = {"load": "b.csv", "csv": "b.xlsx"}.get(stage)
        if written:
            export = manager.export_to_csv if written.endswith(".csv") else manager.export_to_xl
            assert export(str(folder / written)).success
            manager = loaded(folder / written)


def made_by(producer, values, W, step, tmp_path):
    """A frame whose column x the producer made from `values` (Decimals and blanks), as a user's steps make it."""
    texts = ["" if v is None else str(v) for v in values]
    if producer in ("csv load", "worksheet reopen"):
        from korvantacore.foliodesk import WorksheetManager
        from korvantacore.wire_base import LocalFileConnConf
        path = tmp_path / "money.csv"
        path.write_text("x,s\n" + "".join(f"{t},a\n" for t in texts), encoding="utf-8")
        desk = WorksheetManager()
        assert desk.load(LocalFileConnConf(file_path=str(path))).success
        if producer == "worksheet reopen":
            assert desk.save_folio_to_local_path(str(tmp_path / "money.kvt")).success
            desk = WorksheetManager()
            assert desk.load(LocalFileConnConf(file_path=str(tmp_path / "money.kvt"))).success
        return desk.folio.df
    if producer == "type change":
        df = pd.DataFrame({"x": pd.Series([t or None for t in texts], dtype=object), "s": "a"})
        return W().run_step(df, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Decimal"))
    df = pd.DataFrame({"y": pd.Series(values, dtype=object), "s": "a"})
    return W().run_step(df, step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="col[y] - 1"))


@pytest.mark.parametrize("producer", ["csv load", "type change", "formula", "worksheet reopen"])
@settings(max_examples=5, deadline=None)
@given(odd=st.lists(st.tuples(st.integers(0, LOADED_ROWS - 1),
                              st.one_of(cells, past_28_digits, st.just(None), st.sampled_from([D("7"), D("1E+3")]))),
                    max_size=3),
       shown=st.lists(st.integers(0, LOADED_ROWS - 1), min_size=1, max_size=2))
def test_the_first_preview_after_a_step_that_makes_a_long_column_of_decimals_shows_the_steps_rows(
        W, step, tmp_path_factory, producer, odd, shown):
    """A load, a type change, a formula or a worksheet's reopening that makes a long column of Decimals (money each its own object,
    with a blank, a wide or whole Decimal) reads it as it makes it: the preview right after it shows the
    step's rows."""
    values = [D(f"{i - LOADED_ROWS // 2}.{i % 100:02d}") for i in range(LOADED_ROWS)]
    values[1] = D("12345678901234567890.25")  # (digits a double does not hold: the column stays Decimals)
    for at, v in odd:
        values[at] = v
    df = made_by(producer, values, W, step, tmp_path_factory.mktemp("made"))
    assume(df["x"].dtype == object and isinstance(df["x"].iloc[1], D))
    rows, engine = sorted(set(shown + [at for at, _ in odd])), W()
    for text in ["col[x] * 3", "col[x] / 3", "ROUND(col[x] * 3, 1)", "TEXT(col[x])"]:
        shown_rows = outcome(lambda: [engine.instant_eval(text, df, i) for i in rows])
        out = engine.run_step(df.copy(), step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]
        assert shown_rows == outcome(lambda: [out.iloc[i] for i in rows]), text
