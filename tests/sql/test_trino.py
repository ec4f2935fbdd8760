import asyncio
import contextlib
import contextvars
import csv
import decimal
import io
import subprocess
import time
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvantacore.query_kit import SQLHelper, sql


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def conn(trino, ca_file):
    """Connection arguments for the fake coordinator (by position: host, port, user, password, verify)."""
    return ("127.0.0.1", trino.port, trino.user, trino.password, ca_file)


def test_csv_of_real_rows(trino, conn):
    out = run(sql.execute_sql_async("SELECT id, name, note FROM people ORDER BY id LIMIT 10", *conn))
    assert out == ('id,name,note\n1,"Ann, the first","said ""hi"""\n2,Bob,\n3,"multi\nline",\n4,Dee,plain\n')


@pytest.mark.parametrize(
    "statement, expected",
    [("SELECT note FROM people WHERE id = 2", 'note\n""\n'),
     ("SELECT note FROM people WHERE id = 3", 'note\n""\n'),
     ("SELECT id FROM people WHERE id < 0", "id\n")],
)
def test_csv_edge_rows(trino, conn, statement, expected):
    assert SQLHelper.execute_sql_trino(statement, *conn) == expected


def test_no_columns_no_rows_is_empty(trino, conn, monkeypatch):
    class Cursor:
        description = None

        def execute(self, s):
            pass

        def fetchall(self):
            return []

        def close(self):
            pass

    class Conn:
        def cursor(self):
            return Cursor()

        def close(self):
            pass

    import trino.dbapi

    monkeypatch.setattr(trino.dbapi, "connect", lambda **kw: Conn())
    assert SQLHelper.execute_sql_trino("CALL x()", *conn) == ""


def test_auth_and_impersonation_reach_trino(trino, conn, logs):
    run(sql.execute_sql_async("SELECT 1 AS one", *conn, impersonate_user="alice"))
    run(sql.execute_sql_async("SELECT 2 AS two", *conn))
    first, second = trino.statements[-2:]
    assert (first.trino_user, first.auth_user) == ("alice", trino.user)
    assert second.trino_user in (None, trino.user) and second.auth_user == trino.user
    debug = [m for m in logs.messages("DEBUG") if m.startswith("Executing Trino SQL")]
    assert debug == [f"Executing Trino SQL for user: {trino.user} impersonating user: alice",
                     f"Executing Trino SQL for user: {trino.user} impersonating user: None"]
    assert all(trino.password not in t for t in logs.texts())


def test_wrong_password_is_raised(trino, conn):
    bad = (conn[0], conn[1], conn[2], "wrong", conn[4])
    with pytest.raises(Exception) as err:
        run(sql.execute_sql_async("SELECT 1", *bad))
    assert "401" in str(err.value)


@pytest.fixture(scope="module")
def ca_files(ca_file, tmp_path_factory):
    """The coordinator's CA file, and one of a CA that did not sign its certificate."""
    import trustme

    other = tmp_path_factory.mktemp("other-ca") / "other_ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    return {"ca": ca_file, "other": str(other)}


@pytest.mark.parametrize("verify, variables, named", [
    ("ca", {}, None),
    ("other", {}, ""),  # a failure of the file given: no variable to name
    # a CA file (or False) the caller gives verifies the server, whatever the variables say
    ("ca", {"REQUESTS_CA_BUNDLE": "other"}, None),
    ("ca", {"CURL_CA_BUNDLE": "other"}, None),
    ("ca", {"REQUESTS_CA_BUNDLE": "other", "CURL_CA_BUNDLE": "ca"}, None),
    ("other", {"REQUESTS_CA_BUNDLE": "ca"}, ""),
    ("other", {"CURL_CA_BUNDLE": "ca"}, ""),
    (False, {"REQUESTS_CA_BUNDLE": "other"}, None),
    # True takes requests' bundle variables, in its order, and a failure names the one used
    (True, {}, ""),
    (True, {"REQUESTS_CA_BUNDLE": "ca"}, None),
    (True, {"REQUESTS_CA_BUNDLE": "other"}, "REQUESTS_CA_BUNDLE"),
    (True, {"CURL_CA_BUNDLE": "other"}, "CURL_CA_BUNDLE"),
    (True, {"REQUESTS_CA_BUNDLE": "other", "CURL_CA_BUNDLE": "ca"}, "REQUESTS_CA_BUNDLE"),
])
def test_verify_given_wins_over_ca_bundle_variables(trino, conn, ca_files, monkeypatch, verify, variables, named):
    import trino as client

    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    for name, which in variables.items():
        monkeypatch.setenv(name, ca_files[which])
    given = (*conn[:4], ca_files.get(verify, verify) if isinstance(verify, str) else verify)
    calls = [lambda: SQLHelper.execute_sql_trino("SELECT 1 AS one", *given),
             lambda: run(sql.execute_sql_async("SELECT 1 AS one", *given))]
    for call in calls:
        if named is None:
            assert call() == "one\n1\n"
            continue
        seen = len(trino.statements)
        with pytest.raises(client.exceptions.TrinoConnectionError) as e:
            call()
        assert len(trino.statements) == seen  # no request, and so no password, reached the server
        text = str(e.value)
        assert "CERTIFICATE_VERIFY_FAILED" in text
        if named:
            assert text.endswith(f". {named} is set ('{ca_files[variables[named]]}'): the Trino client's HTTP "
                                 "library (requests) verifies the server with that bundle in place of verify; "
                                 "unset it, or add the server's CA to it.")
            assert str(e.value.__cause__) in text
        else:
            assert "_BUNDLE" not in text


@pytest.mark.parametrize(
    "statement, kwargs, sent, info",
    [
        ("SELECT id FROM people LIMIT 100", {}, "SELECT id FROM people LIMIT 100", None),
        ("SELECT id FROM people", {}, "SELECT id FROM people LIMIT 100", "Adding LIMIT of 100 to SQL."),
        ("SELECT id FROM people LIMIT 0", {}, "SELECT id FROM people LIMIT 0", None),
        ("SELECT * FROM (SELECT id FROM people LIMIT 5) q", {"limit": 3},
         "SELECT * FROM (SELECT id FROM people LIMIT 5) q LIMIT 3", "Adding LIMIT of 3 to SQL."),
        ("SELECT id FROM people FETCH FIRST 2 ROWS ONLY", {}, "SELECT id FROM people FETCH FIRST 2 ROWS ONLY", None),
        ("SELECT id FROM people -- all", {}, "SELECT id FROM people -- all\nLIMIT 100", "Adding LIMIT of 100 to SQL."),
        ("  SELECT id FROM people LIMIT 2 ;; ", {}, "SELECT id FROM people LIMIT 2 ", None),
        ("SELECT id FROM people ;", {"limit": None}, "SELECT id FROM people ", None),
        ("SELECT id FROM people", {"limit": 0}, "SELECT id FROM people", None),
        ("SELECT id FROM people", {"engine": "TRINO"}, "SELECT id FROM people LIMIT 100", "Adding LIMIT of 100 to SQL."),
        # The ";" that ends the statement and a comment after it stay behind.
        ("SELECT id FROM people LIMIT 10; -- c", {}, "SELECT id FROM people LIMIT 10", None),
        ("SELECT id FROM people /* a; */ ; /* b */", {"limit": None}, "SELECT id FROM people /* a; */ ", None),
        # A row clause the guard reads as no count runs as written, bounded by the row ceiling.
        ("SELECT id FROM people ORDER BY id FETCH FIRST 1 ROWS WITH TIES", {},
         "SELECT id FROM people ORDER BY id FETCH FIRST 1 ROWS WITH TIES", None),
    ],
)
def test_row_limit_rule(trino, conn, logs, statement, kwargs, sent, info):
    run(sql.execute_sql_async(statement, *conn, **kwargs))
    assert trino.statements[-1].sql == sent
    infos = logs.messages("INFO")
    assert infos == ([info] if info else [])


@pytest.mark.parametrize(
    "statement, kwargs, error, text",
    [
        ("SELECT id FROM people LIMIT 101", {}, ValueError, "SQL LIMIT 101 must be <= 100"),
        ("SELECT id FROM people", {"auto_add_limit": False}, ValueError,
         "SQL does not have LIMIT. Please add LIMIT which is <= 100"),
        ("SELECT 1", {"engine": "postgres"}, ValueError, "Incompatible engine 'postgres'. Only trino is supported."),
        ("SELECT 1", {"user": "x"}, TypeError, "multiple values for keyword argument 'user'"),
        ("SELECT 1", {"auth": None}, TypeError, "multiple values for keyword argument 'auth'"),
    ],
)
def test_refusals_send_nothing(trino, conn, statement, kwargs, error, text):
    before = len(trino.statements)
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        run(sql.execute_sql_async(statement, *conn, **kwargs))
    assert len(trino.statements) == before


@pytest.mark.parametrize(
    "args, param",
    [(("SELECT 1", "h", "8443", "u", "p", True), "port"), (("SELECT 1", "h", True, "u", "p", True), "port"),
     ((None, "h", 1, "u", "p", True), "sql"), (("SELECT 1", b"h", 1, "u", "p", True), "host")],
)
def test_type_errors_at_the_call(args, param):
    with pytest.raises(TypeError, match=param):
        sql.execute_sql_async(*args)
    with pytest.raises(TypeError, match=param):
        SQLHelper.execute_sql_trino(*args)
    with pytest.raises(TypeError, match="limit"):
        sql.execute_sql_async("SELECT 1", "h", 1, "u", "p", True, limit=True)


def test_query_error_closes_cursor_and_connection(trino, conn, monkeypatch):
    import trino.dbapi

    closed = []
    real_connect = trino.dbapi.connect

    def connect(**kw):
        connection = real_connect(**kw)
        real_cursor = connection.cursor

        def cursor():
            c = real_cursor()
            real_close = c.close
            c.close = lambda: (closed.append("cursor"), real_close())[1]
            return c

        connection.cursor = cursor
        real_conn_close = connection.close
        connection.close = lambda: (closed.append("connection"), real_conn_close())[1]
        return connection

    monkeypatch.setattr(trino.dbapi, "connect", connect)
    with pytest.raises(trino.exceptions.TrinoUserError):
        SQLHelper.execute_sql_trino("SELECT nope FROM people", *conn)
    assert closed == ["cursor", "connection"]


def test_options_and_context_reach_the_worker_thread(trino, conn, monkeypatch):
    seen = {}
    marker = contextvars.ContextVar("marker", default=None)

    def fake(cls, *args, **options):
        seen["args"], seen["options"], seen["marker"] = args, options, marker.get()
        return "x\n"

    monkeypatch.setattr(SQLHelper, "execute_sql_trino", classmethod(fake))

    async def main():
        marker.set("request-7")
        return await sql.execute_sql_async("SELECT 1 LIMIT 1", *conn, http_scheme="http",
                                           session_properties={"a": "1"})

    assert run(main()) == "x\n"
    assert seen["args"] == ("SELECT 1 LIMIT 1", *conn, None, "http")
    assert seen["options"] == {"session_properties": {"a": "1"}}
    assert seen["marker"] == "request-7"


@pytest.mark.serial
def test_concurrent_calls_never_block_the_loop(trino, conn):
    # the first call's one-time work (the SQL parser's dialect loaded) is no blocking of later calls
    run(sql.execute_sql_async("SELECT id FROM people ORDER BY id", *conn))

    async def main():
        gaps, stop = [], asyncio.Event()

        async def ticker():
            last = time.monotonic()
            while not stop.is_set():
                await asyncio.sleep(0.01)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        tick = asyncio.create_task(ticker())
        results = await asyncio.gather(*[
            sql.execute_sql_async(f"SELECT id, {i} AS n FROM people ORDER BY id", *conn) for i in range(50)])
        stop.set()
        await tick
        return results, gaps

    results, gaps = run(main())
    assert [r.splitlines()[1] for r in results] == [f"1,{i}" for i in range(50)]
    assert len(gaps) > 5 and max(gaps) < 1.0


@pytest.fixture(scope="module")
def big(trino):
    trino.pg.execute("CREATE TABLE IF NOT EXISTS big AS SELECT g AS id FROM generate_series(1, 500) g")
    yield "big"
    trino.pg.execute("DROP TABLE big")


def test_with_ties_is_no_limit_for_the_ceiling(trino, conn, big):
    statement = "SELECT id FROM big ORDER BY id * 0 FETCH FIRST 1 ROWS WITH TIES"
    with pytest.raises(ValueError, match="SQL does not have LIMIT"):
        run(sql.execute_sql_async(statement, *conn, auto_add_limit=False))
    # Added to, it would not run; as written, the row ceiling bounds it.
    out = run(sql.execute_sql_async(statement, *conn))
    assert trino.statements[-1].sql == statement and len(out.splitlines()) == 1 + 100


def test_execution_reads_no_more_rows_than_the_limit(trino, conn, big):
    from korvantacore.wire_base import SQLMeta

    class Lenient(SQLHelper):
        """A guard that reads a LIMIT where the statement has none the engine applies."""

        @classmethod
        def parse(cls, statement, **kwargs):
            return SQLMeta(limit=1, tables=[])

    out = run(Lenient.execute_sql_async("SELECT id FROM big ORDER BY id", *conn, limit=100))
    assert out.splitlines() == ["id"] + [str(i) for i in range(1, 101)]
    # Without a limit every row is read, and so does a direct call.
    assert len(run(Lenient.execute_sql_async("SELECT id FROM big", *conn, limit=None)).splitlines()) == 501
    assert len(SQLHelper.execute_sql_trino("SELECT id FROM big", *conn).splitlines()) == 501


# ---------------------------------------------------------------- decimals, as psql shows them

PLACES = decimal.Decimal("1E-10")
NUMERIC_38_10 = st.one_of(
    st.none(),
    st.sampled_from([decimal.Decimal(t) for t in ("0", "-0.0000000001", "0.0000000001", "1E+20", "-123.45")]),
    st.decimals(min_value=-(10 ** 28) + PLACES, max_value=10 ** 28 - PLACES, places=10, allow_nan=False,
                allow_infinity=False),
)


def psql_column(pg, statement):
    """One column as psql prints it, unaligned: a line per row, NULL as an empty line."""
    done = subprocess.run(["psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", str(pg.port), "-U", "postgres",
                           "-d", "postgres", "-c", statement], capture_output=True, text=True, timeout=60, check=True)
    return done.stdout.split("\n")[:-1]


@settings(max_examples=30, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(NUMERIC_38_10, min_size=1, max_size=20))
def test_decimal_columns_come_back_as_psql_shows_them(trino, conn, pg, values):
    table = "d_" + uuid.uuid4().hex[:12]
    pg.execute(f"CREATE TABLE {table} (i integer, v numeric(38,10))")
    try:
        with pg_connection(pg) as c:
            c.cursor().executemany(f"INSERT INTO {table} VALUES (%s, %s)", list(enumerate(values)))
        statement = f"SELECT v FROM {table} ORDER BY i LIMIT 100"
        expected = psql_column(pg, statement)
        for out in (run(sql.execute_sql_async(statement, *conn)), SQLHelper.execute_sql_trino(statement, *conn)):
            header, *rows = csv.reader(io.StringIO(out))
            assert header == ["v"] and [r[0] for r in rows] == expected
    finally:
        pg.execute(f"DROP TABLE {table}")


@contextlib.contextmanager
def pg_connection(pg):
    import psycopg

    with psycopg.connect(pg.dsn(), autocommit=True) as c:
        yield c
