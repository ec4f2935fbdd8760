"""A real MLflow tracking server (`mlflow server`) on a loopback port, with a
SQLite store and an artifacts folder of its own, for the tests of one run.

    with MlflowServer(folder) as server:
        server.url  # "http://127.0.0.1:<port>"

The server runs in a session of its own (its uvicorn worker is a child), so
stopping it ends the whole group. Its background job runners are switched off:
the tests only track experiments.
"""
from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

START_TIMEOUT = 180  # a cold start imports MLflow twice (command and worker); slow on a busy 2-core machine


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MlflowServer:
    def __init__(self, folder):
        self.folder = str(folder)
        self.url = None
        self._proc = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        for _attempt in range(3):  # another process may take the free port first
            if self._start(_free_port()):
                return self
        raise RuntimeError(f"mlflow server did not start; see {self.folder}/server.log")

    def _start(self, port):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "KVT_"))}
        env.update(HOME=self.folder, MLFLOW_SERVER_ENABLE_JOB_EXECUTION="false")
        log = open(os.path.join(self.folder, "server.log"), "ab")
        self._proc = subprocess.Popen(
            [sys.executable, "-m", "mlflow", "server", "--host", "127.0.0.1", "--port", str(port), "--workers", "1",
             "--backend-store-uri", f"sqlite:///{self.folder}/mlflow.db",
             "--artifacts-destination", os.path.join(self.folder, "artifacts")],
            cwd=self.folder, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(url + "/health", timeout=1) as reply:
                    if reply.status == 200:
                        self.url = url
                        return True
            except OSError:
                time.sleep(0.2)
        self.stop()
        raise RuntimeError(f"mlflow server did not answer within {START_TIMEOUT} s; see {self.folder}/server.log")

    def stop(self):
        if self._proc is None:
            return
        try:
            os.killpg(self._proc.pid, signal.SIGTERM)
            self._proc.wait(15)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait()
        self._proc = None

    def __exit__(self, *exc):
        self.stop()
