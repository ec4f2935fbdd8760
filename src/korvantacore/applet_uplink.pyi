"""The app host client: app-host addresses, app metadata, pings and app file uploads."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.cluster_types import AppVersionInfo
from requests.structures import CaseInsensitiveDict
from typing import Any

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

class AppHostUrlInfo:
    """The addresses of one app version: its internal API address, its user-interface address, its version and whether the internal address is the in-cluster service."""
    internal_api_url: str
    ui_url: str
    version: str
    in_cluster: bool
    def __init__(self, internal_api_url: str, ui_url: str, version: str, in_cluster: bool = False) -> None: ...
    @property
    def upload_url(self) -> str:
        """The internal API address with the query that uploads this version's files."""
    @property
    def ping_url(self) -> str:
        """The internal API address with the query that checks the version is up."""
    @property
    def meta_url(self) -> str:
        """The internal API address with the query that reads the version's metadata."""
    @property
    def api_url(self) -> str:
        """The public API address: the user-interface address with "/api" before
        its closing version segment.
        """

class AppHostUrlResolver:
    """Works out an app version's user-interface, API, ping, metadata and upload addresses."""
    base_runtime: CoreContext
    @staticmethod
    def resolve_ui_url(original_host_url: str, prefix: str, app_name: str, version_info: AppVersionInfo | None = None) -> str:
        """<host>/<prefix>/<app name>/[<version tag>/], joined as given."""
    def resolve(self, original_host_url: str, prefix: str, app_name: str, version_info: AppVersionInfo, app_id: int) -> AppHostUrlInfo:
        """The AppHostUrlInfo of a version: the internal API address on the base address, the user-interface address on the public host address."""
    def _get_base_url(self, original_host_url: str, version_info: AppVersionInfo, app_id: int) -> tuple[str, bool]:
        """(base address of the internal API address, in-cluster flag)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class AppHostClient:
    """The HTTP client of an app host: uploads a new app version's files once it answers, and reads an app's metadata."""
    logger: Any
    def __init__(self) -> None: ...
    @staticmethod
    def _get_header_dict(token: str) -> dict[str, str]:
        """{"Authorization": "Bearer <token>"}."""
    def upload_app_files(self, host_url: str, token: str, prefix: str, app_id: int, app_name: str, version: str, app_dir: str) -> tuple[AppHostUrlInfo | None, OPResult]:
        """Waits until the new app version answers its pings, then uploads the files of `app_dir`; (AppHostUrlInfo or None, OPResult). Retries while the host answers 404."""
    def _create_uploading_files_dict(self, app_dir: str) -> Any:
        """{relative path: path} of the files to upload: hidden entries, compiled files and notebook checkpoints left out."""
    def get_app_config(self, api_url: str) -> tuple[CaseInsensitiveDict, dict[str, Any] | None, OPResult]:
        """(reply headers, app metadata or None, OPResult) read from an app's API address; a connection failure raises ConnectionError."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
