"""1 GiB through a port forward of TCPTunnel (keep-alive on) beside a hand-started `ssh -N -L`.

A loopback sshd (as the tunnel tests start it; needs root, openssh-server and the login "ubuntu" of
scripts/setup.sh) forwards to a loopback source that sends the bytes; the client reads them through
the forward's local port. Both forwards run the same ssh with the same options; the tunnel's
keep-alive loop probes the forward meanwhile. The payload is incompressible (random blocks).

Run: python bench/bench_tunnel_forward.py [MiB]
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "tunnels"))
from tunnel_support import accepts, free_port, sshd_unavailable, start_sshd, wait_until, write_ssh_wrapper  # noqa: E402

BLOCK = os.urandom(1 << 20)


def source(total: int) -> int:
    """A loopback listener that sends `total` bytes to each connection; returns its port."""
    server = socket.create_server(("127.0.0.1", 0))

    def send(conn):
        with conn:
            left = total
            try:
                while left > 0:
                    conn.sendall(BLOCK[:min(left, len(BLOCK))])
                    left -= len(BLOCK)
            except OSError:  # the readiness probes hang up at once
                pass

    def serve():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=send, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


def read_through(port: int, total: int) -> float:
    t = time.perf_counter()
    got = 0
    with socket.create_connection(("127.0.0.1", port)) as s:
        while got < total:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    assert got == total, got
    return time.perf_counter() - t


def main():
    reason = sshd_unavailable()
    if reason:
        sys.exit(reason)
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    total = mib << 20
    server = start_sshd()
    tmp = Path(tempfile.mkdtemp())
    write_ssh_wrapper(tmp, server.port, tmp / "known_hosts")
    os.environ["PATH"] = f"{tmp}{os.pathsep}{os.environ['PATH']}"
    remote = source(total)
    from korvantacore.port_bridge import TCPTunnel

    try:
        for compress in (False, True):
            port = free_port()
            hand = subprocess.Popen(["ssh", "-N", *(["-C"] if compress else []), "-L", f"{port}:localhost:{remote}",
                                     "ubuntu@127.0.0.1", "-o", "StrictHostKeyChecking=accept-new", "-i", server.key])
            try:
                assert wait_until(lambda: accepts(port))
                t_hand = read_through(port, total)
            finally:
                hand.kill()
                hand.wait()

            port = free_port()
            tunnel = TCPTunnel("bench", "i-1", "127.0.0.1", server.key, remote, port, keep_alive=True,
                               compress=compress)
            tunnel.connect()
            try:
                assert wait_until(lambda: accepts(port))
                t_tunnel = read_through(port, total)
            finally:
                tunnel.disconnect()
            label = "with -C" if compress else "without -C"
            print(f"{mib} MiB {label}: ssh -N -L {t_hand:.2f} s ({mib / t_hand:.0f} MiB/s), "
                  f"TCPTunnel {t_tunnel:.2f} s ({mib / t_tunnel:.0f} MiB/s), ratio {t_tunnel / t_hand:.2f}x")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
