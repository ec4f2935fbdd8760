"""The workflow module under real Airflow: run parameters, the variable
reader, a generated DAG in Airflow's DagBag, and a DAG test run whose tasks
run on the fake console's workers."""
import logging
from datetime import datetime

import pytest
from airflow.models import DagBag, Param, Variable
from airflow.utils.state import TaskInstanceState

from fakes.worker import TaskStep
from korvantacore.dag_builder import AirflowHelper, workflows
from korvantacore.exceptions import TaskError
from korvantacore.wire_base import WorkerConfig
from worker_support import EMAIL, WORKERS

FLOW = "extract >> [clean, enrich] >> load"
KEYS = ["service_url", "worker_size", "worker_image", "email", "refresh_token", "log_level", "capture_task_output",
        "env_variables", "personal_secrets", "shared_secrets", "startup_script", "python_venv_name"]
IMG = "registry.example.com:5000/kvt/worker:2.1"


def test_run_parameters():
    params = workflows.get_airflow_params()
    assert list(params) == KEYS and all(type(p) is Param for p in params.values())
    for key, p in params.items():
        kind = "object" if key == "env_variables" else "string"
        assert p.schema["type"] == ["null", kind]
        assert ("format" in p.schema) is (key == "startup_script")
        assert p.value == ({} if key == "env_variables" else None)
    assert params["startup_script"].schema["format"] == "multiline"
    assert params["worker_size"].description == "Optional. Override data pipeline Worker size. E.g. Medium, Large.."
    again = workflows.get_airflow_params()
    assert again["env_variables"].value is not params["env_variables"].value


def test_variable_reader():
    Variable.set("worker_size", "Medium")
    try:
        assert AirflowHelper._read_cloud_worker_config_from_airflow_global() == {
            "service_url": None, "worker_size": "Medium", "worker_image": None, "email": None, "refresh_token": None}
    finally:
        Variable.delete("worker_size")


@pytest.fixture
def flow_folder(tmp_path):
    """A generated workflow, laid out as deployed: <repo>/<user>/<dag key>/."""
    folder = tmp_path / "repo" / "ann" / "etl"
    folder.mkdir(parents=True)
    return folder


def load_dag(folder):
    bag = DagBag(dag_folder=str(folder), include_examples=False, safe_mode=False)
    assert bag.import_errors == {}
    [dag] = bag.dags.values()
    return dag


def test_generated_dag_loads_with_the_flow(flow_folder):
    workflows.generate_files("etl", FLOW, str(flow_folder), schedule_interval="@daily", retries=2,
                             start_date=datetime(2024, 1, 1))
    dag = load_dag(flow_folder)
    assert dag.dag_id == "etl" and dag.fileloc == str(flow_folder / "etl_dag.py")
    assert dag.task_ids == ["extract", "clean", "enrich", "load"]
    assert dag.get_task("extract").downstream_task_ids == {"clean", "enrich"}
    assert dag.get_task("clean").downstream_task_ids == dag.get_task("enrich").downstream_task_ids == {"load"}
    assert dag.get_task("load").downstream_task_ids == set()
    assert all(t.retries == 2 for t in dag.tasks)
    assert list(dag.params.keys()) == KEYS
    assert dag.start_date.year == 2024 and dag.schedule_interval == "@daily"


@pytest.fixture
def task_errors():
    """Exceptions that Airflow logs for failed tasks."""
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            if record.exc_info:
                seen.append(record.exc_info[1])

    handler = Handler()
    loggers = [logging.getLogger("airflow.task"), logging.getLogger("airflow")]
    for lg in loggers:
        lg.addHandler(handler)
    yield seen
    for lg in loggers:
        lg.removeHandler(handler)


def test_dag_test_runs_tasks_on_workers(flow_folder, console, api, worker_service, threads, task_errors,
                                        user_region):
    config = WorkerConfig(service_url=console.url, email=EMAIL, refresh_token=console.issue_token("refresh", EMAIL),
                          worker_size="small", worker_image=IMG)
    workflows.generate_files("etl", FLOW, str(flow_folder), config, start_date=datetime(2024, 1, 1))
    worker_service.plan_task("/home/ubuntu/korvanta/task/etl/load.py", TaskStep("ERROR"))
    dag = load_dag(flow_folder)
    run = dag.test(run_conf={"worker_size": "large"})
    states = {ti.task_id: ti.state for ti in run.get_task_instances()}
    assert states == {"extract": TaskInstanceState.SUCCESS, "clean": TaskInstanceState.SUCCESS,
                      "enrich": TaskInstanceState.SUCCESS, "load": TaskInstanceState.FAILED}
    ran = [t.task_file_path.rsplit("/", 1)[1] for t in worker_service.tasks.values()]
    assert ran[0] == "extract.py" and sorted(ran[1:3]) == ["clean.py", "enrich.py"] and ran[3] == "load.py"
    assert {r.form_dict["worker_node_type"] for r in console.calls("POST", WORKERS)} == {"large"}
    assert len([r for r in console.requests if r.method == "DELETE"]) == 4
    errors = [e for e in task_errors if isinstance(e, TaskError)]
    assert errors and str(errors[0]) == "Failed running task 'load.py' Please view logs for details."


REFERENCE_DAG = """from datetime import datetime

from airflow import DAG
from airflow.operators.empty import EmptyOperator

stages = [[n.strip() for n in s.strip().strip("[]").split(",")] for s in {flow!r}.split(">>")]
with DAG(dag_id={key!r}, start_date=datetime(2024, 1, 1), schedule=None) as dag:
    tasks = {{n: EmptyOperator(task_id=n) for n in dict.fromkeys(n for s in stages for n in s)}}
    for upstream, downstream in zip(stages, stages[1:]):
        for before in upstream:
            for after in downstream:
                tasks[before] >> tasks[after]
"""


def airflow_accepts(folder, key, flow):
    """Whether Airflow itself takes the flow: a DAG file written by hand with its own API, in DagBag."""
    folder.mkdir()
    (folder / "reference.py").write_text(REFERENCE_DAG.format(key=key, flow=flow))
    bag = DagBag(dag_folder=str(folder), include_examples=False, safe_mode=False)
    return bag.import_errors == {} and len(bag.dags) == 1


@pytest.mark.parametrize("key, flow", [
    ("wf", "extract data >> [clean orders, enrich] >> load"),
    ("wf", "a >> b >> a"),
    ("wf", "a >> [a, b]"),
    ("wf", "[a, b] >> c >> [d, b]"),
    ("wf", "a >> b:c"),
    ("wf", "a >> b/c"),
    ("wf", "a >> " + "t" * 251),
    ("my flow", "a"),
    ("k" * 251, "a"),
    ("wf", "extract >> [clean, enrich] >> load"),
    ("v1.2-x_y", "x.y >> [z-1, Ü_2, café] >> " + "t" * 250),
    ("wf", "[a, a] >> b"),
])
def test_generated_flows_load_in_airflow_or_are_refused_before_writing(flow_folder, tmp_path, key, flow):
    try:
        workflows.generate_files(key, flow, str(flow_folder), start_date=datetime(2024, 1, 1))
    except ValueError:
        generated = False
        assert list(flow_folder.iterdir()) == []
    else:
        generated = True
        dag = load_dag(flow_folder)
        assert dag.dag_id == key
    assert generated == airflow_accepts(tmp_path / "reference", key, flow)
