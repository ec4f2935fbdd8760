"""A fake HTTP proxy on 127.0.0.1.

Every CONNECT is recorded (target "host:port" and the Proxy-Authorization
header) and tunnelled to 127.0.0.1:`target_port`, whatever host it names, so a
client can reach a fake service under any host name. Plain HTTP requests in
absolute form ("GET http://host:port/path HTTP/1.1") are recorded as well
(method, address, Proxy-Authorization) and forwarded to the same port in
origin form, one after the other on a kept-alive connection.

    with ConnectProxy(target_port=worker.port) as proxy:
        ...  # proxy.port; proxy.connects -> [Connect(target, authorization)]
             # proxy.forwards -> [Forward(method, url, authorization)]
"""
from __future__ import annotations

import socket
import threading
import urllib.parse
from dataclasses import dataclass
from typing import Optional

from fakes.waiting import lag


@dataclass
class Connect:
    target: str
    authorization: Optional[str]


@dataclass
class Forward:
    method: str
    url: str
    authorization: Optional[str]


_HOP_HEADERS = ("proxy-authorization", "proxy-connection")


def _pump(src: socket.socket, dst: socket.socket) -> None:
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


class ConnectProxy:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.connects: list[Connect] = []
        self.forwards: list[Forward] = []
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
        head, rest = self._read_head(client, b"")
        if head is None:
            client.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        if method.upper() != "CONNECT":
            self._forward(client, head, rest)
            return
        auth = next((ln.split(":", 1)[1].strip() for ln in lines[1:] if ln.lower().startswith("proxy-authorization:")),
                    None)
        lag()
        self.connects.append(Connect(target, auth))
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=_pump, args=(upstream, client), daemon=True).start()
        _pump(client, upstream)

    @staticmethod
    def _read_head(sock: socket.socket, buf: bytes) -> tuple[Optional[bytes], bytes]:
        """(request head without its blank line, bytes after it); (None, b"") at the end."""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        return head, rest

    def _forward(self, client: socket.socket, head: bytes, rest: bytes) -> None:
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        threading.Thread(target=_pump, args=(upstream, client), daemon=True).start()
        try:
            while head is not None:
                lines = head.decode("latin-1").split("\r\n")
                method, url, version = lines[0].split(" ")
                parts = urllib.parse.urlsplit(url)
                origin = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
                headers = [ln for ln in lines[1:] if ln.split(":", 1)[0].strip().lower() not in _HOP_HEADERS]
                auth = next((ln.split(":", 1)[1].strip() for ln in lines[1:]
                             if ln.lower().startswith("proxy-authorization:")), None)
                lag()
                self.forwards.append(Forward(method, url, auth))
                length = next((int(ln.split(":", 1)[1]) for ln in headers if ln.lower().startswith("content-length:")),
                              0)
                upstream.sendall("\r\n".join([f"{method} {origin} {version}", *headers]).encode("latin-1")
                                 + b"\r\n\r\n")
                while length > 0:
                    if not rest:
                        rest = client.recv(min(length, 1 << 20))
                        if not rest:
                            return
                    piece, rest = rest[:length], rest[length:]
                    upstream.sendall(piece)
                    length -= len(piece)
                head, rest = self._read_head(client, rest)
        except OSError:
            pass
        finally:
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass
