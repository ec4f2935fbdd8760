"""SSH port forwards: the ssh arguments and their log line, data through a real forward, stop and restart."""
import logging
import os
import signal
import subprocess
import sys

import pytest
import requests

from korvantacore.port_bridge import TCPTunnel
from processes import ended, group
from tunnel_support import accepts, free_port, ssh_children, wait_until

BASE = ["ssh", "-N", "-C", "-L", "8001:localhost:9000", "ubuntu@worker.test", "-o",
        "StrictHostKeyChecking=accept-new", "-i", "/keys/id"]


class Settings:
    """The settings a tunnel reads: the proxy switch, the ssh proxy text and the proxy password."""

    def __init__(self, enabled=False, text=None, pwd=None):
        self.proxy_enabled, self.text, self.network__proxy_pwd = enabled, text, pwd

    def get_proxy_conf_for_ssh(self):
        return self.text


def make(**kw):
    args = dict(svc_name="jupyter_lab", instance_id="i-1", host_dns="worker.test", key_path="/keys/id",
                remote_port=9000, local_port=8001)
    args.update(kw)
    return TCPTunnel(**args)


@pytest.mark.parametrize("compress, settings, extra", [
    (True, Settings(), []),
    (False, Settings(), None),
    (True, Settings(True, None), []),
    (True, Settings(True, ""), []),
    (True, Settings(False, "-o ProxyJump=jump"), []),
    (True, Settings(True, '-o "ProxyCommand=nc -X connect -x proxy.corp:3128 %h %p"'),
     ["-o", "ProxyCommand=nc -X connect -x proxy.corp:3128 %h %p"]),
    (True, Settings(True, "-o 'ProxyJump=a b' -J  c"), ["-o", "ProxyJump=a b", "-J", "c"]),
])
def test_ssh_arguments(monkeypatch, compress, settings, extra):
    monkeypatch.setattr(TCPTunnel, "base_settings", settings)
    t = make(compress=compress)
    expected = BASE + (extra or []) if extra is not None else [a for a in BASE if a != "-C"]
    assert t.ssh_args == expected
    assert t.ssh_conn_str == " ".join(expected)
    assert list(vars(t))[:17] == [
        "ssh_proc", "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port", "keep_alive",
        "keep_alive_thread_working", "open_browser", "ssh_args", "ssh_conn_str", "is_http_connection",
        "healthy_connection", "start_disconnect", "std_out", "std_err"]
    assert (t.ssh_proc, t.keep_alive, t.keep_alive_thread_working, t.open_browser) == (None, True, False, False)
    assert (t.is_http_connection, t.healthy_connection, t.start_disconnect, t.std_out, t.std_err) == (
        None, None, False, b"", b"")


@pytest.mark.parametrize("name, value", [
    ("svc_name", None), ("instance_id", 1), ("host_dns", b"h"), ("key_path", None),
    ("remote_port", "9000"), ("local_port", True), ("local_port", 8001.0),
])
def test_argument_types(name, value):
    with pytest.raises(TypeError, match=name):
        make(**{name: value})


def test_proxy_password_is_masked(monkeypatch, logs, tmp_path):
    from korvantacore.base_settings import CoreConf

    home = tmp_path / "home"
    (home / ".korvanta").mkdir(parents=True)
    (home / ".korvanta" / "core.conf").write_text(
        "[network]\nproxy_host = proxy.corp\nproxy_port = 3128\nproxy_user = bob\nproxy_pwd = p@ss:w0rd\n")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(TCPTunnel, "base_settings", CoreConf())
    t = make()
    proxy_arg = t.ssh_args[-1]
    assert proxy_arg == "ProxyCommand=nc -X connect -x bob:p%40ss%3Aw0rd@proxy.corp:3128 %h %p"
    line = logs.messages("DEBUG")[-1]
    assert line == "Opening SStunnel using command:" + t.ssh_conn_str
    assert "p@ss" not in line and "p%40ss" not in line and "w0rd" not in line
    assert "-x bob:********@proxy.corp:3128" in line
    # a custom ssh text carrying the password as typed is masked too
    monkeypatch.setattr(TCPTunnel, "base_settings", Settings(True, "-o ProxyCommand='corkscrew p 1 %h %p s3cr3t'",
                                                             "s3cr3t"))
    t = make()
    assert t.ssh_args[-1].endswith("s3cr3t") and "s3cr3t" not in t.ssh_conn_str


def test_data_through_a_forward(ssh_path, sshd, http_service, tunnels, logs):
    port = free_port()
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=port, keep_alive=False)
    t.connect()
    assert wait_until(lambda: accepts(port)), t.std_err
    assert requests.get(f"http://localhost:{port}/", timeout=5).text == "hello through the tunnel"
    assert requests.get(f"http://localhost:{port}/100000", timeout=5).content == b"x" * 100000
    child = t.ssh_proc
    assert child.poll() is None and ssh_children() == [child.pid]
    t.disconnect()
    assert wait_until(lambda: child.poll() is not None) and child.returncode == -signal.SIGKILL
    assert wait_until(lambda: "Stopped TCP tunnel. std_out: std_err:" in logs.messages("DEBUG"))
    assert not accepts(port)
    assert logs.messages("DEBUG")[1:3] == ["Connecting to TCP tunnel", "Stopped TCP tunnel. std_out: std_err:"]


def test_disconnect_before_connect_twice_and_reconnect(ssh_path, sshd, http_service, tunnels, logs):
    port = free_port()
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=port, keep_alive=False)
    t.disconnect()
    t.disconnect()
    assert t.start_disconnect is True and t.ssh_proc is None and logs.messages()[1:] == []
    t.connect()
    assert t.start_disconnect is False
    assert wait_until(lambda: accepts(port)), t.std_err
    first = t.ssh_proc
    t.disconnect()
    assert wait_until(lambda: first.poll() is not None and not accepts(port))
    t.disconnect()  # the child has ended: nothing happens, nothing is logged
    assert "Could not disconnect tcp tunnel" not in logs.messages()
    assert wait_until(lambda: "Stopped TCP tunnel. std_out: std_err:" in logs.messages())
    t.connect()
    assert wait_until(lambda: accepts(port)) and t.ssh_proc is not first
    t.disconnect()
    assert wait_until(lambda: not ssh_children())


# A proxy command that outlives ssh: neither the end of its input nor its output's (ssh gone) ends it, only the
# connection's end does (nc without -N does so while the server sends nothing).
_RELAY = """
import os, socket, sys, threading
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))

def up():
    while data := os.read(0, 65536):
        s.sendall(data)

threading.Thread(target=up, daemon=True).start()
while data := s.recv(65536):
    try:
        os.write(1, data)
    except OSError:
        pass
"""


@pytest.mark.parametrize("stop", ["disconnect", "keep-alive restart"])
def test_a_stop_ends_the_proxy_command_too(ssh_path, sshd, http_service, tunnels, tmp_path, monkeypatch, stop):
    from korvantacore.base_terms import CoreDef

    relay = tmp_path / "relay.py"
    relay.write_text(_RELAY)
    monkeypatch.setattr(TCPTunnel, "base_settings",
                        Settings(True, f'-o "ProxyCommand={sys.executable} {relay} %h %p"'))
    monkeypatch.setattr(CoreDef, "TEST_TUNNEL_CONNECTION_SEC", 0.2)
    port = free_port()
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=port, keep_alive=stop != "disconnect")
    t.connect()
    assert wait_until(lambda: accepts(port)), t.std_err
    first = t.ssh_proc
    assert wait_until(lambda: len(group(first.pid)) == 2), group(first.pid)  # ssh and its proxy command
    if stop == "disconnect":
        t.disconnect()
    else:
        monkeypatch.setattr(TCPTunnel, "test_tcp_connection", lambda self: False)  # a probe that fails
        assert wait_until(lambda: t.ssh_proc is not first)
    assert wait_until(lambda: not group(first.pid), timeout=10), group(first.pid)


def test_failed_login_ends_the_child(ssh_path, tunnels, tmp_path, logs):
    key = tmp_path / "nokey"
    t = tunnels(key_path=str(key), remote_port=1, local_port=free_port(), keep_alive=False)
    t.connect()
    assert wait_until(lambda: t.ssh_proc is not None and t.ssh_proc.poll() is not None)
    assert wait_until(lambda: t.std_err != b"")
    assert b"Permission denied" in t.std_err
    # the tunnel's thread words the stop after it keeps the child's std_err
    assert wait_until(lambda: any(m.startswith("Stopped TCP tunnel. std_out: std_err:") and "Permission denied" in m
                                  for m in logs.messages("DEBUG")))


@pytest.mark.parametrize("keep_alive", [False, True])
def test_connect_disconnect_stress_leaves_no_child(ssh_path, sshd, http_service, tunnels, monkeypatch, keep_alive):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "TEST_TUNNEL_CONNECTION_SEC", 0)
    t = tunnels(key_path=sshd.key, remote_port=http_service, local_port=free_port(), keep_alive=keep_alive)
    for _ in range(25):
        t.connect()
        t.disconnect()
    assert wait_until(lambda: not ssh_children(), timeout=10), ssh_children()
    assert wait_until(lambda: not t.keep_alive_thread_working)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_browser_is_opened_even_when_ssh_fails(tmp_path, monkeypatch):
    import webbrowser

    record = tmp_path / "opened"
    script = tmp_path / "browser"
    script.write_text(f'#!/bin/sh\necho "$1" >> {record}\n')
    script.chmod(0o755)
    monkeypatch.setenv("BROWSER", str(script))
    monkeypatch.setattr(webbrowser, "_tryorder", None)
    monkeypatch.setattr(webbrowser, "_browsers", {})
    monkeypatch.setenv("PATH", str(tmp_path))  # no ssh at all: the worker thread fails
    t = make(local_port=8123, keep_alive=False, open_browser=True)
    t.connect()
    assert record.read_text() == "http://localhost:8123/\n"
    for thread in t._threads:
        thread.join(5)
    t.disconnect()


def test_interpreter_exits_with_a_forward_open(ssh_path, sshd, http_service, run_py):
    port = free_port()
    code = f"""
        import socket, time
        from korvantacore.port_bridge import TCPTunnel
        t = TCPTunnel("svc", "i-1", "127.0.0.1", {sshd.key!r}, {http_service}, {port})
        t.connect()
        for _ in range(500):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", {port})) == 0:
                    break
            time.sleep(0.02)
        print(t.ssh_proc.pid)
    """
    r = run_py(code, env={"PATH": os.environ["PATH"]}, timeout=60)
    assert r.rc == 0, r.err
    pid = int(r.out.split()[-1])
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                      open(f"/proc/{pid}/stat").read().split(")")[1].split()[0] == "Z")
    assert not accepts(port)


_HOLD_A_FORWARD = """
import signal, socket, sys, time
# Ctrl-C as at a terminal: a suite started in the background hands its children SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
from korvantacore.port_bridge import TCPTunnel
key, remote, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = TCPTunnel("svc", "i-1", "127.0.0.1", key, remote, port)
t.connect()
while True:
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            break
    time.sleep(0.02)
print("forwarding", t.ssh_proc.pid, flush=True)
time.sleep(120)
"""


@pytest.mark.parametrize("end, shielded", [(signal.SIGINT, False), (signal.SIGKILL, False), (signal.SIGKILL, True)],
                         ids=["Ctrl-C", "killed", "killed, ssh under a shell that ignores SIGTERM"])
def test_the_forward_ends_with_the_interpreter_that_opened_it(ssh_path, sshd, http_service, tmp_path, end,
                                                              shielded):
    """A script holding a forward (with its keep-alive) ends by Ctrl-C (its exit handlers run) or SIGKILL
    (nothing of it runs): the ssh child, all its process group and the local port go with it. The group goes
    also when what the script started outlives SIGTERM."""
    path = os.environ["PATH"]
    ssh_pid_file = tmp_path / "ssh.pid"
    if shielded:
        shell = tmp_path / "shielded"
        shell.mkdir()
        (shell / "ssh").write_text(f"#!/bin/sh\ntrap '' TERM\n{ssh_path / 'ssh'} \"$@\" &\n"
                                   f"echo $! > {ssh_pid_file}\nwait\n")
        (shell / "ssh").chmod(0o755)
        path = f"{shell}{os.pathsep}{path}"
    port = free_port()
    script = subprocess.Popen([sys.executable, "-c", _HOLD_A_FORWARD, sshd.key, str(http_service), str(port)],
                              env=dict(os.environ, PATH=path), stdout=subprocess.PIPE, text=True)
    try:
        for line in script.stdout:
            if line.startswith("forwarding "):
                break
        else:
            pytest.fail("the script ended before its forward ran")
        child = int(line.split()[1])
        ssh = int(ssh_pid_file.read_text()) if shielded else child
        assert group(child), "the ssh child leads no process group of its own"
        script.send_signal(end)
        script.wait(timeout=30)
        assert wait_until(lambda: ended(ssh) and not group(child), timeout=30), group(child)
        assert wait_until(lambda: not accepts(port), timeout=10)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        script.stdout.close()


class Child:
    """A child handle whose kill is recorded, or fails."""

    def __init__(self, fails=False):
        self.kills, self.fails = 0, fails

    def kill(self):
        self.kills += 1
        if self.fails:
            raise OSError("no such process")


def test_failed_disconnect_is_logged_not_raised(logs):
    t = make(keep_alive=False)
    t.ssh_proc = Child(fails=True)
    t.disconnect()
    (record,) = [r for r in logs.records if r.getMessage() == "Could not disconnect tcp tunnel"]
    assert record.levelname == "DEBUG" and record.exc_info[0] is OSError
    assert t.start_disconnect is True


def test_destruction_disconnects():
    import gc

    child = Child()
    t = make(keep_alive=False)
    t.ssh_proc = child
    del t
    gc.collect()
    assert child.kills == 1
