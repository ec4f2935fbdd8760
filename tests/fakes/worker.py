"""A fake worker service: a real WebSocket server on 127.0.0.1 that speaks the
worker framing.

Every message, in both directions, is a body optionally followed by a footer:
the tag "<)(>", a JSON object, the tag again. A compressed body is one LZ4 frame
and its footer says {"COMPRESSION": "lz4"} (plus "IS_STR_BEFORE_COMPRESSION":
true when the body was text). ")NO_BODY(" stands for an empty body. Requests are
the JSON form of a request record; its "meta"."meta_name" (or, failing that, a
"name" member) selects the handler.

    with FakeWorker() as worker:
        worker.handlers["Echo"] = lambda ctx: Reply(body=ctx.request["text"])
        ...  # a client connects to ws://127.0.0.1:<worker.port>/...

API
- ``FakeWorker(port=0, ssl_context=None)``; ``start()``/``stop()`` or a ``with``
  block; ``port``.
- ``handlers``: {request name: handler(ctx) -> reply}. A reply is a ``Reply``,
  a list of them (sent in order), ``CLOSE`` (close the connection without an
  answer), ``DROP`` (cut the TCP connection, no closing handshake) or ``None``
  (send nothing). ``ctx`` is a ``Context``: ``request``
  (the decoded JSON object), ``footer`` (the request's footer or None),
  ``worker``, ``path`` and ``headers`` of the connection's handshake.
  Built in: "Ping", "GetSystemStat", "GetFileStatus", "UploadFiles",
  "DownloadFiles", "CreateProcess", "KillProcess", "KillProcesses", "ViewLogs",
  "CloneLogs" and "RestartNodeSvc", and for transfers that involve object
  storage "GetObjectStorageMeta", "UploadFilesToCloud", "UploadWorkerFiles"
  and "CopyFiles" (the worker reaches the storage named by the request's
  "conn_conf" with boto3). A handler may also return a generator of replies,
  sent as they are made. A request without a handler is answered with an error
  result; a message that is not a JSON request is recorded and not answered.
- ``script(name, *replies)``: the next requests named ``name`` get these
  replies, one each, instead of their handler's.
- ``refuse(n, status=503)``: the next ``n`` opening handshakes are answered
  with that HTTP status.
- ``files``: the worker's disk, {path: StoredFile(data, mtime)}; ``put`` adds
  one. Uploads write here and downloads read from here (in parts of
  ``download_chunk_size`` bytes). ``store_lag`` (seconds; FAKES_STORE_LAG of
  fakes.waiting by default, else 0): an upload stream's parts are written that
  late, on a thread of their own, the first part ``store_lag`` seconds after
  it arrived and the later ones in order after it; the stream itself goes on
  and ends without waiting for them, as a worker that is slow to store does. ``system_stat`` and ``version`` answer
  "GetSystemStat".
- File status: ``status_delay`` (seconds, None by default) holds each
  "GetFileStatus" answer back that long; ``NEVER`` leaves it unanswered.
  ``time_step`` (None by default: times as stored) makes the worker report
  file times at that step (2: the 2-second steps of FAT and some network
  shares, and 1: whole seconds, both sent as JSON integers; 0.001:
  milliseconds), rounded with ``time_rounding`` (a ``decimal`` rounding mode,
  ROUND_FLOOR by default, as file systems truncate).
- Processes: ``processes`` ({process id: OS pid}) of the running worker
  processes. "CreateProcess" starts the next one (ids from 1, OS pid 4000 + id)
  and answers {"process_id", "os_pid"}; "KillProcess" ends "process_id" (an
  unknown id is answered with an error result); "KillProcesses" ends those of
  "process_id_list" that run.
- Known services: "StartExtSvc" answers a success result with
  ``ext_svc_options`` (a dict or None) as the reply's "options"; ``script``
  gives other answers.
- Service: "ViewLogs" answers ``log_text`` as base64 of its UTF-8 bytes in
  "korvanta_log"; "CloneLogs" counts in ``log_clones``; "RestartNodeSvc"
  appends its "restart_reason_to_log" to ``restarts``.
- Tasks: "RunTask" starts a ``Task`` under the client's "task_uuid" (kept in
  ``tasks``) and answers a success result, or an error result with
  ``task_start_error`` when that is set. ``plan_task(path, *steps)`` gives the
  tasks started for that script path their course: one ``TaskStep`` (state,
  log text or bytes appended to the task's log, optionally a raw
  "korvanta_log" or a failed result) per status request, the last state then
  staying; without a plan a task succeeds at its first status request.
  "CheckTaskState" answers "task_state", the log bytes after the request's
  "last_reported_log_byte" as base64 in "korvanta_log" (none when there are
  none) and the log's length as "last_reported_log_byte"; an unknown task is
  "UNKNOWN". Each task records the offsets it was asked for in ``polls``, and
  in ``script`` the task file's content when it started (None when the worker
  did not hold it).
- ``silent``: texts; a request on a connection whose handshake path contains
  one of them (for instance a node's instance id, "/wn/<id>/") is not answered:
  the connection is closed.
- Recordings: ``handshakes`` (Handshake: path, headers, status), ``frames``
  (Frame: direction "in" or "out", opcode 1 text / 2 binary, payload bytes as
  sent on the wire, connection number; ``wait_frames(n)`` waits for the n-th
  received one; ``wait_until(condition, timeout, what)``; ``wait_stream_end()``, which also waits for
  late stores), ``requests`` (Context of every
  request), ``parts`` (Part: body and footer of every message of an
  app-to-worker stream, the closing one included), ``streams_ended`` (how many
  such streams ended; ``wait_stream_end(n)`` waits for the n-th). ``record =
  False`` keeps frames and parts out of the recordings (large transfers).
- Object storage: uploads keep a file's modification time as the object's
  "mtime" metadata, and listings report it as the object's last-modified time
  (else the storage's own). Keys of the worker-run transfers are the target
  folder joined by one "/" to the worker path with every occurrence of the cut
  removed.
"""
from __future__ import annotations

import base64
import decimal
import itertools
import math
import queue
import socket
import json
import types
import subprocess
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable, Optional, Union

import lz4.frame
import pytest
from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.sync.server import serve

from fakes.waiting import WAIT, lag, store_lag

TAG = "<)(>"
NO_BODY = ")NO_BODY("
MAX_FOOTER = 50000
COMPRESS_ABOVE = 10240
CLOSE = object()
DROP = object()
NEVER = math.inf


def split_message(message: Union[str, bytes]) -> tuple[Union[str, bytes], Optional[dict]]:
    """Body and footer of a received message (the footer is searched from the end)."""
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return message, None
    end = len(message) - 4
    start = message.rfind(tag, max(0, end - 4 - (MAX_FOOTER - 1)), end)
    if start < 0:
        raise ValueError("footer without opening tag")
    text = message[start + 4 : end]
    return message[:start], json.loads(text if isinstance(text, str) else text.decode("utf-8"))


def unpack(message: Union[str, bytes]) -> tuple[Union[str, bytes], Optional[dict]]:
    """Body (decompressed, NO_BODY read as "") and footer of a received message."""
    body, footer = split_message(message)
    if footer and "COMPRESSION" in footer:
        assert footer["COMPRESSION"] == "lz4"
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    if body == NO_BODY:
        body = ""
    return body, footer


def pack(body: Union[str, bytes, None], footer: Optional[dict] = None, compress: Optional[bool] = None) -> Union[str, bytes]:
    """One message: body (None is NO_BODY), footer, LZ4 above 10240 elements unless told."""
    footer = dict(footer or {})
    if body is None:
        body = NO_BODY
    if compress is None:
        compress = len(body) > COMPRESS_ABOVE
    if compress:
        if isinstance(body, str):
            body = body.encode("utf-8")
            footer["IS_STR_BEFORE_COMPRESSION"] = True
        body = lz4.frame.compress(body)
        footer["COMPRESSION"] = "lz4"
    if not footer:
        return body
    text = TAG + json.dumps(footer) + TAG
    return body + (text if isinstance(body, str) else text.encode("utf-8"))


@dataclass
class Reply:
    """One message to send: body (None: NO_BODY), result keys, custom dict, extra footer keys."""

    body: Union[str, bytes, None] = None
    op_result: Optional[str] = None
    msg: Optional[str] = None
    details: Optional[str] = None
    custom: Any = field(default=None)
    footer: Optional[dict] = None
    compress: Optional[bool] = None
    has_custom: bool = False

    def encode(self) -> Union[str, bytes]:
        footer: dict = {}
        if self.op_result is not None:
            footer["OP_RESULT"] = self.op_result
            if self.msg is not None:
                footer["OP_RESULT_MSG"] = self.msg
            if self.details is not None:
                footer["OP_RESULT_DETAILS"] = self.details
        if self.custom is not None or self.has_custom:
            footer["CUSTOM_RESPONSE_DICT"] = self.custom
        footer.update(self.footer or {})
        if self.body is None and not footer:
            return ""
        return pack(self.body, footer, self.compress)


def response(name: str, **fields: Any) -> str:
    """The JSON body of a typed reply record named `name` (without "Response")."""
    return json.dumps({"meta": {"meta_type": "Response", "meta_name": name}, **fields})


@dataclass
class StoredFile:
    data: bytes
    mtime: float


@dataclass
class Handshake:
    path: str
    headers: Headers
    status: int


@dataclass
class Frame:
    direction: str
    opcode: int
    payload: bytes
    conn: int

    @property
    def text(self) -> str:
        return self.payload.decode("utf-8")


@dataclass
class Part:
    body: Union[str, bytes]
    footer: Optional[dict]


@dataclass
class TaskStep:
    """What one status request of a task sees: its state after the step and the log the step wrote."""

    state: str = "RUNNING"
    log: Union[str, bytes] = b""
    raw_log: Optional[str] = None  # sent as "korvanta_log" instead of the log's base64
    op_result: str = "success"
    msg: Optional[str] = None


@dataclass
class Task:
    task_uuid: str
    task_file_path: str
    capture_task_output: Any
    python_venv_name: Optional[str]
    steps: list
    state: str = "RUNNING"
    log: bytes = b""
    polls: list = field(default_factory=list)
    script: Optional[bytes] = None  # the task file as the worker held it when the task started


@dataclass
class Context:
    request: dict
    footer: Optional[dict]
    worker: "FakeWorker"
    path: str
    headers: Headers
    name: str = ""

@dataclass
class _Stream:
    """An app-to-worker stream: its opening request and the object being gathered."""

    request: dict
    key: Optional[str] = None
    data: bytearray = field(default_factory=bytearray)
    mtime: Optional[float] = None


class FakeWorker:
    def __init__(self, port: int = 0, ssl_context=None):
        self._port = port
        self._ssl = ssl_context
        self.handlers: dict[str, Callable[[Context], Any]] = {
            "Ping": lambda ctx: Reply(op_result="success"),
            "GetSystemStat": self._system_stat,
            "GetFileStatus": self._file_status,
            "UploadFiles": lambda ctx: Reply(op_result="success"),
            "DownloadFiles": self._download,
            "GetObjectStorageMeta": self._storage_meta,
            "UploadFilesToCloud": lambda ctx: Reply(op_result="success"),
            "UploadWorkerFiles": self._upload_worker_files,
            "CopyFiles": self._copy_files,
            "CreateProcess": self._create_process,
            "KillProcess": self._kill_process,
            "KillProcesses": self._kill_processes,
            "ViewLogs": self._view_logs,
            "CloneLogs": self._clone_logs,
            "RestartNodeSvc": self._restart,
            "RunTask": self._run_task,
            "CheckTaskState": self._check_task_state,
            "StartExtSvc": self._start_ext_svc,
        }
        self.processes: dict[int, int] = {}
        self._process_ids = itertools.count(1)
        self.log_text = ""
        self.log_clones = 0
        self.restarts: list = []
        self.tasks: dict[str, Task] = {}
        self.task_plans: dict[str, list] = {}
        self.task_start_error: Optional[str] = None
        self.silent: set[str] = set()
        self.ext_svc_options: Optional[dict] = {"token": "svc-token"}
        self.files: dict[str, StoredFile] = {}
        self.system_stat: dict = {"FREE_MEMORY": 1024, "DISK_TOTAL": 4096, "DISK_FREE": 2048}
        self.version = "1.0.0"
        self.download_chunk_size = 1 << 20
        self.store_lag = store_lag()
        self.status_delay: Optional[float] = None
        self.time_step: Optional[float] = None
        self.time_rounding = decimal.ROUND_FLOOR
        self._stopped = threading.Event()  # ends held-back answers
        self._storing = 0  # streams whose late store is under way
        self.handshakes: list[Handshake] = []
        self.frames: list[Frame] = []
        self.requests: list[Context] = []
        self.parts: list[Part] = []
        self.streams_ended = 0
        self.record = True
        self._s3_clients: dict[tuple, Any] = {}
        self._scripts: dict[str, list] = {}
        self._refusals: list[int] = []
        self._conn_ids = itertools.count(1)
        self._lock = threading.Lock()
        self._recorded = threading.Condition()
        self._server = None
        self._thread = None

    # ------------------------------------------------------------ life cycle

    def start(self) -> "FakeWorker":
        self._server = serve(
            self._serve,
            "127.0.0.1",
            self._port,
            ssl=self._ssl,
            process_request=self._process_request,
            compression=None,
            max_size=None,
            ping_interval=None,
            close_timeout=0.2,
        )
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopped.set()
        if self._server is not None:
            self._server.shutdown()
            self._thread.join(5)
            self._server = None

    def __enter__(self) -> "FakeWorker":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._server.socket.getsockname()[1]

    # ------------------------------------------------------------ scripting

    def script(self, name: str, *replies: Any) -> None:
        with self._lock:
            self._scripts.setdefault(name, []).extend(replies)

    def refuse(self, n: int, status: int = 503) -> None:
        with self._lock:
            self._refusals.extend([status] * n)

    def put(self, path: str, data: bytes, mtime: float = 1_700_000_000.5) -> None:
        self.files[path] = StoredFile(bytes(data), mtime)

    def plan_task(self, path: str, *steps: TaskStep) -> None:
        """Tasks started for `path` take these steps, one per status request."""
        self.task_plans[path] = list(steps)

    def sent(self, direction: str = "in") -> list[Frame]:
        return [f for f in self.frames if f.direction == direction]

    def wait_frames(self, n: int, timeout: float = WAIT) -> list[Frame]:
        """The received frames, once there are at least `n` of them."""
        self.wait_until(lambda: len(self.sent("in")) >= n, timeout, f"received frame {n}")
        return self.sent("in")

    def wait_stream_end(self, streams: Optional[int] = None, timeout: float = WAIT) -> None:
        """Waits until `streams` app-to-worker streams have ended in all (their stop markers handled);
        without a number, until the last recorded stream part is a handled stop marker. Either way
        also until what the streams carried is stored (see ``store_lag``)."""
        if streams is not None:
            self.wait_until(lambda: self.streams_ended >= streams and not self._storing, timeout,
                            f"the end of stream {streams}")
            return
        self.wait_until(lambda: bool(self.parts) and (self.parts[-1].footer or {}).get("STOP_MULTI_PART_APP_TO_NODE")
                        is True and not self._storing, timeout, "the end of the stream")

    def wait_until(self, condition: Callable[[], bool], timeout: float = WAIT, what: str = "the awaited event") -> None:
        """Waits until `condition()` holds; TimeoutError naming `what` after `timeout` seconds. It is
        tested after every received frame, request and stream part is handled, and every 50 ms."""
        end = time.monotonic() + timeout
        with self._recorded:
            while not condition():
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"the fake worker: {what} did not arrive within {timeout:g} s")
                self._recorded.wait(min(0.05, left))

    def _handled(self) -> None:
        with self._recorded:
            self._recorded.notify_all()

    # ------------------------------------------------------------ protocol

    def _process_request(self, connection, request):
        with self._lock:
            status = self._refusals.pop(0) if self._refusals else 101
        self.handshakes.append(Handshake(request.path, request.headers, status))
        if status != 101:
            return connection.respond(status, "refused by the fake worker\n")
        return None

    def _send(self, ws, conn: int, message: Union[str, bytes]) -> None:
        if self.record:
            payload = message.encode("utf-8") if isinstance(message, str) else bytes(message)
            self.frames.append(Frame("out", 1 if isinstance(message, str) else 2, payload, conn))
        ws.send(message)

    def _recv(self, ws, conn: int):
        message = ws.recv()
        lag()
        if self.record:
            payload = message.encode("utf-8") if isinstance(message, str) else message
            with self._recorded:
                self.frames.append(Frame("in", 1 if isinstance(message, str) else 2, payload, conn))
                self._recorded.notify_all()
        return message

    def _serve(self, ws) -> None:
        conn = next(self._conn_ids)
        request = ws.request
        receiving_parts = False
        stream: Optional[_Stream] = None
        late: Optional[queue.Queue] = None  # the parts of the stream still to be stored, in order
        try:
            while True:
                message = self._recv(ws, conn)
                body, footer = unpack(message)
                if receiving_parts:
                    ended = bool(footer and footer.get("STOP_MULTI_PART_APP_TO_NODE"))
                    if ended:
                        receiving_parts = False
                        self._flush_cloud_part(stream)
                        self._end_late_store(late)
                        late = None
                    elif footer and "NODE_PATH" in footer:
                        if late is None and self.store_lag > 0:
                            late = queue.Queue()
                            with self._recorded:
                                self._storing += 1
                            threading.Thread(target=self._store_late, args=(late, self.store_lag),
                                             daemon=True).start()
                        if late is None:
                            self._store_part(body, footer)
                        else:
                            late.put((body, footer))
                    elif footer and "CLOUD_PATH" in footer:
                        self._relay_part(stream, body, footer)
                    with self._recorded:  # recorded once handled: a waiter sees its effect
                        if self.record:
                            self.parts.append(Part(body, footer))
                        self.streams_ended += ended
                        self._recorded.notify_all()
                    continue
                try:
                    req = json.loads(body)
                except ValueError:  # not a request: recorded, not answered
                    continue
                meta = req.get("meta") or {}
                name = meta.get("meta_name") or req.get("name") or ""
                ctx = Context(req, footer, self, request.path, request.headers, name)
                self.requests.append(ctx)
                self._handled()
                if any(text in request.path for text in self.silent):
                    return
                if footer and footer.get("START_MULTI_PART_APP_TO_NODE"):
                    receiving_parts = True
                    stream = _Stream(req)
                with self._lock:
                    queued = self._scripts.get(name)
                    scripted = queued.pop(0) if queued else None
                if scripted is not None:
                    reply = scripted(ctx) if callable(scripted) else scripted
                elif name in self.handlers:
                    reply = self.handlers[name](ctx)
                else:
                    reply = Reply(op_result="error", msg=f"No handler for {name!r}")
                if reply is CLOSE:
                    return
                if reply is DROP:
                    ws.socket.shutdown(socket.SHUT_RDWR)
                    return
                many = isinstance(reply, (list, types.GeneratorType))
                for one in reply if many else ([] if reply is None else [reply]):
                    self._send(ws, conn, one.encode() if isinstance(one, Reply) else one)
                self._handled()
        except Exception:  # the client closed the connection
            return
        finally:
            self._end_late_store(late)
            self._handled()

    @staticmethod
    def _end_late_store(late: Optional[queue.Queue]) -> None:
        if late is not None:
            late.put(None)

    def _store_late(self, parts: queue.Queue, delay: float) -> None:
        """Stores a stream's parts `delay` seconds after the first one came, in the order they came."""
        time.sleep(delay)
        try:
            while (part := parts.get()) is not None:
                self._store_part(*part)
                self._handled()
        finally:
            with self._recorded:
                self._storing -= 1
                self._recorded.notify_all()

    # ------------------------------------------------------------ built-in handlers

    def _system_stat(self, ctx: Context) -> Reply:
        return Reply(body=response("GetSystemStat", system_stat=self.system_stat, node_version=self.version))

    def _listing(self, path: str, recursive: bool) -> list[str]:
        if path in self.files:
            return [path]
        prefix = path.rstrip("/") + "/"
        below = [p for p in list(self.files) if p.startswith(prefix)]  # a copy: parts may be stored meanwhile
        return below if recursive else [p for p in below if "/" not in p[len(prefix) :]]

    def _reported_time(self, mtime: float) -> Union[int, float]:
        if self.time_step is None or mtime < 0:
            return mtime
        step = decimal.Decimal(repr(self.time_step))
        value = (decimal.Decimal(repr(mtime)) / step).to_integral_value(self.time_rounding) * step
        return int(value) if step == step.to_integral_value() else float(value)

    def _file_status(self, ctx: Context) -> Optional[Reply]:
        if self.status_delay == NEVER:
            return None
        if self.status_delay and self._stopped.wait(self.status_delay):
            return None
        statuses = []
        for path in ctx.request.get("node_path_list", []):
            found = self._listing(path, ctx.request.get("recursive", False))
            if not found:
                statuses.append({"file_path": path, "file_size": -1, "file_epoch": -1.0})
            for p in found:
                f = self.files[p]
                statuses.append({"file_path": p, "file_size": len(f.data), "file_epoch": self._reported_time(f.mtime)})
        return Reply(body=response("GetFileStatus", file_status_list=statuses), op_result="success")

    def _store_part(self, body, footer) -> None:
        path = footer["NODE_PATH"]
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        if footer.get("FILE_CHUNK") is True and path in self.files:
            self.files[path].data += data
        else:
            self.files[path] = StoredFile(bytearray(data), 0.0)
        if "FILE_MODIFIED_EPOCH" in footer:
            self.files[path].mtime = footer["FILE_MODIFIED_EPOCH"]

    def _download(self, ctx: Context):
        """The parts of the listed files, made one at a time as they are sent."""
        for path in ctx.request.get("node_path_list", []):
            for p in self._listing(path, ctx.request.get("recursive", False)):
                f = self.files[p]
                size = self.download_chunk_size
                for i, at in enumerate(range(0, len(f.data), size)):
                    footer = {"NODE_PATH": p, "FILE_MODIFIED_EPOCH": f.mtime}
                    if i:
                        footer["FILE_CHUNK"] = True
                    yield Reply(body=bytes(f.data[at : at + size]), footer=footer)
        yield Reply(op_result="success", footer={"STOP_MULTI_PART_NODE_TO_APP": True})

    # ------------------------------------------------------------ object storage

    def _s3(self, conf: dict):
        """A boto3 client for the storage a request's conn_conf names (kept per account)."""
        import boto3

        key = (conf.get("endpoint_url"), conf.get("aws_access_key_id"), conf.get("aws_secret_access_key"))
        if key not in self._s3_clients:
            self._s3_clients[key] = boto3.client("s3", endpoint_url=key[0], aws_access_key_id=key[1],
                                                 aws_secret_access_key=key[2], region_name="us-east-1")
        return self._s3_clients[key]

    def _put_object(self, conf: dict, key: str, data: bytes, mtime: Optional[float]) -> None:
        metadata = {"mtime": repr(float(mtime))} if mtime else {}
        self._s3(conf).put_object(Bucket=conf["s3_bucket"], Key=key, Body=bytes(data), Metadata=metadata)

    def _storage_meta(self, ctx: Context) -> Reply:
        conf, prefix = ctx.request.get("conn_conf") or {}, ctx.request.get("prefix", "")
        client = self._s3(conf)
        meta = []
        try:
            pages = client.get_paginator("list_objects_v2").paginate(Bucket=conf.get("s3_bucket"), Prefix=prefix)
            for page in pages:
                for obj in page.get("Contents", []):
                    head = client.head_object(Bucket=conf["s3_bucket"], Key=obj["Key"])
                    stamp = head.get("Metadata", {}).get("mtime")
                    modified = (datetime.fromtimestamp(float(stamp), timezone.utc) if stamp
                                else obj["LastModified"])
                    folder, _, name = obj["Key"].rpartition("/")
                    meta.append({"key": obj["Key"], "name": name, "prefix": folder, "is_folder": False,
                                 "size": obj["Size"], "last_modified": modified.isoformat()})
        except Exception as e:  # noqa: BLE001 - the worker answers every failure with its message
            return Reply(op_result="error", msg=str(e))
        return Reply(body=response("GetObjectStorageMeta", meta_list=meta), op_result="success")

    def _relay_part(self, stream: "_Stream", body, footer: dict) -> None:
        key = footer["CLOUD_PATH"]
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        if footer.get("FILE_CHUNK") is True and stream.key == key:
            stream.data += data
        else:
            self._flush_cloud_part(stream)
            stream.key, stream.data = key, bytearray(data)
        stream.mtime = footer.get("FILE_MODIFIED_EPOCH", stream.mtime)

    def _flush_cloud_part(self, stream: Optional["_Stream"]) -> None:
        """Writes the object whose parts were gathered, once all of them are in."""
        if stream is None or stream.key is None:
            return
        self._put_object(stream.request.get("conn_conf") or {}, stream.key, stream.data, stream.mtime)
        stream.key, stream.data, stream.mtime = None, bytearray(), None

    @staticmethod
    def _worker_run_key(folder: str, path: str, cut: Optional[str]) -> str:
        rest = path.replace(cut, "") if cut else path
        return rest if not folder else folder.rstrip("/") + "/" + rest.lstrip("/")

    def _worker_sources(self, ctx: Context) -> list[str]:
        found = []
        for path in ctx.request.get("source_path_list", []):
            listed = self._listing(path, True)
            if not listed:
                raise FileNotFoundError(f"No such file or folder on the worker: {path}")
            found += listed
        return found

    def _upload_worker_files(self, ctx: Context) -> Reply:
        req = ctx.request
        try:
            for p in self._worker_sources(ctx):
                key = self._worker_run_key(req.get("target_dir_path", ""), p, req.get("source_path_to_cut"))
                self._put_object(req.get("conn_conf") or {}, key, self.files[p].data, self.files[p].mtime)
        except Exception as e:  # noqa: BLE001
            return Reply(op_result="error", msg=str(e))
        return Reply(op_result="success")

    def _copy_files(self, ctx: Context) -> Reply:
        req = ctx.request
        try:
            for p in self._worker_sources(ctx):
                target = self._worker_run_key(req.get("target_dir_path", ""), p, req.get("source_path_to_cut"))
                self.files[target] = StoredFile(bytes(self.files[p].data), self.files[p].mtime)
        except Exception as e:  # noqa: BLE001
            return Reply(op_result="error", msg=str(e))
        return Reply(op_result="success")


    def _create_process(self, ctx: Context) -> Reply:
        with self._lock:
            process_id = next(self._process_ids)
            self.processes[process_id] = 4000 + process_id
        return Reply(body=response("CreateProcess", process_id=process_id, os_pid=4000 + process_id),
                     op_result="success")

    def _kill_process(self, ctx: Context) -> Reply:
        with self._lock:
            found = self.processes.pop(ctx.request.get("process_id"), None)
        if found is None:
            return Reply(op_result="error", msg=f"No process {ctx.request.get('process_id')}")
        return Reply(op_result="success")

    def _kill_processes(self, ctx: Context) -> Reply:
        with self._lock:
            for process_id in ctx.request.get("process_id_list", []):
                self.processes.pop(process_id, None)
        return Reply(op_result="success")

    def _view_logs(self, ctx: Context) -> Reply:
        encoded = base64.b64encode(self.log_text.encode("utf-8")).decode("ascii")
        return Reply(body=response("ViewLogs", korvanta_log=encoded), op_result="success")

    def _clone_logs(self, ctx: Context) -> Reply:
        self.log_clones += 1
        return Reply(op_result="success")

    def _restart(self, ctx: Context) -> Reply:
        self.restarts.append(ctx.request.get("restart_reason_to_log"))
        return Reply(op_result="success")

    def _run_task(self, ctx: Context) -> Reply:
        if self.task_start_error is not None:
            return Reply(op_result="error", msg=self.task_start_error)
        req = ctx.request
        path = req.get("task_file_path")
        steps = list(self.task_plans.get(path, [TaskStep("SUCCESS")]))
        with self._lock:
            held = self.files.get(path)
            self.tasks[req["task_uuid"]] = Task(req["task_uuid"], path, req.get("capture_task_output"),
                                                req.get("python_venv_name"), steps,
                                                script=None if held is None else bytes(held.data))
        return Reply(op_result="success")

    def _check_task_state(self, ctx: Context) -> Reply:
        offset = ctx.request.get("last_reported_log_byte") or 0
        task = self.tasks.get(ctx.request.get("task_uuid"))
        if task is None:
            return Reply(body=response("CheckTaskState", task_state="UNKNOWN", last_reported_log_byte=offset),
                         op_result="success")
        task.polls.append(offset)
        step = task.steps.pop(0) if task.steps else TaskStep(task.state)
        task.state = step.state
        task.log += step.log.encode("utf-8") if isinstance(step.log, str) else step.log
        chunk = task.log[offset:]
        encoded = base64.b64encode(chunk).decode("ascii") if chunk else None
        fields = {"task_state": task.state, "korvanta_log": step.raw_log if step.raw_log is not None else encoded,
                  "last_reported_log_byte": len(task.log)}
        return Reply(body=response("CheckTaskState", **fields), op_result=step.op_result, msg=step.msg)

    def _start_ext_svc(self, ctx: Context) -> Reply:
        return Reply(body=response("StartExtSvc", options=self.ext_svc_options), op_result="success")


def self_signed(folder: Path, hosts=("localhost", "worker.test")) -> tuple[Path, Path]:
    """A certificate (and its key) for `hosts` and 127.0.0.1, made with openssl; it is its own CA."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "worker.crt", folder / "worker.key"
    san = ",".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=worker.test",
         "-addext", f"subjectAltName={san}", "-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    return cert, key


def tls_context(folder: Path) -> tuple:
    """(server SSL context, CA file) of a `self_signed` certificate made in `folder`."""
    import ssl

    cert, key = self_signed(folder)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, str(cert)


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """(server SSL context, CA file) of a certificate for localhost, worker.test and 127.0.0.1."""
    return tls_context(tmp_path_factory.mktemp("tls"))


@contextmanager
def trusted_worker(tls, monkeypatch, *, via: str = "certifi"):
    """A running FakeWorker whose certificate the test's socket clients trust:
    through certifi's bundle (clients outside a pod, `via="certifi"`) or the
    runtime's certificates location (clients inside one, `via="runtime"`)."""
    if via == "certifi":
        import certifi

        monkeypatch.setattr(certifi, "where", lambda: tls[1])
    else:
        from korvantacore.base_runtime import base_runtime_glbl

        monkeypatch.setattr(type(base_runtime_glbl), "certificates_location", property(lambda self: tls[1]))
    with FakeWorker(ssl_context=tls[0]) as w:
        yield w
