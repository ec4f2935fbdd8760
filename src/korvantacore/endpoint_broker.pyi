"""The worker API manager: typed requests to workers, file transfers, logs, pings, node launch and readiness waits."""
from __future__ import annotations

import pandas
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, CloudNode, CloudRegion, InstanceTemplate
from korvantacore.fleet_node import CloudManager
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import KVTRequest, KVTResponse
from typing import Any

base_settings_glbl: CoreConf
cloud_manager_glbl: CloudManager
_STATUS_CHECK_SLEEP_SEC: int

class APIManager:
    """Typed requests to workers and their results, file transfers, logs, pings and node launch."""
    logger: Any
    def __init__(self) -> None: ...
    @staticmethod
    def api_get_socket_caller(node: CloudNode, process_id: int | None = None, client_timeout_sec: int | None = None, os_pid: int = -1) -> WebSocketClient:
        """A socket client to `node`, for process `process_id` when given."""
    def get_response(self, request: KVTRequest, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None) -> KVTResponse:
        """Sends `request` to a worker and returns the worker's response object."""
    def get_op_result(self, request: KVTRequest, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None, retry_connecting: Any = True) -> OPResult:
        """Sends `request` to a worker and returns its operation result."""
    def get_df(self, request: KVTRequest, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None) -> tuple[pandas.DataFrame | None, dict[Any, Any] | None, OPResult]:
        """Sends `request` to a worker. Returns the data frame it answers with and the
        operation result.
        """
    def get_str(self, request: KVTRequest, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None, reconnect: Any = True, auto_shutdown: Any = True, compress: bool | None = None) -> tuple[str, OPResult]:
        """Sends `request` to a worker. Returns the text it answers with (empty when none) and
        the operation result.
        """
    def start_multipart_node_to_app(self, request: KVTRequest, node_to_app_receive_handler: Any, node: Any = None, process_id: Any = None, socket_caller: Any = None, reconnect: Any = True, compress: Any = None) -> OPResult:
        """Sends `request` and streams the worker's multi-part answer to
        `node_to_app_receive_handler`, one part per call. Returns the operation result.
        """
    @staticmethod
    def is_webs_error(op_result: OPResult) -> bool:
        """Whether a failed operation result failed on the websocket connection."""
    def create_process(self, node: CloudNode, pool: bool = True) -> tuple[WebSocketClient | None, int | None, OPResult]:
        """Gives a data-processing process on worker `node`, from the pool when `pool` is set.
        Returns (socket client, process identifier, operation result).
        """
    def _create_process(self, node: Any) -> tuple[WebSocketClient | None, int | None, OPResult]: ...
    def _add_to_process_pool(self, node: Any) -> None: ...
    def _add_to_process_pool_async(self, node: Any) -> None: ...
    def kill_process(self, node: Any, process_id: int, kill_async: bool = True, process_uuid: str | None = None) -> OPResult:
        """Ends process `process_id` of worker `node`, in the background by default.
        Returns the operation result.
        """
    def _kill_process_sync(self, node: Any, process_id: int, process_uuid: str | None = None) -> OPResult: ...
    def kill_processes(self, node: Any, process_id_list: list[int], kill_async: bool = True) -> OPResult:
        """Ends the listed processes of worker `node`, in the background by default.
        Returns the operation result.
        """
    def _kill_processes_sync(self, node: Any, process_id_list: list[int]) -> OPResult: ...
    def set_node(self, node: Any) -> None:
        """Makes `node` the worker used when a request names none."""
    def launch_node(self, region: CloudRegion, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, wait_until_ready: Any = False, auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker', network_protocol: str | None = None, additional_params: AdditionalParams | None = None) -> tuple[CloudNode | None, OPResult]:
        """Launches a worker node in `region` with the given instance type and settings, and
        waits for it when asked. Returns (node or None, operation result).
        """
    def _get_default_instance_template(self, region: CloudRegion, is_gpu: bool, service_type: str | None = 'cloud_worker') -> InstanceTemplate: ...
    def wait_until_node_to_be_ready(self, region: CloudRegion, instance_id: str, initial_wait_secs: int | None = None) -> bool:
        """Waits until a launched node is running and answers pings.
        Returns true when it does, false when it fails or the wait times out.
        """
    def ping(self, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None, reconnect: Any = True, auto_shutdown: Any = True, retry_connecting: Any = True) -> tuple[float | None, OPResult]:
        """Pings a worker's service. Returns (round-trip seconds, operation result); the
        seconds are None when the ping fails.
        """
    @staticmethod
    def _check_for_ping_err(op_result: OPResult) -> None: ...
    def view_logs(self, log_size_mb: int = 1, node: CloudNode | None = None, process_id: int | None = None, socket_caller: WebSocketClient | None = None) -> tuple[str | None, OPResult]:
        """Reads the last `log_size_mb` megabytes of a worker's service log.
        Returns (log text or None, operation result).
        """
    @staticmethod
    def clone_logs(socket_caller: WebSocketClient | None = None, node: CloudNode | None = None, process_id: int | None = None) -> str | None:
        """Asks a worker to clone its service logs. Returns None on success, else the
        failure message.
        """
    def restart_node_svc(self, node: CloudNode, restart_reason_to_log: str | None = None) -> OPResult:
        """Restarts the service of worker `node`. Returns the operation result."""
    def terminate_node(self, region: CloudRegion, instance_id: str, stop_reason: str | None = None, *args: Any, **kwargs: Any) -> OPResult:
        """Terminates the worker node `instance_id` of `region`. Returns the operation
        result; a warning result when the worker is not found.
        """
    def upload_files(self, client_path_list: list[str], node_path: str, client_path_to_cut: str | None = None, recursive: Any = False, skip_unmodified_files: Any = True, node: CloudNode | None = None, socket_caller: WebSocketClient | None = None) -> None:
        """Uploads local files or folders to the folder `node_path` of a worker. Returns once
        the worker holds every file sent; TimeoutError names those it has not stored in time.
        """
    def download_files(self, node_path_list: list[str], client_dir_path: str, node_path_to_cut: str | None = None, recursive: Any = False, skip_unmodified_files: Any = True, node: CloudNode | None = None, socket_caller: WebSocketClient | None = None) -> None:
        """Downloads files or folders of a worker to the local folder `client_dir_path`."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SocketCallerManager:
    """The socket clients to workers, one per node and process."""
    def __init__(self, node: CloudNode) -> None: ...
    def get_socket_caller(self) -> tuple[WebSocketClient | None, OPResult]:
        """The connected socket client of this node for the current process, made on first use."""
    def delete(self) -> None:
        """Disconnects and forgets every socket client of this node."""
    def delete_async(self) -> None:
        """Disconnects and forgets every socket client of this node in the background."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
endpoint_broker_glbl: APIManager
