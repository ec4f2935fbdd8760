"""Service host names of job workers on distinct loopback addresses, ports for their servers, waiting on what a
server reports, and stopping what a test started."""
import contextlib
import random
import socket
import time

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
