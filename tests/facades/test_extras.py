"""A facade whose extra is not installed: the error keeps its type and its
text says which of the package's extras to install. Each case runs in a
fresh interpreter where the extra's modules cannot be imported."""
import json

import pytest

BLOCK = """
import sys
blocked = {blocked!r}
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ModuleNotFoundError(f"No module named '{{name}}'", name=name)
sys.meta_path.insert(0, Blocker())
"""

CASE = BLOCK + """
import asyncio, json
import korvantacore as kvt
try:
{code}
except Exception as exc:
    print(json.dumps([type(exc).__name__, str(exc)]))
"""


def hint(extra):
    return f"pip install 'korvantacore[{extra}]'"


@pytest.mark.parametrize("blocked, code, error, text", [
    # loading the facade's module
    (["httpx"], "kvt.sql", "ModuleNotFoundError", "No module named 'httpx' (install the sql extra: {sql})"),
    (["sqlglot"], "kvt.sql.parse('select 1')", "ImportError",
     "Sqlglot library is required. Please install using: {sql}"),
    (["aio_pika"], "from korvantacore.wire_base import MQConfig\n"
                   "asyncio.run(kvt.mq.connect(MQConfig(conn_str='amqp://127.0.0.1:1/', exchange='x')))",
     "ModuleNotFoundError", "No module named 'aio_pika' (install the mq extra: {mq})"),
    (["papermill"], "kvt.notebooks.execute_notebook('x.ipynb')", "ModuleNotFoundError",
     "Please install papermill for this functionality using: {notebooks}"),
    (["jinja2"], "kvt.workflows.generate_files('k', 'a >> b', files_path='wf')", "ModuleNotFoundError",
     "No module named 'jinja2' (install the workflows extra: {workflows})"),
    (["httpx"], "kvt.metadata.initialize(host='http://127.0.0.1:1', token='t')\n"
                "asyncio.run(kvt.metadata.get_table_async('s.a.b.c'))",
     "ModuleNotFoundError", "No module named 'httpx' (install the metadata extra: {metadata})"),
    (["streamlit"], "kvt.apps.secure_page('x')", "SystemError",
     "Please install Streamlit to use apps with UI, or use the correct virtual environment. No module named "
     "'streamlit' (install the apps extra: {apps})"),
    (["mlflow"], "import pandas as pd\nkvt.models.get_model_signature(pd.DataFrame({'a': [1]}))",
     "ModuleNotFoundError", "No module named 'mlflow' (install the models extra: {models})"),
    (["sqlmodel"], "kvt.db.upsert_static_data()", "ModuleNotFoundError",
     "Sqlmodel python package is missing. Please make sure you are using a Korvanta AI container that has the "
     "required packages, and selected the correct Python virtual environment. (install the db extra: {db})"),
    *[(["alembic"], code, "ModuleNotFoundError",
       "Alembic python package is missing. Please make sure you are using a Korvanta AI container that has the "
       "required packages, and selected the correct Python virtual environment. (install the db extra: {db})")
      for code in ("kvt.db.init('fresh')", "kvt.db.revision('Added a model')", "kvt.db.upgrade()",
                   "kvt.db.upgrade(offline=True)")],
])
def test_a_missing_extra_is_named(run_py, tmp_path, blocked, code, error, text):
    files = {"db/static_data.py": "def get_static_data():\n    return {'t': []}\n"}
    body = "\n".join("    " + line for line in code.splitlines())
    ran = run_py(CASE.format(blocked=blocked, code=body), files=files, cwd=tmp_path / "home",
                 env={"KVT_DB_CONN_STR": "sqlite://"})
    assert ran.rc == 0, ran.err
    extras = {e: hint(e) for e in ("sql", "mq", "notebooks", "workflows", "metadata", "apps", "models", "db")}
    assert json.loads(ran.out.splitlines()[-1]) == [error, text.format(**extras)]
    assert not (tmp_path / "home" / "fresh").exists()  # found missing before any work


COMMAND = BLOCK + """
from korvantacore._mcp_command import main
sys.exit(main({args!r}))
"""


@pytest.mark.parametrize("blocked, args, rc, text", [
    (["mcp", "httpx"], ["--help"], 0, "usage: korvanta-mcp-server [-h] [CONFIG_FILE]\n"),
    (["httpx"], ["tools.json"], 1,
     "korvanta-mcp-server: No module named 'httpx' (install the mcp extra: pip install 'korvantacore[mcp]')\n"),
    (["mcp"], ["tools.json"], 1,
     "korvanta-mcp-server: No module named 'mcp' (install the mcp extra: pip install 'korvantacore[mcp]')\n"),
])
def test_the_mcp_command_without_its_extra(run_py, blocked, args, rc, text):
    """--help answers; a run reports the missing extra in one line."""
    ran = run_py(COMMAND.format(blocked=blocked, args=args), files={"tools.json": '{"api_tools": []}'})
    assert ran.rc == rc and ran.out == ""
    assert ran.err.startswith(text) if args == ["--help"] else ran.err == text


FENCE = """
import sys
class OtherArguments(ImportError):
    def __init__(self, module):
        super().__init__(f"{{module}} is fenced off")
class DropsText(ImportError):
    def __init__(self, *args, **kwargs):
        super().__init__("fenced off")
class Plain(ImportError):
    pass
make = {{"OtherArguments": OtherArguments, "DropsText": DropsText,
        "Plain": lambda name: Plain(f"{{name}} is fenced off", name=name)}}[{kind!r}]
class Fence:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == {blocked!r}:
            raise make(name)
sys.meta_path.insert(0, Fence())
"""

FENCED = FENCE + """
import asyncio, json
import korvantacore as kvt
from korvantacore._extras import text_of
try:
{code}
except ImportError as exc:
    print(json.dumps([type(exc).__name__, str(exc), text_of(exc), type(exc.__cause__).__name__]))
"""


@pytest.mark.parametrize("blocked, code, extra", [
    ("distributed", "from korvantacore.compute_backends import DaskHelper\nDaskHelper.get_or_create_session()",
     "dask"),
    ("httpx", "kvt.sql", "sql"),
    ("aio_pika", "from korvantacore.wire_base import MQConfig\n"
                 "asyncio.run(kvt.mq.connect(MQConfig(conn_str='amqp://127.0.0.1:1/', exchange='x')))", "mq"),
    ("mlflow", "import pandas as pd\nkvt.models.get_model_signature(pd.DataFrame({'a': [1]}))", "models"),
], ids=["dask", "sql", "mq", "models"])
@pytest.mark.parametrize("kind", ["OtherArguments", "DropsText", "Plain"])
def test_an_extras_own_import_error_is_kept(run_py, blocked, code, extra, kind):
    """The error the extra's module raised reaches the caller with its type:
    the hint in its text where its type can be made with that text, else in
    an ImportError chained before it."""
    body = "\n".join("    " + line for line in code.splitlines())
    ran = run_py(FENCED.format(blocked=blocked, kind=kind, code=body))
    assert ran.rc == 0, ran.err
    own = "fenced off" if kind == "DropsText" else f"{blocked} is fenced off"
    hinted = f"{own} (install the {extra} extra: {hint(extra)})"
    kept = [kind, own, hinted, "MissingExtra"] if kind != "Plain" else [kind, hinted, hinted, "Plain"]
    assert json.loads(ran.out.splitlines()[-1]) == kept


@pytest.mark.parametrize("blocked", ["httpx", "mcp"])
def test_the_mcp_command_names_the_extra_of_any_import_error(run_py, blocked):
    ran = run_py(FENCE.format(blocked=blocked, kind="OtherArguments") + COMMAND.format(blocked=[], args=["t.json"]),
                 files={"t.json": '{"api_tools": []}'})
    assert ran.rc == 1 and ran.out == ""
    assert ran.err == f"korvanta-mcp-server: {blocked} is fenced off (install the mcp extra: {hint('mcp')})\n"
