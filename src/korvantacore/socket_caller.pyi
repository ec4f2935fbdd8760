"""The worker socket client: framed, compressed requests and replies, streams and file transfers over a WebSocket."""
from __future__ import annotations

import pandas
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import CloudNode
from korvantacore.wire_base import KVTRequest, KVTResponse
from korvantacore.wire_types import FileStatus
from typing import Any


class WebSocketClient:
    """The connection to a worker's service: framed, compressed requests and replies, streams and
    file transfers.
    """
    logger: Any
    _store_wait_sec: float
    def __init__(self, node: CloudNode, process_id: int | None = None, client_timeout_sec: int | None = None, os_pid: int = -1) -> None: ...
    def reset_multi_part_state(self) -> None:
        """Ends any multi-part stream in progress and clears its state."""
    def connect(self) -> None:
        """Opens the websocket connection to the worker process's service (TLS unless on
        port 80 or an internal port; through the proxy when configured).
        """
    def disconnect(self) -> None:
        """Closes the connection to the worker's service."""
    @staticmethod
    def _create_response_obj(kvt_response_name: str, kvt_response_dict: dict[Any, Any]) -> KVTResponse: ...
    def _send_message(self, message: Any, footer_dict: Any = None, compress: Any = None) -> None: ...
    def _api_primitive(self, request: KVTRequest, reconnect: Any = True, compress: Any = None, start_multi_part_app_to_node: Any = False, start_multi_part_node_to_app: Any = False, retry_connecting: Any = True) -> tuple[str | None, dict[Any, Any] | None, OPResult]: ...
    def api_get_response(self, request: KVTRequest, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None) -> KVTResponse:
        """Sends `request` and returns the worker's response object."""
    def api_get_op_result(self, request: KVTRequest, reconnect: Any = True, auto_shutdown: Any = True, compress: Any = None, retry_connecting: Any = True) -> OPResult:
        """Sends `request` and returns the worker's operation result."""
    def api_get_str(self, request: KVTRequest, reconnect: Any = True, auto_shutdown: Any = True, compress: Any = None) -> tuple[str | None, OPResult]:
        """Sends `request`. Returns (the text the worker answers with, operation result)."""
    def api_get_df(self, request: KVTRequest, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None) -> tuple[pandas.DataFrame | None, dict[Any, Any] | None, OPResult]:
        """Sends `request`. Returns (data frame, its metadata, operation result)."""
    def api_start_multipart_app_to_node(self, request: KVTRequest, reconnect: Any = True, compress: bool | None = None) -> OPResult:
        """Sends `request` that opens a multi-part stream to the worker.
        Returns the operation result.
        """
    def api_start_multipart_node_to_app(self, request: KVTRequest, reconnect: Any = True, compress: bool | None = None) -> OPResult:
        """Sends `request` and receives the worker's multi-part answer, each part going to
        the client's receive handler. Returns the operation result.
        """
    def api_send_multipart_app_to_node(self, message: str | bytes, footer_dict: dict[Any, Any] | None = None, compress: bool | None = None) -> None:
        """Sends one part of the open multi-part stream, with its footer, to the worker."""
    def api_stop_multipart_app_to_node(self) -> None:
        """Ends the multi-part stream to the worker and closes the connection."""
    def _verbose_log_op_result(self, op_result: OPResult) -> None: ...
    @staticmethod
    def _generate_path_for_node(node_path: str, client_path: str, client_path_to_cut: str | None = None) -> str: ...
    @staticmethod
    def _generate_path_for_local(node_path: str, client_path: str, node_path_to_cut: str | None = None) -> str: ...
    def api_upload_files(self, client_path_list: list[str], node_dir_path: str, client_path_to_cut: str | None = None, recursive: Any = False, skip_unmodified_files: Any = True) -> None:
        """Uploads local files or folders into the folder `node_dir_path` of the worker, in
        chunks, skipping unmodified files when asked.
        """
    def _send_file_in_chunks(self, client_path: str, path_for_node: str, modified_epoch: float | None = None) -> None: ...
    def _wait_until_stored(self, file_status_list: list[FileStatus]) -> None:
        """Returns once the worker holds every file of `file_status_list` (worker paths)
        with its size and modification time, the time compared at the step the worker
        reports it in (within 2 s for a time without decimals, as FAT keeps 2-second
        steps; milliseconds; or within 0.0001 s): the worker may store an upload after
        its stream has ended. Reads the worker's file status for them, each read bounded
        by what is left of `_store_wait_sec`; once that has passed, raises TimeoutError
        naming the files not seen stored.
        """
    def _api_download_files_request_handler(self, file_data: bytes, _: OPResult | None, footer_dict: dict[Any, Any] | None) -> None: ...
    def api_download_files(self, node_path_list: list[str], client_dir_path: str, node_path_to_cut: str | None = None, recursive: Any = False, skip_unmodified_files: Any = True) -> None:
        """Downloads files or folders of the worker into the local folder `client_dir_path`,
        skipping unmodified files when asked.
        """
    def refresh_system_stat(self) -> OPResult:
        """Asks the worker for its system statistics and stores them, with its version, on
        the node. Returns the operation result.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
