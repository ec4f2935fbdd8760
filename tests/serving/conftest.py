"""Fixtures of the model server's tests: a clean ModelServer record per test, the fake upstream
server (as a child of ModelServer or on its own), the vLLM and OpenTelemetry stand-ins on PATH,
and a runtime folder of the model host under a temporary folder."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from korvantacore.inference_daemon import ModelServer  # noqa: E402
from serving_support import UPSTREAM, free_port, wait_port  # noqa: E402

_INITIAL = {
    "_status": "stopped",
    "_model": None,
    "_port": None,
    "_process": None,
    "_error_message": None,
    "_start_time": None,
    "_thread": None,
    "_health_check_endpoint": "/health",
    "_local_test_mode": False,
    "_configured_os_env_variables": False,
    "_proxy_mode": False,
    "_inference_engine": "",
    "_overwrite_gateway_requester": False,
    "_tracing_enabled": False,
    "_trace_endpoint": None,
}
_ENV = [
    "KVT_SERVE_MODEL", "KVT_SERVE_MODEL_INF_ENGINE", "KVT_SERVE_MODEL_OPTIONS_B64", "KVT_OVERWRITE_GATEWAY_REQUESTER",
    "KVT_MODEL_WAIT_UNTIL_READY_SEC", "KVT_MODEL_GATEWAY_CONF_B64", "KVT_SKIP_VLLM_ADVANCED_OTEL",
    "KVT_SKIP_LITELLM_ADVANCED_OTEL", "KVT_UPSTREAM_SVC_HEALTH_URL", "KVT_UPSTREAM_SVC_METRICS_URL",
    "KVT_UPSTREAM_METRIC_AUTH_TOKEN", "OTEL_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER",
    "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
]


@pytest.fixture(autouse=True)
def server(monkeypatch):
    """ModelServer as loaded, a clean environment; any child is stopped afterwards."""
    for name in _ENV:
        monkeypatch.delenv(name, raising=False)
    saved = {k: getattr(ModelServer, k) for k in _INITIAL}
    for k, v in _INITIAL.items():
        setattr(ModelServer, k, v)
    ModelServer._gateway_cached_stats.clear()
    ModelServer._gateway_last_stats_check.clear()
    yield ModelServer
    if ModelServer._process is not None:
        ModelServer.stop(timeout=2)
    for k, v in saved.items():
        setattr(ModelServer, k, v)
    ModelServer._status = "stopped"
    ModelServer._process = None


@pytest.fixture
def ports(monkeypatch):
    """Free ports in place of the engines' default ports."""
    from korvantacore.base_terms import CoreDef

    table = dict(CoreDef.EXT_SVC_DEFAULT_PORTS)
    table["vllm"], table["litellm"] = free_port(), free_port()
    monkeypatch.setattr(CoreDef, "EXT_SVC_DEFAULT_PORTS", table)
    return table


@pytest.fixture(scope="session")
def fake_bin(tmp_path_factory):
    """`vllm` and `opentelemetry-instrument` stand-ins that record their argv (one JSON line each
    to $KVT_FAKE_ARGV_LOG); vllm then runs the fake upstream on its --port."""
    folder = tmp_path_factory.mktemp("fake-bin")
    record = (
        "import json, os, sys\n"
        "log = os.environ.get('KVT_FAKE_ARGV_LOG')\n"
        "if log:\n"
        "    with open(log, 'a') as f:\n"
        "        f.write(json.dumps(sys.argv) + '\\n')\n"
    )
    (folder / "vllm").write_text(
        f"#!{sys.executable}\n{record}"
        "port = sys.argv[sys.argv.index('--port') + 1]\n"
        f"os.execv(sys.executable, [sys.executable, {str(UPSTREAM)!r}, '--port', port])\n"
    )
    (folder / "opentelemetry-instrument").write_text(
        f"#!{sys.executable}\n{record}os.execvp(sys.argv[1], sys.argv[1:])\n"
    )
    for name in ("vllm", "opentelemetry-instrument"):
        (folder / name).chmod(0o755)
    return folder


@pytest.fixture
def on_path(fake_bin, monkeypatch, tmp_path):
    """The stand-ins first on PATH; returns the argv records as a reader."""
    log = tmp_path / "argv.log"
    monkeypatch.setenv("PATH", f"{fake_bin}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("KVT_FAKE_ARGV_LOG", str(log))

    def argv():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    return argv


@pytest.fixture(scope="session")
def upstream():
    """The fake upstream on its own, for the proxy: its base address."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, str(UPSTREAM), "--port", str(port)])
    try:
        wait_port(port)
        yield f"http://127.0.0.1:{port}"
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def runtime_home(tmp_path, monkeypatch):
    """A model host's runtime folder and hooks template under tmp_path, in CoreDef."""
    from korvantacore.base_terms import CoreDef

    home, app = tmp_path / "var-korvanta", tmp_path / "usr-korvanta"
    home.mkdir()
    (app / "app" / "templates").mkdir(parents=True)
    template = app / "app" / "templates" / "gw_hooks.py"
    template.write_text("class LiteLLMGuardrail:\n    pass\n\n\nasync def litellm_core_handler(*a, **k):\n    pass\n")
    for name, value in {
        "RUNTIME_HOME": home,
        "RUNTIME_APP_HOME": app,
        "LITELLM_CONFIG_YAML_PATH": home / "litellm_config.yaml",
        "LITELLM_CONFIG_JSON_PATH": home / "litellm_config_core.json",
        "GW_HOOKS_TEMPLATE_PATH": template,
        "GW_HOOKS_PATH": home / "gw_hooks.py",
    }.items():
        monkeypatch.setattr(CoreDef, name, str(value))
    return home
