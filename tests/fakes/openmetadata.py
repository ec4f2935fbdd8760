"""A fake OpenMetadata REST server on loopback (HTTP, or HTTPS with a given
certificate): table by fully qualified name, its columns, and user by name.

Every request needs "Authorization: Bearer <token>" (401 otherwise). Names
arrive as one percent-encoded path segment and are decoded before lookup.

    with OpenMetadata(token="t") as om:
        om.tables["pg.sales.public.orders"] = {"name": "orders", ...}
        om.columns["pg.sales.public.orders"] = [{"name": "id"}]     # None: reply without "data"
        om.users["bob"] = {"name": "bob", "email": "bob@x.org"}
        om.status["user"] = (403, b"denied")    # fixed reply of a route ("table", "columns", "user")
        om.delay["table"] = 0.3                 # seconds before a route answers
        om.meet = 2                             # answers wait (up to 30 s) until 2 requests are in flight
        om.most_in_flight                       # the most requests in flight at once
        om.raw["table"] = b"<html>"             # success reply that is no JSON
        om.counts["table"]                      # requests per route
        om.requests                             # (route, raw path with query, headers) in order
"""
from __future__ import annotations

import json
import ssl
import threading
import time
import urllib.parse
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.waiting import lag

TABLE_QUERY = "fields=tags,certification"
COLUMN_QUERY = "fields=tags"
USER_QUERY = "fields=teams,roles,inheritedRoles,personas,defaultPersona,domains"


class OpenMetadata:
    def __init__(self, token="om-token", cert=None):
        self.token = token
        self.cert = cert  # trustme LeafCert for HTTPS
        self.tables: dict[str, dict] = {}
        self.columns: dict[str, list | None] = {}
        self.users: dict[str, dict] = {}
        self.status: dict[str, tuple[int, bytes]] = {}
        self.delay: dict[str, float] = {}
        self.raw: dict[str, bytes] = {}
        self.counts: Counter = Counter()
        self.requests: list[tuple[str, str, dict]] = []
        self.meet = 0
        self.most_in_flight = 0
        # Requests in flight per reset: one a test left waiting (its client
        # gave up) neither counts for the next test nor lets it meet.
        self._generation = 0
        self._in_flight: Counter = Counter()
        self._lock = threading.Lock()
        self._met = threading.Condition(self._lock)
        self._server = None

    def reset(self):
        for d in (self.tables, self.columns, self.users, self.status, self.delay, self.raw):
            d.clear()
        self.counts.clear()
        self.requests.clear()
        with self._lock:
            self.meet = self.most_in_flight = 0
            self._generation += 1

    def _route(self, raw_path):
        path, _, query = raw_path.partition("?")
        parts = path.split("/")
        if path.startswith("/api/v1/tables/name/") and len(parts) == 6 and query == TABLE_QUERY:
            return "table", urllib.parse.unquote(parts[5])
        if path.startswith("/api/v1/tables/name/") and len(parts) == 7 and parts[6] == "columns" \
                and query == COLUMN_QUERY:
            return "columns", urllib.parse.unquote(parts[5])
        if path.startswith("/api/v1/users/name/") and len(parts) == 6 and query == USER_QUERY:
            return "user", urllib.parse.unquote(parts[5])
        return None, None

    def _answer(self, route, name):
        if route in self.status:
            return self.status[route]
        if route in self.raw:
            return 200, self.raw[route]
        if route == "table" and name in self.tables:
            return 200, json.dumps(self.tables[name]).encode()
        if route == "columns" and name in self.tables:
            data = self.columns.get(name)
            return 200, json.dumps({} if data is None else {"data": data, "paging": {"total": len(data)}}).encode()
        if route == "user" and name in self.users:
            return 200, json.dumps(self.users[name]).encode()
        return 404, json.dumps({"code": 404, "message": f"{route} instance for {name} not found"}).encode()

    def _handler(self):
        om = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                route, name = om._route(self.path)
                lag()
                with om._lock:
                    om.requests.append((route, self.path, dict(self.headers)))
                    om.counts[route] += 1
                if self.headers.get("Authorization") != f"Bearer {om.token}":
                    status, body = 401, b'{"code": 401, "message": "Not authorized"}'
                elif route is None:
                    status, body = 400, b'{"code": 400, "message": "unknown request"}'
                else:
                    with om._met:
                        generation = om._generation
                        om._in_flight[generation] += 1
                        om.most_in_flight = max(om.most_in_flight, om._in_flight[generation])
                        om._met.notify_all()
                        # A client that sends one request after the other never
                        # gets there: its request answers when the wait ends.
                        om._met.wait_for(lambda: om._in_flight[generation] >= om.meet
                                         or generation != om._generation, timeout=30)
                    try:
                        time.sleep(om.delay.get(route, 0.0))
                        status, body = om._answer(route, name)
                    finally:
                        with om._met:
                            om._in_flight[generation] -= 1
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler

    def __enter__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        scheme = "http"
        if self.cert is not None:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.cert.configure_cert(ctx)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
