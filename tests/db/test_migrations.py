import os
import sqlite3
import subprocess

import pytest

HERO = '''from sqlmodel import SQLModel, Field


class Hero(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str
'''


@pytest.mark.parametrize(
    "call, vector",
    [(lambda db: db.revision("Added hero"),
      ["-m", "alembic", "-c", "db/migrations.ini", "revision", "--autogenerate", "-m", "Added hero"]),
     (lambda db: db.upgrade(), ["-m", "alembic", "-c", "db/migrations.ini", "upgrade", "head"]),
     (lambda db: db.upgrade(offline="no"), ["-m", "alembic", "-c", "db/migrations.ini", "upgrade", "head", "--sql"]),
     (lambda db: db.upgrade(offline=0), ["-m", "alembic", "-c", "db/migrations.ini", "upgrade", "head"]),
     (lambda db: db.revision(""), ["-m", "alembic", "-c", "db/migrations.ini", "revision", "--autogenerate", "-m", ""]),
     (lambda db: db.revision("it's \"$HOME\"; rm -rf / `x` | y"),
      ["-m", "alembic", "-c", "db/migrations.ini", "revision", "--autogenerate", "-m",
       "it's \"$HOME\"; rm -rf / `x` | y"]),
     (lambda db: db.revision("é" * 75),
      ["-m", "alembic", "-c", "db/migrations.ini", "revision", "--autogenerate", "-m", "é" * 75])],
)
def test_argument_vectors(sk, app, recording_python, conn_str, call, vector):
    conn_str("sqlite:///app.db")
    call(sk.db)
    assert recording_python.read() == [vector]


def test_message_length(sk, app, recording_python, conn_str, logs):
    conn_str("sqlite:///app.db")
    sk.db.revision("x" * 75)
    with pytest.raises(ValueError, match=r"^Revision message must be 75 characters or fewer\.$"):
        sk.db.revision("x" * 76)
    assert logs.messages("INFO")[-1] == "Revision message must be 75 characters or fewer."
    assert len(recording_python.read()) == 1


@pytest.mark.parametrize("value", [None, ""])
def test_connection_string_checked_first(sk, app, recording_python, conn_str, value):
    conn_str(value)
    for call in (lambda: sk.db.revision("x" * 80), lambda: sk.db.upgrade(), lambda: sk.db.upsert_static_data()):
        with pytest.raises(ConnectionError, match="^KVT_DB_CONN_STR OS environment variable not defined$"):
            call()
    assert recording_python.read() == []


def test_failures(sk, app, conn_str, monkeypatch, recording_python):
    conn_str("sqlite:///app.db")
    monkeypatch.setenv("REC_EXIT", "1")
    with pytest.raises(subprocess.CalledProcessError):
        sk.db.upgrade()
    import korvantacore.toolbox as toolbox

    monkeypatch.setattr(toolbox.VirtualEnvHelper, "get_python_path", staticmethod(lambda *a: "/no/such/python"))
    for call in (lambda: sk.db.revision("m"), lambda: sk.db.upgrade(offline=True)):
        with pytest.raises(FileNotFoundError) as err:
            call()
        assert str(err.value) == sk.DBHelper.ALEMBIC_MISSING_ERROR
        assert isinstance(err.value.__cause__, FileNotFoundError)


def revision_and_upgrade(sk, app, capfd):
    sk.db.init()
    (app / "db" / "models.py").write_text(HERO)
    sk.db.revision("Added hero")
    scripts = [f for f in os.listdir(app / "db" / "migrations" / "versions") if f.endswith(".py")]
    assert len(scripts) == 1 and "added_hero" in scripts[0]
    capfd.readouterr()
    sk.db.upgrade(offline=True)
    assert "CREATE TABLE hero" in capfd.readouterr().out


def test_sqlite_round_trip(sk, app, conn_str, capfd, logs):
    conn_str(f"sqlite:///{app}/app.db")
    revision_and_upgrade(sk, app, capfd)
    with sqlite3.connect(app / "app.db") as c:
        assert c.execute("SELECT name FROM sqlite_master WHERE name = 'hero'").fetchall() == []
    sk.db.upgrade()
    with sqlite3.connect(app / "app.db") as c:
        assert c.execute("SELECT name FROM sqlite_master WHERE name = 'hero'").fetchall() == [("hero",)]
    assert logs.messages("INFO")[-1].startswith("Upgrade complete. The database has been updated")


def test_postgresql_round_trip(sk, app, conn_str, capfd, pg):
    pg.execute("DROP DATABASE IF EXISTS heroes")
    pg.execute("CREATE DATABASE heroes")
    conn_str(pg.url("heroes"))
    revision_and_upgrade(sk, app, capfd)
    assert pg.execute("SELECT to_regclass('public.hero')::text", dbname="heroes") == [(None,)]
    sk.db.upgrade()
    assert pg.execute("SELECT to_regclass('public.hero')::text", dbname="heroes") == [("hero",)]
