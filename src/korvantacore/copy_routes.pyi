"""File transfer handlers, one per direction between the local disk, workers and object storage."""
from __future__ import annotations

import abc
from korvantacore.base_terms import OPResult
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import ConnConf, KVTRequest, LocalFileConnConf, S3ConnConf, WorkerFileConnConf
from korvantacore.wire_types import FileStatus, ObjectStorageMeta, UploadFilesRequest, UploadFilesToCloudRequest
from typing import Any, Callable


class FileStatusLoader(abc.ABC):
    """The base of the file-status loaders: sizes and times of the files to transfer."""
    def __init__(self) -> None: ...
    def load(self, path_list: list[str]) -> None:
        """Loads the file status of the paths in `path_list`. Returns (operation result, list of file status records)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class LocalFileStatusLoader(FileStatusLoader):
    """Loads the file status of paths on the local disk."""
    def load(self, path_list: list[str]) -> tuple[OPResult, list[FileStatus]]:
        """Loads the file status of the local paths in `path_list`. Returns (operation result, list of file status records)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class WorkerFileStatusLoader(FileStatusLoader):
    """Loads the file status of paths on a worker, through its socket client."""
    socket_caller: WebSocketClient
    def __init__(self, socket_caller: WebSocketClient) -> None: ...
    def load(self, path_list: list[str]) -> tuple[OPResult, list[FileStatus]]:
        """Asks the worker for the file status of the paths in `path_list`. Returns (operation result, list of file status records)."""

class CloudFileStatusLoader(FileStatusLoader):
    """Loads the file status of objects in object storage."""
    socket_caller: WebSocketClient
    conn_conf: ConnConf
    def __init__(self, socket_caller: WebSocketClient, conn_conf: ConnConf) -> None: ...
    def load(self, path_list: list[str]) -> tuple[OPResult, list[FileStatus]]:
        """Loads the file status of the object paths in `path_list`. Returns (operation result, list of file status records)."""
    def _convert_recursive(self, meta_list: list[ObjectStorageMeta]) -> list[FileStatus]: ...
    @staticmethod
    def _convert_to_file_status(meta: ObjectStorageMeta) -> FileStatus: ...

class FileTransferHandler(abc.ABC):
    """The base of the file transfer handlers, one per direction."""
    source_path_list: list[str]
    target_dir_path: str
    on_file_package_transferred: Callable[[str, int], Any] | None
    source_path_to_cut: str | None
    skip_unmodified_files: bool
    source_file_status_list: list[FileStatus] | None
    target_file_status_list: list[FileStatus] | None
    target_path_list: list[str]
    max_files_count: int
    def __init__(self, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Transfers the files, skipping unmodified ones when asked."""
    def _send_file_transfer_info(self, file_path: str, transferred_length: int) -> None: ...
    @staticmethod
    def _generate_path_for_local(node_path: str, client_path: str, node_path_to_cut: str | None = None) -> str: ...
    def _create_s3_client(self, conn_conf: S3ConnConf) -> Any: ...

class UploadFileTransferHandler(FileTransferHandler, abc.ABC):
    """The base of the handlers that upload local files, in chunks."""
    socket_caller: WebSocketClient
    def __init__(self, socket_caller: WebSocketClient, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def create_api_request(self) -> KVTRequest:
        """The request that opens the upload at the target."""
    def _get_footer_key_for_target_path(self) -> str: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    @staticmethod
    def _generate_path_for_target(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None) -> str: ...
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Uploads the local files in chunks, skipping unmodified ones when asked."""
    def _send_file_in_chunks(self, source_path: str, path_for_target: str, modified_epoch: float | None = None) -> None: ...

class LocalToWorkerFileTransferHandler(UploadFileTransferHandler):
    """Uploads local files to a worker."""
    def create_api_request(self) -> UploadFilesRequest:
        """The request that opens the upload on the worker."""
    def _get_footer_key_for_target_path(self) -> str: ...
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class LocalToCloudFileTransferHandler(UploadFileTransferHandler):
    """Uploads local files to object storage, through a worker."""
    target_conn_conf: ConnConf
    def __init__(self, socket_caller: WebSocketClient, target_conn_conf: ConnConf, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def create_api_request(self) -> UploadFilesToCloudRequest:
        """The request that opens the upload to object storage."""
    def _get_footer_key_for_target_path(self) -> str: ...
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """

class NodeToLocalFileTransferHandler(FileTransferHandler):
    """Downloads files of a worker to the local disk."""
    socket_caller: WebSocketClient
    def __init__(self, socket_caller: WebSocketClient, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Downloads the files from the worker, skipping unmodified ones when asked."""
    def _api_download_files_request_handler(self, file_data: bytes, _: OPResult | None, footer_dict: dict[str, Any] | None) -> None: ...

class NodeToCloudFileTransferHandler(FileTransferHandler):
    """Copies files of a worker to object storage."""
    socket_caller: WebSocketClient
    target_conn_conf: ConnConf
    def __init__(self, socket_caller: WebSocketClient, target_conn_conf: ConnConf, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Copies the files from the worker to object storage."""

class WorkerToSameWorkerFileTransferHandler(FileTransferHandler):
    """Copies files between folders of one worker."""
    socket_caller: WebSocketClient
    source_conn_conf: WorkerFileConnConf
    def __init__(self, socket_caller: WebSocketClient, source_conn_conf: WorkerFileConnConf, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Copies the files on the worker."""

class LocalToLocalFileTransferHandler(FileTransferHandler):
    """Copies files between folders of the local disk."""
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    @staticmethod
    def _generate_path_for_target(source_path: str, target_dir_path: str, source_path_to_cut: str | None = None) -> str: ...
    def transfer(self) -> None:
        """Copies the files, skipping unmodified ones when asked."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class CloudToCloudFileTransferHandler(FileTransferHandler):
    """Copies objects within object storage."""
    socket_caller: WebSocketClient
    source_conn_conf: S3ConnConf
    target_conn_conf: S3ConnConf
    current_source_key: str | None
    def __init__(self, socket_caller: WebSocketClient, source_conn_conf: S3ConnConf, target_conn_conf: S3ConnConf, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Copies the objects within object storage."""
    @staticmethod
    def _generate_path_for_target(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None) -> str: ...
    def _on_cloud_transfer(self, transferred_length: int) -> None: ...

class CloudToLocalFileTransferHandler(FileTransferHandler):
    """Downloads objects from object storage to the local disk."""
    socket_caller: WebSocketClient
    source_conn_conf: S3ConnConf
    target_conn_conf: LocalFileConnConf
    current_source_key: str | None
    def __init__(self, socket_caller: WebSocketClient, source_conn_conf: S3ConnConf, target_conn_conf: LocalFileConnConf, source_path_list: list[str], target_dir_path: str, on_file_package_transferred: Callable[[str, int], Any] | None = None, source_path_to_cut: str | None = None, skip_unmodified_files: bool = True, max_files_count: int = 10000) -> None: ...
    def convert_source_paths_to_target_paths(self) -> list[str]:
        """Maps each source path to its path at the target. Returns the list of target paths."""
    def load_source_file_status(self) -> OPResult:
        """Loads the file status of the files to transfer at the source and keeps it on the
        handler. Returns the operation result.
        """
    def load_target_file_status(self) -> OPResult:
        """Loads the file status of the files already at the target and keeps it on the
        handler. Returns the operation result.
        """
    def transfer(self) -> None:
        """Downloads the objects to the local disk, skipping unmodified ones when asked."""
    def _on_cloud_transfer(self, transferred_length: int) -> None: ...
