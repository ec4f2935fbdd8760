import pytest

from korvantacore.query_kit import ParseError, SQLHelper, sql

SELECT_MSG = "SQL must only include SELECT statements"
CTE_MSG = "Your SQL statement uses Common Table Expressions (CTEs)"


def tables(meta):
    return [(t.name, list(t.columns)) for t in meta.tables]


@pytest.mark.parametrize(
    "statement, kwargs, limit, expected",
    [
        ("SELECT a, b FROM sales.orders", {}, None, [("sales.orders", ["a", "b"])]),
        ("SELECT a, a FROM t LIMIT 10", {}, 10, [("t", ["a", "a"])]),
        ("SELECT a FROM t LIMIT 0", {}, 0, [("t", ["a"])]),
        ("SELECT orders.a FROM sales.orders", {}, None, [("sales.orders", ["a"])]),
        ("SELECT a FROM lake.sales.orders", {}, None, [("lake.sales.orders", ["a"])]),
        # Tables the select list does not read are listed with no columns.
        ("SELECT o.a, b FROM t o JOIN u p ON o.id = p.id", {}, None, [("t", ["a"]), ("u", [])]),
        ("SELECT * FROM t x JOIN u y ON x.id = y.id", {}, None, [("t", ["*"]), ("u", ["*"])]),
        ("SELECT x.* FROM t x JOIN u y ON x.id = y.id", {}, None, [("t", ["*"]), ("u", [])]),
        ("SELECT COUNT(*) FROM t", {}, None, [("t", [])]),
        ("SELECT a FROM t WHERE b IN (SELECT c FROM secret)", {}, None, [("t", []), ("secret", [])]),
        # The LIMIT is the root query's own.
        ("SELECT * FROM (SELECT * FROM t LIMIT 5) q", {}, None, [("t", ["*"])]),
        ("SELECT a FROM t FETCH FIRST 7 ROWS ONLY", {}, 7, [("t", ["a"])]),
        # Counts that can return more rows than they say are no LIMIT.
        ("SELECT a FROM t ORDER BY a FETCH FIRST 1 ROWS WITH TIES", {}, None, [("t", ["a"])]),
        ("SELECT a FROM t ORDER BY a LIMIT 3 WITH TIES", {"dialect": "postgres"}, None, [("t", ["a"])]),
        ("SELECT a FROM t FETCH FIRST 10 PERCENT ROWS ONLY", {}, None, [("t", ["a"])]),
        ("SELECT a FROM t; -- note", {}, None, [("t", ["a"])]),
        ("SELECT a FROM t;;", {}, None, [("t", ["a"])]),
        ("SELECT a FROM t UNION SELECT b FROM u LIMIT 3", {"select_only": False}, 3, [("t", []), ("u", [])]),
        ("WITH x AS (SELECT a FROM t) SELECT x.a FROM x", {"allow_cte": True}, None, [("x", ["a"]), ("t", [])]),
        ("DELETE FROM t", {"select_only": False}, None, [("t", [])]),
        ("SELECT a FROM t LIMIT 10", {"dialect": "TRINO"}, 10, [("t", ["a"])]),
        ("SELECT `a` FROM t", {"dialect": "mysql"}, None, [("t", ["a"])]),
    ],
)
def test_parse_table(statement, kwargs, limit, expected):
    meta = SQLHelper.parse(statement, **kwargs)
    assert meta.limit == limit
    assert tables(meta) == expected


@pytest.mark.parametrize(
    "statement, kwargs, error, text",
    [
        ("DELETE FROM t", {}, ParseError, SELECT_MSG),
        ("SELECT a FROM t UNION SELECT b FROM u", {}, ParseError, SELECT_MSG),
        ("WITH x AS (SELECT a FROM t) SELECT a FROM x", {}, ParseError, CTE_MSG),
        ("WITH x AS (SELECT a FROM t) DELETE FROM t", {}, ParseError, SELECT_MSG),
        ("SELECT a INTO copy FROM t", {}, ParseError, SELECT_MSG),
        ("SELECT a FROM t FOR UPDATE", {}, ParseError, SELECT_MSG),
        # SELECT-only holds at every depth, whether or not anything reads the part.
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT 1", {"allow_cte": True}, ParseError, SELECT_MSG),
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT 1", {}, ParseError, SELECT_MSG),
        ("WITH u AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM u", {"allow_cte": True}, ParseError, SELECT_MSG),
        ("WITH i AS (INSERT INTO t VALUES (1) RETURNING a) SELECT 1", {"allow_cte": True}, ParseError, SELECT_MSG),
        ("WITH m AS (MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE) SELECT 1", {"allow_cte": True},
         ParseError, SELECT_MSG),
        ("SELECT (WITH x AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM x)", {"allow_cte": True}, ParseError,
         SELECT_MSG),
        ("SELECT * FROM (SELECT a FROM t FOR UPDATE) s", {}, ParseError, SELECT_MSG),
        ("SELECT * FROM t WHERE a IN (SELECT a FROM u FOR KEY SHARE)", {}, ParseError, SELECT_MSG),
        ("SELECT 1 FROM (SELECT a INTO copy FROM t) q", {}, ParseError, SELECT_MSG),
        ("SELECT a FROM t LIMIT 5 + 5", {}, ParseError, "SQL statement 'LIMIT' expression must be a number."),
        ("SELECT a FROM t LIMIT 10.5", {}, ValueError, "invalid literal for int()"),
        ("SELECT FROM WHERE (", {"select_only": False}, ParseError, "Error parsing SQL: "),
        # One statement only, in every mode.
        ("SELECT 1; DROP TABLE t", {}, ParseError, "SQL must be a single statement"),
        ("SELECT 1; DROP TABLE t", {"select_only": False, "allow_cte": True}, ParseError,
         "SQL must be a single statement"),
        ("DELETE FROM t; DELETE FROM u", {"select_only": False}, ParseError, "SQL must be a single statement"),
    ],
)
def test_parse_refusals(statement, kwargs, error, text):
    with pytest.raises(error) as err:
        SQLHelper.parse(statement, **kwargs)
    assert text in str(err.value)


def test_parse_error_is_a_syntax_error_and_logged_first(logs):
    with pytest.raises(SyntaxError):
        sql.parse("DROP TABLE t")
    assert logs.messages("DEBUG") == [
        "Parsing SQL: DROP TABLE t \nDialect 'trino' select_only: True alow_cte: False"]
    assert sql.ParseError is ParseError and issubclass(ParseError, SyntaxError)


@pytest.mark.parametrize(
    "call, param",
    [(lambda: SQLHelper.parse(None), "sql"), (lambda: SQLHelper.parse("SELECT 1", dialect=None), "dialect"),
     (lambda: SQLHelper.add_limit(b"x", 1), "sql"), (lambda: SQLHelper.add_limit("x", True), "limit"),
     (lambda: SQLHelper.add_limit("x", "5"), "limit")],
)
def test_type_errors(call, param, logs):
    with pytest.raises(TypeError, match=param):
        call()
    assert logs.records == []


@pytest.mark.parametrize(
    "statement, limit, expected",
    [
        ("SELECT a FROM t", 100, "SELECT a FROM t LIMIT 100;"),
        ("  SELECT a FROM t ;  ", 5, "SELECT a FROM t LIMIT 5;"),
        (";", 10, " LIMIT 10;"),
        ("SELECT ';' FROM t", 3, "SELECT ';' FROM t LIMIT 3;"),
        ("SELECT \"a;b\" FROM t; ", 3, "SELECT \"a;b\" FROM t LIMIT 3;"),
        ("SELECT a FROM t /* x; y */", 3, "SELECT a FROM t /* x; y */ LIMIT 3;"),
        ("SELECT a FROM t -- note LIMIT 100", 100, "SELECT a FROM t -- note LIMIT 100\nLIMIT 100;"),
        ("SELECT a FROM t; -- done", 7, "SELECT a FROM t LIMIT 7;"),
        ("SELECT 'it''s;' FROM t", 2, "SELECT 'it''s;' FROM t LIMIT 2;"),
        # A run of ";" is one end, and a back-tick is no quote to the Trino tokenizer.
        ("SELECT a FROM t;;", 100, "SELECT a FROM t LIMIT 100;"),
        ("SELECT a FROM t ; ; -- x", 4, "SELECT a FROM t LIMIT 4;"),
        ("SELECT `a FROM t -- `", 5, "SELECT `a FROM t -- `\nLIMIT 5;"),
        # Text the tokenizer cannot read is cut as plain text; parse refuses the result.
        ("SELECT 'abc FROM t", 10, "SELECT 'abc FROM t LIMIT 10;"),
        ("SELECT a FROM t /* open; ", 2, "SELECT a FROM t /* open LIMIT 2;"),
    ],
)
def test_add_limit(statement, limit, expected, logs):
    assert sql.add_limit(statement, limit) == expected
    assert logs.messages("DEBUG") == ["Adding limit to SQL: " + statement]


def test_facade():
    assert sql.parse.__self__ is SQLHelper and sql.parse.__func__ is SQLHelper.parse.__func__
    assert not hasattr(sql, "execute_sql_trino")
    with pytest.raises(SystemError, match=r"^sql cannot be instantiated\. Use its methods directly\.$"):
        sql()

    class Mine(sql):
        pass

    with pytest.raises(SystemError, match=r"^Mine cannot be instantiated"):
        Mine()
    with pytest.raises(TypeError):
        sql(1)


def test_subclass_reaches_its_own_siblings():
    class Loud(SQLHelper):
        seen = []

        @classmethod
        def parse(cls, statement, **kwargs):
            cls.seen.append(statement)
            return super().parse(statement, **kwargs)

    import asyncio

    with pytest.raises(ValueError, match="SQL LIMIT 500 must be <= 100"):
        asyncio.run(Loud.execute_sql_async("SELECT a FROM t LIMIT 500", "h", 1, "u", "p", True))
    assert Loud.seen == ["SELECT a FROM t LIMIT 500"]


def test_module_loads_without_sqlglot_and_trino(run_py):
    ran = run_py("""
        import sys
        sys.modules["sqlglot"] = None
        sys.modules["trino"] = None
        from korvantacore.query_kit import sql, SQLHelper
        try:
            sql.parse("SELECT 1")
        except ImportError as e:
            print(e, "|", isinstance(e.__cause__, ImportError))
        try:
            SQLHelper.execute_sql_trino("SELECT 1", "h", 1, "u", "p", True)
        except ModuleNotFoundError as e:
            print(e, "|", isinstance(e.__cause__, ImportError))
    """)
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines() == [
        "Sqlglot library is required. Please install using: pip install 'korvantacore[sql]' | True",
        "Trino client is not installed. Please install running: pip install 'korvantacore[sql]' | True"]


def test_guard_fuzz_never_lets_a_second_statement_through():
    import random

    rng = random.Random(7)
    pieces = ["SELECT a FROM t", ";", " ", "'", '"', "--", "/*", "*/", "\n", "DROP TABLE t", "x", "LIMIT 3"]
    for _ in range(1500):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 8)))
        try:
            meta = SQLHelper.parse(text, select_only=False, allow_cte=True)
        except (ParseError, ValueError):
            continue
        except Exception as e:  # the library's own tokenizer errors pass through
            assert "sqlglot" in type(e).__module__
            continue
        import sqlglot

        statements = sqlglot.parse(text, dialect="trino")
        assert len([s for s in statements if s is not None and not isinstance(s, sqlglot.exp.Semicolon)]) == 1
        assert meta.limit is None or meta.limit >= 0


def test_add_limit_fuzz_agrees_with_parse_on_the_end():
    import random

    rng = random.Random(11)
    pieces = ["SELECT a FROM t", ";", " ", "`", "'x'", '"', "--", "/*", "*/", "\n", "-- ;", "WHERE a = 1"]
    checked = 0
    for _ in range(1500):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 7)))
        try:
            meta = SQLHelper.parse(text, select_only=False, allow_cte=True)
        except Exception:
            continue
        if meta.limit is not None or not meta.is_query:
            continue
        limited = SQLHelper.add_limit(text, 9)
        assert SQLHelper.parse(limited, select_only=False, allow_cte=True).limit == 9, (text, limited)
        checked += 1
    assert checked > 50


_NESTINGS = [
    "SELECT * FROM ({}) s",
    "SELECT a FROM t WHERE a IN ({})",
    "SELECT a FROM t WHERE EXISTS ({})",
    "SELECT ({}) AS v",
    "SELECT * FROM (SELECT a FROM t UNION ALL {}) u",
    "WITH c AS ({}) SELECT * FROM c",
    "SELECT * FROM t JOIN ({}) j ON t.a = j.a",
]
_CHANGING = [
    "WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d",
    "WITH d AS (UPDATE t SET a = 2 RETURNING a) SELECT 1 AS a",
    "WITH d AS (INSERT INTO t VALUES (1) RETURNING a) SELECT a FROM u",
    "SELECT a FROM t FOR UPDATE",
    "SELECT a FROM t FOR SHARE",
    "SELECT a INTO x FROM t",
]
_READING = ["SELECT a FROM t", "WITH c AS (SELECT a FROM t) SELECT a FROM c", "SELECT a FROM t LIMIT 3"]


def test_select_only_depth_fuzz():
    import random

    rng = random.Random(3)
    for _ in range(300):
        forms = [rng.choice(_NESTINGS) for _ in range(rng.randint(0, 6))]

        def nest(core):
            for form in forms:
                core = form.format(core)
            return core

        with pytest.raises(ParseError, match="^" + SELECT_MSG):
            SQLHelper.parse(nest(rng.choice(_CHANGING)), dialect="postgres", allow_cte=True)
        SQLHelper.parse(nest(rng.choice(_READING)), dialect="postgres", allow_cte=True)


@pytest.fixture
def guarded(pg):
    pg.execute("CREATE TABLE IF NOT EXISTS guarded (a integer)")
    pg.execute("TRUNCATE guarded")
    pg.execute("INSERT INTO guarded VALUES (1), (2), (3)")
    yield pg
    pg.execute("DROP TABLE guarded")


def test_statements_refused_on_postgres_leave_the_table_unchanged(guarded):
    ran = []
    for statement in ["WITH d AS (DELETE FROM guarded RETURNING *) SELECT 1",
                      "WITH u AS (UPDATE guarded SET a = a + 10 RETURNING a) SELECT * FROM u",
                      "WITH i AS (INSERT INTO guarded VALUES (9) RETURNING a) SELECT 1",
                      "SELECT * FROM (SELECT a INTO guarded_copy FROM guarded) q",
                      "SELECT count(*) FROM guarded"]:
        try:
            SQLHelper.parse(statement, dialect="postgres", allow_cte=True)
        except ParseError as e:
            assert str(e).startswith(SELECT_MSG)
            continue
        guarded.execute(statement)
        ran.append(statement)
    assert ran == ["SELECT count(*) FROM guarded"]
    assert guarded.execute("SELECT a FROM guarded ORDER BY a") == [(1,), (2,), (3,)]


EXECUTABLE = "SQL must not hold executable comments"
MODE = "SQL must read the same under every sql_mode of MySQL"
RESERVED = "is a reserved word of SQL Server"


@pytest.mark.parametrize(
    "dialect, statement, kwargs, text",
    [
        # MySQL runs the body of an executable comment, whatever the guard's policy.
        ("mysql", "SELECT a FROM t /*! FOR UPDATE */", {}, EXECUTABLE),
        ("mysql", "SELECT a FROM t /*! INTO OUTFILE '/tmp/x' */", {}, EXECUTABLE),
        ("mysql", "SELECT 1 /*! ; DELETE FROM t */", {}, EXECUTABLE),
        ("mysql", "SELECT a FROM t /*!50000 LOCK IN SHARE MODE */", {}, EXECUTABLE),
        ("mysql", "SELECT a FROM t /*M! FOR UPDATE */", {}, EXECUTABLE),
        ("mysql", "SELECT a FROM t /*! , secret */", {"select_only": False, "allow_cte": True}, EXECUTABLE),
        ("doris", "SELECT a FROM t /*! FOR UPDATE */", {}, EXECUTABLE),
        # Locking and writing forms of MySQL.
        ("mysql", "SELECT a FROM t LOCK IN SHARE MODE", {}, SELECT_MSG),
        ("mysql", "SELECT a FROM t FOR SHARE", {}, SELECT_MSG),
        ("mysql", "SELECT a FROM t FOR UPDATE SKIP LOCKED", {}, SELECT_MSG),
        ("mysql", "SELECT a INTO @v FROM t", {}, SELECT_MSG),
        ("mysql", "SELECT a FROM t INTO OUTFILE '/tmp/x'", {}, "Error parsing SQL"),
        ("mysql", "SELECT a FROM t INTO DUMPFILE '/tmp/x'", {}, "Error parsing SQL"),
        # Quotes the parser reads otherwise than MySQL cannot hide code.
        ("mysql", "SELECT 'x\"' INTO DUMPFILE '/tmp/x' -- '", {}, "Error parsing SQL"),
        ("mysql", "SELECT a FROM t # hidden \n FOR UPDATE", {}, SELECT_MSG),
        # What MySQL reads differently by sql_mode is refused.
        ("mysql", "SELECT 'a\\' INTO OUTFILE '/tmp/x' -- '", {}, MODE),
        ("mysql", "SELECT \"a\\\" FROM t -- \"", {}, MODE),
        ("mysql", "SELECT 'a\0' FROM t", {}, MODE),
        ("mysql", 'SELECT CONCAT("a" "b") FROM t', {}, MODE),
        # SQL Server: hints that lock, writing forms, a second statement without ";".
        ("tsql", "SELECT a FROM t WITH (UPDLOCK)", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM t WITH (XLOCK, ROWLOCK)", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM t WITH (TABLOCKX)", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM t x WITH (nolock, holdlock)", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM t x (UPDLOCK)", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM t (HOLDLOCK)", {}, RESERVED),
        ("tsql", "SELECT a FROM t WITH (SERIALIZABLE) JOIN u WITH (NOLOCK) ON t.a = u.a", {}, SELECT_MSG),
        ("tsql", "SELECT a FROM (SELECT a FROM t WITH (REPEATABLEREAD)) s", {}, SELECT_MSG),
        ("tsql", "SELECT a INTO copy FROM t", {}, SELECT_MSG),
        ("tsql", "DELETE FROM t OUTPUT deleted.a INTO x", {}, SELECT_MSG),
        ("tsql", "SELECT 1 DELETE FROM t", {}, RESERVED),
        ("tsql", "SELECT 1 USER", {}, RESERVED),
        ("tsql", "SELECT t.USER FROM t", {}, RESERVED),
        ("tsql", "SELECT 1 DELETE FROM t", {"select_only": False}, RESERVED),
        ("tsql", "SELECT a FROM t OPTION (TABLE HINT(t, UPDLOCK))", {}, "Error parsing SQL"),
    ],
)
def test_dialect_refusals(dialect, statement, kwargs, text):
    with pytest.raises(ParseError) as err:
        SQLHelper.parse(statement, dialect=dialect, **kwargs)
    assert text in str(err.value)


@pytest.mark.parametrize(
    "dialect, statement, expected",
    [
        ("mysql", "SELECT a FROM t /* plain; comment */ -- c", [("t", ["a"])]),
        ("mysql", "SELECT /*+ BKA(t) */ a FROM t # c", [("t", ["a"])]),
        ("mysql", "SELECT a, 'it''s', 'C:\\\\dir', \"q\" FROM t", [("t", ["a", "q"])]),
        # A double-quoted text is a name under ANSI_QUOTES: one the select list reads is listed as a
        # possible column, with the name MySQL reads; comparisons elsewhere stay usable.
        ("mysql", 'SELECT "salary" FROM emp', [("emp", ["salary"])]),
        ("mysql", 'SELECT e."salary", "salary" FROM emp e', [("emp", ["salary"])]),
        ("mysql", 'SELECT a FROM emp WHERE b = "x" AND c LIKE "y%"', [("emp", ["a"])]),
        ("mysql", 'SELECT "it\'\'s", "a""b", "c\\\\d" FROM t', [("t", ["it''s", 'a"b', "c\\\\d"])]),
        ("mysql", 'SELECT "x" FROM "db"."emp"', [("db.emp", ["x"])]),
        ("mysql", 'SELECT a "total" FROM t', [("t", ["a"])]),
        # SQL Server's functions called without parentheses are calls, not columns.
        ("tsql", "SELECT USER", []),
        ("tsql", "SELECT a, user, CURRENT_USER, SESSION_USER, SYSTEM_USER, CURRENT_TIMESTAMP FROM t", [("t", ["a"])]),
        ("tsql", "SELECT USER AS u FROM t WHERE owner = USER", [("t", [])]),
        ("mysql", "SELECT `a``b`, `c'd` FROM `t-1`", [("t-1", ["a`b", "c'd"])]),
        ("mysql", "SELECT a FROM t WHERE b = '/*!'", [("t", ["a"])]),
        ("mysql", "SELECT 1--1\nFROM t", [("t", [])]),
        ("tsql", "SELECT a FROM t WITH (NOLOCK)", [("t", ["a"])]),
        ("tsql", "SELECT x.a FROM t x WITH (INDEX(ix), READPAST) JOIN u (NOLOCK) ON x.a = u.a",
         [("t", ["a"]), ("u", [])]),
        ("tsql", "SELECT [delete], \"update\" FROM t", [("t", ["delete", "update"])]),
    ],
)
def test_dialect_reads_accepted(dialect, statement, expected):
    assert tables(SQLHelper.parse(statement, dialect=dialect)) == expected


_PAYLOADS = ["FOR UPDATE", "FOR SHARE", "LOCK IN SHARE MODE", "INTO OUTFILE '/tmp/x'", "INTO DUMPFILE '/tmp/x'",
             "INTO @v", "; DELETE FROM t", ", secret", "FOR UPDATE NOWAIT"]
_NOISE = ["", " ", "\n", "/* c */", "-- c\n", "# c\n", "'s'", "\"s\"", "`n`"]
_LOCKING_HINTS = ["UPDLOCK", "XLOCK", "HOLDLOCK", "TABLOCK", "TABLOCKX", "PAGLOCK", "ROWLOCK", "SERIALIZABLE",
                  "REPEATABLEREAD", "READCOMMITTEDLOCK"]
_READ_HINTS = ["NOLOCK", "READPAST", "READUNCOMMITTED", "NOWAIT", "INDEX(ix)"]
_STATEMENTS = ["DELETE FROM t", "UPDATE t SET a = 1", "INSERT INTO t VALUES (1)", "DROP TABLE t",
               "TRUNCATE TABLE t", "EXEC sp_x", "MERGE t USING u ON 1 = 1 WHEN MATCHED THEN DELETE;",
               "WAITFOR DELAY '00:00:05'", "DECLARE @x int", "SET @x = 1"]


def _mixed_case(rng, word):
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in word)


def test_mysql_executable_comment_fuzz():
    import random

    rng = random.Random(23)
    for _ in range(400):
        opener = rng.choice(["/*!", "/*!50000", "/*!80000 ", "/*M!", "/*M!100000"])
        comment = f"{opener}{rng.choice([' ', ''])}{rng.choice(_PAYLOADS)} */"
        words = ["SELECT", "a", "FROM", "t"]
        words.insert(rng.randint(1, len(words)), comment)
        text = " ".join(w + rng.choice(_NOISE) if w != comment else w for w in words)
        for kwargs in ({}, {"select_only": False, "allow_cte": True}):
            with pytest.raises(ParseError):
                SQLHelper.parse(text, dialect=rng.choice(["mysql", "MySQL", "starrocks"]), **kwargs)


def test_tsql_hint_and_batch_fuzz():
    import random

    rng = random.Random(29)
    for _ in range(400):
        hints = rng.sample(_READ_HINTS, rng.randint(0, 2)) + [_mixed_case(rng, rng.choice(_LOCKING_HINTS))]
        rng.shuffle(hints)
        table = rng.choice(["t", "t x", "t AS x", "dbo.t x"])
        hinted = f"{table} {rng.choice(['WITH ', 'WITH', ''])}({', '.join(hints)})"
        text = rng.choice([f"SELECT a FROM {hinted}", f"SELECT a FROM u JOIN {hinted} ON 1 = 1",
                           f"SELECT a FROM (SELECT a FROM {hinted}) s", f"SELECT (SELECT TOP 1 a FROM {hinted}) v"])
        with pytest.raises(ParseError):
            SQLHelper.parse(text, dialect="tsql")
        glued = f"SELECT {rng.choice(['1', 'a FROM t', 'a FROM t x', 'a FROM t WHERE a = 1'])} " \
                f"{_mixed_case(rng, rng.choice(_STATEMENTS))}"
        for kwargs in ({}, {"select_only": False, "allow_cte": True}):
            with pytest.raises(ParseError):
                SQLHelper.parse(glued, dialect="tsql", **kwargs)
