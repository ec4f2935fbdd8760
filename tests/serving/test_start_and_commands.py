"""ModelServer without child processes: status report, default ports, engine commands, serving
options, the process environment, the start decisions and the readiness wait."""
import base64
import json
import re

import pytest

from korvantacore import inference_daemon
from korvantacore.base_terms import CoreDef
from korvantacore.inference_daemon import ModelServer
from log_capture import collect_logs

LOGGER = "korvanta.core.inference_daemon"


def b64(obj_text):
    return base64.b64encode(obj_text.encode()).decode()


class FakeThread:
    """Stands in for threading.Thread in start(): records, never runs."""

    made = []

    def __init__(self, target, args, daemon):
        self.target, self.args, self.daemon, self.started = target, args, daemon, False
        FakeThread.made.append(self)

    def start(self):
        self.started = True


@pytest.fixture
def no_thread(monkeypatch):
    import threading

    class Threading:
        Thread = FakeThread
        RLock = threading.RLock

    FakeThread.made = []
    monkeypatch.setattr(inference_daemon, "threading", Threading)
    return FakeThread.made


def test_status_before_any_start():
    assert ModelServer.get_status() == {
        "status": "stopped", "model": None, "port": None, "inference_engine": "", "error_message": None,
        "process_id": None, "uptime": None, "local_test_mode": False,
    }


def test_tracing_is_read_when_the_module_loads(run_py):
    code = """
        import os
        from korvantacore.inference_daemon import ModelServer as M
        print(M._tracing_enabled, M._trace_endpoint)
        os.environ.pop("OTEL_SERVICE_NAME")
        print(M._tracing_enabled)
    """
    r = run_py(code, env={"OTEL_SERVICE_NAME": "", "OTEL_EXPORTER_OTLP_ENDPOINT": "http://col:4317"})
    assert r.out.split() == ["True", "http://col:4317", "True"], r.err
    r = run_py("from korvantacore.inference_daemon import ModelServer as M; print(M._tracing_enabled, M._trace_endpoint)",
               env={"OTEL_SERVICE_NAME": None, "OTEL_EXPORTER_OTLP_ENDPOINT": None})
    assert r.out.split() == ["False", "None"], r.err


@pytest.mark.parametrize("engine, table, port", [
    ("vllm", None, 8585), ("litellm", None, 4000), ("vllm", {"vllm": 9001}, 9001),
    ("vllm", {"vllm": 0}, 8585), ("litellm", {}, 4000),
])
def test_default_port(monkeypatch, engine, table, port):
    if table is not None:
        monkeypatch.setattr(CoreDef, "EXT_SVC_DEFAULT_PORTS", table)
    ModelServer._inference_engine = engine
    assert ModelServer._get_default_port() == port


@pytest.mark.parametrize("engine", ["VLLM", "tgi", ""])
def test_default_port_of_other_engines(engine):
    ModelServer._inference_engine = engine
    with pytest.raises(NotImplementedError, match=f"^Inference engine {engine} is not implemented yet.$"):
        ModelServer._get_default_port()


@pytest.mark.parametrize("options, env, tracing, expected", [
    (None, {}, (False, None), ["vllm", "serve", "m", "--port", "8585"]),
    ({"port": 9000}, {}, (False, None), ["vllm", "serve", "m", "--port", "9000"]),
    ({"enforce-eager": True, "trust_remote_code": False}, {}, (False, None),
     ["vllm", "serve", "m", "--port", "8585", "--enforce-eager"]),
    ({"max-model-len": 4096, "quantization": None, "x": 2.0, "y": 1e-5, "z": ["a", "b"]}, {}, (False, None),
     ["vllm", "serve", "m", "--port", "8585", "--max-model-len", "4096", "--quantization", "None",
      "--x", "2.0", "--y", "1e-05", "--z", "['a', 'b']"]),
    (None, {}, (True, "http://col:4317"),
     ["opentelemetry-instrument", "vllm", "serve", "m", "--port", "8585", "--otlp-traces-endpoint", "http://col:4317"]),
    (None, {}, (True, ""), ["opentelemetry-instrument", "vllm", "serve", "m", "--port", "8585"]),
    ({"otlp-traces-endpoint": "http://own"}, {}, (True, "http://col:4317"),
     ["vllm", "serve", "m", "--port", "8585", "--otlp-traces-endpoint", "http://own"]),
    ({"otlp_traces_endpoint": "u"}, {"KVT_SKIP_VLLM_ADVANCED_OTEL": ""}, (True, "http://col:4317"),
     ["vllm", "serve", "m", "--port", "8585", "--otlp-traces-endpoint", "http://col:4317", "--otlp_traces_endpoint", "u"]),
    ({}, {"KVT_SERVE_MODEL_OPTIONS_B64": b64('{"port": 9000}')}, (False, None), ["vllm", "serve", "m", "--port", "9000"]),
    ({"a": 1}, {"KVT_SERVE_MODEL_OPTIONS_B64": b64('{"port": 9000}')}, (False, None),
     ["vllm", "serve", "m", "--port", "8585", "--a", "1"]),
    (None, {"KVT_SERVE_MODEL_OPTIONS_B64": b64("null")}, (False, None), ["vllm", "serve", "m", "--port", "8585"]),
])
def test_vllm_command(monkeypatch, options, env, tracing, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    ModelServer._port, ModelServer._health_check_endpoint = 8585, "/x"
    ModelServer._tracing_enabled, ModelServer._trace_endpoint = tracing
    assert ModelServer._build_vllm_command(model_name="m", options=options) == expected
    assert ModelServer._health_check_endpoint == "/health"


@pytest.mark.parametrize("encoded, error, match", [
    (b64("not json"), ValueError, "^Failed to decode options from KVT_SERVE_MODEL_OPTIONS_B64: "),
    (base64.b64encode(b"\xff\xfe").decode(), ValueError, "^Failed to decode options from KVT_SERVE_MODEL_OPTIONS_B64: "),
    (b64("[1, 2]"), TypeError, "JSON object"),
    ("abc", ValueError, "padding"),
])
def test_bad_encoded_options(monkeypatch, encoded, error, match):
    monkeypatch.setenv("KVT_SERVE_MODEL_OPTIONS_B64", encoded)
    ModelServer._port = 8585
    with pytest.raises(error, match=match):
        ModelServer._build_vllm_command("m", None)


def test_decoded_options_are_logged_by_key_only(monkeypatch):
    monkeypatch.setenv("KVT_SERVE_MODEL_OPTIONS_B64", b64('{"api-key": "s3cret-value", "port": 1}'))
    ModelServer._port = 8585
    with collect_logs(LOGGER) as logs:
        ModelServer._build_vllm_command("m", {})
    text = "\n".join(logs.messages())
    assert "Loading options from KVT_SERVE_MODEL_OPTIONS_B64 OS env variable." in text
    assert "api-key" in text and "s3cret-value" not in text


@pytest.mark.parametrize("call", [
    lambda: ModelServer._build_vllm_command(5, None),
    lambda: ModelServer._build_vllm_command("m", [1]),
    lambda: ModelServer._build_local_test_command(None, None),
])
def test_builder_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_local_test_command(tmp_path, monkeypatch):
    script = tmp_path / "srv.py"
    script.write_text("")
    ModelServer._inference_engine = "litellm"
    cmd = ModelServer._build_local_test_command(model_path=str(script), options={"port": "8123"})
    assert cmd[1:] == [str(script), "--port", "8123"] and ModelServer._port == 8123
    assert cmd[0] == inference_daemon.VirtualEnvHelper.get_python_path()
    assert ModelServer._build_local_test_command(str(script), None)[-1] == "4000" and ModelServer._port == 4000
    ModelServer._status = "starting"
    with collect_logs(LOGGER) as logs:
        assert ModelServer._build_local_test_command(str(tmp_path / "nope.py"), None) is None
    message = "Python server file not found: " + str(tmp_path / "nope.py")
    assert (ModelServer._status, ModelServer._error_message) == ("error", message)
    assert message in logs.messages("ERROR")


@pytest.mark.parametrize("tracing, skip, first, tail", [
    (False, False, "litellm", ""), (True, False, "opentelemetry-instrument", " Tracing is enabled."),
    (True, True, "litellm", " Tracing is enabled."),
])
def test_litellm_command(runtime_home, monkeypatch, tracing, skip, first, tail):
    (runtime_home / "litellm_config.yaml").write_text("model_list: []\n")
    if skip:
        monkeypatch.setenv("KVT_SKIP_LITELLM_ADVANCED_OTEL", "")
    ModelServer._tracing_enabled, ModelServer._port = tracing, 4000
    with collect_logs(LOGGER) as logs:
        cmd = ModelServer._build_litellm_command()
    assert cmd[0] == first
    assert cmd[-5:] == ["litellm", "--config", CoreDef.LITELLM_CONFIG_YAML_PATH, "--port", "4000"]
    assert ModelServer._health_check_endpoint == "/health/liveness"
    assert "Starting inference engine: 'LiteLLM'." + tail in logs.messages("INFO")


def test_litellm_command_needs_its_configuration(runtime_home):
    with pytest.raises(AssertionError, match="litellm_config.yaml not located$"):
        ModelServer._build_litellm_command()


@pytest.mark.parametrize("engine, tracing, present, written, flag", [
    ("vllm", False, {}, {"KVT_UPSTREAM_SVC_HEALTH_URL": "http://localhost:8585/health",
                         "KVT_UPSTREAM_SVC_METRICS_URL": "http://localhost:8585/metrics"}, True),
    ("litellm", False, {}, {"KVT_UPSTREAM_SVC_HEALTH_URL": "http://localhost:8585/health"}, True),
    ("vllm", False, {"KVT_UPSTREAM_SVC_HEALTH_URL": "", "KVT_UPSTREAM_SVC_METRICS_URL": "x"},
     {"KVT_UPSTREAM_SVC_HEALTH_URL": "", "KVT_UPSTREAM_SVC_METRICS_URL": "x"}, False),
    ("litellm", True, {}, {"OTEL_EXPORTER": "grpc", "OTEL_METRICS_EXPORTER": "none", "OTEL_LOGS_EXPORTER": "none"}, True),
    ("vllm", True, {}, {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL": "grpc",
                        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "http://col:4317"}, True),
])
def test_environment_for_the_engine(monkeypatch, engine, tracing, present, written, flag):
    import os

    for k, v in present.items():
        monkeypatch.setenv(k, v)
    ModelServer._inference_engine, ModelServer._port = engine, 8585
    ModelServer._tracing_enabled, ModelServer._trace_endpoint = tracing, "http://col:4317"
    ModelServer._set_os_env_variables()
    assert {k: os.environ.get(k) for k in written} == written
    assert ModelServer._configured_os_env_variables is flag
    assert re.fullmatch("[0-9a-f]{32}", os.environ["KVT_UPSTREAM_METRIC_AUTH_TOKEN"])
    if engine == "litellm":
        assert "KVT_UPSTREAM_SVC_METRICS_URL" not in os.environ
        assert "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL" not in os.environ


def test_environment_is_removed_only_when_set_here(monkeypatch):
    import os

    monkeypatch.setenv("KVT_UPSTREAM_SVC_HEALTH_URL", "h")
    monkeypatch.setenv("KVT_UPSTREAM_SVC_METRICS_URL", "m")
    monkeypatch.setenv("KVT_UPSTREAM_METRIC_AUTH_TOKEN", "t")
    ModelServer._remove_os_env_variables()
    assert os.environ["KVT_UPSTREAM_SVC_HEALTH_URL"] == "h"
    ModelServer._configured_os_env_variables = True
    ModelServer._remove_os_env_variables()
    ModelServer._remove_os_env_variables()
    assert "KVT_UPSTREAM_SVC_HEALTH_URL" not in os.environ and "KVT_UPSTREAM_SVC_METRICS_URL" not in os.environ
    assert os.environ["KVT_UPSTREAM_METRIC_AUTH_TOKEN"] == "t"
    assert ModelServer._configured_os_env_variables is False


def test_proxy_mode_starts_nothing(no_thread):
    ModelServer._status = "running"
    with collect_logs(LOGGER) as logs:
        assert ModelServer.start(model="x", inference_engine="tgi", proxy_mode=True) is True
    assert ModelServer._proxy_mode is True and ModelServer._status == "running" and not no_thread
    assert logs.messages("INFO")[0].startswith("Proxy mode is enabled. No initialization is done")


def test_start_records_and_hands_the_command_to_a_daemon_thread(no_thread, monkeypatch):
    import os

    monkeypatch.setenv("KVT_SERVE_MODEL", "org/model")
    with collect_logs(LOGGER) as logs:
        assert ModelServer.start(inference_engine="VLLM", wait_until_ready=False, extra=1) is True
    (thread,) = no_thread
    assert thread.daemon and thread.started and thread.args == (["vllm", "serve", "org/model", "--port", "8585"],)
    assert (ModelServer._status, ModelServer._inference_engine, ModelServer._port) == ("starting", "vllm", 8585)
    assert ModelServer._thread is thread and ModelServer._model == "org/model"
    assert logs.messages("INFO")[-1] == (
        "Inference engine startup initiated. Mode: vllm. Port: 8585. Model: org/model")
    # written once the command is built: the real port and health path
    assert os.environ["KVT_UPSTREAM_SVC_HEALTH_URL"] == "http://localhost:8585/health"


def test_local_test_mode_with_the_gateway_engine(no_thread, tmp_path):
    script = tmp_path / "mock_server.py"
    script.write_text("")
    with collect_logs(LOGGER) as logs:
        assert ModelServer.start(model=str(script), inference_engine="litellm", wait_until_ready=False)
    assert ModelServer._local_test_mode is True and ModelServer._overwrite_gateway_requester is False
    assert not logs.messages("WARNING")
    assert "Mode: local Python. Port: 4000." in logs.messages("INFO")[-1]


@pytest.mark.parametrize("kwargs, env, error, message", [
    ({"inference_engine": ""}, {}, ValueError, "The 'inference_engine' parameter or KVT_SERVE_MODEL_INF_ENGINE"),
    ({"inference_engine": "tgi"}, {}, NotImplementedError, "Inference engine tgi is not implemented yet."),
    ({"model": "mock_server.py", "options": "x"}, {}, ValueError, "For local test mode, options must be none or a dictionary."),
    ({}, {}, ValueError, "The 'model' parameter or KVT_SERVE_MODEL OS environment variable must be set for vLLM."),
    ({"model": "m", "options": [1]}, {}, ValueError, "vLLM config error: options must be None or a dictionary."),
])
def test_start_errors(no_thread, monkeypatch, kwargs, env, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ModelServer.start(wait_until_ready=False, **kwargs)
    assert not no_thread
    if error is ValueError and "inference_engine" not in message:
        # left "stopped": never "starting" without a thread
        assert (ModelServer._status, ModelServer._error_message) == ("error", message)
    else:
        assert ModelServer._status == "stopped"
    if error is NotImplementedError:
        assert ModelServer._inference_engine == "tgi"


@pytest.mark.parametrize("model", [None, 5])
@pytest.mark.parametrize("call", ["start", "start_serving"])
def test_start_argument_types(call, model):
    if model is None:
        with pytest.raises(TypeError, match="inference_engine"):
            getattr(ModelServer, call)(inference_engine=None)
    else:
        with pytest.raises(TypeError, match="model"):
            getattr(ModelServer, call)(model=model)
    with pytest.raises(TypeError):
        ModelServer.start_serving(options="x")
    assert ModelServer._status == "stopped"


def test_refused_start_changes_nothing(no_thread):
    ModelServer._status, ModelServer._inference_engine, ModelServer._port = "running", "vllm", 8585
    for status in ("starting", "running", "stopping", "error"):
        ModelServer._status = status
        with collect_logs(LOGGER) as logs:
            assert ModelServer.start(model="m", inference_engine="litellm") is False
        assert logs.messages("WARNING") == [f"Server is already in {status} state. Cannot start new inference server."]
    assert (ModelServer._inference_engine, ModelServer._port) == ("vllm", 8585) and not no_thread


def test_missing_local_file_gives_error_and_no_thread(no_thread, tmp_path):
    assert ModelServer.start(model=str(tmp_path / "gone.py"), wait_until_ready=False) is False
    assert ModelServer._status == "error" and ModelServer._error_message.startswith("Python server file not found: ")
    assert not no_thread


@pytest.mark.parametrize("value, flag, fragment", [
    (None, True, "not set, will default to overwriting"), ("FALSE", False, "is set and will NOT overwrite"),
    ("0", True, "is set and will overwrite"), ("", True, "is set and will overwrite"),
])
def test_gateway_requester_rule_and_warnings(no_thread, runtime_home, monkeypatch, value, flag, fragment):
    (runtime_home / "litellm_config.yaml").write_text("model_list: []\n")
    if value is not None:
        monkeypatch.setenv("KVT_OVERWRITE_GATEWAY_REQUESTER", value)
    with collect_logs(LOGGER) as logs:
        assert ModelServer.start(model="m", options={}, inference_engine="litellm", wait_until_ready=False)
    assert ModelServer._overwrite_gateway_requester is flag
    assert any(fragment in m for m in logs.messages("INFO"))
    assert logs.messages("WARNING") == ["Model server start() method received a model 'm'. This will be ignored for LiteLLM."]
    assert no_thread[0].args[0][0] == "litellm"


def test_gateway_start_fails_without_its_configuration(no_thread, runtime_home):
    with pytest.raises(AssertionError, match="not located"):
        ModelServer.start(inference_engine="litellm", wait_until_ready=False)
    assert ModelServer._status == "error" and not no_thread


@pytest.mark.parametrize("status, model, error, message", [
    ("stopped", None, ValueError, "No server has been started. Call start_serving() or start_gateway() first."),
    ("stopped", "m", RuntimeError, "Server process has stopped unexpectedly"),
    ("error", "m", RuntimeError, "Server entered error state: None"),
])
def test_wait_until_ready_failures(status, model, error, message):
    ModelServer._status, ModelServer._model = status, model
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        ModelServer.wait_until_ready()


def test_wait_until_ready_time_out_and_variable(monkeypatch):
    ModelServer._status, ModelServer._model = "running", "m"
    with pytest.raises(RuntimeError, match=r"^Timed out waiting for server to become ready after -1s$"):
        ModelServer.wait_until_ready(timeout=-1)
    monkeypatch.setenv("KVT_MODEL_WAIT_UNTIL_READY_SEC", " 30 ")
    with collect_logs(LOGGER) as logs:
        assert ModelServer.wait_until_ready(timeout=600) is True
    assert "Waiting for server to become ready (timeout: 30s)" in logs.messages("INFO")
    ModelServer._status = "starting"
    monkeypatch.setenv("KVT_MODEL_WAIT_UNTIL_READY_SEC", "0")
    with pytest.raises(RuntimeError, match="after 0s"):
        ModelServer.wait_until_ready(interval=0)
    for bad in ("abc", ""):
        monkeypatch.setenv("KVT_MODEL_WAIT_UNTIL_READY_SEC", bad)
        with pytest.raises(ValueError):
            ModelServer.wait_until_ready()


@pytest.mark.parametrize("kwargs", [{"timeout": 5.0}, {"interval": True}, {"other": 1}])
def test_wait_until_ready_argument_types(kwargs):
    with pytest.raises(TypeError):
        ModelServer.wait_until_ready(**kwargs)


def test_base_url_keeps_the_last_port():
    ModelServer._port = 4100
    assert ModelServer.get_base_url() == "http://localhost:4100"
