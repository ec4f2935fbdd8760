"""ModelHostClient: header sets, model identity from reply headers, file upload and configuration read."""
import pytest
import requests
from requests.structures import CaseInsensitiveDict

from korvantacore.cluster_types import ModelVersionInfo
from korvantacore.serving_link import ModelHostClient

TOKEN = "tok-123"


@pytest.fixture
def client():
    return ModelHostClient()


# ---------------------------------------------------------------- header sets


def test_header_sets():
    bearer = ModelHostClient._get_header_dict(TOKEN)
    in_cluster = ModelHostClient._get_in_cluster_header_dict(TOKEN, -7, "pre", "3")
    assert bearer == {"Authorization": "Bearer tok-123"}
    assert list(in_cluster.items()) == [("Authorization", "Bearer tok-123"), ("x-kvt-model-id", "-7"),
                                        ("x-kvt-model-version", "3"), ("x-kvt-model-prefix", "pre")]
    assert ModelHostClient._get_header_dict("") == {"Authorization": "Bearer "}
    assert ModelHostClient._get_header_dict(TOKEN) is not bearer


@pytest.mark.parametrize("args", [(None,), (TOKEN.encode(),)])
def test_bearer_token_must_be_text(args):
    with pytest.raises(TypeError, match="token"):
        ModelHostClient._get_header_dict(*args)


@pytest.mark.parametrize("args, param", [((TOKEN, "7", "p", "1"), "model_id"), ((TOKEN, True, "p", "1"), "model_id"),
                                         ((TOKEN, 7, None, "1"), "prefix"), ((TOKEN, 7, "p", 1), "version")])
def test_in_cluster_header_types(args, param):
    with pytest.raises(TypeError, match=param):
        ModelHostClient._get_in_cluster_header_dict(*args)


# ---------------------------------------------------------------- header metadata

ALL_HEADERS = {"X-KVT-MODEL-ID": " 42 ", "x-kvt-model-version": "3", "X-Kvt-Deployment-Key": "dk",
               "x-kvt-pod-name": "pod-1", "x-kvt-model-prefix": "pre", "x-kvt-model-name": "m",
               "x-kvt-model-weight": "+80", "x-kvt-auth-detail": "public", "x-kvt-extra-config": "{}"}
FIELDS = ["model_id", "model_version", "model_deployment_key", "pod_name", "model_prefix", "model_name",
          "traffic_weight", "auth_detail", "extra_config"]
FULL = [42, "3", "dk", "pod-1", "pre", "m", 80, "public", "{}"]
DEFAULTS = [None] * 9


@pytest.mark.parametrize("changes, expected, errors", [
    ({}, FULL, 0),
    ({"X-KVT-MODEL-ID": "-5"}, [-5] + FULL[1:], 0),
    ({"X-KVT-MODEL-ID": "4.0"}, DEFAULTS, 1),
    ({"X-KVT-MODEL-ID": "x42"}, DEFAULTS, 1),
    ({"X-KVT-MODEL-ID": ""}, DEFAULTS, 1),
    ({"X-KVT-MODEL-ID": "1_000"}, DEFAULTS, 1),
    ({"x-kvt-model-weight": "heavy"}, FULL[:6] + [None, None, None], 1),
])
def test_header_metadata(client, logs, changes, expected, errors):
    headers = CaseInsensitiveDict({**ALL_HEADERS, **changes})
    meta = client.get_model_api_header_meta(headers)
    assert [getattr(meta, f) for f in FIELDS] == expected
    error_lines = [r for r in logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in error_lines] == ["Could not parse model api headers"] * errors
    assert all(r.exc_info[0] is ValueError for r in error_lines)


@pytest.mark.parametrize("headers", [None, CaseInsensitiveDict(), CaseInsensitiveDict({"x-other": "1"})])
def test_header_metadata_defaults(client, logs, headers):
    meta = client.get_model_api_header_meta(headers)
    assert type(meta).__name__ == "ModelAPIHeaderMeta"
    assert [getattr(meta, f) for f in FIELDS] == DEFAULTS
    assert logs.records == []


# ---------------------------------------------------------------- upload


@pytest.fixture
def upload(client, model_host, clock, tmp_path):
    """upload(files, **overrides): uploads a folder holding `files` ({name: bytes}) to the fake host."""

    def run(files, **overrides):
        folder = tmp_path / "model"
        folder.mkdir(exist_ok=True)
        for name, content in files.items():
            (folder / name).write_bytes(content)
        args = dict(host_url=model_host.url, deployment_key="dk", token=TOKEN, prefix="pre", model_id=7,
                    model_name="m", version="3", model_dir=str(folder))
        args.update(overrides)
        return client.upload_model_files(**args)

    return run


def parts_of(received):
    return [(p.name, p.filename, p.data) for p in received.parts]


@pytest.mark.parametrize("files, parts, warned", [
    ({"model.pkl": b"P"}, [("model.pkl", b"P"), ("model.json", b"{}")], False),
    ({"model.zip": b"Z", "model.json": b"{\"a\": 1}"}, [("model.json", b"{\"a\": 1}"), ("model.zip", b"Z")], False),
    ({"model.ubj": b"U"}, [("model.ubj", b"U"), ("model.json", b"{}")], True),
    ({"model.ubj": b"U", "model.json": b"J"}, [("model.json", b"J"), ("model.ubj", b"U")], True),
    ({"model.ubj": b"U", "model.py": b"Y"}, [("model.ubj", b"U"), ("model.py", b"Y"), ("model.json", b"{}")], False),
    ({"model.pkl": b"P", "model.json": b"J", "requirements.txt": b"r"}, [("model.json", b"J"), ("model.pkl", b"P")],
     False),
    ({}, [("model.json", b"{}")], False),
    ({"model.pkl": bytes(range(256)) * 1000}, [("model.pkl", bytes(range(256)) * 1000), ("model.json", b"{}")],
     False),
])
def test_upload_parts(upload, model_host, logs, files, parts, warned):
    url, result = upload(files)
    assert result.status == "success" and url == f"{model_host.url}/pre/m/v3/?get_meta=true"
    [received] = model_host.of_kind("upload")
    assert received.path == "/pre/m/v3/" and received.query == "upload_model=true"
    assert parts_of(received) == [(name, name, data) for name, data in parts]
    assert received.headers["authorization"] == "Bearer tok-123"
    assert not any(h.startswith("x-kvt-") for h in received.headers)
    warnings = [r.getMessage() for r in logs.records if r.levelname == "WARNING"]
    assert warnings == (["You are uploading model.ubj without model.py, prediction might fail. Please consider "
                         "building model.py to control model loading and prediction."] if warned else [])
    sent = [n for n in ("model.json", "model.zip", "model.pkl", "model.ubj", "model.py") if n in files]
    assert logs.messages("INFO") == ["Completed uploading model files: " + ", ".join(sent)]
    assert logs.messages("DEBUG") == [f"Uploading model files. URL: {model_host.url}/pre/m/v3/?upload_model=true",
                                      "Model upload attempt : 1"]


@pytest.mark.parametrize("statuses, posts, sleeps, ok", [
    ((404, 404), 3, [2, 2], True),
    ((404, 404, 404), 3, [2, 2, 2], False),
])
def test_upload_retries_on_404(upload, model_host, clock, logs, statuses, posts, sleeps, ok):
    model_host.script("upload", *[(s, f"missing {i}") for i, s in enumerate(statuses)])
    url, result = upload({"model.pkl": b"P"})
    uploads = model_host.of_kind("upload")
    assert len(uploads) == posts and clock.sleeps == sleeps
    assert len({tuple(parts_of(r)) for r in uploads}) == 1  # the same body each time
    retry_lines = [m for m in logs.messages("DEBUG") if m.startswith("Model Upload status")]
    assert retry_lines == ["Model Upload status got status: 404. Sleeping 2 secs before retry"] * len(sleeps)
    if ok:
        assert result.status == "success" and url.endswith("?get_meta=true")
    else:
        assert url is None and result.status == "error"
        assert (result.msg, result.details) == ("Error occurred while uploading model files.",
                                                "Status : 404 Response : missing 2")
        assert logs.messages("ERROR") == []


@pytest.mark.parametrize("status", [500, 401, 400])
def test_upload_other_failure_is_not_retried(upload, model_host, clock, logs, status):
    model_host.script("upload", (status, "broken"))
    url, result = upload({"model.pkl": b"P"})
    assert url is None and len(model_host.of_kind("upload")) == 1 and clock.sleeps == []
    details = f"Status : {status} Response : broken"
    assert (result.status, result.msg, result.details) == ("error", "Error occurred while uploading model files.",
                                                           details)
    assert logs.messages("ERROR") == [f" msg: Error occurred while uploading model files., details : {details}"]


def test_upload_404_then_refused_connection(upload, model_host, clock, logs):
    model_host.script("upload", lambda r: model_host.refuse_connections() or 404)
    url, result = upload({"model.pkl": b"P"})
    assert url is None and len(model_host.requests) == 1 and clock.sleeps == [2]
    assert result.msg.startswith("Error happened while trying to upload model files.\n\nConnectionError occurred: ")
    assert "Traceback" in result.details
    [line] = logs.texts("ERROR")
    assert line.startswith("Error happened while trying to upload model files.\nTraceback")


def test_upload_unreadable_model_file(upload, model_host, tmp_path):
    (tmp_path / "model" / "model.pkl").mkdir(parents=True)
    url, result = upload({})
    assert url is None and model_host.requests == []
    assert "IsADirectoryError occurred: [Errno 21] Is a directory:" in result.msg


@pytest.mark.parametrize("kind", ["absent", "empty", "file"])
def test_upload_missing_folder(upload, model_host, tmp_path, logs, kind):
    path = {"absent": str(tmp_path / "nowhere"), "empty": "", "file": str(tmp_path / "a-file")}[kind]
    (tmp_path / "a-file").write_text("x")
    url, result = upload({}, model_dir=path)
    assert url is None and model_host.requests == []
    assert (result.status, result.msg) == ("error", f"Model folder not found: {path}")
    assert logs.messages("ERROR") == [result.msg]


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_upload_follows_settings_verification(client, network, clock, tmp_path):
    import trustme

    from fakes.model_host import ModelHost

    folder = tmp_path / "m"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"P")
    with ModelHost(tls=trustme.CA().issue_cert("127.0.0.1")) as host:
        args = (host.url, "dk", TOKEN, "pre", 7, "m", "3", str(folder))
        url, result = client.upload_model_files(*args)
        assert result.status == "error" and "SSLError occurred" in result.msg and host.requests == []
        network.verify = False
        url, result = client.upload_model_files(*args)
        assert result.status == "success" and len(host.of_kind("upload")) == 1


@pytest.mark.parametrize("override", [{"model_id": "7"}, {"model_id": True}, {"token": None}, {"version": 3},
                                      {"model_dir": None}, {"host_url": b"http://h"}])
def test_upload_argument_types(upload, model_host, override):
    with pytest.raises(TypeError, match=next(iter(override))):
        upload({"model.pkl": b"P"}, **override)
    assert model_host.requests == []


def test_upload_interrupted_is_an_error_result(upload, model_host, clock):
    model_host.script("upload", 404)
    clock.interrupt_at = 1
    url, result = upload({"model.pkl": b"P"})
    assert url is None and result.msg.startswith(
        "Error happened while trying to upload model files.\n\nKeyboardInterrupt occurred")


def test_upload_reads_waits_at_call_time(upload, model_host, clock, monkeypatch):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "MODEL_UPLOAD_RETRY_COUNT", 2)
    monkeypatch.setattr(CoreDef, "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.5)
    model_host.script("upload", 404, 404, 404)
    assert upload({"model.pkl": b"P"})[1].status == "error"
    assert len(model_host.of_kind("upload")) == 2 and clock.sleeps == [0.5, 0.5]


def test_upload_uses_settings_proxies_and_verification(upload, model_host, network):
    from fakes.proxy import ConnectProxy

    with ConnectProxy(target_port=model_host.port) as proxy:
        network.proxies = {"http": f"http://127.0.0.1:{proxy.port}", "https": f"http://127.0.0.1:{proxy.port}"}
        url, result = upload({"model.pkl": b"P"}, host_url="http://models.test:8000")
    assert result.status == "success" and network.reads == 1
    assert [(f.method, f.url) for f in proxy.forwards] == [
        ("POST", "http://models.test:8000/pre/m/v3/?upload_model=true")]
    assert parts_of(model_host.of_kind("upload")[0])[0] == ("model.pkl", "model.pkl", b"P")


# ---------------------------------------------------------------- configuration read


def test_config_read(client, model_host, logs):
    model_host.meta_headers.update({"x-kvt-model-id": "42", "x-kvt-model-name": "m"})
    model_host.config = {"model_name": "m", "algorithm": "xgb"}
    meta, config, result = client.get_model_config(model_host.url, TOKEN, prefix="pre", model_name="m",
                                                   version_info=ModelVersionInfo(version="3"))
    assert result.status == "success" and (meta.model_id, meta.model_name) == (42, "m")
    assert config.model_dump() == {"model_name": "m", "algorithm": "xgb"}
    [received] = model_host.requests
    assert (received.method, received.path, received.query) == ("GET", "/pre/m/v3/", "get_meta=true")
    assert received.headers["authorization"] == "Bearer tok-123"
    assert not any(h.startswith("x-kvt-") for h in received.headers)
    assert logs.records == []


def test_config_read_inside_the_cluster_stays_public(client, model_host, runtime):
    runtime(True, f"127.0.0.1:{model_host.port}")
    client.get_model_config(model_host.url, TOKEN, prefix="pre", model_name="m",
                            version_info=ModelVersionInfo(version="3"))
    [received] = model_host.requests
    assert received.path == "/pre/m/v3/"
    assert not any(h.startswith("x-kvt-") for h in received.headers)


def test_config_read_given_address_is_used_unchanged(client, model_host):
    url = f"{model_host.url}/any/path/?get_meta=true&x=1"
    assert client.get_model_config("unused", TOKEN, model_api_url=url)[2].status == "success"
    assert (model_host.requests[0].path, model_host.requests[0].query) == ("/any/path/", "get_meta=true&x=1")
    client.get_model_config(model_host.url, TOKEN, prefix="pre", model_name="m")
    assert model_host.requests[1].path == "/pre/m/"


@pytest.mark.parametrize("kwargs, message", [
    ({"model_api_url": ""}, "no model prefix provided"),
    ({}, "no model prefix provided"),
    ({"prefix": "p", "model_name": ""}, "no model_name provided"),
    ({"prefix": "", "model_name": ""}, "no model prefix provided"),
])
def test_config_read_needs_prefix_and_name(client, model_host, kwargs, message):
    with pytest.raises(AssertionError, match=message):
        client.get_model_config(model_host.url, TOKEN, **kwargs)
    assert model_host.requests == []


@pytest.mark.parametrize("body", [b"not json", b"", b"[1, 2]", b"null"])
def test_config_read_unreadable_body(client, model_host, logs, body):
    model_host.config_body = body
    model_host.meta_headers["x-kvt-model-id"] = "5"
    meta, config, result = client.get_model_config(model_host.url, TOKEN, prefix="p", model_name="m")
    assert meta.model_id == 5 and config is None and result.status == "error"
    assert result.msg.startswith("Couldn't convert model_conf data from json.\n\n")
    assert "occurred: " in result.msg and "Traceback" in result.details
    assert logs.records == []


@pytest.mark.parametrize("kwargs, status, expected", [
    ({"prefix": "p", "model_name": "M", "version_info": ModelVersionInfo(version="3")}, 404,
     "Could not read model metadata for M v3"),
    ({"prefix": "p", "model_name": "M"}, 404, "Could not read model metadata for M"),
    ({"prefix": "p", "model_name": "M", "version_info": ModelVersionInfo(version="")}, 404,
     "Could not read model metadata for M"),
    ({"model_api_url": "ADDRESS"}, 500, "Could not read model metadata for None"),
    ({"prefix": "p", "model_name": "M"}, 401, "Could not read model metadata for M"),
])
def test_config_read_error_status(client, model_host, kwargs, status, expected):
    if kwargs.get("model_api_url") == "ADDRESS":
        kwargs["model_api_url"] = f"{model_host.url}/p/m/?get_meta=true"
    model_host.script("meta", (status, b'{"msg": "host says no"}'))
    meta, config, result = client.get_model_config(model_host.url, TOKEN, **kwargs)
    assert type(meta).__name__ == "ModelAPIHeaderMeta" and config is None
    assert (result.status, result.msg) == ("error", expected + "\nhost says no")
    assert result.error_code.value == ("UNAUTHORIZED_OPERATION" if status == 401 else "UNKNOWN")


def test_config_read_version_must_be_text(client, model_host):
    model_host.script("meta", 404)
    from types import SimpleNamespace

    with pytest.raises(TypeError, match="version"):
        client.get_model_config(model_host.url, TOKEN, prefix="p", model_name="m",
                                version_info=SimpleNamespace(version_tag="v3", version=3))


def test_config_read_refused_connection_is_raised(client, unused_port):
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_model_config(f"http://127.0.0.1:{unused_port}", TOKEN, prefix="p", model_name="m")


@pytest.mark.parametrize("kwargs, param", [({"host_url": None}, "host_url"), ({"token": 1}, "token"),
                                           ({"model_api_url": 1}, "model_api_url"), ({"prefix": 1}, "prefix")])
def test_config_read_argument_types(client, kwargs, param):
    args = {"host_url": "http://h", "token": TOKEN, **kwargs}
    with pytest.raises(TypeError, match=param):
        client.get_model_config(**args)
