"""Task runs on a worker made for them: creation, upload, task, clean-up."""
import pytest

from fakes.worker import TaskStep
from korvantacore.pod_control import Worker
from worker_support import WORKERS

TASK = "/home/ubuntu/korvanta/task"


def region_lines(logs, level="INFO"):
    return logs.messages(level, "korvanta.core.region")


def terminated(console):
    return [r.path for r in console.requests if r.method == "DELETE"]


@pytest.fixture
def jobs(tmp_path):
    folder = tmp_path / "jobs"
    folder.mkdir()
    (folder / "run.py").write_text("print('hi')\n")
    return folder


@pytest.fixture
def run(region, threads):
    def go(*args, **kwargs):
        return region.run_task(*args, **kwargs)

    return go


@pytest.mark.parametrize("kwargs, message", [
    ({}, "if upload_files=True, file_name must be provided."),
    ({"file_name": "a.py", "file_path_on_worker": "/x.py"},
     "if upload_files=True, file_path_on_worker cannot be set. Please use file_name instead."),
    ({"upload_files": False, "file_name": "a.py"},
     "if upload_files=False, file_name cannot be set. Please use file_path_on_worker instead."),
    ({"upload_files": 0, "file_path_on_worker": ""}, "if upload_files=False, file_path_on_worker must be set."),
])
def test_argument_rules_create_no_worker(run, console, logs, kwargs, message):
    assert run(**kwargs) == (None, False)
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == f"Failed running task  {message}" and record.exc_info
    assert console.calls("POST", WORKERS) == [] and terminated(console) == []


def test_uploaded_folder(run, worker_service, console, jobs, logs):
    w, ok = run("run.py", str(jobs), python_venv_name="ml", capture_task_output=False)
    assert ok is True and isinstance(w, Worker)
    assert worker_service.files[f"{TASK}/jobs/run.py"].data == b"print('hi')\n"
    [task] = worker_service.tasks.values()
    assert task.script == b"print('hi')\n"
    assert (task.task_file_path, task.capture_task_output, task.python_venv_name) == (
        f"{TASK}/jobs/run.py", False, "ml")
    lines = region_lines(logs)
    assert "Creating worker to execute the task run.py" in lines
    assert f"Created {w.name} (instance_id: {w.instance_id})." in lines
    assert f"Uploading files from {jobs}" in lines
    assert lines[-1] == f"Cleaning up for task: Terminating {w.name} (instance_id: {w.instance_id})."
    assert terminated(console) == [f"{WORKERS}{w.instance_id}/"] and w.terminating


def test_task_starts_once_a_late_worker_has_stored_the_folder(run, worker_service, jobs):
    """The worker stores the upload after its stream has ended: the task still starts with the whole folder."""
    worker_service.store_lag = 0.4
    (jobs / "lib.py").write_text("X = 1\n")
    w, ok = run("run.py", str(jobs))
    assert ok is True and w.terminating
    [task] = worker_service.tasks.values()
    assert task.script == b"print('hi')\n"
    assert worker_service.files[f"{TASK}/jobs/lib.py"].data == b"X = 1\n"


def test_file_already_on_the_worker(run, worker_service, logs):
    w, ok = run(upload_files=False, file_path_on_worker="/home/ubuntu/run.sh")
    assert ok is True and worker_service.files == {}
    assert [t.task_file_path for t in worker_service.tasks.values()] == ["/home/ubuntu/run.sh"]
    lines = region_lines(logs)
    assert "Creating worker to execute the task None" in lines
    assert "Skipping to upload files since upload_files=False." in lines


@pytest.mark.parametrize("limit, ok", [(None, False), (300, True)])
def test_current_directory_at_most_250_files(run, worker_service, tmp_path, monkeypatch, logs, limit, ok):
    folder = tmp_path / "cwd"
    folder.mkdir()
    for i in range(251):
        (folder / f"f{i:03d}.py").write_text("pass\n")
    monkeypatch.chdir(folder)
    kwargs = {} if limit is None else {"max_files_to_upload": limit}
    w, result = run("f000.py", "", **kwargs)
    assert result is ok and w is not None and w.terminating
    assert f"Uploading files from current directory {folder} since files_path param is not set." in region_lines(logs)
    if not ok:
        [error] = region_lines(logs, "ERROR")
        assert error.startswith(f"Failed running task on {w.name} (instance_id: {w.instance_id}). Error occurred "
                                "while upload. op_result: ")
        assert "exceeds the current maximum 250" in error
    else:
        assert len(worker_service.files) == 251


def test_unsuccessful_task_is_not_an_error(run, worker_service, jobs, logs):
    worker_service.plan_task(f"{TASK}/jobs/run.py", TaskStep("RUNNING", "working\n"), TaskStep("ERROR"))
    w, ok = run("run.py", str(jobs))
    assert ok is False and w.terminating
    assert region_lines(logs, "ERROR") == []


def test_task_that_does_not_start(run, worker_service, jobs, logs):
    worker_service.task_start_error = "python not found"
    w, ok = run("run.py", str(jobs))
    assert ok is False and w.terminating
    assert region_lines(logs, "ERROR") == [
        f"Failed running task on {w.name} (instance_id: {w.instance_id}). Task failed to start. python not found"]


def test_keep_the_worker(run, console, jobs, logs):
    w, ok = run("run.py", str(jobs), terminate_on_completion=False)
    assert ok is True and not w.terminating and terminated(console) == []
    assert region_lines(logs)[-1] == (f"Skipping to terminate {w.name} (instance_id: {w.instance_id}) since "
                                      "terminate_on_completion is False. Please terminate manually.")


def test_failing_clean_up_replaces_the_result(run, jobs, monkeypatch):
    def broken(self, stop_reason="sdk requested"):
        raise RuntimeError("cannot stop")

    monkeypatch.setattr(Worker, "terminate", broken)
    with pytest.raises(RuntimeError, match="^cannot stop$"):
        run("run.py", str(jobs))


def test_interruption_still_cleans_up(run, console, jobs, monkeypatch):
    def interrupted(self, task_uuid):
        raise KeyboardInterrupt

    monkeypatch.setattr(Worker, "check_task", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run("run.py", str(jobs))
    assert len(terminated(console)) == 1


@pytest.mark.parametrize("kwargs", [{"file_name": 1}, {"files_path": b"x"}, {"file_path_on_worker": 2},
                                    {"python_venv_name": 3}, {"max_files_to_upload": "9"}])
def test_argument_types(run, console, kwargs):
    with pytest.raises(TypeError):
        run(**kwargs)
    assert console.requests == []


def test_extra_arguments_are_ignored(run, jobs):
    w, ok = run("run.py", str(jobs), True, None, None, True, True, None, 250, "extra", unknown=1)
    assert ok is True
