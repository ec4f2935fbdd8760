"""Service host names of job workers on distinct loopback addresses, ports for their servers, waiting on what a
server reports, and stopping what a test started."""
import contextlib
import fcntl
import os
import random
import socket
import tempfile
import time
from pathlib import Path

import pytest

HOSTS = {"kvt-a": "127.0.0.2", "kvt-b": "127.0.0.3", "kvt-c": "127.0.0.4"}

# A JVM or Ray's daemons starting on two busy cores take minutes, not seconds: the limit of one wait, and of a
# whole test with its waits (pytest-timeout's own limit is shorter).
SLOW_START = 240
TEST_LIMIT = 900

# Ports the servers' own helpers take without asking: Ray's worker processes and its per-client servers.
_RAY_RANGES = (range(10002, 20000), range(23000, 24001))
_handed_out = set()


def ensure_service_hosts(hosts=None):
    """Maps kvt-svc-wn-<id> of `hosts` (default HOSTS) in the system hosts file (root here and in CI); skips
    when it cannot."""
    wanted = {f"kvt-svc-wn-{i}": ip for i, ip in (hosts or HOSTS).items()}
    try:
        with open("/etc/hosts") as f:
            present = f.read()
        missing = [f"{ip} {name}\n" for name, ip in wanted.items() if f" {name}\n" not in present]
        if missing:
            with open("/etc/hosts", "a") as f:
                if not present.endswith("\n"):
                    f.write("\n")
                f.writelines(missing)
    except OSError as e:
        pytest.skip(f"cannot map the job's service hosts: {e}")
    for name, ip in wanted.items():
        if socket.gethostbyname(name) != ip:
            pytest.skip(f"{name} does not resolve to {ip}")


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port():
    """A port free on every address for a server the test starts later. It lies below the kernel's range of
    ephemeral ports: a port from that range, free when asked, is soon handed to another process's outgoing
    connection or `bind(0)` (a Spark worker's or Dask nanny's own ports), and the server then cannot bind it.
    Ray's fixed ranges are left out too, and no port is given twice in one run."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    low = max(r.stop for r in _RAY_RANGES)
    candidates = list(range(low, ephemeral))
    random.shuffle(candidates)
    for port in candidates:
        if port not in _handed_out and _bindable(port):
            _handed_out.add(port)
            return port
    raise RuntimeError(f"no free port between {low} and {ephemeral}")


def accepts(host, port):
    """Whether a server listens on host:port."""
    with socket.socket() as s:
        s.settimeout(3)
        return s.connect_ex((host, port)) == 0


def wait_for(probe, what, done=bool, output=lambda: "", timeout=SLOW_START):
    """Polls `probe` until `done` holds for its value, which it returns; fails after `timeout` seconds naming
    `what`, with the last value and the servers' own output."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if done(value):
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s (last seen: {value!r})\n"
                        f"--- the servers' own output ---\n{output()}", pytrace=False)
        time.sleep(0.3)


@contextlib.contextmanager
def showing(output):
    """Adds the servers' own output to an error of the block."""
    try:
        yield
    except Exception as e:
        pytest.fail(f"{type(e).__name__}: {e}\n--- the servers' own output ---\n{output()}")


def stop_tree(process, timeout=10):
    """Ends a started child and everything it started."""
    import psutil

    try:
        parent = psutil.Process(process.pid)
        procs = parent.children(recursive=True) + [parent]
    except psutil.NoSuchProcess:
        return
    for p in procs:
        try:
            p.terminate()
        except psutil.NoSuchProcess:
            pass
    gone, alive = psutil.wait_procs(procs, timeout=timeout)
    for p in alive:
        p.kill()


# ---------------------------------------------------------------- Ray nodes

# The variable that marks the processes of one test's Ray nodes (their daemons inherit it).
RAY_MARK = "KVT_TEST_RAY_HEAD"


def ray_variables(temp, mark, token):
    """The environment of a Ray node a test starts: its folder `temp`, the mark, the cluster's shared token."""
    return {
        "RAY_TMPDIR": temp, RAY_MARK: mark,
        # Ray asks for a shared token on every node and client.
        "RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": token,
        # Ray's daemons inherit these: its own time limits, made generous for a slow machine (a worker
        # process registering, the client server waiting for the per-client server it starts, and that
        # server's wait for its client).
        "RAY_worker_register_timeout_seconds": str(SLOW_START),
        "RAY_CLIENT_SERVER_CHECK_CHANNEL_TIMEOUT_S": str(SLOW_START),
        "TIMEOUT_FOR_SPECIFIC_SERVER_S": str(SLOW_START),
        # A wait of the client server that Ray has no setting for: see ray_start_hook.py.
        "RAY_START_HOOK": "ray_start_hook.fixed_agent_port", "KVT_TEST_RAY_AGENT_PORT": str(free_port()),
        "PYTHONPATH": os.pathsep.join(filter(None, [str(Path(__file__).parent), os.environ.get("PYTHONPATH")])),
        # The client server forks each per-client server only to exec it. With gRPC's fork support on, gRPC
        # restarts its threads in the forked child, which then may crash before the exec (SIGSEGV, empty
        # logs) when other threads were inside gRPC at the fork, as they often are on busy cores.
        "GRPC_ENABLE_FORK_SUPPORT": "0",
    }


def ray_processes(mark, temp):
    """The running processes of the Ray nodes of `mark` and `temp` (see stop_head)."""
    import psutil

    def ours(p):
        try:
            return p.status() != psutil.STATUS_ZOMBIE and (
                p.environ().get(RAY_MARK) == mark or any(f.path.startswith(temp + "/") for f in p.open_files()))
        except (psutil.AccessDenied, psutil.NoSuchProcess, psutil.ZombieProcess):
            return False

    return [p for p in psutil.process_iter() if p.pid != os.getpid() and ours(p)]


def stop_head(mark, temp):
    """Ends the processes of Ray nodes: `ray start` leaves daemons that carry the variable RAY_MARK in their
    environment, and agents (started with an environment of their own) that keep log files in `temp` open."""
    import psutil

    for _ in range(2):  # a second sweep for what the first one's daemons started while stopping
        procs = ray_processes(mark, temp)
        for p in procs:
            try:
                p.terminate()
            except psutil.NoSuchProcess:
                pass
        _, alive = psutil.wait_procs(procs, timeout=5)
        for p in alive:
            p.kill()


@contextlib.contextmanager
def one_head_at_a_time():
    """Ray's heads on one machine share fixed port ranges (its per-client servers from 23000 on, its worker
    processes from 10002 on): test runs on the machine start their heads one after the other."""
    with open(os.path.join(tempfile.gettempdir(), "kvt-test-ray-head.lock"), "a") as f:
        wait_for(lambda: _lock(f), "another test run's Ray head stopping")
        yield  # closing the file releases the lock


def _lock(f):
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
