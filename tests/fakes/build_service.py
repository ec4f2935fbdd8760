"""A fake container build service: the worker's internal build service on the
loopback interface at the address the package calls (port 51001).

``POST /build`` records the command, appends scripted log lines to the build
log while it "builds", then answers with a scripted reply. ``POST
/update_config`` records the body and answers a scripted reply.

    with BuildService(log_path) as svc:
        svc.build_lines = ["step 1\\n", ("part ", "two\\n"), 0.2, "done\\r\\n"]
        svc.build_reply = (400, b'{"error": "no space"}')
        svc.config_reply = (200, b'{"daemon_restarted": true, "message": "ok"}')
        svc.commands        # every build_command received, in order
        svc.config_bodies   # every /update_config body (parsed JSON), in order

API
- ``build_lines``: what a build writes to the log, in order: a text (written
  and flushed as one write), a tuple of texts (written one after the other
  with a short pause, a line in parts), a number (a pause in seconds) or a
  ``threading.Event`` (the build goes on once the test sets it, at most 30 s
  later: a build that lasts until the test has seen what it waits for).
- ``build_reply`` / ``config_reply``: (status, body bytes); ``reply_delay``
  holds the answer back that many seconds (a late service).
- ``port``: 51001 unless given (0: a free port, read back from ``port``).
"""
from __future__ import annotations

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.waiting import lag


class BuildService:
    def __init__(self, log_path, port=51001):
        self.log_path = str(log_path)
        self.port = port
        self.build_lines: list = []
        self.build_reply: tuple[int, bytes] = (200, b'{"status": "ok"}')
        self.config_reply: tuple[int, bytes] = (200, b"{}")
        self.reply_delay = 0.0
        self.commands: list[str] = []
        self.config_bodies: list = []
        self._server = None
        self._stopping = threading.Event()

    def _write_log(self):
        with open(self.log_path, "a", encoding="utf-8", newline="") as f:
            for item in self.build_lines:
                if isinstance(item, (int, float)):
                    time.sleep(item)
                    continue
                if isinstance(item, threading.Event):
                    item.wait(30)
                    continue
                parts = item if isinstance(item, tuple) else (item,)
                for i, part in enumerate(parts):
                    if i:
                        time.sleep(0.3)
                    f.write(part)
                    f.flush()

    def _handler(self):
        svc = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, reply):
                if svc.reply_delay:
                    svc._stopping.wait(svc.reply_delay)
                status, body = reply
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null")
                lag()
                if self.path == "/build":
                    svc.commands.append(body["build_command"])
                    svc._write_log()
                    self._answer(svc.build_reply)
                elif self.path == "/update_config":
                    svc.config_bodies.append(body)
                    self._answer(svc.config_reply)
                else:
                    self._answer((404, b'{"error": "not found"}'))

        return Handler

    def __enter__(self):
        ThreadingHTTPServer.allow_reuse_address = True
        self._server = ThreadingHTTPServer(("127.0.0.1", self.port), self._handler())
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
