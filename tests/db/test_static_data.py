"""Static data runs in fresh interpreters: the app's `db` package and its
SQLModel tables are process-wide once imported."""
import pytest

MODELS = '''from sqlmodel import SQLModel, Field


class Status(SQLModel, table=True):
    key: str = Field(primary_key=True)
    name: str


class Colour(SQLModel, table=True):
    key: str = Field(primary_key=True)
    name: str
'''

STATIC = '''from .models import Status, Colour


def get_static_data():
    return {rows}
'''

ROWS = ('[Status(key="new", name="{label}"), Colour(key="red", name="Red"), Status(key="done", name="Done")]')


def app_files(rows):
    return {"db/__init__.py": "from .models import *\n", "db/models.py": MODELS,
            "db/static_data.py": STATIC.format(rows=rows)}


def run_in_app(run_py, tmp_path, code, rows, env=None, flags=()):
    app = tmp_path / "app"
    files = {str(app / k): v for k, v in app_files(rows).items()} if rows is not None else {}
    app.mkdir(exist_ok=True)
    return run_py(code, files=files, cwd=app, env=env, flags=flags)


UPSERT = """
    from korvantacore.store_kit import db
    print(db.upsert_static_data())
"""


def test_insert_then_update_on_sqlite(run_py, tmp_path):
    url = f"sqlite:///{tmp_path}/app.db"
    setup = """
        from sqlmodel import SQLModel, create_engine
        import db
        SQLModel.metadata.create_all(create_engine(%r))
    """ % url
    assert run_in_app(run_py, tmp_path, setup, ROWS.format(label="New")).rc == 0
    env = {"KVT_DB_CONN_STR": url}
    first = run_in_app(run_py, tmp_path, UPSERT, ROWS.format(label="New"), env=env)
    assert first.rc == 0, first.err
    assert first.out.strip() == "{'Status': 2, 'Colour': 1}"
    second = run_in_app(run_py, tmp_path, UPSERT, ROWS.format(label="Fresh"), env=env)
    assert second.out.strip() == "{'Status': 2, 'Colour': 1}"
    import sqlite3

    with sqlite3.connect(tmp_path / "app.db") as c:
        assert c.execute("SELECT key, name FROM status ORDER BY key").fetchall() == [("done", "Done"), ("new", "Fresh")]


def test_refused_row_commits_nothing_on_postgresql(run_py, tmp_path, pg):
    pg.execute("DROP DATABASE IF EXISTS statics")
    pg.execute("CREATE DATABASE statics")
    url = pg.url("statics")
    pg.execute("CREATE TABLE status (key varchar PRIMARY KEY, name varchar NOT NULL CHECK (name <> 'bad'))",
               dbname="statics")
    pg.execute("CREATE TABLE colour (key varchar PRIMARY KEY, name varchar NOT NULL)", dbname="statics")
    env = {"KVT_DB_CONN_STR": url}
    ok = run_in_app(run_py, tmp_path, UPSERT, ROWS.format(label="New"), env=env)
    assert ok.rc == 0, ok.err
    pg.execute("DELETE FROM status", dbname="statics")
    pg.execute("DELETE FROM colour", dbname="statics")
    bad = run_in_app(run_py, tmp_path, UPSERT, ROWS.format(label="bad"), env=env)
    assert bad.rc != 0 and "IntegrityError" in bad.err
    assert pg.execute("SELECT count(*) FROM status", dbname="statics") == [(0,)]
    assert pg.execute("SELECT count(*) FROM colour", dbname="statics") == [(0,)]


@pytest.mark.parametrize(
    "rows, has, error",
    [("[Status(key='a', name='A')]", "True", None),
     ("[]", "False", "FileNotFoundError: No Static data found in db/static_data.py. The list is empty"),
     ("None", "False", "FileNotFoundError: No Static data found in db/static_data.py. The list is empty"),
     ("(Status(key='a', name='A'),)", "True", "AssertionError: static_data_list must be a list"),
     ("(x for x in [1])", "False", "AssertionError: static_data_list must be a list"),
     (None, "False", "FileNotFoundError: Could not load get_static_data() function from 'db/static_data.py'.")],
)
def test_has_and_upsert(run_py, tmp_path, rows, has, error):
    code = """
        from korvantacore.store_kit import DBHelper, db
        print(DBHelper.has_static_data())
        try:
            db.upsert_static_data()
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
            print("cause", type(e.__cause__).__name__)
    """
    ran = run_in_app(run_py, tmp_path, code, rows, env={"KVT_DB_CONN_STR": f"sqlite:///{tmp_path}/x.db"})
    lines = ran.out.splitlines()
    assert lines[0] == has, ran.err
    if error:
        assert lines[1].startswith(error)
    if rows is None:
        assert lines[2] == "cause ModuleNotFoundError"


def test_assertions_skipped_under_optimize(run_py, tmp_path):
    code = """
        from korvantacore.store_kit import db
        try:
            db.upsert_static_data()
        except Exception as e:
            print(type(e).__name__)
    """
    ran = run_in_app(run_py, tmp_path, code, "(Status(key='a', name='A'),)",
                     env={"KVT_DB_CONN_STR": f"sqlite:///{tmp_path}/x.db"}, flags=("-O",))
    # The tuple goes on to the database, which has no such table.
    assert ran.out.strip() == "OperationalError", ran.err


def test_has_static_data_lets_interruptions_through(run_py, tmp_path):
    code = """
        from korvantacore.store_kit import DBHelper
        try:
            DBHelper.has_static_data()
        except KeyboardInterrupt:
            print("interrupted")
    """
    ran = run_in_app(run_py, tmp_path, code, "(_ for _ in ()).throw(KeyboardInterrupt())")
    assert ran.out.strip() == "interrupted"


def test_missing_sqlmodel(run_py, tmp_path):
    code = """
        import sys, types
        pkg = types.ModuleType("db"); pkg.__path__ = []
        mod = types.ModuleType("db.static_data"); mod.get_static_data = lambda: [1]
        sys.modules.update({"db": pkg, "db.static_data": mod, "sqlmodel": None})
        from korvantacore.store_kit import db, DBHelper
        try:
            db.upsert_static_data()
        except ModuleNotFoundError as e:
            print(str(e) == DBHelper.SQLMODEL_MISSING_ERROR + " (install the db extra: pip install 'korvantacore[db]')",
                  type(e.__cause__).__name__)
    """
    ran = run_in_app(run_py, tmp_path, code, None, env={"KVT_DB_CONN_STR": "sqlite://"})
    assert ran.out.strip() == "True ModuleNotFoundError", ran.err
