"""LOGIC formulas: IF, the comparisons, AND/OR/NOT/XOR, TRUE/FALSE/NA, IFNA, ISLOGICAL, IS_NTH_ELEMENT,
ISERR/ISERROR, row by row and over whole columns."""
import math

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = math.nan


class Untestable:
    """A value whose truth test fails."""

    def __bool__(self):
        raise RuntimeError("no truth value")


LOGIC = ["IF", "AND", "OR", "ISERR", "ISERROR", "ISLOGICAL", "IS_NTH_ELEMENT", "NA", "IFNA", "NOT", "TRUE", "FALSE",
         "IS_EQUAL", "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN", "XOR"]


def test_whole_column_forms_exist_except_for_iserr_and_iserror(W):
    fast = {name for name in LOGIC if hasattr(W, f"kvt_{name.lower()}_fast")}
    assert fast == set(LOGIC) - {"ISERR", "ISERROR"}
    assert all(hasattr(W, f"kvt_{name.lower()}") for name in LOGIC)


# ---------------------------------------------------------------- row by row

@pytest.mark.parametrize(
    "logic, expected",
    [(1, "yes"), (0, "no"), ("", "no"), (None, "no"), (NAN, "yes"), ("False", "yes"), ([], "no")],
)
def test_if_takes_the_branch_by_the_truth_test(W, logic, expected):
    assert W.kvt_if(logic, "yes", "no") == expected


def test_if_returns_the_branch_object_itself(W):
    branch = ["kept"]
    assert W.kvt_if(1, branch, 0) is branch
    with pytest.raises(RuntimeError, match="no truth value"):
        W.kvt_if(Untestable(), 1, 2)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("and", (), True),
        ("and", (1, "x", NAN), True),
        ("and", (1, None), False),
        ("and", (1, ""), False),
        ("or", (), False),
        ("or", (0, "", None), False),
        ("or", (0, "x"), True),
        ("xor", (True, False, False), True),
        ("xor", (True, True), False),
        ("xor", (True, True, True), True),
        ("xor", (0, "", None, 1), True),
        ("not", ("false",), False),
        ("not", (0,), True),
        ("not", ("",), True),
        ("islogical", (True,), True),
        ("islogical", (1,), False),
        ("islogical", ("True",), False),
        ("islogical", (np.bool_(True),), False),
        ("iserr", (), False),
        ("iserror", (1, "x", None), False),
        ("true", (), True),
        ("false", (), False),
    ],
)
def test_truth_value_functions(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got is expected


def test_and_or_stop_at_the_deciding_argument(W):
    assert W.kvt_and(0, Untestable()) is False
    assert W.kvt_or(1, Untestable()) is True
    with pytest.raises(RuntimeError):
        W.kvt_and(1, Untestable())


def test_xor_examines_every_argument(W):
    # An odd number of true arguments decides, so no argument can be skipped.
    with pytest.raises(RuntimeError):
        W.kvt_xor(True, True, Untestable())


@pytest.mark.parametrize("form", ["scalar", "vectorised"])
@pytest.mark.parametrize("args", [(), (True,)])
def test_xor_needs_two_arguments(W, form, args):
    with pytest.raises(NotImplementedError, match="^XOR needs at least 2 arguments$"):
        if form == "scalar":
            W.kvt_xor(*args)
        else:
            W.kvt_xor_fast(E, 3, *args)


@pytest.mark.parametrize(
    "name, args",
    [("na", (1,)), ("true", (1,)), ("false", (1,)), ("and", ()), ("xor", ()), ("iserror", ()), ("iserr", ())],
)
def test_call_shapes_are_refused(W, name, args):
    with pytest.raises(TypeError):
        if args:
            getattr(W, "kvt_" + name)(*args)
        else:
            getattr(W, "kvt_" + name)(x=True)


def test_na_is_none(W):
    assert W.kvt_na() is None


@pytest.mark.parametrize(
    "name, a, b, expected",
    [
        ("is_equal", 1, "1", False),
        ("is_unequal", 1, "1", True),
        ("is_equal", NAN, NAN, False),
        ("is_unequal", NAN, NAN, True),
        ("is_equal", None, None, True),
        ("is_equal", 2, 2.0, True),
        ("is_lt_or_eq", 2, 2, True),
        ("is_gt_or_eq", 1, 2, False),
        ("is_greater_than", "b", "a", True),
        ("is_less_than", 1.5, 2, True),
    ],
)
def test_comparisons_use_the_interpreters_own(W, name, a, b, expected):
    assert getattr(W, "kvt_" + name)(a, b) is expected


@pytest.mark.parametrize("name", ["is_less_than", "is_lt_or_eq", "is_greater_than", "is_gt_or_eq"])
@pytest.mark.parametrize("a, b", [(1, "1"), (None, 1)])
def test_ordering_unlike_values_fails(W, name, a, b):
    with pytest.raises(TypeError):
        getattr(W, "kvt_" + name)(a, b)


@pytest.mark.parametrize(
    "col, nth, expected",
    [(0, 3, True), (7, 3, False), (-6, 3, True), (9.0, 3, True), (4.5, 1.5, True), (NAN, 2, False)],
)
def test_is_nth_element_tests_multiples(W, col, nth, expected):
    assert W.kvt_is_nth_element(col, nth) is expected


def test_is_nth_element_of_zero_divides_by_zero(W):
    with pytest.raises(ZeroDivisionError):
        W.kvt_is_nth_element(4, 0)
    with pytest.raises(TypeError):
        W.kvt_is_nth_element("a", None)


class BrokenText(str):
    def __len__(self):
        raise RuntimeError("cannot measure")


@pytest.mark.parametrize(
    "value, expected",
    [(None, "fill"), ("", "fill"), (BrokenText("x"), "fill"), ("x", "x"), (0, 0), (False, False)],
    ids=["none", "empty", "unmeasurable", "text", "zero", "false"],
)
def test_ifna_replaces_the_empty_value_and_the_empty_text(W, value, expected):
    got = W.kvt_ifna(value, "fill")
    assert got == expected and type(got) is type(expected)


def test_ifna_keeps_nan(W):
    assert math.isnan(W.kvt_ifna(NAN, "fill"))


# ---------------------------------------------------------------- whole columns

A = pd.Series([True, True, False, False], index=[5, 6, 7, 8], name="a")
B = pd.Series([True, False, True, False], index=[5, 6, 7, 8], name="b")
C = pd.Series([True, False, False, True], index=[5, 6, 7, 8], name="c")


def test_if_fast_is_numpys_where(W, same):
    same(W.kvt_if_fast(E, 4, A, 1, 0.5), np.where(A, 1, 0.5))
    same(W.kvt_if_fast(E, 4, A, B, C), np.where(A, B, C))


@pytest.mark.parametrize("name, fn", [("and", np.logical_and), ("or", np.logical_or), ("xor", np.logical_xor)])
def test_and_or_xor_fast_fold_over_the_conditions(W, same, name, fn):
    same(getattr(W, f"kvt_{name}_fast")(E, 4, A, B, C), fn(fn(A, B), C))
    assert getattr(W, f"kvt_{name}_fast")(E, 4, True, False) is fn(True, False)


def test_xor_fast_is_true_for_an_odd_number_of_true_values(W):
    t = pd.Series([True, True])
    assert W.kvt_xor_fast(E, 2, t, t, t).tolist() == [True, True]
    assert W.kvt_xor_fast(E, 2, t, t, ~t).tolist() == [False, False]


def test_and_or_fast_with_one_condition_return_it_unchanged(W):
    assert W.kvt_or_fast(E, 4, A) is A
    assert W.kvt_and_fast(E, 4, "as it came") == "as it came"


@pytest.mark.parametrize("name", ["and", "or"])
def test_and_or_fast_without_conditions_fail(W, name):
    with pytest.raises(IndexError):
        getattr(W, f"kvt_{name}_fast")(E, 4)


def test_not_fast_negates_a_column_or_a_value(W, same):
    same(W.kvt_not_fast(E, 4, A), np.logical_not(A))
    assert W.kvt_not_fast(E, 4, True) is np.False_


GpuSeries = type("Series", (), {"__module__": "cudf.core.series"})


@pytest.mark.parametrize("name", ["not", "and", "or", "xor"])
def test_gpu_values_use_cupy_when_it_imports(W, monkeypatch, name):
    import types

    fake = types.ModuleType("cupy")
    for fn in ("logical_not", "logical_and", "logical_or", "logical_xor"):
        setattr(fake, fn, lambda *args, fn=fn: ("cupy", fn))
    monkeypatch.setitem(__import__("sys").modules, "cupy", fake)
    args = (GpuSeries(),) if name == "not" else (GpuSeries(), True)
    assert getattr(W, f"kvt_{name}_fast")(E, 1, *args)[0] == "cupy"
    # numpy for anything else, even with cupy present
    assert getattr(W, f"kvt_{name}_fast")(E, 1, *(True,) * len(args)) in (True, False)


def test_gpu_values_fall_back_to_numpy_without_cupy(W, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "cupy", None)  # import fails
    assert W.kvt_not_fast(E, 1, GpuSeries()) is False  # numpy's object loop: not value


@pytest.mark.parametrize("name, value", [("true", True), ("false", False)])
@pytest.mark.parametrize("rows", [0, 3])
def test_true_false_fast_return_one_value(W, name, value, rows):
    assert getattr(W, f"kvt_{name}_fast")(E, rows) is value


def test_na_fast_is_one_nan(W):
    got = W.kvt_na_fast(E, 5)
    assert isinstance(got, float) and math.isnan(got)


@pytest.mark.parametrize(
    "x, expected",
    [
        (A, True),
        (np.array([True, False]), True),
        (True, True),
        (np.bool_(False), True),
        (pd.Series([1, 0]), False),
        (pd.Series([True, None], dtype=object), False),
        (pd.Series([True, None], dtype="boolean"), False),
        (1, False),
        ("True", False),
    ],
)
def test_islogical_fast_gives_one_answer(W, x, expected):
    assert W.kvt_islogical_fast(E, 2, x) is expected


def test_is_nth_element_fast(W, same):
    col = pd.Series([0, 1, 2, 3, 4.0, NAN], name="n")
    same(W.kvt_is_nth_element_fast(E, 6, col, 2), (col % 2) == 0)
    assert W.kvt_is_nth_element_fast(E, 6, col, 2).tolist() == [True, False, True, False, True, False]


@pytest.mark.parametrize(
    "name, op",
    [("is_equal", "eq"), ("is_unequal", "ne"), ("is_lt_or_eq", "le"), ("is_gt_or_eq", "ge"),
     ("is_greater_than", "gt"), ("is_less_than", "lt")],
)
def test_comparisons_fast_are_the_columns_own(W, same, name, op):
    x = pd.Series([1.0, 2.0, NAN, 4.0], name="x")
    y = pd.Series([2.0, 2.0, NAN, 3.0], name="y")
    fn = getattr(W, f"kvt_{name}_fast")
    same(fn(E, 4, x, y), getattr(x, op)(y))
    same(fn(E, 4, x, 2), getattr(x, op)(2))
    assert fn(E, 4, 1, 2) is getattr(1, f"__{op}__")(2)


def test_ifna_fast_fills_what_pandas_counts_missing(W, same):
    df = pd.Series([NAN, "", 3], index=[0, 1, 2], dtype=object)
    got = W.kvt_ifna_fast(E, 3, df, "z")
    assert got.tolist() == ["z", "", 3]
    assert df.isna().tolist() == [True, False, False]  # the argument is unchanged


def test_ifna_fast_pairs_rows_by_label(W):
    df = pd.Series([None, 2.0], index=[0, 1])
    fill = pd.Series([10.0, 20.0], index=[1, 0])
    assert W.kvt_ifna_fast(E, 2, df, fill).tolist() == [20.0, 2.0]
