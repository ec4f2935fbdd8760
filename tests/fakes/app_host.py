"""A fake app host on 127.0.0.1 (HTTP, or HTTPS with a trustme cert): the
ping, metadata and upload queries of deployed app versions.

    with AppHost() as host:
        host.script("ping", 503, 503)             # two failing pings, then 200
        host.app_meta = {"app_id": 7}             # the metadata body (JSON)
        host.of_kind("upload")[0].parts           # [Part(name, filename, headers, size, sha256, data)]

The query "kvt_sys_task" tells the kind: "ping" (answered 200 "pong"),
"meta" (answered 200 with ``app_meta`` as JSON, or ``meta_body`` bytes when
set) and "upload" (a POST whose multipart body is recorded part by part, then
answered 200). Anything else is answered 404 (kind "other"). See host_base
for scripts and refusing connections.
"""
from __future__ import annotations

import json
from typing import Any, Optional

from fakes.host_base import HostServer, Received


class AppHost(HostServer):
    def __init__(self, tls=None, keep_data: bool = True):
        self.app_meta: Any = {"app_id": 7, "name": "my-app"}
        self.meta_body: Optional[bytes] = None
        super().__init__(tls=tls, keep_data=keep_data)

    def kind_of(self, received: Received) -> str:
        task = received.params.get("kvt_sys_task", [None])[0]
        if task == "ping" and received.method == "GET":
            return "ping"
        if task == "meta" and received.method == "GET":
            return "meta"
        if task == "upload" and received.method == "POST":
            return "upload"
        return "other"

    def answer(self, kind: str, received: Received):
        if kind == "ping":
            return 200, b"pong", {}
        if kind == "meta":
            body = self.meta_body if self.meta_body is not None else json.dumps(self.app_meta).encode()
            return 200, body, {"content-type": "application/json", "x-kvt-app-id": "7"}
        if kind == "upload":
            return 200, b"uploaded", {}
        return 404, b"no such app", {}
