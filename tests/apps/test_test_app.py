"""Local test runs of an app folder with Streamlit inside a worker."""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import types

import pytest

from korvantacore import applet_kit as ak
from korvantacore.applet_kit import AppDeploymentHelper, apps
from tests.log_capture import collect_logs


@pytest.mark.parametrize("files,chosen", [
    (["Home.py", "other.py", "x.PY"], "Home.py"),
    (["only.py", "notes.txt"], "only.py"),
    (["a.py", "b.py"], "More than one .py file found in the app directory: {d} and none are named Home.py"),
    (["home.PY", "x.txt"], "No .py files found in {d}. Please add a .py file, ideally named the default Home.py"),
])
def test_entry_file(tmp_path, files, chosen):
    for f in files:
        (tmp_path / f).write_text("")
    if " " not in chosen:
        assert AppDeploymentHelper._find_first_py(str(tmp_path)) == str(tmp_path / chosen)
    else:
        with pytest.raises(FileNotFoundError) as e:
            AppDeploymentHelper._find_first_py(str(tmp_path))
        assert str(e.value).startswith(chosen.format(d=tmp_path))


class Procs:
    """Stand-in for the process helper: a service answers, nothing is ended for real."""
    answering = True
    killed = []

    @staticmethod
    def test_local_http_connection(port):
        return Procs.answering

    @staticmethod
    def kill_apps_run_with_command(run_command):
        Procs.killed.append(run_command)


@pytest.fixture
def worker(tmp_path, monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "w-1")
    monkeypatch.setattr(ak, "VirtualEnvHelper", types.SimpleNamespace(get_python_path=lambda name: sys.executable))
    (tmp_path / "Home.py").write_text("import streamlit as st\nst.write('hi')\n")
    return tmp_path


def test_refusals(worker, monkeypatch):
    monkeypatch.setattr(ak, "LocalProcessHelper", Procs)
    Procs.answering, Procs.killed = True, []
    with pytest.raises(RuntimeError, match="^Test app is already running"):
        apps.test_app(str(worker), False)
    assert Procs.killed == []
    monkeypatch.setattr(ak, "VirtualEnvHelper", types.SimpleNamespace(get_python_path=lambda name: "/nope/python"))
    with pytest.raises(EnvironmentError, match=r"GenAI python virtual environment \(/nope/python\) is missing"):
        apps.test_app(str(worker))
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
    with pytest.raises(EnvironmentError, match="^Test App functionality can only run on a Korvanta AI Worker"):
        apps.test_app(str(worker))


def test_earlier_app_stopped_then_app_run(tmp_path, monkeypatch):
    """kill_existing_app=True: the earlier app is stopped by the run prefix and the new one starts at once, from an
    argument list (the entry path stays one argument); an app that ends by itself ends the call quietly."""
    app = tmp_path / "my app"
    app.mkdir()
    (app / "Home.py").write_text("")
    python = tmp_path / "python"
    python.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {tmp_path / 'args'}\n")
    python.chmod(0o755)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "w-1")
    monkeypatch.setattr(ak, "VirtualEnvHelper", types.SimpleNamespace(get_python_path=lambda name: str(python)))
    monkeypatch.setattr(ak, "LocalProcessHelper", Procs)
    Procs.answering, Procs.killed = True, []
    with collect_logs("korvanta.core.apps") as logs:
        assert apps.test_app(str(app)) is None
    assert Procs.killed == [f"{python} -m streamlit run"]
    assert (tmp_path / "args").read_text().splitlines() == [
        "-m", "streamlit", "run", str(app / "Home.py"), "--browser.gatherUsageStats", "false", "--server.headless",
        "true", "--server.runOnSave", "true", "--server.address", "0.0.0.0", "--server.port", "8501"]
    info = logs.messages("INFO")
    assert info[0] == ("A test app is already running. Will terminate existing processes since "
                       "kill_existing_app=True.") and info[-1] == "Test app stopped."
    assert logs.messages("DEBUG") == []


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def _free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def _gone(pid):
    """Whether no process `pid` is left (a zombie no one has reaped yet counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _reaped(pid):
    """Reaps `pid` when it came to us as an orphan; whether it is gone."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:  # not ours: the runner reaped it, or it still runs under its parent
        return _gone(pid)


def _adopt_orphans(on):
    """Makes this process the reaper of its descendants' orphans (Linux), so that a Streamlit child whose runner
    died first is reaped here, not left as a zombie."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, int(on), 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def _wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class RealRun:
    """`apps.test_app` in a runner process, with a GenAI environment whose interpreter records its process id
    (the id of the Streamlit group) and moves the fixed Streamlit port to a free one."""

    def __init__(self, root):
        self.root = root
        self.port = _free_port()
        self.pidfile = root / "streamlit.pid"
        self.out = root / "runner.out"
        python = root / "venvs" / "korvanta_genai" / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text(
            f"#!{sys.executable}\n"
            "import os, sys\n"
            f"open({str(self.pidfile)!r}, 'w').write(str(os.getpid()))\n"
            "args = sys.argv[1:]\n"
            f"args[args.index('--server.port') + 1] = '{self.port}'\n"
            f"os.execv({sys.executable!r}, [{sys.executable!r}] + args)\n")
        python.chmod(0o755)
        self.runner = None

    def start(self, app_dir):
        code = ("import signal\n"
                "signal.signal(signal.SIGINT, signal.default_int_handler)  # as at a terminal, whatever we inherit\n"
                "from korvantacore.applet_kit import apps\n"
                f"apps.test_app({str(app_dir)!r})\nprint('returned', flush=True)\n")
        env = dict(os.environ, K8S_WORKER_NODE_INSTANCE_ID="w-1", KVT_VENVS_DIR=str(self.root / "venvs"),
                   HOME=str(self.root))
        # Loading the tool server module (any earlier test may have) switches console logging off for
        # this process and its children; the runner's log lines are what this test reads.
        env.pop("KVT_DISABLE_STDIO_LOGGING", None)
        with open(self.out, "w") as out:
            self.runner = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=out,
                                           stderr=subprocess.STDOUT, cwd=str(self.root), start_new_session=True)

    def group(self):
        return int(self.pidfile.read_text()) if self.pidfile.exists() and self.pidfile.read_text() else None

    def output(self):
        return self.out.read_text()

    def stop_everything(self):
        """Ctrl-C for the runner, then SIGKILL for whatever is left of both groups; the runner is reaped
        (and with it the Streamlit child, while the runner still waits for it)."""
        if self.runner is None:
            return
        if self.runner.poll() is None:
            self.runner.send_signal(signal.SIGINT)
            try:
                self.runner.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for group in (self.group(), self.runner.pid):
            if group:
                try:
                    os.killpg(group, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        self.runner.wait()
        if self.group():
            _wait_until(lambda: _reaped(self.group()), 5)


@pytest.fixture
def real_run(tmp_path):
    run = RealRun(tmp_path)
    _adopt_orphans(True)
    try:
        yield run
    finally:
        try:
            run.stop_everything()
        finally:
            _adopt_orphans(False)


def test_real_run_stopped_by_interrupt(real_run):
    odd = real_run.root / "a dir with $(touch pwned) `x` 'q'"
    odd.mkdir()
    (odd / "Home.py").write_text("import streamlit as st\nst.write('hi')\n")
    real_run.start(odd)
    assert _wait_until(lambda: _answers(real_run.port) or real_run.runner.poll() is not None, 90)
    assert real_run.runner.poll() is None, real_run.output()
    group = real_run.group()
    assert group and os.getpgid(group) == group  # Streamlit leads a group of its own
    real_run.runner.send_signal(signal.SIGINT)
    real_run.runner.wait(timeout=30)
    out = real_run.output()
    assert "Test app stopped." in out and out.rstrip().endswith("returned"), out
    assert _gone(group) and not _answers(real_run.port)
    assert not (odd / "pwned").exists() and not (real_run.root / "pwned").exists()
