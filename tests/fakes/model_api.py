"""A fake model host: a deployed model's prediction API on 127.0.0.1, over
HTTP or HTTPS.

A POST carries CSV (compressed when it says so in "content-encoding": lz4
frame, gzip, or a zlib stream for "zlib" and "deflate") and is answered with
CSV. Scoring: one row per row received, the columns "prediction" (the value of
the first column received, so that tests can check rows stay aligned) and
"score" (the row's position in its request). Forecast ("?fh=N" in the address):
no body is needed; N rows of "ds" (daily dates from 2024-01-01, or
"start/end" month periods) and "yhat"; a horizon that is no number gets
status 400. A reply to a compressed request is
compressed the same way, as a body without a content-encoding header, so the
client receives the compressed bytes as they were sent.

    with ModelAPI() as api:                 # ModelAPI(tls=ca.issue_cert("127.0.0.1"))
        api.url                             # "http://127.0.0.1:<port>/predict"
        api.script(500, 500)                # the next two requests fail
        api.script("timeout")               # the next request gets no answer in time
        api.requests                        # Received: headers, query, body, frame

API
- ``ModelAPI(tls=None, path="/predict")``: ``tls`` is a trustme LeafCert; the
  address is then https.
- ``script(*answers)``: answers for the next requests, one each: a status code
  (answered with the text "model failed <code>"), ``"timeout"`` (the answer
  waits until ``hold_seconds`` passed or the server stops, longer than the
  client waits) or a callable ``(Received) -> (status, body bytes)``. After
  them the model answers normally.
- ``prediction_columns``: how many columns a scoring answer has (1 to 3;
  the third is "explain").
- ``periods``: forecasts give "start/end" periods instead of dates.
- ``compress_reply``: compress answers to compressed requests (default true).
- ``requests``: every request received (``Received``), in order.
"""
from __future__ import annotations

import collections
import gzip
import io
import ssl
import threading
import urllib.parse
import zlib
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional, Union

import lz4.frame
import pandas as pd

from fakes.waiting import lag

Answer = Union[int, str, Callable[["Received"], tuple[int, bytes]]]


@dataclass
class Received:
    path: str
    query: str
    headers: dict[str, str]
    raw: bytes  # the body as sent
    body: bytes  # the body after decompression
    frame: Optional[pd.DataFrame]  # the CSV read, or None without a body


def _decode(encoding: Optional[str], data: bytes) -> bytes:
    if not encoding:
        return data
    if encoding == "lz4":
        return lz4.frame.decompress(data)
    if encoding == "gzip":
        return gzip.decompress(data)
    if encoding in ("zlib", "deflate"):
        return zlib.decompress(data)
    raise ValueError(f"unknown content-encoding {encoding}")


def _encode(encoding: Optional[str], data: bytes) -> bytes:
    if not encoding:
        return data
    if encoding == "lz4":
        return lz4.frame.compress(data)
    if encoding == "gzip":
        return gzip.compress(data)
    return zlib.compress(data)


class ModelAPI:
    def __init__(self, tls=None, path: str = "/predict"):
        self.path = path
        self.prediction_columns = 2
        self.periods = False
        self.compress_reply = True
        self.hold_seconds = 5.0
        self.requests: list[Received] = []
        self._answers: collections.deque[Answer] = collections.deque()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._server.daemon_threads = True
        self._scheme = "http"
        if tls is not None:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.configure_cert(context)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self._scheme = "https"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"{self._scheme}://127.0.0.1:{self.port}{self.path}"

    def script(self, *answers: Answer) -> None:
        with self._lock:
            self._answers.extend(answers)

    def __enter__(self) -> "ModelAPI":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    # ---------------------------------------------------------------- answers

    def _next_answer(self) -> Optional[Answer]:
        with self._lock:
            return self._answers.popleft() if self._answers else None

    def _predict(self, received: Received) -> Optional[bytes]:
        """The answer's CSV; None for a horizon that is no number."""
        params = urllib.parse.parse_qs(received.query)
        if "fh" in params:
            horizon = params["fh"][0].split("?")[0]
            if not horizon.isdigit():
                return None
            horizon = int(horizon)
            start = pd.Timestamp("2024-01-01")
            if self.periods:
                starts = pd.date_range(start, periods=horizon, freq="MS")
                dates = [f"{s.date()}/{(s + pd.offsets.MonthEnd(0)).date()}" for s in starts]
            else:
                dates = [str(d.date()) for d in pd.date_range(start, periods=horizon, freq="D")]
            out = pd.DataFrame({"ds": dates, "yhat": [float(i) for i in range(horizon)]})
        else:
            frame = received.frame if received.frame is not None else pd.DataFrame()
            first = frame.iloc[:, 0] if frame.shape[1] else pd.Series([], dtype=object)
            out = pd.DataFrame({"prediction": first.to_numpy(), "score": range(len(frame))})
            if self.prediction_columns >= 3:
                out["explain"] = "x"
            out = out.iloc[:, : self.prediction_columns]
        return out.to_csv(index=False).encode("utf-8")

    def _handler_class(self):
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length) if length else b""
                encoding = self.headers.get("content-encoding")
                body = _decode(encoding, raw)
                frame = pd.read_csv(io.BytesIO(body)) if body else None
                path, _, query = self.path.partition("?")
                received = Received(path, query, {k.lower(): v for k, v in self.headers.items()}, raw, body, frame)
                lag()
                api.requests.append(received)

                answer = api._next_answer()
                if answer == "timeout":
                    api._stopping.wait(api.hold_seconds)
                    self.close_connection = True
                    return
                if isinstance(answer, int):
                    status, payload = answer, f"model failed {answer}".encode()
                elif callable(answer):
                    status, payload = answer(received)
                else:
                    payload = api._predict(received)
                    if payload is None:
                        status, payload = 400, b"fh must be a number of periods"
                    else:
                        status = 200
                        if api.compress_reply:
                            payload = _encode(encoding, payload)
                self.send_response(status)
                self.send_header("content-type", "text/csv")
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        return Handler
