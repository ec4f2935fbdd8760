"""Task test runs: each task on a new worker of the fake console, through the
package-level run_task and the real region task run."""
import pytest

from fakes.worker import TaskStep
from korvantacore.dag_builder import workflows
from korvantacore.site_control import regions
from korvantacore.wire_base import WorkerConfig
from worker_support import WORKERS

TASK = "/home/ubuntu/korvanta/task"
IMG = "registry.example.com:5000/kvt/worker:2.1"
RULE = "-" * 93
STARS = "*" * 93


@pytest.fixture
def tasks(tmp_path, region, monkeypatch, threads):
    """A folder of task files and the fixture region as the current region."""
    folder = tmp_path / "flow"
    folder.mkdir()
    for name in ("a.py", "b.py", "c.sh", "etl.daily.py"):
        (folder / name).write_text("print('hi')\n")
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda *a, **k: region))
    return folder


def base():
    return WorkerConfig(worker_size="small", worker_image=IMG)


def run(folder, **kwargs):
    return workflows.test_tasks(files_path=str(folder), default_worker_config=base(), **kwargs)


def launches(console):
    return [r.form_dict for r in console.calls("POST", WORKERS)]


def deletes(console):
    return [r.path for r in console.requests if r.method == "DELETE"]


def fail(worker_service, *names):
    for name in names:
        worker_service.plan_task(f"{TASK}/flow/{name}", TaskStep("ERROR"))


def test_flow_runs_each_task_once_in_order(tasks, worker_service, console, capsys, logs):
    assert run(tasks, dag_flow="a >> [b, c] >> a") == ([], [])
    assert [t.task_file_path for t in worker_service.tasks.values()] == [f"{TASK}/flow/{n}" for n in
                                                                         ("a.py", "b.py", "c.sh")]
    assert len(launches(console)) == 3 and len(deletes(console)) == 3
    out = capsys.readouterr().out.splitlines()
    assert out[:5] == ["", RULE, "Starting to run: a.py", RULE, ""]
    assert out[-5:] == ["", RULE, "Successful Tasks: a.py, b.py, c.sh", RULE, ""]
    assert "Task successful: b.py" in logs.messages("INFO")


def test_failed_task_keeps_its_worker(tasks, worker_service, console, capsys, logs):
    fail(worker_service, "b.py")
    ok, failed = run(tasks, task_list=[" a ", "b"])
    [w] = failed
    assert ok == [] and not w.terminating and len(deletes(console)) == 1
    out = capsys.readouterr().out.splitlines()
    i = out.index(f"*** TASK FAILED: b.py on {w.name} (instance_id: {w.instance_id})")
    assert out[i - 2:i + 3] == ["", STARS, out[i], STARS, ""]
    assert out[-4:-2] == ["Successful Tasks: a.py", "*** Failed Tasks: b.py"]
    assert f"Not terminating {w.name} since task failed and terminate_on_failed=False." in logs.messages("INFO")


@pytest.mark.parametrize("succeeds, on_success, on_failed, kept, terminated", [
    (True, True, True, (0, 0), 1),
    (True, True, False, (0, 0), 1),
    (True, False, True, (1, 0), 0),
    (False, True, True, (0, 0), 1),
    (False, False, True, (0, 0), 1),
    (False, True, False, (0, 1), 0),
])
def test_termination_flags(tasks, worker_service, console, logs, succeeds, on_success, on_failed, kept, terminated):
    if not succeeds:
        fail(worker_service, "a.py")
    ok, failed = run(tasks, task_list=["a"], terminate_on_success=on_success, terminate_on_failed=on_failed)
    assert (len(ok), len(failed)) == kept
    assert len(deletes(console)) == terminated
    for w in ok + failed:
        assert not w.terminating
    if on_success and on_failed:
        assert any(m.startswith("Already terminated ") for m in logs.messages("INFO"))


def test_overrides_by_task_name(tasks, console, logs):
    custom = [("etl", WorkerConfig(worker_size="large")), ("etl", WorkerConfig(worker_image="other:1")),
              ("zzz", WorkerConfig(worker_size="large"))]
    run(tasks, task_list=["etl.daily", "a"], custom_worker_configs=custom)
    first, second = launches(console)
    assert (first["worker_node_type"], first["container_image"]) == ("large", "other:1")
    assert (second["worker_node_type"], second["container_image"]) == ("small", IMG)
    assert logs.messages("INFO").count("Task etl has a custom worker configuration, overriding.") == 2


def test_task_listed_twice_runs_twice(tasks, console, capsys):
    run(tasks, task_list=["a", "a"])
    assert len(launches(console)) == 2
    assert "Successful Tasks: a.py, a.py" in capsys.readouterr().out


@pytest.mark.parametrize("kwargs, message", [
    ({}, "No task file (x.py, x.sh) found for 'x'."),
    ({"dag_flow": "a >> >> b"}, "No task file (.py, .sh) found for ''."),
])
def test_missing_task_file_creates_no_worker(tasks, console, kwargs, message):
    kwargs = kwargs or {"task_list": ["a", "x"]}
    with pytest.raises(FileNotFoundError) as e:
        run(tasks, **kwargs)
    assert str(e.value) == message
    assert launches(console) == []


@pytest.mark.parametrize("kwargs, message", [
    ({}, "Either dag_flow or task_list must be provided."),
    ({"dag_flow": "", "task_list": []}, "Either dag_flow or task_list must be provided."),
    ({"dag_flow": None, "task_list": []}, "Either dag_flow or task_list must be provided."),
    ({"dag_flow": "a", "task_list": ["a"]}, "Only one of dag_flow or task_list can be provided."),
    ({"dag_flow": "a", "default_worker_config": None}, "No default_worker_config provided"),
])
def test_argument_errors(monkeypatch, tmp_path, logs, kwargs, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        workflows.test_tasks(**kwargs)
    assert str(e.value) == message
    assert logs.records == []


def test_flow_with_an_empty_task_list_is_used(tasks, console):
    assert run(tasks, dag_flow="a", task_list=[]) == ([], [])
    assert len(launches(console)) == 1


def test_no_worker_created(tasks, console, capsys, logs):
    console.inject("POST", WORKERS, 500, {"msg": "quota exceeded"})
    assert run(tasks, task_list=["a"]) == ([], [])
    assert deletes(console) == []
    out = capsys.readouterr().out
    assert "*** TASK FAILED: a.py (no worker was created)" in out and "*** Failed Tasks: a.py" in out
    assert "No worker was created for a.py." in logs.messages("WARNING")
