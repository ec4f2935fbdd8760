"""Filter expressions: the rewrite into a frame query, its checks, and the RUN_FILTER step."""
import contextlib
from decimal import Decimal

import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st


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
        ("a[0] > 1", ValueError, r"'a\[0\]' is not allowed"),
        ("(lambda: 1)() > a", ValueError, "is not allowed"),
        ("f'{a}' == a", ValueError, "is not allowed"),
        ("open('x') == a", ValueError, r"'open\('x'\)' is not allowed"),
        ("sin(a, x=1) > 0", ValueError, "is not allowed"),
        ("__pd_eval_local_os == 1", ValueError, "'@' references"),
        ("a > 1\r a.__class__ == 1", ValueError, r"'\.__class__' is not allowed"),
        ("'''x'y''' == 'q' or a.real == 0", ValueError, r"'\.real' is not allowed"),
        ("col[a`.__class__ == 1 and `a] > 0", ValueError, r"'\.__class__' is not allowed"),
        ("col[t] .isnull(1)", ValueError, "is not allowed"),
        ("col[t].contains(x, **k)", ValueError, "is not allowed"),
        ("not " * 1000 + "a", ValueError, "nested too deeply"),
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


@pytest.mark.parametrize(
    "text,rows",
    [
        ("sin(Age) < 0 or abs(Age) > 25", [0]),
        ("Age in [20, 21] or `First Name` == 'Bob'", [1, 2]),
        ("not (Age > 25) & (Age == Age)", [2]),
        ("index >= 2 and Age != BLANK", [2]),
    ],
)
def test_query_language_beyond_the_conveniences(engine, step, text, rows):
    assert run(engine, step, PEOPLE, text).index.tolist() == rows


@pytest.mark.parametrize("text,missing", [
    ("Height > 1", "'Height'"),
    ("`Age ` > 1 or Age > 1", "'Age '"),
    ("col[First name] == 'Ann'", "'First name'"),
    ("col[Age] > 1 and nan == 1", "'nan'"),
])
def test_a_name_the_frame_lacks_is_told_as_a_missing_column(engine, step, dd, text, missing):
    """A bare or back-tick name of a filter names a column, as in the frame library's queries."""
    from korvantacore.wrangle import MissingColumnError

    said = f"Column {missing} does not exist; the columns are 'First Name', 'Age'"
    for frame in (PEOPLE, dd.from_pandas(PEOPLE, npartitions=2)):
        with pytest.raises(MissingColumnError) as caught:
            run(engine, step, frame, text)
        assert str(caught.value) == said


def test_the_query_languages_own_values_are_no_columns(engine, step):
    assert run(engine, step, PEOPLE, "Age < inf or Age > -Inf").index.tolist() == [0, 2]


def test_a_missing_column_of_a_wide_frame_lists_the_closest_names_first(engine, step):
    from korvantacore.wrangle import MissingColumnError

    wide = pd.DataFrame([[0] * 60], columns=[f"c{i}" for i in range(58)] + ["unit_price", "units"])
    with pytest.raises(MissingColumnError, match=r"^Column 'unit' does not exist; the columns are 'units', "
                                                 r"'unit_price', 'c0', 'c1', .*'c37' and 20 more$"):
        run(engine, step, wide, "unit > 0")


def _axes_frames():
    base = {"a": [1, 2, 3, 4], "b c": [4.0, 5.0, 6.0, 7.0], "class": [1, 0, 1, 0]}
    named = pd.DataFrame(base, index=pd.Index([10, 20, 30, 40], name="when"))
    multi = pd.DataFrame(base, index=pd.MultiIndex.from_tuples([(1, "x"), (2, "y"), (3, "x"), (4, "y")],
                                                               names=[None, "k"]))
    titled = pd.DataFrame(base)
    titled.columns.name = "attrs"
    numbered = pd.DataFrame({0: [1, 2, 3, 4], "a": [1, 2, 3, 4]})  # a label that is no text
    return {"named index": named, "two levels": multi, "titled columns": titled, "numbered": numbered}


@pytest.mark.parametrize("frame", ["named index", "two levels", "titled columns", "numbered"])
@pytest.mark.parametrize(
    "text",
    ["when > 15", "ilevel_0 > 1", "ilevel_1 > 1", "k == 'x'", "index > 15", "`b c` > 5", "`class` == 1",
     "a > 2 and clevel_0 == 'a'", "attrs == 'a'", "columns == 'a'", "a > 2 and missing > 1"],
)
def test_axis_and_level_names_resolve_as_the_frame_library_resolves_them(engine, step, frame, text):
    from pandas.errors import UndefinedVariableError

    from korvantacore.wrangle import MissingColumnError

    df = _axes_frames()[frame]
    try:
        expected = df.query(text)
    except UndefinedVariableError as e:  # a name none of the frame's: told as a missing column
        name = e.args[0].split("'")[1]
        name = {"BACKTICK_QUOTED_STRING_b_c": "b c", "BACKTICK_QUOTED_STRING_class": "class"}.get(name, name)
        with pytest.raises(MissingColumnError, match=f"^Column '{name}' does not exist; "):
            run(engine, step, df.copy(), text)
    except Exception as e:  # the step must fail the same way
        with pytest.raises(type(e)) as got:
            run(engine, step, df.copy(), text)
        assert str(got.value) == str(e)
    else:
        pd.testing.assert_frame_equal(run(engine, step, df.copy(), text), expected)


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


# ---------------------------------------------------------------- escapes

# A chain that reaches os.system from any Series, as the query library resolves attributes.
SYSTEM = ".__class__.__init__.__globals__.get('sys').modules.get('os').system('true')"
ALLOWED_ATTRIBUTES = {"str", "startswith", "endswith", "contains", "isnull", "notnull"}


@pytest.fixture
def canary(monkeypatch):
    """Records every attribute, call and '@' lookup the query library resolves, and any shell command."""
    import os
    import subprocess

    from pandas.core.computation import expr, scope
    from pandas.core.computation.ops import MATHOPS

    seen = {"attributes": [], "calls": [], "locals": [], "shell": []}

    def visit_attribute(self, node, _orig=expr.BaseExprVisitor.visit_Attribute, **kw):
        seen["attributes"].append(node.attr)
        return _orig(self, node, **kw)

    def visit_call(self, node, _orig=expr.BaseExprVisitor.visit_Call, **kw):
        seen["calls"].append(getattr(node.func, "attr", None) or getattr(node.func, "id", None))
        return _orig(self, node, **kw)

    def resolve(self, key, is_local, _orig=scope.Scope.resolve):
        if is_local:
            seen["locals"].append(key)
        return _orig(self, key, is_local)

    monkeypatch.setattr(expr.BaseExprVisitor, "visit_Attribute", visit_attribute)
    monkeypatch.setattr(expr.BaseExprVisitor, "visit_Call", visit_call)
    monkeypatch.setattr(scope.Scope, "resolve", resolve)
    monkeypatch.setattr(os, "system", lambda *a: seen["shell"].append(a) or 0)
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: seen["shell"].append(a))

    def outside():
        return ([a for a in seen["attributes"] if a not in ALLOWED_ATTRIBUTES]
                + [c for c in seen["calls"] if c not in ALLOWED_ATTRIBUTES and c not in MATHOPS]
                + seen["locals"] + seen["shell"])

    seen["outside"] = outside
    return seen


def test_canary_sees_an_escape(canary):
    with contextlib.suppress(KeyError):  # the escape's True is no row mask
        PEOPLE.rename(columns={"Age": "a"}).query("a" + SYSTEM + " == 0")
    assert canary["shell"] == [("true",)] and "__globals__" in canary["outside"]()


@pytest.mark.parametrize(
    "text",
    [
        # A back-tick inside col[...] ends the quoted name early for the query tokenizer.
        "col[a`" + SYSTEM + " == 0 and `a] > 0",
        # Triple quotes pair differently from a naive quote scanner.
        "'''x'y''' == 'q' or a" + SYSTEM + " == 0",
        "col[a] == 'x' or\ra" + SYSTEM + " == 0",
        "`a`" + SYSTEM + " == 0",
    ],
)
def test_escapes_are_refused_before_evaluation(engine, step, canary, text):
    with pytest.raises(ValueError, match="is not allowed"):
        run(engine, step, pd.DataFrame({"a": [1, 2]}), text)
    assert canary["attributes"] == canary["calls"] == canary["shell"] == []


def test_escape_in_a_saved_worksheet_is_refused_on_replay(tmp_path, canary):
    import base64
    import json
    import zipfile

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf

    m = WorksheetManager()
    assert m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2]}))).success
    m.folio.step_list.append(Step(StepType.RUN_FILTER, step_params={StepParam.FILTER_EXPRESSION: "a > 1"}))
    saved, edited = tmp_path / "w.kvt", tmp_path / "edited.kvt"
    assert m.save_folio(LocalFileConnConf(file_path=str(saved))).success
    with zipfile.ZipFile(saved) as src, zipfile.ZipFile(edited, "w") as dst:
        for name in src.namelist():
            data = src.read(name)
            if name == "meta_data":
                meta = json.loads(base64.b64decode(base64.b64decode(data)))
                meta["step_list"][-1]["step_params"]["FILTER_EXPRESSION"] = "col[a`" + SYSTEM + " == 0 and `a] > 0"
                data = base64.b64encode(base64.b64encode(json.dumps(meta).encode()))
            dst.writestr(name, data)

    other = WorksheetManager()
    assert other.load_folio(LocalFileConnConf(file_path=str(edited))).success
    results = other.run_step_list(list(other.folio.step_list[1:]), reset_steps=True)
    assert [r.status for r in results] == ["error"] and "is not allowed" in results[0].msg
    assert canary["outside"]() == []


def _random_filter(rng):
    """A filter from a small grammar of valid clauses, then mutated with what the rewrite and the
    query tokenizer may disagree on: back-ticks, col[...], quote runs, escapes, '@', dots, calls."""
    names = ["a", "b", "`a b`", "col[a]", "col[a b]", "col[x'y]", "index", "@a", "col[a`", "`a]"]
    attrs = ["", "", "", ".startswith('a')", ".contains('b', case=False)", ".endswith(\"\\'\")", " == BLANK",
             " != BLANK", ".str.contains('x')", ".str", ".real", ".abs()", ".__class__", ".__init__.__globals__",
             ".get('sys')", ".modules.get('os')", ".system('true')", "[0]"]
    noise = ["`", "col[", "]", "'", '"', "'" * 3, '"' * 3, "\\", "\\'", "@", ".", "(", ")", ",", "sin(", "a(",
             ".__class__", ".system('true')", "\n", "\r", " and ", " or ", "#", "==", "!", "[", "lambda: "]

    def quoted():
        q = rng.choice(["'", '"'])
        body = rng.choice(["x", "b", "'", '"', "\\'", '\\"', "`", "]", "col[", ".__class__", "@", ""])
        return q * rng.randint(1, 4) + body + q * rng.randint(1, 4)

    def clause():
        lhs = rng.choice(names) + rng.choice(attrs)
        if rng.random() < 0.3:
            return lhs
        rhs = rng.choice(["1", "0.5", quoted(), "[1, 2]", rng.choice(names)])
        return lhs + rng.choice([" == ", " > ", " != ", " in "]) + rhs

    text = clause()
    for _ in range(rng.randint(0, 3)):
        text += rng.choice([" and ", " or ", " & ", " | ", "\n"]) + clause()
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        at = rng.randint(0, len(text))
        text = text[:at] + rng.choice(noise + [quoted()]) + text[at:]
    return text


@pytest.mark.filterwarnings("ignore:invalid escape sequence")
def test_generated_filters_reach_nothing_outside_the_allow_list(engine, step, canary):
    import random
    import time

    frame = pd.DataFrame({"a": ["ab", "b"], "b": [1, 2], "a b": ["x", None], "x'y": ["'", "b"]})
    rng, passed = random.Random(23), 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        text = _random_filter(rng)
        try:
            run(engine, step, frame, text)
            passed += 1
        except Exception:  # noqa: BLE001 (most generated filters are not valid queries)
            pass
        assert canary["outside"]() == [], text
    # The canary watched real evaluations, not only refusals.
    assert passed and {"str", "contains"} <= set(canary["attributes"])


# ---------------------------------------------------------------- the native mask of a filter's query

def native_and_query(engine, step, frame, text, monkeypatch):
    """(frame or exception, path) natively and through pandas' query."""
    import korvantacore.wrangle as wrangle_module

    out = []
    for native in ("1", "0"):
        monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
        try:
            got = run(engine, step, frame, text)
        except Exception as e:  # compared with the other path's
            got = e
        out.append((got, wrangle_module._last_filter_path()))
    monkeypatch.delenv("KVT_FORMULA_NATIVE")
    return out


NUMBERS = pd.DataFrame(
    {
        "f": [0.5, float("nan"), float("inf"), -0.0, 3.0, -1e308, 2.0, 9007199254740993.0],
        "i": [1, -(2**63), 2**63 - 1, 0, 3, -2, 2, 9007199254740993],
        "t": [True, False, True, True, False, False, True, True],
        "s": ["a", "b", None, "d", "e", "f", "g", "h"],
        "a b": [1.5, 2.5, 0.0, -1.0, 4.0, 5.0, 6.0, 7.0],
    },
    index=[4, 4, 0, 7, 1, 2, 3, 9],
)


@pytest.mark.parametrize(
    "text, path",
    [
        ("f > 0 and i < 3", "plan"),
        ("f >= 0 or not (i != 2)", "plan"),
        ("1 < f <= 3", "plan"),
        ("f == f", "plan"),  # NaN left out
        ("i > 9007199254740992.0", "plan"),  # int64 read as float64 beside a float
        ("f == i", "plan"),
        ("t and f < -1", "plan"),
        ("i > -3 and (t or f != 0)", "plan"),
        ("col[a b] > 2 and col[f] < 5", "plan"),
        ("f > -0.0", "plan"),
        ("f != 12345", "plan"),  # every row kept, NaN among them
        ("f > 0 & i < 3", "query"),  # pandas' own precedence of &
        ("i and t", "query"),  # and over integers: bitwise in pandas
        ("not i", "query"),
        ("t", "plan"),
        ("f + 1 > 2", "query"),
        ("col[s] == 'a'", "query"),
        ("col[s].contains('a')", "query"),
        ("g > 1", "query"),  # no such column: pandas' error
    ],
)
@pytest.mark.parametrize("frame", ["all", "filtered", "one row"])
def test_native_filter_mask_gives_what_the_query_gives(engine, step, monkeypatch, text, path, frame):
    df = {"all": NUMBERS, "filtered": NUMBERS[NUMBERS["t"]], "one row": NUMBERS.iloc[[4]]}[frame]
    (native, taken), (queried, query_path) = native_and_query(engine, step, df.copy(), text, monkeypatch)
    assert query_path == "query"
    if isinstance(queried, Exception):
        assert type(native) is type(queried) and str(native) == str(queried)
    else:
        pd.testing.assert_frame_equal(native, queried, check_exact=True)
        assert native.index.equals(queried.index)
    assert taken == path


@pytest.mark.parametrize("values", [
    [2**53, 2**53 + 1, None, 7], [-(2**53), -(2**53) - 1, None], [2**63 - 1, 5, None], [-(2**63), None, 5],
    [2**53, -(2**53), None] + [3] * 5000 + [2**53 + 1],  # the one past 2**53 after a long run within it
])
def test_a_filter_over_whole_numbers_beside_a_blank_keeps_the_rows_python_keeps(engine, step, values):
    """Reference: Python's int equality over the same values."""
    df = pd.DataFrame({"x": pd.array(values, dtype="Int64")})
    for v in sorted({v for v in values if v is not None}):
        kept = run(engine, step, df, f"x == {v}")
        assert kept.index.tolist() == [i for i, w in enumerate(values) if w == v], v


# ---------------------------------------------------------------- zoned dates beside texts with an offset

ZONED = pd.DataFrame({
    "d": pd.to_datetime(["2024-01-01 10:00", "2024-06-01 12:00", None]).tz_localize("Europe/Paris"),
    "n": [1, 2, 3],
})


@pytest.mark.parametrize("unit", ["ns", "s"])
@pytest.mark.parametrize(
    "text",
    [
        "d > '2024-03-01 00:00:00+01:00'",
        "d < '2024-03-01T00:00:00Z'",
        "d >= '2024-01-01 09:00:00Z' and n < 3",
        "d <= '2024-06-01 10:00:00+00:00'",
    ],
)
def test_a_text_with_an_offset_names_an_instant_as_pandas_reads_it(engine, step, unit, text):
    frame = ZONED.astype({"d": f"datetime64[{unit}, Europe/Paris]"})
    assert run(engine, step, frame, text).index.tolist() == frame.query(text).index.tolist()


def test_a_text_without_an_offset_still_reads_as_the_zones_wall_time(engine, step):
    assert run(engine, step, ZONED, "d > '2024-01-01 10:30'").index.tolist() == [1]


@pytest.mark.parametrize("zone", [None, "Europe/Paris", "UTC"])
@pytest.mark.parametrize("unit", ["ns", "us", "s"])
@pytest.mark.parametrize("arrow", [False, True], ids=["numpy", "Arrow"])
@pytest.mark.parametrize("partitions", [0, 2], ids=["pandas", "Dask"])
def test_a_date_equal_to_a_written_date_is_kept(engine, step, dd, zone, unit, arrow, partitions):
    """== and != with a date text as the moment it names (in the column's zone when it names none), as >= and
    <= read it; a blank equals no date. Reference: the moments themselves, compared in Python."""
    import datetime as dt

    moments = [dt.datetime(2024, 7, 4, 12), dt.datetime(2024, 7, 4, 13), None, dt.datetime(2024, 7, 4, 12)]
    column = pd.Series(pd.to_datetime(moments)).astype(f"datetime64[{unit}]")
    if zone:
        column = column.dt.tz_localize(zone)
    if arrow:
        import pyarrow as pa

        column = column.astype(pd.ArrowDtype(pa.timestamp(unit, tz=zone)))
    frame = pd.DataFrame({"d": column, "n": range(4)})
    if partitions:
        frame = dd.from_pandas(frame, npartitions=partitions)
    written = dt.datetime(2024, 7, 4, 12)
    for text in ("'2024-07-04 12:00'", "'2024-07-04 12:00:00'", "'2024-07-04T12:00'"):
        for query, want in ((f"d == {text}", [i for i, m in enumerate(moments) if m == written]),
                            (f"{text} == d", [i for i, m in enumerate(moments) if m == written]),
                            (f"d != {text}", [i for i, m in enumerate(moments) if m != written]),
                            (f"d in [{text}, '2024-01-01']", [i for i, m in enumerate(moments) if m == written]),
                            (f"d >= {text} and d <= {text}", [i for i, m in enumerate(moments) if m == written])):
            if arrow and partitions and "!=" in query:
                continue  # Dask partitions keep Arrow's nulls, which no test keeps
            out = run(engine, step, frame, query)
            assert list((out.compute() if partitions else out)["n"]) == want, query


# ---------------------------------------------------------------- a category column, compared on its categories

def category_frame(values, dtype, ordered, repeat=5):
    """The values (None blank) repeated, as a category of the kind `dtype` makes of them, beside a row number."""
    plain = pd.Series(list(values) * repeat, dtype=object)
    if dtype != "object":
        plain = plain.astype(dtype)
    return pd.DataFrame({"x": plain.astype(pd.CategoricalDtype(ordered=ordered)), "n": range(len(plain))})


def kept(engine, step, frame, text, partitions):
    dask = pytest.importorskip("dask")  # the dask extra's

    import korvantacore.wrangle as wrangle_module

    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        import dask.dataframe as dd

        source = dd.from_pandas(frame, npartitions=partitions, sort=False) if partitions else frame
        out = run(engine, step, source, text)
        rows = list((out.compute() if partitions else out)["n"])
    if not partitions:  # worked out on the categories
        assert wrangle_module._last_filter_path() == "categories"
    return rows, out


written_money = ["19.99", "0.10", "500", "-3", "1E+25", "12345678901234567891"]


@settings(max_examples=40, deadline=None)
@example(values=[Decimal("0.10")], op="in", text="-3", ordered=False, partitions=0)  # a sign in a list
@given(values=st.lists(st.one_of(st.none(), st.sampled_from(written_money).map(Decimal),
                                 st.builds(lambda c, p: Decimal(c).scaleb(-p), st.integers(-10**8, 10**8),
                                           st.integers(0, 4)),
                                 st.integers(-2**63, 2**63 - 1).map(Decimal)), min_size=1, max_size=8),
       op=st.sampled_from(["==", "!=", "<", "<=", ">", ">=", "in"]), text=st.sampled_from(written_money),
       ordered=st.booleans(), partitions=st.sampled_from([0, 2]))
def test_a_category_of_decimals_is_filtered_as_the_decimals_written(W, step, values, op, text, ordered, partitions):
    """x == 19.99 over a category of Decimals: each value against the decimal of the text written, as Python's
    decimal compares them (a blank is kept by != only), in pandas and on Dask partitions."""
    import operator

    frame = category_frame(values, "object", ordered)
    number = Decimal(text)
    compare = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
               ">=": operator.ge, "in": lambda v, n: v in (n, Decimal("0.10"))}[op]
    query = f"x in [{text}, 0.10]" if op == "in" else f"x {op} {text}"
    want = [i for i, v in enumerate(frame["x"].astype(object))
            if (op == "!=" if pd.isna(v) else compare(Decimal(v), number))]
    rows, out = kept(W(), step, frame, query, partitions)
    assert rows == want, query
    if not partitions:
        assert isinstance(out["x"].dtype, pd.CategoricalDtype) and out["x"].dtype == frame["x"].dtype


@settings(max_examples=30, deadline=None)
@given(values=st.lists(st.one_of(st.none(), st.integers(-2**63, 2**63 - 1),
                                 st.integers(2**53 - 3, 2**53 + 3)), min_size=1, max_size=6),
       op=st.sampled_from(["==", "<", ">", ">="]), at=st.integers(0, 5), partitions=st.sampled_from([0, 2]),
       point=st.sampled_from(["", ".5", ".0"]))
def test_a_category_of_ids_is_filtered_exactly(W, step, values, op, at, partitions, point):
    """Ids past 2**53 in a category, with and without a blank: each compared as Python's int compares it, with
    a number written with a point as the decimal of its text (9007199254740992.5 is no id)."""
    import operator

    present = [v for v in values if v is not None]
    if not present:
        present = [2**63 - 1]
    number = Decimal(f"{present[at % len(present)]}{point}")
    frame = category_frame(values, "Int64" if None in values else "int64", False)
    compare = {"==": operator.eq, "<": operator.lt, ">": operator.gt, ">=": operator.ge}[op]
    want = [i for i, v in enumerate(frame["x"].astype(object)) if not pd.isna(v) and compare(int(v), number)]
    assert kept(W(), step, frame, f"x {op} {present[at % len(present)]}{point}", partitions)[0] == want


CATEGORY_KINDS = [  # values, their kind, filters
    ([0.1, 19.99, None, 2.5, -1.0], "float64", ["x == 19.99", "x > 1", "x in [0.1, 2.5]", "x != BLANK"]),
    (["a", "bb", None, "abc", "B"], "object",
     ["x == 'a'", "x.startswith('a')", "x > 'b'", "x in ['a', 'B']", "x.contains('b')", "x == BLANK"]),
    (["2024-07-04 12:00", "2024-07-04 13:00", None, "2023-01-01"], "datetime64[ns]",
     ["x == '2024-07-04 12:00'", "x > '2024-01-01'", "x <= '2024-07-04 12:00'", "x != '2023-01-01'"]),
    (["2024-07-04 12:00", "2024-07-04 13:00", None, "2023-01-01"], "datetime64[s, Europe/Paris]",
     ["x == '2024-07-04 12:00'", "x > '2024-01-01'", "x < '2024-07-04 12:30:00+02:00'"]),
    ([True, False, None], "boolean", ["x == True", "x != BLANK"]),
]


@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("partitions", [0, 2], ids=["pandas", "Dask"])
@pytest.mark.parametrize("values, dtype, filters", CATEGORY_KINDS, ids=[k for _, k, _ in CATEGORY_KINDS])
def test_a_category_keeps_the_rows_its_values_keep(engine, step, values, dtype, filters, ordered, partitions):
    """Floats, texts, dates (naive and zoned), truth values: a category keeps the rows the same values keep where
    they are held as their own kind (whose answers the tests of each kind check against Python)."""
    frame = category_frame(values, dtype, ordered)
    plain = frame.assign(x=frame["x"].astype(frame["x"].dtype.categories.dtype))
    for text in filters:
        assert kept(engine, step, frame, text, partitions)[0] == list(run(engine, step, plain, text)["n"]), text


def test_only_the_categories_the_rows_use_decide_how_the_values_are_read(engine, step):
    """An unused category past 2**53 beside small ids and a blank does not change what the rows are compared as."""
    frame = category_frame([1, 2, None], "Int64", False)
    frame["x"] = frame["x"].cat.add_categories([2**60 + 1])
    assert kept(engine, step, frame, "x >= 2", 0)[0] == [i for i in range(15) if i % 3 == 1]


def written(value):
    """A value as a filter writes it."""
    return repr(value) if isinstance(value, str) else str(value)


COMPARED_KINDS = {  # values a category holds, the kind they are held as, values a filter writes beside them
    "texts": (st.text(alphabet="abAB 7é", max_size=3), "object", st.text(alphabet="abAB 7é", max_size=3)),
    "ids": (st.integers(-2**63, 2**63 - 1), "int64", st.integers(-2**63, 2**63 - 1)),
    "ids with blanks": (st.integers(2**53 - 2, 2**53 + 2), "Int64", st.integers(2**53 - 2, 2**53 + 2)),
    "dates": (st.sampled_from(["2024-07-04 12:00", "2024-07-04 13:00", "2023-01-01"]), "datetime64[ns]",
              st.sampled_from(["2024-07-04 12:00", "2024-07-04", "2023-01-01 00:00:00"])),
    "zoned dates": (st.sampled_from(["2024-07-04 12:00", "2024-10-27 03:30", "2023-01-01"]),
                    "datetime64[ns, Europe/Paris]",
                    st.sampled_from(["2024-07-04 12:00", "2024-10-27 03:30", "2024-07-04 12:00:00+00:00"])),
    "Decimals": (st.sampled_from(written_money).map(Decimal), "object", st.sampled_from(written_money + ["7"])),
    "floats": (st.one_of(st.sampled_from([0.1, 19.99, -2.5, 2.0**53, 2.0**63]), st.floats(-1e6, 1e6)), "float64",
               st.one_of(st.sampled_from([0.1, 19.99, 2**53 + 1, 2**63 - 1]), st.integers(-5, 5))),
}


@settings(max_examples=40, deadline=None)
@given(data=st.data(), kind=st.sampled_from(sorted(COMPARED_KINDS)), blank=st.booleans(),
       op=st.sampled_from(["==", "!=", "<", "<=", ">", ">=", "in", "not in", "mirrored"]), ordered=st.booleans(),
       unused=st.booleans(), partitions=st.sampled_from([0, 0, 2]))
def test_a_category_compared_on_its_categories_keeps_what_its_values_keep(W, step, data, kind, blank, op, ordered,
                                                                          unused, partitions):
    """Texts, ids (with and without blanks), dates (naive and zoned) and Decimals in a category, compared with
    what the filter writes (either side, in a list, with unused categories), in pandas and on Dask partitions: the
    rows kept and their kind are those the same values keep held as their own kind."""
    values_of, dtype, written_of = COMPARED_KINDS[kind]
    values = data.draw(st.lists(values_of, min_size=1, max_size=6))
    if blank or dtype == "Int64":
        values.append(None)
        dtype = "Int64" if dtype == "int64" else dtype
    extra = data.draw(values_of) if unused else None
    if extra is None or extra in values:
        frame = category_frame(values, dtype, ordered, repeat=2)
    else:  # a category no row holds: its rows taken out
        frame = category_frame(values + [extra], dtype, ordered, repeat=2)
        frame = frame.iloc[[i for i in range(len(frame)) if i % (len(values) + 1) != len(values)]]
    texts = [written(v) for v in data.draw(st.lists(written_of, min_size=1, max_size=3))]
    if kind in ("dates", "zoned dates"):
        texts = [repr(t) for t in texts]
    query = {"in": f"x in [{', '.join(texts)}]", "not in": f"x not in [{', '.join(texts)}]",
             "mirrored": f"{texts[0]} < x"}.get(op, f"x {op} {texts[0]}")
    if kind in ("texts", "ids", "ids with blanks", "floats"):
        # as Python compares texts and ints: a blank is in no list, neither less nor greater, and unequal to
        # every text or float, a float beside an int exactly (whether an id's blank is unequal to an id is
        # the kind's it is read in)
        import operator

        compare = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
                   ">=": operator.ge}
        said = [eval(t) for t in texts]
        test = {"in": lambda v: v in said, "not in": lambda v: v not in said,
                "mirrored": lambda v: said[0] < v}.get(op, lambda v: compare.get(op)(v, said[0]))
        blank_kept = op == "not in" or (op == "!=" and kind in ("texts", "floats"))
        want = [n for n, v in zip(frame["n"], frame["x"].astype(object)) if (blank_kept if pd.isna(v) else test(v))]
        if op == "!=" and kind not in ("texts", "floats"):
            blanks = set(frame["n"][frame["x"].isna()])
            rows, _ = kept(W(), step, frame, query, partitions)
            assert [n for n in rows if n not in blanks] == want, query
            return
    else:  # as the same values held as their own kind
        plain = frame.assign(x=frame["x"].astype(frame["x"].dtype.categories.dtype))
        try:
            want = list(run(W(), step, plain, query)["n"])
        except Exception as e:  # the category's route words the same refusal
            with pytest.raises(type(e)):
                run(W(), step, frame, query)
            return
    rows, out = kept(W(), step, frame, query, partitions)
    assert rows == want, query
    if not partitions:
        assert out["x"].dtype == frame["x"].dtype


@pytest.mark.parametrize("text", [
    "x == 'a' and n > 3",
    "n > 3 and x != 'a' and f < 2.5",
    "x in ['a', 'B'] and d == 19.99",
    "x > 'b' and y == 5 and n != 7",
    "x == BLANK and n < 9",
    "(x == 'a' or x == 'bb') and n >= 2",
])
def test_a_category_beside_other_columns_keeps_the_rows_its_values_keep(engine, step, text):
    """A filter joining with `and` a test of a category with tests of other columns (numbers, Decimals, a second
    category of ids with a blank): the rows the same values keep held as their own kinds."""
    frame = category_frame(["a", "bb", None, "abc", "B"], "object", False, repeat=4)
    frame["f"] = [0.5, float("nan"), 2.0, 3.5] * 5
    frame["d"] = [Decimal("19.99"), Decimal("0.10"), None, Decimal("19.990"), Decimal("7")] * 4
    frame["y"] = pd.Series([5, 2**60 + 1, None, 5] * 5, dtype="Int64").astype("category")
    plain = frame.assign(x=frame["x"].astype(object), y=frame["y"].astype("Int64"))
    assert kept(engine, step, frame, text, 0)[0] == list(run(engine, step, plain, text)["n"]), text


FORMULA_KINDS = [  # values, their kind, formulas comparing them with what they write
    ([1234567890123456789, 1234567890123456790, None, 5], "Int64",
     ["col[x] > 1234567890123456789", "IF(col[x] > 5, 1, 0)", "NOT(col[x] == 5)"]),
    ([1234567890123456789, 1234567890123456790, 5], "int64", ["col[x] <= 1234567890123456789", "IF(col[x] > 5, 1, 0)"]),
    ([0.1, 19.99, None, 2.5], "float64", ["col[x] == 19.99", "IF(col[x] > 1, 2.5, 0)", "AND(col[x] > 0, col[x] < 3)"]),
    (["a", "bb", None], "object", ['col[x] == "a"', 'IF(col[x] == "bb", 1, 0)']),
]


@pytest.mark.parametrize("values, dtype, formulas", FORMULA_KINDS, ids=[k for _, k, _ in FORMULA_KINDS])
def test_a_category_compared_in_a_formula_gives_its_values_answers(engine, step, values, dtype, formulas):
    frame = category_frame(values, dtype, False)
    plain = frame.assign(x=frame["x"].astype(frame["x"].dtype.categories.dtype))
    for text in formulas:
        def run_formula(df):
            return engine.run_step(df, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))["f"]

        pd.testing.assert_series_equal(run_formula(frame), run_formula(plain), check_exact=True, obj=text)


# ---------------------------------------------------------------- the rows a filter keeps, in every column kind

def _every_kind_frame(rows):
    """A frame of `rows` rows holding every column kind (each set's values repeated), Arrow texts in
    several chunks, beside a column `keep` the filters read."""
    import numpy as np
    import pyarrow as pa

    import column_kinds as ck

    columns = {}
    sets = {**ck.all_kinds(), **ck.dictionary_kinds(), "ids": ck.id_kinds(), "huge": ck.huge_kinds(),
            "long": ck.long_decimal_kinds(), "narrow": ck.narrow_kinds(), "float32": ck.float32_kinds(),
            "units": ck.date_unit_kinds(zone=ck.ZONE), "durations": ck.duration_kinds()}
    for name, kinds in sets.items():
        for kind, series in kinds.items():
            values = series.array.take(np.arange(rows, dtype=np.int64) % len(series))
            columns[f"{name} {kind}"] = pd.Series(values, name=None)
    texts = [f"t{i % 13}" if i % 5 else None for i in range(rows)]
    cut = [texts[i:i + 3] for i in range(0, rows, 3)]
    cut = cut[:1] + [[]] + cut[1:] + [[]]  # empty chunks among them
    columns["chunked texts"] = pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(cut, pa.large_string())),
                                         dtype=pd.StringDtype("pyarrow", na_value=float("nan")))
    frame = pd.DataFrame(columns)
    frame["keep"] = list(range(rows))
    return frame


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_the_rows_a_filter_keeps_are_pandas_rows_in_every_kind(engine, step, data):
    rows = data.draw(st.integers(0, 40), label="rows")
    kept = data.draw(st.sets(st.integers(0, max(rows - 1, 0)), max_size=rows), label="kept")
    frame = _every_kind_frame(rows)
    frame.index = data.draw(st.sampled_from([pd.RangeIndex(rows), pd.RangeIndex(rows, name="n"),
                                             pd.RangeIndex(7, 7 + 2 * rows, 2), pd.Index(range(rows, 2 * rows)) * 3]),
                            label="index")
    written = " or ".join(f"keep == {k}" for k in sorted(kept)) if kept else "keep < 0"
    import korvantacore.wrangle as wrangle_module

    got = run(engine, step, frame, written)
    assert wrangle_module._last_filter_path() == "plan" or not rows
    want = frame.loc[frame["keep"].isin(kept)]
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    # a range where the kept labels are evenly spaced, as pandas keeps it
    pd.testing.assert_index_equal(got.index, want.index, exact=True)


def test_a_filter_over_many_rows_keeps_pandas_rows_on_every_thread(engine, step):
    import numpy as np
    import pyarrow as pa

    rows = 200_003
    rng = np.random.default_rng(5)
    # texts shorter and longer than 16 bytes, blanks among them
    names = pa.array([f"name {i % 977}" + "é" * (i % 23) if i % 11 else None for i in range(rows)], pa.large_string())
    frame = pd.DataFrame({
        "units": rng.integers(-1, 20, rows),
        "ids": (np.arange(rows, dtype=np.uint64) + np.uint64(2**63)),
        "names": pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([names[:70_000], names[70_000:]])),
                           dtype=pd.StringDtype("pyarrow", na_value=float("nan"))),
        "price": pd.array(rng.integers(0, 10**6, rows), dtype="Int64"),
        "parity": np.arange(rows) % 2,
        "at": np.arange(rows),
    })
    # rows kept at random, none, all, every other one (a range of step 2), and rows at the ends only
    for written, mask in [("units > 0", frame["units"] > 0), ("units > 50", frame["units"] > 50),
                          ("units >= -1", frame["units"] >= -1), ("parity == 1", frame["parity"] == 1),
                          ("at == 0", frame["at"] == 0), (f"at == {rows - 1}", frame["at"] == rows - 1),
                          ("at < 3 or at > 200000", (frame["at"] < 3) | (frame["at"] > 200_000))]:
        import korvantacore.wrangle as wrangle_module

        got = run(engine, step, frame, written)
        assert wrangle_module._last_filter_path() == "plan"
        pd.testing.assert_frame_equal(got, frame.loc[mask], check_exact=True, obj=written)
        pd.testing.assert_index_equal(got.index, frame.loc[mask].index, exact=True)
