"""The upstream service as a real child process: the fake upstream in local test mode, the vLLM
stand-in, crashes, SIGTERM ignored, missing programs, stops during the health poll."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from serving_support import UPSTREAM, free_port
from korvantacore.inference_daemon import ModelServer
from log_capture import collect_logs
from processes import ended

LOGGER = "korvanta.core.inference_daemon"


def until(predicate, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def start_local(**kwargs):
    return ModelServer.start(model=str(UPSTREAM), options={"port": free_port()}, **kwargs)


def test_local_server_runs_and_stops():
    with collect_logs(LOGGER) as logs:
        assert start_local() is True
        status = ModelServer.get_status()
        assert status["status"] == "running" and status["local_test_mode"] is True
        assert status["process_id"] == ModelServer._process.pid and status["uptime"] > 0
        port = ModelServer._port
        assert os.environ["KVT_UPSTREAM_SVC_HEALTH_URL"] == f"http://localhost:{port}/health"
        assert any(m.startswith(f"Server is ready at http://localhost:{port} (took ") for m in logs.messages("INFO"))
        assert ModelServer.start(model=str(UPSTREAM)) is False
        assert ModelServer.stop() is True
    assert ModelServer.get_status()["status"] == "stopped"
    assert ModelServer._process is None and ModelServer._local_test_mode is False
    assert "KVT_UPSTREAM_SVC_HEALTH_URL" not in os.environ
    assert "Server shut down gracefully with exit code -15" in logs.messages("INFO")
    # the serving thread sees the same end and leaves "stopped" alone
    ModelServer._thread.join(5)
    assert ModelServer._status == "stopped" and not logs.messages("ERROR")
    assert ModelServer.get_status()["model"] == str(UPSTREAM) and ModelServer.get_base_url().endswith(str(port))


def test_exit_at_once(monkeypatch):
    monkeypatch.setenv("FAKE_EXIT_AT_START", "3")
    with pytest.raises(RuntimeError, match=r"^Server entered error state: .*code 3$"):
        start_local()
    assert ModelServer._status == "error"


def test_crash_after_readiness(monkeypatch):
    monkeypatch.setenv("FAKE_CRASH_AFTER_READY", "1.5")
    assert start_local() is True
    assert until(lambda: ModelServer._status == "error")
    assert ModelServer._error_message == "Inference server process terminated unexpectedly with exit code 7"
    assert until(lambda: ModelServer._process is None)
    assert ModelServer.start(model="m") is False
    assert ModelServer.stop() is True and ModelServer._status == "stopped"


@pytest.mark.parametrize("ignores_sigterm, with_child", [(True, False), (True, True), (False, True)],
                         ids=["ignoring SIGTERM, alone", "ignoring SIGTERM, with a child of its own",
                              "ending at SIGTERM, its child ignoring it"])
def test_stop_ends_the_servers_whole_group(monkeypatch, tmp_path, ignores_sigterm, with_child):
    """SIGKILL goes to the server's whole process group, also once the server itself has ended at SIGTERM:
    a child it started ends with it."""
    if ignores_sigterm:
        monkeypatch.setenv("FAKE_IGNORE_SIGTERM", "1")
    pid_file = tmp_path / "child.pid"
    if with_child:
        monkeypatch.setenv("FAKE_CHILD_PID_FILE", str(pid_file))
    assert start_local() is True
    if with_child:
        assert until(pid_file.exists)
        child = int(pid_file.read_text())
        assert not ended(child)
    with collect_logs(LOGGER) as logs:
        assert ModelServer.stop(timeout=1) is True
    if ignores_sigterm:
        assert "Server did not shut down within 1s, sending SIGKILL" in logs.messages("WARNING")
        assert "Server killed with exit code -9" in logs.messages("INFO")
    else:
        assert "Server shut down gracefully with exit code -15" in logs.messages("INFO")
        assert "Processes of the server outlived it in its process group, sending SIGKILL" in logs.messages(
            "WARNING")
    assert ModelServer._status == "stopped"
    if with_child:
        assert until(lambda: ended(child), timeout=10)


_SCRIPT = """
import signal, sys, time
# Ctrl-C as at a terminal: a suite started in the background hands its children SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
from serving_support import UPSTREAM, free_port
from korvantacore.inference_daemon import ModelServer
port = free_port()
assert ModelServer.start(model=str(UPSTREAM), options={"port": port}) is True
print("serving", ModelServer._process.pid, port, flush=True)
time.sleep(120)
"""


@pytest.mark.parametrize("end", [signal.SIGINT, signal.SIGKILL], ids=["Ctrl-C", "killed"])
def test_the_server_ends_with_the_interpreter_that_started_it(tmp_path, end):
    """A script that started a server (with a child of its own that ignores SIGTERM) ends by Ctrl-C (its exit
    handlers run) or SIGKILL (nothing of it runs): the server, its child and its port go with it."""
    pid_file = tmp_path / "child.pid"
    env = dict(os.environ, FAKE_CHILD_PID_FILE=str(pid_file))
    script = subprocess.Popen([sys.executable, "-c", _SCRIPT, str(Path(__file__).parent)], env=env,
                              stdout=subprocess.PIPE, text=True)
    try:
        for line in script.stdout:  # the package's log lines come first
            if line.startswith("serving "):
                break
        else:
            pytest.fail("the script ended before its server ran")
        server, port = map(int, line.split()[1:])
        assert until(pid_file.exists)
        child = int(pid_file.read_text())
        script.send_signal(end)
        script.wait(timeout=30)
        assert until(lambda: ended(server) and ended(child), timeout=30)
        assert until(lambda: not listening(port), timeout=10)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def test_missing_program(monkeypatch, tmp_path, ports):
    monkeypatch.setenv("PATH", str(tmp_path))
    with collect_logs(LOGGER) as logs, pytest.raises(RuntimeError, match="Error managing server process: "):
        ModelServer.start_serving(model="m")
    assert ModelServer._process is None and ModelServer._status == "error"
    assert logs.texts("ERROR")[0].startswith("Error managing server process: ") and "Traceback" in logs.texts("ERROR")[0]


def test_stop_during_the_health_poll(monkeypatch):
    monkeypatch.setenv("FAKE_READY_AFTER", "60")
    assert start_local(wait_until_ready=False) is True
    assert until(lambda: ModelServer._process is not None)
    assert ModelServer.stop() is True
    # the poll's next attempt and the serving thread record nothing over "stopped"
    ModelServer._thread.join(5)
    assert ModelServer._status == "stopped" and ModelServer._error_message is None
    monkeypatch.delenv("FAKE_READY_AFTER")
    assert start_local() is True


def test_stop_while_the_child_starts(monkeypatch):
    """A stop that comes after the child started but before the serving thread recorded it still ends the child."""
    import threading
    import types

    from korvantacore import inference_daemon

    children = []

    def popen_then_stop(*args, **kwargs):
        children.append(subprocess.Popen(*args, **kwargs))
        stopper = threading.Thread(target=ModelServer.stop, daemon=True)
        stopper.start()
        stopper.join(10)
        return children[0]

    monkeypatch.setattr(inference_daemon, "subprocess",
                        types.SimpleNamespace(**{**vars(subprocess), "Popen": popen_then_stop}))
    with collect_logs(LOGGER) as logs:
        assert start_local(wait_until_ready=False) is True
        ModelServer._thread.join(15)
    assert not ModelServer._thread.is_alive() and children[0].poll() is not None
    assert (ModelServer._status, ModelServer._process) == ("stopped", None) and not logs.messages("ERROR")


@pytest.mark.parametrize("code", ["503", "204"])
def test_health_poll_time_out_terminates_the_child(monkeypatch, code):
    port = free_port()
    env = dict(os.environ, FAKE_HEALTH_STATUS=code)
    proc = subprocess.Popen([sys.executable, str(UPSTREAM), "--port", str(port)], env=env)
    ModelServer._process, ModelServer._port, ModelServer._status = proc, port, "starting"
    with collect_logs(LOGGER) as logs:
        ModelServer._poll_health(timeout=1, interval=1)
    assert (ModelServer._status, ModelServer._error_message) == ("error", "Server failed to become ready within 1 seconds")
    assert "Terminating hung process" in logs.messages("INFO")
    assert proc.wait(5) == -15
    ModelServer._process = None


@pytest.mark.parametrize("process, status, message", [
    (None, "starting", "Process exited during startup with code unknown"),
    ("exit1", "starting", "Process exited during startup with code 1"),
    ("exit1", "error", "earlier"),
])
def test_health_poll_child_gone(process, status, message):
    proc = subprocess.Popen([sys.executable, "-c", "raise SystemExit(1)"]) if process else None
    if proc:
        proc.wait()
    ModelServer._process, ModelServer._port, ModelServer._status = proc, free_port(), status
    ModelServer._error_message = "earlier"
    ModelServer._poll_health()
    assert (ModelServer._status, ModelServer._error_message) == ("error", message)
    ModelServer._process = None


def test_stop_without_a_child():
    ModelServer._configured_os_env_variables = True
    os.environ["KVT_UPSTREAM_SVC_HEALTH_URL"] = "x"
    for _ in range(2):
        with collect_logs(LOGGER) as logs:
            assert ModelServer.stop() is True
        assert logs.messages("WARNING") == ["No server process to shut down"]
        assert ModelServer._status == "stopped"
    assert "KVT_UPSTREAM_SVC_HEALTH_URL" not in os.environ


@pytest.mark.parametrize("timeout", [30.5, None, True])
def test_stop_argument_type(timeout):
    ModelServer._configured_os_env_variables = True
    os.environ["KVT_UPSTREAM_SVC_HEALTH_URL"] = "x"
    with pytest.raises(TypeError, match="timeout"):
        ModelServer.stop(timeout)
    assert os.environ.pop("KVT_UPSTREAM_SVC_HEALTH_URL") == "x"


def test_vllm_stand_in_with_tracing(on_path, ports):
    ModelServer._tracing_enabled, ModelServer._trace_endpoint = True, "http://collector:4317"
    assert ModelServer.start_serving(model="org/m", options={"max-model-len": 4096}) is True
    port = str(ports["vllm"])
    launcher, engine = on_path()
    assert launcher[1:] == ["vllm", "serve", "org/m", "--port", port, "--otlp-traces-endpoint",
                            "http://collector:4317", "--max-model-len", "4096"]
    assert engine[1:] == launcher[2:]
    assert os.environ["KVT_UPSTREAM_SVC_METRICS_URL"] == f"http://localhost:{port}/metrics"
    assert os.environ["OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"] == "http://collector:4317"
    assert ModelServer.get_status()["inference_engine"] == "vllm"
    assert ModelServer.stop() is True


class Unkillable:
    """A child handle whose process outlives SIGKILL."""

    pid = 4242

    def __init__(self):
        self.signals = []

    def poll(self):
        return None

    def terminate(self):
        self.signals.append("TERM")

    def kill(self):
        self.signals.append("KILL")

    def wait(self, timeout=None):
        raise subprocess.TimeoutExpired("x", timeout)


def test_child_surviving_sigkill_keeps_its_handle():
    child = Unkillable()
    ModelServer._process, ModelServer._status = child, "running"
    with collect_logs(LOGGER) as logs:
        assert ModelServer.stop(timeout=0) is False
    assert child.signals == ["TERM", "KILL"] and "Failed to kill server process" in logs.messages("ERROR")
    assert (ModelServer._status, ModelServer._process) == ("error", child)
    ModelServer._process = None


def test_serving_thread_failure_ends_the_child(monkeypatch):
    import requests

    def broken(*args, **kwargs):
        raise RuntimeError("health check broke")

    monkeypatch.setattr(requests, "get", broken)
    with collect_logs(LOGGER) as logs, pytest.raises(
            RuntimeError, match="^Server entered error state: Error managing server process: health check broke$"):
        start_local()
    ModelServer._thread.join(10)
    assert ModelServer._process is None
    started = [m for m in logs.messages("INFO") if m.startswith("Inference server process started with PID ")]
    pid = int(started[0].rsplit(" ", 1)[1])
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
