"""Formulas over texts and blanks through RUN_FORMULA steps, on every path:
texts refused where numbers are due, blanks in text functions, and the
catalogue's own examples."""
import ast
import math
import re

import pandas as pd
import pytest


@pytest.fixture(params=["object", "string"])
def frame(request):
    """Amounts written as texts, names with a blank, in general objects or a text dtype."""
    index = [4, 5, 6]
    return pd.DataFrame({
        "amt": pd.Series(["1.50", "2.25", None], dtype=request.param, index=index),
        "name": pd.Series(["a", None, "c"], dtype=request.param, index=index),
        "q": pd.Series([1, 2, 3], index=index),
    })


@pytest.fixture(scope="session")
def dd():
    import dask
    import dask.dataframe

    dask.config.set(scheduler="synchronous")
    return dask.dataframe


# A formula of functions without whole-column forms goes row by row: TIMEVALUE('00:00') adds nothing else.
ROWS = " + TIMEVALUE('00:00')"
ROW_TEXT = "T('')"  # the empty text, row by row


def run(engine, formula_step, df, formula, on_dask, dd):
    if on_dask:
        df = dd.from_pandas(df, npartitions=1)
    out = engine.run_step(df, formula_step(formula))["n"]
    return out.compute() if on_dask else out


@pytest.mark.parametrize(
    "formula, message",
    [
        ("ROUND(col[amt]*12, 2)", "The operator * works on numbers, but column 'amt' holds texts"),
        ("12 * col[amt]", "The operator * works on numbers, but column 'amt' holds texts"),
        ("ROUND(col[amt], 2)", "ROUND works on numbers, but column 'amt' holds texts"),
        ("ABS(col[amt])", "ABS works on numbers, but column 'amt' holds texts"),
        ("SQRT(col[amt])", "SQRT works on numbers, but column 'amt' holds texts"),
    ],
)
@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
def test_texts_are_refused_where_numbers_are_due(engine, formula_step, frame, dd, formula, message, by_rows, on_dask):
    before = frame.copy()
    with pytest.raises(TypeError) as e:
        run(engine, formula_step, frame, formula + (ROWS if by_rows else ""), on_dask, dd)
    assert str(e.value) == message
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("native", ["1", "0"], ids=["native", "interpreter"])
def test_numbers_and_joined_texts_still_compute(engine, formula_step, frame, native, monkeypatch):
    monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
    frame["amt"] = [1.5, 2.25, None]
    assert run(engine, formula_step, frame, "ROUND(col[amt]*12, 2)", False, None).tolist()[:2] == [18.0, 27.0]
    assert run(engine, formula_step, frame, "col[name] + col[name]", False, None).tolist()[::2] == ["aa", "cc"]
    assert run(engine, formula_step, frame, "INT(col[q]) * 2", False, None).tolist() == [2, 4, 6]


@pytest.mark.parametrize(
    "formula, expected",
    [
        ("CONCAT(col[name], '-x')", ["a-x", "-x", "c-x"]),
        ("CONCATENATE(col[name], '-x')", ["a-x", "-x", "c-x"]),
        ("CONCAT(col[name], " + ROW_TEXT + ", '-x')", ["a-x", "-x", "c-x"]),
        ("VALUE(SUBSTITUTE(col[amt], '.', ''))", [150.0, 225.0, None]),
        ("ROUND(VALUE(SUBSTITUTE(col[amt], '.', '')) / 7, 2)", [21.43, 32.14, None]),
        ("UPPER(col[name])", ["A", None, "C"]),
        ("CONCAT(UPPER(col[name]), " + ROW_TEXT + ")", ["A", "", "C"]),
    ],
    ids=["concat", "concatenate", "concat-rows", "value-substitute-rows", "round-value-rows", "upper", "upper-rows"],
)
@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
def test_a_blank_in_a_text_function_gives_a_blank(engine, formula_step, frame, dd, formula, expected, on_dask):
    got = run(engine, formula_step, frame, formula, on_dask, dd).tolist()
    assert [None if pd.isna(v) else v for v in got] == expected


EXAMPLE = re.compile(r"^(?P<formula>.+?) = (?P<value>'[^']*'|-?[0-9.]+)")


def examples():
    from korvantacore.wrangle2 import WrangleC2

    return [(row[1], row[3]) for row in WrangleC2.arr_fn if row[3]]


@pytest.mark.parametrize("name, example", examples(), ids=[name for name, _ in examples()])
def test_every_catalogue_example_gives_what_it_says(engine, formula_step, name, example):
    match = EXAMPLE.match(example)
    assert match, f"{name}'s example is not a formula and its value: {example!r}"
    expected = ast.literal_eval(match["value"])
    df = pd.DataFrame({"x": [0]})
    got = engine.run_step(df, formula_step(match["formula"]))["n"].tolist()[0]
    if isinstance(expected, float):
        assert math.isclose(got, expected, rel_tol=1e-12)
    else:
        assert got == expected and type(got) is type(expected)


MIXED = pd.DataFrame({
    "m": pd.Series([1, "2", 3], dtype=object),
    "t": pd.Series(["a", None, "c"], dtype=object),
    "s": pd.Series(["a", None, "c"], dtype="string"),
    "b": pd.Series([b"x", b"y", None], dtype=object),
    "l": pd.Series([[1], [2], [3]], dtype=object),
    "d": pd.Series([{1}, {2}, {3}], dtype=object),
    "q": [1, 2, 3],
})


@pytest.mark.parametrize(
    "formula, message",
    [
        ("col[m] + col[m]", "The operator + works on numbers, but column 'm' holds texts"),
        ("col[q] - col[m]", "The operator - works on numbers, but column 'm' holds texts"),
        ("col[t] % 2", "The operator % works on numbers, but column 't' holds texts"),
        ("'%s!' % col[q]", "The operator % works on numbers, but it was given the text '%s!'"),
        ("col[s] // 2", "The operator // works on numbers, but column 's' holds texts"),
        ("col[t] + 1", "The operator + works on numbers, but column 't' holds texts"),
        ("col[q] / col[t]", "The operator / works on numbers, but column 't' holds texts"),
        ("col[b] * 2", "The operator * works on numbers, but column 'b' holds values of type bytes"),
        ("col[b] + col[b]", "The operator + works on numbers, but column 'b' holds values of type bytes"),
        ("col[l] + col[l]", "The operator + works on numbers, but column 'l' holds values of type list"),
        ("col[d] - col[d]", "The operator - works on numbers, but column 'd' holds values of type set"),
        ("'ab' * 3", "The operator * works on numbers, but it was given the text 'ab'"),
        ("MULTIPLY(col[b], 2)", "MULTIPLY works on numbers, but column 'b' holds values of type bytes"),
        ("ADD(col[l], col[l])", "ADD works on numbers, but column 'l' holds values of type list"),
    ],
)
@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
def test_operators_refuse_what_is_not_a_number(engine, formula_step, monkeypatch, formula, message, by_rows):
    """A column is judged by all its values on every path: [1, '2', 3] + itself is
    refused also on the rows that hold numbers, not joined on the row holding a text."""
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda f: False))
    df = MIXED.copy()
    with pytest.raises(TypeError) as e:
        engine.run_step(df, formula_step(formula))
    assert str(e.value) == message
    pd.testing.assert_frame_equal(df, MIXED)


@pytest.mark.parametrize(
    "formula, expected",
    [
        ("col[s] + col[s]", ["aa", None, "cc"]),
        ("col[s] + '-'", ["a-", None, "c-"]),
        ("col[q] * 2 - 1", [1, 3, 5]),
        ("col[q] % 2 + col[q] // 2", [1, 1, 2]),
    ],
)
@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
def test_operators_still_join_texts_and_compute_numbers(engine, formula_step, monkeypatch, formula, expected,
                                                         by_rows):
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda f: False))
    got = engine.run_step(MIXED.copy(), formula_step(formula))["n"].tolist()
    assert [None if pd.isna(v) else v for v in got] == expected


def test_the_preview_judges_the_whole_column(engine):
    with pytest.raises(TypeError, match="column 'm' holds texts"):
        engine.instant_eval("col[m] + col[m]", MIXED.copy(), 0)
