"""Platform stand-in: the records that travel between clients and workers."""
from __future__ import annotations

import json
from datetime import datetime
from enum import Enum
from typing import Any, Optional, Union

from pydantic import BaseModel, ConfigDict, SerializeAsAny

from korvantacore.wire_base import ConnConf, EmptyResponse, KVTRequest, KVTResponse  # noqa: F401


# Model configuration (steps: NODE_MODEL_BUILD)
class ModelConfig(BaseModel):
    """The configuration of a model to build; its fields are the model builder's."""

    model_config = ConfigDict(extra="allow", protected_namespaces=())

    @classmethod
    def load(cls, conf: Union["ModelConfig", dict, str]) -> "ModelConfig":
        if isinstance(conf, cls):
            return conf
        if isinstance(conf, str):
            conf = json.loads(conf)
        if not isinstance(conf, dict):
            raise TypeError(f"Cannot make a model configuration from {type(conf).__name__}")
        return cls.model_validate(conf)


# Snippet transfer records (recipe_kit)
class SnippetParamJS(BaseModel):
    """One snippet parameter as clients see it."""

    name: str
    optional: Optional[bool] = None
    param_type: Optional[str] = None
    is_list: Optional[bool] = None
    default_value: Any = None
    enum_values: Optional[list[dict[str, Any]]] = None
    docs: Optional[str] = None
    name_for_users: Optional[str] = None
    is_column: Optional[bool] = None
    actual_column_type: Optional[str] = None
    user_friendly_column_name: Optional[str] = None


class SnippetMetaJS(BaseModel):
    """One snippet file as clients see it."""

    snippet_path: str
    primary_function_name: Optional[str] = None
    system_snippet: Optional[bool] = None
    category: Optional[str] = None
    short_desc: Optional[str] = None
    long_desc: Optional[str] = None
    params: list[SnippetParamJS] = []
    worker_required: Optional[bool] = None
    supported_engines: list[Any] = []
    has_errors: Optional[bool] = None
    code_block: Optional[str] = None
    file_name: Optional[str] = None
    name_for_users: Optional[str] = None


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


# ---- file transfers (copy_routes, host_file_tree): storage trees and transfer requests


class StorageMetaChildrenLoadStatus(str, Enum):
    NOT_LOADED = "NOT_LOADED"
    LOADED = "LOADED"


class ObjectStorageMeta(BaseModel):
    """One node of a storage tree: an object or file, or a folder with its children."""

    key: Optional[str] = None
    name: Optional[str] = None
    prefix: Optional[str] = None
    is_folder: bool = False
    level: int = 0
    size: Optional[int] = None
    last_modified: Optional[datetime] = None
    children: Optional[list["ObjectStorageMeta"]] = None
    children_loaded: StorageMetaChildrenLoadStatus = StorageMetaChildrenLoadStatus.NOT_LOADED


class GetObjectStorageMetaRequest(KVTRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    prefix: str = ""


class GetObjectStorageMetaResponse(KVTResponse):
    meta_list: Optional[list[ObjectStorageMeta]] = None


class UploadFilesToCloudRequest(KVTRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None


class UploadWorkerFilesRequest(KVTRequest):
    conn_conf: Optional[SerializeAsAny[ConnConf]] = None
    source_path_list: list[str] = []
    target_dir_path: str = ""
    source_path_to_cut: Optional[str] = None


class CopyFilesRequest(KVTRequest):
    source_path_list: list[str] = []
    target_dir_path: str = ""
    source_path_to_cut: Optional[str] = None


# ---- worker API manager (endpoint_broker): processes, logs and service restarts


class CreateProcessRequest(KVTRequest):
    pass


class CreateProcessResponse(KVTResponse):
    process_id: int
    os_pid: Optional[int] = None


class KillProcessRequest(KVTRequest):
    process_id: int
    process_uuid: Optional[str] = None


class KillProcessesRequest(KVTRequest):
    process_id_list: list[int] = []


class ViewLogsRequest(KVTRequest):
    log_size_mb: int = 1


class ViewLogsResponse(KVTResponse):
    korvanta_log: Optional[str] = None


class CloneLogsRequest(KVTRequest):
    pass


class RestartNodeSvcRequest(KVTRequest):
    restart_reason_to_log: Optional[str] = None


# ---- workers (pod_control): tasks on a worker


class TaskState(str, Enum):
    UNKNOWN = "UNKNOWN"
    RUNNING = "RUNNING"
    SUCCESS = "SUCCESS"
    ERROR = "ERROR"
    CANCELLED = "CANCELLED"


class RunTaskRequest(KVTRequest):
    task_uuid: str
    task_file_path: str
    capture_task_output: bool = True
    python_venv_name: Optional[str] = None


class CheckTaskStateRequest(KVTRequest):
    task_uuid: str
    view_korvanta_log: bool = False
    last_reported_log_byte: int = 0


class CheckTaskStateResponse(KVTResponse):
    task_state: Optional[TaskState] = None
    korvanta_log: Optional[str] = None
    last_reported_log_byte: Optional[int] = None


# ---- worksheet manager: loads, step runs, profiles and spreadsheet re-imports


class LoadRequest(KVTRequest):
    # Any keeps every field of the configuration's own kind in the JSON form.
    conn_conf: Any = None
    eng_conf: Any = None


class RunStepsRequest(KVTRequest):
    step_dict_list: list[dict[str, Any]] = []
    reset_steps: bool = False


class ProfileFolioRequest(KVTRequest):
    profile_uuid: Optional[str] = None
    title: Optional[str] = None
    compare_to_original: bool = False


class XLImportRequest(KVTRequest):
    file_name: Optional[str] = None


class XLImportResponse(KVTResponse):
    dp_content: Optional[str] = None
    dp_err_warning: Optional[str] = None


# ---- worker processes (job_host): heartbeat, worksheet state, data, exports and models


class HeartBeatRequest(KVTRequest):
    pass


class GetFolioStateRequest(KVTRequest):
    wait_for_free_sec: float = 600.0


class GetFolioStateResponse(KVTResponse):
    busy: bool = False
    step_dict_list: Optional[list[dict[str, Any]]] = None
    async_op_issues_json_list: Optional[list[str]] = None


class GetDFRequest(KVTRequest):
    pass


class ExportDataRequest(KVTRequest):
    # Any keeps every field of the configuration's own kind in the JSON form.
    source_conn_conf: Any = None
    conn_conf: Any = None
    eng_conf: Any = None
    step_dict_list: Optional[list[dict[str, Any]]] = None


class CreateModelRequest(KVTRequest):
    model_conf: Optional[ModelConfig] = None
    status_check: bool = False


class CreateModelResponse(KVTResponse):
    model_conf: Optional[ModelConfig] = None


class RegisterModelRequest(KVTRequest):
    model_dir: Optional[str] = None


class SearchModelsRequest(KVTRequest):
    filter_string_b64: Optional[str] = None
    max_results: int = 100


class ModelSearchResults(BaseModel):
    """Models of the registry that matched a search."""

    model_config = ConfigDict(extra="allow", protected_namespaces=())

    models: list[dict[str, Any]] = []


class SearchModelsResponse(KVTResponse):
    model_search_results: Optional[ModelSearchResults] = None


# ---- model host client (serving_link): a model's identity from a model host's reply headers


class ModelAPIHeaderMeta(BaseModel):
    """What a model host says about the model version that answered."""

    model_config = ConfigDict(protected_namespaces=())

    model_id: Optional[int] = None
    model_version: Optional[str] = None
    model_deployment_key: Optional[str] = None
    pod_name: Optional[str] = None
    model_prefix: Optional[str] = None
    model_name: Optional[str] = None
    traffic_weight: Optional[int] = None
    auth_detail: Optional[str] = None
    extra_config: Optional[str] = None


# ---- tunnels (port_bridge): starting a known service on a worker


class StartExtSvcRequest(KVTRequest):
    svc_name: Optional[str] = None
    port: Optional[int] = None
    dark_mode: bool = True
    auto_start_after_failure: bool = False
    singleton_service_per_node: bool = True


class StartExtSvcResponse(KVTResponse):
    # What the worker reports of the started service ("token" for a notebook or code editor).
    options: Optional[dict[str, Any]] = None
