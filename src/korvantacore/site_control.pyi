"""Regions: logging in, region lists, workers, tasks and the deployment of models, apps and workflows (the `regions` and `auth` facades)."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import CoreConf
from korvantacore.cluster_types import AddOn, AppDeploymentSetting, AppMeta, AppPrefix, ModelDeployment, ModelMeta, ModelPrefix
from korvantacore.fleet_model import K8sCloudNode
from korvantacore.plane_rest import K8sConsoleClient
from korvantacore.pod_control import Worker, WorkerImage, WorkerSize
from korvantacore.source_link import Connection
from korvantacore.toolbox import KvtList
from korvantacore.wire_base import ConnConf, WorkerConfig
from typing import Any

base_settings_glbl: CoreConf
base_runtime_glbl: CoreContext

class Region:
    """One region of the platform: identity, tokens, console client, workers and deployments."""
    url: str
    email: str | None
    username: str | None
    refresh_token: str | None
    logger: Any
    def __init__(self, url: str, email: str | None = None, username: str | None = None, refresh_token: str | None = None, access_token: str | None = None) -> None: ...
    def get_csv_header(self) -> str:
        """The header line of the region's CSV form."""
    def __str__(self) -> Any: ...
    def __repr__(self) -> Any: ...
    def __eq__(self, other: Any) -> bool: ...
    @property
    def host_dns(self) -> str:
        """The region's address without its scheme."""
    @property
    def key(self) -> str:
        """The region's key: user name and host."""
    @property
    def is_default(self) -> bool:
        """Whether this is the saved default region."""
    def _create_console_client(self) -> Any: ...
    def _get_k8s_region(self) -> Any: ...
    @property
    def console_client(self) -> K8sConsoleClient:
        """The region's console client."""
    @property
    def worker_list(self) -> KvtList[Worker]:
        """The region's workers, reloaded when the list is stale."""
    def reload_worker_list(self, service_type: str | None = None) -> None:
        """Reloads the worker list from the console."""
    def get_default_worker_size(self) -> str:
        """The name of the default worker size."""
    def get_default_worker_image(self, service_type: str = 'cloud_worker') -> str:
        """The address of the default worker image of a service type."""
    def _Region__shall_worker_wait_until_ready(self, worker_config: WorkerConfig) -> bool: ...
    def create_worker(self, worker_config: WorkerConfig | str | dict[Any, Any] | None = None, wait_until_ready: bool | None = None, **kwargs: Any) -> Worker:
        """Creates and launches a worker; waits until it is ready when asked (or when the
        configuration says so).
        """
    def create_workspace(self, worker_config: WorkerConfig | str | dict[Any, Any] | None = None, **kwargs: Any) -> Worker:
        """Creates a workspace worker."""
    def get_local_worker(self, *args: Any, **kwargs: Any) -> Worker:
        """The worker this code runs on."""
    def get_or_create_worker(self, worker_config: WorkerConfig | str | dict[Any, Any] | None = None, service_type: str = 'cloud_worker', *args: Any, **kwargs: Any) -> Worker:
        """A running worker that fits the configuration, else a new one."""
    def _launch_new_k8s_node(self, cloud_worker_config: dict[Any, Any]) -> K8sCloudNode: ...
    def _create_worker(self, config: dict[Any, Any], wait_until_ready: Any = True) -> Worker: ...
    @property
    def model_prefix_list(self) -> KvtList[ModelPrefix]:
        """Retrieves a list of configured model prefixes available in this region.

        A model prefix groups models under a common path of the model hosts; models are deployed under one.

        Returns:
            KvtList[ModelPrefix]: A read-only list of model prefixes.

        Example:
            for prefix in region.model_prefix_list:
                print(prefix.prefix)
        """
    @property
    def model_list(self) -> KvtList[ModelMeta]:
        """Retrieves a list of all models known to this region.

        Each record is a model registered under a model prefix, with its versions.

        Returns:
            KvtList[ModelMeta]: A read-only list of models.

        Example:
            for model in region.model_list:
                print(model.name)
        """
    @property
    def app_list(self) -> KvtList[AppMeta]:
        """Retrieves a list of all applications known to this region.

        Each record is an app registered under an app prefix, with its versions.

        Returns:
            KvtList[AppMeta]: A read-only list of apps.

        Example:
            for app in region.app_list:
                print(app.name)
        """
    @property
    def app_prefix_list(self) -> KvtList[AppPrefix]:
        """Retrieves a list of app prefixes available in this region.

        An app prefix groups apps under a common path of the app hosts; apps are deployed under one.

        Returns:
            KvtList[AppPrefix]: A read-only list of app prefixes.

        Example:
            for prefix in region.app_prefix_list:
                print(prefix.prefix)
        """
    def reload_model_prefix_list(self) -> None:
        """Forces a reload of the model prefix list from the region.

        Example:
            region.reload_model_prefix_list()
        """
    def reload_model_list(self) -> None:
        """Forces a reload of the model list from the region.

        Example:
            region.reload_model_list()
        """
    def reload_app_list(self) -> None:
        """Forces a reload of the app list from the region.

        Example:
            region.reload_app_list()
        """
    def reload_app_prefix_list(self) -> None:
        """Forces a reload of the app prefix list from the region.

        Example:
            region.reload_app_prefix_list()
        """
    @property
    def model_deployment_list(self) -> KvtList[ModelDeployment]:
        """Retrieves a list of all model deployments currently defined in this region.

        A model deployment, defined by the region's administrator, says how model versions deployed with its key are served.

        Returns:
            KvtList[ModelDeployment]: A read-only list of model deployments.

        Example:
            for deployment in region.model_deployment_list:
                print(deployment.key)
        """
    @property
    def app_deployment_setting_list(self) -> KvtList[AppDeploymentSetting]:
        """Retrieves a list of all application deployment settings defined in this region.

        An app deployment setting, defined by the region's administrator, says how app versions deployed with its key are run.

        Returns:
            KvtList[AppDeploymentSetting]: A read-only list of app deployment settings.

        Example:
            for setting in region.app_deployment_setting_list:
                print(setting.key)
        """
    def reload_model_deployment_list(self) -> None:
        """Forces a reload of the model deployment list from the region.

        Example:
            region.reload_model_deployment_list()
        """
    def reload_app_deployment_setting_list(self) -> None:
        """Forces a reload of the app deployment setting list from the region.

        Example:
            region.reload_app_deployment_setting_list()
        """
    def deploy_model(self, deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None) -> tuple[str, str, str]:
        """Deploys a ML model to this region.

        Publishes the files of model_dir as a new version of the model prefix/model_name, creating the model when it does not exist yet.

        Args:
            deployment_key (str): The model deployment key defined by admin.
            prefix (str): The model prefix.
            model_name (str): The name of the model.
            model_dir (str | None): Directory containing model files. If None, current directory is used.

        Returns:
            tuple[str, str, str]: (Dynamic version API URL, Specific version API URL, Metadata API URL)

        Example:
            urls = region.deploy_model("default", "models", "churn", "./model")
        """
    def deploy_app(self, deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None, visible_name: str | None = None, description: str | None = None, startup_script: str | None = None, env_variables: dict[Any, Any] | None = None, personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None, icon: str | None = None) -> tuple[str, str]:
        """Deploys an application to this region.

        Publishes the files of app_dir as a new version of the app prefix/app_name, registering the app when it does not exist yet.

        Args:
            deployment_setting_key (str): The deployment setting key defined by admin.
            prefix (str): The app prefix.
            app_name (str): The name of the app.
            app_dir (str): Directory containing the app files.
            visible_name (str | None): User-facing name of the app.
            description (str | None): Short description of the app.
            startup_script (str | None): Startup script to run each time the app kubernetes pod starts.
                Note: App deployment setting can also have a startup script defined, in which case that script would run first.
            env_variables (dict | None): OS environment variables to pass to the App. Shared for all app versions.
            personal_secrets (list[str] | None): List of personal secrets to pull from the vault.
                You can use PERSONAL_SECRET_1:NEW_OS_ENV format to rename the OS environment variable.
            shared_secrets (list[str] | None): Shared secrets saved by the admin in the vault.
                You can use SHARED_SECRET_1:NEW_OS_ENV format to rename the OS environment variable.
            icon (str | None): Font Awesome icon name.

        Returns:
            tuple[str, str]: (UI URL, API URL)

        Example:
            ui_url, api_url = region.deploy_app("default", "apps", "my-app", app_dir="./app")
        """
    def delete_app(self, app_id: int | None = None, prefix: str | None = None, app_name: str | None = None) -> None:
        """Deletes an entire application (all versions) from this region.

        Args:
            app_id (int | None): The app ID. If not provided, prefix and app_name must be given.
            prefix (str | None): The app prefix.
            app_name (str | None): The name of the app.

        Example:
            region.delete_app(prefix="apps", app_name="my-app")
        """
    def delete_app_version(self, version: int | str, app_id: int | None = None, prefix: str | None = None, app_name: str | None = None) -> None:
        """Deletes a specific version of an app from this region.

        Args:
            version (int | str): The version to delete.
            app_id (int | None): The app ID. If not provided, prefix and app_name must be given.
            prefix (str | None): The app prefix.
            app_name (str | None): The name of the app.

        Example:
            region.delete_app_version(2, prefix="apps", app_name="my-app")
        """
    def prepare_app_db(self, prefix: str, app_name: str, deployment_setting_key: str | None = None) -> tuple[str, str]:
        """Prepares database for an app by creating a database schema dedicated for the selected app_prefix and app_name, using database settings from deployment_setting_key.
        Since app versions can have a different deployment_settings, please make sure database schema and settings are compatible
        for all app versions.

        Args:
            prefix (str): The app prefix.
            app_name (str): The name of the app.
            deployment_setting_key (str): The deployment setting whose database holds the schema.

        Returns:
            tuple[str, str]: (schema name, connection string)
        """
    def remove_app_db(self, prefix: str, app_name: str, deployment_setting_key: str) -> None:
        """**DELETES DATA** from the db dedicated to the app.
        Resets database for the app by deleting the database schema dedicated for the selected app_prefix and app_name,
        using the db configuration of deployment_setting_key.

        The migration version files in ./db/migrations/versions are deleted as well.
        """
    def deploy_workflow(self, service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250, *args: Any, **kwargs: Any) -> None:
        """Deploys a workflow (e.g., an Airflow DAG) to this region.

        Args:
            service_key (str): The key of the workflow service add-on defined by admin.
            dag_key (str): The DAG key: letters, numbers and _, not starting with a number.
            files_path (str | None): The directory with workflow files. Defaults to current directory.
            max_files_to_upload (int): The largest number of files deployed.

        Example:
            region.deploy_workflow(service_key="airflow", dag_key="daily_sales", files_path="./dags")
        """
    def logout(self) -> None:
        """Removes the region from the saved region list and clears its refresh token."""
    def set_default(self) -> None:
        """Makes this region the saved default."""
    def run_task(self, file_name: str | None = None, files_path: str | None = None, upload_files: bool = True, file_path_on_worker: str | None = None, worker_config: WorkerConfig | str | dict[Any, Any] | None = None, terminate_on_completion: bool = True, capture_task_output: bool = True, python_venv_name: str | None = None, max_files_to_upload: int = 250, *args: Any, **kwargs: Any) -> tuple[Worker | None, bool]:
        """Runs a Python file as a task on a new worker (uploading its folder first); returns the
        worker, or None, and whether the task succeeded.
        """
    def get_model_api_session_token(self, api_url: str, for_upload: bool = False, token: str | None = None, retry: int = 3) -> str | None:
        """Gets a short-lived session token for calling a deployed model's API.

        Pass the last token you got as `token`: while it stays valid for 30 more seconds it is returned as it is, which saves a round trip to the region's security API.

        Args:
            api_url (str): The model's API URL.
            for_upload (bool): A token that may upload model files.
            token (str | None): A token you already hold.
            retry (int): How many times a failed attempt is repeated, one second apart.
        """
    def get_app_api_session_token(self, api_url: str | None = None, app_id: int | None = None, for_upload: bool = False, token: str | None = None, retry: int = 3) -> str | None:
        """Gets a short-lived session token for calling a deployed app's API.

        Pass the last token you got as `token`: while it is not expired it is returned as it is, which saves a round trip to the region's security API.

        Args:
            api_url (str | None): The app's API URL (with /api/ in it).
            app_id (int | None): The app ID; found from api_url when not given.
            for_upload (bool): A token that may upload a new app version.
            token (str | None): A token you already hold.
            retry (int): How many times a failed attempt is repeated, one second apart.
        """
    @property
    def addon_list(self) -> KvtList[AddOn]:
        """Retrieves a list of add-ons (3rd party services) integrated into this region.

        Returns:
            KvtList[AddOn]: A read-only list of add-ons.

        Example:
            for addon in region.addon_list:
                print(addon.key, addon.name)
        """
    def reload_addon_list(self) -> None:
        """Forces a reload of the add-on list from the region.

        Example:
            region.reload_addon_list()
        """
    def get_addon(self, key: str) -> AddOn | None:
        """Retrieves an AddOn by its key.

        Args:
            key (str): The add-on's unique identifier.

        Returns:
            AddOn | None: The matching add-on, or None if not found.
        """
    def open_addon(self, key: str) -> None:
        """Opens the specified add-on in a browser or a suitable interface if supported.

        Args:
            key (str): The add-on's unique identifier.
        """
    def get_addon_session_token(self, url: str | None = None, key: str | None = None, addon: AddOn | None = None, token: str | None = None) -> str:
        """Gets a short-lived session token for calling an add-on's API.

        The add-on is named by `key`, by an `addon` of addon_list, or by its `url` (whose first host label is the key). A `token` you already hold is returned while it is not expired.
        """
    def get_worker(self, worker_name_or_num: str | int) -> Worker | None:
        """Finds one of the region's workers whose name ends with the given name or
        number (case does not matter). Returns the Worker, or None when none matches.
        """
    def get_connection(self, uuid_or_name: str) -> Connection | None:
        """Retrieves a data connection by UUID or name.

        Names are not guaranteed unique, so it's recommended to use UUIDs in production.
        Letter case is ignored; several connections of the name raise NameError.

        Args:
            uuid_or_name (str): The connection's uuid, or its name (with its tree path).

        Returns:
            Connection | None: The connection, or None if not found.

        Example:
            conn = region.get_connection("sales-bucket")
        """
    def remove_worker_from_cache(self, worker_name: str) -> None:
        """Drops the worker of that name from the cached worker list."""
    def terminate_worker(self, worker_name_or_num: str | int | None = None, all_workers: bool = False, instance_id: str | None = None, stop_reason: str = 'sdk requested') -> bool:
        """Stops a worker given by name or number, or by instance_id, or every worker
        when all_workers is true. Returns True when the termination succeeded.
        Raises ValueError when neither a worker nor an instance id is given.
        """
    def get_groups(self) -> list[str]:
        """Lists the groups of the signed-in user.
        Raises ConnectionError when the console refuses.
        """
    def terminate_all_workers(self) -> bool:
        """Stops every worker of the user in this region.
        Returns True when all were stopped, False when none was found or one remains.
        """
    @staticmethod
    def _Region__conn_list_sort_key(conn: Connection) -> str:
        """The sort key of the connection list: the lower-case name."""
    @property
    def connection_list(self) -> KvtList[Connection]:
        """Retrieves a sorted list of all data connections defined in this region.

        Returns:
            KvtList[Connection]: A read-only list of connections sorted by name.

        Example:
            for conn in region.connection_list:
                print(conn.name, conn.uuid)
        """
    def reload_connection_list(self) -> None:
        """Forces a reload of the data connection list from the region.

        Example:
            region.reload_connection_list()
        """
    def create_connection(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: Any = True) -> str:
        """Creates a new data connection in this region.

        Args:
            name (str): The connection's name.
            conn_conf (ConnConf): The connection configuration.
            tree_path (str | None): Optional hierarchical path for organising the connection, e.g. "teamA/projects".
            can_write (bool): Allows write operations through the connection.

        Returns:
            str: The uuid of the new connection.

        Example:
            uuid = region.create_connection("sales-bucket", S3ConnConf(bucket="sales"))
        """
    def update_connection(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: Any = True) -> None:
        """Updates an existing data connection's configuration.

        Args:
            conn_uuid (str): The uuid of the connection.
            name (str): The connection's name: the old one, or a new one.
            conn_conf (ConnConf): The new connection configuration.
            tree_path (str | None): Optional hierarchical path for organising the connection.
            can_write (bool): Allows write operations through the connection.

        Example:
            region.update_connection(uuid, "sales-bucket", S3ConnConf(bucket="sales-2"))
        """
    def create_or_update_secret(self, name: str, key: str) -> str:
        """Creates or updates a secret in the vault.

        Args:
            name (str): The unique identifier of the secret.
            key (str): The secret data or key to store.

        Returns:
            str: The action string.
        """
    def get_secret(self, name: str, shared: bool | None = None) -> tuple[str, int]:
        """Retrieves a secret from the vault.

        Args:
            name (str): The name of the secret.
            shared (bool | None): True reads a secret an admin shared with you or your groups; False or None reads your personal vault.

        Returns:
            tuple[str, int]: The secret value and its age in days.

        Example:
            value, age = region.get_secret("API_KEY")
        """
    def delete_secret(self, name: str) -> None:
        """Deletes a personal secret from the vault.

        Args:
            name (str): The name of the secret.

        Returns:
            None
        """
    @property
    def worker_size_list(self) -> KvtList[WorkerSize]:
        """The worker sizes that this region offers, as a read-only list; reloaded from
        the console when the list is stale.
        """
    def reload_worker_size_list(self) -> None:
        """Forces a reload of the worker size list from the region."""
    @staticmethod
    def _Region__worker_image_list_sort_key(worker_image: WorkerImage) -> int: ...
    @property
    def worker_image_list(self) -> KvtList[WorkerImage]:
        """The worker images that this region offers, as a read-only list; reloaded from
        the console when the list is stale.
        """
    def reload_worker_image_list(self) -> None:
        """Forces a reload of the worker image list from the region."""
    def get_access_token(self, token: str | None = None) -> str:
        """An access token of the region."""
    def get_refresh_token(self) -> str:
        """The region's refresh token."""
    def get_refresh_and_access_token(self) -> tuple[str, str]:
        """The region's refresh token and an access token."""
    def get_workspace_credentials(self, instance_id: str) -> tuple[str, str]:
        """The credentials of a workspace worker."""
    def recreate_model_deployment(self, model_deployment_key: Any) -> None:
        """Re-creates a model deployment, deleting and recreating it. This is an admin operation often used in testing.

        Args:
            model_deployment_key (str): The key of the model deployment to recreate.

        Example:
            region.recreate_model_deployment("default")
        """
    def change_password(self, old_password: str, new_password: str) -> None:
        """Changes the user's password in this region."""
    def get_ai_assistants(self, include_custom_tokens: bool = True) -> list[dict[Any, Any]]:
        """Lists the AI assistants configured in this region, with their custom
        tokens unless include_custom_tokens is false.
        Raises ConnectionError when the console refuses.
        """

class regions:
    """Regions: log in and out, region lists, the default and current region, workers."""
    _regions__last_region: None
    def __init__(self) -> None: ...
    @staticmethod
    def running_on_a_worker() -> bool:
        """Whether this code runs on a worker of a region."""
    @staticmethod
    def login(url: str | None = None, email: str | None = None, password: str | None = None, one_time_password: str | None = None, refresh_token: str | None = None, access_token: str | None = None, token: str | None = None, save_password: bool = False, save_config: bool = True, *args: Any, **kwargs: Any) -> Region:
        """Logs in to the region at `url` (or the one the environment names) with a password or a
        token; when `save_config`, adds it to the saved region list. Returns the region.
        """
    @staticmethod
    def logout(region_key: str | None = None, all_regions: bool = True, *args: Any, **kwargs: Any) -> None:
        """Logs out of one saved region, or of all of them."""
    @staticmethod
    def get_region_list() -> KvtList[Region]:
        """The saved regions."""
    @staticmethod
    def get_region(region_key: str | None = None, *args: Any, **kwargs: Any) -> Region:
        """The saved region of `region_key` (the last one selected when none is given)."""
    @staticmethod
    def get_default_region(*args: Any, **kwargs: Any) -> Region:
        """The saved default region."""
    @staticmethod
    def current_region(*args: Any, **kwargs: Any) -> Region:
        """The region selected last, else the default region."""
    @staticmethod
    def region_factory(worker_config: WorkerConfig | str | dict[Any, Any] | None = None) -> Region:
        """The region a worker configuration names, else the current one."""
    @staticmethod
    def set_default_region(region_key: str, *args: Any, **kwargs: Any) -> bool:
        """Makes the saved region of `region_key` the default."""
    @staticmethod
    def get_local_worker(*args: Any, **kwargs: Any) -> Worker:
        """The worker this code runs on."""
    @staticmethod
    def create_worker(worker_config: WorkerConfig | str | dict[Any, Any] | None = None, wait_until_ready: bool | None = None, **kwargs: Any) -> Worker:
        """Creates and launches a worker in the region the configuration names."""
    @staticmethod
    def create_workspace(worker_config: WorkerConfig | str | dict[Any, Any] | None = None, **kwargs: Any) -> Worker:
        """Creates a workspace worker."""
    @staticmethod
    def get_or_create_worker(worker_config: WorkerConfig | str | dict[Any, Any] | None = None, **kwargs: Any) -> Worker:
        """A running worker that fits the configuration, else a new one."""
    @staticmethod
    def run_task(file_name: str | None = None, files_path: str | None = None, upload_files: bool = True, file_path_on_worker: str | None = None, worker_config: WorkerConfig | str | dict[Any, Any] | None = None, terminate_on_completion: bool = True, capture_task_output: bool = True, python_venv_name: str | None = None, max_files_to_upload: int = 250, *args: Any, **kwargs: Any) -> tuple[Worker | None, bool]:
        """Runs a Python file as a task on a new worker (uploading its folder first); returns the
        worker, or None, and whether the task succeeded.
        """
    @staticmethod
    def auto_login() -> Region:
        """Logs in from the environment or the saved default region."""
    @staticmethod
    def change_password(old_password: str, new_password: str) -> None:
        """Changes the user's password in the current region."""
    @staticmethod
    def get_access_token(token: str | None = None) -> str:
        """An access token of the current region."""
    @staticmethod
    def get_refresh_token() -> str:
        """The refresh token of the current region."""
    @staticmethod
    def get_refresh_and_access_token() -> tuple[str, str]:
        """The refresh token and an access token of the current region."""
    @staticmethod
    def get_workspace_credentials(instance_id: str) -> tuple[str, str]:
        """The credentials of a workspace worker."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class auth:
    """Logging in and out, the default region, access tokens, password changes and workspace credentials."""
    @staticmethod
    def set_default_region(region_key: str, *args: Any, **kwargs: Any) -> bool:
        """Makes the saved region of `region_key` the default."""
    @staticmethod
    def login(url: str | None = None, email: str | None = None, password: str | None = None, one_time_password: str | None = None, refresh_token: str | None = None, access_token: str | None = None, token: str | None = None, save_password: bool = False, save_config: bool = True, *args: Any, **kwargs: Any) -> Region:
        """Logs in to the region at `url` (or the one the environment names) with a password or a
        token; when `save_config`, adds it to the saved region list. Returns the region.
        """
    @staticmethod
    def logout(region_key: str | None = None, all_regions: bool = True, *args: Any, **kwargs: Any) -> None:
        """Logs out of one saved region, or of all of them."""
    @staticmethod
    def auto_login() -> Region:
        """Logs in from the environment or the saved default region."""
    @staticmethod
    def change_password(old_password: str, new_password: str) -> None:
        """Changes the user's password in the current region."""
    @staticmethod
    def get_workspace_credentials(instance_id: str) -> tuple[str, str]:
        """The credentials of a workspace worker."""
    @staticmethod
    def get_access_token(token: str | None = None) -> str:
        """An access token of the current region."""
    @staticmethod
    def get_refresh_token() -> str:
        """The refresh token of the current region."""
    @staticmethod
    def get_refresh_and_access_token() -> tuple[str, str]:
        """The refresh token and an access token of the current region."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
