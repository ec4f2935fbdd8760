"""Request and reply records of the worker protocol (stand-in for the platform module)."""
from typing import Any, Optional

from pydantic import BaseModel

from korvantacore.wire_base import EmptyResponse, KVTRequest, KVTResponse  # noqa: F401


# ---- worker socket client: pings, system statistics, file status and transfers


class FileStatus(BaseModel):
    file_path: str
    file_size: int = -1
    file_epoch: float = -1.0


class PingRequest(KVTRequest):
    pass


class GetSystemStatRequest(KVTRequest):
    pass


class GetSystemStatResponse(KVTResponse):
    system_stat: Optional[dict[str, Any]] = None
    node_version: Optional[str] = None


class GetFileStatusRequest(KVTRequest):
    node_path_list: list[str] = []
    recursive: bool = False


class GetFileStatusResponse(KVTResponse):
    file_status_list: Optional[list[FileStatus]] = None


class UploadFilesRequest(KVTRequest):
    pass


class DownloadFilesRequest(KVTRequest):
    node_path_list: list[str] = []
    recursive: bool = False
