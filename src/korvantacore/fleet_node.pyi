"""The node registry: node lists, launch and termination per region, and the pool of socket clients to nodes."""
from __future__ import annotations

import abc
from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, CloudNode, CloudRegion, InstanceTemplate, K8sRegion, NodeState
from korvantacore.socket_caller import WebSocketClient
from typing import Any

base_runtime_glbl: CoreContext
base_settings_glbl: CoreConf
_LOCK_TIMEOUT_SEC: int

class NodeManager(abc.ABC):
    """The node list of one region and the operations that launch, list and terminate its nodes.

    Subclasses supply the launch, listing and termination operations for their kind of region.
    """
    def __init__(self, region: CloudRegion) -> None: ...
    def get_node_list(self, service_type: str | None = None) -> list[CloudNode]:
        """A copy of the region's node list, only the nodes of `service_type` when it is given."""
    def set_node_list(self, node_list: list[CloudNode]) -> None:
        """Replaces the region's node list with `node_list`."""
    def set_node(self, node: CloudNode) -> None:
        """Stores `node` in the node list, replacing the entry with its instance identifier or adding it."""
    def find_node_by_instance_id(self, instance_id: str) -> CloudNode | None:
        """A copy of the node whose instance identifier is `instance_id`, or None.

        Raises TypeError when `instance_id` is not text.
        """
    def find_node_by_uuid(self, uuid: str) -> CloudNode | None:
        """A copy of the node whose identifier is `uuid`, or None."""
    def get_ready_node_next_in_line(self) -> CloudNode | None:
        """A copy of the first node of the list that is ready, or None when none is."""
    def change_node_state(self, instance_id: str, node_state: NodeState, ready: bool = False) -> None:
        """Sets the state and the ready flag of the node with instance identifier `instance_id`.

        Raises TypeError when `instance_id` is not text.
        """
    def refresh_node(self, node: CloudNode) -> OPResult:
        """Asks `node` for its current status and stores the result in the node list.

        Returns an OPResult that tells whether the refresh succeeded.
        """
    def refresh_node_list(self, service_type: str | None = None) -> OPResult:
        """Lists the region's instances (of `service_type` when given), pings the running workers and
        stores the new list, keeping known process identifiers.

        Returns the listing's OPResult; when the listing fails, the stored list stays as it is.
        """
    def launch_node(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker', network_protocol: str | None = None, additional_params: AdditionalParams | None = None) -> tuple[CloudNode | None, OPResult]:
        """Launches a node of the given instance type and settings; implemented by subclasses."""
    def list_instances(self, service_type: str | None = None) -> tuple[list[CloudNode] | None, OPResult]:
        """The instances of the region (of `service_type` when given) and an OPResult, as a pair;
        implemented by subclasses.
        """
    def terminate_node(self, instance_id: str, stop_reason: str | None = None, *args: Any, **kwargs: Any) -> OPResult:
        """Terminates the node with `instance_id`, giving `stop_reason`; implemented by subclasses."""
    def list_instance_templates(self, service_type: str | None = 'cloud_worker') -> tuple[list[InstanceTemplate], OPResult]:
        """The launch templates of `service_type`; implemented by subclasses."""
    def list_instance_types(self) -> tuple[list[CloudInstanceTypeDef], OPResult]:
        """The instance types that the region offers; implemented by subclasses."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class K8sNodeManager(NodeManager):
    """The nodes of one Kubernetes region, through its console."""
    def __init__(self, region: K8sRegion) -> None: ...
    def launch_node(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker', network_protocol: str | None = None, additional_params: AdditionalParams | None = None) -> tuple[CloudNode | None, OPResult]:
        """Launches a node in the Kubernetes region through its console.

        Returns the console's result for the launch.
        """
    def list_instances(self, service_type: str | None = None) -> tuple[list[CloudNode] | None, OPResult]:
        """The region's instances and an OPResult, as the console reports them, of `service_type` when given."""
    def terminate_node(self, instance_id: str, stop_reason: str | None = None, *args: Any, **kwargs: Any) -> OPResult:
        """Asks the console to terminate the node with `instance_id`, giving `stop_reason`."""
    def list_instance_templates(self, service_type: str | None = None) -> tuple[list[InstanceTemplate], OPResult]:
        """The launch templates that the console offers for `service_type` and an OPResult, as a pair."""
    def list_instance_types(self) -> tuple[list[CloudInstanceTypeDef], OPResult]:
        """The instance types that the console offers for the region."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class CloudManager:
    """The process-wide registry of node managers, one per region."""
    def __init__(self) -> None: ...
    def get_node_manager(self, region: Any) -> NodeManager:
        """The node manager of `region`, made and cached on first use."""
    def get_node_list(self, region: Any, service_type: str | None = None) -> list[CloudNode]:
        """A copy of the node list of `region`, only the nodes of `service_type` when it is given."""
    def set_node(self, node: CloudNode) -> None:
        """Stores `node` in the node list of its region."""
    def get_ready_node_next_in_line(self, region: Any) -> CloudNode | None:
        """The first ready node of `region`, or None when none is ready."""
    def find_node_by_instance_id(self, instance_id: str, region: Any) -> CloudNode | None:
        """The node of `region` whose instance identifier is `instance_id`, or None."""
    def find_node_by_uuid(self, uuid: str, region: Any) -> CloudNode | None:
        """The node of `region` whose identifier is `uuid`, or None."""
    def refresh_node(self, node: Any) -> OPResult:
        """Refreshes `node` through the node manager of its region; returns an OPResult."""
    def refresh_node_list(self, region: Any, service_type: str | None = 'cloud_worker') -> OPResult:
        """Reloads and refreshes the node list of `region` (see NodeManager.refresh_node_list)."""
    def launch_node(self, region: Any, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker', network_protocol: str | None = None, additional_params: AdditionalParams | None = None) -> tuple[CloudNode | None, OPResult]:
        """Launches a node in `region` through its node manager and returns the launch result."""
    def list_instances(self, region: Any) -> tuple[list[CloudNode] | None, OPResult]:
        """The instances of `region`, as its node manager lists them."""
    def terminate_node(self, region: Any, instance_id: str, stop_reason: str | None = None, *args: Any, **kwargs: Any) -> OPResult:
        """Terminates the node with `instance_id` in `region` through its node manager."""
    def list_current_instance_templates(self, region: Any, service_type: str | None = None) -> tuple[list[InstanceTemplate], OPResult]:
        """The launch templates of `region`, as its node manager lists them."""
    def list_instance_types(self, region: Any) -> tuple[list[CloudInstanceTypeDef], OPResult]:
        """The instance types that `region` offers."""
    def add_to_socket_caller_pool(self, socket_caller: WebSocketClient) -> None:
        """Puts `socket_caller` into the pool of idle socket clients."""
    def get_from_socket_caller_pool(self, node_uuid: str) -> WebSocketClient | None:
        """Takes a pooled socket client of the node `node_uuid` out of the pool, or None.

        Raises TypeError when `node_uuid` is not text.
        """
    def flush_socket_caller_pool(self, node_uuid: str | None, flush_all: bool = False) -> list[int]:
        """Removes the pooled socket clients of `node_uuid`, or all with `flush_all`.

        Returns the process identifiers of the removed clients. Raises when neither is given.
        """
    def _get_node_manager(self, region: Any) -> Any: ...
    def _get_cached_node_manager(self, region: Any) -> Any: ...
    def _cache_node_manager(self, region: Any, node_manager: Any) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
cloud_manager_glbl: CloudManager
