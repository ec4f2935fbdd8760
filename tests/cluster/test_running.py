"""Running, killing and cleaning up the job of one executor."""
import json
import os
import signal
import threading
import time
from pathlib import Path

import pytest

from cluster_support import LOGGER, read_log


@pytest.fixture
def job(cr, prepared):
    """job(script, **conf): a prepared coordinator whose job is `script`."""

    class Scripted(cr.DistJobAdaptor):
        script = ""

        def get_job_script(self):
            return self.script

    def make(script, **conf):
        Scripted.script = script
        return prepared(cls=Scripted, **conf)

    return make


def messages(logs, level=None):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and (level is None or r.levelname == level)]


def state_file(a):
    return json.loads(Path(a.run_dir, f"rank_{a.rank}.json").read_text())["state"]


def in_thread(fn):
    t = threading.Thread(target=fn)
    t.start()
    return t


def log_so_far(a):
    path = Path(a.run_dir, "logs", f"rank_{a.rank}.log")
    return path.read_text() if path.exists() else ""


def wait_for(cond, timeout=30):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("code, outcome", [(0, "completed"), (3, "failed")])
def test_outcome(cr, job, logs, code, outcome):
    a = job(f"  echo '  out  '; echo >&2 err; echo; exit {code}\n")
    a.run()
    assert a.state.value == outcome == state_file(a)
    assert a.job_child_process.returncode == code
    errors = messages(logs, "ERROR")
    assert errors == ([] if code == 0 else ["Job failed with return code: 3"])
    log = read_log(a)
    assert "Starting to capture job script/code output.\n\n\n" in log
    assert "\nout\n" in log and "\nE>: err\n" in log and "\n\n\n" in log
    finished = log.index("\n\nFinished capturing job script/code output.\n")
    assert ("ERROR: Job failed with return code: 3" in log[finished:]) is (code == 3)
    assert "Distributed job is not measuring utilization (RAM, VRAM etc.)" in messages(logs, "INFO")
    script_line = [m for m in messages(logs, "DEBUG") if m.startswith("Distributed job script:")]
    assert script_line == [f"Distributed job script:\n echo '  out  '; echo >&2 err; echo; exit {code}\n"
                           "Additional OS env variables:\n {'RANK': '0', 'WORLD_SIZE': '1', 'MASTER_ADDR': 'kvt-svc-wn-wn-0'}"]


def test_environment_of_the_script(cr, job, job_dir, monkeypatch):
    monkeypatch.setenv("RANK", "old")
    monkeypatch.setenv("KEPT", "yes")
    a = job('echo "$RANK|$WORLD_SIZE|$MASTER_ADDR|$MASTER_PORT|$KEPT|$(pwd)"', coordinator_port=29500)
    assert a.get_os_env_variables() == {"RANK": "0", "WORLD_SIZE": "1", "MASTER_ADDR": "kvt-svc-wn-wn-0",
                                        "MASTER_PORT": "29500"}
    a.run()
    assert f"\n0|1|kvt-svc-wn-wn-0|29500|yes|{job_dir}\n" in read_log(a)


def test_variables_without_coordinator_port_or_address(cr, adaptor):
    assert adaptor(rank=1, world=None).get_os_env_variables() == {"RANK": "1", "WORLD_SIZE": "0"}
    assert list(adaptor(rank=1, world=2).get_os_env_variables()) == ["RANK", "WORLD_SIZE", "MASTER_ADDR"]


def test_output_reaches_the_log_while_the_job_runs(cr, job):
    a = job("echo first; sleep 30")
    t = in_thread(a.run)
    wait_for(lambda: "\nfirst\n" in log_so_far(a))
    assert a.job_child_process.poll() is None
    a.kill_job()
    t.join(10)
    assert a.state.value == "killed"


def test_floods_never_stall(cr, job):
    a = job("i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
            "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo")
    a.run()
    log = read_log(a)
    assert a.state.value == "completed" and "\nout2999\n" in log and "\nE>: err2999\n" in log
    assert "E>: " + "x" * 1000000 in log


def test_uncaptured_output_never_stalls(cr, job, logs):
    a = job("head -c 1000000 /dev/zero >/dev/null; head -c 1000000 /dev/zero | tr '\\0' y; echo done",
            capture_script_output=False)
    a.run()
    assert a.state.value == "completed" and a.stdout_thread is None
    assert "Not capturing job script/code output since capture_script_output is False." in messages(logs, "INFO")
    assert "capturing" not in read_log(a).replace("Not capturing", "")


def test_base_job_script_is_not_implemented(cr, prepared):
    a = prepared()
    with pytest.raises(NotImplementedError, match=r"^Job start shell script .* e\.g\. PythonAdaptor\.$"):
        a.run()
    assert a.state.value == "ready" and a.job_child_process is None


def test_child_that_cannot_start(cr, job, logs, monkeypatch):
    import subprocess
    import types

    def refuse(*args, **kwargs):
        raise PermissionError("no shell here")

    monkeypatch.setattr(cr, "subprocess", types.SimpleNamespace(Popen=refuse, PIPE=subprocess.PIPE))
    a = job("echo x")
    with pytest.raises(PermissionError):
        a.run()
    assert a.state.value == "failed" == state_file(a) and a.job_child_process is None
    assert messages(logs, "ERROR") == ["Could not start the distributed job script. no shell here"]


def test_kill_ends_the_whole_process_group(cr, job, tmp_path):
    pid_file = tmp_path / "grandchild"
    a = job(f"sleep 30 & echo $! > {pid_file}; wait")
    t = in_thread(a.run)
    wait_for(lambda: pid_file.exists() and pid_file.read_text().strip())
    grandchild = int(pid_file.read_text())
    a.kill_job()
    t.join(10)
    assert a.state.value == "killed" == state_file(a)
    wait_for(lambda: not os.path.exists(f"/proc/{grandchild}") or
             open(f"/proc/{grandchild}/stat").read().split()[2] == "Z")


def group_alive(pgid):
    """Whether a process of group `pgid` still runs (zombies left to their reaper do not count)."""
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def test_kill_while_the_child_starts(cr, job, logs, monkeypatch, tmp_path):
    """A kill that comes after the child started but before `run` recorded it ends the child and its group."""
    import subprocess
    import types

    pid_file = tmp_path / "grandchild"
    a = job(f"sleep 30 & echo $! > {pid_file}; wait")
    killer = threading.Thread(target=a.kill_job, daemon=True)

    def popen_then_kill(*args, **kwargs):
        child = subprocess.Popen(*args, **kwargs)
        # The job is under way (its grandchild too) and not recorded yet: the kill request comes now.
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip())
        killer.start()
        wait_for(lambda: not killer.is_alive() or any("while the job is starting" in m for m in messages(logs)))
        return child

    monkeypatch.setattr(cr, "subprocess", types.SimpleNamespace(
        **{**vars(subprocess), "Popen": popen_then_kill}))
    runner = threading.Thread(target=a.run, daemon=True)
    runner.start()
    runner.join(10)
    killer.join(10)
    assert not runner.is_alive() and not killer.is_alive()
    assert a.state.value == "killed" == state_file(a)
    assert a.job_child_process.returncode == -signal.SIGKILL
    wait_for(lambda: not group_alive(a.job_child_process.pid))


@pytest.mark.parametrize("script", ["sleep 30", ""])
def test_kill_before_the_start(cr, job, logs, script):
    """A job killed before `run` never starts: `run` returns at once and the state stays killed."""
    a = job(script)
    a.kill_job()
    runner = threading.Thread(target=a.run, daemon=True)
    runner.start()
    runner.join(10)
    assert not runner.is_alive()
    assert a.state.value == "killed" == state_file(a) and a.job_child_process is None


def test_kill_of_a_child_that_ignores_terminate(cr, job, logs):
    a = job("trap '' TERM; echo ready; sleep 30")
    t = in_thread(a.run)
    wait_for(lambda: "\nready\n" in log_so_far(a))
    started = time.monotonic()
    a.kill_job()
    assert time.monotonic() - started >= 2
    t.join(10)
    assert messages(logs, "INFO")[-2:] == [
        "Job did not terminate gracefully in 2 seconds, forcing kill.", "\n\nFinished capturing job script/code output."
    ] or "Job did not terminate gracefully in 2 seconds, forcing kill." in messages(logs, "INFO")
    assert a.state.value == "killed" and a.job_child_process.returncode == -signal.SIGKILL
    assert messages(logs, "ERROR") == []


def test_kill_within_the_grace(cr, job, logs):
    a = job("echo ready; sleep 30")
    t = in_thread(a.run)
    wait_for(lambda: "\nready\n" in log_so_far(a))
    a.kill_job()
    t.join(10)
    assert "Kill job request received, will terminate." in messages(logs, "INFO")
    assert not any("forcing kill" in m for m in messages(logs))
    assert a.state.value == "killed" and a.job_child_process.returncode == -signal.SIGTERM
    a.kill_job()  # the child has ended: skipped, still killed
    assert messages(logs, "DEBUG")[-1] == "Kill job request received but the job is already dead. Skipping."
    assert a.state.value == "killed"


@pytest.mark.parametrize("before, after", [
    ("ready", "killed"), ("running", "killed"), ("completed", "completed"), ("failed", "failed")])
def test_kill_without_a_child(cr, prepared, logs, before, after):
    a = prepared()
    a.state = cr.DistJobExecutorState(before)
    a.kill_job()
    assert "Kill job request received but the job is already dead. Skipping." in messages(logs, "DEBUG")
    assert a.state.value == after == state_file(a)


def test_kill_before_anything_from_pending(cr, adaptor):
    a = adaptor()
    Path(a.run_dir).mkdir(parents=True)
    a.kill_job()
    assert a.state.value == "killed"


def test_kill_failure_is_a_warning(cr, job, logs, monkeypatch):
    a = job("sleep 30")
    t = in_thread(a.run)
    wait_for(lambda: a.job_child_process is not None)
    real = os.killpg
    monkeypatch.setattr(os, "killpg", lambda *args: (_ for _ in ()).throw(PermissionError("denied")))
    a.kill_job()
    assert messages(logs, "WARNING") == ["Could not kill distributed job child process. denied"]
    assert a.state.value == "killed"
    real(a.job_child_process.pid, signal.SIGKILL)
    t.join(10)
    assert a.state.value == "killed"


@pytest.mark.parametrize("script", ["", "  \n\t "])
def test_empty_script_waits_until_killed(cr, job, logs, script):
    a = job(script)
    t = in_thread(a.run)
    wait_for(lambda: a.executor.state is not None and a.state.value == "running")
    time.sleep(0.1)
    assert t.is_alive()
    a.kill_job()
    t.join(10)
    assert not t.is_alive() and a.state.value == "killed"
    assert ("Distributed job does not have a script to run, which is common for interactive clusters waiting for "
            "clients to submit jobs later.") in messages(logs, "INFO")
    assert "Distributed job runner received stop event. Quitting." in messages(logs, "DEBUG")


def test_cluster_operations_of_the_base(cr, adaptor, logs):
    a = adaptor(cls=cr.PythonAdaptor)
    assert a.run_cluster_coordinator() is None and a.run_cluster_agent() is None
    assert a.wait_for_agents_to_join() is None
    assert [m.split(" method")[0] for m in messages(logs, "WARNING")] == [
        "run_cluster_coordinator", "run_cluster_agent", "wait_for_agents_to_join"]

    class NeedsCluster(cr.DistJobAdaptor):
        start_cluster_before_job = property(lambda self: True)

    b = adaptor(cls=NeedsCluster)
    for op in (b.run_cluster_coordinator, b.run_cluster_agent, b.wait_for_agents_to_join):
        with pytest.raises(NotImplementedError, match="requires_a_running_cluster = True"):
            op()


def test_stream_task_output(cr, adaptor):
    import io

    lines = []
    stream = io.StringIO("  a b  \n\nc\r\nd\re", newline=None)

    def flaky(line):
        if line == "c":
            raise RuntimeError("one bad line")
        lines.append(line)

    adaptor()._stream_task_output(stream, flaky)
    assert lines == ["a b", "", "d", "e"] and stream.closed


class Region:
    def __init__(self):
        self.calls = []

    def get_local_worker(self):
        region = self

        class Worker:
            def terminate(self, stop_reason="sdk requested"):
                region.calls.append(stop_reason)

        return Worker()


@pytest.mark.parametrize("rank, conf, calls, line", [
    (1, {}, [], None),
    (0, {"terminate_on_completion": False}, [],
     "Skipping to terminate job cluster since terminate_on_completion parameter is False."),
    (0, {}, ["Job completed"], "Terminating job cluster since terminate_on_completion parameter is not False."),
])
def test_cleanup(cr, adaptor, logs, monkeypatch, rank, conf, calls, line):
    from korvantacore import site_control

    region = Region()
    monkeypatch.setattr(site_control, "regions", region)
    adaptor(rank=rank, world=2, **conf).cleanup()
    assert region.calls == calls
    assert messages(logs) == ([line] if line else [])


JOB = """import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
with open({pids!r} + ".part", "w") as f:
    f.write(f"{{os.getppid()}} {{os.getpid()}} {{child.pid}}")
os.rename({pids!r} + ".part", {pids!r})
print("job running", flush=True)
child.wait()
"""


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_signalled_executor_kills_its_job_and_exits(job_dir, tmp_path, sig):
    """A "python" executor signalled while its job runs (the job's shell, script
    and the script's child): the job ends as kill_job ends it, the state file
    says killed, then the executor ends by the signal. Killed outright
    (SIGKILL), the executor runs nothing more, and its watcher ends the job."""
    import subprocess
    import sys

    pids_file = tmp_path / "pids"
    (job_dir / "job.py").write_text(JOB.format(pids=str(pids_file)))
    env = dict(os.environ, KVT_JOB_ID="j9", KVT_JOB_RANK="0", K8S_WORKER_NODE_INSTANCE_ID="wn-0")
    executor = subprocess.Popen([sys.executable, str(Path(__file__).parent / "executor_process.py"), str(job_dir),
                                 "1", "python", ""], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    pids = []
    try:
        wait_for(lambda: pids_file.exists() or executor.poll() is not None, timeout=60)
        assert executor.poll() is None, executor.communicate()
        pids = [int(p) for p in pids_file.read_text().split()]
        executor.send_signal(sig)
        executor.wait(timeout=30)
    finally:
        if executor.poll() is None:
            executor.kill()
        out, err = executor.communicate()
        job_pids = [p for p in pids if p != executor.pid]  # a shell that execs its command leaves no pid of its own
        try:
            wait_for(lambda: not any(alive(p) for p in job_pids), timeout=15)
        finally:
            for pid in filter(alive, job_pids):
                os.kill(pid, signal.SIGKILL)
    assert executor.returncode == -sig, err
    if sig == signal.SIGKILL:
        return
    assert json.loads((job_dir / "run" / "j9" / "rank_0.json").read_text())["state"] == "killed"
    log = (job_dir / "run" / "j9" / "logs" / "rank_0.log").read_text()
    assert f"{sig.name} received: killing the job." in log and "Kill job request received, will terminate." in log
