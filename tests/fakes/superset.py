"""A fake Apache Superset REST API on loopback: login, CSRF token, database
lookup by Rison filter, dataset creation.

The login answers an access token for the one account; the CSRF request,
given that token, answers a CSRF token and sets a session cookie; the
database lookup reads the Rison filter's name (with its "!" escapes) and
answers the matching databases; a dataset is created only with the bearer
token, the CSRF token, the session cookie and the Referer that the login gave.

    with Superset(databases={"analytics": 7}) as ss:
        ss.url                                  # "http://127.0.0.1:<port>"
        ss.script("/api/v1/dataset/", 500, b"bad sql")   # next answer of that route
        ss.requests                             # (method, path, headers, body) in order
        ss.datasets                             # created datasets (payloads)
"""
from __future__ import annotations

import json
import re
import secrets
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.waiting import lag


def rison_name(q):
    """The name of a database_name filter, unescaped."""
    m = re.fullmatch(r"\(filters:!\(\(col:database_name,opr:eq,value:'((?:[^'!]|!.)*)'\)\)\)", q)
    if not m:
        return None
    return re.sub(r"!(.)", r"\1", m.group(1))


class Superset:
    def __init__(self, username="admin", password="admin pw", databases=None):
        self.username, self.password = username, password
        self.databases = dict(databases or {})
        self.requests: list[tuple[str, str, dict, bytes]] = []
        self.datasets: list[dict] = []
        self.access_token = "at-" + secrets.token_hex(8)
        self.csrf_token = "csrf-" + secrets.token_hex(8)
        self.session = "sess-" + secrets.token_hex(8)
        self._scripted: dict[str, list] = {}
        self._next_id = 41
        self._server = None

    def script(self, route, status, body=b"", delay=0.0):
        """The next answer of `route` ("/api/v1/security/login", ...): status and body bytes."""
        self._scripted.setdefault(route, []).append((status, body, delay))

    def _handler(self):
        ss = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, headers=()):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _route(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                lag()
                ss.requests.append((method, self.path, dict(self.headers), body))
                route = self.path.split("?")[0]
                if ss._scripted.get(route):
                    status, answer, delay = ss._scripted[route].pop(0)
                    if delay:
                        threading.Event().wait(delay)
                    return self._send(status, answer)
                bearer = self.headers.get("Authorization") == "Bearer " + ss.access_token
                if method == "POST" and route == "/api/v1/security/login":
                    data = json.loads(body)
                    if (data.get("username"), data.get("password"), data.get("provider")) != (
                            ss.username, ss.password, "db"):
                        return self._send(401, {"message": "Not authorized"})
                    return self._send(200, {"access_token": ss.access_token, "refresh_token": "rt"})
                if method == "GET" and route == "/api/v1/security/csrf_token/":
                    if not bearer:
                        return self._send(401, {"msg": "Bad Authorization header"})
                    return self._send(200, {"result": ss.csrf_token},
                                      headers=[("Set-Cookie", f"session={ss.session}; Path=/; HttpOnly")])
                if method == "GET" and route == "/api/v1/database/":
                    if not bearer:
                        return self._send(401, {"msg": "Bad Authorization header"})
                    q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("q", [""])[0]
                    name = rison_name(q)
                    if name is None:
                        return self._send(400, {"message": "Not a valid rison argument"})
                    found = [{"id": i, "database_name": n} for n, i in ss.databases.items() if n == name]
                    return self._send(200, {"count": len(found), "result": found})
                if method == "POST" and route == "/api/v1/dataset/":
                    cookie = self.headers.get("Cookie", "")
                    if not bearer:
                        return self._send(401, {"msg": "Bad Authorization header"})
                    if (self.headers.get("X-CSRFToken") != ss.csrf_token or f"session={ss.session}" not in cookie
                            or not self.headers.get("Referer")):
                        return self._send(400, {"errors": [{"message": "The CSRF session token is missing."}]})
                    payload = json.loads(body)
                    ss.datasets.append(payload)
                    ss._next_id += 1
                    return self._send(201, {"id": ss._next_id, "result": payload})
                return self._send(404, {"message": "Not found"})

            def do_GET(self):
                self._route("GET")

            def do_POST(self):
                self._route("POST")

        return Handler

    def __enter__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
