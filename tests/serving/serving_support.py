"""Helpers of the model server's tests: the fake upstream's path and free loopback ports."""
import socket
import time
from pathlib import Path

from starlette.requests import Request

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




def make_request(path="/llm/m1/v3/echo", method="POST", query="", headers=(), body=b""):
    """A Starlette request as the model host's web service hands it to serve()."""
    scope = {
        "type": "http", "method": method, "path": path, "raw_path": path.encode(), "query_string": query.encode(),
        "headers": [(k.lower().encode(), v.encode()) for k, v in headers], "scheme": "http",
        "server": ("model-host", 80), "client": ("10.0.0.1", 5000), "root_path": "", "http_version": "1.1",
    }

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    return Request(scope, receive)
