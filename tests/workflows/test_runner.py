"""The Airflow task runner and the log level of the workflow logger."""
import logging
import sys
import types

import pytest

from korvantacore.base_terms import CoreDef
from korvantacore.dag_builder import AirflowHelper, workflows
from korvantacore.exceptions import TaskError
from korvantacore.site_control import regions

START = f"Starting to run Korvanta AI Airflow task using Core SDK v{CoreDef.CORE_VERSION} Build {CoreDef.BUILD_DATE}"


class Region:
    def __init__(self, success=True):
        self.success = success
        self.runs = []

    def run_task(self, **kwargs):
        self.runs.append(kwargs)
        return ("worker", self.success)


@pytest.fixture
def airflow(monkeypatch):
    monkeypatch.setitem(sys.modules, "airflow", types.ModuleType("airflow"))


@pytest.fixture
def side(monkeypatch, airflow, tmp_path):
    """The runner's collaborators: the assembly and the region factory, recorded."""
    s = types.SimpleNamespace(assembled=[], regions=[], region=Region(), folder=tmp_path)

    def assemble(**kwargs):
        s.assembled.append(kwargs)
        return {"worker_size": "S"}

    def factory(config):
        s.regions.append(config)
        return s.region

    monkeypatch.setattr(AirflowHelper, "_generate_worker_config", staticmethod(assemble))
    monkeypatch.setattr(regions, "region_factory", staticmethod(factory))
    (tmp_path / "t.py").write_text("")
    return s


def context(folder, params=None, **extra):
    ctx = {"dag": types.SimpleNamespace(folder=str(folder)), "task_instance": types.SimpleNamespace(task_id="t"),
           "ti": object(), "run_id": "r"}
    if params is not None:
        ctx["params"] = params
    ctx.update(extra)
    return ctx


def test_runs_the_file_on_a_region_worker(side, logs, capsys):
    (side.folder / "t.sh").write_text("")
    assert workflows.run_airflow_task(**context(side.folder)) is None
    assert capsys.readouterr().out.splitlines() == [START]
    assert side.assembled == [{"dag_folder": str(side.folder), "task_id": "t", "params": None,
                               "runtime_env_variables": None}]
    assert side.regions == [{"worker_size": "S"}]
    assert side.region.runs == [{"files_path": str(side.folder), "file_name": "t.sh",
                                 "worker_config": {"worker_size": "S"}, "capture_task_output": True,
                                 "python_venv_name": None}]
    assert logs.messages("INFO") == [f"Will run task id: t in dag folder: {side.folder}",
                                     "Success: completed running task 't.sh'."]


@pytest.mark.parametrize("value, capture", [
    ("False", False), ("FALSE", False), ("false", False), (False, False),
    (None, True), ("", True), ("0", True), ("no", True), ("True", True),
])
def test_capture_task_output(side, value, capture):
    AirflowHelper.run_airflow_task(**context(side.folder, {"capture_task_output": value, "python_venv_name": "ml"},
                                             env_variables={}))
    [run] = side.region.runs
    assert run["capture_task_output"] is capture and run["python_venv_name"] == "ml"
    assert side.assembled[0]["runtime_env_variables"] == {}


@pytest.mark.parametrize("level, lines, effective", [
    ("debug", ["Unsupported log level debug. Please use DEBUG, INFO or WARNING"], logging.INFO),
    ("", [], logging.INFO),
    (None, [], logging.INFO),
    ("INFO", ["Changed log level to: INFO"], logging.INFO),
    ("WARNING", [], logging.WARNING),
    ("DEBUG", ["Changed log level to: DEBUG"], logging.DEBUG),
])
def test_log_level(side, logs, level, lines, effective):
    logger = logging.getLogger("korvanta.core.airflow")
    logger.setLevel(logging.INFO)
    AirflowHelper.run_airflow_task(**context(side.folder, {"log_level": level}))
    assert logger.level == effective and logs.messages()[:len(lines)] == lines


def test_the_facade_logs_through_the_same_logger(tmp_path, logs):
    AirflowHelper.set_log_level("WARNING")
    workflows.generate_files("k", "a", str(tmp_path))
    assert logs.messages("INFO") == []


@pytest.mark.parametrize("ctx, error, message", [
    (lambda f: context(f, {"python_venv_name": 3}), TypeError, "python_venv_name"),
    (lambda f: context(f, {"log_level": 10}), TypeError, "log_level"),
    (lambda f: context(f, env_variables="A=1"), ValueError,
     "^The env_variables passed to dynamic task parameters is not a dictionary$"),
    (lambda f: {"task_instance": None}, AssertionError, "^$"),
    (lambda f: {"dag": types.SimpleNamespace(folder=str(f))}, AssertionError, "^$"),
    (lambda f: {**context(f), "task_instance": types.SimpleNamespace(task_id="u")}, FileNotFoundError,
     "^Task 'u' file with .sh or .py extensions not found in '.*'. Please make sure your task_id is correct in "
     "Airflow DAG and that all files are uploaded to Airflow git repo.$"),
])
def test_refusals_before_any_run(side, ctx, error, message):
    with pytest.raises(error, match=message):
        AirflowHelper.run_airflow_task(**ctx(side.folder))
    assert side.region.runs == []


def test_failed_task_raises_task_error(side):
    side.region.success = False
    with pytest.raises(TaskError, match=r"^Failed running task 't.py' Please view logs for details.$"):
        AirflowHelper.run_airflow_task(**context(side.folder))


def test_positional_arguments_are_refused(side):
    with pytest.raises(TypeError):
        AirflowHelper.run_airflow_task(context(side.folder))
    assert side.assembled == []


def test_start_line_comes_before_the_airflow_check(no_airflow, tmp_path, capsys):
    with pytest.raises(ModuleNotFoundError) as e:
        AirflowHelper.run_airflow_task(**context(tmp_path))
    assert str(e.value).startswith("Airflow is not installed. Please use this method on an Airflow system, e.g. "
                                   "Korvanta AI Airflow. ")
    assert isinstance(e.value.__cause__, ImportError)
    assert capsys.readouterr().out == START + "\n"


def test_missing_dag_under_optimisation_names_the_key(run_py):
    ran = run_py("""
        import sys, types
        sys.modules["airflow"] = types.ModuleType("airflow")
        from korvantacore.dag_builder import AirflowHelper
        try:
            AirflowHelper.run_airflow_task(task_instance=None)
        except KeyError as e:
            print("KeyError", e)
    """, flags=("-O",))
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines()[-1] == "KeyError 'dag'"
