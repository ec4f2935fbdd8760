"""Signatures and stubs of the service modules (apps, message queues, models,
experiment tracking, model serving, language-model tools, the tool server) as
their interfaces describe them."""

import asyncio
import inspect
import textwrap

import pytest

from surface.test_signatures import expected, same_shape, target
from surface.test_stubs import SOURCES, mypy, site  # noqa: F401

TABLE = [
    # applet_kit
    ("applet_kit:apps.deploy",
     "(deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None,"
     " visible_name: str | None = None, description: str | None = None, startup_script: str | None = None,"
     " env_variables: dict[str, str] | None = None, personal_secrets: list[str] | None = None,"
     " shared_secrets: list[str] | None = None, icon: str | None = None, *args: Any, **kwargs: Any)"
     " -> tuple[str, str]"),
    ("applet_kit:apps.get_list", "() -> KvtList[AppMeta]"),
    ("applet_kit:StHelper.secure_page",
     "(page_title: str | None = None, layout: Layout = 'centered', initial_sidebar_state: InitialSideBarState = 'auto',"
     " menu_items: Optional['MenuItems'] = None, disable_authentication: bool = False, must_be_admin: bool = False)"),
    ("applet_kit:ApiModuleHelper.get_api_handler", "(path: str) -> ApiFuncMeta | None"),
    ("applet_kit:ApiModuleHelper.has_apis", "() -> bool"),
    ("applet_kit:ApiFuncMeta",
     "(module_path: str, api_path: str, api_function: Callable[..., Any], api_spec: APISpec | None = None,"
     " payload_pydantic_type: type['BaseModel'] | None = None) -> None"),
    # broker_kit
    ("broker_kit:MQConnection", "(config: MQConfig) -> None"),
    ("broker_kit:mq.publish",
     "(conn: MQConnection, msg: str | BaseModel, *, message_id: str | None = None, timeout: float | None = 30.0)"
     " -> None"),
    ("broker_kit:MQHelper.load_consumers", "(folder: str, analyze_only: bool = False) -> list[FunctionType]"),
    ("broker_kit:mq.export_topology",
     "(config: MQConfig, files_path: str | None = None, namespace: str | None = None, create_user: bool = True,"
     " save_user_credentials: bool = True, create_virtual_host: bool = True, create_scripts: bool = True,"
     " comment_out_delete_commands: bool = True) -> None"),
    # predictor_kit
    ("predictor_kit:models.get_session_token",
     "(api_url: str, for_upload: bool = False, token: str | None = None, retry: int = 3, *args: Any,"
     " **kwargs: Any) -> str | None"),
    ("predictor_kit:models.get_mlflow_data_type", "(df: 'pd.DataFrame', col_name: str, *args, **kwargs) -> 'DataType'"),
    ("predictor_kit:models.get_list", "() -> KvtList[ModelMeta]"),
    # predictor_spec_reader
    ("predictor_spec_reader:ModelConfParser", "(model_conf_path: str, model_conf_content: str | None = None)"),
    ("predictor_spec_reader:ModelConfParser._read",
     "(self, section: str, key: str, default_value=None) -> str | None"),
    ("predictor_spec_reader:ModelConfParser.verify_model_conf", "(self) -> str"),
    # trial_tracker
    ("trial_tracker:experiments.configure",
     "(service_name: str | None = None, service_key: str | None = None, experiment_name: str | None = None)"),
    ("trial_tracker:MLFlowTrackingServerMgr", "(plane_rest: K8sConsoleClient | None = None) -> None"),
    ("trial_tracker:MLFlowTrackingServerMgr.get_tracking_server_settings",
     "(self, service_name: str | None = None, service_key: str | None = None)"
     " -> tuple[str | None, str | None, str | None, OPResult]"),
    # inference_daemon
    ("inference_daemon:ModelServer.start_serving",
     "(model: str | None = None, options: dict | None = None, inference_engine: str = 'vllm',"
     " proxy_mode: bool = False, wait_until_ready: bool = True, **kwargs) -> bool"),
    ("inference_daemon:ModelServer.stop", "(timeout: int = 30) -> bool"),
    ("inference_daemon:ModelServer.serve",
     "(http_request, model_meta: dict, payload_dict: dict | None = None, requester: dict | None = None,"
     " timeout: float = 600.0, proxy_base_url: str | None = None, proxy_token: str | None = None, **kwargs)"),
    ("inference_daemon:ModelServer._save_gateway_configuration", "(config: GatewayConfig | None)"),
    ("inference_daemon:OutputBuffer.get_lines", "(self, max_lines: int | None = None) -> list[str]"),
    # llm_tools
    ("llm_tools:OpenAIHelper.chat_async",
     "(messages: list[dict[str, str]], model: str, api_key: str, openai_org: str | None = None,"
     " max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60, stream: bool = False,"
     " api_url: str | None = None) -> Union[tuple[str, int, str], AsyncGenerator[str, None]]"),
    ("llm_tools:LangChainHelper.chat",
     "(api_url: str, messages: list[dict], api_key: str, model: str | None = None, max_tokens: int = 1000,"
     " temperature: float = 0.5, timeout_sec: int = 60) -> str | None"),
    ("llm_tools:AIAssistantHelper.get_models",
     "(assistant_config: dict, region: Region | None = None, console_client: K8sConsoleClient | None = None,"
     " token: str | None = None) -> list[str]"),
    ("llm_tools:AICache.find_app_url", "(app_short_url: str) -> str"),
    ("llm_tools:AIAssistantHelper.generate_code",
     "(assistant_config: dict, user_query: str, assistant_model: str | None = None,"
     " console_client: K8sConsoleClient | None = None, code_language: str = 'python',"
     " sql_table_name: str | None = None, sample_data: str | None = None, df=None, api_token: str | None = None)"
     " -> tuple[str, str]"),
    ("llm_tools:OpenAPISpecHelper.generate_agent_tool_metadata",
     "(structure: dict, open_api_spec: dict, endpoint: str, method: str = 'post') -> tuple[str, str, dict, dict]"),
    ("llm_tools:OpenAPISpecHelper.format_tool_description",
     "(api_desc: str, resp_schema: dict | list | None, include_resp_schema_in_description: bool = False,"
     " additional_instructions: str | None = None) -> str"),
    # toolserver_kit
    ("toolserver_kit:APIMeta", "(url: str, token: str | None = None, requires_auth=True) -> None"),
    ("toolserver_kit:MCPHelper.run_mcp_server",
     "(server_name: str | None = None, config_file_path: str | None = None, tool_config_list: list | None = None)"
     " -> None"),
    ("toolserver_kit:MCPHelper.call_api", "(api_meta, payload: dict)"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[row[0] for row in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


def test_the_endpoint_decorator_carries_its_declared_types():
    from korvantacore.applet_kit import apps

    decorator = apps.api("/predict")
    same_shape(inspect.signature(decorator), expected("(func: Callable[..., Any]) -> Callable[..., Any]"))


@pytest.mark.parametrize("path", [
    "broker_kit:mq.connect", "broker_kit:MQConnection.close", "broker_kit:MQHelper.run_consumer",
    "inference_daemon:ModelServer.serve", "llm_tools:OpenAIHelper.chat_async", "toolserver_kit:MCPHelper.call_api",
])
def test_operations_returning_a_coroutine_read_as_coroutine_functions(path):
    fn = target(path)
    assert asyncio.iscoroutinefunction(fn) and inspect.iscoroutinefunction(fn)
    short, _, rest = path.partition(":")
    name = rest.rsplit(".", 1)[1]
    assert f"async def {name}(" in (SOURCES / f"{short}.pyi").read_text()


def test_a_bound_compiled_coroutine_function_reads_as_one():
    from korvantacore.broker_kit import MQConfig, MQConnection

    close = MQConnection(MQConfig(conn_str="amqp://127.0.0.1:1/")).close
    assert inspect.iscoroutinefunction(close) and asyncio.iscoroutinefunction(close)
    coro = close()
    assert asyncio.iscoroutine(coro)
    coro.close()


@pytest.mark.parametrize("path", [
    "applet_kit:StHelper.secure_page", "applet_kit:StHelper._authenticate", "applet_kit:ApiModuleHelper.analyze",
    "applet_kit:apps.analyze", "trial_tracker:experiments.__init__",
])
def test_operations_declared_without_a_result_type_have_no_return_annotation(path):
    assert inspect.signature(target(path)).return_annotation is inspect.Signature.empty


def test_plain_operations_stay_plain_in_the_stubs():
    text = (SOURCES / "broker_kit.pyi").read_text()
    assert "    def load_consumers(" in text and "async def load_consumers(" not in text
    plain = target("broker_kit:MQHelper.validate_rfc1123_subdomain")
    assert not asyncio.iscoroutinefunction(plain) and not inspect.iscoroutinefunction(plain)


def test_stub_writer_marks_coroutine_functions_and_imports_standard_classes():
    import types

    from korvantacore._callables import mark_coroutine_function
    from korvantacore._stubgen import stub

    module = types.ModuleType("korvantacore.scratch")

    def fetch(since, hooks):
        return None

    def count(since):
        return 0

    declared = {fetch: {"since": "datetime | None", "return": "list[FunctionType]"}, count: {"since": "datetime"}}
    for fn, ann in declared.items():
        fn.__module__ = module.__name__
        fn.__annotations__ = ann
        setattr(module, fn.__name__, fn)
    mark_coroutine_function(fetch)
    text = stub(module, {})
    assert "async def fetch(since: datetime | None, hooks: Any) -> list[FunctionType]:" in text
    assert "\ndef count(since: datetime) -> Any:" in text
    assert "from datetime import datetime" in text and "from types import FunctionType" in text


def test_standard_library_classes_are_imported_by_the_stubs():
    assert "from types import FunctionType" in (SOURCES / "broker_kit.pyi").read_text()
    text = (SOURCES / "applet_kit.pyi").read_text()
    assert "from datetime import datetime" in text
    assert "expiry_date: datetime" in text


def test_typed_calls_of_the_service_modules_pass_mypy_strict(site, tmp_path):  # noqa: F811
    code = textwrap.dedent(
        """
        from korvantacore.applet_kit import ApiFuncMeta, ApiModuleHelper, apps
        from korvantacore.broker_kit import MQConnection, mq
        from korvantacore.inference_daemon import ModelServer, OutputBuffer
        from korvantacore.llm_tools import AICache, LangChainHelper
        from korvantacore.predictor_kit import models
        from korvantacore.wire_base import MQConfig


        async def publish(config: MQConfig) -> None:
            conn: MQConnection = await mq.connect(config)
            await mq.publish(conn, "hello")
            await conn.close()


        def main() -> None:
            ui_url, api_url = apps.deploy("small", "sales", "forecast", app_dir="/tmp/app",
                                          env_variables={"MODE": "prod"}, personal_secrets=["db"])
            token: str = apps.get_session_token(api_url=api_url)
            handler: ApiFuncMeta | None = ApiModuleHelper.get_api_handler("/predict")
            names = [a.name for a in apps.get_list()]
            user_id: int | None = apps.get_user_id()
            running: bool = ModelServer.start_serving(model="m", options={"dtype": "auto"}, wait_until_ready=False)
            status: bool = ModelServer.stop(timeout=5)
            lines: list[str] = OutputBuffer(max_lines=10).get_lines()
            answer: str | None = LangChainHelper.chat("http://h/chat", [{"role": "user", "content": "hi"}], token)
            url: str = AICache.find_app_url("sales/forecast")
            dynamic, version, meta = models.deploy(deployment_key="small", prefix="sales", model_name="churn")
            print(ui_url, token, handler, names, user_id, running, status, lines, answer, url, dynamic, version, meta)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 0, out


def test_mypy_reports_wrong_calls_of_the_service_modules(site, tmp_path):  # noqa: F811
    code = textwrap.dedent(
        """
        from korvantacore.applet_kit import apps
        from korvantacore.broker_kit import mq
        from korvantacore.inference_daemon import ModelServer
        from korvantacore.wire_base import MQConfig


        async def publish(config: MQConfig) -> None:
            conn = mq.connect(config)
            await mq.publish(conn, "hello")


        apps.delete_version(version=1.5)
        apps.set_cookie("theme", "dark", max_age="forever")
        ModelServer.stop(grace=5)
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1
    assert 'Argument 1 to "publish" of "mq" has incompatible type "Coroutine[Any, Any, MQConnection]"' in out
    assert 'Argument "version" to "delete_version" of "apps" has incompatible type "float"' in out
    assert 'Argument "max_age" to "set_cookie" of "apps" has incompatible type "str"; expected "int | None"' in out
    assert 'Unexpected keyword argument "grace" for "stop" of "ModelServer"' in out
