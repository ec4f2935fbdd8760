"""A fake model host on 127.0.0.1 (HTTP, or HTTPS with a trustme cert): the
upload and metadata interface of deployed model versions.

    with ModelHost() as host:
        host.url                                  # "http://127.0.0.1:<port>"
        host.script("upload", 404, 404)           # the next two uploads get 404
        host.meta_headers["x-kvt-model-id"] = "42"
        host.config = {"name": "m"}               # the configuration body (JSON)
        host.of_kind("upload")[0].parts           # [Part(name, filename, headers, size, sha256, data)]

- A POST with "upload_model=true" in its query is an upload: its multipart
  body is recorded part by part (names, bytes, order) and answered 200.
- A GET with "get_meta=true" is a metadata read: answered 200 with
  ``meta_headers`` as reply headers and ``config`` (or ``config_body`` bytes,
  when set) as the body.
- Anything else is answered 404.
Kinds for scripts: "upload", "meta", "other". See host_base for scripts and
refusing connections.
"""
from __future__ import annotations

import json
from typing import Any, Optional

from fakes.host_base import HostServer, Received


class ModelHost(HostServer):
    def __init__(self, tls=None, keep_data: bool = True):
        self.meta_headers: dict[str, str] = {}
        self.config: Any = {"model_name": "m"}
        self.config_body: Optional[bytes] = None
        super().__init__(tls=tls, keep_data=keep_data)

    def kind_of(self, received: Received) -> str:
        if received.method == "POST" and received.params.get("upload_model") == ["true"]:
            return "upload"
        if received.method == "GET" and received.params.get("get_meta") == ["true"]:
            return "meta"
        return "other"

    def answer(self, kind: str, received: Received):
        if kind == "upload":
            return 200, b"uploaded", {}
        if kind == "meta":
            body = self.config_body if self.config_body is not None else json.dumps(self.config).encode()
            return 200, body, {"content-type": "application/json", **self.meta_headers}
        return 404, b"no such model", {}
