"""Signatures and declared types of the core modules (definitions, logging,
settings, runtime context, tokens, footers, snippets, steps, SQL, app
databases, profiles), as their interfaces fix them, and as a type checker
reads them from the installed stubs."""

import asyncio
import inspect
import textwrap

import pytest

from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import SOURCES, mypy, site  # noqa: F401

TABLE = [
    # base_terms
    ("base_terms:KVTConnNames.get_name_with_str", "(conn_type_str: str) -> str"),
    ("base_terms:KVTConn.is_relational", "(self) -> bool"),
    ("base_terms:ModelAlgorithm", "(short_name: str, long_name: str)"),
    ("base_terms:ModelAlgorithm.find", "(short_name: str, model_type: ModelType) -> ModelAlgorithm | None"),
    ("base_terms:KVTFileType.from_path", "(path: str) -> KVTFileType | None"),
    ("base_terms:KvtDeserializer.deserialize",
     "(new_instance, serialized_dict: dict | None, property_name: str, child_class=None, is_list=False,"
     " enum_class=None, is_date=False, *args, **kwargs) -> None"),
    ("base_terms:Err.print_err", "(m, e=None) -> None"),
    # trace_hub
    ("trace_hub:get_logger", "(log: Log) -> logging.Logger"),
    ("trace_hub:disable_file_logging", "() -> bool"),
    ("trace_hub:LogManager.configure_global_logger",
     "(log_conf_base_dict: dict | None = None, default_log_level: str | None = None,"
     " additional_sys_logs: list[str] | None = None, additional_log_enum: type[enum.Enum] | None = None,"
     " modules_custom_log_levels_str: str | None = None, force_json_formatter: bool = False,"
     " disable_global_config_cache: bool = False) -> None"),
    ("trace_hub:LogManager.parse_modules_custom_log_levels",
     "(modules_custom_log_levels_str: str | None, current_sys_modules: list[str])"
     " -> tuple[dict[str, str], list[str]]"),
    ("trace_hub:LogManager.get_log_conf_base_dict", "() -> dict"),
    ("trace_hub:JsonFormatter.format", "(self, record: logging.LogRecord) -> str"),
    # base_settings
    ("base_settings:CoreConf", "()"),
    ("base_settings:ConfBase._get",
     "(self, section: str, key: str, key_type: type = str, *validation_tuples) -> str | int | float | bool"),
    ("base_settings:CoreConf.save_k8s_config_list", "(self, k8s_config_list: list[K8sConfig]) -> None"),
    ("base_settings:CoreConf.network__proxy_host", "(self) -> str | None"),
    ("base_settings:CoreConf.get_requests_proxy_settings", "(self) -> tuple[dict | None, bool]"),
    ("base_settings:CoreConf.apply_proxy_settings", "(self, force_overwrite: bool = False) -> None"),
    # base_runtime
    ("base_runtime:CoreContext", "()"),
    ("base_runtime:CoreContext._is_k8s", "() -> bool"),
    ("base_runtime:CoreContext.creation_time", "(self) -> datetime.datetime | None"),
    ("base_runtime:CoreContext.distributed_conf_dict", "(self) -> dict[str, Any] | None"),
    ("base_runtime:CoreContext.job_rank", "(self) -> int | None"),
    # settings_hub
    ("settings_hub:ConfigCenter", "()"),
    ("settings_hub:ConfigCenter._environment", "(self) -> KVTEnvironment"),
    ("settings_hub:ConfigCenter.configure_async", "(self, wait_before_running_in_secs: int | None = None) -> None"),
    # settings_terms
    ("settings_terms:ConfType.name_to_lower", "(self) -> str"),
    ("settings_terms:KVTEnvironment.supported_conf_types", "(self) -> list[ConfType]"),
    # grant_keeper
    ("grant_keeper:JWTInfo", "(token: str, jwt_public_key: str | None = None, min_token_validity_sec: int = 30)"),
    ("grant_keeper:JWTInfo.expired", "(self) -> bool"),
    ("grant_keeper:K8sTokenManager",
     "(host_url: str, refresh_token: str | None = None, email: str | None = None, password: str | None = None,"
     " one_time_password: str | None = None, access_token: str | None = None)"),
    ("grant_keeper:K8sTokenManager.get_access_token", "(self, token_validity_sec: int | None = None) -> str"),
    ("grant_keeper:K8sTokenManager.login_with_credentials", "(self) -> K8sAuthToken"),
    # socket_frames
    ("socket_frames:APIFooter.generate", "(footer_dict) -> str"),
    ("socket_frames:APIFooter.locate", "(message) -> tuple[dict | None, int | None]"),
    # recipe_kit
    ("recipe_kit:SnippetParamTypes.values", "() -> list[str]"),
    ("recipe_kit:SnippetMeta",
     "(snippet_path: str, system_snippet, category: str | None, short_desc: str | None, long_desc: str | None,"
     " params: list, worker_required=False, supported_engines: list | None = None, has_errors=False,"
     " code_block: str | None = None)"),
    ("recipe_kit:SnippetParam.label_text", "(self) -> str"),
    ("recipe_kit:DocStringParser.trim", "(docstring: str) -> str"),
    ("recipe_kit:SnippetHelper.get_snippet_meta",
     "(snippet_path: str, code_block: str, system_snippet: bool | None = None, category: str | None = None)"
     " -> SnippetMeta"),
    ("recipe_kit:SnippetHelper.get_snippet_params_assigner",
     "(params_dict: dict, snippet_meta: SnippetMeta, indent_count: int, space_around_equals: bool = False,"
     " add_comma_to_end: bool = True) -> str"),
    # steps
    ("steps:StepType.from_value", "(value: Union[str, enum.Enum]) -> enum.Enum"),
    ("steps:StepType.is_load_step", "(step_type: StepType) -> bool"),
    ("steps:Step.create_from_dict", "(step_dict: dict[str, Any]) -> Step"),
    ("steps:Step.will_run_on_node", "(self) -> bool"),
    ("steps:Step.get_friendly_name", "(self) -> str"),
    # profiler
    ("profiler:Profiler.profile",
     "(df, df_to_compare=None, title: str = 'Profile', file: str = 'profile', display_file_link_in_jupyter=True)"
     " -> None"),
    ("profiler:Profiler.image_to_base64", "(image_path: str) -> str"),
    ("profiler:Profiler._format_report", "(profile_file_path) -> None"),
    # store_kit
    ("store_kit:DBHelper.init", "(directory: str = '.', overwrite: bool = False) -> None"),
    ("store_kit:DBHelper.revision", "(message: str) -> None"),
    ("store_kit:DBHelper.upsert_static_data", "() -> dict[str, int]"),
    ("store_kit:db.upgrade", "(offline: bool = False) -> None"),
    # query_kit
    ("query_kit:SQLHelper.parse",
     "(sql: str, dialect: str = 'trino', select_only: bool = True, allow_cte: bool = False) -> SQLMeta"),
    ("query_kit:SQLHelper.execute_sql_async",
     "(sql: str, host: str, port: int, db_user: str, db_password: str, verify: bool | str,"
     " impersonate_user: str | None = None, limit: int | None = 100, auto_add_limit: bool = True,"
     " http_scheme: str = 'https', engine: str = 'trino', **options) -> str"),
    ("query_kit:SupersetHelper.create_analytics_dataset_async",
     "(base_url: str, username: str, password: str, db_id: int, sql: str, dataset_name: str,"
     " requesting_username: str | None = None, owner_id: int | None = None, add_timestamp: bool = False,"
     " limit: int | None = 1000, auto_add_limit: bool = True) -> str | None"),
    ("query_kit:sql.add_limit", "(sql: str, limit: int) -> str"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[r[0] for r in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


@pytest.mark.parametrize("path, fields", [
    ("base_runtime:CoreContext",
     {"is_k8s": "bool", "k8s_host_list": "list[str]", "refresh_token": "str | None", "is_stateless": "bool"}),
    ("recipe_kit:SnippetMeta", {"params": "list[SnippetParam]", "supported_engines": "list[KVTEng]"}),
    ("base_terms:KVTFunction", {"arr_param": "list[list[str]]", "return_type": "str"}),
])
def test_instance_fields_carry_their_declared_types(path, fields):
    declared = target(path).__annotations__
    assert {name: declared[name] for name in fields} == fields


@pytest.mark.parametrize("path, is_async", [
    ("query_kit:SQLHelper.execute_sql_async", True),
    ("query_kit:sql.find_analytics_database_id_async", True),
    ("query_kit:SupersetHelper._get_auth_details", True),
    ("query_kit:SQLHelper.execute_sql_trino", False),
])
def test_asynchronous_operations_are_coroutine_functions(path, is_async):
    # What an `async def` would tell frameworks that decide whether to await a callable.
    assert asyncio.iscoroutinefunction(target(path)) is is_async


def test_stubs_write_asynchronous_operations_as_async_def():
    stub = (SOURCES / "query_kit.pyi").read_text()
    assert "    async def execute_sql_async(cls, sql: str, host: str, port: int," in stub
    assert "    async def find_analytics_database_id_async(base_url: str," in stub
    assert "    def execute_sql_trino(cls, sql: str," in stub


GOOD = """
import logging

from korvantacore.base_runtime import CoreContext
from korvantacore.base_settings import base_settings_glbl
from korvantacore.base_terms import KVTConnNames, KVTFileType, ModelAlgorithm, ModelType
from korvantacore.grant_keeper import JWTInfo
from korvantacore.query_kit import SQLHelper, sql
from korvantacore.recipe_kit import SnippetHelper, SnippetMeta
from korvantacore.socket_frames import APIFooter
from korvantacore.store_kit import db
from korvantacore.trace_hub import Log, LogManager, get_logger, set_logging_level

logger: logging.Logger = get_logger(Log.SDK)
set_logging_level("INFO", modules_log_level="urllib3:INFO")
levels, new_names = LogManager.parse_modules_custom_log_levels("korvanta:DEBUG", ["urllib3"])
first_level: str = levels["korvanta"]
name: str = KVTConnNames.get_name_with_str("s3")
file_type: KVTFileType | None = KVTFileType.from_path("data.csv")
algorithm: ModelAlgorithm | None = ModelAlgorithm.find("xgb", ModelType.CLASSIFICATION)
chunk: int = base_settings_glbl.cloud__upload_chunk_mb
proxies, verify = base_settings_glbl.get_requests_proxy_settings()
proxy_host: str | None = base_settings_glbl.network__proxy_host
base_settings_glbl.k8s__default_region_key = "eu"
context = CoreContext()
gpus: int = context.gpu_count
rank: int | None = context.job_rank
expired: bool = JWTInfo("a.b.c", min_token_validity_sec=60).expired
body_end: int | None = APIFooter.locate(b"payload")[1]
meta: SnippetMeta = SnippetHelper.get_snippet_meta(snippet_path="clean.py", code_block="def clean(): pass")
for param in meta.params:
    label: str = param.label_text
limited: str = SQLHelper.add_limit("SELECT 1", 10)
counts: dict[str, int] = db.upsert_static_data()


async def report() -> None:
    csv: str = await sql.execute_sql_async("SELECT 1", "trino.local", 443, "user", "pw", True, limit=None)
    dataset: str | None = await sql.create_analytics_dataset_async("http://bi", "u", "p", 1, "SELECT 1", "ds")
    db_id: int | None = await sql.find_analytics_database_id_async("http://bi", "u", "p", "analytics")
"""


def test_correct_calls_of_the_typed_operations_pass_mypy_strict(site, tmp_path):
    rc, out = mypy(site, tmp_path, GOOD)
    assert rc == 0, out


def test_mypy_reports_wrong_names_types_and_a_missing_await(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.base_runtime import CoreContext
        from korvantacore.base_settings import base_settings_glbl
        from korvantacore.grant_keeper import JWTInfo
        from korvantacore.query_kit import SQLHelper, sql
        from korvantacore.trace_hub import get_logger

        get_logger("korvanta.core")
        JWTInfo("a.b.c", min_validity=30)
        SQLHelper.add_limit("SELECT 1", limit="10")
        base_settings_glbl.k8s__default_region_key = 5
        rank: int = CoreContext().job_rank
        csv: str = sql.execute_sql_async("SELECT 1", "trino.local", 443, "user", "pw", True)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1
    for message in (
        'Argument 1 to "get_logger" has incompatible type "str"; expected "Log"',
        'Unexpected keyword argument "min_validity" for "JWTInfo"',
        'Argument "limit" to "add_limit" of "SQLHelper" has incompatible type "str"; expected "int"',
        'Incompatible types in assignment (expression has type "int", variable has type "str")',
        'Incompatible types in assignment (expression has type "int | None", variable has type "int")',
        'Incompatible types in assignment (expression has type "Coroutine[Any, Any, str]", variable has type "str")',
    ):
        assert message in out, out
