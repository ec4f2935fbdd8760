"""Helpers shared by the tunnel tests: ports, waits, the ssh children of this process, raw listeners."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

SSHD = "/usr/sbin/sshd"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=30.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


def accepts(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def ssh_children() -> list[int]:
    """Process ids of the ssh children of this process that are still running (zombies left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if comm == "ssh" and int(ppid) == os.getpid() and state != "Z":
            found.append(int(entry))
    return found


class RawServer:
    """A loopback listener that reads a request and answers `reply` bytes as they are (b"": closes at once)."""

    def __init__(self, reply: bytes):
        self.reply = reply
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                if self.reply:
                    conn.settimeout(2)
                    try:
                        conn.recv(65536)
                        conn.sendall(self.reply)
                    except OSError:
                        pass

    def close(self):
        self.sock.close()


def sshd_unavailable() -> str:
    """Why a loopback sshd cannot run here, or ""."""
    if not os.path.exists(SSHD) or shutil.which("ssh") is None:
        return "OpenSSH (openssh-server) is not installed: run scripts/setup.sh"
    import pwd

    try:
        pwd.getpwnam("ubuntu")
    except KeyError:
        return 'the login "ubuntu" does not exist: run scripts/setup.sh'
    if os.geteuid() != 0:
        return "sshd must start as root to log in another user"
    return ""


def start_sshd() -> SimpleNamespace:
    """sshd on a free port of 127.0.0.1 with keys in a new folder: port, key (of "ubuntu"), folder, stop()."""
    # sshd reads the authorized keys as the login user: a folder it may enter.
    folder = Path(tempfile.mkdtemp(prefix="kvt-sshd-"))
    folder.chmod(0o755)
    for name in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(folder / name)], check=True)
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

    def stop():
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)

    if not wait_until(lambda: accepts(port)):
        log = (folder / "sshd.log").read_text()
        stop()
        raise RuntimeError("sshd did not start: " + log)
    return SimpleNamespace(port=port, key=str(folder / "user_key"), folder=folder, stop=stop)


def write_ssh_wrapper(folder: Path, port: int, known_hosts: Path) -> Path:
    """An `ssh` in `folder` that adds the sshd's port, a known-hosts file of its own and no user configuration."""
    wrapper = folder / "ssh"
    wrapper.write_text(
        "#!/bin/sh\n"
        f'exec {shutil.which("ssh")} -F /dev/null -p {port} -o UserKnownHostsFile={known_hosts} '
        '-o BatchMode=yes -o ConnectTimeout=5 -o LogLevel=ERROR "$@"\n'
    )
    wrapper.chmod(0o755)
    return wrapper
