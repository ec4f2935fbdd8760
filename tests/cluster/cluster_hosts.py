"""Service host names of job workers on distinct loopback addresses, and stopping what a test started."""
import socket

import pytest

HOSTS = {"kvt-a": "127.0.0.2", "kvt-b": "127.0.0.3", "kvt-c": "127.0.0.4"}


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
