"""The worker-fleet modules (cloud model, node registry, console client, worker
socket client and API manager, tunnels, model and app host clients) as typed
interfaces: signatures with their declared types, and the stubs under mypy."""

import inspect
import textwrap

import pytest

from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import mypy, site  # noqa: F401

TABLE = [
    # fleet_model
    ("fleet_model:K8sRegion",
     "(k8s_config: K8sConfig, name: str | None = None, long_name: str | None = None,"
     " short_name: str | None = None)"),
    ("fleet_model:CloudRegions.find", "(cloud: str, region_name: str) -> CloudRegion"),
    ("fleet_model:CloudInstances.filter",
     "(family: CloudInstanceFamily, region_name: str | None = None, include_development_instances=False)"
     " -> list[CloudInstanceTypeDef]"),
    ("fleet_model:InstanceTemplate",
     "(instance_template_id: str, region: CloudRegion, name: str | None = None,"
     " created_date: datetime | None = None, is_gpu: bool = False, version: str | None = None,"
     " min_app_version: str | None = None, rec_app_version: str | None = None, startup_script: str = '',"
     " order: int | None = -1000000, description: str = '', service_type: str = 'cloud_worker')"),
    ("fleet_model:CloudNode.get_process_stat", "(self, process_id: int) -> tuple[int | None, int | None]"),
    ("fleet_model:CloudNode.free_mem_gb", "(self) -> float | None"),
    ("fleet_model:DefinedConnection.from_saved_conn_conf",
     "(saved_conn_conf: DefinedConnectionConfiguration) -> DefinedConnection"),
    # fleet_node
    ("fleet_node:CloudManager.launch_node",
     "(self, region, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig,"
     " auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker',"
     " network_protocol: str | None = None, additional_params: AdditionalParams | None = None)"
     " -> tuple[CloudNode | None, OPResult]"),
    ("fleet_node:CloudManager.terminate_node",
     "(self, region, instance_id: str, stop_reason: str | None = None, *args, **kwargs) -> OPResult"),
    ("fleet_node:CloudManager.flush_socket_caller_pool",
     "(self, node_uuid: str | None, flush_all: bool = False) -> list[int]"),
    ("fleet_node:NodeManager.change_node_state",
     "(self, instance_id: str, node_state: NodeState, ready: bool = False) -> None"),
    ("fleet_node:NodeManager.list_instance_templates",
     "(self, service_type: str | None = 'cloud_worker') -> tuple[list[InstanceTemplate], OPResult]"),
    ("fleet_node:K8sNodeManager.list_instance_templates",
     "(self, service_type: str | None = None) -> tuple[list[InstanceTemplate], OPResult]"),
    # plane_rest
    ("plane_rest:K8sConsoleClientFactory.create",
     "(host_url: str, refresh_token: str | None = None, email: str | None = None,"
     " access_token: str | None = None) -> K8sConsoleClient"),
    ("plane_rest:K8sConsoleClient.get_or_create_app",
     "(self, name: str, prefix_key: str, deployment_setting_key: str, visible_name: str | None = None,"
     " description: str | None = None, startup_script: str | None = None, env_variables: dict | None = None,"
     " personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None,"
     " icon: str | None = None) -> tuple[int | None, OPResult]"),
    ("plane_rest:K8sConsoleClient.get_model_by_prefix_and_name",
     "(self, prefix: str, model_name: str) -> tuple[Optional[ModelMeta], OPResult]"),
    ("plane_rest:K8sConsoleClient.get_secret",
     "(self, name: str, shared: bool | None = None) -> tuple[str | None, int, OPResult]"),
    ("plane_rest:K8sConsoleClient.delete_app_version",
     "(self, app_id: int, version: int | str, app_version_id: int = 0) -> str"),
    ("plane_rest:K8sResponseConverter.get_exception_op_result",
     "(self, response, msg: str = '', details: str = '', log_error: bool = True) -> OPResult"),
    # socket_caller
    ("socket_caller:WebSocketClient",
     "(node: CloudNode, process_id: int | None = None, client_timeout_sec: int | None = None, os_pid: int = -1)"),
    ("socket_caller:WebSocketClient.api_get_df",
     "(self, request: KVTRequest, reconnect=True, auto_shutdown=True, compress: bool | None = None)"
     " -> tuple[pandas.DataFrame | None, dict | None, OPResult]"),
    ("socket_caller:WebSocketClient.api_send_multipart_app_to_node",
     "(self, message: str | bytes, footer_dict: dict | None = None, compress: bool | None = None) -> None"),
    ("socket_caller:WebSocketClient._generate_path_for_node",
     "(node_path: str, client_path: str, client_path_to_cut: str | None = None) -> str"),
    ("socket_caller:WebSocketClient.api_upload_files",
     "(self, client_path_list: list[str], node_dir_path: str, client_path_to_cut: str | None = None,"
     " recursive=False, skip_unmodified_files=True) -> None"),
    # endpoint_broker
    ("endpoint_broker:APIManager.api_get_socket_caller",
     "(node: CloudNode, process_id: int | None = None, client_timeout_sec: int | None = None, os_pid: int = -1)"
     " -> WebSocketClient"),
    ("endpoint_broker:APIManager.get_op_result",
     "(self, request: KVTRequest, node: CloudNode | None = None, process_id: int | None = None,"
     " socket_caller: WebSocketClient | None = None, reconnect=True, auto_shutdown=True,"
     " compress: bool | None = None, retry_connecting=True) -> OPResult"),
    ("endpoint_broker:APIManager.create_process",
     "(self, node: CloudNode, pool: bool = True) -> tuple[WebSocketClient | None, int | None, OPResult]"),
    ("endpoint_broker:APIManager.wait_until_node_to_be_ready",
     "(self, region: CloudRegion, instance_id: str, initial_wait_secs: int | None = None) -> bool"),
    ("endpoint_broker:APIManager.clone_logs",
     "(socket_caller: WebSocketClient | None = None, node: CloudNode | None = None,"
     " process_id: int | None = None) -> str | None"),
    ("endpoint_broker:SocketCallerManager.get_socket_caller", "(self) -> tuple[WebSocketClient | None, OPResult]"),
    # port_bridge
    ("port_bridge:TCPTunnel",
     "(svc_name: str, instance_id: str, host_dns: str, key_path: str, remote_port: int, local_port: int,"
     " keep_alive: bool = True, open_browser: bool = False, compress: bool = True)"),
    ("port_bridge:TCPTunnel.test_remote_http_connection",
     "(http_url: str, headers: dict[str, str] | None = None) -> bool"),
    ("port_bridge:TCPTunnel.generate_ext_svc_url",
     "(svc_name: str, node: CloudNode, url_suffix: str = '', token_auth_required: bool = False) -> str"),
    ("port_bridge:TCPTunnelManager.get_or_start_known_service",
     "(self, svc_name: str, node: CloudNode, auto_start_after_failure: bool = False,"
     " singleton_service_per_node: bool = True, url_suffix: str = '') -> tuple[bool, int, dict[str, Any] | None]"),
    ("port_bridge:TCPTunnelManager.stop_known_service", "(self, svc_name: str, node: CloudNode) -> NoReturn"),
    # applet_uplink
    ("applet_uplink:AppHostUrlInfo", "(internal_api_url: str, ui_url: str, version: str, in_cluster: bool = False)"),
    ("applet_uplink:AppHostUrlResolver.resolve_ui_url",
     "(original_host_url: str, prefix: str, app_name: str, version_info: AppVersionInfo | None = None) -> str"),
    ("applet_uplink:AppHostUrlResolver.resolve",
     "(self, original_host_url: str, prefix: str, app_name: str, version_info: AppVersionInfo, app_id: int)"
     " -> AppHostUrlInfo"),
    ("applet_uplink:AppHostClient.upload_app_files",
     "(self, host_url: str, token: str, prefix: str, app_id: int, app_name: str, version: str, app_dir: str)"
     " -> tuple[AppHostUrlInfo | None, OPResult]"),
    ("applet_uplink:ApiErrorConverter.get_response_err_details",
     "(response, msg: str = '', details: str = '') -> tuple[str, str]"),
    # serving_link
    ("serving_link:ModelHostUrlInfo", "(upload_url: str, model_url: str, in_cluster: bool = False)"),
    ("serving_link:ModelHostUrlResolver.resolve_model_url",
     "(original_host_url: str, prefix: str, model_name: str, version_info: ModelVersionInfo | None = None,"
     " get_meta: bool = False) -> str"),
    ("serving_link:ModelHostClient.upload_model_files",
     "(self, host_url: str, deployment_key: str, token: str, prefix: str, model_id: int, model_name: str,"
     " version: str, model_dir: str) -> tuple[str | None, OPResult]"),
    ("serving_link:ModelHostClient.get_model_config",
     "(self, host_url: str, token: str, model_api_url: str | None = None, prefix: str | None = None,"
     " model_name: str | None = None, version_info: ModelVersionInfo | None = None)"
     " -> tuple[ModelAPIHeaderMeta, ModelConfig | None, OPResult]"),
    ("serving_link:ApiErrorConverter.get_exception_op_result",
     "(self, response, msg: str = '', details: str = '') -> OPResult"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[row[0] for row in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


def test_typed_calls_of_the_fleet_modules_pass_mypy_strict(site, tmp_path):  # noqa: F811
    code = textwrap.dedent(
        """
        from korvantacore.applet_uplink import AppHostUrlInfo, AppHostUrlResolver
        from korvantacore.base_terms import OPResult
        from korvantacore.endpoint_broker import APIManager
        from korvantacore.fleet_model import (
            CloudInstanceFamily, CloudInstances, CloudInstanceTypeDef, CloudNode, CloudRegion, CloudRegions,
            InstanceTemplate,
        )
        from korvantacore.fleet_node import CloudManager
        from korvantacore.plane_rest import K8sConsoleClientFactory
        from korvantacore.port_bridge import TCPTunnel, TCPTunnelManager
        from korvantacore.serving_link import ModelHostUrlResolver
        from korvantacore.socket_caller import WebSocketClient


        def popular_types() -> list[CloudInstanceTypeDef]:
            return CloudInstances.filter(CloudInstanceFamily.POPULAR, region_name="us-east-1")


        def local_region() -> CloudRegion:
            region: CloudRegion | None = CloudRegions.find_with_hash_key("abc")
            return region or CloudRegions.get_local_region()


        def newest(templates: list[InstanceTemplate]) -> str:
            best = max(templates, key=lambda t: t.order or 0)
            return best.name + (best.version or "") + best.region.long_name


        def gpu_cores(type_def: CloudInstanceTypeDef) -> float:
            return type_def.gpu_cores


        def free_memory(node: CloudNode) -> float:
            return node.free_mem_gb or 0.0


        def idle_clients(manager: CloudManager, node: CloudNode) -> list[int]:
            client: WebSocketClient | None = manager.get_from_socket_caller_pool(node.uuid)
            if client is not None:
                manager.add_to_socket_caller_pool(client)
            return manager.flush_socket_caller_pool(None, flush_all=True)


        def new_process(broker: APIManager, node: CloudNode) -> OPResult:
            client, process_id, result = broker.create_process(node, pool=False)
            if process_id is None:
                return result
            return broker.kill_process(node, process_id, kill_async=False)


        def secret(host: str) -> str | None:
            client = K8sConsoleClientFactory.create(host, refresh_token="token")
            value, age, result = client.get_secret("db", shared=True)
            return value if result.success and age >= 0 else None


        def notebook(manager: TCPTunnelManager, node: CloudNode) -> bool:
            healthy, port, options = manager.get_or_start_known_service("jupyter_lab", node, url_suffix="lab")
            return healthy and port > 0 and (options or {}).get("token") is not None


        address: str = ModelHostUrlResolver.resolve_model_url("https://h", "team", "model", get_meta=True)
        app = AppHostUrlInfo("https://h/api/", "https://h/ui/", "3", in_cluster=True)
        ui: str = AppHostUrlResolver.resolve_ui_url("https://h", "team", "app") or app.ui_url
        reachable: bool = TCPTunnel.test_tcp_connection_on_port(8888)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 0, out


def test_mypy_reports_wrong_argument_names_and_types(site, tmp_path):  # noqa: F811
    code = textwrap.dedent(
        """
        from korvantacore.fleet_model import CloudRegions
        from korvantacore.fleet_node import CloudManager
        from korvantacore.port_bridge import TCPTunnel
        from korvantacore.applet_uplink import AppHostUrlInfo
        from korvantacore.serving_link import ModelHostClient

        CloudRegions.find("k8s", region="eu")
        TCPTunnel.test_tcp_connection_on_port("8888")
        pids: str = CloudManager().flush_socket_caller_pool(None)
        ModelHostClient().upload_model_files("h", "d", "t", "p", "7", "m", "1", "/tmp")
        cluster: str = AppHostUrlInfo("https://h/api/", "https://h/ui/", "3").in_cluster
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1
    assert 'Unexpected keyword argument "region" for "find" of "CloudRegions"' in out
    assert ('Argument 1 to "test_tcp_connection_on_port" of "TCPTunnel" has incompatible type "str"; '
            'expected "int"') in out
    assert 'Incompatible types in assignment (expression has type "list[int]", variable has type "str")' in out
    assert 'Argument 5 to "upload_model_files" of "ModelHostClient" has incompatible type "str"; expected "int"' in out
    assert 'Incompatible types in assignment (expression has type "bool", variable has type "str")' in out
