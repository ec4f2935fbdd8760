"""Model and app host addresses, outside and inside the cluster."""
from types import SimpleNamespace

import pytest

from korvantacore.applet_uplink import AppHostUrlInfo, AppHostUrlResolver
from korvantacore.cluster_types import AppVersionInfo, ModelVersionInfo
from korvantacore.serving_link import ModelHostUrlInfo, ModelHostUrlResolver

DOMAIN = "svc.cluster.local"


def model_info(host, key="dk", version="3"):
    info = ModelHostUrlResolver().resolve(original_host_url=host, deployment_key=key, prefix="p", model_name="m",
                                          version_info=ModelVersionInfo.create_from_version(version))
    return info.upload_url, info.model_url, info.in_cluster


def app_info(host, app_id=7, version="3"):
    info = AppHostUrlResolver().resolve(original_host_url=host, prefix="p", app_name="a",
                                        version_info=AppVersionInfo.create_from_version(version), app_id=app_id)
    return info


MODEL_SVC = f"http://kvt-svc-modelhost-dk.kvt-ns.{DOMAIN}:8000"
APP_SVC = f"http://kvt-svc-apphost-api-7-v3.kvt-ns.{DOMAIN}:8000"

# (on Kubernetes, host list, host address, in cluster)
CASES = [
    (False, "models.example.com", "https://models.example.com", False),
    (False, "", f"https://h.{DOMAIN}", False),
    (True, "models.example.com", "https://models.example.com", True),
    (True, "models.example.com, other.example.com ", "https://other.example.com", True),
    (True, "models.example.com", "https://models.example.com:8443", False),
    (True, "models.example.com:8443", "https://models.example.com:8443", True),
    (True, "models.example.com", "https://Models.Example.com", False),
    (True, "MODELS.example.com", "https://models.example.com", True),  # the list is lower-cased
    (True, "models.example.com", "models.example.com/x", False),  # no "//": empty network location
    (True, "", f"models.{DOMAIN}/x", True),
    (True, "", f"https://public.example.com/{DOMAIN}/x", True),
    (True, "", f"https://public.example.com/x?h={DOMAIN}", True),
    (True, "", "https://public.example.com", False),
]


@pytest.mark.parametrize("k8s, hosts, host, in_cluster", CASES)
def test_model_addresses(runtime, k8s, hosts, host, in_cluster):
    runtime(k8s, hosts)
    base = MODEL_SVC if in_cluster else host
    assert model_info(host) == (f"{base}/p/m/v3/?upload_model=true", f"{host}/p/m/v3/?get_meta=true", in_cluster)


@pytest.mark.parametrize("k8s, hosts, host, in_cluster", CASES)
def test_app_addresses(runtime, k8s, hosts, host, in_cluster):
    runtime(k8s, hosts)
    info = app_info(host)
    base = APP_SVC if in_cluster else host
    assert info.__dict__ == {"internal_api_url": f"{base}/p/a/api/v3/", "ui_url": f"{host}/p/a/v3/",
                             "version": "3", "in_cluster": in_cluster}
    assert (info.upload_url, info.ping_url, info.meta_url, info.api_url) == (
        f"{base}/p/a/api/v3/?kvt_sys_task=upload&kvt_sys_params=3", f"{base}/p/a/api/v3/?kvt_sys_task=ping",
        f"{base}/p/a/api/v3/?kvt_sys_task=meta", f"{host}/p/a/api/v3/")


def test_in_cluster_differs_only_in_upload_addresses(runtime):
    host = "https://models.example.com"
    runtime(False)
    outside_model, outside_app = model_info(host), app_info(host)
    runtime(True, "models.example.com")
    inside_model, inside_app = model_info(host), app_info(host)
    assert inside_model[1] == outside_model[1] and inside_model[0] != outside_model[0]
    assert (inside_app.ui_url, inside_app.api_url, inside_app.version) == (
        outside_app.ui_url, outside_app.api_url, outside_app.version)
    assert (inside_app.in_cluster, outside_app.in_cluster) == (True, False)


def test_namespace_is_read_at_each_resolution(runtime, monkeypatch):
    runtime(True, "h")
    monkeypatch.setenv("KVT_NAMESPACE", "team-a")
    first = model_info("http://h")[0], app_info("http://h").internal_api_url
    monkeypatch.setenv("KVT_NAMESPACE", "team-b")
    second = model_info("http://h")[0], app_info("http://h").internal_api_url
    assert [u.split("/")[2] for u in first] == [f"kvt-svc-modelhost-dk.team-a.{DOMAIN}:8000",
                                               f"kvt-svc-apphost-api-7-v3.team-a.{DOMAIN}:8000"]
    assert [u.split("/")[2] for u in second] == [f"kvt-svc-modelhost-dk.team-b.{DOMAIN}:8000",
                                                f"kvt-svc-apphost-api-7-v3.team-b.{DOMAIN}:8000"]


def test_cluster_domain_comes_from_the_runtime_context(runtime, monkeypatch):
    ctx = runtime(True, "")
    monkeypatch.setattr(ctx, "k8s_cluster_domain", "corp.internal", raising=False)
    assert model_info("https://m.svc.corp.internal")[0].startswith(
        "http://kvt-svc-modelhost-dk.kvt-ns.svc.corp.internal:8000/")
    assert model_info(f"https://m.{DOMAIN}")[2] is False


def test_trailing_slash_is_kept(runtime):
    runtime(False)
    assert model_info("http://h/")[:2] == ("http://h//p/m/v3/?upload_model=true", "http://h//p/m/v3/?get_meta=true")
    info = app_info("http://h/")
    assert (info.internal_api_url, info.ui_url, info.api_url) == ("http://h//p/a/api/v3/", "http://h//p/a/v3/",
                                                                  "http://h//p/a/api/v3/")


@pytest.mark.parametrize("version_info, get_meta, expected", [
    (None, False, "http://h/p/m/"),
    (None, True, "http://h/p/m/?get_meta=true"),
    (ModelVersionInfo(version="2"), False, "http://h/p/m/v2/"),
    (ModelVersionInfo(version="2"), True, "http://h/p/m/v2/?get_meta=true"),
])
def test_resolve_model_url(version_info, get_meta, expected):
    assert ModelHostUrlResolver.resolve_model_url("http://h", "p", "m", version_info, get_meta) == expected


def test_resolve_ui_url_without_version():
    assert AppHostUrlResolver.resolve_ui_url("http://h", "p", "a") == "http://h/p/a/"


@pytest.mark.parametrize("ui_url, version, api_url", [
    ("http://h/p/a/v3/", "3", "http://h/p/a/api/v3/"),
    # only the closing version segment is rewritten
    ("http://h/v3/a/v3/", "3", "http://h/v3/a/api/v3/"),
    ("http://h/p/v3/v3/", "3", "http://h/p/v3/api/v3/"),
    # a tag that is not "v" and the version: no API segment is found
    ("http://h/p/a/release-3/", "3", "http://h/p/a/release-3/"),
    ("http://h/v3/a/release-3/", "3", "http://h/v3/a/release-3/"),
    ("http://h/p/a/v/", "", "http://h/p/a/api/v/"),
    ("http://h/p/a/v3/", "", "http://h/p/a/v3/"),
])
def test_api_url(ui_url, version, api_url):
    assert AppHostUrlInfo("i/", ui_url, version).api_url == api_url


def test_url_info_fields_follow_changes():
    info = AppHostUrlInfo("http://i/", "http://h/p/a/v1/", "1")
    info.version = "2"
    assert info.upload_url == "http://i/?kvt_sys_task=upload&kvt_sys_params=2"
    assert info.api_url == "http://h/p/a/v1/"


def test_empty_version(runtime):
    runtime(False)
    record = SimpleNamespace(version_tag="v", version="")
    info = AppHostUrlResolver().resolve("http://h", "p", "a", record, 7)
    assert info.version == "" and info.upload_url.endswith("kvt_sys_params=")
    assert AppHostUrlResolver().resolve("http://h", "p", "a", SimpleNamespace(version_tag="v", version=None),
                                        7).version == ""


@pytest.mark.parametrize("call, param", [
    (lambda: AppHostUrlResolver().resolve("http://h", "p", "a", AppVersionInfo(version="1"), "7"), "app_id"),
    (lambda: AppHostUrlResolver().resolve("http://h", "p", "a", AppVersionInfo(version="1"), True), "app_id"),
    (lambda: AppHostUrlResolver().resolve("http://h", None, "a", AppVersionInfo(version="1"), 7), "prefix"),
    (lambda: AppHostUrlResolver.resolve_ui_url(b"http://h", "p", "a"), "original_host_url"),
    (lambda: AppHostUrlInfo("i", None, "1"), "ui_url"),
    (lambda: AppHostUrlInfo("i", "u", 3), "version"),
    (lambda: AppHostUrlResolver().resolve("http://h", "p", "a", SimpleNamespace(version_tag="v3", version=3), 7),
     "version"),
    (lambda: ModelHostUrlResolver().resolve("http://h", None, "p", "m", ModelVersionInfo(version="1")),
     "deployment_key"),
    (lambda: ModelHostUrlResolver.resolve_model_url("http://h", "p", 5), "model_name"),
    (lambda: ModelHostUrlInfo(None, "m"), "upload_url"),
])
def test_wrong_types_are_refused(runtime, call, param):
    runtime(False)
    with pytest.raises(TypeError, match=param):
        call()


def test_missing_version_record_is_an_error(runtime):
    runtime(False)
    with pytest.raises(AttributeError):
        ModelHostUrlResolver().resolve("http://h", "k", "p", "m", None)
    with pytest.raises(AttributeError):
        AppHostUrlResolver().resolve("http://h", "p", "a", None, 7)


def test_bad_address_fails_only_on_kubernetes(runtime):
    runtime(False)
    assert model_info("http://[::1")[2] is False
    runtime(True, "h")
    with pytest.raises(ValueError):
        model_info("http://[::1")
