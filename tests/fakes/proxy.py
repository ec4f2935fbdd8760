"""A fake HTTP CONNECT proxy on 127.0.0.1.

Every CONNECT is recorded (target "host:port" and the Proxy-Authorization
header) and tunnelled to 127.0.0.1:`target_port`, whatever host it names, so a
client can reach a fake service under any host name.

    with ConnectProxy(target_port=worker.port) as proxy:
        ...  # proxy.port; proxy.connects -> [Connect(target, authorization)]
"""
from __future__ import annotations

import socket
import threading
from dataclasses import dataclass
from typing import Optional


@dataclass
class Connect:
    target: str
    authorization: Optional[str]


class ConnectProxy:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.connects: list[Connect] = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._closing = False
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def port(self) -> int:
        return self._sock.getsockname()[1]

    def __enter__(self) -> "ConnectProxy":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._closing = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)

    def _accept(self) -> None:
        while not self._closing:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client: socket.socket) -> None:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        auth = next((ln.split(":", 1)[1].strip() for ln in lines[1:] if ln.lower().startswith("proxy-authorization:")),
                    None)
        self.connects.append(Connect(target, auth))
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(src: socket.socket, dst: socket.socket) -> None:
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
