"""Steps that carry code or a second data set: custom code, SQL, snippets
and joins."""
import base64
import functools
import json
import logging
import os
from pathlib import Path

import pytest

from korvantacore.job_host import Process
from korvantacore.steps import StepParam, StepType


NOT_SOURCE = "module, class, method, function, traceback, frame, or code object was expected"


def decoded(block):
    return base64.b64decode(block, validate=True).decode("utf-8")


# ---------------------------------------------------------------- custom code and SQL


def outer():
    def inner(df):
        return df.head(1)

    return inner


def tagged(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        return fn(*args)

    return wrapper


@tagged
def decorated(df):
    return df  # é stays as UTF-8


class Doubler:
    def __call__(self, df):
        return df


@pytest.mark.parametrize(
    "fn, first_line",
    [(outer(), "    def inner(df):"), (decorated, "@tagged"), (Doubler, "class Doubler:")],
)
def test_custom_code_sends_the_source(built, fn, first_line):
    import inspect

    assert built.run_custom_code(fn) is None
    (s,) = built.steps
    assert s.step_type is StepType.RUN_CODE and list(s.step_params) == [StepParam.CODE_BLOCK]
    code = decoded(s.step_params[StepParam.CODE_BLOCK])
    assert code == inspect.getsource(fn) and code.splitlines()[0] == first_line


@pytest.mark.parametrize(
    "value, reason",
    [
        ("def f(df): return df", "Parameter passed as custom code is not a function (not callable)"),
        (len, f"{NOT_SOURCE}, got builtin_function_or_method"),
        (Doubler(), f"{NOT_SOURCE}, got Doubler"),
    ],
)
def test_custom_code_that_cannot_be_captured(built, value, reason):
    with pytest.raises(AttributeError) as caught:
        built.run_custom_code(value)
    assert str(caught.value) == "Could not capture custom code. " + reason
    assert caught.value.__cause__ is not None and built.steps == []


def test_empty_source_sends_nothing(built, monkeypatch):
    monkeypatch.setattr(built, "_get_custom_function_code", lambda fn: "")
    assert built.run_custom_code(outer) is None and built.steps == []


@pytest.mark.parametrize("sql, table", [("select * from t where x = 'é'", "t"), ("", "")])
def test_custom_sql(built, sql, table):
    built.run_custom_sql(sql, table)
    (s,) = built.steps
    assert s.step_type is StepType.RUN_SQL and list(s.step_params) == [StepParam.CODE_BLOCK, StepParam.TABLE_NAME]
    assert decoded(s.step_params[StepParam.CODE_BLOCK]) == sql and s.step_params[StepParam.TABLE_NAME] == table


@pytest.mark.parametrize("args, param", [((None, "t"), "custom_sql"), (("q", b"t"), "sql_table_name")])
def test_custom_sql_argument_types(built, args, param):
    with pytest.raises(TypeError, match=f"^argument '{param}' must be str, not "):
        built.run_custom_sql(*args)


# ---------------------------------------------------------------- snippets

SNIPPET = "def clean(df, limit: int = 1):\n    return df.head(limit)\n"


def write(path: Path, text=SNIPPET) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def script(path: Path, code: str, **names) -> dict:
    """Writes `code` to `path` and runs it as that script (its frames carry the file name); its names."""
    write(path, code)
    namespace = dict(names)
    exec(compile(code, str(path), "exec"), namespace)
    return namespace


@pytest.fixture
def elsewhere(tmp_path, monkeypatch):
    """A working folder with no snippets in it."""
    folder = tmp_path / "cwd"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


def test_snippet_in_the_working_folder(built, elsewhere, process_log):
    write(elsewhere / "snippets" / "clean.py")
    built.run_snippet("clean", limit=2, cols=["a"])
    (s,) = built.steps
    assert s.step_type is StepType.RUN_CODE
    assert list(s.step_params) == [StepParam.SNIPPET_PATH, StepParam.CODE_BLOCK, StepParam.SNIPPET_PARAMS]
    assert s.step_params[StepParam.SNIPPET_PATH] == os.path.join("snippets", "clean.py")
    assert decoded(s.step_params[StepParam.CODE_BLOCK]) == SNIPPET
    assert s.step_params[StepParam.SNIPPET_PARAMS] == {"limit": 2, "cols": ["a"]}
    assert process_log.messages(logging.INFO) == [
        f"Located snippets/clean.py at {elsewhere / 'snippets' / 'clean.py'}"
    ]


def test_snippet_beside_the_calling_script(built, elsewhere):
    project = Path.home() / "project"
    write(project / "snippets" / "clean.py")
    script(project / "job.py", "proc.run_snippet('clean')\n", proc=built)
    (s,) = built.steps
    assert s.step_params[StepParam.SNIPPET_PATH] == "~/project/snippets/clean.py"
    assert s.step_params[StepParam.SNIPPET_PARAMS] == {}


def test_snippet_beside_an_outer_caller_is_not_used(built, elsewhere, tmp_path):
    write(tmp_path / "main" / "snippets" / "clean.py")
    helper = script(tmp_path / "lib" / "helper.py", "def helper(proc):\n    proc.run_snippet('clean')\n")["helper"]
    with pytest.raises(FileNotFoundError) as caught:
        script(tmp_path / "main" / "job.py", "helper(proc)\n", helper=helper, proc=built)
    assert str(caught.value) == (
        "Could not locate snippet 'clean'. Please make sure snippets/clean.py exists in the same directory as "
        "where the snippet is run from."
    )
    assert "could not be located in any directory in the caller stack" in str(caught.value.__context__)
    assert caught.value.__cause__ is None and built.steps == []


@pytest.mark.parametrize(
    "name, path",
    [("clean.py", "snippets/clean.py.py"), ("text/clean", "snippets/text/clean.py")],
)
def test_snippet_names(built, elsewhere, name, path):
    write(elsewhere / "snippets" / "clean.py")
    write(elsewhere / "snippets" / "text" / "clean.py")
    if name.endswith(".py"):
        with pytest.raises(FileNotFoundError, match=f"Please make sure {path} exists"):
            built.run_snippet(name)
    else:
        built.run_snippet(name)
        assert built.steps[0].step_params[StepParam.SNIPPET_PATH] == path


def test_absolute_snippet_name(built, elsewhere, tmp_path):
    write(tmp_path / "lib" / "clean.py")
    built.run_snippet(str(tmp_path / "lib" / "clean"))
    assert built.steps[0].step_params[StepParam.SNIPPET_PATH] == str(tmp_path / "lib" / "clean.py")


def test_snippet_with_errors_is_still_sent(built, elsewhere):
    write(elsewhere / "snippets" / "broken.py", "def broken(df:\n")
    built.run_snippet("broken")
    assert decoded(built.steps[0].step_params[StepParam.CODE_BLOCK]) == "def broken(df:\n"


@pytest.mark.parametrize("method", ["run_snippet", "_load_snippet"])
def test_snippet_name_must_be_text(built, method):
    with pytest.raises(TypeError, match="^argument 'snippet_name' must be str, not NoneType$"):
        getattr(built, method)(None)


def test_file_lookup(elsewhere, tmp_path):
    write(tmp_path / "conf" / "a.json", "{}")
    absolute = str(tmp_path / "conf" / "a.json")
    assert Process.get_file_path_in_caller_stack(absolute) == absolute
    with pytest.raises(AssertionError, match="^No file name provided to find in caller stack$"):
        Process.get_file_path_in_caller_stack(None)
    with pytest.raises(TypeError, match="^argument 'file_name_or_sub_path' must be str or None, not int$"):
        Process.get_file_path_in_caller_stack(3)
    with pytest.raises(FileNotFoundError, match="^nope.json could not be located in any directory in the caller"):
        Process.get_file_path_in_caller_stack("nope.json")
    here = Path(__file__).parent
    assert Process.get_file_path_in_caller_stack("conftest.py") == str(here / "conftest.py")


# ---------------------------------------------------------------- join

RIGHT = {"conn_type": "WORKER_FILE", "file_path": "/home/korvanta/data/regions.csv"}


def test_join_step(built):
    built.join(RIGHT, "region", "name")
    (s,) = built.steps
    assert s.step_type is StepType.JOIN and s.run_on_node is None
    assert list(s.step_params.items()) == [
        (StepParam.CONN_CONF, s.step_params[StepParam.CONN_CONF]),
        (StepParam.RIGHT_FOLIO_NAME, None),
        (StepParam.LEFT_KEY_COLUMN_NAME, "region"),
        (StepParam.RIGHT_KEY_COLUMN_NAME, "name"),
        (StepParam.JOIN_TECHNIQUE, "Left"),
        (StepParam.JOIN_SUFFIX_FOR_OVERLAP, "_right"),
        (StepParam.JOIN_SUMMARY_COLUMN, False),
    ]
    assert type(s.step_params[StepParam.CONN_CONF]).__name__ == "WorkerFileConnConf"


def test_join_passes_values_unchanged(built, tmp_path):
    path = tmp_path / "right.json"
    path.write_text(json.dumps(RIGHT))
    built.join(str(path), "region", "name", "regions", "inner", "_r", 1)
    params = built.steps[0].step_params
    assert params[StepParam.CONN_CONF].file_path == RIGHT["file_path"]
    assert [params[StepParam[k]] for k in ("RIGHT_FOLIO_NAME", "JOIN_TECHNIQUE", "JOIN_SUFFIX_FOR_OVERLAP",
                                           "JOIN_SUMMARY_COLUMN")] == ["regions", "inner", "_r", 1]


@pytest.mark.parametrize(
    "conn, text",
    [
        ({}, "Right conn_conf to join must be provided"),
        ("", "Right conn_conf to join must be provided"),
        (None, "Right conn_conf to join must be provided"),
        ("[1, 2]", "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
        (7, "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
    ],
)
def test_join_connection_errors(built, conn, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        built.join(conn, "a", "b")
    assert built.steps == []


def test_join_refuses_a_conn_conf_object(built):
    from korvantacore.wire_base import WorkerFileConnConf

    with pytest.raises(ValueError, match="^Wrong conn_conf"):
        built.join(WorkerFileConnConf(file_path="/x.csv"), "a", "b")


def test_join_key_types_come_first(built):
    with pytest.raises(TypeError, match="^argument 'left_key_col_name' must be str, not NoneType$"):
        built.join({}, None, None)
    with pytest.raises(TypeError, match="^argument 'right_key_col_name' must be str, not int$"):
        built.join(RIGHT, "a", 1)


def test_snippet_runs_on_the_worker(loaded, elsewhere, orders, no_pause):
    write(elsewhere / "snippets" / "scale.py",
          'def scale(df, factor: int = 1):\n    """Multiplies the units."""\n    df["units"] = df["units"] * factor\n'
          "    return df\n")
    loaded.run_snippet("scale", factor=3)
    assert loaded.get_df_copy()["units"].tolist() == [u * 3 for u in orders["units"]]
