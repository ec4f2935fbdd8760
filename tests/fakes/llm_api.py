"""A fake language-model API on 127.0.0.1: OpenAI-compatible chat completions
and model list, and the platform's own language-model endpoint.

    with LLMAPI(tokens={"sk-test"}) as api:
        api.url                  # "http://127.0.0.1:<port>/v1/"  (the base address)
        api.chat_url             # api.url + "chat/completions"
        api.platform_url         # "http://127.0.0.1:<port>/lang/"  (the platform endpoint)
        api.script(Reply(401, {"error": "bad key"}), Stream(sse({"choices": []})))
        api.requests             # Received: method, path, headers (in wire order), raw body

Routes (any path prefix):
- POST ".../chat/completions": without "stream" true in the body, one JSON
  object {"id", "object", "choices": [{"message": {"role", "content"}}],
  "usage": {"total_tokens"}}; with it, "data: " lines of chunks
  ({"choices": [{"delta": {...}}]}), a role-only chunk first, then the answer
  in pieces, and no end marker. The answer is `answer` (default: "echo: " and
  the last message's content).
- GET ".../models": {"object": "list", "data": [{"id": ...}, ...]} of `models`.
- Any other POST: the platform endpoint, {"content": `platform_answer`}.

Bearer check: when `tokens` is a set, a request whose "Authorization" is not
"Bearer <one of them>" gets 401 {"error": {"message": "Incorrect API key
provided"}}.

Scripted answers, one per request in arrival order, before the routes:
- `Reply(status, body)`: a dict or list is sent as JSON, str or bytes as they are.
- `Stream(*pieces, status=200)`: a chunked body; each piece (str or bytes) is
  written as it stands (use `sse(...)` for "data: " lines); the piece `HOLD`
  stops writing until the client disconnects (`disconnected` is then set) or
  `hold_seconds` pass.
- `Slow(seconds, then=None)`: waits, then answers `then` (or the route).
- a callable `(Received) -> Reply | Stream`.

Client disconnects of streamed answers are counted in `disconnects` and signal
the event `disconnected`.
"""
from __future__ import annotations

import json
import select
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable, Optional, Union

from fakes.waiting import lag

HOLD = object()  # a Stream piece: wait for the client to go away


@dataclass
class Received:
    method: str
    path: str
    headers: list  # (name, value) pairs in the order they arrived
    raw: bytes

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def json(self) -> Any:
        return json.loads(self.raw)


@dataclass
class Reply:
    status: int = 200
    body: Any = None


class Stream:
    def __init__(self, *pieces, status: int = 200):
        self.pieces = pieces[0] if len(pieces) == 1 and not isinstance(pieces[0], (str, bytes, dict)) \
            and pieces[0] is not HOLD else pieces
        self.status = status


@dataclass
class Slow:
    seconds: float
    then: Any = None


Answer = Union[Reply, Stream, Slow, Callable[[Received], Union[Reply, Stream]]]


def sse(*chunks) -> str:
    """'data: ' lines (with the blank line after each) of JSON chunks; a str chunk is written as it stands."""
    return "".join(f"data: {c if isinstance(c, str) else json.dumps(c)}\n\n" for c in chunks)


def delta(content=None, role=None) -> dict:
    """A streamed chunk whose first choice's delta carries that content (and role)."""
    d = {}
    if role is not None:
        d["role"] = role
    if content is not None:
        d["content"] = content
    return {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": d}]}


class LLMAPI:
    def __init__(self, tokens: Optional[set] = None):
        self.tokens = tokens
        self.models: list = ["gpt-4o", "llama-3"]
        self.answer: Optional[str] = None  # None: echo the last message
        self.platform_answer: Any = "platform answer"
        self.hold_seconds = 10.0
        self.requests: list[Received] = []
        self.disconnects = 0
        self.disconnected = threading.Event()
        self._script: list = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server: Optional[_Server] = None

    # ------------------------------------------------------------ life

    def start(self) -> "LLMAPI":
        self._server = _Server(("127.0.0.1", 0), _Handler, self)
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    def __enter__(self) -> "LLMAPI":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def url(self) -> str:
        return self.base + "/v1/"

    @property
    def chat_url(self) -> str:
        return self.url + "chat/completions"

    @property
    def platform_url(self) -> str:
        return self.base + "/lang/"

    # ------------------------------------------------------------ control

    def script(self, *answers: Answer) -> None:
        with self._lock:
            self._script.extend(answers)

    def reset(self) -> None:
        with self._lock:
            self._script.clear()
            self.requests.clear()
        self.disconnects = 0
        self.disconnected.clear()
        self.tokens = None
        self.answer = None
        self.platform_answer = "platform answer"
        self.models = ["gpt-4o", "llama-3"]

    def wait_requests(self, n: int, timeout: float = 5.0) -> bool:
        end = time.monotonic() + timeout
        while len(self.requests) < n and time.monotonic() < end:
            time.sleep(0.01)
        return len(self.requests) >= n

    # ------------------------------------------------------------ answers

    def _answer(self, req: Received):
        with self._lock:
            self.requests.append(req)
            scripted = self._script.pop(0) if self._script else None
        while isinstance(scripted, Slow):
            self._stopping.wait(scripted.seconds)
            scripted = scripted.then
        if callable(scripted):
            scripted = scripted(req)
        if scripted is not None:
            return scripted
        if self.tokens is not None and req.header("Authorization") not in {f"Bearer {t}" for t in self.tokens}:
            return Reply(401, {"error": {"message": "Incorrect API key provided"}})
        if req.method == "GET" and req.path.split("?")[0].endswith("models"):
            return Reply(200, {"object": "list", "data": [{"id": m, "object": "model"} for m in self.models]})
        if req.method != "POST":
            return Reply(404, {"error": "not found"})
        try:
            body = req.json
        except ValueError:
            return Reply(400, {"error": "body is not JSON"})
        if not req.path.split("?")[0].endswith("chat/completions"):
            return Reply(200, {"content": self.platform_answer})
        answer = self.answer
        if answer is None:
            messages = body.get("messages") or [{}]
            answer = "echo: " + str(messages[-1].get("content", ""))
        if body.get("stream"):
            words = answer.split(" ")
            pieces = [w if i == 0 else " " + w for i, w in enumerate(words)]
            return Stream(sse(delta(role="assistant"), *[delta(p) for p in pieces]))
        return Reply(200, {"id": "chatcmpl-fake", "object": "chat.completion", "model": body.get("model"),
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": answer},
                                        "finish_reason": "stop"}],
                           "usage": {"prompt_tokens": 10, "completion_tokens": 32, "total_tokens": 42}})


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, api: LLMAPI):
        super().__init__(address, handler)
        self.api = api

    def handle_error(self, request, client_address):
        pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        req = Received(self.command, self.path, list(self.headers.items()), raw)
        lag()
        answer = self.server.api._answer(req)
        if isinstance(answer, Stream):
            self._stream(answer)
        else:
            self._reply(answer)

    do_GET = do_POST = do_PUT = do_DELETE = _handle

    def _reply(self, reply: Reply):
        body = reply.body
        content_type = "application/json"
        if isinstance(body, (dict, list)) or body is None and reply.status < 300:
            data = json.dumps(body if body is not None else {}).encode()
        elif isinstance(body, str):
            data, content_type = body.encode(), "text/plain; charset=utf-8"
        else:
            data, content_type = (body or b""), "application/octet-stream"
        self.send_response(reply.status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _stream(self, stream: Stream):
        api = self.server.api
        self.send_response(stream.status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for piece in stream.pieces:
                if piece is HOLD:
                    if self._wait_for_disconnect(api):
                        return
                    continue
                data = piece.encode() if isinstance(piece, str) else piece
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self._count_disconnect(api)

    def _wait_for_disconnect(self, api: LLMAPI) -> bool:
        end = time.monotonic() + api.hold_seconds
        while time.monotonic() < end and not api._stopping.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                try:
                    if not self.connection.recv(1024):
                        self._count_disconnect(api)
                        return True
                except OSError:
                    self._count_disconnect(api)
                    return True
        return False

    @staticmethod
    def _count_disconnect(api: LLMAPI) -> None:
        api.disconnects += 1
        api.disconnected.set()
