import os
import subprocess

import pytest

MODELS_SAMPLE = (
    "from sqlmodel import SQLModel, Field\n"
    "\n"
    + " " * 16 + "\n"
    "# Example of a Pydantic/SQLAlchemy compatible model. To learn more: https://sqlmodel.tiangolo.com/\n"
    "# class Hero(SQLModel, table=True):\n"
    "#     id: int | None = Field(default=None, primary_key=True)\n"
    "#     name: str\n"
    "#     secret_name: str\n"
    "#     age: int | None = None\n"
    "\n"
    "\n"
    "# Another model with static primary keys\n"
    "# class EnumLikeModel(SQLModel, table=True):\n"
    "#    key: str = Field(primary_key=True)\n"
    "#    name: str\n"
)

STATIC_SAMPLE = (
    "# You can upsert (insert, or update if exists) static data to your tables on application start\n"
    "# First import your table models\n"
    "# from .models import EnumLikeModel\n"
    "\n"
    "\n"
    "def get_static_data():\n"
    "    # Then add rows for 'enum like' tables with static primary keys\n"
    "    static_data = [\n"
    '        # EnumLikeModel(key="pending", name="Pending"),\n'
    '        # EnumLikeModel(key="in_progress", name="In Progress"),\n'
    '        # EnumLikeModel(key="completed", name="Completed"),\n'
    "        # SomeOtherModel(... \n"
    "    ]\n"
    "\n"
    "    return static_data\n"
    "\n"
    "# Finally, call kvt.db.upsert_static_data() to upsert the data in design time\n"
    "# This is automatically done in run-time during application start.\n"
)

BLOCK = ('import os\nconfig = context.config\nconnection_string = os.environ.get("KVT_DB_CONN_STR")\n'
         'if connection_string:\n    config.set_main_option("sqlalchemy.url", connection_string)\nimport db\n'
         'from sqlmodel import SQLModel\ntarget_metadata = SQLModel.metadata')


def snapshot(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def test_init_layout(sk, app, logs):
    assert sk.db.init() is None
    assert sorted(os.listdir(app)) == ["db"]  # nothing left in the working directory
    assert sorted(os.listdir(app / "db")) == ["__init__.py", "migrations", "migrations.ini", "models.py",
                                                "static_data.py"]
    assert (app / "db" / "__init__.py").read_text() == "from .models import *\n"
    assert (app / "db" / "models.py").read_text() == MODELS_SAMPLE
    assert (app / "db" / "static_data.py").read_text() == STATIC_SAMPLE
    ini = (app / "db" / "migrations.ini").read_text()
    assert "sqlalchemy.url = <Use OS Environment variable KVT_DB_CONN_STR to set connection string dynamically>" in ini
    assert "driver://user:pass@localhost/dbname" not in ini
    assert "script_location = %(here)s/migrations" in ini  # already right for db/migrations.ini
    env = (app / "db" / "migrations" / "env.py").read_text()
    assert BLOCK in env and "target_metadata = None" not in env
    mako = (app / "db" / "migrations" / "script.py.mako").read_text()
    assert 'import sqlmodel\n${imports if imports else ""}' in mako
    assert logs.messages("WARNING") == []
    assert logs.messages("INFO")[-1] == ("Database initialization completed successfully. You can now open "
                                         "db/models.py and start adding your database models.")
    assert "Created models.py with sample content at: ./db/models.py" in logs.messages("DEBUG")


@pytest.mark.parametrize("existing", ["full", "empty db folder", "db is a file"])
def test_second_call_refused(sk, app, logs, existing):
    if existing == "full":
        sk.db.init()
    elif existing == "empty db folder":
        (app / "db").mkdir()
    else:
        (app / "db").write_text("x")
    before = snapshot(app)
    text = "The 'db' folder already exists. Use overwrite=True to update existing files."
    with pytest.raises(FileExistsError, match=text):
        sk.db.init()
    assert snapshot(app) == before
    assert logs.messages("INFO")[-1] == text
    assert logs.messages("DEBUG")[-1] == "Database initialization failed: " + text


def test_overwrite_keeps_samples_and_revision_scripts(sk, app, logs):
    sk.db.init()
    (app / "db" / "models.py").write_text("# mine\n")
    (app / "db" / "static_data.py").write_text("def get_static_data():\n    return []\n")
    (app / "db" / "__init__.py").write_text("changed")
    versions = app / "db" / "migrations" / "versions"
    (versions / "abc123_added_hero.py").write_text("revision = 'abc123'\n")
    (app / "db" / "migrations" / "env.py").write_text("stale")
    sk.DBHelper.init(overwrite=True)
    assert (app / "db" / "models.py").read_text() == "# mine\n"
    assert (app / "db" / "static_data.py").read_text() == "def get_static_data():\n    return []\n"
    assert (app / "db" / "__init__.py").read_text() == "from .models import *\n"
    assert (versions / "abc123_added_hero.py").read_text() == "revision = 'abc123'\n"
    assert BLOCK in (app / "db" / "migrations" / "env.py").read_text()
    warnings = logs.messages("WARNING")
    assert warnings == ["models.py already exists at: ./db/models.py; not overwriting.",
                        "static_data.py already exists at: ./db/static_data.py; not overwriting."]
    assert sorted(os.listdir(app)) == ["db"]


@pytest.mark.parametrize("directory, shown", [("nested/deeper", "nested/deeper/db/models.py"), ("", "db/models.py")])
def test_directory(sk, app, logs, directory, shown):
    sk.db.init(directory)
    base = app / directory
    assert sorted(os.listdir(base / "db")) == ["__init__.py", "migrations", "migrations.ini", "models.py",
                                                 "static_data.py"]
    assert "Created models.py with sample content at: " + shown in logs.messages("DEBUG")
    assert sorted(os.listdir(app)) == (["db"] if directory == "" else ["nested"])


def test_missing_interpreter(sk, app, monkeypatch):
    import korvantacore.toolbox as toolbox

    monkeypatch.setattr(toolbox.VirtualEnvHelper, "get_python_path", staticmethod(lambda *a: str(app / "no-python")))
    with pytest.raises(FileNotFoundError) as err:
        sk.db.init()
    assert str(err.value) == sk.DBHelper.ALEMBIC_MISSING_ERROR
    assert str(err.value).startswith("Alembic python package is missing. Please make sure")
    assert isinstance(err.value.__cause__, FileNotFoundError)
    assert sorted(os.listdir(app / "db")) == ["__init__.py", "models.py", "static_data.py"]


def test_failing_command(sk, app, recording_python, monkeypatch):
    monkeypatch.setenv("REC_EXIT", "3")
    with pytest.raises(subprocess.CalledProcessError) as err:
        sk.db.init()
    assert err.value.returncode == 3
    assert recording_python.read() == [["-m", "alembic", "init", "migrations"]]
    assert sorted(os.listdir(app)) == ["db"]


@pytest.mark.parametrize(
    "ini, warned",
    [("script_location = migrations\nsqlalchemy.url = driver://user:pass@localhost/dbname\n", False),
     ("[alembic]\n", True)],
)
def test_ini_edits(sk, app, logs, monkeypatch, ini, warned):
    """An older Alembic's text is rewritten; a text without any location only warns."""
    import korvantacore.toolbox as toolbox

    script = app.parent / "fake-alembic"
    script.write_text(
        "#!/bin/sh\nmkdir -p migrations\n"
        f"printf '%s' '{ini}' > alembic.ini\n"
        "printf 'target_metadata = None\\n' > migrations/env.py\n"
        "printf 'import sqlmodel\\n${imports if imports else \"\"}\\n' > migrations/script.py.mako\n")
    script.chmod(0o755)
    monkeypatch.setattr(toolbox.VirtualEnvHelper, "get_python_path", staticmethod(lambda *a: str(script)))
    mako_before = 'import sqlmodel\n${imports if imports else ""}\n'
    sk.db.init()
    text = (app / "db" / "migrations.ini").read_text()
    if warned:
        assert logs.messages("WARNING") == [
            "./db/migrations.ini does not container 'script_location = migrations' please update manually to use "
            "'script_location = db/migrations'."]
    else:
        assert "script_location = db/migrations\n" in text and logs.messages("WARNING") == []
    assert (app / "db" / "migrations" / "script.py.mako").read_text() == mako_before
    assert "'import sqlmodel' already present in script.py.mako; not inserting." in logs.messages("DEBUG")


def test_type_errors_and_facade(sk, logs):
    with pytest.raises(TypeError, match="directory"):
        sk.DBHelper.init(directory=None)
    with pytest.raises(TypeError, match="message"):
        sk.db.revision(None)
    assert logs.records == []
    with pytest.raises(SystemError, match=r"^db cannot be instantiated\. Use its methods directly\.$"):
        sk.db()
    with pytest.raises(TypeError):
        sk.db(1)
    assert not hasattr(sk.db, "has_static_data") and not hasattr(sk.db, "validate_conn_str")
    assert sk.db.__dict__["revision"] is sk.DBHelper.__dict__["revision"]
    assert sk.DBHelper.upsert_static_data.__annotations__ == {"return": "dict[str, int]"}
    assert sk.DBHelper.init.__annotations__ == {"directory": "str", "overwrite": "bool", "return": "None"}
    assert "kvt.db.init(overwrite=True)" in sk.DBHelper.init.__doc__


def test_module_loads_without_sqlmodel_and_alembic(run_py):
    ran = run_py("""
        import sys
        sys.modules["sqlmodel"] = None
        sys.modules["alembic"] = None
        from korvantacore.store_kit import db, DBHelper
        print(DBHelper.has_static_data())
    """)
    assert ran.rc == 0, ran.err
    assert ran.out.strip() == "False"
