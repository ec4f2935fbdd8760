"""A fake of a region's console REST API: a real HTTP(S) server on 127.0.0.1.

The package's own HTTP code talks to it exactly as to a console. It answers the
endpoints registered in its handler table, records every request it receives,
and can be told to fail.

Fixtures (import them into the conftest.py of a test folder to use them):

    from fakes.console import console, tls_console  # noqa: F401

    def test_something(console):          # plain HTTP, started, stopped after the test
        console.url                       # "http://127.0.0.1:<port>"
        console.add_user("ann@example.com", "secret", otp="123456")

`tls_console` is the same over HTTPS with a certificate of a test CA (trustme);
`console.ca_bundle` is the path of that CA's PEM file, for clients that should
trust it.

Handler table, keyed by (verb, path), paths with their leading "/" and without
the query string:

    @console.route("GET", "/console/api/cluster/")
    def cluster(req):                     # req: Recorded
        return 200, {"name": "test"}      # or a Reply

A handler returns a `Reply` or a pair (status, body). A body that is a dict or
a list is sent as JSON, a str as text/html (unless a content type is given),
bytes as they are, None as an empty body. An error in a handler gives a 500
reply and is kept in `console.errors`.

Recording: `console.requests` lists every request in arrival order (`Recorded`:
method, path, query, headers, body, form, json, raw_query), bodies of GET
requests included; `console.count(verb, path)`
and `console.last(verb, path)` look them up.

Failure switches: `console.inject(verb, path, status, body, times=...)` answers
the next `times` requests (all of them when None) with that reply instead of
the handler (an error status, a malformed success...); `close=True` drops the
connection without a reply and `delay` holds the reply back for that many
seconds (released at once by `stop`).

Token endpoints (served by every instance): POST "/console/api/auth/" with the
form fields "email", "password" and, for users that have one, "otp_code"
answers 200 {"access", "refresh", "username"} or 401 {"detail": ...}; POST
"/console/api/auth/refresh/" with "refresh" answers 200 {"access"} or 401.
Tokens are RS256 JWTs signed with a test key (`console.signing_key`, PEM
forms `private_key_pem` and `public_key_pem`);
`console.issue_token(kind, email, lifetime)` makes one directly, and
`console.issued` lists every token made so far.
"""
from __future__ import annotations

import json
import ssl
import tempfile
import threading
import time
import traceback
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional, Union
from urllib.parse import parse_qs, parse_qsl, urlsplit

import jwt
import pytest

from fakes.waiting import lag

AUTH_PATH = "/console/api/auth/"
REFRESH_PATH = "/console/api/auth/refresh/"

_lock = threading.Lock()
_keys: dict = {}


def _test_keys():
    """One RSA key pair per test process (making one takes a moment)."""
    with _lock:
        if not _keys:
            from cryptography.hazmat.primitives import serialization
            from cryptography.hazmat.primitives.asymmetric import rsa

            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            _keys["signing"] = key  # signing with the loaded key skips re-checking the PEM each time
            _keys["private"] = key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ).decode()
            _keys["public"] = (
                key.public_key()
                .public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
                .decode()
            )
        return _keys["signing"], _keys["private"], _keys["public"]


def _test_ca():
    """One test certificate authority per test process, with a server certificate for 127.0.0.1."""
    with _lock:
        if "ca" not in _keys:
            import trustme

            ca = trustme.CA()
            _keys["ca"] = ca
            _keys["server_cert"] = ca.issue_cert("127.0.0.1", "localhost")
            bundle = tempfile.NamedTemporaryFile("wb", prefix="fake-console-ca-", suffix=".pem", delete=False)
            bundle.write(ca.cert_pem.bytes())
            bundle.close()
            _keys["ca_bundle"] = bundle.name
        return _keys["ca"], _keys["server_cert"], _keys["ca_bundle"]


@dataclass
class Recorded:
    """One request as the fake console received it."""

    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    form: list = field(default_factory=list)  # (name, value) pairs in body order, for form bodies
    json: Any = None  # the parsed body, for JSON bodies
    raw_query: str = ""  # the query string as sent (order and escaping kept)

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return None

    @property
    def form_dict(self) -> dict:
        return dict(self.form)

    @property
    def form_names(self) -> list:
        return [k for k, _ in self.form]


@dataclass
class Reply:
    """What the fake console answers."""

    status: int = 200
    body: Any = None
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    close: bool = False  # drop the connection without answering
    delay: float = 0.0  # seconds to hold the reply back


Handler = Callable[[Recorded], Union[Reply, tuple]]


@dataclass
class _Failure:
    reply: Reply
    times: Optional[int]


@dataclass
class _User:
    email: str
    password: str
    otp: Optional[str]
    username: str
    user_id: int


class FakeConsole:
    """The console's REST API on 127.0.0.1, over HTTP or, with tls=True, HTTPS."""

    def __init__(self, tls: bool = False):
        self.tls = tls
        self.handlers: dict[tuple[str, str], Handler] = {}
        self.requests: list[Recorded] = []
        self.errors: list[str] = []
        self.issued: list[str] = []  # every token this console made, in order
        self.users: dict[str, _User] = {}
        self.issuer = "korvanta-console"
        self.access_lifetime = 300.0  # seconds
        self.refresh_lifetime = 86400.0
        self.signing_key, self.private_key_pem, self.public_key_pem = _test_keys()
        self.ca_bundle: Optional[str] = None
        self._failures: dict[tuple[str, str], list[_Failure]] = {}
        self._mutex = threading.Lock()
        self._released = threading.Event()
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self.route("POST", AUTH_PATH)(self._auth)
        self.route("POST", REFRESH_PATH)(self._refresh)

    # ------------------------------------------------------------ lifecycle

    def start(self) -> "FakeConsole":
        ssl_context = None
        if self.tls:
            _, server_cert, self.ca_bundle = _test_ca()
            ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            server_cert.configure_cert(ssl_context)
        self._server = _Server(("127.0.0.1", 0), _RequestHandler, self, ssl_context)
        # A short poll keeps stop() quick.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), name="fake-console",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._released.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def __enter__(self) -> "FakeConsole":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    # ------------------------------------------------------------ handler table

    def route(self, verb: str, path: str) -> Callable[[Handler], Handler]:
        def register(fn: Handler) -> Handler:
            self.handlers[(verb.upper(), path)] = fn
            return fn

        return register

    # ------------------------------------------------------------ recording

    def calls(self, verb: str, path: str) -> list[Recorded]:
        with self._mutex:
            return [r for r in self.requests if r.method == verb.upper() and r.path == path]

    def count(self, verb: str, path: str) -> int:
        return len(self.calls(verb, path))

    def last(self, verb: str, path: str) -> Optional[Recorded]:
        found = self.calls(verb, path)
        return found[-1] if found else None

    def clear(self) -> None:
        with self._mutex:
            self.requests.clear()

    # ------------------------------------------------------------ failure switches

    def inject(self, verb: str, path: str, status: int = 500, body: Any = None, content_type: Optional[str] = None,
             times: Optional[int] = 1, close: bool = False, delay: float = 0.0) -> None:
        """Answer the next `times` requests (every one when None) to (verb, path) with this reply."""
        reply = Reply(status, body, content_type, close=close, delay=delay)
        with self._mutex:
            self._failures.setdefault((verb.upper(), path), []).append(_Failure(reply, times))

    def _take_failure(self, key) -> Optional[Reply]:
        with self._mutex:
            queue = self._failures.get(key)
            if not queue:
                return None
            failure = queue[0]
            if failure.times is not None:
                failure.times -= 1
                if failure.times <= 0:
                    queue.pop(0)
            return failure.reply

    # ------------------------------------------------------------ dispatch

    def _dispatch(self, req: Recorded) -> Reply:
        with self._mutex:
            self.requests.append(req)
        key = (req.method, req.path)
        injected = self._take_failure(key)
        if injected is not None:
            return injected
        handler = self.handlers.get(key)
        if handler is None:
            return Reply(404, {"detail": "Not found."})
        try:
            out = handler(req)
        except Exception:
            self.errors.append(traceback.format_exc())
            return Reply(500, "<html><body><h1>Server Error (500)</h1></body></html>")
        if isinstance(out, Reply):
            return out
        status, body = out
        return Reply(status, body)

    # ------------------------------------------------------------ tokens

    def add_user(self, email: str, password: str, otp: Optional[str] = None, username: Optional[str] = None,
                 user_id: Optional[int] = None) -> None:
        self.users[email] = _User(email, password, otp, username or email.split("@")[0],
                                  user_id if user_id is not None else 1000 + len(self.users))

    def issue_token(self, kind: str, email: str, lifetime: Optional[float] = None, **claims) -> str:
        """A token of this console; `lifetime` in seconds (negative: already expired)."""
        user = self.users.get(email)
        now = time.time()
        if lifetime is None:
            lifetime = self.access_lifetime if kind == "access" else self.refresh_lifetime
        payload = {
            "token_type": kind,
            "exp": now + lifetime,
            "iat": now,
            "jti": uuid.uuid4().hex,
            "user_id": user.user_id if user else 1,
            "iss": self.issuer,
            "sub": email,
            "username": user.username if user else email.split("@")[0],
        }
        payload.update(claims)
        token = jwt.encode(payload, self.signing_key, algorithm="RS256")
        with self._mutex:
            self.issued.append(token)
        return token

    def _auth(self, req: Recorded):
        form = req.form_dict
        user = self.users.get(form.get("email", ""))
        if user is None or form.get("password") != user.password:
            return 401, {"detail": "No active account found with the given credentials"}
        if user.otp is not None and form.get("otp_code") != user.otp:
            return 401, {"detail": "Invalid one-time code"}
        return 200, {
            "access": self.issue_token("access", user.email),
            "refresh": self.issue_token("refresh", user.email),
            "username": user.username,
        }

    def _refresh(self, req: Recorded):
        try:
            claims = jwt.decode(req.form_dict.get("refresh", ""), self.public_key_pem, algorithms=["RS256"])
            if claims.get("token_type") != "refresh":
                raise jwt.InvalidTokenError("not a refresh token")
        except jwt.InvalidTokenError:
            return 401, {"detail": "Token is invalid or expired", "code": "token_not_valid"}
        return 200, {"access": self.issue_token("access", claims["sub"])}


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, handler, console: FakeConsole, ssl_context: Optional[ssl.SSLContext]):
        self.console = console
        self.ssl_context = ssl_context
        super().__init__(address, handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            # The handshake runs on the request's thread, so a client that
            # never completes it cannot block the server.
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that refuse the test certificate or hang up are expected.
        pass


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass

    def _handle(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Recorded(self.command, parts.path, parse_qs(parts.query, keep_blank_values=True),
                       dict(self.headers.items()), body, raw_query=parts.query)
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type == "application/x-www-form-urlencoded":
            req.form = parse_qsl(body.decode("utf-8"), keep_blank_values=True)
        elif content_type == "application/json" and body:
            req.json = json.loads(body)
        lag()
        reply = self.server.console._dispatch(req)
        if reply.delay:
            self.server.console._released.wait(reply.delay)
        if reply.close:
            self.close_connection = True
            return
        self._send(reply)

    def _send(self, reply: Reply):
        body, content_type = reply.body, reply.content_type
        if isinstance(body, (dict, list)):
            payload, content_type = json.dumps(body).encode(), content_type or "application/json"
        elif isinstance(body, str):
            payload, content_type = body.encode(), content_type or "text/html; charset=utf-8"
        elif body is None:
            payload = b""
        else:
            payload = bytes(body)
        self.send_response(reply.status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if payload and self.command != "HEAD":
            self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


@pytest.fixture
def console():
    """A started fake console over HTTP, stopped after the test."""
    with FakeConsole() as c:
        yield c


@pytest.fixture
def tls_console():
    """A started fake console over HTTPS with a test CA's certificate (`ca_bundle`)."""
    with FakeConsole(tls=True) as c:
        yield c


# ---------------------------------------------------------------- notification app

NOTIFY_PATH = "/apps/sys/notify/api/send/"


def add_notify_app(console: FakeConsole, path: str = NOTIFY_PATH, app_id: int = 9) -> None:
    """Serve the notification app under `path` (POST, answers 200 {"status": "queued"});
    a GET there is the app's metadata query, answered {"app_id": app_id, "name": "notify"}.

    Every post is recorded in `console.requests` (headers and JSON body);
    `console.inject("POST", path, status, delay=...)` switches its status or holds
    its reply back.
    """

    @console.route("POST", path)
    def send(req):
        return 200, {"status": "queued"}

    @console.route("GET", path)
    def meta(req):
        return 200, {"app_id": app_id, "name": "notify"}


# ---------------------------------------------------------------- app web APIs

def demo_openapi(title: str = "Demo", version: str = "v1") -> dict:
    """An app's OpenAPI document describing the endpoints `add_app_api` serves."""
    obj = {"type": "object"}
    return {
        "openapi": "3.1.0",
        "info": {"title": title, "version": version, "x-kvt-app-id": 7, "x-kvt-app-title": f"{title} app"},
        "paths": {
            "/echo/": {"post": {
                "summary": "Echo Back", "description": "Sends the payload back.",
                "x-kvt-read-only": True, "x-kvt-cost-center": "ops",
                "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Msg"}}}},
                "responses": {"200": {"description": "The payload", "content": {"application/json": {"schema": obj}}}},
            }},
            "/text/": {"post": {"summary": "Plain Text", "x-kvt-disable-authentication": "true"}},
            "/missing/": {"post": {"summary": "Missing"}},
            "/moved/": {"post": {"summary": "Moved"}},
            "/slow/": {"post": {"summary": "Slow"}},
            "/list": {"post": {"summary": "List Items"}},
        },
        "components": {"schemas": {"Msg": {
            "type": "object", "required": ["text"],
            "properties": {"text": {"type": "string"}, "mood": {"type": "string", "enum": ["calm", "loud"]}},
        }}},
    }


def add_app_api(console: FakeConsole, app_path: str = "/apps/demo", document: Any = None,
                version: Optional[str] = None, slow_seconds: float = 6.0) -> str:
    """Serve an app's web API under the console's address (the region address);
    returns the API's address, console.url + app_path + "/api/" (+ version + "/").

        GET  <api>openapi.json   the document (demo_openapi() by default), as JSON
        POST <api>echo/          200 JSON {"received": the JSON body, "auth": the Authorization header}
        POST <api>text/          200 text/plain "plain answer"
        POST <api>missing/       404 text "no such thing"
        POST <api>moved/         302 to <api>echo/ with a text/plain body "moved"
        POST <api>slow/          200 JSON after `slow_seconds` (released at once by stop)
        POST <api>list           200 JSON [1, 2]

    Every request is recorded in `console.requests`; `console.inject` switches any of them.
    """
    api = f"{app_path}/api/" + (f"{version}/" if version else "")
    doc = demo_openapi() if document is None else document

    @console.route("GET", api + "openapi.json")
    def spec(req):
        return doc if isinstance(doc, Reply) else Reply(200, doc, "application/json")

    @console.route("POST", api + "echo/")
    def echo(req):
        return Reply(200, {"received": req.json, "auth": req.header("Authorization")},
                     "application/json; charset=utf-8")

    @console.route("POST", api + "text/")
    def text(req):
        return Reply(200, "plain answer", "text/plain")

    @console.route("POST", api + "missing/")
    def missing(req):
        return Reply(404, "no such thing", "text/plain")

    @console.route("POST", api + "moved/")
    def moved(req):
        return Reply(302, "moved", "text/plain", headers={"Location": api + "echo/"})

    @console.route("POST", api + "slow/")
    def slow(req):
        return Reply(200, {"late": True}, delay=slow_seconds)

    @console.route("POST", api + "list")
    def listing(req):
        return Reply(200, [1, 2])

    return console.url + api
