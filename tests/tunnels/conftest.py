"""Fixtures of the tunnel tests.

A real OpenSSH server on loopback (session-wide): sshd on a free port of
127.0.0.1 with its host key, the user key of the login "ubuntu" and its
configuration in a temporary folder. An `ssh` wrapper, first on PATH during a
test, adds that port, a temporary known-hosts file and no user configuration,
so the forwards' own argument lists reach it unchanged.

Behind forwards: a loopback HTTP server, a listener that closes every
connection at once, and a port where nothing listens.
"""
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from tunnel_support import RawServer, accepts, free_port, ssh_children, wait_until  # noqa: E402

SSHD = "/usr/sbin/sshd"


@pytest.fixture(scope="session")
def sshd():
    """(port, user key path, folder) of a loopback sshd accepting the login "ubuntu" with that key."""
    if not os.path.exists(SSHD) or shutil.which("ssh") is None:
        pytest.skip("OpenSSH (openssh-server) is not installed: run scripts/setup.sh")
    try:
        import pwd

        pwd.getpwnam("ubuntu")
    except KeyError:
        pytest.skip('the login "ubuntu" does not exist: run scripts/setup.sh')
    if os.geteuid() != 0:
        pytest.skip("sshd must start as root to log in another user")
    # sshd reads the authorized keys as the login user: a folder it may enter.
    folder = Path(tempfile.mkdtemp(prefix="kvt-sshd-"))
    folder.chmod(0o755)
    for name, kind in (("host_key", "ed25519"), ("user_key", "ed25519")):
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", str(folder / name)], check=True)
    keys = folder / "authorized_keys"
    shutil.copy(folder / "user_key.pub", keys)
    keys.chmod(0o644)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    port = free_port()
    config = folder / "sshd_config"
    config.write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder / 'host_key'}\n"
        f"AuthorizedKeysFile {keys}\nStrictModes no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nUsePAM no\nAllowUsers ubuntu\nAllowTcpForwarding yes\n"
        f"PidFile {folder / 'sshd.pid'}\nLogLevel ERROR\n"
    )
    proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdout=subprocess.DEVNULL,
                            stderr=open(folder / "sshd.log", "wb"))
    if not wait_until(lambda: accepts(port)):
        proc.kill()
        pytest.fail("sshd did not start: " + (folder / "sshd.log").read_text())
    yield SimpleNamespace(port=port, key=str(folder / "user_key"), folder=folder)
    proc.terminate()
    proc.wait(10)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def ssh_path(sshd, tmp_path, monkeypatch):
    """PATH with the `ssh` wrapper of the test sshd first; returns the wrapper's folder."""
    folder = tmp_path / "bin"
    folder.mkdir()
    wrapper = folder / "ssh"
    wrapper.write_text(
        "#!/bin/sh\n"
        f'exec {shutil.which("ssh")} -F /dev/null -p {sshd.port} '
        f'-o UserKnownHostsFile={tmp_path / "known_hosts"} -o BatchMode=yes -o ConnectTimeout=5 -o LogLevel=ERROR "$@"\n'
    )
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return folder


class _Page(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, body: bytes):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        size = int(self.path.strip("/") or 0)
        self._answer(b"x" * size if size else b"hello through the tunnel")

    do_HEAD = do_GET


@pytest.fixture(scope="session")
def http_service():
    """Port of a loopback HTTP server: GET /<n> answers n bytes, / a greeting."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Page)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def raw_server():
    """raw_server(reply) -> RawServer; all closed after the test."""
    made = []

    def make(reply: bytes) -> RawServer:
        made.append(RawServer(reply))
        return made[-1]

    yield make
    for s in made:
        s.close()


@pytest.fixture
def closed_port():
    return free_port()


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in list(self.records) if level is None or r.levelname == level]


@pytest.fixture
def logs():
    """Every record of the core logger, from DEBUG up."""
    handler = _Collect()
    logger = logging.getLogger("korvanta.core")
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def tunnels():
    """The tunnels a test makes through `make(...)`; every one is disconnected after the test."""
    from korvantacore.port_bridge import TCPTunnel

    made = []

    def make(**kw):
        kw.setdefault("svc_name", "svc")
        kw.setdefault("instance_id", "i-1")
        kw.setdefault("host_dns", "127.0.0.1")
        t = TCPTunnel(**kw)
        made.append(t)
        return t

    yield make
    for t in made:
        t.disconnect()
    wait_until(lambda: not ssh_children(), timeout=5)

