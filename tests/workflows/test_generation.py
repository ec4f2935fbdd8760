"""Generation of a workflow folder: task files, worker files, DAG file."""
import ast
import json
import re
from datetime import datetime, timezone

import pytest

from korvantacore.dag_builder import workflows
from korvantacore.site_control import regions
from korvantacore.toolbox import TemplateHelper
from korvantacore.wire_base import WorkerConfig

FLOW = "extract >> [clean, enrich] >> load"
ECHO = "{{ dag_key }}|{{ schedule_interval }}|{{ start_date }}|{{ retries }}|{{ task_list }}|{{ dag_flow }}"


@pytest.fixture
def echo_templates(monkeypatch):
    """The DAG template echoes its six variables, the task template its task name."""
    real = TemplateHelper.get_template
    fetched = []

    def get_template(name):
        fetched.append(name)
        return {"echo_dag": ECHO, "echo_task": "task={{ task_name }}"}.get(name) or real(name)

    monkeypatch.setattr(TemplateHelper, "get_template", staticmethod(get_template))
    return fetched


def infos(logs):
    return logs.messages("INFO")


def test_flow_with_a_group(tmp_path, echo_templates, logs):
    workflows.generate_files("etl", "extract  >> [ clean,enrich ]>>load", str(tmp_path), start_date=datetime(2024, 1, 1),
                             schedule_interval="0 2 * * THU", retries=3, dag_template="echo_dag",
                             task_template="echo_task")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clean.py", "enrich.py", "etl_dag.py", "extract.py",
                                                          "load.py"]
    assert (tmp_path / "clean.py").read_text() == "task=clean"
    assert (tmp_path / "etl_dag.py").read_text() == (
        "etl|0 2 * * THU|2024, 1, 1, 0, 0|3|['extract', 'clean', 'enrich', 'load']|"
        "extract  >> [ clean,enrich ]>>load")
    assert echo_templates == ["echo_task"] * 4 + ["echo_dag"]
    assert infos(logs) == [f"Generated task file: {tmp_path}/{n}.py" for n in ("extract", "clean", "enrich", "load")] \
        + [f"Generated DAG file: {tmp_path}/etl_dag.py"]


def test_defaults(tmp_path, echo_templates, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = datetime.now().replace(second=0, microsecond=0)
    workflows.generate_files("k", "a", dag_template="echo_dag", task_template="echo_task")
    text = (tmp_path / "k_dag.py").read_text().split("|")
    assert text[1] == "None" and text[3] == "0"
    start = datetime(*map(int, text[2].split(", ")))
    assert before <= start <= datetime.now()
    assert infos(logs)[0] == f"Defaulting files_path to {tmp_path}"


@pytest.mark.parametrize("start, text", [
    (datetime(2025, 12, 31, 23, 59, 59, 999), "2025, 12, 31, 23, 59"),
    (datetime(2024, 3, 4, 5, 6, tzinfo=timezone.utc), "2024, 3, 4, 5, 6"),
])
def test_start_date_text(tmp_path, echo_templates, start, text):
    workflows.generate_files("k", "a", str(tmp_path), start_date=start, dag_template="echo_dag",
                             task_template="echo_task")
    assert (tmp_path / "k_dag.py").read_text().split("|")[2] == text


@pytest.mark.parametrize("present, overwrite, skipped_path, written", [
    (["a.sh"], False, "a.sh", False),
    (["a.sh"], True, None, True),
    (["a.py", "a.sh"], False, "a.py", False),
])
def test_existing_task_files(tmp_path, echo_templates, logs, present, overwrite, skipped_path, written):
    for name in present:
        (tmp_path / name).write_text("mine")
    workflows.generate_files("k", "a", str(tmp_path), overwrite_existing=overwrite, dag_template="echo_dag",
                             task_template="echo_task")
    if skipped_path:
        assert (f"Skipping to generate for a since {tmp_path}/{skipped_path} already exists and "
                "overwrite_existing=False") in infos(logs)
    a_py = tmp_path / "a.py"
    assert (a_py.exists() and a_py.read_text() == "task=a") is written
    assert (tmp_path / "k_dag.py").exists()


@pytest.mark.parametrize("flow", ["[a, a] >> b", "a >> [b, b]", "[a,b, a]"])
def test_task_repeated_in_its_stage_is_listed_and_written_once(tmp_path, echo_templates, logs, flow):
    workflows.generate_files("k", flow, str(tmp_path), dag_template="echo_dag", task_template="echo_task")
    assert "['a', 'b']" in (tmp_path / "k_dag.py").read_text()
    assert echo_templates == ["echo_task"] * 2 + ["echo_dag"]
    assert [m for m in infos(logs) if m.startswith("Skipping")] == []


def test_existing_dag_file_is_kept_and_worker_files_still_written(tmp_path, echo_templates, logs, user_region):
    (tmp_path / "a.py").write_text("mine")
    (tmp_path / "k_dag.py").write_text("my dag")
    assert workflows.generate_files("k", "a", str(tmp_path), WorkerConfig(worker_size="S"),
                                    dag_template="echo_dag", task_template="echo_task") is None
    assert (tmp_path / "k_dag.py").read_text() == "my dag"
    assert (tmp_path / "default_worker.json").exists()
    assert infos(logs)[-1] == (f"Skipping to generate DAG since {tmp_path}/k_dag.py already exists and "
                               "overwrite_existing=False.")
    workflows.generate_files("k", "a", str(tmp_path), overwrite_existing=1, dag_template="echo_dag",
                             task_template="echo_task")
    assert (tmp_path / "k_dag.py").read_text().startswith("k|")


def test_credentials_are_not_saved_by_default(tmp_path, user_region):
    workflows.generate_files("k", "a", str(tmp_path), WorkerConfig(worker_size="S"))
    assert json.loads((tmp_path / "default_worker.json").read_text()) == {"worker_size": "S"}


@pytest.mark.parametrize("flow, name", [
    ("a >> >> b", "''"), ("[a,,b]", "''"), ("a >> x/y", "'x/y'"), ("..", "'..'"), ("[a, .]", "'.'"),
])
def test_unusable_task_names_write_nothing(tmp_path, flow, name):
    with pytest.raises(ValueError) as e:
        workflows.generate_files("k", flow, str(tmp_path))
    assert str(e.value).startswith(f"Invalid task name {name} in dag_flow")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["../outside/t", "ABSOLUTE", "sub/t", "..", ""])
def test_worker_config_names_that_leave_the_folder_are_refused(tmp_path, logged_out, name):
    folder, outside = tmp_path / "wf", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    (folder / "sub").mkdir()
    for task_file in (outside / "t.py", folder / "sub" / "t.py", tmp_path / ".py"):
        task_file.write_text("")
    name = str(outside / "t") if name == "ABSOLUTE" else name
    configs = [(name, WorkerConfig(worker_size="S"))]
    calls = [lambda: workflows._generate_worker_conf(str(folder), None, configs),
             lambda: workflows.generate_files("k", "t", str(folder), None, configs)]
    for call in calls:
        with pytest.raises(ValueError, match=f"^Invalid task name {re.escape(repr(name))} in custom_worker_configs: "
                                             "a task name must not be empty, contain a path separator or be"):
            call()
    assert not list(tmp_path.rglob("*.json"))
    assert sorted(p.name for p in folder.iterdir()) == ["sub"]


def test_missing_folder_and_unknown_template(tmp_path):
    with pytest.raises(FileNotFoundError):
        workflows.generate_files("k", "a", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        workflows.generate_files("k", "a", str(tmp_path), task_template="nope.j2.py")
    assert list(tmp_path.iterdir()) == []


def test_schedule_with_quotes_and_line_breaks_stays_a_literal(tmp_path):
    """The free texts reach the shipped templates as Python literals: they cannot add code to the files."""
    flow = "a >> [b, c]"
    workflows.generate_files("k", flow, str(tmp_path), schedule_interval="@daily\"\nX = 1",
                             start_date=datetime(2024, 1, 1))
    tree = ast.parse((tmp_path / "k_dag.py").read_text())
    consts = {t.targets[0].id: ast.literal_eval(t.value) for t in tree.body
              if isinstance(t, ast.Assign) and isinstance(t.targets[0], ast.Name) and t.targets[0].id.isupper()}
    assert consts == {"DAG_KEY": "k", "DAG_FLOW": flow, "TASK_LIST": ["a", "b", "c"],
                      "SCHEDULE": "@daily\"\nX = 1", "TASK_ENV_VARIABLES": {}}


RULE = "Airflow takes only letters, digits, dashes, dots and underscores, at most 250 characters"


@pytest.mark.parametrize("key, flow, message", [
    ("wf", "extract data >> [clean orders, enrich] >> load",
     f"Invalid task name 'extract data' in dag_flow: {RULE}. Please use a format such as: "
     "my_first_task >> my_second_task"),
    ("wf", "a >> b:c", "Invalid task name 'b:c' in dag_flow"),
    ("wf", "x\"\nimport os; os.system('boom') #", "Invalid task name 'x\"\\nimport os"),
    ("wf", "a >> " + "t" * 251, "Invalid task name 'ttt"),
    ("wf", "a >> b >> a", "Invalid dag_flow 'a >> b >> a': task 'a' comes again in a later stage, which makes a "
                          "cycle (Airflow refuses it). A task may appear in one stage only."),
    ("wf", "a >> [a, b]", "Invalid dag_flow 'a >> [a, b]': task 'a' comes again"),
    ("wf", "[a, b] >> c >> [d, b ]", "Invalid dag_flow '[a, b] >> c >> [d, b ]': task 'b' comes again"),
    ("my flow", "a", f"Invalid dag_key 'my flow': {RULE}."),
    ("k'\"\"\"\n__import__('os')", "a", "Invalid dag_key 'k"),
    ("", "a", "Invalid dag_key ''"),
    ("k" * 251, "a", "Invalid dag_key 'kkk"),
    *[("wf", flow, "Could not locate tasks in your dag_flow. Please use a format such as: "
                   "my_first_task >> my_second_task") for flow in ["", "  ", "[]", " >> ", "[ , ]"]],
    ("report", "load >> report_dag", "Invalid task name 'report_dag' in dag_flow: its file report_dag.py is the "
                                     "DAG file of dag_key 'report'. Please rename the task or the dag_key."),
])
def test_flows_airflow_refuses_write_nothing(tmp_path, key, flow, message):
    with pytest.raises(ValueError) as e:
        workflows.generate_files(key, flow, str(tmp_path))
    assert str(e.value).startswith(message)
    assert list(tmp_path.iterdir()) == []


def test_longest_and_unicode_ids_are_generated(tmp_path):
    workflows.generate_files("k" * 248, "café >> [t-1.x, " + "t" * 250 + "]", str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["k" * 248 + "_dag.py", "café.py", "t-1.x.py", "t" * 250 + ".py"])


@pytest.mark.parametrize("key, flow, message", [
    ("k" * 249, "a", f"Invalid dag_key '{'k' * 249}': its file name is 256 bytes long, more than the 255"),
    ("k", "a >> " + "é" * 200, f"Invalid task name '{'é' * 200}' in dag_flow: its file name is 403 bytes long"),
])
def test_names_too_long_for_a_file_write_nothing(tmp_path, key, flow, message):
    with pytest.raises(ValueError) as e:
        workflows.generate_files(key, flow, str(tmp_path))
    assert str(e.value).startswith(message)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def logged_out(monkeypatch):
    def current_region():
        raise ConnectionError("Unable to retrieve the default Korvanta AI region. Error details: no log-in")

    monkeypatch.setattr(regions, "current_region", staticmethod(current_region))


@pytest.mark.parametrize("default, custom, worker_files", [
    (WorkerConfig(worker_size="S"), [("load", WorkerConfig(worker_size="L"))], ["default_worker.json",
                                                                               "load_worker.json"]),
    (WorkerConfig(worker_size="S"), None, ["default_worker.json"]),
    (None, [("load", WorkerConfig(worker_size="L"))], ["load_worker.json"]),
    (None, None, []),
])
def test_worker_files_are_those_of_the_configurations_given(tmp_path, logged_out, default, custom, worker_files):
    """Without credentials to save no log-in is needed; without a configuration no worker file is written."""
    workflows.generate_files("k", FLOW, str(tmp_path), default, custom, save_credentials=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["clean.py", "enrich.py", "extract.py", "k_dag.py", "load.py"] + worker_files)


@pytest.mark.parametrize("args, error", [
    ((WorkerConfig(worker_size="S"), None, True), ConnectionError),
    ((None, [("load", WorkerConfig()), ("other", WorkerConfig())]), ValueError),
    ((None, [("load", {"worker_size": "S"})]), ValueError),
    ((None, [("load", WorkerConfig(), 1)]), ValueError),
])
def test_failing_worker_files_write_nothing(tmp_path, logged_out, args, error):
    with pytest.raises(error):
        workflows.generate_files("k", FLOW, str(tmp_path), *args)
    assert list(tmp_path.iterdir()) == []


def test_files_of_one_path_are_refused_before_any_is_written(tmp_path, logged_out):
    """The user's own report_dag.py is neither kept as the DAG file nor run as a task; the task "default"
    would have the default worker configuration's file, read as every task's default."""
    (tmp_path / "report_dag.py").write_text("mine")
    with pytest.raises(ValueError, match="^Invalid task name 'report_dag' in dag_flow: its file report_dag.py is "):
        workflows.generate_files("report", "load >> report_dag", str(tmp_path))
    default = (WorkerConfig(worker_size="S"), [("default", WorkerConfig(worker_size="L"))], False)
    with pytest.raises(ValueError, match="^Invalid task name 'default' in custom_worker_configs: its worker "
                                         "configuration file is default_worker.json, the default worker "
                                         "configuration's. Please rename the task.$"):
        workflows.generate_files("k", "load >> default", str(tmp_path), *default)
    for given in [default, (None, default[1])]:
        with pytest.raises(ValueError, match="^Invalid task name 'default' in custom_worker_configs"):
            workflows._generate_worker_conf(str(tmp_path), *given)
        with pytest.raises(ValueError, match="^Invalid task name 'default' in custom_worker_configs"):
            workflows.generate_files("k", "load >> default", str(tmp_path), *given)
    assert [p.name for p in tmp_path.iterdir()] == ["report_dag.py"]
    assert (tmp_path / "report_dag.py").read_text() == "mine"
