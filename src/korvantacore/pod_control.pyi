"""Workers: one worker pod's readiness, tasks, files, services and termination."""
from __future__ import annotations

from datetime import datetime
from korvantacore.base_runtime import CoreContext
from korvantacore.endpoint_broker import APIManager
from korvantacore.fleet_model import CloudInstanceTypeDef, CloudNode, InstanceTemplate
from korvantacore.job_host import Process
from korvantacore.site_control import Region
from korvantacore.socket_caller import WebSocketClient
from korvantacore.toolbox import KvtList
from korvantacore.wire_base import ConnConf
from typing import Any

base_runtime_glbl: CoreContext
endpoint_broker_glbl: APIManager

class WorkerSize:
    """A worker size (instance type)."""
    logger: Any
    def __init__(self, instance_type: CloudInstanceTypeDef) -> None: ...
    def get_csv_header(self) -> str:
        """The header line of the worker size's CSV form."""
    def __str__(self) -> Any: ...
    @property
    def name(self) -> str | None:
        """The size's name (its instance type)."""
    @property
    def cpu_cores(self) -> float:
        """The number of CPU cores of a worker of this size."""
    @property
    def memory_gb(self) -> float:
        """The memory of a worker of this size, in GB."""
    @property
    def gpu_cores(self) -> float:
        """The number of GPUs of a worker of this size."""
    @property
    def default(self) -> bool:
        """Whether this is the region's default worker size."""
    @property
    def auto_distributed(self) -> bool:
        """Whether a worker of this size is set up for distributed jobs."""
    def __repr__(self) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class WorkerImage:
    """A worker image."""
    logger: Any
    def __init__(self, instance_template: InstanceTemplate) -> None: ...
    def get_csv_header(self) -> str:
        """The header line of the worker image's CSV form."""
    def __str__(self) -> Any: ...
    @property
    def url(self) -> str | None:
        """The image's address (its template identifier)."""
    @property
    def image_id(self) -> str | None:
        """The image's identifier, taken from its address."""
    @property
    def name(self) -> str | None:
        """The image's display name."""
    @property
    def description(self) -> str | None:
        """The image's description."""
    @property
    def order(self) -> int | None:
        """The image's position in the region's image list."""
    @property
    def version(self) -> str | None:
        """The image's version."""
    @property
    def min_client_v(self) -> str | None:
        """The oldest client version that works with this image."""
    @property
    def recommended_client_v(self) -> str | None:
        """The client version recommended for this image."""
    @property
    def service_type(self) -> str | None:
        """The kind of service the image runs (a worker or a workspace)."""
    def __repr__(self) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class Worker:
    """One worker pod: readiness, tasks and their logs, files, services through tunnels, termination."""
    region: Region
    async_op_issue_list: list[Any]
    async_op_issue_history_list: list[Any]
    logger: Any
    def __init__(self, region: Region) -> None:
        """A worker of `region`, bound to its node later by `assign_node`."""
    def __enter__(self) -> Any: ...
    def __exit__(self, *args: Any) -> None: ...
    def get_csv_header(self) -> str:
        """The header line of the worker's CSV form."""
    def __str__(self) -> Any: ...
    @property
    def service_type(self) -> str | None:
        """The node's service type ("cloud_worker" or "workspace")."""
    @property
    def instance_id(self) -> str | None:
        """The node's instance identifier."""
    @property
    def server_name(self) -> str | None:
        """The worker pod's name."""
    @property
    def server_addr(self) -> str | None:
        """The worker's in-cluster service name."""
    @property
    def server_addr_fqdn(self) -> str | None:
        """The worker's fully qualified in-cluster service name."""
    @property
    def image(self) -> str | None:
        """The container image reference of the worker."""
    @property
    def image_id(self) -> str | None:
        """The short identifier of the worker's image."""
    @property
    def creation_time(self) -> datetime | None:
        """When the worker was created."""
    @property
    def name(self) -> str | None:
        """The worker's name."""
    @property
    def size(self) -> str | None:
        """The worker size name."""
    @property
    def total_mem_gb(self) -> float | None:
        """The worker's memory in gigabytes."""
    @property
    def cpu(self) -> float | None:
        """The worker's CPU cores."""
    @property
    def gpu(self) -> float | None:
        """The worker's GPUs."""
    @property
    def status(self) -> str | None:
        """The worker's state."""
    @property
    def ready(self) -> bool | None:
        """Whether the worker is ready."""
    @property
    def job_id(self) -> str | None:
        """The distributed job the worker belongs to, if any."""
    @property
    def terminating(self) -> bool:
        """Whether the worker is being terminated."""
    def __repr__(self) -> Any: ...
    def assign_node(self, node: CloudNode) -> None:
        """Binds the worker to its node record."""
    def terminate(self, stop_reason: str = 'sdk requested') -> None:
        """Terminates the worker; the stop reason goes to the console as the audit reason."""
    def load(self, conn_conf: dict[Any, Any] | str | ConnConf, engine: Any = 'AUTO') -> Process:
        """Loads the data of `conn_conf` into a new data-processing process on the worker."""
    def upload_files(self, source: str, destination: str | None = None, max_files_to_upload: int = 1000) -> str:
        """Uploads a local file or folder to the worker; returns the folder it went to."""
    def download_files(self, source: str, destination: str) -> None:
        """Downloads a file or folder of the worker to a local folder."""
    @staticmethod
    def _get_all_files(files_dir: str) -> list[str]: ...
    @staticmethod
    def _create_socket_caller(node: CloudNode) -> WebSocketClient: ...
    def run_task(self, task_file_path: str, capture_task_output: bool = True, python_venv_name: str | None = None) -> str:
        """Starts a Python file on the worker as a task; returns the task's identifier."""
    def check_task(self, task_uuid: str) -> bool:
        """Waits for a task to end; true when it succeeded."""
    @property
    def proc_list(self) -> KvtList[Process]:
        """The data-processing processes of this worker (a copy of the list)."""
    def remove_proc_from_cache(self, proc_id: int) -> None:
        """Forgets a process of the list."""
    def kill_proc(self, proc_id: int) -> None:
        """Ends a data-processing process on the worker."""
    def kill_all_procs(self) -> None:
        """Ends every data-processing process of this worker."""
    def open_notebook(self, dark_mode: bool = True, get_url_only: bool = False) -> str:
        """Opens the worker's notebook through a local tunnel; returns its address."""
    def open_vscode(self, dark_mode: bool = True, get_url_only: bool = False) -> tuple[str, str]:
        """Opens the worker's code editor through a local tunnel; returns its address and token."""
    def open_workspace(self, get_url_only: bool = False) -> str:
        """Opens the workspace in the browser; returns its address."""
    def get_workspace_credentials(self) -> tuple[str, str]:
        """The user name and password of the workspace login."""
    def ping(self, raise_on_error: bool = True) -> float:
        """The worker's response time in seconds (ConnectionError, or 0.0, when it does not answer)."""
    def wait_until_ready(self, timeout: float = 60) -> float:
        """Waits until the worker answers; returns the last ping time (TimeoutError after `timeout`)."""
    def get_logs(self, log_size_mb: int = 1) -> str | None:
        """The end of the worker's log."""
    def view_logs(self, log_size_mb: int = 1) -> None:
        """Prints the end of the worker's log."""
