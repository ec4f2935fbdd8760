"""The formula catalogue arr_fn and the members of WrangleC2 bound to its rows."""
import inspect
import re

import numpy as np
import pytest

NAMES = {
    "MATH": "ABS ACOS ASIN ATAN COS COT ACOT DEGREES FACT INT INT2 LOG LOG2 LOG10 MOD POWER RADIANS AROUND "
    "ROUND SINH COSH TANH ARCSINH ARCCOSH ARCTANH SIN SIGN SQRT TAN TRUNC PI SUMSQ PRODUCT QUOTIENT SQRTPI "
    "CEILING CEILING2 FLOOR FLOOR2 EXP LN MULTINOMIAL BASE DECIMAL RAND RANDBETWEEN MEDIAN ISEVEN ISODD VALUE "
    "FLOAT ISNUMBER SUM NANSUM NANPROD CBRT SQUARE NEGATIVE N REPLACE_EMPTY_NUM FIX SUBTRACT MULTIPLY DIVIDE "
    "GCD LCM ADD REMAINDER HYPOT HEAVISIDE CREATE_INDICES",
    "TEXT": "LEFT RIGHT MID LEN TRIM CLEAN PROPER TITLE CASEFOLD SWAPCASE ISALNUM ISALPHA ISDIGIT ISSPACE "
    "ISLOWER ISUPPER ISTITLE ISNUMERIC ISDECIMAL FIND FIND2 SEARCH SEARCH2 EXACT T UPPER LOWER REPT TEXTJOIN "
    "TEXTJOIN2 TEXTCONCAT REPLACE REPLACE2 TEXT STR SUBSTITUTE SUBSTITUTE2 CHAR CODE UNICHAR UNICODE RJUST "
    "CONTAINS LJUST ZFILL SLICE SLICE_REPL PAD COUNTT STARTSWITH ENDSWITH LTRIM RTRIM CONCAT CONCATENATE "
    "ISTEXT ISNONTEXT ISBLANK TYPE",
    "LOGIC": "IF AND OR ISERR ISERROR ISLOGICAL IS_NTH_ELEMENT NA IFNA NOT TRUE FALSE IS_EQUAL IS_UNEQUAL "
    "IS_LT_OR_EQ IS_GT_OR_EQ IS_GREATER_THAN IS_LESS_THAN XOR",
    "DATETIME": "DATE TIME YEAR MONTH DAY DAYS_IN_MONTH DAY_OF_YEAR DAY_OF_WEEK WEEK_OF_YEAR HOUR MINUTE SECOND "
    "IS_LEAP_YEAR MONTH_NAME DAY_NAME MILLISECOND NOW TODAY DATEVALUE TIMEVALUE EDATE_M EDATE_Y EDATE_D DAYS",
    "STATISTICS": "MAX MAXA MIN MINA LARGE SMALL PERMUT PERMUTATIONA AVERAGE AVERAGEA MODE MODE_SNGL HARMEAN "
    "PERCENTILE PERCENTILE_INC PERCENTILE_EXC QUARTILE QUARTILE_INC QUARTILE_EXC RANK RANK_EQ AVEDEV STDEV "
    "STDEV_S STDEVA STDEVP STDEV_P STDEVPA VAR VAR_S VARA VARP VAR_P VARPA",
}

NO_FAST = set(
    "FACT SUMSQ CEILING FLOOR MULTINOMIAL BASE DECIMAL RAND RANDBETWEEN MEDIAN N RIGHT CLEAN T TEXTJOIN REPLACE "
    "SUBSTITUTE CODE UNICODE ISTEXT ISNONTEXT TYPE ISERR ISERROR DATEVALUE TIMEVALUE".split()
) | set(NAMES["STATISTICS"].split())

TYPES = {"Integer", "Decimal", "Text", "Boolean", "DateTime", "Any", "GRID"}
FIXED_NOTE = (
    "\nIMPORTANT NOTE: This Excel Function has a dynamic param AND a fixed param afterwards. Please manually "
    "type to add as many columns as you need below. The first two are added as placeholders"
)


def member(name):
    return "kvt_" + name.lower().replace(".", "_")


@pytest.fixture(scope="module")
def rows(W):
    return W.arr_fn


@pytest.fixture(scope="module")
def by_name(rows):
    return {r[1]: r for r in rows}


def test_rows_are_lists_of_eight_typed_items(rows):
    assert isinstance(rows, list) and len(rows) == 207
    for r in rows:
        assert isinstance(r, list) and len(r) == 8, r[:2]
        assert all(isinstance(r[i], str) for i in (0, 1, 2, 3, 4, 5, 7))
        assert r[2] and r[5] == ""
        assert isinstance(r[6], list)
        for triple in r[6]:
            assert isinstance(triple, list) and len(triple) == 3 and all(isinstance(t, str) for t in triple)
        assert set(r[7].split(", ")) <= TYPES
        assert all(set(t[1].split(", ")) <= TYPES - {"GRID"} for t in r[6])


def test_blocks_in_order_with_their_names(rows):
    assert [r[1] for r in rows] == [n for c in NAMES for n in NAMES[c].split()]
    assert [r[0] for r in rows] == [c for c in NAMES for _ in NAMES[c].split()]
    assert (rows[0][1], rows[-1][1]) == ("ABS", "VARPA")
    changes = [(i, rows[i][1], rows[i + 1][1]) for i in range(206) if rows[i][0] != rows[i + 1][0]]
    assert changes == [(70, "CREATE_INDICES", "LEFT"), (129, "TYPE", "IF"), (148, "XOR", "DATE"), (172, "DAYS", "MAX")]


def test_names_match_the_call_pattern(rows):
    names = [r[1] for r in rows]
    assert len(set(names)) == 207
    assert all(re.fullmatch(r"[A-Z]+[A-Z0-9\.\_]*\(", n + "(") for n in names)
    assert [r[1] for r in rows if r[6] == []] == ["PI", "RAND", "CREATE_INDICES", "NA", "TRUE", "FALSE", "NOW", "TODAY"]


def test_parameter_labels_and_marks(rows):
    for r in rows:
        labels = [t[0] for t in r[6]]
        bare = [lab.lstrip("!*") for lab in labels]
        assert len(set(bare)) == len(bare), r[1]
        stars = [i for i, lab in enumerate(labels) if lab.startswith("*")]
        assert stars in ([], [len(labels) - 1]), r[1]


# Rows whose member takes parameters that the row does not list, or lists differently.
SIGNATURE_DIFFERS = {"BASE", "TEXTJOIN", "REPLACE2", "TEXT", "ISLOGICAL"} | set(NAMES["STATISTICS"].split())


def test_marks_follow_the_row_wise_signature(W, rows):
    for r in rows:
        if r[1] in SIGNATURE_DIFFERS:
            continue
        params = list(inspect.signature(getattr(W, member(r[1]))).parameters.values())
        assert len(params) == len(r[6]), r[1]
        for (label, _, _), p in zip(r[6], params):
            if label.startswith("*"):
                assert p.kind is p.VAR_POSITIONAL, r[1]
            elif label.startswith("!"):
                assert p.default is p.empty, r[1]
            else:
                assert p.default is not p.empty, r[1]


def test_members_for_every_row_and_fast_where_listed(W, rows):
    for r in rows:
        assert callable(getattr(W, member(r[1])))
        assert hasattr(W, member(r[1]) + "_fast") == (r[1] not in NO_FAST), r[1]
    statics = [k for k, v in vars(W).items() if isinstance(v, staticmethod)]
    assert len(statics) == 357
    assert statics[-3:] == ["get_column", "get_column_n", "get_pdx"]
    assert list(vars(W))[:3] == ["__module__", "arr_fn", "kvt_abs"]
    # each row's members right after the previous row's
    order = [member(r[1]) for r in rows]
    assert [s for s in statics[:-3] if not s.endswith("_fast")] == order
    for i, s in enumerate(statics[:-3]):
        if s.endswith("_fast"):
            assert statics[i - 1] == s[: -len("_fast")]


def test_texts_that_the_catalogue_fixes(by_name, rows):
    desc = {n: r[2] for n, r in by_name.items()}
    assert {n for n in desc if desc[n].startswith("(Excel Style)")} == {
        "INT", "CEILING", "FLOOR", "FIND", "SEARCH", "TEXTJOIN", "REPLACE", "SUBSTITUTE"}
    assert {n for n in desc if desc[n].startswith("(Python Style)")} == {
        "INT2", "CEILING2", "FLOOR2", "FLOAT", "FIND2", "SEARCH2", "TEXTJOIN2", "REPLACE2", "SUBSTITUTE2", "STR"}
    assert {n for n in desc if desc[n].startswith("(Excel compatibility)")} == {"IFNA", "DATEVALUE", "TIMEVALUE"}
    assert {n for n in desc if desc[n].endswith(FIXED_NOTE)} == {
        "LARGE", "SMALL", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC", "QUARTILE", "QUARTILE_INC",
        "QUARTILE_EXC", "RANK_EQ"}
    for n in ("ISERR", "ISERROR"):
        assert desc[n] == "Added for Excel formula compatibility, please do not use directly. Always returns False"
        assert by_name[n][6] == [["*Input", "Any", "Ignored"]]
    for n, op in [("SUBTRACT", "-"), ("MULTIPLY", "*"), ("DIVIDE", "/"), ("ADD", "+"), ("REMAINDER", "%")]:
        assert desc[n].endswith(f"Tip : Operator ({op}) can be used for this formula.")
    for n in ("CEILING", "FLOOR"):
        assert by_name[n][6][1] == ["!Significance", "Decimal",
                                    "The multiple to which you want to round. Only >= 0 to <= 1 is supported."]
    assert by_name["BASE"][6][1][2] == "Only binary and hex (2 and 16) radix is supported"
    assert "min_length" in desc["BASE"]
    not_column = {(r[1], t[0]) for r in rows for t in r[6] if "(Cannot be a column)" in t[2]}
    assert not_column == {
        ("FIND", "!To Find"), ("SEARCH", "!To Find"), ("FIND2", "!Find"), ("SEARCH2", "!Find"),
        ("REPLACE2", "!Old Text"), ("REPLACE2", "!New Text"), ("SUBSTITUTE2", "!Old Text"),
        ("SUBSTITUTE2", "!New Text"), ("CONTAINS", "!Pat"), ("SLICE_REPL", "!Repl"), ("COUNTT", "!CountS"),
        ("STARTSWITH", "!Startswith"), ("ENDSWITH", "!Endswith"), ("LTRIM", "!To_strip"), ("RTRIM", "!To_strip")}
    assert {r[1]: r[3] for r in rows if r[3]}.keys() == {"ZFILL", "DATEVALUE", "TIMEVALUE"}
    assert by_name["DATEVALUE"][3] == "DATEVALUE('2000-01-01') = 36526"
    assert by_name["TIMEVALUE"][3] == "TIMEVALUE('04:30') = 0.1875"
    assert by_name["CREATE_INDICES"][6:] == [[], "GRID"]


def test_help_links(rows):
    empty = {r[1] for r in rows if r[4] == ""}
    assert empty == {"CEILING2", "FLOAT", "ISNUMBER", "REPLACE_EMPTY_NUM", "FIND2", "SEARCH2", "TEXTJOIN2",
                     "TEXTCONCAT", "REPLACE2", "STR", "SUBSTITUTE2", "IS_NTH_ELEMENT"}
    assert all(r[4].startswith("https://") for r in rows if r[1] not in empty)
    numpy_pages = {r[1] for r in rows if "numpy.org" in r[4]}
    assert len(numpy_pages) == 25 and numpy_pages <= set(NAMES["MATH"].split())


SIGNATURES = [
    ("kvt_abs", "(n: 'Union[int, float]') -> 'Union[int, float]'"),
    ("kvt_abs_fast", "(engine, row_count, col)"),
    ("kvt_log", "(n: 'Union[int, float]', b: 'Union[int, float]' = 10) -> 'Union[int, float]'"),
    ("kvt_log_fast", "(engine, row_count, col, b=10)"),
    ("kvt_round", "(n: 'Union[int, float]', d: 'int') -> 'Union[int, float]'"),
    ("kvt_trunc", "(n: 'Union[int, float]', digits: 'int' = 0) -> 'int'"),
    ("kvt_trunc_fast", "(engine, row_count, col, digits: 'int' = 0)"),
    ("kvt_fact", "(n: 'int') -> 'Union[int, float]'"),
    ("kvt_int2", "(n: 'Union[int, float, str]') -> 'int'"),
    ("kvt_pi", "() -> 'Union[int, float]'"),
    ("kvt_pi_fast", "(engine, row_count)"),
    ("kvt_sum", "(*args: 'Union[int, float]') -> 'Union[int, float]'"),
    ("kvt_sum_fast", "(engine, row_count, *col)"),
    ("kvt_base", "(number: 'int', radix: 'int', min_length=None) -> 'str'"),
    ("kvt_replace_empty_num", "(n: 'Union[int, float, None]', r: 'Union[int, float]') -> 'Union[int, float]'"),
    ("kvt_gcd_fast", "(engine, row_count, col1, col2)"),
    ("kvt_create_indices", "() -> 'int'"),
    ("kvt_left", "(t: 'str', chars: 'int' = 1) -> 'str'"),
    ("kvt_left_fast", "(engine, row_count, col, chars: 'int' = 1)"),
    ("kvt_mid_fast", "(engine, row_count, s, start: 'int', how_many: 'int') -> 'str'"),
    ("kvt_find2_fast", "(engine, row_count, find, within, start_pos=0, end_pos=None)"),
    ("kvt_textjoin", "(delimiter: 'str', ignore_empty: 'bool', *args: 'str') -> 'str'"),
    ("kvt_textjoin2_fast", "(engine, row_count, *args)"),
    ("kvt_rjust", "(args: 'str', width, fillchar) -> 'str'"),
    ("kvt_text", "(x: 'str', format_ignored=None) -> 'str'"),
    ("kvt_substitute", "(text: 'str', old_text: 'str', new_text: 'str', instance_num: 'int' = 0) -> 'str'"),
    ("kvt_isblank", "(t)"),
    ("kvt_if", "(logic: 'bool', if_true: 'Any', if_false: 'Any') -> 'Any'"),
    ("kvt_ifna_fast", "(engine, row_count, df: 'AllEngineTypes', value_if_none)"),
    ("kvt_na", "()"),
    ("kvt_datevalue", "(s: 'str', date_format: 'str' = '%Y-%m-%d %H:%M:%S') -> 'int'"),
    ("kvt_edate_y", "(t, y: 'int') -> 'datetime'"),
    ("kvt_week_of_year_fast", "(engine, row_count, col) -> 'int'"),
    ("kvt_large", "(*args: 'Union[int, float]') -> 'Union[int, float]'"),
    ("kvt_maxa", "(*args)"),
    ("kvt_stdeva", "(*args: 'Union[int, float, bool]') -> 'Union[int, float]'"),
    ("kvt_mode", "(*args: 'Union[int, float]')"),
    ("kvt_permut", "(x: 'int', y: 'int') -> 'int'"),
    ("get_column", "(pdx: 'pd', length, dtype, value)"),
    ("get_column_n", "(pdx: 'pd', length, value)"),
    ("get_pdx", "(engine: 'KVTEng')"),
]


@pytest.mark.parametrize("name, text", SIGNATURES)
def test_signature(W, name, text):
    f = getattr(W, name)
    sig = inspect.signature(f)
    assert str(sig) == text
    expected = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        expected["return"] = sig.return_annotation
    assert f.__annotations__ == expected
    defaults = tuple(p.default for p in sig.parameters.values() if p.default is not p.empty)
    assert f.__defaults__ == (defaults or None)


def test_every_member_is_a_static_function_of_the_module(W):
    for name, v in vars(W).items():
        if isinstance(v, staticmethod):
            f = getattr(W, name)
            assert f.__qualname__ == "WrangleC2." + name
            assert f.__name__ == name and f.__module__ == "korvantacore.wrangle2" and f.__doc__ is None
            assert isinstance(f.__annotations__, dict)
    assert (W.__module__, W.__qualname__, W.__bases__) == ("korvantacore.wrangle2", "WrangleC2", (object,))


def test_module_names(wrangle2):
    import datetime
    import typing

    import pandas

    assert wrangle2.datetime is datetime.datetime
    assert (wrangle2.Union, wrangle2.Any, wrangle2.pd) == (typing.Union, typing.Any, pandas)
    assert wrangle2.KVTEng.PANDAS == "PANDAS"
    assert pandas.DataFrame in typing.get_args(wrangle2.AllEngineTypes)


# ---------------------------------------------------------------- argument enforcement

SUBTYPE_NOTE = "; a subtype of int is refused"


class Text(str):
    pass


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("kvt_left", (5,), "Argument 't' has incorrect type (expected str, got int)"),
        ("kvt_left", ("a", True), "Argument 'chars' has incorrect type (expected int, got bool)" + SUBTYPE_NOTE),
        ("kvt_left", ("a", 2.0), "Argument 'chars' has incorrect type (expected int, got float)"),
        ("kvt_fact", (5.0,), "Argument 'n' has incorrect type (expected int, got float)"),
        ("kvt_fact", (np.bool_(True),), "Argument 'n' has incorrect type (expected int, got numpy.bool)"),
        ("kvt_fact", (np.float64(5),), "Argument 'n' has incorrect type (expected int, got numpy.float64)"),
        ("kvt_value", (Text("1"),), "Argument 't' has incorrect type (expected str, got Text); a subtype of str is refused"),
        ("kvt_gcd", (12, True), "Argument 'n2' has incorrect type (expected int, got bool)" + SUBTYPE_NOTE),
        ("kvt_round", (2.5, None), "Argument 'd' has incorrect type (expected int, got NoneType)"),
        ("kvt_trunc_fast", ("PANDAS", 1, 2.5, 1.0), "Argument 'digits' has incorrect type (expected int, got float)"),
        ("kvt_permut", (3, "2"), "Argument 'y' has incorrect type (expected int, got str)"),
        ("kvt_date", (2024, 1.0, 1), "Argument 'month' has incorrect type (expected int, got float)"),
    ],
)
def test_annotated_arguments_are_refused_before_the_body(W, name, args, message):
    with pytest.raises(TypeError) as e:
        getattr(W, name)(*args)
    assert str(e.value) == message


def test_accepted_arguments_reach_the_body(W):
    with pytest.raises(TypeError, match="Argument 't'"):
        W.kvt_left(t=5)
    try:  # the TEXT bodies may not exist yet; the arguments pass either way
        W.kvt_left("abc", 2)
    except NotImplementedError:
        pass
    # integers of numpy (cells of an integer column in a row) count as integers
    assert W.kvt_fact(np.int64(5)) == 120 and type(W.kvt_fact(np.int32(3))) is int
    assert W.kvt_round(2.675, np.int64(2)) == 2.67
    assert W.kvt_gcd(np.uint8(12), 18) == 6
    # un-annotated or Union-annotated parameters check nothing
    assert W.kvt_abs(True) == 1 and W.kvt_add(True, 2.5) == 3.5


def test_result_annotation_is_enforced(W):
    class Odd:
        def __ceil__(self):
            return 2.5

    with pytest.raises(TypeError) as e:
        W.kvt_ceiling2(Odd())
    assert str(e.value) == "Expected int, got float"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda W: W.kvt_round(1), "takes exactly 2 positional arguments (1 given)"),
        (lambda W: W.kvt_left("a", 1, 2), "takes at most 2 positional arguments (3 given)"),
        (lambda W: W.kvt_pi(1), "takes exactly 0 positional arguments (1 given)"),
        (lambda W: W.kvt_create_indices(5), "takes exactly 0 positional arguments (1 given)"),
        (lambda W: W.kvt_sum_fast("PANDAS"), "takes at least 2 positional arguments (1 given)"),
        (lambda W: W.kvt_sum(x=1), "got an unexpected keyword argument 'x'"),
        (lambda W: W.kvt_log(1, base=2), "got an unexpected keyword argument 'base'"),
        (lambda W: W.kvt_left(chars=2), "missing required argument 't'"),
        (lambda W: W.kvt_left("a", t="b"), "got multiple values for argument 't'"),
    ],
)
def test_argument_count_errors(W, call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call(W)


def test_keywords_and_defaults(W):
    assert W.kvt_log(n=100) == W.kvt_log(100, 10) == W.kvt_log(b=10, n=100)
    assert W.kvt_trunc(3.7) == 3
    assert W.kvt_power_fast(row_count=1, engine="PANDAS", col=2, p=3) == 8
    with pytest.raises(NotImplementedError, match="min_length is not supported"):
        W.kvt_base(10, 2, 4)  # an argument the row does not list still reaches the member


# ---------------------------------------------------------------- loading

@pytest.mark.parametrize(
    "setup, cause",
    [
        ("sys.modules['korvantacore.base_terms'] = types.ModuleType('korvantacore.base_terms')",
         "cannot import name 'KVTEng' from 'korvantacore.base_terms'"),
        ("sys.modules['korvantacore.compute_backends'] = None", "korvantacore.compute_backends"),
    ],
    ids=["no-engine-enumeration", "no-compute-engines"],
)
def test_loading_fails_without_the_names_of_the_annotations(run_py, setup, cause):
    r = run_py(
        "import sys, types, korvantacore\n"
        f"{setup}\n"
        "try:\n"
        "    import korvantacore.wrangle2\n"
        "except ImportError as e:\n"
        "    print('refused', e, e.__cause__)\n"
        "print('WrangleC2' in dir(sys.modules.get('korvantacore.wrangle2')))\n"
    )
    assert r.rc == 0, r.err
    assert r.out.startswith("refused") and cause in r.out and r.out.endswith("False\n")


def test_all_engine_types_comes_from_compute_backends(wrangle2):
    import korvantacore.compute_backends as cb

    assert wrangle2.AllEngineTypes is cb.AllEngineTypes
