"""The forward registry of a client and its local ports."""
import socket
from types import SimpleNamespace

import pytest

from korvantacore import port_bridge
from korvantacore.base_terms import CoreDef
from korvantacore.port_bridge import TCPTunnel, TCPTunnelManager


class Bridge:
    """A forward as the manager sees it; counts its disconnects."""

    def __init__(self, instance_id, svc_name, local_port):
        self.instance_id, self.svc_name, self.local_port = instance_id, svc_name, local_port
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1


@pytest.fixture
def manager():
    m = TCPTunnelManager(dark_mode=False)
    a, b, c = Bridge("a1", "vscode", 1), Bridge("a1", "vscode", 2), Bridge("b2", "mlflow", 3)
    m.port_bridge_list.extend([a, b, c])
    return m, a, b, c


def test_new_manager(logs):
    m = TCPTunnelManager()
    assert vars(m) == {"port_bridge_list": [], "dark_mode": True}
    assert TCPTunnelManager.SELF_STARTING_SERVICES == ["sparkui", "daskui", "streamlit"]
    m.disconnect_all_port_bridges()
    assert logs.records == []


def test_remove_first_match_only(manager, logs):
    m, a, b, c = manager
    m.remove_port_bridge("a1", "mlflow")
    assert m.port_bridge_list == [a, b, c] and logs.records == []
    m.remove_port_bridge("a1", "vscode")
    assert m.port_bridge_list == [b, c] and (a.disconnects, b.disconnects) == (1, 0)
    assert logs.messages("DEBUG") == ["Removed tcp tunnel for instance id: a1"]


def test_disconnect_all_of_one_worker(manager, logs):
    m, a, b, c = manager
    m.disconnect_all_port_bridges("a1")
    assert [x.disconnects for x in (a, b, c)] == [1, 1, 0] and m.port_bridge_list == [a, b, c]
    assert logs.messages("DEBUG") == ["Disconnecting tcp tunnel for vscode"] * 2
    m.disconnect_all_port_bridges()
    assert [x.disconnects for x in (a, b, c)] == [2, 2, 1]


def test_singleton_rule(manager):
    m, a, b, c = manager
    assert m._kill_existing_tunnel_for_singleton_svc("vscode", SimpleNamespace(instance_id="a1")) == 2
    assert (a.disconnects, b.disconnects, c.disconnects) == (1, 1, 0) and len(m.port_bridge_list) == 3
    assert m._kill_existing_tunnel_for_singleton_svc("vscode", SimpleNamespace(instance_id="zz")) == -1


@pytest.mark.parametrize("call, name", [
    (lambda m: m.remove_port_bridge(1, "x"), "instance_id"),
    (lambda m: m.remove_port_bridge("a", None), "svc_name"),
    (lambda m: m.disconnect_all_port_bridges(5), "instance_id"),
    (lambda m: m.add_port_bridge("s", "i", "h", "k", 1, "2"), "local_port"),
    (lambda m: TCPTunnelManager._port_already_used("80"), "port"),
    (lambda m: TCPTunnelManager._find_port(None), "svc_name"),
    (lambda m: m.start_known_service(None, None), "svc_name"),
    (lambda m: m.stop_known_service(1, None), "svc_name"),
])
def test_argument_types(call, name):
    m = TCPTunnelManager()
    with pytest.raises(TypeError, match=name):
        call(m)
    assert m.port_bridge_list == []


def test_add_port_bridge_connects_and_registers(monkeypatch):
    calls = []
    monkeypatch.setattr(TCPTunnel, "connect", lambda self: calls.append(self))
    m = TCPTunnelManager()
    m.add_port_bridge("vscode", "a1", "h", "/k", 8080, 8081, keep_alive=False, compress=False)
    (t,) = m.port_bridge_list
    assert calls == [t] and (t.local_port, t.remote_port, t.keep_alive) == (8081, 8080, False)
    assert "-C" not in t.ssh_args


@pytest.fixture
def listening():
    """listening(n): n consecutive loopback ports that accept connections, then a free one; returns the first."""
    socks = []

    def make(n):
        for _ in range(50):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                start = probe.getsockname()[1]
            if start + n >= 65535:
                continue
            try:
                for p in range(start, start + n):
                    socks.append(socket.create_server(("127.0.0.1", p)))
                return start
            except OSError:
                while socks:
                    socks.pop().close()
        raise RuntimeError("no run of free ports")

    yield make
    for s in socks:
        s.close()


@pytest.mark.serial  # the free ports it counts on may be taken by tests beside it
def test_find_port_and_used_names(listening, monkeypatch):
    start = listening(2)
    monkeypatch.setattr(CoreDef, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": start, "mlflow": start + 1,
                                                           "vscode": start + 2})
    assert TCPTunnelManager._find_port("jupyter_lab") == start + 2
    assert TCPTunnelManager._port_already_used(start) is True
    assert TCPTunnelManager.get_used_port_service_names() == ["jupyter_lab", "mlflow"]
    with pytest.raises(KeyError, match="JupyterLab"):
        TCPTunnelManager._find_port("JupyterLab")


def test_find_port_exhausted(monkeypatch):
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda port: True))
    with pytest.raises(ConnectionError, match="^Could not find a suitable local port in range 9000 - 9100$"):
        TCPTunnelManager._find_port("jupyter_lab")
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda port: False))
    assert TCPTunnelManager.get_used_port_service_names() == []


@pytest.mark.parametrize("name, port", [("JupyterLab", 8888), ("MLflow-server", 5000)])
def test_default_port(name, port):
    assert TCPTunnelManager.get_default_port(name) == port


def test_default_port_unknown():
    with pytest.raises(NotImplementedError, match="^Unknown service vscode$"):
        TCPTunnelManager.get_default_port("VSCode")


def test_stop_known_service_always_raises():
    with pytest.raises(NotImplementedError):
        TCPTunnelManager().stop_known_service("vscode", None)


def test_uses_module_names_at_call_time(monkeypatch):
    made = []
    monkeypatch.setattr(port_bridge, "TCPTunnel", lambda **kw: made.append(kw) or SimpleNamespace(connect=lambda: 0))
    TCPTunnelManager().add_port_bridge("s", "i", "h", "k", 1, 2)
    assert made[0]["svc_name"] == "s" and list(made[0]) == [
        "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port", "keep_alive",
        "open_browser", "compress"]
