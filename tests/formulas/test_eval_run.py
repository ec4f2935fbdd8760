"""RUN_FORMULA steps over whole columns or row by row on each engine, the check
of the evaluated expression, and the instant preview of a formula."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given

from properties import strategies as kinds

ROW_FORMULA = "FACT(3) + col[a]"  # FACT has no vectorised form


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1.0, -4.0, 9.0], "b": [1, 2, 3]}, index=[10, 11, 12])


@pytest.fixture
def applies(monkeypatch):
    """Records the keywords of every DataFrame.apply call (pandas and the stand-ins below)."""
    calls = []
    original = pd.DataFrame.apply

    def apply(self, func, **kw):
        calls.append(kw)
        return original(pd.DataFrame(self), func, **{k: v for k, v in kw.items() if k != "meta"})

    monkeypatch.setattr(pd.DataFrame, "apply", apply)
    return calls


def stand_in(module):
    """A pandas frame whose class name puts it under `module` (the engines that cannot run here)."""

    class DataFrame(pd.DataFrame):
        @property
        def _constructor(self):
            return DataFrame

    DataFrame.__module__ = module
    return DataFrame


STAND_INS = {
    "DASK": "dask.dataframe.core",
    "RAPIDS_DASK": "dask_cudf.core",
    "RAPIDS": "cudf.core.dataframe",
    "SPARK": "pyspark.pandas.frame",
}


# ---------------------------------------------------------------- pandas


def test_pandas_whole_column(engine, formula_step, frame, applies, same):
    formula = "ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[b] + 1), 2)"
    out = engine.run_step(frame, formula_step(formula))
    assert out is frame and applies == []
    a, b = frame["a"].to_numpy(), frame["b"].to_numpy()
    expected = pd.Series(np.round(np.sqrt(np.abs(a)) * b + np.log10(b + 1), 2), index=frame.index, name="n")
    same(out["n"], expected)


@pytest.mark.parametrize(
    "formula,values",
    [
        ("1 + 2", [3, 3, 3]),  # a single value fills every row
        ('UPPER("x")', ["X", "X", "X"]),  # built columns carry the frame's own index
        ('LEFT(col[s], 2) + "!"', ["ab!", "de!", "gh!"]),
        ("col[a] * 2", [2.0, -8.0, 18.0]),
    ],
)
def test_pandas_whole_column_values(engine, formula_step, applies, formula, values):
    df = pd.DataFrame({"a": [1.0, -4.0, 9.0], "s": ["abc", "def", "ghi"]}, index=["r", "q", "p"])
    assert engine.run_step(df, formula_step(formula))["n"].tolist() == values and applies == []


@pytest.mark.parametrize("return_type", ["absent", "Integer", "Float"])
def test_pandas_row_by_row_ignores_the_return_type(engine, formula_step, frame, return_type):
    kw = {} if return_type == "absent" else {"return_type": return_type}
    out = engine.run_step(frame, formula_step(ROW_FORMULA, **kw))
    assert out["n"].tolist() == [7.0, 2.0, 15.0] and list(out.index) == [10, 11, 12]


def frames():
    dates = pd.to_datetime(["2020-01-05", "1999-12-31", "2024-02-29"])
    return {
        "floats": pd.DataFrame({"a": [1.5, -4.0, 9.0], "b": [1.0, 2.0, 3.0]}),
        "ints": pd.DataFrame({"a": [1, -4, 9], "b": [1, 2, 3]}, index=["x", "y", "z"]),
        "ints and floats": pd.DataFrame({"a": [1.5, -4.0, 9.0], "b": [1, 2, 3]}),  # rows are float
        "with text": pd.DataFrame({"a": [1.5, -4.0, 9.0], "b": [1, 2, 3], "t": ["p", "q", None]}),
        "only text": pd.DataFrame({"a": ["1", "-4", "9"], "b": ["1", "2", "3"]}),
        "nullable": pd.DataFrame({"a": pd.array([1, None, 9], dtype="Int64"), "b": pd.array([1, 2, 3], "Int64")}),
        "dates": pd.DataFrame({"a": dates, "b": dates}),
        "dates and numbers": pd.DataFrame({"a": dates, "b": [1, 2, 3]}),
        "bools": pd.DataFrame({"a": [True, False, True], "b": [False, False, True]}),
        "duplicate labels": pd.DataFrame([[1.5, 2.0, 3.0]] * 3, columns=["a", "b", "b"]),
        "one row": pd.DataFrame({"a": [2.5], "b": [4]}),
        "empty": pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=int)}),
    }


# frames whose columns a formula reads in another kind: as a CSV load gives their values (dates in
# nanoseconds), whole numbers beside a blank as the language's ints
_NS_DATES = pd.to_datetime(["2020-01-05", "1999-12-31", "2024-02-29"]).astype("datetime64[ns]")
READ_AS = {"nullable": pd.DataFrame({"a": pd.Series([1, np.nan, 9], dtype=object), "b": [1, 2, 3]}),
           "dates": pd.DataFrame({"a": _NS_DATES, "b": _NS_DATES}),
           "dates and numbers": pd.DataFrame({"a": _NS_DATES, "b": [1, 2, 3]})}


@pytest.mark.parametrize("name", list(frames()))
@pytest.mark.parametrize(
    "formula",
    [
        "FACT(0) * col[a]",
        "FACT(0) and col[b]",
        "IF(col[a] == col[a], col[b], 0) + FACT(0) - 1",
        "STR(col[a]) + STR(col[b]) + STR(FACT(1))",
        "[col[a], FACT(1)]",
    ],
)
def test_rows_give_what_the_row_wise_apply_gives(engine, formula_step, WC, name, formula):
    """The pandas row path evaluates without a Series per row: values, types, dtype and errors are the apply's."""
    from korvantacore.base_terms import KVTEng
    from korvantacore.wrangle import _RowFormula

    df = frames()[name]
    expression = WC._convert_to_pandas_function(KVTEng.PANDAS, -1, formula, False)
    expected = df.copy()
    try:
        expected["n"] = READ_AS.get(name, df).apply(_RowFormula(expression), axis=1)
    except Exception as e:  # noqa: BLE001 - the same error must come out of the step
        with pytest.raises(type(e)) as info:
            engine.run_step(df.copy(), formula_step(formula))
        assert str(info.value) == str(e)
        return
    got = engine.run_step(df.copy(), formula_step(formula))
    pd.testing.assert_frame_equal(got.drop(columns="n"), expected.drop(columns="n"), check_exact=True)
    got, expected = got["n"], expected["n"]
    pd.testing.assert_index_equal(got.index, expected.index, exact=True)
    assert got.dtype == expected.dtype and got.name == expected.name
    # repr tells the values' types apart, and NaN inside a list equals NaN
    assert [repr(v) for v in got] == [repr(v) for v in expected]


def test_an_existing_column_is_replaced(engine, formula_step, frame):
    out = engine.run_step(frame, formula_step("col[a] + col[b]", new="a"))
    assert list(out.columns) == ["a", "b"] and out["a"].tolist() == [2.0, -2.0, 12.0]


def test_column_names_with_quotes(engine, formula_step):
    df = pd.DataFrame({"it's": [1.0, 4.0], 'say "x"': [2, 3], "back\\slash": [1, 1]})
    formula = "col[it's] * col[say \"x\"] + col[back\\slash]"
    assert engine.run_step(df, formula_step(formula))["n"].tolist() == [3.0, 13.0]
    assert engine.run_step(df, formula_step(formula + " + FACT(0)"))["n"].tolist() == [4.0, 14.0]


@pytest.mark.parametrize(
    "formula,error,message",
    [
        # the catalogue's LEN is named in a note
        ("len(col[a])", NameError, "name 'len' is not available in formulas. "),
        ("open('x')", NameError, "name 'open' is not available in formulas"),
        ("", SyntaxError, None),
        ("FOO(1)", NameError, "Unknown function FOO. "),
        ("col[a", AttributeError, "Formula does not have closing ] for col["),
        ("'import'", RuntimeError, "Importing libraries is not supported"),
        ("col[missing] * 2", KeyError, "Column 'missing' does not exist; the columns are 'a', 'b'"),
        ("FACT(col[a])", TypeError, None),  # row by row: FACT refuses 1.0
        ("1 / 0", ZeroDivisionError, None),
    ],
)
def test_failures_leave_the_frame_unchanged(engine, formula_step, frame, formula, error, message):
    before = frame.copy()
    with pytest.raises(error) as info:
        engine.run_step(frame, formula_step(formula))
    if message is not None:
        assert str(info.value) == message
    if error is SyntaxError:
        assert info.value.filename == "<formula>"
    pd.testing.assert_frame_equal(frame, before)


UNITS = pd.DataFrame({"units": [3, 0, 5], "unit_price": [2.5, 9.99, 1.2]})


@pytest.mark.parametrize(
    "formula,missing",
    [
        ("col[unit] * 2", "Column 'unit' does not"),  # whole columns
        ("ROUND(col[unitprice], 2)", "Column 'unitprice' does not"),  # inside a vectorised function
        ("FACT(col[unit]) + col[units]", "Column 'unit' does not"),  # row by row
        ("IF(col[b] > 1, col[a], col[units]) + col[b]", "Columns 'b', 'a' do not"),  # in the formula's order, once
    ],
)
@pytest.mark.parametrize("kind", ["pandas", "no rows", "dask"])
def test_a_mistyped_column_is_named_with_the_columns(engine, formula_step, dd, formula, missing, kind):
    from korvantacore.wrangle import MissingColumnError

    df = {"pandas": UNITS, "no rows": UNITS.iloc[:0], "dask": dd.from_pandas(UNITS, npartitions=2)}[kind]
    said = f"{missing} exist; the columns are 'units', 'unit_price'"
    with pytest.raises(MissingColumnError) as caught:
        engine.run_step(df, formula_step(formula))
    assert str(caught.value) == said
    assert list(df.columns) == ["units", "unit_price"]
    if kind == "pandas":  # the instant preview of a row says the same
        with pytest.raises(MissingColumnError) as caught:
            engine.instant_eval(formula, df, 1)
        assert str(caught.value) == said


def test_missing_parameters(engine, frame):
    from types import SimpleNamespace

    from korvantacore.steps import StepParam, StepType

    step = SimpleNamespace(step_type=StepType.RUN_FORMULA, step_params={StepParam.FORMULA_EXPRESSION: "1"})
    with pytest.raises(KeyError):
        engine.run_step(frame, step)


# ---------------------------------------------------------------- the expression check


@pytest.mark.parametrize(
    "formula,message",
    [
        ("df.to_csv('{path}')", "Attribute access (.to_csv) is not supported in formulas"),
        ("col[a].to_csv('{path}')", "Attribute access (.to_csv) is not supported in formulas"),
        ("WrangleC2.get_pdx(0).read_pickle('{path}')", "Attribute access (.read_pickle) is not supported in formulas"),
        ("WrangleC2.get_pdx(0)", "Attribute access (.get_pdx) is not supported in formulas"),
        ("ABS(col[a]) + ABS([x for x in col[a]])", "The construct ListComp is not supported in formulas"),
        ("df", "Using df outside a column reference is not supported in formulas"),
        ("_kvt_row[0]", "A subscript other than a column reference is not supported in formulas"),
        ("col[a][0]", "A subscript other than a column reference is not supported in formulas"),
        ("WrangleC2", "Using WrangleC2 outside a formula function call is not supported in formulas"),
        ("ABS(*[1])", "Argument unpacking is not supported in formulas"),
        ("(y := 1)", "The construct NamedExpr is not supported in formulas"),
        ('f"{{col[a]}}"', "The construct JoinedStr is not supported in formulas"),
        ("col[a] @ col[a]", "The operator MatMult is not supported in formulas"),
        ("'x'()", "Calling anything but a formula function is not supported in formulas"),
    ],
)
def test_only_columns_formula_functions_and_operators_are_evaluated(
    engine, formula_step, frame, tmp_path, monkeypatch, formula, message
):
    from korvantacore.wrangle2 import WrangleC2

    calls = []
    monkeypatch.setattr(WrangleC2, "kvt_abs_fast", staticmethod(lambda *a: calls.append(a)))
    path = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        engine.run_step(frame, formula_step(formula.format(path=path)))
    assert str(info.value) == message
    assert calls == [] and not path.exists() and list(frame.columns) == ["a", "b"]


@pytest.mark.parametrize(
    "formula,values",
    [
        ("IF(col[a] > 0, col[b], -col[b])", [1, -2, 3]),
        ("(col[a] > 0) & ~(col[b] == 3) | (col[b] ^ 1 == 3)", [True, True, False]),
        ("col[b] if True else col[a]", [1, 2, 3]),
        ("col[b] ** 2 // 3 % 2 - +col[b]", [-1, -1, -2]),
        ("ROUND(col[a], d=0) + WrangleC2.kvt_abs_fast('PANDAS', 3, col[b])", [2.0, -2.0, 12.0]),
        ("ROUND(col[a] * 1.5, 0) + FACT(2) + (1 if _kvt_row['b'] in (1, 2) else 0)", [5.0, -3.0, 16.0]),
        ("FACT(0) + (None is None) + (col[b] in [1, 2])", [3, 3, 2]),
    ],
)
def test_the_language_of_formulas(engine, formula_step, frame, formula, values):
    assert engine.run_step(frame, formula_step(formula))["n"].tolist() == values


# ---------------------------------------------------------------- other engines


@pytest.mark.parametrize("engine_name", [e for e in STAND_INS if e != "DASK"])  # Dask: by partitions, below
@pytest.mark.parametrize(
    "return_type,meta,fails",
    [
        ("absent", "object", False),
        ("Integer", "i8", True),
        ("Text", "object", True),  # Text -> String -> object
        ("Decimal", "f8", True),
        ("Date Time", "datetime64[D]", True),
        ("Boolean", "bool", True),
        ("", "object", False),
        ("None", "object", True),
        ("Float", "Float", True),  # unlisted: passed on
        ("integer", "integer", True),  # comparisons are case-sensitive
    ],
)
def test_row_by_row_on_other_engines(engine, formula_step, frame, applies, engine_name, return_type, meta, fails):
    df = stand_in(STAND_INS[engine_name])(frame)
    kw = {} if return_type == "absent" else {"return_type": return_type}
    dask = engine_name in ("DASK", "RAPIDS_DASK")
    if not dask and fails:
        with pytest.raises(AttributeError) as info:
            engine.run_step(df, formula_step(ROW_FORMULA, **kw))
        assert str(info.value) == f"Wrong engine {engine_name}"
        assert list(df.columns) == ["a", "b"] and applies == []
        return
    out = engine.run_step(df, formula_step(ROW_FORMULA, **kw))
    assert out is df and out["n"].tolist() == [7.0, 2.0, 15.0]
    assert applies == ([{"axis": 1, "meta": ("n", meta)}] if dask else [{"axis": 1}])


@pytest.mark.parametrize("engine_name", [e for e in STAND_INS if e != "DASK"])  # Dask: by partitions, below
def test_whole_column_on_other_engines(engine, formula_step, frame, applies, engine_name):
    df = stand_in(STAND_INS[engine_name])(frame)
    out = engine.run_step(df, formula_step("ABS(col[a]) * col[b]", return_type="Integer"))
    assert out["n"].tolist() == [1.0, 8.0, 27.0] and applies == []


@pytest.fixture(scope="module")
def dd():
    import dask
    import dask.dataframe

    dask.config.set(scheduler="synchronous")
    return dask.dataframe


def test_dask_whole_column_by_partitions(engine, formula_step, frame, dd, monkeypatch):
    """Each partition is evaluated as a pandas frame with its own row count;
    the step computes nothing (the frame's kind is read from its empty form)."""
    from korvantacore.wrangle2 import WrangleC2

    seen = []
    abs_fast = WrangleC2.kvt_abs_fast
    monkeypatch.setattr(WrangleC2, "kvt_abs_fast", staticmethod(lambda e, n, v: seen.append((e, n)) or abs_fast(e, n, v)))
    ddf = dd.from_pandas(frame, npartitions=2)
    out = engine.run_step(ddf, formula_step("SQRT(ABS(col[a])) * col[b] + 1"))
    assert seen == [("PANDAS", 0)] and out.dtypes["n"] == np.float64
    computed = out.compute()
    assert computed["n"].tolist() == [2.0, 5.0, 10.0] and computed.index.tolist() == [10, 11, 12]
    assert all(engine_name == "PANDAS" for engine_name, _ in seen)


@pytest.mark.parametrize("return_type", ["absent", "Decimal", "Double", "Text"])
def test_dask_row_by_row_with_meta(engine, formula_step, frame, dd, return_type):
    """The row function's meta is the return type's kind; the result then declares the kind its partitions
    compute, the pandas route's (floats here, whatever the return type names)."""
    kw = {} if return_type == "absent" else {"return_type": return_type}
    out = engine.run_step(dd.from_pandas(frame, npartitions=2), formula_step(ROW_FORMULA, **kw))
    computed = out.compute()
    assert out.dtypes["n"] == computed["n"].dtype == engine.run_step(frame.copy(), formula_step(ROW_FORMULA))["n"].dtype
    assert computed["n"].tolist() == [7.0, 2.0, 15.0]


def test_the_row_function_travels_as_its_expression(WC):
    import pickle

    from dask.base import tokenize

    from korvantacore.wrangle import _RowFormula

    f = _RowFormula("WrangleC2.kvt_fact(3) + _kvt_row['a']")
    assert tokenize(f) == tokenize(_RowFormula("WrangleC2.kvt_fact(3) + _kvt_row['a']"))
    assert pickle.loads(pickle.dumps(f))({"a": 1}) == 7
    with pytest.raises(RuntimeError, match="Attribute access"):
        _RowFormula("_kvt_row['a'].to_csv('x')")


def test_the_partition_function_travels_with_the_columns_read_beside_a_blank(WC):
    import pickle

    from dask.base import tokenize

    from korvantacore.wrangle import _PartitionFormula

    f = _PartitionFormula("GCD(col[x], 6)", ["x"])
    assert tokenize(f) == tokenize(_PartitionFormula("GCD(col[x], 6)", ("x",)))
    assert tokenize(f) != tokenize(_PartitionFormula("GCD(col[x], 6)"))
    # a partition without a blank of a column that holds one elsewhere
    part = pd.DataFrame({"x": [4.0, 9.0]}, index=[5, 6])
    got = pickle.loads(pickle.dumps(f))(part, True)
    assert got.dtype == "Int64" and list(got) == [2, 3] and list(got.index) == [5, 6]
    # a partition of blanks of a column of money: its samples tell it holds Decimals
    from decimal import Decimal

    from korvantacore.wrangle import _ColumnSamples

    money = pd.Series([Decimal("1.50"), None, Decimal("7"), 2.5, "a"], dtype=object)
    samples = _ColumnSamples(True)(pd.Series([_ColumnSamples(False)(money.iloc[:2]), _ColumnSamples(False)(money)]))
    assert [repr(v) for v in pickle.loads(pickle.dumps(_ColumnSamples(True)))(pd.Series([samples]))] == [
        "2.5", "Decimal('1.50')", "Decimal('7')", "'a'"]
    g = _PartitionFormula("IFNA(col[x], 1.000)", (), ["x"])
    assert tokenize(g) != tokenize(_PartitionFormula("IFNA(col[x], 1.000)", ["x"]))
    blanks = pd.DataFrame({"x": pd.Series([None, None], dtype=object)}, index=[3, 4])
    got = pickle.loads(pickle.dumps(g))(blanks, (Decimal("1.50"),))
    assert [repr(v) for v in got] == ["Decimal('1.000')"] * 2 and list(got.index) == [3, 4]


# ---------------------------------------------------------------- the families together


def test_one_function_of_each_family_whole_column_and_row_by_row(engine, formula_step, WC, monkeypatch):
    df = pd.DataFrame(
        {
            "a": [4.0, 2.25, 10.0],
            "t": ["abc", "x", "hello"],
            "d": pd.to_datetime(["2020-01-05", "1999-12-31", "2024-02-29"]),
        },
        index=[7, 3, 9],
    )
    # MATH, TEXT, LOGIC and DATETIME all have vectorised forms
    formula = "IF(LEN(col[t]) > 2, ROUND(SQRT(col[a]), 2), 0) + YEAR(col[d])"
    assert WC._all_f_has_fast(formula)
    whole = engine.run_step(df.copy(), formula_step(formula))["n"]
    assert whole.tolist() == [2022.0, 1999.0, 2027.16]

    monkeypatch.setattr(WC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    rows = engine.run_step(df.copy(), formula_step(formula))["n"]
    pd.testing.assert_series_equal(rows, whole, check_dtype=False)
    monkeypatch.undo()

    # STATISTICS has no vectorised forms: with it the formula runs row by row
    with_stats = formula + " + MAX(col[a], 3)"
    assert not WC._all_f_has_fast(with_stats)
    out = engine.run_step(df.copy(), formula_step(with_stats))["n"]
    assert out.tolist() == [2026.0, 2002.0, 2037.16] and list(out.index) == [7, 3, 9]


# ---------------------------------------------------------------- instant preview


@pytest.mark.parametrize(
    "formula,row_no,value",
    [
        ("ABS(-5)", -1, 5),
        ("FACT(3)", -1, 6),
        ("ABS(col[a])", 0, 1.0),
        ("ABS(col[a])", 1, 4.0),
        ("ABS(col[a])", -2, 4.0),  # positional slicing from the end
        ("FACT(3) + col[a]", 2, 15.0),
        ('UPPER("x")', 2, "X"),
    ],
)
def test_instant_eval(WC, frame, formula, row_no, value):
    before = frame.copy()
    assert WC.instant_eval(formula, frame, row_no) == value
    pd.testing.assert_frame_equal(frame, before)


PREVIEWED = {
    "ints": ["col[x] + 1", "IF(col[x] > 5, col[x] * 2, 0)", 'CONCAT(TEXT(col[x]), "-", UPPER(col[s]))'],
    "floats": ["col[x] * 3", "IF(col[x] > 5, col[x] * 2, 0)"],
    "truths": ["IF(col[x], 1, 2)"],
    "dates": ["MONTH(col[x])"],
    "texts": ["PROPER(TRIM(col[x]))", 'CONCAT(col[x], "-", col[s])'],
}


@pytest.mark.parametrize("family, formula", [(f, x) for f, xs in PREVIEWED.items() for x in xs])
@kinds.examples(15)
@given(data=kinds.st.data())
def test_the_preview_of_every_row_is_what_the_step_writes_there(WC, family, formula, data):
    """The preview evaluates the rows that decide the result's kind (the
    column's first blank, its least and greatest values): each row's preview
    is the step's value in that row, of the same type, for columns of every
    kind of the family, with a column of texts the formula may not read."""
    from korvantacore.steps import Step, StepParam, StepType

    rows = data.draw(kinds.st.integers(1, 8))
    column, _ = data.draw(kinds.column(data.draw(kinds.st.sampled_from(kinds.kinds_of(family))), rows))
    df = pd.DataFrame({"x": column.reset_index(drop=True), "s": pd.Series(["ab"] * rows, dtype=object),
                       "unread": pd.Series(["cd"] * rows, dtype=object)})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
    try:
        written = WC().run_step(df.copy(), step)["n"]
    except Exception as e:  # noqa: BLE001 - the preview refuses what the step refuses
        with pytest.raises(type(e)):
            WC.instant_eval(formula, df, 0)
        return
    for row in range(rows):
        want, shown = written.iloc[row], WC.instant_eval(formula, df, row)
        assert (pd.isna(want) and pd.isna(shown)) or (shown == want and type(shown) is type(want)), (
            row, want, shown, list(column))


def test_instant_eval_passes_the_whole_frames_row_count(WC, frame, monkeypatch):
    from korvantacore.wrangle2 import WrangleC2

    seen = []
    monkeypatch.setenv("KVT_FORMULA_NATIVE", "0")  # the native plan computes ABS without the member
    monkeypatch.setattr(WrangleC2, "kvt_abs_fast", staticmethod(lambda e, n, v: seen.append((e, n)) or abs(v)))
    assert WC.instant_eval("ABS(-5)", frame, -1) == 5
    assert WC.instant_eval(formula_statement="ABS(col[a])", df=frame, row_no=1) == 4.0
    assert seen == [("PANDAS", 3), ("PANDAS", 3)]


@pytest.mark.parametrize(
    "formula,row_no,error",
    [
        ("col[a] * 2", -1, NameError),  # no frame is bound
        ("FACT(col[b])", -1, NameError),
        ("ABS(col[a])", 3, IndexError),
        ("FACT(3) + col[a]", 3, IndexError),
        ("df.to_csv('x')", 0, RuntimeError),
        ("'import'", 0, RuntimeError),
        ("ABS(1)", True, TypeError),
        (b"ABS(1)", 0, TypeError),
    ],
)
def test_instant_eval_failures(WC, frame, formula, row_no, error):
    with pytest.raises(error):
        WC.instant_eval(formula, frame, row_no)
    assert "__KVT_FORMULA_RESULT__" not in frame.columns


def test_instant_eval_refuses_unknown_frames(WC):
    with pytest.raises(AttributeError, match="DataFrame type"):
        WC.instant_eval("1", [1, 2], 0)



@pytest.mark.parametrize("dtype", ["Int64", "UInt64", "Float64", "object", "float64", "int64[pyarrow]"])
@pytest.mark.parametrize("formula", ["MAX(col[x], 3)", "col[x] * 2", "IF(ISBLANK(col[x]), 0, col[x])"])
def test_a_frame_without_rows_gets_an_empty_column(engine, formula_step, formula, dtype):
    df = pd.DataFrame({"x": pd.Series([], dtype=dtype)})
    out = engine.run_step(df, formula_step(formula))
    assert list(out.columns) == ["x", "n"] and len(out) == 0
