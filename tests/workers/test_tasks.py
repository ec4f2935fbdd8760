"""Tasks on a worker, followed with their logs, against the fake worker's task runner."""
import re

import pytest

from fakes.worker import Reply, TaskStep
from korvantacore.pod_control import Worker

MONITOR = ("Starting to monitor and view worker logs. Tip: for more details, you can view the worker logs using "
           "Korvanta AI observability platform.")
STOP = "Stopping to monitor task worker logs."


def named(service, name):
    return [r for r in service.requests if r.name == name]


def monitor_process(logs):
    """The worker process id that the check's debug line names as killed."""
    [line] = [m for m in logs.messages("DEBUG") if m.startswith("Killed process with id: ")]
    return int(re.match(r"Killed process with id: (\d+) os_pid: (\d+) on worker: ", line).group(1))


def join(threads):
    for t in threads:
        t.join(10)


def task_logs(logs):
    return [m for m in logs.messages("INFO", "korvanta.core.worker") if m not in (MONITOR, STOP)]


@pytest.fixture
def w(pod):
    return pod()


def test_run_task(w, worker_service, logs):
    first = w.run_task("/home/ubuntu/job.py")
    second = w.run_task("/home/ubuntu/job.py", False, "ml-env")
    assert first != second and len(first) == len(second) == 36
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", first)
    a, b = worker_service.tasks[first], worker_service.tasks[second]
    assert (a.task_file_path, a.capture_task_output, a.python_venv_name) == ("/home/ubuntu/job.py", True, None)
    assert (b.capture_task_output, b.python_venv_name) == (False, "ml-env")
    assert logs.messages("INFO", "korvanta.core.worker")[:2] == [
        "Starting to run task on worker (/home/ubuntu/job.py)", "Task started successfully."]
    # The process a start obtained is left running.
    assert len(named(worker_service, "KillProcess")) == 0


def test_refused_start(w, worker_service):
    worker_service.task_start_error = "No such file: job.py"
    with pytest.raises(RuntimeError, match="^Task failed to start. No such file: job.py$"):
        w.run_task("job.py")


def test_no_start_on_a_terminated_or_unbound_worker(w, worker_service, logs):
    w._Worker__terminated = True
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        w.run_task("job.py")
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        Worker(None).run_task("job.py")
    assert logs.records == [] and worker_service.requests == []


@pytest.mark.parametrize("state, expected", [("SUCCESS", True), ("ERROR", False)])
def test_check_a_finished_task(w, worker_service, clock, logs, threads, state, expected):
    worker_service.plan_task("job.py", TaskStep(state, "all done\n"))
    task = w.run_task("job.py")
    assert w.check_task(task) is expected
    assert clock.sleeps == [3] and worker_service.tasks[task].polls == [0]
    assert task_logs(logs)[-1] == "all done\n"
    assert logs.messages("INFO", "korvanta.core.worker")[-1] == STOP


def test_logs_arrive_incrementally(w, worker_service, clock, logs, threads):
    worker_service.plan_task("job.py", TaskStep("RUNNING", "line 1\n"), TaskStep("RUNNING"),
                             TaskStep("RUNNING", "line 2\n"), TaskStep("SUCCESS", "done\n"))
    task = w.run_task("job.py")
    assert w.check_task(task) is True
    assert worker_service.tasks[task].polls == [0, 7, 7, 14]
    assert clock.sleeps == [3, 3, 3, 3]
    assert task_logs(logs)[2:] == ["line 1\n", "line 2\n", "done\n"]
    join(threads)
    killed = monitor_process(logs)
    assert killed not in worker_service.processes
    assert [r.request["process_id"] for r in named(worker_service, "KillProcess")] == [killed]
    assert "Checking task state, success: True " in logs.messages("DEBUG")


def test_unreadable_log_chunks(w, worker_service, logs, threads):
    worker_service.plan_task("job.py", TaskStep("RUNNING", "café\n"), TaskStep("RUNNING", raw_log="abc"),
                             TaskStep("RUNNING", b"caf\xe9 latin-1\n"), TaskStep("SUCCESS"))
    task = w.run_task("job.py")
    assert w.check_task(task) is True
    # Malformed base64 keeps the offset (the same bytes are asked for again); bytes that are not
    # UTF-8 are shown with replacement characters and move it on.
    assert worker_service.tasks[task].polls == [0, 6, 6, 19]
    assert task_logs(logs)[2:] == ["café\n", "caf\ufffd latin-1\n"]
    [error] = [r for r in logs.records if r.levelname == "ERROR"]
    assert error.getMessage().startswith("Could not parse worker logs. ") and error.exc_info


def test_failed_state_query_still_logs_its_text(w, worker_service, logs, threads):
    worker_service.plan_task("job.py", TaskStep("RUNNING", "last words\n", op_result="error", msg="disk full"))
    task = w.run_task("job.py")
    with pytest.raises(RuntimeError, match="^Checking Worker task state failed. disk full$"):
        w.check_task(task)
    assert task_logs(logs)[-1] == "last words\n"
    assert logs.messages("INFO", "korvanta.core.worker")[-1] == STOP
    join(threads)
    assert monitor_process(logs) not in worker_service.processes


def test_unknown_and_unexpected_states(w, worker_service, logs, threads):
    with pytest.raises(RuntimeError, match="^Task with uuid: 0000 not found$"):
        w.check_task("0000")
    worker_service.plan_task("job.py", TaskStep("RUNNING"), TaskStep("CANCELLED"))
    task = w.run_task("job.py")
    with pytest.raises(RuntimeError, match=f"^Task with uuid: {task} state is unknown : "):
        w.check_task(task)
    assert worker_service.tasks[task].polls == [0, 0]
    join(threads)
    assert len(named(worker_service, "KillProcess")) == 2


def test_reply_without_state_record(w, worker_service, logs, threads):
    worker_service.script("CheckTaskState", Reply(op_result="success"))
    with pytest.raises(AssertionError):
        w.check_task("any")
    assert logs.messages("INFO", "korvanta.core.worker")[-1] == STOP
    assert any(m.startswith("Killed process with id: ") for m in logs.messages("DEBUG"))


def test_no_process_for_the_check(w, process_state, monkeypatch, logs):
    from korvantacore.base_terms import OPResult

    monkeypatch.setattr(process_state, "create_process", lambda node: (None, None, OPResult(error=True, msg="full")))
    with pytest.raises(ConnectionError, match="^full$"):
        w.check_task("any")
    assert logs.messages("INFO", "korvanta.core.worker") == [STOP]
    assert not any(m.startswith("Killed process") for m in logs.messages())
    monkeypatch.setattr(process_state, "create_process", lambda node: (None, None, OPResult(warning=True)))
    with pytest.raises(ConnectionError, match=r"^Could not create connection. \(socket_caller\)$"):
        Worker._create_socket_caller(w._node)


def test_worker_logs(w, worker_service, capsys):
    worker_service.log_text = "first\\nsecond"
    assert w.get_logs() == "first\nsecond"
    assert named(worker_service, "ViewLogs")[-1].request["log_size_mb"] == 1
    w.view_logs(5)
    assert capsys.readouterr().out == "first\nsecond\n"
    assert named(worker_service, "ViewLogs")[-1].request["log_size_mb"] == 5
    worker_service.log_text = ""
    assert w.get_logs() is None
    w.view_logs()
    assert capsys.readouterr().out == "None\n"
    worker_service.script("ViewLogs", Reply(op_result="error", msg="log rotated"))
    with pytest.raises(ConnectionError, match="^Could not load worker logs. log rotated$"):
        w.get_logs()


@pytest.mark.parametrize("call", [
    lambda w: w.run_task(1), lambda w: w.run_task("p", True, 1), lambda w: w.check_task(None),
    lambda w: w.get_logs("1"), lambda w: w.view_logs(1.0),
])
def test_argument_types(w, worker_service, call):
    with pytest.raises(TypeError):
        call(w)
    assert worker_service.requests == []
