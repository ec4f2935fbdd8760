"""A loopback HTTP server that trickles its reply: every request is answered
with a valid reply sent one byte at a time, a pause between bytes, so that a
client's per-read time-out never fires while the whole reply takes far longer.

    with DripServer(b'{"a": 1}', interval=0.5) as server:
        server.url                        # "http://127.0.0.1:<port>"

Leaving the block stops every reply at once.
"""
from __future__ import annotations

import socket
import threading


class DripServer:
    def __init__(self, body: bytes, interval: float = 0.5, content_type: str = "application/json"):
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n")
        self.reply = head.encode() + body
        self.interval = interval
        self.stopped = threading.Event()
        self.threads: list[threading.Thread] = []

    def __enter__(self) -> DripServer:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self._start(self._accept)
        return self

    def __exit__(self, *exc) -> None:
        self.stopped.set()
        for t in self.threads:
            t.join(5)
        self.listener.close()

    def _start(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def _accept(self) -> None:
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self._start(self._drip, conn)

    def _drip(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(5)
            received = b""
            try:
                while b"\r\n\r\n" not in received:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    received += chunk
                for i in range(len(self.reply)):
                    if self.stopped.wait(self.interval):
                        return
                    conn.sendall(self.reply[i:i + 1])
            except OSError:
                return
