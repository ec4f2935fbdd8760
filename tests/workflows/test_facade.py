"""The module frame and the facade: loading, constructor, argument checks,
DAG information, deployment and the doors to the Airflow side."""
import inspect
import logging
import os

import pytest

import korvantacore
from korvantacore import dag_builder
from korvantacore.dag_builder import AirflowHelper, workflows
from korvantacore.site_control import regions


def test_module_frame():
    names = [n for n in vars(dag_builder) if n in ("AirflowHelper", "DagFlowConverter", "workflows_logger",
                                                    "workflows")]
    assert names == ["AirflowHelper", "DagFlowConverter", "workflows_logger", "workflows"]
    assert AirflowHelper.logger is dag_builder.workflows_logger is logging.getLogger("korvanta.core.airflow")
    assert workflows.__doc__.startswith("Provides a simplified interface for managing workflows—such as Airflow "
                                        "DAGs—in Korvanta AI.")
    assert "extract_data >> transform_data >> load_data" in workflows.__doc__
    for name in ("deploy", "get_airflow_params", "run_airflow_task", "get_dag_info", "generate_files", "test_tasks",
                 "_generate_worker_conf"):
        assert getattr(workflows, name).__doc__


def test_the_package_offers_workflows_and_run_task():
    from korvantacore.wire_base import WorkerConfig

    assert korvantacore.workflows is workflows
    assert korvantacore.run_task is regions.run_task
    assert korvantacore.WorkerConfig is WorkerConfig


def test_facade_cannot_be_instantiated():
    with pytest.raises(SystemError) as e:
        workflows()
    assert str(e.value) == ("workflows class cannot be instantiated. Please call methods directly, "
                            "e.g. workflows.some_method()")

    class Mine(workflows):
        pass

    with pytest.raises(SystemError, match="^Mine class cannot be instantiated. .* e.g. Mine.some_method"):
        Mine()
    with pytest.raises(TypeError):
        workflows(1)


@pytest.mark.parametrize("name, signature", [
    ("deploy", "(service_key: 'str', dag_key: 'str', files_path: 'str | None' = None, max_files_to_upload: 'int' = 250)"
               " -> 'None'"),
    ("generate_files", "(dag_key: 'str', dag_flow: 'str', files_path: 'str | None' = None, default_worker_config: "
                       "'WorkerConfig | None' = None, custom_worker_configs: 'list[tuple[str, WorkerConfig]] | None' = "
                       "None, save_credentials: 'bool' = False, overwrite_existing: 'bool' = False, schedule_interval: "
                       "'str | None' = None, start_date: 'datetime | None' = None, retries: 'int' = 0, dag_template: "
                       "'str' = 'airflow_dag.j2.py', task_template: 'str' = 'python_task.j2.py') -> 'None'"),
    ("test_tasks", "(dag_flow: 'str | None' = None, task_list: 'list[str] | None' = None, files_path: 'str | None' = "
                   "None, default_worker_config: 'WorkerConfig | None' = None, custom_worker_configs: "
                   "'list[tuple[str, WorkerConfig]] | None' = None, terminate_on_success: 'bool' = True, "
                   "terminate_on_failed: 'bool' = False) -> 'tuple[list[Worker], list[Worker]]'"),
    ("run_airflow_task", "(**kwargs) -> 'None'"),
    ("get_dag_info", "(dag_file_path: 'str') -> 'tuple[str, str]'"),
    ("get_airflow_params", "() -> 'dict'"),
])
def test_operation_signatures(name, signature):
    assert str(inspect.signature(getattr(workflows, name))) == signature


class Str(str):
    pass


@pytest.mark.parametrize("call, param", [
    (lambda: workflows.generate_files(1, "a"), "dag_key"),
    (lambda: workflows.generate_files("k", None), "dag_flow"),
    (lambda: workflows.generate_files("k", "a", files_path=3), "files_path"),
    (lambda: workflows.generate_files("k", "a", custom_worker_configs=()), "custom_worker_configs"),
    (lambda: workflows.generate_files("k", "a", schedule_interval=1), "schedule_interval"),
    (lambda: workflows.generate_files("k", "a", retries=True), "retries"),
    (lambda: workflows.generate_files("k", "a", retries="1"), "retries"),
    (lambda: workflows.generate_files("k", "a", dag_template=None), "dag_template"),
    (lambda: workflows.generate_files("k", "a", task_template=Str("t")), "task_template"),
    (lambda: workflows.test_tasks(task_list=("a",)), "task_list"),
    (lambda: workflows.test_tasks(dag_flow=["a"]), "dag_flow"),
    (lambda: workflows.test_tasks("a", files_path=1), "files_path"),
    (lambda: workflows.test_tasks("a", custom_worker_configs={}), "custom_worker_configs"),
    (lambda: workflows.deploy(1, "k"), "service_key"),
    (lambda: workflows.deploy("s", 1), "dag_key"),
    (lambda: workflows.deploy("s", "k", 1), "files_path"),
    (lambda: workflows.deploy("s", "k", max_files_to_upload=2.0), "max_files_to_upload"),
    (lambda: workflows.get_dag_info(None), "dag_file_path"),
    (lambda: workflows._generate_worker_conf(files_path=1), "files_path"),
    (lambda: workflows._generate_worker_conf(custom_worker_configs=("a", 1)), "custom_worker_configs"),
    (lambda: AirflowHelper._read_cloud_worker_config_from_file(None), "worker_config_json_path"),
    (lambda: AirflowHelper._generate_worker_config("/", 1), "task_id"),
    (lambda: AirflowHelper._generate_worker_config("/", "t", params=[]), "params"),
    (lambda: AirflowHelper.set_log_level(None), "log_level"),
])
def test_type_refusals_before_any_work(call, param, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: pytest.fail("no region wanted")))
    with pytest.raises(TypeError, match=f"'{param}'"):
        call()
    assert os.listdir(tmp_path) == []


def test_a_subclass_is_refused_with_the_plain_entry_text():
    with pytest.raises(TypeError) as e:
        AirflowHelper.set_log_level(Str("INFO"))
    assert str(e.value) == "Argument 'log_level' has incorrect type (expected str, got Str)"


def test_loads_and_generates_without_airflow(run_py):
    ran = run_py("""
        import sys
        sys.modules["airflow"] = None
        import os
        from korvantacore import workflows
        from korvantacore.dag_builder import AirflowHelper
        os.mkdir("w")
        workflows.generate_files("k", "a >> b", files_path="w")
        print(sorted(os.listdir("w")))
        try:
            AirflowHelper.get_airflow_params()
        except ImportError as e:
            print("no airflow")
    """)
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines()[-2:] == ["['a.py', 'b.py', 'k_dag.py']", "no airflow"]


def test_loads_without_jinja_and_generation_fails_first(run_py):
    ran = run_py("""
        import os, sys
        sys.modules["jinja2"] = None
        from korvantacore.dag_builder import workflows
        os.mkdir("w")
        try:
            workflows.generate_files("k", "a", files_path="w")
        except ImportError:
            print("no jinja2", os.listdir("w"))
    """)
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines()[-1] == "no jinja2 []"


# ---------------------------------------------------------------- DAG information


@pytest.mark.parametrize("path, info", [
    ("/repo/analyst/sales_etl/sales_etl_dag.py", ("sales_etl", "analyst")),
    ("analyst/sales_etl/x.py", ("sales_etl", "analyst")),
    ("/repo/analyst/sales_etl/../other/x.py", ("other", "analyst")),
    ("/repo/analyst/sales_etl/", ("analyst", "repo")),
    ("/repo//analyst/./sales_etl/x.py", ("sales_etl", "analyst")),
])
def test_dag_info(path, info, monkeypatch):
    monkeypatch.setattr(os, "getcwd", lambda: "/repo")
    assert workflows.get_dag_info(path) == info


@pytest.mark.parametrize("path", ["/x.py", "/analyst/x.py"])
def test_dag_info_too_shallow(path):
    with pytest.raises(NameError) as e:
        workflows.get_dag_info(path)
    assert str(e.value) == (
        "Could not generate (infer) DAG Id. Please fix the issue or assign a DAG id manually in the python file that "
        f"contains your DAG. Dag file {path} is not placed in a suitable folder structure. "
        "E.g. git_repo/username/dag_key/some_file_containing_dag.py")
    assert isinstance(e.value.__cause__, FileNotFoundError)


# ---------------------------------------------------------------- deployment


class RecordingRegion:
    def __init__(self):
        self.calls = []

    def deploy_workflow(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "dropped"


def test_deploy_passes_the_four_values_by_name(monkeypatch):
    region = RecordingRegion()
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: region))
    assert workflows.deploy("airflow", "daily") is None
    workflows.deploy("airflow", "daily", "/w", 7)
    assert region.calls == [
        ((), {"service_key": "airflow", "dag_key": "daily", "files_path": None, "max_files_to_upload": 250}),
        ((), {"service_key": "airflow", "dag_key": "daily", "files_path": "/w", "max_files_to_upload": 7})]


def test_deploy_without_region(monkeypatch):
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: None))
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        workflows.deploy("airflow", "daily")


def test_deploy_errors_reach_the_caller(monkeypatch):
    class Failing:
        def deploy_workflow(self, **kwargs):
            raise ValueError("Invalid DAG key, please use letters, numbers (cannot start with) and _")

    monkeypatch.setattr(regions, "current_region", staticmethod(lambda: Failing()))
    with pytest.raises(ValueError, match="^Invalid DAG key"):
        workflows.deploy("airflow", "1bad")


# ---------------------------------------------------------------- doors to the Airflow side


def test_run_airflow_task_forwards_keywords_only(monkeypatch):
    seen = []
    monkeypatch.setattr(AirflowHelper, "run_airflow_task", staticmethod(lambda **kw: seen.append(kw)))
    context = {"dag": 1, "params": {"a": 1}}
    assert workflows.run_airflow_task(**context) is None
    assert seen == [context] and seen[0] is not context
    with pytest.raises(TypeError):
        workflows.run_airflow_task({"dag": 1})
    assert len(seen) == 1


def test_get_airflow_params_forwards(monkeypatch):
    made = {"x": 1}
    monkeypatch.setattr(AirflowHelper, "get_airflow_params", staticmethod(lambda: made))
    assert workflows.get_airflow_params() is made


def test_get_airflow_params_without_airflow(no_airflow):
    with pytest.raises(ImportError):
        AirflowHelper.get_airflow_params()
