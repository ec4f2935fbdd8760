"""What the fake model host and app host share: an HTTP(S) server on
127.0.0.1 that records every request, reads multipart/form-data bodies part
by part (streamed, so large uploads are not held twice), answers from
per-kind scripts, and can refuse connections for a while.

Scripts: ``script(kind, *answers)`` queues answers for the next requests of
one kind ("upload", "meta", "ping"); an answer is a status code (answered
with the text "<kind> failed <code>"), a pair (status, body bytes), or a
callable ``(Received) -> answer``. After the queue is used up the host answers
as a working host does.

``refuse_connections(seconds=None)`` closes the listening socket: new
connections are refused (connections already open still get their answers)
until ``accept_connections()``, or until `seconds` have passed.
"""
from __future__ import annotations

import collections
import hashlib
import re
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional, Union

from fakes.waiting import lag

Answer = Union[int, tuple, Callable[["Received"], object]]

_CHUNK = 1 << 20


@dataclass
class Part:
    name: Optional[str]
    filename: Optional[str]
    headers: dict[str, str]
    size: int = 0
    sha256: str = ""
    data: Optional[bytes] = None  # None when the host keeps no bodies


@dataclass
class Received:
    method: str
    path: str
    query: str
    headers: dict[str, str]  # lower-case names
    parts: Optional[list[Part]] = None  # a multipart body, part by part
    body: bytes = b""  # any other body
    params: dict[str, list[str]] = field(default_factory=dict)


def _unquote_param(value: str) -> str:
    # The HTML5 form encoding requests uses for names: '"', CR and LF percent-encoded.
    return value.replace("%22", '"').replace("%0D", "\r").replace("%0A", "\n")


def _disposition(value: str) -> tuple[Optional[str], Optional[str]]:
    name = re.search(r'(?:^|;)\s*name="([^"]*)"', value)
    filename = re.search(r'(?:^|;)\s*filename="([^"]*)"', value)
    return (_unquote_param(name.group(1)) if name else None, _unquote_param(filename.group(1)) if filename else None)


def read_multipart(rfile, length: int, boundary: str, keep_data: bool = True) -> list[Part]:
    """Parts of a multipart/form-data body of `length` bytes, read in chunks."""
    left = length

    def more() -> bytes:
        nonlocal left
        if left <= 0:
            return b""
        chunk = rfile.read(min(_CHUNK, left))
        left -= len(chunk)
        if not chunk:
            raise ValueError("body ended early")
        return chunk

    opening = b"--" + boundary.encode("latin-1")
    delimiter = b"\r\n" + opening
    buf = b""
    while len(buf) < len(opening) + 2:
        buf += more()
    if not buf.startswith(opening + b"\r\n"):
        raise ValueError("body does not start with the boundary")
    buf = buf[len(opening) + 2:]
    parts: list[Part] = []
    while True:
        while b"\r\n\r\n" not in buf:
            buf += more()
        head, buf = buf.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.decode("utf-8").split("\r\n"):
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        name, filename = _disposition(headers.get("content-disposition", ""))
        part = Part(name, filename, headers)
        digest = hashlib.sha256()
        kept = bytearray() if keep_data else None
        while True:
            at = buf.find(delimiter)
            if at >= 0:
                data, buf = buf[:at], buf[at + len(delimiter):]
            else:
                # Keep what could be the start of a delimiter split across chunks.
                cut = max(0, len(buf) - len(delimiter))
                data, buf = buf[:cut], buf[cut:]
            part.size += len(data)
            digest.update(data)
            if kept is not None:
                kept += data
            if at >= 0:
                break
            buf += more()
        part.sha256 = digest.hexdigest()
        part.data = bytes(kept) if kept is not None else None
        parts.append(part)
        while len(buf) < 2:
            buf += more()
        if buf.startswith(b"--"):
            return parts
        if not buf.startswith(b"\r\n"):
            raise ValueError("bad delimiter")
        buf = buf[2:]


class HostServer:
    """Base of the fake hosts: override ``kind_of`` and ``answer``."""

    def __init__(self, tls=None, keep_data: bool = True):
        self.keep_data = keep_data
        self.requests: list[Received] = []
        self._scripts: dict[str, collections.deque] = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        self._tls = tls
        self._scheme = "https" if tls is not None else "http"
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self._timer: Optional[threading.Timer] = None
        self._port = 0
        self._listen()

    # ---------------------------------------------------------------- life

    @property
    def port(self) -> int:
        return self._port

    @property
    def url(self) -> str:
        return f"{self._scheme}://127.0.0.1:{self._port}"

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        if self._timer is not None:
            self._timer.cancel()
        self._close()

    def _listen(self) -> None:
        server = ThreadingHTTPServer(("127.0.0.1", self._port), self._handler_class())
        server.daemon_threads = True
        if self._tls is not None:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self._tls.configure_cert(context)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        self._port = server.server_address[1]
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    def _close(self) -> None:
        with self._lock:
            server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()

    def refuse_connections(self, seconds: Optional[float] = None) -> None:
        """New connections are refused until accept_connections() (or for `seconds`)."""
        self._close()
        if seconds is not None:
            self._timer = threading.Timer(seconds, self.accept_connections)
            self._timer.daemon = True
            self._timer.start()

    def accept_connections(self) -> None:
        if self._server is None:
            self._listen()

    # ---------------------------------------------------------------- answers

    def script(self, kind: str, *answers: Answer) -> None:
        with self._lock:
            self._scripts[kind].extend(answers)

    def of_kind(self, kind: str) -> list[Received]:
        return [r for r in self.requests if self.kind_of(r) == kind]

    def kind_of(self, received: Received) -> str:
        raise NotImplementedError

    def answer(self, kind: str, received: Received) -> tuple[int, bytes, dict[str, str]]:
        """The working host's answer: (status, body, extra headers)."""
        raise NotImplementedError

    def _scripted(self, kind: str, received: Received):
        with self._lock:
            queue = self._scripts[kind]
            answer = queue.popleft() if queue else None
        while callable(answer):
            answer = answer(received)
        if answer is None:
            return self.answer(kind, received)
        if isinstance(answer, int):
            return answer, f"{kind} failed {answer}".encode(), {}
        status, body = answer
        return status, body if isinstance(body, bytes) else str(body).encode(), {}

    def _handler_class(self):
        host = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _receive(self) -> Received:
                path, _, query = self.path.partition("?")
                headers = {k.lower(): v for k, v in self.headers.items()}
                received = Received(self.command, path, query, headers,
                                    params=urllib.parse.parse_qs(query, keep_blank_values=True))
                length = int(headers.get("content-length") or 0)
                ctype = headers.get("content-type", "")
                match = re.match(r"multipart/form-data;\s*boundary=(\S+)", ctype)
                if match and length:
                    received.parts = read_multipart(self.rfile, length, match.group(1), host.keep_data)
                elif length:
                    received.body = self.rfile.read(length)
                return received

            def _handle(self):
                received = self._receive()
                lag()
                host.requests.append(received)
                kind = host.kind_of(received)
                status, body, extra = host._scripted(kind, received)
                self.send_response(status)
                for key, value in extra.items():
                    self.send_header(key, value)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = _handle

        return Handler
