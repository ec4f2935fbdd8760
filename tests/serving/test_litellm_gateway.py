"""The real LiteLLM gateway (its own virtual environment) started by start_gateway, answering a
chat completion through serve() from the fake upstream."""
import asyncio
import json
import os
import secrets
import subprocess
from pathlib import Path

import pytest

from korvantacore.inference_daemon import ModelServer
from korvantacore.wire_base import GatewayConfig, GatewayModel
from serving_support import make_request

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "litellm-venv"


@pytest.fixture(scope="module")
def litellm_bin():
    return subprocess.check_output([str(SCRIPT)], text=True).strip()


@pytest.mark.timeout(900)
def test_gateway_answers_through_serve(litellm_bin, runtime_home, ports, upstream, monkeypatch):
    key = "sk-" + secrets.token_hex(12)
    monkeypatch.setenv("PATH", f"{litellm_bin}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("LITELLM_LOCAL_MODEL_COST_MAP", "True")
    monkeypatch.setenv("LITELLM_MASTER_KEY", key)
    config = GatewayConfig(models=[GatewayModel(name="m1", model="openai/fake", api_key="sk-upstream",
                                                wire_base=upstream + "/v1", max_tokens=64)])
    assert ModelServer.start_gateway(config) is True
    status = ModelServer.get_status()
    assert (status["status"], status["inference_engine"], status["port"]) == ("running", "litellm", ports["litellm"])
    assert ModelServer._overwrite_gateway_requester is True

    request = make_request("/llm/m1/v1/chat/completions", headers=[("authorization", f"Bearer {key}")])
    payload = {"model": "m1", "messages": [{"role": "user", "content": "hi"}]}
    response = asyncio.run(ModelServer.serve(request, {"model_prefix": "llm", "model_name": "m1"}, payload,
                                             {"username": "ann"}))
    assert response.status_code == 200, response.body
    reply = json.loads(response.body)
    assert reply["choices"][0]["message"]["content"] == "hello from fake"
    # the upstream saw LiteLLM's call with the model's own key
    assert reply["echo"]["headers"]["authorization"] == "Bearer sk-upstream"
    assert ModelServer.stop() is True and ModelServer.get_status()["status"] == "stopped"
