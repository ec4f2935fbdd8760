"""Model serving: one inference server or gateway run as a child process behind a reverse proxy."""
from __future__ import annotations

import logging
import subprocess
import threading
from datetime import datetime
from korvantacore.wire_base import GatewayConfig
from typing import Any, Pattern

GATEWAY_METRICS_URL: str
_GATEWAY_STATS_LINE: Pattern

def _parse_gateway_metrics(text: Any, model_name: Any) -> dict[Any, Any]:
    """The gateway figures of one model in a metrics text (no rounding failure is caught)."""

class _BodyRelay:
    """The body of a streamed upstream reply, chunk by chunk; it owns the stream and client."""
    def __init__(self, response: Any, stream_ctx: Any, client_instance: Any) -> None: ...
    def __aiter__(self) -> Any: ...
    async def __anext__(self) -> Any: ...
    async def aclose(self) -> Any: ...
    def __del__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ModelServer:
    """A static class for managing local LLM serving processes."""
    STATUS_STOPPED: str
    STATUS_STARTING: str
    STATUS_RUNNING: str
    STATUS_ERROR: str
    STATUS_STOPPING: str
    _status: str
    _logger: logging.Logger
    _model: str | None
    _port: int | None
    _process: subprocess.Popen | None
    _error_message: str | None
    _start_time: datetime | None
    _thread: threading.Thread | None
    _health_check_endpoint: str
    _local_test_mode: bool
    _configured_os_env_variables: bool
    _proxy_mode: bool
    _inference_engine: str
    _overwrite_gateway_requester: bool
    _gateway_last_stats_check: dict[str, float]
    _gateway_cached_stats: dict[str, dict[str, float | None]]
    GATEWAY_METRIC_CACHE_DURATION_SECONDS: int
    _tracing_enabled: bool
    _trace_endpoint: str | None
    IGNORED_REQ_HEADERS: set[str]
    IGNORED_RESP_HEADERS: set[str]
    _status_lock: Any
    @classmethod
    def _get_default_port(cls) -> int: ...
    @classmethod
    def _set_os_env_variables(cls) -> None: ...
    @classmethod
    def _remove_os_env_variables(cls) -> None: ...
    @staticmethod
    def deep_merge(base: Any, new: Any, list_merge_keys: list[str] | None = None) -> Any:
        """Merges `new` into `base` recursively (maps by key, lists of maps by their merge key); a new value."""
    @classmethod
    def _copy_gw_hook_py(cls) -> None: ...
    @classmethod
    def _save_gateway_configuration(cls, config: GatewayConfig | None) -> None: ...
    @classmethod
    def start_gateway(cls, config: GatewayConfig | None = None, gateway_engine: str = 'litellm', wait_until_ready: bool = True, **kwargs: Any) -> bool:
        """Writes the gateway configuration, then starts the LiteLLM gateway; the result of start()."""
    @classmethod
    def start_serving(cls, model: str | None = None, options: dict[Any, Any] | None = None, inference_engine: str = 'vllm', proxy_mode: bool = False, wait_until_ready: bool = True, **kwargs: Any) -> bool:
        """Starts the vLLM engine (or a local test server for a .py model); the result of start()."""
    @classmethod
    def start(cls, model: str | None = None, options: dict[Any, Any] | str | None = None, inference_engine: str = 'vllm', proxy_mode: bool = False, wait_until_ready: bool = True, **kwargs: Any) -> bool:
        """Starts the upstream inference service as a child process (or only records proxy mode).

        Returns False when a server is already there; waits until it is ready unless told not to.
        """
    @classmethod
    def _build_local_test_command(cls, model_path: str, options: dict[str, Any] | None) -> list[str] | None: ...
    @classmethod
    def _build_vllm_command(cls, model_name: str, options: dict[str, Any] | None) -> list[str] | None: ...
    @classmethod
    def _build_litellm_command(cls) -> list[str]: ...
    @classmethod
    def _run_server_process(cls, cmd: Any) -> None:
        """Background thread function that runs the inference engine (vLLM, LiteLLM etc.) server process."""
    @classmethod
    def _poll_health(cls, timeout: int = 300, interval: int = 2) -> None: ...
    @classmethod
    def wait_until_ready(cls, timeout: int = 1200, interval: int = 1) -> bool:
        """Blocks until the server is running; raises on an error, a stop or the time-out."""
    @classmethod
    def get_status(cls) -> dict[str, Any]:
        """A dictionary describing the serving process: status, model, port, inference engine,
        error message, process identifier, uptime in seconds (while running, else None) and local test mode.
        """
    @classmethod
    def get_base_url(cls) -> str:
        """The local address of the serving process, "http://localhost:" followed by its port."""
    @classmethod
    def stop(cls, timeout: int = 30) -> bool:
        """Terminates the child (SIGKILL to its process group, its own children too, after `timeout` seconds); True once it has ended or when there was none."""
    @classmethod
    def extract_upstream_path(cls, http_request: Any, model_meta: dict[Any, Any], **kwargs: Any) -> str:
        """The path to call upstream for a request under the model's published path."""
    @classmethod
    def is_streaming_request(cls, http_request: Any, payload_dict: dict[Any, Any] | None) -> bool:
        """Whether the client asked for a streamed answer."""
    @classmethod
    def build_forward_headers(cls, http_request: Any) -> dict[str, str]:
        """The request headers that go upstream (no x- headers, no hop-by-hop headers, no authorization)."""
    @classmethod
    async def serve(cls, http_request: Any, model_meta: dict[Any, Any], payload_dict: dict[Any, Any] | None = None, requester: dict[Any, Any] | None = None, timeout: float = 600.0, proxy_base_url: str | None = None, proxy_token: str | None = None, **kwargs: Any) -> Any:
        """Coroutine: forwards one inference request upstream and answers with its reply, streamed or whole."""
    @classmethod
    async def gateway_stats(cls, model: Any) -> dict[str, float | None]:
        """Coroutine: the gateway's live figures of one model, cached for a short while; never fails."""

class OutputBuffer:
    """A thread-safe buffer for capturing and storing process output with a maximum capacity."""
    def __init__(self, max_lines: int = 1000) -> None: ...
    def add_line(self, line: str) -> None:
        """Adds a line; when the buffer is full the oldest line makes room."""
    def get_lines(self, max_lines: int | None = None) -> list[str]:
        """A copy of the newest `max_lines` lines (all when None), oldest first."""
    def clear(self) -> None:
        """Removes every line; the capacity stays."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
