"""Reachability probes: TCP and HTTP on a local port, HTTP GET of a remote address."""
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fakes.worker import self_signed
from korvantacore import port_bridge
from korvantacore.port_bridge import TCPTunnel

RAW = {
    "closes at once": b"",
    "not http": b"SSH-2.0-OpenSSH\r\n",
    "404 with Server": b"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n",
    "lower-case content-type only": b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n",
    "302 with Content-Length": b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
    "500 with Content-Type": b"HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\n\r\n",
}


@pytest.mark.parametrize("reply, tcp, http", [
    (None, False, False),
    ("closes at once", True, False),
    ("not http", True, False),
    ("404 with Server", True, True),
    ("lower-case content-type only", True, False),
    ("302 with Content-Length", True, True),
    ("500 with Content-Type", True, True),
])
def test_local_probes(raw_server, closed_port, reply, tcp, http):
    port = closed_port if reply is None else raw_server(RAW[reply]).port
    assert TCPTunnel.test_tcp_connection_on_port(port) is tcp
    assert TCPTunnel.test_http_connection_on_port(port) is http
    t = TCPTunnel("svc", "i-1", "h", "/k", 1, port)
    assert (t.test_tcp_connection(), t.test_http_connection()) == (tcp, http)


def test_local_http_probe_ignores_proxies_of_the_environment(raw_server, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:1")
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:1")
    assert TCPTunnel.test_http_connection_on_port(raw_server(RAW["404 with Server"]).port) is True


@pytest.mark.parametrize("call, name", [
    (lambda: TCPTunnel.test_tcp_connection_on_port("80"), "local_port"),
    (lambda: TCPTunnel.test_tcp_connection_on_port(True), "local_port"),
    (lambda: TCPTunnel.test_http_connection_on_port(None), "local_port"),
    (lambda: TCPTunnel.test_remote_http_connection(b"http://x/"), "http_url"),
    (lambda: TCPTunnel.test_remote_http_connection("http://x/", headers=[("a", "b")]), "headers"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=name):
        call()


class Site:
    """A loopback web site: /<status> answers that status; /redirect sends 302 to /200. Records each request."""

    def __init__(self, tls_folder=None):
        requests_seen = self.requests = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                requests_seen.append((self.path, dict(self.headers)))
                if self.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "/200")
                else:
                    self.send_response(int(self.path.strip("/")))
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if tls_folder is not None:
            cert, key = self_signed(tls_folder)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site():
    s = Site()
    yield s
    s.close()


@pytest.fixture
def proxy_settings(monkeypatch):
    """proxy_settings(proxies, verify): what the settings give the remote probe."""

    def use(proxies=None, verify=True):
        monkeypatch.setattr(port_bridge.base_settings_glbl, "get_requests_proxy_settings", lambda: (proxies, verify))

    use()
    return use


@pytest.mark.parametrize("path, answered", [
    ("/200", True), ("/401", True), ("/403", False), ("/404", False), ("/500", False), ("/redirect", True)])
def test_remote_probe_statuses(site, proxy_settings, path, answered):
    assert TCPTunnel.test_remote_http_connection(site.url(path)) is answered


def test_remote_probe_headers(site, proxy_settings):
    assert TCPTunnel.test_remote_http_connection(site.url("/200"))
    assert TCPTunnel.test_remote_http_connection(site.url("/200"), headers={"Authorization": "Bearer t", "X-A": "1"})
    (_, plain), (_, given) = site.requests
    assert "Authorization" not in plain and "X-A" not in plain
    assert given["Authorization"] == "Bearer t" and given["X-A"] == "1"


def test_remote_probe_failures_are_false(site, proxy_settings, closed_port, monkeypatch):
    assert TCPTunnel.test_remote_http_connection(f"http://127.0.0.1:{closed_port}/") is False
    assert TCPTunnel.test_remote_http_connection("not an address") is False
    proxy_settings({"http": f"http://127.0.0.1:{closed_port}", "https": f"http://127.0.0.1:{closed_port}"})
    assert TCPTunnel.test_remote_http_connection(site.url("/200")) is False

    def broken():
        raise OSError("settings unreadable")

    monkeypatch.setattr(port_bridge.base_settings_glbl, "get_requests_proxy_settings", broken)
    assert TCPTunnel.test_remote_http_connection(site.url("/200")) is False


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize("verify, answered", [(False, True), (True, False)])
def test_remote_probe_self_signed(tmp_path, proxy_settings, verify, answered):
    s = Site(tls_folder=tmp_path)
    try:
        proxy_settings(None, verify)
        assert TCPTunnel.test_remote_http_connection(s.url("/401")) is answered
    finally:
        s.close()
