"""Filter expressions: the rewrite into a frame query, its checks, and the RUN_FILTER step."""
import pandas as pd
import pytest


@pytest.fixture(scope="module")
def convert():
    from korvantacore.base_terms import KVTEng
    from korvantacore.wrangle import WrangleC

    return lambda text, engine="PANDAS": WrangleC._convert_filter_to_query(text, KVTEng[engine])


@pytest.mark.parametrize(
    "text,pandas_query,rapids_query",
    [
        ("a > 1 and b < 2", "a > 1 and b < 2", "a > 1 and b < 2"),
        ("\n  a > 1\nand b < 2 ", "a > 1  and b < 2 ", "a > 1  and b < 2 "),
        ("col[First Name].startswith('A') and col[Age] == BLANK",
         "`First Name`.str.startswith(na=False, pat='A') and `Age` .isnull()",
         "First Name.str.startswith(na=False, pat='A') and Age .isnull()"),
        ("col[A] ==  BLANK or col[B] != BLANK", "`A` .isnull() or `B` .notnull()", "A .isnull() or B .notnull()"),
        ("col[A] ==BLANK", "`A` ==BLANK", "A ==BLANK"),
        ("col[A] ==   BLANK", "`A` ==   BLANK", "A ==   BLANK"),
        ("col[A] == blank", "`A` == blank", "A == blank"),
        ("col[A] > col[B]", "`A` > `B`", "A > B"),
        ("col[a]b] == 1", "`a`b] == 1", "ab] == 1"),
        ("col[t].endswith('z', case=False) or col[t].contains('q')",
         "`t`.str.endswith(na=False, pat='z', case=False) or `t`.str.contains(na=False, pat='q')",
         "t.str.endswith(na=False, pat='z', case=False) or t.str.contains(na=False, pat='q')"),
        ("a > 1.5 and b < .5 and c == 1e-3 and d != 0x1F", "a > 1.5 and b < .5 and c == 1e-3 and d != 0x1F",
         "a > 1.5 and b < .5 and c == 1e-3 and d != 0x1F"),
    ],
)
def test_rewrite(convert, text, pandas_query, rapids_query):
    assert convert(text) == pandas_query
    assert convert(text, "DASK") == pandas_query
    assert convert(text, "RAPIDS") == rapids_query
    assert convert(text, "RAPIDS_DASK") == rapids_query


@pytest.mark.parametrize(
    "text,query",
    [
        ("col[s] == '== BLANK'", "`s` == '== BLANK'"),
        ('col[s] == "x.contains(" or col[s] == "a\nb"', '`s` == "x.contains(" or `s` == "a\nb"'),
        ("col[s] == 'col[x' and col[s] != 'it''s'", "`s` == 'col[x' and `s` != 'it''s'"),
        (r"col[s] == 'don\'t == BLANK'", r"`s` == 'don\'t == BLANK'"),
        ("col[it's] == 1", "`it's` == 1"),
        ("`a b` == 1 and col[c] == 2", "`a b` == 1 and `c` == 2"),
        ("col[s] == '@x'", "`s` == '@x'"),
    ],
)
def test_quoted_values_and_names_are_not_rewritten(convert, text, query):
    assert convert(text) == query


@pytest.mark.parametrize(
    "text,error,message",
    [
        ("col[A > 1", AttributeError, r"^Filter does not have closing \] for col\[$"),
        ("col[A] > 1 and col[B", AttributeError, r"^Filter does not have closing \] for col\[$"),
        ("a > @limit", ValueError, "'@' references"),
        ("a.__class__.__name__ == 'x'", ValueError, r"'\.__class__\.__name__' is not allowed"),
        ("a.abs() > 1", ValueError, r"'\.abs\(' is not allowed"),
        ("col[a].str.contains('x')", ValueError, r"'\.str\.str\.contains\(' is not allowed"),
        ("col[a] .isna()", ValueError, r"'\.isna\(' is not allowed"),
        ("x1.real > 0", ValueError, "is not allowed"),
        ("'abc'.upper() == a", ValueError, "is not allowed"),
    ],
)
def test_refused_filters(convert, text, error, message):
    with pytest.raises(error, match=message):
        convert(text)


def test_filter_must_be_text(W):
    from korvantacore.base_terms import KVTEng

    with pytest.raises(TypeError, match="filter_str"):
        W._convert_filter_to_query(None, KVTEng.PANDAS)


@pytest.mark.parametrize(
    "args,expected", [(("abc",), "bc"), (("abc", 1), "ac"), (("abc", 1, "XY"), "aXYc"), (("abc", 2, "]"), "ab]")]
)
def test_replace_str_index(W, args, expected):
    assert W._replace_str_index(*args) == expected


# ---------------------------------------------------------------- running filters

PEOPLE = pd.DataFrame({"First Name": ["Ann", "Bob", None, "Al"], "Age": [30, None, 20, None]})


def run(engine, step, frame, text):
    return engine.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=text))


@pytest.mark.parametrize(
    "text,rows",
    [
        ("col[First Name].startswith('A') and col[Age] == BLANK", [3]),
        ("col[First Name].contains('o') or col[Age] > 25", [0, 1]),
        ("col[Age] != BLANK", [0, 2]),
        ("\n col[Age] >= 20", [0, 2]),
    ],
)
def test_run_filter(engine, step, text, rows):
    result = run(engine, step, PEOPLE, text)
    assert result.index.tolist() == rows and result is not PEOPLE and len(PEOPLE) == 4


def test_caller_variables_stay_out_of_reach(engine, step):
    limit = 25  # noqa: F841 (what an '@' reference would reach)
    with pytest.raises(ValueError):
        run(engine, step, PEOPLE, "col[Age] > @limit")


def test_expression_engine_is_chosen_by_the_text(engine, step, rapids):
    calls = []
    frame = rapids[0](PEOPLE)
    type(frame).query = lambda self, expr, **kw: calls.append((expr, kw)) or self
    run(engine, step, frame, "col[Age] > 1")
    run(engine, step, frame, "col[First Name].startswith('A')")
    run(engine, step, frame, "col[First Name] == 'x.str.y'")
    assert calls == [
        ("Age > 1", {}),
        ("First Name.str.startswith(na=False, pat='A')", {"engine": "python"}),
        ("First Name == 'x.str.y'", {"engine": "python"}),
    ]


def test_run_filter_on_dask(engine, step, dd):
    frame = dd.from_pandas(PEOPLE, npartitions=2)
    assert run(engine, step, frame, "col[Age] > 25").compute().index.tolist() == [0]
