"""Tunnels: local port forwards to services on workers, with keep-alive checks and reconnection."""
from __future__ import annotations

from korvantacore.base_settings import CoreConf
from korvantacore.endpoint_broker import APIManager
from korvantacore.fleet_model import CloudNode
from typing import Any, NoReturn

base_settings_glbl: CoreConf
endpoint_broker_glbl: APIManager
_open_tunnels: Any

class TCPTunnel:
    """One local TCP port forward to a service on a worker, through an ssh child process."""
    logger: Any
    base_settings: CoreConf
    def __init__(self, svc_name: str, instance_id: str, host_dns: str, key_path: str, remote_port: int, local_port: int, keep_alive: bool = True, open_browser: bool = False, compress: bool = True) -> None: ...
    def connect(self) -> None:
        """Starts the forward on its own thread and returns at once."""
    def _connect_worker(self) -> None: ...
    def disconnect(self) -> None:
        """Stops the forward: kills its ssh child and ends its keep-alive."""
    def __del__(self) -> None: ...
    def _keep_alive_async(self) -> None: ...
    @staticmethod
    def test_tcp_connection_on_port(local_port: int) -> bool:
        """True when a TCP connection to the local port succeeds."""
    def test_tcp_connection(self) -> bool:
        """Tries a TCP connection to the forward's local port.
        Returns True when it opens.
        """
    @staticmethod
    def test_http_connection_on_port(local_port: int) -> bool:
        """True when an HTTP server answers a HEAD request on the local port."""
    def test_http_connection(self) -> bool:
        """Sends an HTTP request to the forward's local port.
        Returns True when a response comes back.
        """
    @staticmethod
    def test_remote_http_connection(http_url: str, headers: dict[str, str] | None = None) -> bool:
        """True when the address answers with status 200 or 401."""
    @staticmethod
    def get_k8s_ext_service_suffix(svc_name: str) -> str:
        """The path segment that names a service in a worker's address."""
    @staticmethod
    def generate_ext_svc_url(svc_name: str, node: CloudNode, url_suffix: str = '', token_auth_required: bool = False) -> str:
        """The browser address of a known service on a worker node."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class TCPTunnelManager:
    """The port forwards of one client, their local ports and the start of known services on a worker."""
    logger: Any
    SELF_STARTING_SERVICES: list[Any]
    def __init__(self, dark_mode: bool = True) -> None: ...
    def add_port_bridge(self, svc_name: str, instance_id: str, host_dns: str, key_path: str, remote_port: int, local_port: int, keep_alive: bool = True, open_browser: bool = False, compress: bool = True) -> None:
        """Forwards a local port to a port on a worker and keeps the forward in the list."""
    def remove_port_bridge(self, instance_id: str, svc_name: str) -> None:
        """Disconnects and removes the first forward of this worker and service."""
    @staticmethod
    def _port_already_used(port: int) -> bool: ...
    def _kill_existing_tunnel_for_singleton_svc(self, svc_name: str, node: CloudNode) -> int: ...
    @staticmethod
    def _find_port(svc_name: str) -> int: ...
    def start_known_service(self, svc_name: str, node: CloudNode, auto_start_after_failure: bool = False, singleton_service_per_node: bool = True) -> tuple[int, dict[Any, Any] | None]:
        """Asks the worker to start a known service; returns (port, options)."""
    def is_svc_connection_healthy(self, svc_name: str, node: CloudNode, url_suffix: str = '') -> tuple[bool, int]:
        """(answers, port) of a known service at its browser address."""
    @staticmethod
    def get_default_port(svc_name: str) -> int:
        """The conventional port of a notebook or MLflow service."""
    def get_or_start_known_service(self, svc_name: str, node: CloudNode, auto_start_after_failure: bool = False, singleton_service_per_node: bool = True, url_suffix: str = '') -> tuple[bool, int, dict[str, Any] | None]:
        """Starts a known service unless it answers already and waits for it: (healthy, port, options)."""
    def disconnect_all_port_bridges(self, instance_id: str | None = None) -> None:
        """Disconnects the forwards of one worker, or all of them; they stay in the list."""
    def stop_known_service(self, svc_name: str, node: CloudNode) -> NoReturn:
        """Stopping a known service is not available: always raises NotImplementedError."""
    @staticmethod
    def get_used_port_service_names() -> list[str]:
        """Known services whose default local port accepts connections."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
