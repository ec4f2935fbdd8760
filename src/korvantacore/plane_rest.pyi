"""The console client: the HTTPS client of a region's console REST API and its response converters."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import KVTConn, OPResult
from korvantacore.cluster_types import AppDeploymentSetting, AppMeta, AppMetaVersion, AppPrefix, ExperimentService, ExternalService, K8sClusterDefinition, ModelDeployment, ModelMeta, ModelMetaVersion, ModelPrefix, ObservabilityService, WorkflowService
from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, DefinedConnection, InstanceTemplate, K8sCloudNode, K8sRegion, NodeState
from korvantacore.grant_keeper import K8sTokenManager
from korvantacore.wire_base import ConnConf
from typing import Any, Optional

base_runtime_glbl: CoreContext
base_settings_glbl: CoreConf

class K8sResponseConverter:
    """Turns the console's JSON answers into the package's records."""
    logger: Any
    def convert_pod_dict_to_fleet_node(self, pod: dict[Any, Any], port: int, region: K8sRegion, grant_keeper: K8sTokenManager, instance_config: CloudInstanceConfig | None = None, additional_params: AdditionalParams | None = None) -> K8sCloudNode:
        """Builds the node record of a worker pod from the console's pod map.
        Returns the node, or None when the pod map is empty.
        """
    @staticmethod
    def convert_pod_state_to_node_state(pod_state: str) -> NodeState:
        """Maps a pod state text of the console to its NodeState member.
        An unknown or missing state maps to the unknown node state.
        """
    @staticmethod
    def convert_worker_node_type_dict_to_instance_type(wn_type_dict: dict[Any, Any]) -> CloudInstanceTypeDef:
        """Builds an instance type definition from the console's worker type map."""
    @staticmethod
    def convert_worker_node_template_dict_to_instance_template(wn_template_dict: dict[Any, Any], region: K8sRegion) -> InstanceTemplate:
        """Builds an instance template of the region from the console's worker template map."""
    @staticmethod
    def convert_conn_dict_to_saved_connection(conn_dict: dict[Any, Any], region: K8sRegion, key_prefix: str | None = None) -> DefinedConnection:
        """A console connection object as a DefinedConnection of the region."""
    @staticmethod
    def _get_conn_conf_class(conn_type: KVTConn) -> Any:
        """The configuration class of a connection type."""
    @staticmethod
    def get_response_err_details(response: Any, msg: str = '', details: str = '') -> tuple[str, str]:
        """Extracts the error text of a failed console answer.
        Returns the message and details, completed from the answer's body.
        """
    def get_exception_op_result(self, response: Any, msg: str = '', details: str = '', log_error: bool = True) -> OPResult:
        """Turns a failed console answer into a failed OPResult with its error text,
        logging the error unless log_error is false.
        """
    @staticmethod
    def convert_model_prefix_dict_to_model_prefix(model_prefix_dict: dict[Any, Any]) -> ModelPrefix:
        """A ModelPrefix from the console's prefix object."""
    @staticmethod
    def convert_app_prefix_dict_to_app_prefix(app_prefix_dict: dict[Any, Any]) -> AppPrefix:
        """An AppPrefix from the console's prefix object."""
    def convert_model_dict_to_model_meta(self, model_dict: dict[Any, Any]) -> ModelMeta:
        """A ModelMeta from the console's model object (draft versions left out)."""
    def convert_app_dict_to_app_meta(self, app_dict: dict[Any, Any]) -> AppMeta:
        """An AppMeta from the console's app object (draft versions left out)."""
    def convert_app_version_dict_to_app_version(self, version_dict: dict[Any, Any]) -> AppMetaVersion:
        """An AppMetaVersion from the console's version object."""
    def convert_model_version_dict_to_model_version(self, version_dict: dict[Any, Any]) -> ModelMetaVersion:
        """A ModelMetaVersion from the console's version object."""
    @staticmethod
    def convert_model_deployment_dict_to_model_deployment(model_depl_dict: dict[Any, Any]) -> ModelDeployment:
        """A ModelDeployment from the console's deployment object."""
    @staticmethod
    def convert_app_deployment_setting_dict_to_app_deployment_setting(app_depl_setting_dict: dict[Any, Any]) -> AppDeploymentSetting:
        """An AppDeploymentSetting from the console's deployment setting object."""
    def convert_ext_svc_dict_to_external_svc(self, ext_svc_dict: Any) -> Optional[ExternalService]:
        """An add-on entry as its service record; None for a skipped entry."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class K8sConsoleClient:
    """The HTTPS client of a region's console REST API."""
    logger: Any
    QUICK_APIS_TIMEOUT: int
    NORMAL_APIS_TIMEOUT: int
    SLOW_APIS_TIMEOUT: int
    def __init__(self, region: K8sRegion) -> None: ...
    def _get_auth_header(self) -> dict[Any, Any]: ...
    def get_full_url(self, url_part: str) -> str:
        """Joins the region's console address and an API path into a full URL."""
    def _get_console_api_url(self, api_name: str) -> str: ...
    def get_fleet_nodes(self, service_type: str | None = None) -> tuple[list[K8sCloudNode] | None, OPResult]:
        """Lists the region's worker and workspace nodes, optionally of one service type.
        Returns the node records and an OPResult.
        """
    def launch_node(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, auto_shut_down_minutes: int | None = None, service_type: str = 'cloud_worker', network_protocol: str | None = None, additional_params: AdditionalParams | None = None) -> tuple[K8sCloudNode | None, OPResult]:
        """Asks the console to start a new worker node of the given type and configuration.
        Returns the new node and an OPResult.
        """
    def terminate_node(self, instance_id: str, stop_reason: str | None = None, *args: Any, **kwargs: Any) -> OPResult:
        """Asks the console to stop the node with the given instance id.
        Returns an OPResult.
        """
    def get_cluster_definition(self) -> tuple[Optional[K8sClusterDefinition], OPResult]:
        """Fetches the region's cluster definition from the console.
        Returns the definition (None on failure) and an OPResult.
        """
    def change_password(self, old_password: str, new_password: str) -> OPResult:
        """Changes the signed-in user's password from old_password to new_password.
        Returns an OPResult.
        """
    def get_groups(self) -> list[str]:
        """Lists the groups of the signed-in user.
        Returns the list of groups; raises ConnectionError when the console refuses.
        """
    def reset_password(self, email: str, temp_code: str | None = '', new_password: str | None = None) -> OPResult:
        """Starts or completes a password reset for the given e-mail address:
        without a temporary code a code is sent, with one the new password is set.
        Returns an OPResult.
        """
    def list_instance_types(self) -> tuple[list[CloudInstanceTypeDef], OPResult]:
        """Lists the worker types (sizes) that the region offers.
        Returns the instance type definitions and an OPResult.
        """
    def list_instance_templates(self) -> tuple[list[InstanceTemplate], OPResult]:
        """Lists the worker templates (images) that the region offers.
        Returns the instance templates and an OPResult.
        """
    def get_new_worker_counter(self) -> int:
        """Asks the console for the next worker number of the user.
        Returns the number, or a random number when the console gives none.
        """
    def get_workspace_credentials(self, instance_id: str) -> tuple[str, str]:
        """Fetches the sign-in credentials of the workspace with the given instance id.
        Returns (username, password); raises SystemError when they cannot be had.
        """
    def recreate_model_deployment(self, model_deployment_key: str) -> None:
        """Asks the console to re-create a model deployment; raises SystemError when it cannot."""
    def create_connection(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> tuple[str | None, OPResult]:
        """Saves a new connection in the console; returns (its uuid, result)."""
    def update_connection(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> OPResult:
        """Changes a saved connection's name, configuration, write flag or folder."""
    def get_connections(self) -> tuple[list[DefinedConnection], OPResult]:
        """The region's saved connections as DefinedConnection records, with the result."""
    def get_connection_by_uuid(self, conn_uuid: str) -> tuple[DefinedConnection | None, OPResult]:
        """One saved connection by its uuid, with the result."""
    def delete_connection(self, conn_uuid: str) -> OPResult:
        """Removes a saved connection."""
    def create_or_update_secret(self, name: str, key: str) -> tuple[str | None, OPResult]:
        """Stores a personal secret's value; returns (the console's detail, result)."""
    def get_secret(self, name: str, shared: bool | None = None) -> tuple[str | None, int, OPResult]:
        """A personal (or, with shared=True, shared) secret: (value, age in days, result)."""
    def delete_secret(self, name: str) -> OPResult:
        """Removes a personal secret."""
    def get_ai_assistants(self, include_custom_tokens: bool = True) -> tuple[list[dict[Any, Any]] | None, OPResult]:
        """The AI assistant configurations; custom tokens hidden unless include_custom_tokens."""
    def get_ai_assistant_config(self, key: str) -> tuple[dict[Any, Any] | None, OPResult]:
        """One AI assistant configuration by its key, with the result."""
    def get_model_prefix(self, prefix: str | None = None, prefix_key: str | None = None) -> ModelPrefix | None:
        """The model prefix of this text or key, or None."""
    def get_app_prefix(self, prefix: str | None = None, prefix_key: str | None = None) -> AppPrefix | None:
        """The app prefix of this text or key, or None."""
    def get_model_prefixes(self, with_write_access: bool = False, prefix: str | None = None, prefix_key: str | None = None) -> tuple[list[ModelPrefix], OPResult]:
        """(model prefixes, OPResult) of the region."""
    def get_app_prefixes(self, with_write_access: bool = False, prefix: str | None = None, prefix_key: str | None = None) -> tuple[list[AppPrefix], OPResult]:
        """(app prefixes, OPResult) of the region."""
    def get_model_by_prefix_and_name(self, prefix: str, model_name: str) -> tuple[Optional[ModelMeta], OPResult]:
        """(the model of this prefix and name or None, OPResult)."""
    def get_app_by_prefix_and_name(self, prefix: str, app_name: str) -> tuple[AppMeta | None, OPResult]:
        """(the app of this prefix and name or None, OPResult)."""
    def delete_app(self, app_id: int) -> str:
        """Deletes an app; returns the console's answer as text, raises SystemError when refused."""
    def delete_app_version(self, app_id: int, version: int | str, app_version_id: int = 0) -> str:
        """Deletes an app version; returns the console's answer as text, raises SystemError when refused."""
    def prepare_app_db(self, app_id: int, deployment_setting_key: str) -> tuple[str, str]:
        """Has the console prepare an app's database schema: (schema name, connection string)."""
    def remove_app_db(self, prefix_key: str, app_name: str, deployment_setting_key: str) -> None:
        """Has the console remove an app's database schema."""
    def get_models(self, prefix_key: str | None = None, prefix: str | None = None, model_name: str | None = None) -> tuple[list[ModelMeta], OPResult]:
        """(models, OPResult) of the region, optionally filtered."""
    def get_apps(self, prefix_key: str | None = None, prefix: str | None = None, app_name: str | None = None) -> tuple[list[AppMeta], OPResult]:
        """(apps, OPResult) of the region, optionally filtered."""
    def get_model_deployments(self) -> tuple[list[ModelDeployment], OPResult]:
        """(model deployments, OPResult) of the region."""
    def get_app_deployment_settings(self) -> tuple[list[AppDeploymentSetting], OPResult]:
        """(app deployment settings, OPResult) of the region."""
    def create_model(self, name: str, prefix_key: str) -> tuple[int | None, OPResult]:
        """Creates a model under a model prefix: (model id or None, OPResult)."""
    def get_or_create_app(self, name: str, prefix_key: str, deployment_setting_key: str, visible_name: str | None = None, description: str | None = None, startup_script: str | None = None, env_variables: dict[Any, Any] | None = None, personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None, icon: str | None = None) -> tuple[int | None, OPResult]:
        """The id of the app of this prefix and name, created when needed: (app id or None, OPResult)."""
    def create_model_meta_version(self, model_id: int, deployment_key: str, version: str | None = None) -> tuple[ModelMetaVersion | None, OPResult]:
        """Adds a version to a model: (ModelMetaVersion or None, OPResult)."""
    def create_app_meta_version(self, app_id: int, deployment_setting_key: str, version: str | None = None) -> tuple[AppMetaVersion | None, OPResult]:
        """Adds a version to an app: (AppMetaVersion or None, OPResult)."""
    def get_model_token(self, model_id: int, upload: bool) -> tuple[str | None, OPResult]:
        """A registry access token of a model: (token or None, OPResult)."""
    def get_model_by_id(self, model_id: int) -> tuple[Optional[ModelMeta], OPResult]:
        """(the model of this id or None, OPResult)."""
    def publish_model_meta_version(self, model_meta_version_id: int) -> OPResult:
        """Publishes a model version."""
    def publish_app_meta_version(self, app_meta_version_id: int) -> OPResult:
        """Publishes an app version."""
    def get_app_token(self, app_id: int, upload: bool) -> tuple[str | None, OPResult]:
        """A registry access token of an app: (token or None, OPResult)."""
    def get_workflow_service_by_key(self, service_key: str) -> tuple[Optional[WorkflowService], OPResult]:
        """The first workflow add-on with this key, with the result."""
    def get_experiment_service(self, service_key: str | None = None, service_name: str | None = None) -> tuple[Optional[ExperimentService], OPResult]:
        """The first experiment-tracking add-on with this key or name, with the result."""
    def get_workflow_services(self) -> tuple[list[WorkflowService], OPResult]:
        """The region's workflow add-ons, with the listing's result."""
    def get_experiment_services(self) -> tuple[list[ExperimentService], OPResult]:
        """The region's experiment-tracking add-ons, with the listing's result."""
    def get_observability_services(self) -> tuple[list[ObservabilityService], OPResult]:
        """The region's observability add-ons, with the listing's result."""
    def get_external_services(self) -> tuple[list[ExternalService], OPResult]:
        """Every add-on service of the region as a typed record, with the result."""
    def get_external_service_token(self, service_key: str) -> tuple[str | None, OPResult]:
        """An access token for the add-on with this key, with the result."""
    def get_external_service_deployment_meta(self, service_key: str) -> tuple[dict[Any, Any] | None, OPResult]:
        """The deployment metadata of the add-on with this key."""
    def push_files_to_git(self, git_key: str, push_folder_name: str, file_paths: list[str]) -> OPResult:
        """Sends local files to the git repository registered under git_key,
        into the folder push_folder_name. Returns an OPResult.
        """
    def get_console_browser_session_cookies(self) -> dict[Any, Any] | None:
        """Signs in to the console in a browser-like session and returns its cookies,
        or None when the sign-in fails.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class K8sConsoleClientFactory:
    """Makes console clients for a region."""
    @staticmethod
    def create(host_url: str, refresh_token: str | None = None, email: str | None = None, access_token: str | None = None) -> K8sConsoleClient:
        """Makes a console client for the console at host_url, signed in with a refresh
        token, an e-mail address or an access token.
        """
    @staticmethod
    def create_with_region(region: K8sRegion) -> K8sConsoleClient:
        """Makes a console client for the given region."""
    @staticmethod
    def create_default() -> K8sConsoleClient:
        """Makes a console client for the region of the running environment
        (the default or current region).
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
