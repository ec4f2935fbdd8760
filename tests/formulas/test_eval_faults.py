"""Formulas through RUN_FORMULA steps: members that C code behind them makes
import, integer powers that neither raise nor wrap, branches of two kinds,
constant date texts, and/or/not over columns, digits columns, the bounds on
work a formula can ask for, and failures told in the formula's own terms."""
import math

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "q": [1, 2, 4],
            "k": [-1, 0, 3],
            "x": [1.2345, 2.5, -3.14159],
            "d": [1, 0, 3],
            "a": [1, 2, 3],
            "b": [3, 3, 1],
            "s": ["ab", "", "7"],
            "t": pd.to_datetime(["2024-03-05", "2023-12-31", "2020-02-29"]),
        },
        index=[7, 8, 9],
    )


@pytest.fixture(scope="session")
def dd():
    import dask
    import dask.dataframe

    dask.config.set(scheduler="synchronous")
    return dask.dataframe


@pytest.fixture
def run(engine, formula_step, frame):
    """run(formula, frame=None): the new column after the step on a copy of the frame."""

    def go(formula, df=None):
        df = frame.copy() if df is None else df
        return engine.run_step(df, formula_step(formula))["n"]

    return go


def values_and_types(column):
    return [(v, type(v)) for v in column.tolist()]


# ---------------------------------------------------------------- every member without arguments, each family


NO_ARGUMENTS = ["PI", "RAND", "CREATE_INDICES", "NA", "TRUE", "FALSE", "NOW", "TODAY"]
FAMILIES = [
    "ABS(col[x]) + PI()",  # MATH
    "UPPER(col[s])",  # TEXT
    "AND(col[a] > 1, TRUE())",  # LOGIC
    "YEAR(col[t]) + 0 * DAY(TODAY())",  # DATETIME
    "MAX(col[a], col[b])",  # STATISTICS (row by row)
    "FACT(col[a]) + ROUND(1, 0)",  # row by row with C code behind the members
]


def test_the_list_of_members_without_arguments_is_the_catalogues(W):
    assert [r[1] for r in W.arr_fn if not r[6]] == NO_ARGUMENTS


@pytest.mark.parametrize("formula", [f"{n}()" for n in NO_ARGUMENTS] + ["FACT(1) * 0 + 1 if TODAY() else 0"] + FAMILIES)
def test_every_member_runs_inside_a_formula(run, formula):
    """The formula's namespace has no built-ins; C code behind a member (date.today) still imports."""
    assert len(run(formula)) == 3


@pytest.mark.parametrize(
    "formula", ["TODAY()", "NOW()", "PI()", "ABS(col[x])", "UPPER(col[s])", "AND(col[a] > 1, TRUE())"]
)
def test_members_without_arguments_and_families_on_dask(run, frame, dd, formula):
    got = run(formula, dd.from_pandas(frame, npartitions=2)).compute()
    expected = run(formula)
    if formula in ("TODAY()", "NOW()"):
        # Two evaluations a moment apart: the clock may tick between them.
        assert got.index.equals(expected.index)
        assert (expected - got).abs().max() <= pd.Timedelta(days=1 if formula == "TODAY()" else 5)
        return
    pd.testing.assert_series_equal(got, expected, check_dtype=False)


def test_today_is_the_local_date(run):
    import datetime

    assert {v.date() for v in run("TODAY()")} <= {datetime.date.today(), datetime.date.today() - datetime.timedelta(1)}


# ---------------------------------------------------------------- integers: exact where they can be, never wrapped


@pytest.mark.parametrize(
    "formula, values, dtype",
    [
        ("POWER(col[q], -1)", [1.0, 0.5, 0.25], "float64"),
        ("col[q] ** -1", [1.0, 0.5, 0.25], "float64"),
        ("POWER(col[q], 2)", [1, 4, 16], "int64"),  # exact and in range: kept
        ("SQUARE(col[q])", [1, 4, 16], "int64"),
        ("col[q] ** 2", [1, 4, 16], "int64"),
        ("POWER(2, 63)", [2**63] * 3, "uint64"),  # past int64: exact, as 2**62 * 2 is
        ("POWER(2, 62)", [2**62] * 3, "int64"),
        ("POWER(10, 19)", [10**19] * 3, "uint64"),
        ("SQUARE(3037000500)", [3037000500**2] * 3, "uint64"),
        ("SQUARE(3037000499)", [3037000499**2] * 3, "int64"),
        ("LCM(2**40, 3**30)", [float(2**40 * 3**30)] * 3, "float64"),
        ("LCM(col[q], col[b])", [3, 6, 4], "int64"),
        ("POWER(2, -1)", [0.5] * 3, "float64"),
        ("POWER(10, 308)", [10**308] * 3, "object"),
        ("POWER(10, 309)", [10**309] * 3, "object"),
        ("POWER(10.0, 309)", [math.inf] * 3, "float64"),
        ("POWER(col[x], 2)", [1.2345**2, 6.25, 3.14159**2], "float64"),
    ],
)
def test_integer_powers_and_multiples(run, formula, values, dtype):
    got = run(formula)
    assert got.tolist() == values and got.dtype == dtype


def test_large_powers_of_a_column_turn_the_whole_column_to_the_languages_ints(run):
    df = pd.DataFrame({"q": [2, 3, 3037000500]})
    got = run("SQUARE(col[q])", df)
    assert got.dtype == "object" and got.tolist() == [4, 9, 3037000500**2]
    assert run("LCM(col[q], 7)", df).tolist() == [14, 21, 21259003500]


@pytest.mark.parametrize("formula, power, extra", [("POWER(col[q], 3)", 3, 0), ("col[q] ** 5 + 1", 5, 1)])
@pytest.mark.parametrize("big", [None, 2**40], ids=["in range", "one past int64"])
@pytest.mark.parametrize("held", [0, 2**40], ids=["blanks hold 0", "blanks hold a large value"])
def test_powers_of_a_long_column_with_blanks(run, formula, power, extra, big, held):
    values = np.tile(np.array([2, -3, held, 5], dtype="int64"), 5000)
    blank = np.tile([False, False, True, False], 5000)
    if big is not None:
        values[-1] = big
    got = run(formula, pd.DataFrame({"q": pd.arrays.IntegerArray(values, blank)}))
    want = [None if b else int(v) ** power + extra for v, b in zip(values, blank)]
    assert [None if v is pd.NA or v is None or v != v else v for v in got.tolist()] == want
    assert got.dtype == ("Int64" if big is None else object)


@pytest.mark.parametrize(
    "formula, values",
    [
        ("POWER(col[q], -1)", [1.0, 0.5, 0.25]),
        ("SQUARE(col[q])", [1.0, 4.0, 16.0]),  # lazily counted integers are powered in float64
        ("col[q] ** 2", [1.0, 4.0, 16.0]),
        ("POWER(2, 63)", [2**63] * 3),
        ("POWER(10, 19)", [10**19] * 3),
        ("SQUARE(3037000500)", [3037000500**2] * 3),
        ("LCM(2**40, 3**30)", [float(2**40 * 3**30)] * 3),
        ("POWER(2, -1)", [0.5] * 3),
        ("POWER(10, 308)", [10**308] * 3),
        ('ISNUMBER("")', [False] * 3),
        ('YEAR("03/05/2024")', [2024] * 3),
        ('MONTH("5 March 2024")', [3] * 3),
    ],
)
def test_issue_cases_on_dask(run, frame, dd, formula, values):
    # columns built from one value carry 0 .. n-1 on Dask: the frame keeps that index here
    df = dd.from_pandas(frame.reset_index(drop=True), npartitions=2)
    assert run(formula, df).compute().tolist() == values


@pytest.mark.parametrize(
    "formula, values",
    [
        ("FACT(0) + POWER(col[q], -1)", [2.0, 1.5, 1.25]),  # numpy integers of a row: the language's power
        ("FACT(0) * POWER(2, 63)", [2**63] * 3),  # row by row a power stays an exact integer
        ("FACT(0) * SQUARE(3037000500)", [3037000500**2] * 3),
        ("FACT(0) * LCM(2**40, 3**30)", [2**40 * 3**30] * 3),
    ],
)
def test_integer_powers_row_by_row(run, formula, values):
    assert run(formula, pd.DataFrame({"q": [1, 2, 4]})).tolist() == values


def test_scalar_power_of_numpy_integers(W):
    assert W.kvt_power(np.int64(2), np.int64(63)) == 2**63 and W.kvt_square(np.int64(3037000500)) == 3037000500**2
    assert W.kvt_power(np.int64(4), -1) == 0.25 and W.kvt_power(2.0, 3) == 8.0


# ---------------------------------------------------------------- IF, ISNUMBER, date texts


@pytest.mark.parametrize(
    "formula, expected",
    [
        ('IF(col[k] > 0, "pos", 0)', [(0, int), (0, int), ("pos", str)]),
        ('IF(col[k] > 0, 1.5, "n/a")', [("n/a", str), ("n/a", str), (1.5, float)]),
        ('IF(col[k] > 0, col[s], 0)', [(0, int), (0, int), ("7", str)]),
        ('IF(col[k] > 0, "yes", col[k] > -1)', [(False, bool), (True, bool), ("yes", str)]),
        ('IF(col[k] > 0, col[t], 0)', [(0, int), (0, int), (pd.Timestamp("2020-02-29"), pd.Timestamp)]),
    ],
)
def test_if_with_branches_of_two_kinds(run, formula, expected):
    got = run(formula)
    assert got.dtype == object and values_and_types(got) == expected
    # the same values row by row
    assert run(formula.replace("IF(col[k] > 0", "IF(FACT(0) * (col[k] > 0)")).tolist() == got.tolist()


def test_if_of_one_kind_keeps_its_type(run):
    got = run("IF(col[k] > 0, 1, 2)")
    assert got.tolist() == [2, 2, 1] and got.dtype == "int64"
    assert run('IF(col[k] > 0, "a", "b")').tolist() == ["b", "b", "a"]


@pytest.mark.parametrize("text, expected", [("", False), ("12", True), ("1,5", True), ("x", False)])
def test_isnumber_of_a_constant(run, W, text, expected):
    got = run(f'ISNUMBER("{text}")')
    assert got.tolist() == [expected] * 3 and W.kvt_isnumber(text) is expected


def test_isnumber_of_a_column_with_blank_texts(run):
    assert run("ISNUMBER(col[s])", pd.DataFrame({"s": ["", "", ""]})).tolist() == [False] * 3


DATE_PARTS = ["YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "MILLISECOND", "DAY_OF_WEEK", "DAY_OF_YEAR",
              "WEEK_OF_YEAR", "IS_LEAP_YEAR", "DAY_NAME", "MONTH_NAME"]


@pytest.mark.parametrize("text", ["03/05/2024", "5 March 2024", "2024-03-05 13:45:10.250"])
@pytest.mark.parametrize("part", DATE_PARTS)
def test_date_parts_of_a_constant_text_are_the_scalar_forms(run, W, part, text):
    scalar = getattr(W, "kvt_" + part.lower())(text)
    assert run(f'{part}("{text}")').tolist() == [scalar] * 3


def test_date_text_read_month_first_as_row_by_row(run):
    assert run('MONTH("03/05/2024")').tolist() == [3] * 3
    assert run('DAYS("5 March 2024", "03/01/2024")').tolist() == [4] * 3
    assert run("DAY(TODAY()) > 0").tolist() == [True] * 3  # one numpy date nested in a date part


def test_unreadable_date_text_fails_as_row_by_row(run):
    with pytest.raises(ValueError):
        run('YEAR("no date")')


# ---------------------------------------------------------------- and, or, not, conditions over columns

CONDITIONS = [
    ("col[b] == 3 and col[a] < 2", [True, False, False]),
    ("col[b] == 3 or col[a] > 2", [True, True, True]),
    ("col[a] > 1 and col[b] == 3 and col[q] > 1", [False, True, False]),
    ("not col[a] < 2", [False, True, True]),
    ("not (col[a] < 2 or col[b] < 2)", [False, True, False]),
    ("0 < col[x] < 2", [True, False, False]),
    ("1 < col[a] <= col[b]", [False, True, False]),
    ('"big" if col[a] > 1 else "small"', ["small", "big", "big"]),
    ("col[a] if col[b] > 2 else -col[a]", [1, 2, -3]),
    ("1 == 1 and 2", [2, 2, 2]),  # single values keep the language's own and
    ("col[a] in (1, 2)", [True, True, False]),
    ("col[a] not in [1]", [False, True, True]),
    ("col[s] in 'abc'", [True, True, False]),  # a text container: parts of it ('' is a part of any text)
    ("0 < col[a] in (2, 3)", [False, True, True]),
]


@pytest.mark.parametrize("formula, values", CONDITIONS)
def test_conditions_over_columns_are_element_wise(run, formula, values):
    assert run(formula).tolist() == values


@pytest.mark.parametrize("formula, values", CONDITIONS)
def test_conditions_row_by_row_agree(run, formula, values):
    """A formula the row path accepts gives the same values over whole columns."""
    assert run(f"IF(FACT(0) > 0, ({formula}), 0)").tolist() == values


@pytest.mark.parametrize("formula, values", CONDITIONS[:6])
def test_conditions_on_dask(run, frame, dd, formula, values):
    assert run(formula, dd.from_pandas(frame, npartitions=2)).compute().tolist() == values


def test_single_values_keep_short_circuits(run):
    """and/or between single values stay the language's own: the right side is not evaluated."""
    assert run("0 and 1 / 0").tolist() == [0, 0, 0]


# ---------------------------------------------------------------- ROUND


def test_round_by_a_column_of_digits(run, frame):
    got = run("ROUND(col[x], col[d])")
    assert got.tolist() == [1.2, 2.0, -3.142] and got.index.tolist() == [7, 8, 9]
    assert run("FACT(0) * ROUND(col[x], col[d])").tolist() == [1.2, 2.0, -3.142]
    assert run("ROUND(col[x], 2)").tolist() == [1.23, 2.5, -3.14]  # a constant keeps its path


def test_round_by_digits_with_blanks_and_extremes(run):
    df = pd.DataFrame({"x": [1.25, 1234.5, 2.5, 7.0], "d": [1.0, -2.0, np.nan, 10.0**6]})
    got = run("ROUND(col[x], col[d])", df)
    assert got.tolist()[:2] == [1.2, 1200.0] and math.isnan(got[2]) and got[3] == 7.0
    with pytest.raises(TypeError, match="whole numbers"):
        run("ROUND(col[x], col[x])", df)


@pytest.mark.parametrize(
    "formula, values",
    [
        ("ROUND(col[x], 400)", [1.2345, 2.5, -3.14159]),
        ("ROUND(col[x], 10**18)", [1.2345, 2.5, -3.14159]),
        ("ROUND(col[x], -400)", [0.0, 0.0, -0.0]),
        ("ROUND(col[x] * 1e300, 20)", [1.2345e300, 2.5e300, -3.14159e300]),  # numpy's scaling overflows
        ("ROUND(col[q], -25)", [0, 0, 0]),
    ],
)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # numpy's, for the rows it scales past 1e308
def test_round_digits_far_from_the_values(run, formula, values):
    got = run(formula)
    assert got.tolist() == values and [math.copysign(1, v) for v in got] == [math.copysign(1, v) for v in values]


@pytest.mark.parametrize(
    "n, d, expected",
    [
        (1, -(10**18), 0),
        (123456, -3, 123000),
        (0, -(10**18), 0),
        (10**500 + 1, -(10**18), 0),
        (10**500 + 1, -499, 10**500),
        (7, 10**18, 7),
        (1.5, 10**18, 1.5),
        (-1.5, -(10**18), -0.0),
        (math.inf, -(10**18), math.inf),
        (np.float64(2.5), -(10**18), 0.0),
    ],
)
def test_scalar_round_clamps_its_digits(W, n, d, expected):
    got = W.kvt_round(n, d)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected)


# ---------------------------------------------------------------- work a formula can ask for


@pytest.mark.timeout(60, method="thread")  # each case takes milliseconds; unbounded they ran for minutes
@pytest.mark.parametrize(
    "formula, error",
    [
        ("9**9**9", "POWER result too large: it would have more than 4300 digits"),
        ("2**(2**34)", "POWER result too large"),
        ("FACT(0) + 9**9**9", "POWER result too large"),
        ("POWER(9, 9**9)", "POWER result too large"),  # over whole columns too: exact as row by row
        ("POWER(col[a], 10**9) + FACT(0)", "POWER result too large"),
        ("POWER(col[a], 10**9)", "POWER result too large"),  # whole columns of the language's own ints
        ("col[a] ** 10**9", "POWER result too large"),
        ("1 << 10**10", "Shift result too large: it would have more than 4300 digits"),
        ("FACT(0) + (col[a] << 10**12)", "Shift result too large"),
        ("FACT(1000000)", "FACT: the number 1000000 is past the limit of 1558"),
        ("FACT(1559)", "past the limit of 1558"),
        ("MULTINOMIAL(2147483648)", "MULTINOMIAL: the sum of the numbers 2147483648 is past the limit of 1558"),
        ("MULTINOMIAL(3000, -2000)", "MULTINOMIAL: the number 3000 is past the limit"),
    ],
)
def test_unbounded_work_is_refused(run, formula, error):
    # values of the language's own int: one past int64 keeps the column one of objects
    df = pd.DataFrame({"a": pd.Series([2, 3 * 10**20], dtype=object)})
    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace("*", r"\*")):
        run(formula, df)


@pytest.mark.timeout(60, method="thread")
@pytest.mark.parametrize(
    "formula, values",
    [
        ("FACT(3) + ROUND(1, -10**18)", [6, 6]),
        ("FACT(1558) > 0", [True, True]),
        ("2 ** 4000 > 0", [True, True]),
        ("(1 << 14000) > 0", [True, True]),
        ("MULTINOMIAL(2, 3)", [10.0, 10.0]),
        ("SQUARE(col[o])", [1, 2**128]),
        ("POWER(col[o], 3) == col[o] ** 3", [True, True]),
    ],
)
def test_bounded_work_within_the_limits(run, formula, values):
    df = pd.DataFrame({"a": [1, 2], "o": pd.Series([1, 2**64], dtype=object)})
    assert run(formula, df).tolist() == values


# ---------------------------------------------------------------- failures in the formula's terms


@pytest.mark.parametrize(
    "formula, message",
    [
        ("ROUND(col[x])", "ROUND takes 2 arguments, 1 given"),
        ("FACT(0) + ROUND(col[x])", "ROUND takes 2 arguments, 1 given"),
        ("ABS(col[x], 1)", "ABS takes 1 argument, 2 given"),
        ("PI(1)", "PI takes no arguments, 1 given"),
        ("LOG(1, 2, 3)", "LOG takes 1 or 2 arguments, 3 given"),
        ("MID(col[s])", "MID takes 3 arguments, 1 given"),
        ("XOR()", None),  # variadic: the member's own count check
        ("ROUND(d=2)", "ROUND takes 2 arguments, 1 given"),
    ],
)
def test_wrong_argument_counts_read_as_the_formula(run, frame, formula, message):
    before = frame.copy()
    with pytest.raises((TypeError, NotImplementedError)) as info:
        run(formula, frame)
    if message is not None:
        assert str(info.value) == message
    pd.testing.assert_frame_equal(frame, before)


def test_unknown_function_keeps_its_text_and_suggests_names(run):
    with pytest.raises(NameError) as info:
        run("ROUNDD(col[x], 1)")
    assert str(info.value) == "Unknown function ROUNDD. "
    assert info.value.__notes__ == ["Did you mean ROUND, AROUND, RAND?"]
    with pytest.raises(NameError) as info:
        run("QQQQQ(1)")
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "formula, message",
    [
        ("UPPER(col[q])", "UPPER works on texts, but column 'q' holds values of type int64"),
        ("LEN(col[x])", "LEN works on texts, but column 'x' holds values of type float64"),
        ("FIND(\"a\", col[t])", "FIND works on texts, but column 't' holds values of type datetime64"),
    ],
)
def test_text_member_on_a_column_without_texts(run, formula, message):
    with pytest.raises(AttributeError, match="^" + message.replace("(", r"\(")):
        run(formula)
