"""The gateway: configuration files from the record, the override and the environment;
deep_merge; the per-model statistics read from a metrics page."""
import asyncio
import base64
import json
import os
import stat
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import yaml

from korvantacore import inference_daemon
from korvantacore.base_terms import CoreDef
from korvantacore.inference_daemon import ModelServer
from korvantacore.wire_base import GatewayConfig, GatewayGuardrail, GatewayModel
from log_capture import collect_logs

LOGGER = "korvanta.core.inference_daemon"


def primary(home):
    return yaml.safe_load((home / "litellm_config.yaml").read_text())


def b64(text):
    return base64.b64encode(text.encode()).decode()


# ---------------------------------------------------------------- configuration files

def test_runtime_folder_is_required(runtime_home, monkeypatch):
    monkeypatch.setattr(CoreDef, "RUNTIME_HOME", str(runtime_home / "absent"))
    with pytest.raises(AssertionError, match="^This code must run on a Korvanta AI Modelhost system$"):
        ModelServer._save_gateway_configuration(GatewayConfig())


def test_no_record_keeps_an_existing_file(runtime_home, monkeypatch):
    (runtime_home / "litellm_config.yaml").write_text("static: true\n")
    monkeypatch.setenv("KVT_MODEL_GATEWAY_CONF_B64", b64("x: 1"))
    with collect_logs(LOGGER) as logs:
        ModelServer._save_gateway_configuration(None)
    assert (runtime_home / "litellm_config.yaml").read_text() == "static: true\n"
    assert logs.messages("INFO")[-1].startswith("Gateway primary configuration (no change needed) located at: '")
    monkeypatch.setenv("KVT_MODEL_GATEWAY_CONF_B64", "a")
    with pytest.raises(Exception):
        ModelServer._save_gateway_configuration(None)


def test_no_record_writes_the_variable_text(runtime_home, monkeypatch):
    text = "model_list:\n- model_name: m   # kept as written\n"
    monkeypatch.setenv("KVT_MODEL_GATEWAY_CONF_B64", b64(text))
    ModelServer._save_gateway_configuration(None)
    path = runtime_home / "litellm_config.yaml"
    assert path.read_text() == text and stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(runtime_home)) == ["litellm_config.yaml"]


def test_no_configuration_at_all(runtime_home):
    ModelServer._tracing_enabled = True
    with collect_logs(LOGGER) as logs, pytest.raises(ValueError) as info:
        ModelServer._save_gateway_configuration(None)
    assert str(info.value) == (
        "Gateway not configured. You must provide configuration using one of the following:  - "
        "kvt.models.server.start_gateway(config=..) parameter.  - KVT_MODEL_GATEWAY_CONF_B64 OS Env variable. - "
        f"Static '{runtime_home / 'litellm_config.yaml'}' file.")
    assert logs.messages("INFO") == ["Tracing is enabled. Adding Opentelemetry hooks and settings for LiteLLM."]


def test_record_generates_the_configuration(runtime_home):
    ModelServer._tracing_enabled = True
    config = GatewayConfig(
        models=[GatewayModel(name="m1", router="route", pre_guards=["g"]),
                GatewayModel(name="m2", model="openai/gpt", api_key="sk-secret", api_key_os_env="M2_KEY",
                             wire_base="http://up/v1", max_tokens=0, mode="chat", post_guards=["h"]),
                GatewayModel(name="m3", api_key="sk-other", max_tokens=0)],
        guardrails=[GatewayGuardrail(name="pii", mode="pre_call", default_on=True),
                    GatewayGuardrail(name="tone", mode="post_call")],
        database_url="postgresql://u:p@db/gw")
    ModelServer._save_gateway_configuration(config)
    conf = primary(runtime_home)
    assert list(conf) == ["model_list", "guardrails", "general_settings", "litellm_settings", "callback_settings"]
    assert conf["model_list"] == [
        {"model_name": "m1", "litellm_params": {"model": "hosted_vllm/m1", "api_key": "__dynamic__"}},
        {"model_name": "m2", "litellm_params": {"model": "openai/gpt", "api_key": "os.environ/M2_KEY",
                                                "api_base": "http://up/v1"},
         "model_info": {"max_tokens": 0, "mode": "chat"}},
        {"model_name": "m3", "litellm_params": {"model": "hosted_vllm/m3", "api_key": "sk-other"},
         "model_info": {"max_tokens": 0}},
    ]
    assert [g["guardrail_name"] for g in conf["guardrails"]] == ["kvt-shared-pre-guard", "kvt-shared-post-guard",
                                                                  "pii", "tone"]
    assert conf["guardrails"][3]["litellm_params"] == {"guardrail": "gw_hooks.LiteLLMGuardrail", "mode": "post_call",
                                                       "default_on": False}
    assert conf["general_settings"] == {"allow_requests_on_db_unavailable": True, "proxy_batch_write_at": 60,
                                        "database_connection_pool_limit": 10,
                                        "database_url": "postgresql://u:p@db/gw"}
    assert conf["litellm_settings"]["callbacks"] == ["otel", "gw_hooks.litellm_core_handler"]
    assert conf["callback_settings"] == {"otel": {"message_logging": False}}
    assert (runtime_home / "gw_hooks.py").read_text().startswith("class LiteLLMGuardrail")
    record = json.loads((runtime_home / "litellm_config_core.json").read_text())
    assert record["models"][1]["name"] == "m2" and "api_key" not in record["models"][1]
    assert "sk-secret" not in (runtime_home / "litellm_config_core.json").read_text()
    for name in ("litellm_config.yaml", "litellm_config_core.json"):
        assert stat.S_IMODE((runtime_home / name).stat().st_mode) == 0o600


@pytest.mark.parametrize("source", ["text", "file", "variable"])
def test_override_is_merged(runtime_home, monkeypatch, tmp_path, source):
    override = "general_settings:\n  proxy_batch_write_at: 30\nlitellm_settings:\n  callbacks: [mine]\n" \
               "model_list:\n- model_name: m1\n  litellm_params: {rpm: 5}\n- model_name: extra\n"
    custom = None
    if source == "text":
        custom = override
    elif source == "file":
        path = tmp_path / "Over.YML"
        path.write_text(override)
        custom = str(path)
    else:
        monkeypatch.setenv("KVT_MODEL_GATEWAY_CONF_B64", b64(override))
    (runtime_home / "litellm_config.yaml").write_text("old: 1\n")
    with collect_logs(LOGGER) as logs:
        ModelServer._save_gateway_configuration(GatewayConfig(models=[GatewayModel(name="m1")], custom_conf=custom))
    conf = primary(runtime_home)
    assert "old" not in conf and any("Will overwrite file." in m for m in logs.messages("WARNING"))
    assert list(conf["general_settings"].items())[:2] == [("allow_requests_on_db_unavailable", True),
                                                          ("proxy_batch_write_at", 30)]
    assert conf["litellm_settings"]["callbacks"] == ["mine"]
    assert conf["model_list"] == [
        {"model_name": "m1", "litellm_params": {"model": "hosted_vllm/m1", "api_key": "__dynamic__", "rpm": 5}},
        {"model_name": "extra"}]


def test_file_override_name_with_blanks_and_variable_ignored(runtime_home, monkeypatch, tmp_path):
    path = tmp_path / " over.YML "
    path.write_text("general_settings:\n  proxy_batch_write_at: 30\n")
    monkeypatch.setenv("KVT_MODEL_GATEWAY_CONF_B64", b64("general_settings:\n  proxy_batch_write_at: 99\n"))
    with collect_logs(LOGGER) as logs:
        ModelServer._save_gateway_configuration(GatewayConfig(custom_conf=str(path)))
    assert primary(runtime_home)["general_settings"]["proxy_batch_write_at"] == 30
    assert "A Gateway configuration already exists. Ignoring OS env variable KVT_MODEL_GATEWAY_CONF_B64." in \
        logs.messages("WARNING")


def test_override_that_is_not_a_map(runtime_home, tmp_path):
    path = tmp_path / "list.yaml"
    path.write_text("- a\n")
    with pytest.raises(TypeError, match="list"):
        ModelServer._save_gateway_configuration(GatewayConfig(custom_conf=str(path)))
    assert (runtime_home / "litellm_config_core.json").exists()
    assert not (runtime_home / "litellm_config.yaml").exists()


def test_start_gateway_records_the_calling_file(runtime_home, monkeypatch):
    calls = []
    monkeypatch.setattr(ModelServer, "start", classmethod(lambda cls, **kw: calls.append(kw) or True))
    config = GatewayConfig(models=[GatewayModel(name="m1")])
    assert ModelServer.start_gateway(config, model="m") is True
    assert config.module == os.path.abspath(__file__)
    assert calls == [{"inference_engine": "litellm", "wait_until_ready": True, "model": "m"}]
    assert json.loads((runtime_home / "litellm_config_core.json").read_text())["module"] == config.module
    with pytest.raises(TypeError, match="multiple values"):
        ModelServer.start_gateway(config, inference_engine="vllm")
    with pytest.raises(TypeError, match="gateway_engine"):
        ModelServer.start_gateway(None, None)


@pytest.mark.parametrize("base, new, keys, expected", [
    ({"a": 1, "b": {"x": 1}}, {"b": {"y": 2}, "c": 3}, None, {"a": 1, "b": {"x": 1, "y": 2}, "c": 3}),
    ([{"model_name": "m", "p": 1}, "s"], [{"model_name": "m", "p": 2}, {"model_name": "n"}, "s", 5], None,
     [{"model_name": "m", "p": 2}, {"model_name": "n"}, "s", 5]),
    ({"k": [1]}, {"k": {"x": 1}}, None, {"k": {"x": 1}}),
    (1, None, None, None),
    ([{"model_name": "m"}, {"model_name": "m"}], [{"model_name": "m"}], [], [{"model_name": "m"}]),
    ([{"guardrail_name": "g", "a": 1}], [{"model_name": None, "guardrail_name": "g", "b": 2}], None,
     [{"guardrail_name": "g", "a": 1}, {"model_name": None, "guardrail_name": "g", "b": 2}]),
    ([{"id": "x", "a": 1}], [{"id": "x", "b": 2}], ["id"], [{"id": "x", "a": 1, "b": 2}]),
    (["otel", "a"], ["a", "mine"], None, ["otel", "a", "mine"]),
])
def test_deep_merge(base, new, keys, expected):
    before = json.dumps([base, new])
    result = ModelServer.deep_merge(base, new, keys)
    assert result == expected and json.dumps([base, new]) == before
    if isinstance(result, dict):
        assert list(result) == list(expected)


def test_deep_merge_errors():
    with pytest.raises(TypeError, match="list_merge_keys"):
        ModelServer.deep_merge([], [], ("model_name",))
    with pytest.raises(TypeError):
        ModelServer.deep_merge([{"model_name": ["x"]}], [])


# ---------------------------------------------------------------- statistics

class MetricsPage:
    """A metrics page on loopback whose text and status the test sets; counts its requests."""

    def __init__(self):
        page = self
        self.text, self.status, self.requests = "", 200, 0

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                page.requests += 1
                body = page.text.encode()
                self.send_response(page.status)
                self.send_header("content-type", "text/plain; version=0.0.4")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/metrics/"


@pytest.fixture(scope="module")
def metrics_page():
    page = MetricsPage()
    yield page
    page.server.shutdown()


@pytest.fixture
def page(metrics_page, monkeypatch):
    monkeypatch.setattr(inference_daemon, "GATEWAY_METRICS_URL", metrics_page.url)
    metrics_page.text, metrics_page.status, metrics_page.requests = "", 200, 0
    return metrics_page


class Clock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


def stats(model):
    return asyncio.run(ModelServer.gateway_stats(model))


NONE = {"input_tokens_per_sec": None, "output_tokens_per_sec": None, "avg_time_to_first_token_sec": None,
        "avg_latency_sec": None}
IN = "korvanta_llm_model_input_tokens_per_second"
OUT = "korvanta_llm_model_output_tokens_per_second"
TTFT = "korvanta_llm_model_avg_time_to_first_token_seconds"
LAT = "korvanta_llm_model_avg_latency_seconds"


@pytest.mark.parametrize("text, expected", [
    (f'{IN}{{model="m1"}} 12.3456', {"input_tokens_per_sec": 12.346}),
    (f'# HELP x\n{IN}{{model="m1",zone="a"}} 5\n{OUT}{{model="m2"}} 7', {}),
    (f'{LAT}{{model="m1"}} 1.5e-05\n{TTFT}{{model="m1"}} -2 1700000000', {"avg_latency_sec": 0.0,
                                                                          "avg_time_to_first_token_sec": -2.0}),
    (f'{LAT}{{model="m1"}} -2', {}),
    (f'{LAT}{{model="m1"}} NaN 17\n{OUT}{{model="m1"}} +Inf 17\n{IN}{{model="m1"}} 0.0005',
     {"input_tokens_per_sec": 0.001}),
    (f'{IN}{{model="m1"}} 1\n{IN}{{model="m1"}} 2.5\n{OUT}{{job="x",model="m1"}} 3',
     {"input_tokens_per_sec": 2.5, "output_tokens_per_sec": 3.0}),
    (f'{IN}{{model="m1"}} 1.2.3\n{OUT}{{model="m1"}} 4', {}),
    (f'{IN}{{modèle="x",model="m1"}} 4.25', {"input_tokens_per_sec": 4.25}),
])
def test_statistics_values(page, text, expected):
    page.text = text
    assert stats("m1") == {**NONE, **expected}


def test_prometheus_exposition(page):
    from prometheus_client import CollectorRegistry, Gauge, generate_latest

    registry = CollectorRegistry()
    for name, value in ((IN, 10.12345), (LAT, 0.25)):
        Gauge(name, "figure", ["model"], registry=registry).labels(model="m1").set(value)
    page.text = generate_latest(registry).decode()
    assert stats(GatewayModel(name="m1")) == {**NONE, "input_tokens_per_sec": 10.123, "avg_latency_sec": 0.25}


@pytest.mark.parametrize("status", [404, 500])
def test_statistics_cache(page, monkeypatch, status):
    clock = Clock(1000.0)
    monkeypatch.setattr(inference_daemon, "time", clock)
    page.status = status
    with collect_logs(LOGGER) as logs:
        first = stats("m1")
    assert first == NONE and page.requests == 1
    assert "Error fetching or parsing gateway stats." in logs.messages("DEBUG")
    page.status, page.text = 200, f'{IN}{{model="m1"}} 3\n{IN}{{model="m2"}} 4'
    clock.now = 1005.0
    assert stats(GatewayModel(name="m1")) is first and page.requests == 1
    assert stats("m2")["input_tokens_per_sec"] == 4.0 and page.requests == 2
    clock.now = 1015.0
    assert stats("m1")["input_tokens_per_sec"] == 3.0 and page.requests == 3
    assert ModelServer._gateway_last_stats_check == {"m1": 1015.0, "m2": 1005.0}


def test_statistics_without_a_page(monkeypatch):
    from serving_support import free_port

    monkeypatch.setattr(inference_daemon, "GATEWAY_METRICS_URL", f"http://127.0.0.1:{free_port()}/metrics/")
    assert stats("m1") == NONE
    with pytest.raises(TypeError):
        ModelServer.gateway_stats(GatewayModel.model_construct(name=5))
