"""The statistics of a row over money (Decimals of 2 to 4 places, as objects
or Arrow decimals, beside a number of the formula) are Decimals, the values
Python's own `statistics` and `decimal` give of them, on every route a
formula takes; a blank among them stays a blank."""
import decimal
import math
import statistics
import warnings
from decimal import Decimal

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from korvantacore import wrangle as wrangle_module
from korvantacore.steps import Step, StepParam, StepType

WIDE = decimal.Context(prec=80)  # the reference's own digits: far more than any result here needs


def mean(v):
    return sum(v) / len(v)


def avedev(v):
    m = mean(v)
    return sum(abs(x - m) for x in v) / len(v)


def cut_point(v, j, n, method):
    """The j-th of the n cut points of the values (j of 0 and n: the ends)."""
    if j == 0:
        return min(v)
    if j == n:
        return max(v)
    return statistics.quantiles(v, n=n, method=method)[j - 1]


MEANS = {"AVERAGE": mean, "AVERAGEA": mean, "MEDIAN": statistics.median}
SPREADS = {
    "AVEDEV": avedev,
    **dict.fromkeys(["VAR", "VAR_S", "VARA"], statistics.variance),
    **dict.fromkeys(["VARP", "VAR_P", "VARPA"], statistics.pvariance),
    **dict.fromkeys(["STDEV", "STDEV_S", "STDEVA"], statistics.stdev),
    **dict.fromkeys(["STDEVP", "STDEV_P", "STDEVPA"], statistics.pstdev),
}
# the quantile functions: their method, and whether they take a quart (else a fraction k)
QUANTILES = {
    "QUARTILE": ("inclusive", True), "QUARTILE_INC": ("inclusive", True), "QUARTILE_EXC": ("exclusive", True),
    "PERCENTILE": ("inclusive", False), "PERCENTILE_INC": ("inclusive", False),
    "PERCENTILE_EXC": ("exclusive", False),
}
ROUTES = {
    "columns": "{}",
    "rows": "IF(FACT(0) > 0, {}, 0)",  # FACT has no whole-column form: the formula runs row by row
    "preview": "{}",  # the instant preview of each row
}


def money_columns(draw, width, rows):
    """`width` columns of `rows` money amounts (a few blanks), each with its
    own places and kind."""
    columns = {}
    for c in "abc"[:width]:
        places = draw(st.sampled_from([2, 4]))
        cents = draw(st.lists(st.one_of(st.integers(-10**9, 10**9), st.integers(-500, 500), st.none()),
                              min_size=rows, max_size=rows).filter(lambda v: v != [None] * rows))
        values = [None if v is None else Decimal(v).scaleb(-places) for v in cents]
        column = pd.Series(values, dtype=object, name=c)
        if draw(st.booleans()):
            column = column.astype(pd.ArrowDtype(pa.decimal128(18, places)))
        columns[c] = column
    return pd.DataFrame(columns)


@st.composite
def calls(draw, function):
    """A frame of money, the call of `function` over its columns (and a number
    written in the formula) and each row's values as Decimals."""
    width, rows = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    frame = money_columns(draw, width, rows)
    number = draw(st.none() | st.sampled_from(["0.5", "2.50", "3", "0.125", "1000.75"]))
    arguments = [f"col[{c}]" for c in frame.columns] + ([number] if number else [])
    n = len(arguments)
    assume(n >= 2)
    extra, expect = [], None
    if function in QUANTILES:
        method, quart = QUANTILES[function]
        cuts = 4 if quart else 100

        def fits(j):  # the exclusive method's ranks, tested in floats as the function tests them
            return method == "inclusive" or 1 <= j / cuts * (n + 1) <= n

        j = draw(st.sampled_from([j for j in range(0 if method == "inclusive" else 1, cuts + (method == "inclusive"))
                                  if fits(j)]))
        extra = [str(j) if quart else repr(j / cuts)]
        expect = (j, cuts, method)
    row_values = [[frame[c][i] for c in frame.columns] + ([Decimal(number)] if number else [])
                  for i in range(rows)]
    formula = f"{function}({', '.join(arguments + extra)})"
    return frame, formula, [None if any(pd.isna(v) for v in vs) else vs for vs in row_values], expect


def run(engine, formula, frame, route="columns", signalled=False):
    """The formula's values over the frame by `route`; nothing computed in
    floats but where the decimal module `signalled` (0 times an infinity):
    the function then reads its numbers as floats, with its word."""
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n",
                                       StepParam.FORMULA_EXPRESSION: ROUTES[route].format(formula)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if route == "preview":
            got = [engine.instant_eval(formula, frame, i) for i in range(len(frame))]
        else:
            got = list(engine.run_step(frame.copy(), step)["n"])
    rounded = [str(w.message) for w in caught if "float64" in str(w.message)]
    assert signalled or not rounded, rounded  # what computes money in floats says it rounds
    return got


def significant(d, digits=25):
    return d if d == 0 else d.quantize(Decimal(1).scaleb(d.adjusted() - digits + 1), context=WIDE)


def spread_context(values):
    """The context the statistics module's spreads of Decimals divide and take
    their root in: as many digits as the widest value has, 28 at least."""
    digits = max(len(v.as_tuple().digits) for v in values)
    return decimal.Context(prec=max(28, digits), rounding=decimal.ROUND_HALF_EVEN, Emax=decimal.MAX_EMAX,
                           Emin=decimal.MIN_EMIN)


def check(function, got, values, expect):
    assert isinstance(got, Decimal), got
    if function in SPREADS and function != "AVEDEV":
        with decimal.localcontext(spread_context(values)):
            want = SPREADS[function](values)
        assert (got, str(got)) == (want, str(want))  # the very Decimal the statistics module gives
        return
    with decimal.localcontext(WIDE) as wide:
        wide.clear_flags()
        if function in QUANTILES:
            assert got == cut_point(values, *expect)  # exact: a sum of products of the values
            return
        want = (MEANS.get(function) or SPREADS[function])(values)
        exact = not wide.flags[decimal.Inexact]
    if function in MEANS and exact:
        assert str(got) == str(want)  # the places the language's decimal gives the mean too
    else:
        assert significant(got) == significant(want), (got, want)


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("function", [*MEANS, *SPREADS, *QUANTILES])
@settings(max_examples=25)
@given(data=st.data())
def test_statistics_of_money_are_the_decimals_of_the_language(WC, function, route, data):
    frame, formula, rows, expect = data.draw(calls(function))
    got = run(WC(), formula, frame, route)
    for value, values in zip(got, rows):
        if values is None:
            assert pd.isna(value)
        else:
            check(function, value, values, expect)


@pytest.mark.parametrize(
    "formula, want",
    [
        # a mean keeps the places it needs: 2.75 / 2 is 1.375
        ("AVERAGE(col[a], 0.5)", ["1.00", "1.375", None]),
        # a quantile of money keeps its places where they hold it
        ("QUARTILE(col[a], 2.50, 2)", ["2.00", "2.375", None]),
        ("PERCENTILE(col[a], 0.5, 3, 0.5)", ["1.50", "2.25", None]),
        # a truth value or a text among the values: read as floats, as ever
        ("AVERAGEA(col[a], True)", [1.25, 1.625, None]),
        ("AVERAGEA(col[a], 'x')", [0.75, 1.125, None]),
    ],
)
def test_money_statistics_beside_other_values(engine, formula, want):
    frame = pd.DataFrame({"a": pd.Series([Decimal("1.50"), Decimal("2.25"), None], dtype=object)})
    got = run(engine, formula, frame)
    assert [None if pd.isna(g) else g if isinstance(w, float) else str(g) for g, w in zip(got, want)] == want
    assert all(isinstance(g, float) for g, w in zip(got, want) if isinstance(w, float))


def decimals(places=st.integers(0, 6)):
    """Money and longer decimals: up to 30 digits, either sign, zeros of either sign."""
    return st.builds(lambda c, p, minus: Decimal(f"{'-' if minus else ''}{c}").scaleb(-p),
                     st.one_of(st.integers(0, 10**6), st.integers(0, 10**30)), places, st.booleans())


def multiple(value, significance, rounding):
    """FLOOR and CEILING as the language's decimal gives them: the quotient to
    a whole number and back, in the default's 28 digits, toward minus (plus)
    infinity; a significance of 0 to a whole number."""
    context = decimal.Context(prec=28, rounding=rounding, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
    if significance == 0:
        return value.quantize(Decimal(1), context=context)
    quotient = context.divide(value, significance).to_integral_value(context=context)
    return context.multiply(quotient, significance)


def decimal_mean(values):
    """The exact sum divided to its own digits, 28 at least."""
    with decimal.localcontext(WIDE):
        total = sum(values[1:], values[0])
    return decimal.Context(prec=max(28, len(total.as_tuple().digits))).divide(total, len(values))


def spread_in_context(spread, values):
    with decimal.localcontext(spread_context(values)):
        return spread(values)


def median(values):
    with decimal.localcontext(WIDE):
        return statistics.median(values)


ROW_FUNCTIONS = {
    **dict.fromkeys(["AVERAGE", "AVERAGEA"], lambda v, s: decimal_mean(v)),
    **dict.fromkeys(["MAX", "MAXA"], lambda v, s: max(v)),
    **dict.fromkeys(["MIN", "MINA"], lambda v, s: min(v)),
    "MEDIAN": lambda v, s: median(v),
    # (in WIDE) sums from the int 0, as the row functions fold them: 1E+2 + 1E+2 is 200
    "SUMSQ": lambda v, s: sum((x ** 2 for x in v), Decimal(0)),
    "SUM": lambda v, s: sum(v, Decimal(0)),
    "PRODUCT": lambda v, s: math.prod(v[1:], start=v[0]),
    "FLOOR": lambda v, s: multiple(v[0], s, decimal.ROUND_FLOOR),
    "CEILING": lambda v, s: multiple(v[0], s, decimal.ROUND_CEILING),
    # the statistics module's own, in the context it divides and takes roots in
    **{f: (lambda spread: lambda v, s: spread_in_context(spread, v))(SPREADS[f]) for f in SPREADS if f != "AVEDEV"},
}


def shown(v):
    """A Decimal by its digits, any other number by its value (the preview of
    one row keeps an int the step's column of floats makes a float)."""
    if isinstance(v, Decimal):
        return "Decimal", str(v)
    return "blank" if pd.isna(v) else float(v)


@pytest.mark.parametrize("function", list(ROW_FUNCTIONS))
@settings(max_examples=60)
@given(data=st.data())
def test_row_functions_of_money_are_the_language_decimals_on_every_route(WC, function, data):
    """AVERAGE, MAX, MIN (and their A forms), MEDIAN, SUMSQ, SUM, PRODUCT,
    FLOOR, CEILING and the VAR and STDEV families over money are computed
    natively over whole columns:
    each row is the Decimal the language's decimal gives, and every route (row
    by row, the preview) gives the very same values, blanks, NaN and infinite
    Decimals included (an infinity has no multiple: FLOOR and CEILING refuse
    it)."""
    rows = data.draw(st.integers(1, 6))
    odd = [Decimal("NaN")] + ([] if function in ("FLOOR", "CEILING") else [Decimal("-Infinity"), Decimal("Infinity")])
    cell = st.one_of(decimals(), decimals(st.just(2)), st.none(), st.just(float("nan")), st.sampled_from(odd))
    columns = {c: pd.Series(data.draw(st.lists(cell, min_size=rows, max_size=rows)), dtype=object) for c in "ab"}
    for c in columns:
        if data.draw(st.booleans(), label=f"{c} as Arrow decimals"):  # blanks only: Arrow holds no NaN
            finite = [v if isinstance(v, Decimal) and v.is_finite() else None for v in columns[c]]
            columns[c] = pd.Series(finite, dtype=object).astype(pd.ArrowDtype(pa.decimal128(38, 6)))
    assume(all(any(isinstance(v, Decimal) and v.is_finite() and v.as_tuple().exponent < 0 for v in col)
               for col in columns.values()))
    frame = pd.DataFrame(columns)
    if function in ("FLOOR", "CEILING"):
        text = data.draw(st.sampled_from(["0.5", "0.25", "0.05", "1", "0", "0.125", "0.30"]))
        arguments, significance = ["col[a]"], Decimal(text)
    elif function in ("SUM", "PRODUCT", "SUMSQ"):  # of columns only (numbers are left to the formula)
        arguments, significance = ["col[a]"] + data.draw(st.lists(st.sampled_from(["col[a]", "col[b]"]), max_size=2)), None
    else:  # two to four values: a mean of three rounds
        arguments = ["col[a]"] + data.draw(st.lists(st.sampled_from(["col[b]", "2.50", "-3", "0.125"]),
                                                    min_size=1, max_size=3, unique=True))
        significance = None
    formula = f"{function}({', '.join(arguments + ([text] if significance is not None else []))})"
    expected = {}
    for i in range(rows):
        values = [frame[a[4]][i] if a.startswith("col") else Decimal(a) for a in arguments]
        if all(isinstance(v, Decimal) and v.is_finite() for v in values):
            try:
                with decimal.localcontext(WIDE):
                    expected[i] = values, ROW_FUNCTIONS[function](values, significance)
            except decimal.InvalidOperation:  # a whole number of 29 digits has no place in FLOOR's 28
                for route in ROUTES:
                    with pytest.raises(decimal.InvalidOperation):
                        run(WC(), formula, frame, route)
                return
    infinite = any(isinstance(v, Decimal) and v.is_infinite() for col in columns.values() for v in col)
    want = run(WC(), f"IF(FACT(0) > 0, {formula}, 0)", frame, signalled=infinite)  # the row route
    for route in ("columns", "preview"):
        got = run(WC(), formula, frame, route, signalled=infinite)
        native = "plan" if function in ("SUM", "PRODUCT") else "row plan"
        assert route != "columns" or wrangle_module._last_formula_path() == native  # computed natively
        assert [shown(g) for g in got] == [shown(w) for w in want], route
    for i, (values, expect) in expected.items():
        assert isinstance(want[i], Decimal) and str(want[i]) == str(expect), (values, want[i], expect)


@pytest.mark.parametrize("route", list(ROUTES))
def test_the_median_beside_a_decimal_nan_is_a_blank(WC, route):
    """A Decimal NaN is a blank, as pandas reads it: the median of a row
    holding one is a blank, as beside None (it gave a float median of the
    other values, with a word that it rounded), and so is a row whose only
    values are blanks and numbers of the formula (its sort gave any value)."""
    frame = pd.DataFrame({"a": pd.Series([Decimal("NaN"), Decimal("1.50"), None, None], dtype=object),
                          "b": pd.Series([Decimal("2.25"), Decimal("2.25"), Decimal("3.10"), None], dtype=object)})
    got = run(WC(), "MEDIAN(col[a], col[b], 0.125, 2.50)", frame, route)
    assert pd.isna(got[0]) and pd.isna(got[2]) and pd.isna(got[3]) and str(got[1]) == "1.875"


# Decimals of every size a spread meets: money, long decimals, and some far
# from the units either way, whole ones and squares among them
DECIMALS = st.one_of(
    decimals(st.just(2)), decimals(),
    st.builds(lambda c, e: Decimal(f"{c}E{e}"), st.integers(-10**31, 10**31), st.integers(-34, 6)),
    st.builds(lambda c, e: Decimal(f"{c}E{e}"), st.sampled_from([0, 1, -4, 9, 225, 10**6]), st.integers(-8, 8)),
)


@settings(max_examples=300)
@given(values=st.lists(DECIMALS, min_size=2, max_size=6), equal=st.integers(0, 2))
def test_spreads_and_median_of_decimals_are_the_statistics_modules(W, values, equal):
    values[1:1 + equal] = [values[0]] * equal  # equal values: a zero spread, a median of one value
    for function, spread in SPREADS.items():
        if function == "AVEDEV":
            continue
        with decimal.localcontext(spread_context(values)):
            want = spread(values)
        got = getattr(W, f"kvt_{function.lower()}")(*values)
        assert (got, str(got)) == (want, str(want)), function
    want, got = median(values), W.kvt_median(*values)
    assert (got, str(got)) == (want, str(want))


@pytest.mark.parametrize("function", [f for f in SPREADS if f != "AVEDEV"])
def test_a_spread_of_one_decimal_is_the_statistics_modules(W, function):
    """A sample's spread of one value fails as the statistics module's does; a population's is 0."""
    try:
        with decimal.localcontext(spread_context([Decimal("19.99")])):
            want = SPREADS[function]([Decimal("19.99")])
    except statistics.StatisticsError as e:
        with pytest.raises(statistics.StatisticsError, match=f"^{e}$"):
            getattr(W, f"kvt_{function.lower()}")(Decimal("19.99"))
    else:
        got = getattr(W, f"kvt_{function.lower()}")(Decimal("19.99"))
        assert (got, str(got)) == (want, str(want))


@settings(max_examples=150)
@given(rows=st.lists(st.lists(DECIMALS, min_size=4, max_size=4), min_size=1, max_size=8),
       width=st.integers(1, 4), equal=st.integers(0, 2))
def test_spreads_of_decimal_columns_are_the_statistics_modules_row_by_row(WC, rows, width, equal):
    """VAR and STDEV (and their families) over columns of Decimals, computed
    natively over the whole columns where 28 digits hold the values, are in
    every row the very Decimal the statistics module gives: exact quotients
    at their ideal places, roots correctly rounded, exact roots written as
    Decimal's sqrt writes them, zero spreads."""
    for row in rows:
        row[1:1 + equal] = [row[0]] * equal
    frame = pd.DataFrame({c: pd.Series([row[j] for row in rows], dtype=object) for j, c in enumerate("abcd")})
    # (a column of whole Decimals only reads as whole numbers, as a load of them does)
    assume(all(any(row[j].as_tuple().exponent < 0 for row in rows) for j in range(width)))
    columns = [f"col[{c}]" for c in "abcd"[:width]]
    for function, spread in SPREADS.items():
        if function == "AVEDEV" or (width < 2 and function in ("VAR", "VAR_S", "VARA", "STDEV", "STDEV_S", "STDEVA")):
            continue
        got = run(WC(), f"{function}({', '.join(columns)})", frame)
        for row, g in zip(rows, got):
            want = spread_in_context(spread, row[:width])
            assert (g, str(g)) == (want, str(want)), (function, row[:width])


ROOTS = st.one_of(
    decimals(), decimals(st.just(2)),
    st.builds(lambda t, e: Decimal(t * t).scaleb(e), st.integers(0, 10**14), st.integers(-12, 6)),  # exact roots
    st.builds(lambda c, e: Decimal(c).scaleb(e), st.integers(1, 10**37), st.integers(-40, 40)),
    st.sampled_from([Decimal("-0.00"), Decimal("0E+3"), Decimal("-1.5"), Decimal("NaN"), Decimal("Infinity"),
                     Decimal("99999999999999999999999999999999999999"), None, float("nan")]),
)


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("precision", [28, 40])
@settings(max_examples=100)
@given(values=st.lists(ROOTS, min_size=1, max_size=8))
def test_the_root_of_money_is_decimals_own(WC, precision, route, values):
    """SQRT of a column of Decimals is each one's own sqrt in the default's 28
    digits on every route, whatever context the caller set, a blank a blank; a
    negative's NaN over the whole column, math's domain error row by row
    (where it gave the float root of every Decimal)."""
    assume(any(isinstance(v, Decimal) and v.is_finite() and v.as_tuple().exponent < 0 for v in values))
    frame = pd.DataFrame({"a": pd.Series(values, dtype=object)})
    with decimal.localcontext(decimal.Context(prec=precision)):
        if route == "rows" and any(isinstance(v, Decimal) and not v.is_nan() and v < 0 for v in values):
            with pytest.raises(ValueError, match=r"^math domain error \(in row \d+ of column 'a'\)$"):
                run(WC(), "SQRT(col[a])", frame, route)
            return
        got = run(WC(), "SQRT(col[a])", frame, route)
    own = decimal.Context(prec=28, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
    want = [v.sqrt(own) if isinstance(v, Decimal) and not v.is_nan() and not v < 0 else None for v in values]
    assert [shown(g) for g in got] == [shown(float("nan") if w is None else w) for w in want]
