"""moto's S3 server on loopback, shared by every test area that stores objects."""
import logging
import warnings

import pytest
import requests


class _MotoServer:
    """One moto server at a time for the session, on 127.0.0.1 (a free port). Where the one running
    no longer answers as moto (its thread ended, its listening socket lost, its port since taken by
    another server), a new one is started, with a warning that names the lost one."""

    def __init__(self):
        self._server = None
        self.address = None

    def _answers(self):
        if self._server is None or not self._server._thread.is_alive():
            return False
        try:
            return requests.get(f"{self.address}/moto-api/", timeout=10).status_code == 200
        except requests.RequestException:
            return False

    def running(self):
        from moto.server import ThreadedMotoServer

        if self._answers():
            return self.address
        if self._server is not None:
            warnings.warn(f"moto's server at {self.address} no longer answered; a new one is started")
            self.stop()
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self._server.start()
        host, port = self._server.get_host_and_port()
        self.address = f"http://{host}:{port}"
        return self.address

    def stop(self):
        if self._server is not None:
            try:
                self._server.stop()
            except Exception:  # a server whose socket is already lost
                pass
            self._server = None


@pytest.fixture(scope="session")
def _moto_server():
    server = _MotoServer()
    yield server
    server.stop()


@pytest.fixture
def s3_server(_moto_server):
    """The address of moto's S3 server, started once per session (again only where it stopped answering)."""
    return _moto_server.running()
