import shutil
import socket
import subprocess
import time

import pytest
from log_capture import collect_logs

from fakes.console import console, tls_console  # noqa: F401
from fakes.console_api import ConsoleAPI

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"


@pytest.fixture(autouse=True)
def fresh_token_cache(monkeypatch):
    """Each test starts with an empty process-wide token cache, outside stateless mode."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)


@pytest.fixture(autouse=True)
def network_settings():
    """The settings' proxy and verification keys, put back after the test."""
    from korvantacore.base_settings import base_settings_glbl as s

    names = ["network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd",
             "network__bypass_ssl_verification"]
    saved = {n: getattr(s, n) for n in names}
    yield s
    for n in reversed(names):
        setattr(s, n, saved[n])


@pytest.fixture
def api(console):
    a = ConsoleAPI(console)
    a.add_user(EMAIL, PASSWORD, groups=["data-science", "admins"])
    return a


@pytest.fixture
def token(console, api):
    return console.issue_token("access", EMAIL)


@pytest.fixture
def client(console, api, token):
    """A console client of the fake console holding a valid access token."""
    from korvantacore.plane_rest import K8sConsoleClientFactory

    return K8sConsoleClientFactory.create(host_url=console.url, email=EMAIL, access_token=token)


@pytest.fixture
def client_for(api):
    """A client of any console address, with a password in its region record."""
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import K8sRegion
    from korvantacore.plane_rest import K8sConsoleClient

    def make(url, access_token=None, password=PASSWORD, email=EMAIL):
        config = K8sConfig(host_url=url, email=email, access_token=access_token)
        config.set_password(password)
        return K8sConsoleClient(K8sRegion(k8s_config=config))

    return make


@pytest.fixture
def unreachable_client(console, api, client_for):
    """A client of an address where nothing listens, holding a valid access token."""
    return client_for(f"http://127.0.0.1:{_free_port()}", access_token=console.issue_token("access", EMAIL))


@pytest.fixture
def logs():
    """Every log record of the process at DEBUG and above."""
    with collect_logs("korvanta.core") as handler:
        yield handler


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    """A tinyproxy forward proxy on 127.0.0.1, with optional basic authentication."""

    def __init__(self, folder, user=None, password=None):
        self.log = folder / "tinyproxy.log"
        self._conf = folder / "tinyproxy.conf"
        self._folder, self._auth = folder, (user, password)
        # Another process (a test run beside this one) may take the free port
        # before tinyproxy binds it: tinyproxy then ends, and another port is tried.
        for _attempt in range(3):
            if self._start(_free_port()):
                return
        raise RuntimeError(f"tinyproxy ended at once on three free ports: {self._conf.read_text()}")

    def _start(self, port):
        self.port = port
        user, password = self._auth
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "Allow 127.0.0.1", "MaxClients 20",
                 f'LogFile "{self.log}"', "LogLevel Connect", f'PidFile "{self._folder / "tinyproxy.pid"}"']
        if user:
            lines.append(f"BasicAuth {user} {password}")
        self._conf.write_text("\n".join(lines) + "\n")
        self.process = subprocess.Popen([shutil.which("tinyproxy"), "-d", "-c", str(self._conf)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"tinyproxy did not start: {self._conf.read_text()}")
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def proxy(tmp_path):
    """A running forward proxy that asks for the user "pxuser" with the password "p4ss-word"."""
    if shutil.which("tinyproxy") is None:
        pytest.skip("tinyproxy is not installed (scripts/setup.sh installs it)")
    p = Proxy(tmp_path, "pxuser", "p4ss-word")
    yield p
    p.stop()

