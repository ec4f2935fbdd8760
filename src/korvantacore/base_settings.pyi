"""The per-user settings file: typed, validated access, saved regions and connections, network and proxy settings."""
from __future__ import annotations

import abc
from korvantacore.cluster_types import K8sConfig
from korvantacore.settings_model import DefinedConnectionConfigurations
from typing import Any

_SAVE_LOCK_TIMEOUT_SEC: int
_STALE_TEMP_FILE_SEC: int
BASE_SETTINGS: str

class ConfBase(abc.ABC):
    """Abstract base of a per-user INI settings file: typed, validated reads with a defaults file,
    numbered section lists and saves under a lock. Subclasses name the defaults folder and file.
    """
    CONFIG_DIR: str
    LOG_DIR: str
    INSTANCES_DIR: str
    KEY_PAIRS_DIR: str
    logger: Any
    def __init__(self) -> None: ...
    def get_default_config_dir(self) -> str:
        """Abstract: returns the folder that holds the defaults file."""
    def get_conf_file_name(self) -> str:
        """Abstract: returns the file name of both the defaults file and the user's file."""
    def get_default_config_file_path(self) -> str:
        """Returns the path of the defaults file: get_default_config_dir() joined with get_conf_file_name()."""
    def get_config_dir(self) -> str:
        """Returns the user's settings folder: the home folder joined with CONFIG_DIR."""
    def create_base_settings(self) -> None:
        """Copies the defaults file into the user's settings folder, replacing any file there.
        Creates no folder; returns None and passes file errors to the caller.
        """
    def create_config_dir(self) -> None:
        """Creates the user's settings folder when it is absent; returns None."""
    def get_config_file_path(self) -> str:
        """Returns the path of the user's settings file: get_config_dir() joined with get_conf_file_name()."""
    def _save(self) -> None: ...
    @staticmethod
    def _convert_key_value(key_value: Any, key_type: type[Any]) -> Any: ...
    def _get(self, section: str, key: str, key_type: type[Any] = ..., *validation_tuples: Any) -> str | int | float | bool: ...
    @staticmethod
    def _get_list(section_dict: dict[Any, Any], key_format: str) -> list[str]: ...
    def _get_section_list(self, section_prefix: str, type_dict: dict[Any, Any] | None = None) -> list[dict[Any, Any]]: ...
    def _save_section_list(self, section_prefix: str, value: list[dict[Any, Any]]) -> None: ...
    def _save_value(self, section: str, key: str, value: Any) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class CoreConf(ConfBase):
    """The package's settings file: network and proxy settings, transfer sizes, saved regions and
    connections.
    """
    def __init__(self) -> None: ...
    def get_default_config_dir(self) -> str:
        """Returns the folder that holds the installed settings module (home of the defaults file)."""
    def get_conf_file_name(self) -> str:
        """Returns the settings file name, "core.conf"."""
    @property
    def log_path(self) -> str:
        """The path of the package's log file under the user's settings folder; creates nothing."""
    @property
    def cloud__upload_chunk_mb(self) -> int:
        """Size of one upload chunk in mebibytes (1 to 1000). Raises an error when the stored value fails its range check."""
    @property
    def cloud__download_chunk_mb(self) -> int:
        """Size of one download chunk in megabytes (1 to 1000). Raises an error when the stored value fails its range check."""
    @property
    def cloud__default_cpu_node_disk_size(self) -> int:
        """Default disk size of a CPU node, never below 20. Raises an error when the stored value fails its range check."""
    @property
    def cloud__default_gpu_node_disk_size(self) -> int:
        """Default disk size of a GPU node, never below 60. Raises an error when the stored value fails its range check."""
    @property
    def wrangle__sql_timeout_sec(self) -> Any:
        """Time-out of an SQL query in seconds (1 to 604800). Raises an error when the stored value fails its range check."""
    @property
    def cloud_config_list(self) -> list[dict[Any, Any]]:
        """The saved cloud configurations as a list of dictionaries; assigning a list saves it (TypeError for a non-list)."""
    @cloud_config_list.setter
    def cloud_config_list(self, value: list[dict[Any, Any]]) -> None: ...
    @property
    def k8s__default_region_key(self) -> str:
        """The key of the default region; the empty text when it cannot be read. Assigning saves it when changed."""
    @k8s__default_region_key.setter
    def k8s__default_region_key(self, value: str) -> None: ...
    def get_k8s_config_list(self) -> list[K8sConfig]:
        """Returns the saved region configurations (K8sConfig), in saved order."""
    def _get_unique_k8s_config_list(self, k8s_config_list: list[K8sConfig]) -> list[K8sConfig]: ...
    def save_k8s_config_list(self, k8s_config_list: list[K8sConfig]) -> None:
        """Saves the region configurations, one per region, and makes the last one's key the default region.
        Raises TypeError when k8s_config_list is not a list.
        """
    @property
    def saved_conn_confs(self) -> DefinedConnectionConfigurations:
        """The saved connection configurations; assigning stores them in the settings file."""
    @saved_conn_confs.setter
    def saved_conn_confs(self, value: DefinedConnectionConfigurations) -> None: ...
    @property
    def proxy_enabled(self) -> bool:
        """Whether a proxy host is configured; True or False, computed once and kept."""
    @property
    def network__proxy_host(self) -> str | None:
        """The proxy's host name or address, or None; assigning a one-line text saves it."""
    @network__proxy_host.setter
    def network__proxy_host(self, value: str | None) -> None: ...
    @property
    def network__proxy_port(self) -> str | None:
        """The proxy's port as text, or None; assigning a one-line text saves it."""
    @network__proxy_port.setter
    def network__proxy_port(self, value: str | None) -> None: ...
    @property
    def network__proxy_user(self) -> str | None:
        """The proxy user name, or None; assigning a one-line text saves it."""
    @network__proxy_user.setter
    def network__proxy_user(self, value: str | None) -> None: ...
    @property
    def network__proxy_pwd(self) -> str | None:
        """The proxy password, or None; assigning a one-line text saves it."""
    @network__proxy_pwd.setter
    def network__proxy_pwd(self, value: str | None) -> None: ...
    @property
    def network__proxy_custom_ssh(self) -> str | None:
        """A complete SSH proxy option text used instead of a built one, or None; assigning saves it."""
    @network__proxy_custom_ssh.setter
    def network__proxy_custom_ssh(self, value: str | None) -> None: ...
    @property
    def network__bypass_ssl_verification(self) -> bool:
        """Whether TLS certificate verification is turned off; assigning saves the flag."""
    @network__bypass_ssl_verification.setter
    def network__bypass_ssl_verification(self, value: bool) -> None: ...
    @property
    def network__trust_local_certificates(self) -> bool:
        """Whether local certificates are trusted (stored only); assigning saves the flag."""
    @network__trust_local_certificates.setter
    def network__trust_local_certificates(self, value: bool) -> None: ...
    def get_requests_proxy_settings(self) -> tuple[dict[Any, Any] | None, bool]:
        """Returns the pair (proxies mapping or None, verify flag) for HTTP calls."""
    @property
    def network__aws_custom_vpc(self) -> str | None:
        """A custom AWS VPC (stored only), or None; assigning a one-line text saves it."""
    @network__aws_custom_vpc.setter
    def network__aws_custom_vpc(self, value: str | None) -> None: ...
    def apply_proxy_settings(self, force_overwrite: bool = False) -> None:
        """Sets the HTTP(S) proxy environment variables from the proxy settings; with force_overwrite and
        no proxy configured, removes them. Returns None.
        """
    def _get_proxy_setup(self) -> tuple[str | None, str | None, str | None]: ...
    def get_proxy_conf_tuple(self) -> tuple[str | None, str | None]:
        """Returns the pair (http proxy URL, https proxy URL), or (None, None) without a proxy."""
    def get_proxy_conf_for_ssh(self) -> str | None:
        """Returns the SSH proxy option text, or None without a proxy."""
    @property
    def current_username(self) -> str:
        """The login name of the user running the process, or "korvanta_ai" when it cannot be determined."""
    @property
    def cloud__google_maps_api_key(self) -> str:
        """The Google Maps API key; the empty text when there is none. Assigning text or None saves it."""
    @cloud__google_maps_api_key.setter
    def cloud__google_maps_api_key(self, value: str) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
base_settings_glbl: CoreConf
