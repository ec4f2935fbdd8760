"""The model host client: model configuration, API header metadata and model file uploads."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.cluster_types import ModelVersionInfo
from korvantacore.wire_types import ModelAPIHeaderMeta, ModelConfig
from typing import Any, Mapping

base_settings_glbl: CoreConf
base_runtime_glbl: CoreContext

class ApiErrorConverter:
    """Turns a failed reply of a model or app host into an error OPResult."""
    logger: Any
    @staticmethod
    def get_response_err_details(response: Any, msg: str = '', details: str = '') -> tuple[str, str]:
        """(msg, details) of a failed reply: the caller's texts extended by the host's "msg" and "details", or "Connection error <status>" and the body when the body does not read."""
    def get_exception_op_result(self, response: Any, msg: str = '', details: str = '') -> OPResult:
        """An error OPResult for a failed reply: the host's message and details after the caller's, UNAUTHORIZED_OPERATION for status 401 and UNKNOWN otherwise."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ModelHostUrlInfo:
    """The addresses of one model version: where its files are uploaded, its metadata address, and whether the upload address is the in-cluster service."""
    upload_url: str
    model_url: str
    in_cluster: bool
    def __init__(self, upload_url: str, model_url: str, in_cluster: bool = False) -> None: ...

class ModelHostUrlResolver:
    """Works out a model version's metadata and upload addresses on its model host."""
    base_runtime: CoreContext
    @staticmethod
    def resolve_model_url(original_host_url: str, prefix: str, model_name: str, version_info: ModelVersionInfo | None = None, get_meta: bool = False) -> str:
        """<host>/<prefix>/<model name>/[<version tag>/][?get_meta=true], joined as given."""
    def resolve(self, original_host_url: str, deployment_key: str, prefix: str, model_name: str, version_info: ModelVersionInfo) -> ModelHostUrlInfo:
        """The ModelHostUrlInfo of a version: the upload address on the base address, the metadata address on the public host address."""
    def _get_base_url(self, original_host_url: str, deployment_key: str) -> tuple[str, bool]:
        """(base address for uploads, in-cluster flag)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ModelHostClient:
    """The HTTP client of a model host: uploads a model version's files and reads a deployed model's configuration and identity."""
    logger: Any
    def __init__(self) -> None: ...
    @staticmethod
    def _get_header_dict(token: str) -> Any:
        """{"Authorization": "Bearer <token>"}."""
    @staticmethod
    def _get_in_cluster_header_dict(token: str, model_id: int, prefix: str, version: str) -> Any:
        """The bearer header and the model's id, version and prefix, for uploads to the in-cluster service."""
    def upload_model_files(self, host_url: str, deployment_key: str, token: str, prefix: str, model_id: int, model_name: str, version: str, model_dir: str) -> tuple[str | None, OPResult]:
        """Uploads the standard model files of `model_dir` as a new version; (metadata address or None, OPResult). Retries while the host answers 404."""
    def get_model_api_header_meta(self, response_headers: Mapping[str, str] | None = None) -> ModelAPIHeaderMeta:
        """The model identity (ModelAPIHeaderMeta) read from a model host's x-kvt-* reply headers."""
    def get_model_config(self, host_url: str, token: str, model_api_url: str | None = None, prefix: str | None = None, model_name: str | None = None, version_info: ModelVersionInfo | None = None) -> tuple[ModelAPIHeaderMeta, ModelConfig | None, OPResult]:
        """(header metadata, ModelConfig or None, OPResult) of a deployed model version, from its API address or from host, prefix, name and version."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
