"""Helpers of the model server's tests: the fake upstream's path and free loopback ports."""
import socket
import time
from pathlib import Path

FAKES = Path(__file__).resolve().parent.parent / "fakes"
UPSTREAM = FAKES / "llm_upstream.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


