"""Uploads from a process inside the hosts' cluster: a fresh interpreter told
so by its environment, whose settings' proxy forwards the in-cluster service
names to the fake hosts. Also a real Ctrl-C during the readiness checks."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.proxy import ConnectProxy

DOMAIN = "svc.cluster.local"


@pytest.fixture
def in_cluster(run_py, tmp_path):
    """in_cluster(host, code): runs `code` inside the cluster of `host`, through a proxy; (proxy, printed JSON)."""

    def run(host, code):
        with ConnectProxy(target_port=host.port) as proxy:
            conf = f"[network]\nproxy_host = 127.0.0.1\nproxy_port = {proxy.port}\n"
            ran = run_py(code, files={".korvanta/core.conf": conf},
                         env={"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVT_K8S_HOSTS": f"127.0.0.1:{host.port}",
                              "KVT_NAMESPACE": "team-a", "NO_PROXY": None, "no_proxy": None, "HTTP_PROXY": None,
                              "HTTPS_PROXY": None, "http_proxy": None, "https_proxy": None})
        assert ran.rc == 0, ran.err
        return proxy, json.loads(ran.out.strip().splitlines()[-1])

    return run


def test_model_upload_in_cluster(in_cluster, model_host, tmp_path):
    (tmp_path / "model.pkl").write_bytes(b"P")
    proxy, (url, status) = in_cluster(model_host, f"""
        import json
        from korvantacore.serving_link import ModelHostClient
        url, result = ModelHostClient().upload_model_files({model_host.url!r}, "dk", "tok", "pre", 7, "m", "3",
                                                           {str(tmp_path)!r})
        print(json.dumps([url, result.status]))
    """)
    assert (url, status) == (f"{model_host.url}/pre/m/v3/?get_meta=true", "success")
    assert [(f.method, f.url) for f in proxy.forwards] == [
        ("POST", f"http://kvt-svc-modelhost-dk.team-a.{DOMAIN}:8000/pre/m/v3/?upload_model=true")]
    [received] = model_host.of_kind("upload")
    assert {k: v for k, v in received.headers.items() if k.startswith("x-kvt-") or k == "authorization"} == {
        "authorization": "Bearer tok", "x-kvt-model-id": "7", "x-kvt-model-version": "3",
        "x-kvt-model-prefix": "pre"}
    assert [p.name for p in received.parts] == ["model.pkl", "model.json"]


def test_app_upload_in_cluster(in_cluster, app_host, tmp_path):
    (tmp_path / "main.py").write_bytes(b"print(1)")
    proxy, (ui_url, api_url, internal, status) = in_cluster(app_host, f"""
        import json
        from korvantacore.base_terms import CoreDef
        from korvantacore.applet_uplink import AppHostClient
        CoreDef.APP_UPLOAD_INITIAL_WAIT_SEC = 0
        info, result = AppHostClient().upload_app_files({app_host.url!r}, "tok", "p", 7, "a", "3", {str(tmp_path)!r})
        print(json.dumps([info.ui_url, info.api_url, info.internal_api_url, result.status]))
    """)
    service = f"http://kvt-svc-apphost-api-7-v3.team-a.{DOMAIN}:8000"
    assert (ui_url, api_url, internal, status) == (f"{app_host.url}/p/a/v3/", f"{app_host.url}/p/a/api/v3/",
                                                   f"{service}/p/a/api/v3/", "success")
    assert [(f.method, f.url) for f in proxy.forwards] == [
        ("GET", f"{service}/p/a/api/v3/?kvt_sys_task=ping"),
        ("POST", f"{service}/p/a/api/v3/?kvt_sys_task=upload&kvt_sys_params=3")]
    ping, upload = app_host.requests
    assert "authorization" not in ping.headers and upload.headers["authorization"] == "Bearer tok"
    assert not any(k.startswith("x-kvt-") for k in upload.headers)


def test_ctrl_c_during_readiness_checks(app_host, tmp_path):
    app_host.script("ping", *[503] * 10000)
    code = textwrap.dedent(f"""
        import json, signal
        # Ctrl-C as at a terminal: a suite started in the background hands its children SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from korvantacore.base_terms import CoreDef
        from korvantacore.applet_uplink import AppHostClient
        CoreDef.APP_UPLOAD_INITIAL_WAIT_SEC = 0
        CoreDef.APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC = 0.05
        info, result = AppHostClient().upload_app_files({app_host.url!r}, "tok", "p", 7, "a", "3", {str(tmp_path)!r})
        print(json.dumps([info, result.status, result.msg]))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    process = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while len(app_host.of_kind("ping")) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert json.loads(out.strip().splitlines()[-1]) == [None, "error", "Interruption requested, stopping."]
    assert app_host.of_kind("upload") == []
