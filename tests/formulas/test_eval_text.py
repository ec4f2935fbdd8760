"""Formula text: function lookup, rewriting of calls and column references,
validation, and the Spark texts of a formula."""
import pytest

from korvantacore.base_terms import KVTEng


class Text(str):
    """A subclass of str, which the text parameters refuse."""


# ---------------------------------------------------------------- lookups


@pytest.mark.parametrize(
    "formula,fast",
    [
        ("col[a] * 2", True),
        ("abs(col[a])", True),  # lower case: no call site
        ("FOO(1)", True),  # not in the catalogue: skipped here
        ("ABS(col[a]) + FACT(3)", False),
        ("FACT(ABS(col[a]))", False),
        ("xFACT(1)", False),  # a call site may start inside a word
        ("CONCAT('FACT(', col[a])", False),  # quoted texts are searched too
        ("ROUND(SQRT(ABS(col[a])) * col[b] + LOG10(col[c] + 1), 2)", True),
        ("", True),
    ],
)
def test_all_f_has_fast(WC, formula, fast):
    assert WC._all_f_has_fast(formula) is fast


def test_find_f_compares_whole_names(WC):
    from korvantacore.base_terms import KVTFunction

    found = WC._find_f("ABS")
    assert isinstance(found, KVTFunction) and found.name == "ABS" and found.category == "MATH"
    assert WC._find_f("abs") is None and WC._find_f("AB") is None and WC._find_f("ABSX") is None


def test_has_fast_f_names_the_vectorised_member(WC, monkeypatch):
    from korvantacore.wrangle2 import WrangleC2

    assert WC._has_fast_f("LOG10") and WC._has_fast_f("ABS") and not WC._has_fast_f("FACT")
    assert not WC._has_fast_f("A.B")
    monkeypatch.setattr(WrangleC2, "kvt_a_b_fast", staticmethod(lambda *a: None), raising=False)
    assert WC._has_fast_f("A.B")  # dots become underscores, the listing is read anew


def test_populate_arr_f_keeps_one_sorted_list(engine):
    from korvantacore.wrangle2 import WrangleC2

    before = engine.arr_f
    engine.populate_arr_f()
    names = [f.name for f in engine.arr_f]
    assert engine.arr_f is before and len(names) == len(WrangleC2.arr_fn) == 207
    assert names == sorted(row[1] for row in WrangleC2.arr_fn)
    assert names.index("LOG") < names.index("LOG10") < names.index("LOG2")  # code-point order


@pytest.mark.parametrize(
    "statement,safe",
    [("Net Sales (EUR)", "Net_Sales_EUR_"), ("abc123", "abc123"), ("", ""), ("é", "_"), ("a--b", "a_b")],
)
def test_python_safe_name(WC, statement, safe):
    assert WC._get_python_safe_name(statement) == safe


@pytest.mark.parametrize(
    "call",
    [
        lambda W: W._find_f(None),
        lambda W: W._has_fast_f(Text("ABS")),
        lambda W: W._all_f_has_fast(b"ABS(1)"),
        lambda W: W._get_python_safe_name(1),
        lambda W: W._replace_function_names(KVTEng.PANDAS, True, "ABS(1)"),
        lambda W: W._replace_function_names(KVTEng.PANDAS, 1.0, "ABS(1)"),
        lambda W: W._replace_function_names(KVTEng.PANDAS, 1, Text("ABS(1)")),
        lambda W: W._replace_column_names_for_pandas(None),
        lambda W: W._validate_eval(5),
        lambda W: W._convert_to_pandas_function(KVTEng.PANDAS, False, "1"),
        lambda W: W._get_lambda_compiled(Text("1")),
        lambda W: W._get_spark_final_formula_name(None),
        lambda W: W._get_spark_eval(1),
        lambda W: W._get_formula_col_args(b"col[a]"),
    ],
)
def test_text_parameters_are_exact(WC, call):
    with pytest.raises(TypeError):
        call(WC)


# ---------------------------------------------------------------- function names


@pytest.mark.parametrize(
    "formula,scalar,vectorised",
    [
        ("ABS(df['x'])", "WrangleC2.kvt_abs(df['x'])", "WrangleC2.kvt_abs_fast('PANDAS', 100,df['x'])"),
        ("PI()", "WrangleC2.kvt_pi()", "WrangleC2.kvt_pi_fast('PANDAS', 100,)"),
        (
            "SQRT(ABS(df['x']))",
            "WrangleC2.kvt_sqrt(WrangleC2.kvt_abs(df['x']))",
            "WrangleC2.kvt_sqrt_fast('PANDAS', 100,WrangleC2.kvt_abs_fast('PANDAS', 100,df['x']))",
        ),
        ("ABS(x) + ABS(y)", "WrangleC2.kvt_abs(x) + WrangleC2.kvt_abs(y)", None),
        ("DAY_OF_YEAR(d)", "WrangleC2.kvt_day_of_year(d)", None),
        ("abs(x) + Abs(x) + ABS (x)", "abs(x) + Abs(x) + ABS (x)", "abs(x) + Abs(x) + ABS (x)"),
        ("xABS(1)", "xWrangleC2.kvt_abs(1)", None),
        ("'ABS(' + 1", "'WrangleC2.kvt_abs(' + 1", None),
        ("1 + 2", "1 + 2", "1 + 2"),
    ],
)
def test_replace_function_names(WC, formula, scalar, vectorised):
    assert WC._replace_function_names(KVTEng.PANDAS, 100, formula) == scalar
    assert WC._replace_function_names("anything", -1, formula, False) == scalar
    if vectorised:
        assert WC._replace_function_names(KVTEng.PANDAS, 100, formula, True) == vectorised


@pytest.mark.parametrize(
    "engine,row_count,text",
    [(KVTEng.DASK, 5, "'DASK', 5,"), (KVTEng.RAPIDS_DASK, 0, "'RAPIDS_DASK', 0,"), ("spark", -1, "'spark', -1,")],
)
def test_vectorised_calls_carry_engine_and_row_count(WC, engine, row_count, text):
    assert WC._replace_function_names(engine, row_count, "LN(1)", True) == f"WrangleC2.kvt_ln_fast({text}1)"


@pytest.mark.parametrize("formula,name", [("FOO(1)", "FOO"), ("ABS(1) + BAR(2) + BAZ(3)", "BAR"), ("'Ab C(')", "C"),
                                          ("ISAlPHA(x)", "PHA")])
def test_unknown_function(WC, formula, name):
    with pytest.raises(NameError) as info:
        WC._replace_function_names(KVTEng.PANDAS, 1, formula)
    assert str(info.value) == f"Unknown function {name}. "


# ---------------------------------------------------------------- column references


@pytest.mark.parametrize(
    "formula,frame,row,probe",
    [
        (
            "col[Unit Price] + col[Tax]",
            "df['Unit Price'] + df['Tax']",
            "_kvt_row['Unit Price'] + _kvt_row['Tax']",
            "_col_name_ + _col_name_",
        ),
        ("col[] * 2", "df[''] * 2", "_kvt_row[''] * 2", "_col_name_ * 2"),
        ("xcol[a]", "xdf['a']", "x_kvt_row['a']", "x_col_name_"),
        ("'col[a]'", "'df['a']'", "'_kvt_row['a']'", "'_col_name_'"),
        ("COL[a] + Col[a] + col(a)", "COL[a] + Col[a] + col(a)", "COL[a] + Col[a] + col(a)",
         "COL[a] + Col[a] + col(a)"),
        # names are written as literals of the language: quotes and backslashes read back as themselves
        ("col[it's]", "df[\"it's\"]", "_kvt_row[\"it's\"]", "_col_name_"),
        ("col[a\\b]", "df['a\\\\b']", "_kvt_row['a\\\\b']", "_col_name_"),
        # a name holding "col[" is rewritten once
        ("col[col[x] + 1", "df['col[x'] + 1", "_kvt_row['col[x'] + 1", "_col_name_ + 1"),
    ],
)
def test_replace_column_names(WC, formula, frame, row, probe):
    assert WC._replace_column_names_for_pandas(formula, True) == frame
    assert WC._replace_column_names_for_pandas(formula, use_fast=True, remove_col_names=True) == frame
    assert WC._replace_column_names_for_pandas(formula) == row
    assert WC._replace_column_names_for_pandas(formula, False, True) == probe


@pytest.mark.parametrize("formula", ["col[a", "col[a] + col[b"])
def test_unclosed_column_reference(WC, formula):
    with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for col\[$"):
        WC._replace_column_names_for_pandas(formula, True)


# ---------------------------------------------------------------- validation

PRIVATE = "Accessing private members with __ is not supported"
IMPORT = "Importing libraries is not supported"


@pytest.mark.parametrize(
    "formula,error,message",
    [
        ("ABS(col[a]) * 2 + 1", None, None),
        ("col[import__x] + col[a.__b]", None, None),  # column names are never tested
        ("Import + IMPORT", None, None),  # case-sensitive
        ("'important'", RuntimeError, IMPORT),
        ("'im' + 'port'", RuntimeError, IMPORT),
        ("x. __y", RuntimeError, PRIVATE),
        ("x.y__\n(1)", RuntimeError, PRIVATE),
        ("toast.x", RuntimeError, "Using ast is not supported"),
        ("lambda: 1", RuntimeError, "Using lambda functions is not supported"),
        ("eval (1)", RuntimeError, "Using eval is not supported"),
        ("exec('1')", RuntimeError, "Using exec is not supported"),
        ("lambda x: x.__class__", RuntimeError, PRIVATE),  # first refusal of the table, not of the text
        ("FOO(col[a", AttributeError, "Formula does not have closing ] for col["),
        ("FOO(1) + eval(1)", NameError, "Unknown function FOO. "),
    ],
)
def test_validate_eval(WC, formula, error, message):
    if error is None:
        assert WC._validate_eval(formula) is None
        return
    with pytest.raises(error) as info:
        WC._validate_eval(formula=formula)
    assert str(info.value) == message


def test_conversion_validates_then_rewrites_columns_then_calls(WC):
    assert (
        WC._convert_to_pandas_function(KVTEng.PANDAS, 3, "ROUND(col[a], 2)", True)
        == "WrangleC2.kvt_round_fast('PANDAS', 3,df['a'], 2)"
    )
    assert WC._convert_to_pandas_function(KVTEng.DASK, -1, "FACT(col[a])") == "WrangleC2.kvt_fact(_kvt_row['a'])"
    # validation never sees column names, the rewriting of calls does
    assert WC._validate_eval("col[X(1)] + 1") is None
    with pytest.raises(NameError, match="^Unknown function X. $"):
        WC._convert_to_pandas_function(KVTEng.PANDAS, 3, "col[X(1)] + 1", True)
    with pytest.raises(RuntimeError, match="Importing"):
        WC._convert_to_pandas_function(KVTEng.PANDAS, 3, "'import'", True)


# ---------------------------------------------------------------- Spark texts


@pytest.mark.parametrize(
    "new_column,name",
    [("Unit Price (USD)", "_kvt_formula_unit_price_usd_"), ("()", "_kvt_formula__"), ("ABC", "_kvt_formula_abc")],
)
def test_spark_formula_name(WC, new_column, name):
    assert WC._get_spark_final_formula_name(new_column) == name


@pytest.mark.parametrize(
    "formula,text,args",
    [
        ("ABS(1) + 'x'", "ABS(1) + 'x'", ""),
        ("col[a] + col[b]", "args[0] + args[1]", "a, b"),
        ("col[a] * col[a] + LOG(col[a])", "args[0] * args[0] + LOG(args[0])", "a"),
        ("col[Unit Price] / col[x.y]", "args[0] / args[1]", "Unit Price, x.y"),
        ("col[] + col[b]", "args[0] + args[1]", "b"),
        ("col[b] + col[] + col[c]", "args[0] + args[1] + args[2]", "b, , c"),
    ],
)
def test_spark_texts(WC, formula, text, args):
    assert WC._get_spark_eval(formula) == text
    assert WC._get_formula_col_args(formula_str=formula) == args


@pytest.mark.parametrize("call", ["_get_spark_eval", "_get_formula_col_args"])
def test_spark_texts_refuse_an_unclosed_reference(WC, call):
    with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for column statement col\[$"):
        getattr(WC, call)("col[a] + col[b")
