"""A small inference server speaking the OpenAI-style HTTP API, for the model server's tests.

Run as a script (it is the "local test mode" server, and the vLLM stand-in runs it too):
    python llm_upstream.py --port N

Paths:
    GET  /health, /health/liveness   200 once ready (FAKE_READY_AFTER seconds after start; FAKE_HEALTH_STATUS
                                     replaces the code, e.g. 503 or 204 for a server that never gets ready)
    POST .../chat/completions        a JSON completion, or with "stream": true an event stream of
                                     FAKE_CHUNKS chunks; the query gate=<file> holds the stream after its
                                     first chunk until that file exists
    ANY  /status/<code>              answers <code> with the text "upstream says <code>"
    ANY  /gzip/...                   the echo, gzip-encoded
    ANY  /slow/<seconds>             the echo after a pause
    ANY  /sse/<n>                    n event-stream chunks of 1 KiB, as fast as they go
    ANY  anything else               the echo: method, path, query, headers and body as JSON

Behaviour switches (environment): FAKE_EXIT_AT_START=<code> exits at once; FAKE_CRASH_AFTER_READY=<s>
exits with 7 that long after the first ready answer; FAKE_IGNORE_SIGTERM=1 ignores SIGTERM;
FAKE_CHILD_PID_FILE=<file> starts a child of its own that ignores SIGTERM (as an engine's workers may) and
writes the child's process id there.
"""
import argparse
import gzip
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

STARTED = time.time()


def _crash_later(seconds):
    def crash():
        time.sleep(seconds)
        os._exit(7)

    threading.Thread(target=crash, daemon=True).start()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    crash_armed = False

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, code, body, content_type="application/json", extra=()):
        self.send_response(code)
        if content_type:
            self.send_header("content-type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _stream(self, chunks, gate=None):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.send_header("x-upstream", "fake")
        self.end_headers()
        for i, data in enumerate(chunks):
            self._chunk(data)
            if i == 0 and gate:
                deadline = time.time() + 10
                while not os.path.exists(gate) and time.time() < deadline:
                    time.sleep(0.01)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _echo(self, raw):
        url = urlsplit(self.path)
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        return {
            "method": self.command,
            "path": url.path,
            "query": dict(parse_qsl(url.query)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": raw.decode("utf-8", "replace"),
            "json": parsed,
        }

    def _health(self):
        code = int(os.environ.get("FAKE_HEALTH_STATUS", "200"))
        if time.time() - STARTED < float(os.environ.get("FAKE_READY_AFTER", "0")):
            code = 503
        if code == 200 and os.environ.get("FAKE_CRASH_AFTER_READY") and not Handler.crash_armed:
            Handler.crash_armed = True
            _crash_later(float(os.environ["FAKE_CRASH_AFTER_READY"]))
        self._send(code, b'{"status": "ok"}' if code != 204 else b"")

    def _handle(self):
        raw = self._body()
        url = urlsplit(self.path)
        path, query = url.path, dict(parse_qsl(url.query))
        if path in ("/health", "/health/liveness"):
            return self._health()
        if path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            return self._send(code, b"upstream says %d" % code, content_type=None)
        if path.startswith("/slow/"):
            time.sleep(float(path.split("/")[2]))
        if path.startswith("/sse/"):
            n = int(path.split("/")[2])
            return self._stream([b"data: " + b"x" * 1016 + b"\n\n"] * n)
        echo = self._echo(raw)
        if path.endswith("/chat/completions"):
            payload = echo["json"] or {}
            if payload.get("stream"):
                n = int(os.environ.get("FAKE_CHUNKS", "3"))
                chunks = [
                    b"data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": "tok%d " % i}}]}).encode()
                    + b"\n\n"
                    for i in range(n)
                ]
                return self._stream(chunks + [b"data: [DONE]\n\n"], gate=query.get("gate"))
            reply = {
                "id": "chatcmpl-fake",
                "object": "chat.completion",
                "created": int(time.time()),
                "model": payload.get("model", "fake"),
                "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": "hello from fake"}, "finish_reason": "stop"}
                ],
                "usage": {"prompt_tokens": 3, "completion_tokens": 3, "total_tokens": 6},
                "echo": echo,
            }
            return self._send(200, json.dumps(reply).encode())
        body = json.dumps(echo).encode()
        if path.startswith("/gzip/"):
            return self._send(200, gzip.compress(body), extra=[("content-encoding", "gzip")])
        return self._send(200, body, extra=[("x-upstream", "fake"), ("connection", "keep-alive")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args, _ = parser.parse_known_args(argv)
    if os.environ.get("FAKE_EXIT_AT_START"):
        sys.exit(int(os.environ["FAKE_EXIT_AT_START"]))
    if os.environ.get("FAKE_IGNORE_SIGTERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("FAKE_CHILD_PID_FILE"):
        import subprocess

        child = subprocess.Popen([sys.executable, "-c", "import signal, time\n"
                                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"])
        path = os.environ["FAKE_CHILD_PID_FILE"]
        with open(path + ".part", "w") as f:
            f.write(str(child.pid))
        os.replace(path + ".part", path)
    ThreadingHTTPServer.request_queue_size = 512  # many concurrent proxied requests
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
