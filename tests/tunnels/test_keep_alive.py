"""The keep-alive loop of a forward, on a virtual clock, and a real restart through the loopback sshd."""
import os
import signal
from datetime import datetime, timedelta

import pytest

from korvantacore import port_bridge
from korvantacore.port_bridge import TCPTunnel
from tunnel_support import accepts, free_port, ssh_children, wait_until


class Script:
    """Drives one loop: probes answer from scripts, waits advance a virtual clock, restarts are counted.

    `tcp(cycle)` and `http(n)` give the probes' answers; `stop_after` waits of a cycle, the tunnel is
    disconnected (None: never).
    """

    def __init__(self, monkeypatch, tcp=lambda cycle: True, http=lambda n: True, stop_after=None,
                 restart_seconds=0):
        self.tcp, self.http, self.stop_after, self.restart_seconds = tcp, http, stop_after, restart_seconds
        self.at = datetime(2024, 1, 1)
        self.waits, self.http_cycles, self.restarts, self.kills = [], [], 0, 0
        self.cycle = 0
        self.stopping = False
        script = self

        class Clock(datetime):
            @classmethod
            def now(cls, tz=None):
                return script.at

        monkeypatch.setattr(port_bridge, "datetime", Clock)
        self.t = TCPTunnel("svc-a", "i-1", "h", "/k", 1, 2)
        self.t._wakeup = self
        self.t.test_tcp_connection = self._tcp
        self.t.test_http_connection = self._http
        self.t._connect_worker = self._restart
        self.t.ssh_proc = self

    # the tunnel's wake-up event
    def wait(self, seconds):
        self.waits.append(seconds)
        self.at += timedelta(seconds=seconds)
        if self.stop_after is not None and self.cycle >= self.stop_after:
            self.stop()

    def stop(self):
        self.stopping = True
        self.t.disconnect()
        self.stopping = False

    def set(self):
        pass

    # the child: kills of the loop are counted (not those of the stop)
    def kill(self):
        self.kills += not self.stopping

    def _tcp(self):
        self.cycle += 1
        return self.tcp(self.cycle)

    def _http(self):
        self.http_cycles.append(self.cycle)
        return self.http(len(self.http_cycles))

    def _restart(self):
        self.restarts += 1
        self.at += timedelta(seconds=self.restart_seconds)


def test_http_service(monkeypatch, logs):
    s = Script(monkeypatch, stop_after=20)
    s.t._keep_alive_async()
    assert s.http_cycles == [0, 7, 13, 19]  # 0: the first probe, after 3 s
    assert s.waits == [3] + [5] * 20
    assert logs.messages("DEBUG").count("HTTP connection detected") == 1
    assert s.t.keep_alive_thread_working is False and s.t.healthy_connection is True
    assert s.restarts == 0 and s.kills == 0


def test_not_http_only_tcp(monkeypatch, logs):
    s = Script(monkeypatch, http=lambda n: False, stop_after=10)
    s.t._keep_alive_async()
    assert s.http_cycles == [0] and s.t.is_http_connection is False
    assert "HTTP connection detected" not in logs.messages()


def test_earlier_answer_skips_first_probe(monkeypatch):
    s = Script(monkeypatch, stop_after=3)
    s.t.is_http_connection = False
    s.t._keep_alive_async()
    assert s.http_cycles == [] and s.waits == [5, 5, 5]


def test_http_probe_comes_with_next_healthy_tcp_after_failures(monkeypatch):
    s = Script(monkeypatch, tcp=lambda c: c not in (6, 7, 8), stop_after=12)
    s.t.is_http_connection = True
    s.t._keep_alive_async()
    assert s.http_cycles == [9] and s.restarts == 3 and s.kills == 3


def test_never_healthy_restarts_without_end(monkeypatch, logs):
    s = Script(monkeypatch, tcp=lambda c: False, stop_after=60, restart_seconds=10)
    s.t.is_http_connection = False
    s.t._keep_alive_async()
    assert s.restarts == 60 and s.kills == 60
    assert logs.messages("DEBUG").count("Connection issue detected") == 60
    assert not any(m.startswith("Cannot reconnect") for m in logs.messages())


def test_gives_up_after_two_minutes(monkeypatch, logs):
    s = Script(monkeypatch, tcp=lambda c: c == 1)
    s.t.is_http_connection = False
    s.t._keep_alive_async()
    # healthy at 0 s; unhealthy cycles every 5 s; the test at 125 s gives up
    assert s.restarts == 25 and len(s.waits) == 25
    assert logs.messages("DEBUG")[-1] == "Cannot reconnect tcp tunnel svc-a for 120 seconds. Giving up"
    assert s.t.keep_alive_thread_working is True


def test_disconnect_while_a_probe_fails(monkeypatch):
    s = Script(monkeypatch, stop_after=None)

    def failing_after_stop(cycle):
        s.stop()
        return False

    s.tcp = failing_after_stop
    s.t.is_http_connection = False
    s.t._keep_alive_async()
    assert s.kills == 1 and s.restarts == 0 and s.waits == [5]
    assert s.t.keep_alive_thread_working is False


def test_restart_of_a_killed_child_and_stop(ssh_path, sshd, http_service, tunnels, monkeypatch, logs):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "TEST_TUNNEL_CONNECTION_SEC", 0.1)
    port = free_port()
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=port)
    t.connect()
    assert wait_until(lambda: t.keep_alive_thread_working, timeout=15)
    assert t.is_http_connection is True and "HTTP connection detected" in logs.messages()
    first = t.ssh_proc
    os.kill(first.pid, signal.SIGKILL)
    assert wait_until(lambda: t.ssh_proc is not first and accepts(port), timeout=15)
    assert "Connection issue detected" in logs.messages()
    t.disconnect()
    assert wait_until(lambda: not t.keep_alive_thread_working and not ssh_children(), timeout=10)
    assert not accepts(port)


def test_keep_alive_off(ssh_path, sshd, http_service, tunnels):
    port = free_port()
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=port, keep_alive=False)
    t.connect()
    assert wait_until(lambda: accepts(port))
    assert len(t._threads) == 1
    assert (t.is_http_connection, t.healthy_connection, t.keep_alive_thread_working) == (None, None, False)
