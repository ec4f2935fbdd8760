"""The workflow, git, notebook, container, metadata, notification, add-on and
vault modules as Python tools see them: signatures with their declared types,
declared fields, and stubs that a type checker reads."""

import asyncio.coroutines
import importlib
import inspect
import textwrap
import types

import pytest

from korvantacore._stubgen import stub
from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import mypy, site  # noqa: F401

TABLE = [
    # dag_builder
    ("dag_builder:workflows.deploy",
     "(service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250) -> None"),
    # save_credentials is off unless asked for: it writes the refresh token in clear text.
    ("dag_builder:workflows.generate_files",
     "(dag_key: str, dag_flow: str, files_path: str | None = None, default_worker_config: WorkerConfig | None = None,"
     " custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, save_credentials: bool = False,"
     " overwrite_existing: bool = False, schedule_interval: str | None = None, start_date: datetime | None = None,"
     " retries: int = 0, dag_template: str = 'airflow_dag.j2.py', task_template: str = 'python_task.j2.py') -> None"),
    ("dag_builder:workflows.run_airflow_task", "(**kwargs) -> None"),
    ("dag_builder:AirflowHelper.set_log_level", "(log_level: str) -> None"),
    ("dag_builder:AirflowHelper._generate_worker_config",
     "(dag_folder: str, task_id: str, params: dict | None = None, runtime_env_variables: dict | None = None) -> dict"),
    ("dag_builder:DagFlowConverter.dag_string_to_list", "(dag_string: str) -> list[list[str]]"),
    # dag_deployer
    ("dag_deployer:WorkflowDeployMgr", "(k8s_client: K8sConsoleClient) -> None"),
    ("dag_deployer:WorkflowDeployMgr.deploy_workflow",
     "(self, workflow_service_key: str, destination_dir_path: str, files_dir_path: str,"
     " max_files_to_upload: int = 250) -> OPResult"),
    ("dag_deployer:WorkflowDeployMgr.sync_source_to_destination", "(source_dir: str, destination_dir: str)"),
    ("dag_deployer:WorkflowDeployMgrFactory.create", "(host_url: str, refresh_token: str) -> WorkflowDeployMgr"),
    ("dag_deployer:WorkflowDeployMgrFactory.create_with_region", "(region: K8sRegion) -> WorkflowDeployMgr"),
    # repo_kit
    ("repo_kit:git.sync_repo", "(config)"),
    ("repo_kit:git.pull_repo", "(repo_path: str)"),
    ("repo_kit:GitHelper.push_contents", "(config, commit_message: str = 'Committed by Korvanta AI SDK')"),
    ("repo_kit:GitHelper._run_command", "(cmd: list[str], working_dir: str | None = None) -> bool"),
    ("repo_kit:GitHelper._has_changes", "(local_path: str) -> bool"),
    # ipynb_exec
    ("ipynb_exec:notebooks.configure",
     "(default_output_folder: str | None = None, default_failed_output_folder: str | None = None,"
     " add_time_stamp_to_output=True, reset_history=True) -> None"),
    ("ipynb_exec:notebooks.execute_notebook",
     "(input_path, parameters: dict | None = None, cwd: str | Path | None = None, kernel_name: str | None = None,"
     " output_path=None, failed_output_path=None, raise_on_failure: bool = False, **kwargs) -> bool"),
    ("ipynb_exec:notebooks._copy_failed",
     "(input_path: str, output_path: str, failed_output_path: str | None) -> None"),
    ("ipynb_exec:notebooks.find_notebooks", "(start_path: str, exclude: list[str] | None = None) -> list[str]"),
    ("ipynb_exec:notebooks.validate_venv", "(venv_name: str)"),
    # image_builder
    ("image_builder:containers.build_image",
     "(name: str | None, tag: str | None, push_image: bool = True, build_args: dict | None = None,"
     " registry_credentials: list[tuple[str, str, str]] | None = None, insecure_registry: bool = False,"
     " additional_build_params: str | None = None, custom_build_command: str | None = None) -> bool"),
    ("image_builder:containers.update_build_config",
     "(config_content: str = None, insecure_registries: str | list | None = None) -> bool"),
    ("image_builder:ContainerHelper._save_registry_credentials",
     "(registry_credentials: list[tuple[str, str, str]]) -> None"),
    ("image_builder:ContainerHelper._to_user_friendly_dir", "(path: str) -> str"),
    # lineage_kit
    ("lineage_kit:metadata.initialize",
     "(host: str | None = None, token: str | None = None, catalog_service_map: dict[str, str] | None = None,"
     " timeout: float = 5.0, table_cache_ttl_seconds: int = 60, table_cache_max_size: int = 1000,"
     " user_cache_ttl_seconds: int = 60, user_cache_max_size: int = 1000) -> None"),
    ("lineage_kit:metadata.configure_cache", "(target: str, ttl_seconds: int, max_size: int) -> None"),
    ("lineage_kit:metadata.get_table_async", "(table_name: str, get_column_meta=True) -> TableMeta"),
    ("lineage_kit:_MetadataHelper.get_user_async", "(username: str) -> UserMeta"),
    ("lineage_kit:_MetadataCache", "(ttl_seconds: int, max_size: int)"),
    ("lineage_kit:_MetadataCache.get", "(self, key: str)"),
    # alert_kit
    ("alert_kit:notify.send",
     "(recipients: list[str] | str | None = None, title: str | None = None, body: str | None = None,"
     " preheader: str | None = None, level: str | None = None, category: str | None = None,"
     " urgency: str | None = None, send_plain_text: bool | None = None, ignore_template: bool | None = None,"
     " additional_params: dict | None = None, exc_info: bool | None = None, raise_on_error: bool = False,"
     " region: Region | None = None, token: str | None = None) -> str | None"),
    # extras_kit
    ("extras_kit:addons.get_session_token",
     "(url: str | None = None, key: str | None = None, addon: AddOn | None = None, token: str | None = None) -> str"),
    ("extras_kit:addons.get_list", "() -> KvtList[AddOn]"),
    # secret_store
    ("secret_store:vault.get_secret", "(name: str, shared: bool | None = None) -> tuple[str, int]"),
    ("secret_store:vault.create_or_update_secret", "(name: str, key: str) -> None"),
    ("secret_store:vault.delete_secret", "(name: str) -> None"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[r[0] for r in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


@pytest.mark.parametrize("path, fields", [
    ("ipynb_exec:notebooks", {"default_output_folder": "str | None", "default_failed_output_folder": "str | None",
                              "successful_notebooks": "list[str]", "failed_notebooks": "list[str]"}),
    ("dag_deployer:WorkflowDeployMgr", {"k8s_client": "K8sConsoleClient"}),
    ("lineage_kit:_MetadataCache", {"ttl": "int", "max_size": "int", "_cache": "dict[str, tuple[Any, float]]"}),
    ("lineage_kit:_MetadataHelper", {"host": "str | None", "token": "str | None", "_table_cache": "_MetadataCache",
                                     "_user_cache": "_MetadataCache", "timeout": "float",
                                     "catalog_service_map": "dict[str, str]"}),
])
def test_declared_fields(path, fields):
    assert target(path).__annotations__ == fields


def test_a_function_marked_as_a_coroutine_function_is_stubbed_async():
    module = types.ModuleType("korvantacore._probe")

    def lookup(name: str) -> str:  # returns a coroutine, as a compiled lookup does
        return name

    lookup.__module__ = module.__name__
    lookup._is_coroutine = asyncio.coroutines._is_coroutine
    module.lookup = lookup
    assert "async def lookup(name: str) -> str" in stub(module, {})
    # The metadata lookups are marked so.
    helper = importlib.import_module("korvantacore.lineage_kit")._MetadataHelper
    assert helper.get_user_async._is_coroutine is asyncio.coroutines._is_coroutine


def test_typed_calls_pass_mypy_strict(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.alert_kit import notify
        from korvantacore.base_terms import OPResult
        from korvantacore.dag_builder import DagFlowConverter, workflows
        from korvantacore.dag_deployer import WorkflowDeployMgrFactory
        from korvantacore.extras_kit import addons
        from korvantacore.image_builder import containers
        from korvantacore.ipynb_exec import notebooks
        from korvantacore.lineage_kit import metadata
        from korvantacore.secret_store import vault
        from korvantacore.wire_base import TableMeta, WorkerConfig

        stages: list[list[str]] = DagFlowConverter.dag_string_to_list("extract >> [clean, enrich] >> load")
        flow: str = DagFlowConverter.list_to_dag_string(stages)
        workflows.generate_files("daily", flow, files_path="/tmp/daily",
                                 default_worker_config=WorkerConfig(worker_size="Small"),
                                 custom_worker_configs=[("load", WorkerConfig())], schedule_interval="@daily",
                                 retries=2)
        ok, failed = workflows.test_tasks(dag_flow=flow, terminate_on_success=False)
        for worker in ok + failed:
            worker.terminate("done")
        dag_key, user = workflows.get_dag_info(__file__)
        result: OPResult = WorkflowDeployMgrFactory.create("https://console", "refresh").deploy_workflow(
            "airflow", f"{user}/{dag_key}", "/tmp/daily")

        built: bool = containers.build_image("registry/app", "1.0", build_args={"A": "1"},
                                             registry_credentials=[("registry", "ann", "t0k")])
        ran: bool = notebooks.execute_notebook("report", parameters={"day": "2024-05-31"}, raise_on_failure=True)
        found: list[str] = notebooks.find_notebooks("~/nb", exclude=["tmp/*"])

        metadata.initialize(host="http://om:8585", token="t0k", catalog_service_map={"sales": "pg"}, timeout=3)

        async def owner_of(table_name: str) -> TableMeta:
            return await metadata.get_table_async(table_name)

        token: str | None = notify.send(recipients=["ann@example.com"], title="Done", raise_on_error=True)
        session: str = addons.get_session_token(key="grafana", token=token)
        value, age = vault.get_secret("db_password")
        days: int = age
        vault.create_or_update_secret("db_password", value)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 0, out


def test_mypy_reports_wrong_names_and_types(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.dag_builder import workflows
        from korvantacore.image_builder import containers
        from korvantacore.ipynb_exec import notebooks
        from korvantacore.lineage_kit import metadata
        from korvantacore.secret_store import vault
        from korvantacore.wire_base import TableMeta

        workflows.deploy(service_key="airflow", dag="daily")
        containers.build_image("registry/app", 1)
        notebooks.find_notebooks("~/nb", exclude="tmp/*")
        secret: str = vault.get_secret("db_password")
        table: TableMeta = metadata.get_table_async("sales.public.orders")
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1, out
    for message in [
        'Unexpected keyword argument "dag" for "deploy" of "workflows"',
        'Argument 2 to "build_image" of "containers" has incompatible type "int"; expected "str | None"',
        'Argument "exclude" to "find_notebooks" of "notebooks" has incompatible type "str";'
        ' expected "list[str] | None"',
        'Incompatible types in assignment (expression has type "tuple[str, int]", variable has type "str")',
        'Incompatible types in assignment (expression has type "Coroutine[Any, Any, TableMeta]", variable has type'
        ' "TableMeta")',
    ]:
        assert message in out, out
