"""SAVE to a local CSV file or into memory, and RUN_SQL over the frame."""
import base64
import contextlib
import binascii
from decimal import Decimal

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}, index=[7, 8, 9])


@pytest.fixture
def save(engine, step):
    def run(frame, conf):
        return engine.run_step(frame, step("SAVE", CONN_CONF=conf))

    return run


def local(path):
    from korvantacore.wire_base import LocalFileConnConf

    return LocalFileConnConf(file_path=str(path))


def test_save_replaces_a_local_file_with_the_frame_as_csv(save, tmp_path, W, step):
    target = tmp_path / "out.csv"
    target.write_text("old content\n")
    assert save(FRAME, local(target)) is FRAME
    assert target.read_text() == "a,b\n1,x\n2,y\n3,z\n"
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]
    assert W._step_save(FRAME, step("SAVE", CONN_CONF=local(target))) is None


def test_a_failed_write_keeps_the_old_file(save, tmp_path, monkeypatch):
    target = tmp_path / "out.csv"
    target.write_text("old content\n")

    def broken(self, path, **kw):
        with open(path, "w") as f:
            f.write("a,b\n1,")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", broken)
    with pytest.raises(OSError, match="disk full"):
        save(FRAME, local(target))
    assert target.read_text() == "old content\n"
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


def test_save_errors(save, tmp_path):
    from korvantacore.wire_base import S3ConnConf

    with pytest.raises(AssertionError) as info:
        save(FRAME, local(""))
    assert str(info.value) == ""
    with pytest.raises(SystemError, match=r"^Saving to S3 can only happen on Worker$"):
        save(FRAME, S3ConnConf(bucket="b", key="k.csv"))
    with pytest.raises(OSError, match="non-existent directory"):
        save(FRAME, local(tmp_path / "missing" / "out.csv"))


def test_save_into_memory_keeps_an_independent_copy(save):
    from korvantacore.wire_base import InMemoryConnConf

    conf = InMemoryConnConf()
    frame = FRAME.copy()
    save(frame, conf)
    frame.loc[7, "a"] = 100
    assert conf.df["a"].tolist() == [1, 2, 3] and conf.df is not frame


def test_save_a_dask_frame_as_one_file(save, tmp_path, dd):
    target = tmp_path / "out.csv"
    save(dd.from_pandas(FRAME, npartitions=2), local(target))
    assert pd.read_csv(target).to_dict("list") == {"a": [1, 2, 3], "b": ["x", "y", "z"]}
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


@pytest.mark.parametrize("partitions", [None, 1, 3])
def test_save_writes_an_arrow_dictionary_as_the_values_it_holds(save, tmp_path, dd, partitions):
    """Reference: Python's reading of each line: the dates with their zone's
    offset, the Decimals with their digits (pandas' writer drops a
    dictionary's zone)."""
    import csv
    import datetime as dt
    from zoneinfo import ZoneInfo

    paris = ZoneInfo("Europe/Paris")
    moments = [dt.datetime(2024, 1, 2, 4, tzinfo=paris), None, dt.datetime(2020, 5, 6, 2, tzinfo=paris)]
    amounts = [Decimal("12345678901234567.89"), Decimal("-0.10"), None]
    frame = pd.DataFrame({
        "when": pd.arrays.ArrowExtensionArray(pa.array(moments, pa.timestamp("ns", tz="Europe/Paris")).dictionary_encode()),
        "amount": pd.arrays.ArrowExtensionArray(pa.array(amounts, pa.decimal128(20, 2)).dictionary_encode())})
    target = tmp_path / "out.csv"
    save(frame if partitions is None else dd.from_pandas(frame, npartitions=partitions), local(target))
    with open(target, newline="") as f:
        rows = list(csv.reader(f))[1:]
    assert [dt.datetime.fromisoformat(r[0]) if r[0] else None for r in rows] == moments
    assert [Decimal(r[1]) if r[1] else None for r in rows] == amounts


# ---------------------------------------------------------------- SQL


@pytest.fixture
def sql(engine, step):
    def run(text, table="my_table", frame=FRAME):
        code = base64.b64encode(text.encode()).decode()
        return engine.run_step(frame, step("RUN_SQL", CODE_BLOCK=code, TABLE_NAME=table))

    return run


@pytest.mark.parametrize(
    "text,rows",
    [
        ("select * from my_table", [[1, "x"], [2, "y"], [3, "z"]]),
        ("SELECT b, a * 10 AS a10 FROM My_Table WHERE a > 1 ORDER BY a DESC", [["z", 30], ["y", 20]]),
        ('select count(*) as n from "my_table" where b <> \'my_table\'', [[3]]),
    ],
)
def test_sql_over_the_frame(sql, text, rows):
    result = sql(text)
    assert isinstance(result, pd.DataFrame) and result.values.tolist() == rows


@pytest.mark.parametrize(
    "text",
    [
        "select * from read_csv('/etc/passwd')",
        "select * from '/etc/passwd'",
        "COPY my_table TO '{out}'",
        "INSTALL httpfs",
        "LOAD httpfs",
        "SET enable_external_access = true",
        "ATTACH '{out}' AS other",
        "select * from FRAME",
    ],
)
def test_sql_reaches_nothing_but_the_frame(sql, tmp_path, text):
    import duckdb

    out = tmp_path / "leak.csv"
    with pytest.raises(duckdb.Error):
        sql(text.format(out=out))
    assert not out.exists()


def test_sql_code_block_must_decode(engine, step):
    with pytest.raises(binascii.Error):  # "select 1" with its padding cut off
        engine.run_step(FRAME, step("RUN_SQL", CODE_BLOCK="c2VsZWN0IDE", TABLE_NAME="t"))


@pytest.mark.parametrize(
    "text",
    [
        "COPY (select 1 as a) TO ':memory:.wal'",
        "COPY (select 1 as a) TO '{cwd}/:memory:.wal'",
        "ATTACH '{cwd}/:memory:' AS kept",
        "ATTACH ':memory:.wal' AS kept",
        "COPY (select 1 as a) TO '.tmp/x.csv'",
    ],
)
def test_sql_writes_nothing_in_the_working_folder(sql, tmp_path, monkeypatch, text):
    import duckdb

    monkeypatch.chdir(tmp_path)
    with pytest.raises(duckdb.Error):
        sql(text.format(cwd=tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_sql_keeps_no_state_between_steps(sql, tmp_path, monkeypatch):
    import duckdb

    monkeypatch.chdir(tmp_path)
    with contextlib.suppress(duckdb.Error):
        sql(f"ATTACH '{tmp_path}/:memory:' AS kept; CREATE TABLE kept.t AS SELECT 42 AS v; SELECT * FROM my_table")
    with pytest.raises(duckdb.Error):
        sql("select * from kept.t")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "left,seen",
    [
        ("CREATE TABLE kept AS SELECT 42 AS v", "select * from kept"),
        ("CREATE TABLE kept AS SELECT 42 AS v; DROP TABLE kept; CREATE TABLE kept2 AS SELECT 1 AS v",
         "select * from kept2"),
        ("CREATE VIEW kept AS SELECT 42 AS v", "select * from kept"),
        ("CREATE MACRO kept(x) AS x + 1", "select kept(1)"),
        ("CREATE TYPE kept AS ENUM ('a')", "select 'a'::kept"),
        ("CREATE SCHEMA kept; CREATE TABLE kept.t AS SELECT 1 AS v", "select * from kept.t"),
        ("CREATE SEQUENCE kept", "select nextval('kept')"),
        ("ATTACH ':memory:' AS kept; CREATE TABLE kept.t AS SELECT 1 AS v", "select * from kept.t"),
        ("CREATE TEMP TABLE kept AS SELECT 42 AS v", "select * from kept"),
    ],
)
def test_what_a_step_makes_is_gone_for_the_next_step(sql, left, seen):
    import duckdb

    sql(f"{left}; SELECT * FROM my_table")
    with pytest.raises(duckdb.CatalogException):
        sql(seen)
    assert sql("select count(*) as n from my_table").n.tolist() == [3]


def test_a_steps_variables_and_prepared_statements_are_gone_for_the_next_step(sql):
    import duckdb

    sql("SET VARIABLE kept = 'secret'; PREPARE kept_query AS SELECT 42 AS v; SELECT * FROM my_table")
    assert sql("select getvariable('kept') as v").v.tolist() == [None]
    with pytest.raises(duckdb.BinderException):
        sql("EXECUTE kept_query")


def test_a_step_after_a_dropped_table_sees_none_of_its_rows(sql):
    import duckdb

    sql("CREATE TABLE kept AS SELECT 'secret' AS v; DROP TABLE kept; SELECT * FROM my_table")
    with pytest.raises(duckdb.Error):  # the database's own files are no longer there to read
        sql("select * from read_blob('step.duckdb*')")


def test_sql_steps_of_threads_at_once_each_see_their_own_frame(engine, step):
    from concurrent.futures import ThreadPoolExecutor

    code = base64.b64encode(b"select sum(a) as s, count(*) as n from t").decode()

    def total(n):
        frame = pd.DataFrame({"a": range(n)})
        return [engine.run_step(frame, step("RUN_SQL", CODE_BLOCK=code, TABLE_NAME="t")).s.tolist()[0]
                for _ in range(5)]

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(total, range(1, 21)))
    assert results == [[n * (n - 1) // 2] * 5 for n in range(1, 21)]


def test_sql_in_a_forked_child_leaves_the_parents_database(sql):
    import multiprocessing

    sql("select 1 as v")
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        assert pool.apply(_sql_in_child) == [3]
    assert sql("select count(*) as n from my_table").n.tolist() == [3]


def _sql_in_child():
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    code = base64.b64encode(b"select count(*) as n from my_table").decode()
    out = WrangleC().run_step(FRAME, Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: code,
                                                              StepParam.TABLE_NAME: "my_table"}))
    return out.n.tolist()


@pytest.mark.timeout(60)
def test_sql_past_the_time_out_is_interrupted(sql, monkeypatch):
    from korvantacore.plain_src import SQLHelper

    monkeypatch.setattr(SQLHelper, "timeout_sec", staticmethod(lambda: 0.2))
    with pytest.raises(TimeoutError, match="ran longer than 0.2 seconds and was stopped"):
        sql("select sum(a.range * b.range) as s from range(100000000) a, range(100000000) b")
    assert sql("select count(*) as n from my_table").n.tolist() == [3]


def test_sql_time_out_setting_default():
    from korvantacore.base_settings import CoreConf

    assert CoreConf().wrangle__sql_timeout_sec == 3600


# ---------------------------------------------------------------- values the SQL engine must keep exactly

def _zoned(unit):
    from column_kinds import ZONE

    stamps = pd.Series(pd.to_datetime(["2024-01-01 10:00:00.000000001", "2024-06-01 00:00:00", None],
                                      format="ISO8601")).dt.tz_localize(ZONE)
    return stamps if unit == "ns" else stamps.dt.floor("s").astype(f"datetime64[{unit}, {ZONE}]")


@pytest.mark.parametrize("unit", ["ns", "us", "s"])
def test_sql_gives_zoned_dates_back_in_their_zone_in_nanoseconds(sql, unit):
    from column_kinds import ZONE

    frame = pd.DataFrame({"d": _zoned(unit), "k": [1, 2, 3]})
    result = sql("select d, min(d) over () as first, k from my_table order by k", frame=frame)
    assert [str(t) for t in result.dtypes[:2]] == [f"datetime64[ns, {ZONE}]"] * 2
    expected = frame["d"].astype(f"datetime64[ns, {ZONE}]")
    assert result["d"].equals(expected)
    assert (result["first"] == expected.min()).all()


@pytest.mark.parametrize("values,query,expected", [
    # 37 digits: the engine holds them at the frame's own scale
    ([Decimal("-1E-36"), Decimal("1.000000000000000000000000000000000001"), None], "select x from my_table",
     [Decimal("-1E-36"), Decimal("1.000000000000000000000000000000000001"), None]),
    ([Decimal("-1E-36"), Decimal("0.1000000000000000000000000000000000001"), None], "select sum(x) as x from my_table",
     [Decimal("0.0999999999999999999999999999999999991")]),
    # Arrow decimal256 through the engine as the decimals they are, not floats
    (pd.array([Decimal("12345678901234567.89"), None, Decimal("-0.10")], dtype=pd.ArrowDtype(pa.decimal256(40, 2))),
     "select x from my_table", [Decimal("12345678901234567.89"), None, Decimal("-0.10")]),
    # 31 digits held at a scale of 20: the engine gets them without the zeros of their places
    (pd.array([Decimal("1" * 30 + ".1"), None], dtype=pd.ArrowDtype(pa.decimal256(60, 20))),
     "select x from my_table", [Decimal("1" * 30 + ".1"), None]),
    # a zero at the widest scale needs no places
    (pd.array([Decimal("0"), Decimal("12345678901234567.89"), None], dtype=pd.ArrowDtype(pa.decimal256(76, 38))),
     "select x from my_table", [Decimal("0"), Decimal("12345678901234567.89"), None]),
])
def test_sql_keeps_every_digit_of_decimals(sql, values, query, expected):
    from column_kinds import same_values

    result = sql(query, frame=pd.DataFrame({"x": values}))
    assert result["x"].dtype == object and same_values(result["x"], expected), list(result["x"])


UNHELD = [
    ([Decimal("12345678901234567.89"), Decimal("-1E-36")],
     r"Cannot run SQL over column 'x': its decimals need 53 digits \(17 before the point, 36 after\), and the SQL "
     r"engine holds at most 38"),
    ([2**127, 1], r"Cannot run SQL over column 'x': the SQL engine holds whole numbers below 2\*\*127"),
]


@pytest.mark.parametrize("values,message", UNHELD)
@pytest.mark.parametrize("query", [
    "select x from my_table", "select sum(X) as n from my_table", "select k, my_table.x from my_table",
    "select * from my_table", "select * exclude (k) from my_table", "select COLUMNS('k') from my_table",
    "select r from my_table r", "select k from my_table where x is null", "selec x",
])
def test_sql_refuses_numbers_the_engine_cannot_hold_by_name(sql, values, message, query):
    """A query that reads the column (by name in any case, a star, a whole row), or one the engine cannot parse."""
    frame = pd.DataFrame({"k": [1, 2], "x": pd.Series(values, dtype=object)})
    with pytest.raises(ValueError, match=message):
        sql(query, frame=frame)


@pytest.mark.parametrize("values,message", UNHELD)
@pytest.mark.parametrize("query,expected", [
    ("select count(*) as n from my_table", {"n": [2]}),
    ("select k from my_table order by k", {"k": [1, 2]}),
    ("select * exclude (x) from my_table order by k", {"k": [1, 2]}),
    ("select r.k as k from my_table r where r.k > 1", {"k": [2]}),
    ("select k as kk from my_table order by kk desc", {"kk": [2, 1]}),
])
def test_a_query_that_never_reads_such_a_column_runs(sql, values, message, query, expected):
    frame = pd.DataFrame({"k": [1, 2], "x": pd.Series(values, dtype=object)})
    result = sql(query, frame=frame)
    assert {c: result[c].tolist() for c in result.columns} == expected

# Pieces of queries over a frame holding a column the engine cannot hold: every way of reading a
# column (by name, by where it stands, through a table's alias list, a join's shared names, a query
# held in a text) beside the ways of not reading it.
SELECTS = ["k", "x", "#1", "#2", "sum(#2) as s", "count(*) as n", "v", "kk", "q.v", "*", "* exclude (x)",
           "* exclude (q.x)", "columns('k')", "k + 1 as j", "b.k", "x_1"]
FROMS = ["my_table", "my_table q", "my_table as q(kk, v)", "query('select k, x from my_table')",
         "query('select sum(x) as x, 1 as k from my_table')", "query_table('my_table')",
         "my_table a join my_table b using (x)", "my_table a join my_table b using (k)",
         "my_table a natural join my_table b", "(select k from my_table) q", "range(2) r(k)"]
WHERES = ["", " where k > 1", " where #2 is null", " where x is null", " where k in (select k from my_table)"]


def direct(query, frame):
    """The query's answer from the SQL engine itself, with the frame as `my_table`; None where it fails."""
    import duckdb

    connection = duckdb.connect()
    try:
        connection.register("my_table", frame)
        result = connection.execute(query).df()
    except duckdb.Error:
        return None
    finally:
        connection.close()
    return [str(c) for c in result.columns], sorted(map(repr, rows(result)))


def rows(frame):
    return [[None if pd.isna(v) else (int(v) if isinstance(v, float) and v == int(v) else v) for v in row]
            for row in frame.astype(object).values.tolist()]


@pytest.mark.parametrize("labels,unheld", [
    (["k", "x"], pd.Series([2**127, 5], dtype=object)),
    (["k", "x"], pd.Series([Decimal("1" * 41), None], dtype=object)),
    # the engine renames the second "x": which one a name reads depends on both
    (["k", "x", "x"], pd.Series([Decimal("1" * 41), Decimal(2)], dtype=object)),
    (["k", "X", "x"], pd.Series([2**127, 5], dtype=object)),
])
@settings(max_examples=60, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pick=st.tuples(st.sampled_from(SELECTS), st.sampled_from(FROMS), st.sampled_from(WHERES)))
def test_no_query_answers_from_values_not_the_columns(engine, step, labels, unheld, pick):
    """A query over the frame is refused, or answered as it would be with
    the column's own values: its answer is the same whatever the column
    holds (the engine run directly, with the column as numbers, texts and
    blanks in its place)."""
    query = "select {} from {}{}".format(*pick)
    columns = [pd.Series([1, 2]), *[pd.Series([1, 2], dtype=object)] * (len(labels) - 2), unheld]
    frame = pd.concat(columns, axis=1, keys=range(len(labels)))
    frame.columns = labels
    answers = []
    for stand_in in ([7, 5], ["u", "v"], [None, None]):
        held = frame.copy()
        held.isetitem(len(labels) - 1, pd.Series(stand_in, dtype=object if stand_in[0] is None else None))
        answers.append(direct(query, held))
    code = base64.b64encode(query.encode()).decode()
    try:
        result = engine.run_step(frame, step("RUN_SQL", CODE_BLOCK=code, TABLE_NAME="my_table"))
    except Exception:  # refused, or the engine's own error (its binder's): nothing answered
        return
    assert answers[0] is not None and all(a == answers[0] for a in answers), (query, answers)
    assert ([str(c) for c in result.columns], sorted(map(repr, rows(result)))) == answers[0], query
