"""File transfers: transfer definitions, the choice of handler and transfer states."""
from __future__ import annotations

import enum
from korvantacore.base_terms import OPResult
from korvantacore.copy_routes import FileTransferHandler
from korvantacore.fleet_model import CloudNode
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import ConnConf
from typing import Any, Callable


class FileTransferType(enum.Enum):
    """The directions of a file transfer."""
    NODE_TO_LOCAL = 1
    LOCAL_TO_NODE = 2
    LOCAL_TO_LOCAL = 3
    LOCAL_TO_CLOUD = 4
    CLOUD_TO_CLOUD = 5
    CLOUD_TO_LOCAL = 6
    NODE_TO_SAME_NODE = 7
    NODE_TO_CLOUD = 8

class FileTransferStatus(enum.Enum):
    """The states of a file transfer."""
    INITIAL = 1
    READY = 2
    IN_PROGRESS = 3
    FINISHED = 4
    STOPPED_WITH_ERROR = 5

class FileTransferDef:
    """What a file transfer moves, from where to where."""
    source_conn_conf: ConnConf
    source_node: CloudNode | None
    target_conn_conf: ConnConf
    target_node: CloudNode | None
    source_path_list: list[str]
    target_dir_path: str
    source_path_to_cut: str | None
    skip_unmodified_files: bool
    max_files_count: int
    file_transfer_type: FileTransferType
    def __init__(self, source_conn_conf: ConnConf, source_node: CloudNode | None, target_conn_conf: ConnConf, target_node: CloudNode | None, source_path_list: list[str], target_dir_path: str, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    @property
    def source_text(self) -> str:
        """Where the transfer reads from, as text: "Local", "Cloud" or the worker address,
        followed by " : " and the source path prefix to cut.
        """
    @property
    def target_text(self) -> str:
        """Where the transfer writes to, as text: "Local", "Cloud" or the worker address,
        followed by " : " and the target folder.
        """

class FileTransferManager:
    """Runs one file transfer with the handler of its direction, and tells its state."""
    file_transfer_def: FileTransferDef
    on_file_package_transferred: Callable[[str, int], None] | None
    status: FileTransferStatus
    handler: FileTransferHandler | None
    def __init__(self, file_transfer_def: FileTransferDef, on_file_package_transferred: Callable[[str, int], None] | None = None) -> None: ...
    def get_ready(self) -> OPResult:
        """Chooses the handler for the transfer's direction, starts the worker processes it
        needs and loads the file status of source and target. Returns the operation
        result; on success the transfer is ready.
        """
    def transfer(self) -> OPResult:
        """Runs the transfer, getting it ready first when needed. Returns the operation
        result; a failure is logged and gives an error result, not an exception.
        """
    def _get_handler(self) -> FileTransferHandler: ...
    def _create_socket_caller(self, node: CloudNode) -> WebSocketClient: ...

class FileTransferManagerFactory:
    """Makes file transfer managers for each direction."""
    @staticmethod
    def create_download_from_worker_file_transfer_manager(file_path: str, target_dir_path: str, node: CloudNode) -> FileTransferManager:
        """A manager that downloads the file `file_path` of worker `node` into the local
        folder `target_dir_path`.
        """
    @staticmethod
    def create_upload_to_worker_file_transfer_manager(file_path: str, target_dir_path: str, node: CloudNode) -> FileTransferManager:
        """A manager that uploads the local file `file_path` into the folder
        `target_dir_path` of worker `node`.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
