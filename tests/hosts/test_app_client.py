"""AppHostClient: app metadata, the file table and the upload with its readiness checks."""
import os

import pytest

from korvantacore.applet_uplink import AppHostClient, AppHostUrlInfo

TOKEN = "tok-app"
HINT = "Please make sure the url is for api (e.g. "


@pytest.fixture
def client():
    return AppHostClient()


# ---------------------------------------------------------------- metadata


def test_header_dict():
    first = AppHostClient._get_header_dict(TOKEN)
    assert first == {"Authorization": "Bearer tok-app"} and AppHostClient._get_header_dict("") == {
        "Authorization": "Bearer "}
    first["x"] = "1"
    assert AppHostClient._get_header_dict(TOKEN) == {"Authorization": "Bearer tok-app"}


@pytest.mark.parametrize("path, sent_query", [
    ("/p/a/api/v1/", "kvt_sys_task=meta"),
    ("/p/a/api/v1/?kvt_sys_task=meta", "kvt_sys_task=meta"),
    ("/p/a/api/v1/?lang=en", "lang=en&kvt_sys_task=meta"),
    ("/p/a/api/v1/?lang=en&kvt_sys_task=meta", "lang=en&kvt_sys_task=meta"),
    ("/p/a/api/v1/?", "kvt_sys_task=meta"),
])
def test_metadata_read(client, app_host, path, sent_query):
    headers, meta, result = client.get_app_config(api_url=app_host.url + path)
    assert result.status == "success" and meta == {"app_id": 7, "name": "my-app"}
    assert headers["X-KVT-APP-ID"] == "7"  # the reply's headers, names in any case
    [received] = app_host.requests
    assert (received.path, received.query) == ("/p/a/api/v1/", sent_query)
    assert "authorization" not in received.headers


def test_metadata_null_body(client, app_host):
    app_host.app_meta = None
    headers, meta, result = client.get_app_config(app_host.url + "/p/a/api/v1/")
    assert meta is None and result.status == "success" and headers is not None


@pytest.mark.parametrize("status, code", [(401, "UNAUTHORIZED_OPERATION"), (404, "UNKNOWN")])
def test_metadata_error_status(client, app_host, status, code):
    app_host.script("meta", (status, b'{"msg": "nope", "details": "d"}'))
    url = app_host.url + "/p/a/api/v1/"
    headers, meta, result = client.get_app_config(url)
    assert meta is None and headers["content-length"]
    assert (result.status, result.msg, result.details, result.error_code.value) == (
        "error", f"Could not read app metadata for {url}?kvt_sys_task=meta\nnope", "d", code)


@pytest.mark.parametrize("body", [b"[1, 2]", b"", b"<html>", b'"text"'])
@pytest.mark.parametrize("path, hint", [("/p/a/api/v1/", False), ("/p/a/v1/", True)])
def test_metadata_unreadable_body(client, app_host, body, path, hint):
    app_host.meta_body = body
    url = app_host.url + path
    with pytest.raises(ConnectionError) as caught:
        client.get_app_config(url)
    message = str(caught.value)
    assert message.startswith(f"Could not read metadata using api_url: {url}?kvt_sys_task=meta. ")
    assert (HINT in message) is hint
    assert caught.value.__cause__ is not None and str(caught.value.__cause__) in message


@pytest.mark.parametrize("path, hint", [("/p/a/api/v1/", False), ("/p/a/v1/", True)])
def test_metadata_unreachable_host(client, unused_port, path, hint):
    url = f"http://127.0.0.1:{unused_port}{path}"
    with pytest.raises(ConnectionError) as caught:
        client.get_app_config(url)
    message = str(caught.value)
    cause = caught.value.__cause__
    assert type(cause).__name__ == "ConnectionError" and cause.__module__.startswith("requests")
    if hint:
        assert message.startswith(f"Could not read metadata using api_url: {url}?kvt_sys_task=meta. {HINT}")
        assert "/my-app/api/) and not the url of the app only.. " in message
    else:
        assert message == f"Could not read metadata using api_url: {url}?kvt_sys_task=meta. . {cause}"


def test_metadata_interruption_is_not_caught(client, monkeypatch):
    import korvantacore.applet_uplink as applet_uplink

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(applet_uplink, "requests", type("R", (), {"get": staticmethod(interrupted)}))
    with pytest.raises(KeyboardInterrupt):
        client.get_app_config("http://h/p/a/api/v1/")


@pytest.mark.parametrize("api_url, error", [("", AssertionError), (None, TypeError), (b"http://x", TypeError)])
def test_metadata_bad_address(client, api_url, error):
    with pytest.raises(error):
        client.get_app_config(api_url)


# ---------------------------------------------------------------- file table


def make_tree(root, paths):
    for rel in paths:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rel.encode())


TREE = ["a.py", "b.txt", "sub/c.py", ".env", "x.pyc", "__pycache__/d.py", ".hidden/e.py", "my__pycache__x.txt",
        "sub/.ipynb_checkpoints/f.py", "n.ipynb_checkpoints.txt", "deep/er/g.txt"]


def test_file_table(client, tmp_path, logs):
    make_tree(tmp_path, TREE)
    table = client._create_uploading_files_dict(str(tmp_path))
    expected = {os.path.join(*p.split("/")): str(tmp_path / p) for p in ["a.py", "b.txt", "sub/c.py",
                                                                          "deep/er/g.txt"]}
    assert table == expected
    ignored = sorted(m[len("Ignoring: "):] for m in logs.messages("DEBUG") if m.startswith("Ignoring: "))
    # nothing below a hidden folder is named
    assert ignored == sorted([".env", "x.pyc", "__pycache__/d.py", "my__pycache__x.txt", "n.ipynb_checkpoints.txt"])
    assert logs.messages("DEBUG")[0] == f"Selecting files to upload in: {tmp_path}"


def test_file_table_walks_top_down(client, tmp_path):
    make_tree(tmp_path, ["z.txt", "a/b/c.txt", "a/d.txt"])
    keys = list(client._create_uploading_files_dict(str(tmp_path)))
    assert keys.index("z.txt") < keys.index("a/d.txt") < keys.index("a/b/c.txt")


def test_file_table_edge_folders(client, tmp_path):
    assert client._create_uploading_files_dict(str(tmp_path / "nowhere")) == {}
    with pytest.raises(AssertionError, match="app_dir must be provided"):
        client._create_uploading_files_dict("")


# ---------------------------------------------------------------- upload


@pytest.fixture
def upload(client, app_host, clock, tmp_path):
    """upload(paths=("main.py",), **overrides): uploads a folder with these files to the fake host."""

    def run(paths=("main.py",), **overrides):
        folder = tmp_path / "app"
        folder.mkdir(exist_ok=True)
        make_tree(folder, paths)
        args = dict(host_url=app_host.url, token=TOKEN, prefix="p", app_id=7, app_name="a", version="3",
                    app_dir=str(folder))
        args.update(overrides)
        return client.upload_app_files(**args)

    return run


def parts_of(received):
    return [(p.name, p.filename, p.data) for p in received.parts]


def test_upload(upload, app_host, clock, logs, tmp_path):
    info, result = upload(TREE)
    assert result.status == "success" and isinstance(info, AppHostUrlInfo)
    assert (info.ui_url, info.api_url) == (f"{app_host.url}/p/a/v3/", f"{app_host.url}/p/a/api/v3/")
    assert [r.params["kvt_sys_task"][0] for r in app_host.requests] == ["ping", "upload"]
    ping, received = app_host.requests
    assert "authorization" not in ping.headers and received.headers["authorization"] == "Bearer tok-app"
    assert (received.path, received.query) == ("/p/a/api/v3/", "kvt_sys_task=upload&kvt_sys_params=3")
    expected = ["a.py", "b.txt", "sub/c.py", "deep/er/g.txt"]
    assert sorted(parts_of(received)) == sorted((os.path.join(*p.split("/")),) * 2 + (p.encode(),) for p in expected)
    assert clock.sleeps == [5]
    info_lines = logs.messages("INFO")
    assert info_lines[0] == f"Waiting for app deployment version to boot: {info.ui_url}"
    assert sorted(info_lines[1:-1]) == sorted(f"Uploading {tmp_path / 'app' / p}" for p in expected)
    assert info_lines[-1] == "Completed uploading app files"


def test_upload_waits_for_ping(upload, app_host, clock, logs):
    app_host.script("ping", (503, "booting"), (503, "booting"))
    info, result = upload()
    assert result.status == "success"
    assert [r.params["kvt_sys_task"][0] for r in app_host.requests] == ["ping"] * 3 + ["upload"]
    assert clock.sleeps == [5, 2, 2]
    ping_url = info.ping_url
    assert [m for m in logs.messages("DEBUG") if m.startswith("Ping failed")] == [
        f"Ping failed: 503 - booting to {ping_url}"] * 2
    assert logs.messages("INFO").count("App Deployment is not ready yet, waiting until it is ready.") == 1
    assert not any("did not get ready in" in m for m in logs.messages("INFO"))
    assert f"App deployment version is ready: {info.ui_url}" in logs.messages("DEBUG")


@pytest.mark.parametrize("failing, lines", [(11, []), (15, [22]), (23, [22, 44])])
def test_upload_progress_lines(upload, app_host, clock, logs, failing, lines):
    app_host.script("ping", *[(503, "wait")] * failing)
    assert upload()[1].status == "success"
    progress = [m for m in logs.messages("INFO") if "did not get ready in" in m]
    assert progress == [f"App deployment version did not get ready in {s} seconds. Status 503: wait.\n"
                        "Will timeout in 10 minutes." for s in lines]


def test_upload_host_never_ready(upload, app_host, clock, logs, monkeypatch):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 1)
    app_host.refuse_connections()
    info, result = upload()
    # one check every 2 seconds, a last one started before the minute ran out
    assert clock.sleeps == [5] + [2] * 31
    assert info is None and result.status == "error"
    assert result.msg.startswith("Error happened while trying to upload app files.\n\nConnectionError occurred: "
                                 f"Timeout: App host ({app_host.url}/p/a/v3/)did not get ready ")
    failures = [r for r in logs.records if r.getMessage().startswith("Exception occurred while waiting")]
    assert len(failures) == 31 and all(r.exc_info and r.levelname == "DEBUG" for r in failures)


def test_upload_host_refusing_for_a_while(upload, app_host, clock):
    clock.real = 0.02
    app_host.refuse_connections(seconds=0.2)
    info, result = upload()
    assert result.status == "success" and len(app_host.of_kind("upload")) == 1
    # after the first wait, one retry at least (how many fit the refusal depends on the machine's load)
    assert len(clock.sleeps) >= 2 and set(clock.sleeps[1:]) == {2}


@pytest.mark.parametrize("interrupt_at", [2, 3])
def test_upload_interrupted_during_readiness(upload, app_host, clock, logs, interrupt_at):
    app_host.script("ping", 503, 503, 503)
    clock.interrupt_at = interrupt_at  # the first sleep is the initial wait
    info, result = upload()
    assert info is None and (result.status, result.msg) == ("error", "Interruption requested, stopping.")
    assert "Interruption requested, stopping." in logs.messages("INFO")
    assert not any(m.startswith("Error happened") for m in logs.messages("ERROR"))
    assert app_host.of_kind("upload") == []


def test_upload_interrupted_while_refused(upload, app_host, clock):
    app_host.refuse_connections()
    clock.interrupt_at = 3
    assert upload()[1].msg == "Interruption requested, stopping."


@pytest.mark.parametrize("statuses, ok", [((404, 404), True), ((404, 404, 404), False)])
def test_upload_retries_on_404(upload, app_host, clock, logs, statuses, ok):
    app_host.script("upload", *[(s, f"missing {i}") for i, s in enumerate(statuses)])
    info, result = upload()
    assert len(app_host.of_kind("upload")) == 3 and clock.sleeps == [5] + [2] * len(statuses)
    assert [m for m in logs.messages("DEBUG") if m.startswith("App upload attempt")] == [
        f"App upload attempt: {n}" for n in (1, 2, 3)]
    assert [m for m in logs.messages("DEBUG") if m.startswith("App Upload status")] == [
        "App Upload status got status: 404. Sleeping 2 secs before retry"] * len(statuses)
    if ok:
        assert result.status == "success" and info is not None
    else:
        assert info is None and (result.msg, result.details) == ("Error occurred while uploading app files.",
                                                                 "Status: 404 Response: missing 2")
        assert logs.messages("ERROR") == []


@pytest.mark.parametrize("status", [500, 401])
def test_upload_other_failure(upload, app_host, clock, logs, status):
    app_host.script("upload", (status, "broken"))
    info, result = upload()
    details = f"Status: {status} Response: broken"
    assert info is None and len(app_host.of_kind("upload")) == 1 and clock.sleeps == [5]
    assert (result.msg, result.details) == ("Error occurred while uploading app files.", details)
    assert logs.messages("ERROR") == [f" msg: Error occurred while uploading app files., details: {details}"]


def test_upload_404_then_refused(upload, app_host, clock):
    app_host.script("upload", lambda r: app_host.refuse_connections() or 404)
    info, result = upload()
    assert info is None and result.msg.startswith(
        "Error happened while trying to upload app files.\n\nConnectionError occurred: ")


def test_upload_empty_app_dir_fails_after_readiness(upload, app_host):
    info, result = upload(app_dir="")
    assert info is None and result.msg.startswith(
        "Error happened while trying to upload app files.\n\nAssertionError occurred: app_dir must be provided")
    assert [r.params["kvt_sys_task"][0] for r in app_host.requests] == ["ping"]


def test_upload_missing_folder(upload, app_host, tmp_path, clock, logs):
    missing = str(tmp_path / "nowhere")
    info, result = upload(app_dir=missing)
    assert info is None and (result.status, result.msg) == ("error", f"App folder not found: {missing}")
    assert app_host.requests == [] and clock.sleeps == []


def test_upload_empty_table_posts_empty_body(upload, app_host):
    info, result = upload(paths=[".only-hidden"])
    assert result.status == "success"
    [received] = app_host.of_kind("upload")
    assert received.parts is None and received.body == b"" and "content-type" not in received.headers


def test_upload_part_names(upload, app_host):
    names = ['quote"d.txt', "ünïcode.txt", "sp ace.txt"]
    assert upload(names)[1].status == "success"
    assert sorted(p.name for p in app_host.of_kind("upload")[0].parts) == sorted(names)


@pytest.mark.parametrize("override", [{"app_id": "7"}, {"app_id": 7.0}, {"token": None}, {"app_dir": None},
                                      {"version": 3}])
def test_upload_argument_types(upload, app_host, clock, override):
    with pytest.raises(TypeError, match=next(iter(override))):
        upload(**override)
    assert app_host.requests == [] and clock.sleeps == []


def test_upload_body_is_requests_multipart_encoding(client, clock, tmp_path, monkeypatch, app_host):
    # The body on the wire is byte for byte what requests makes of files=[...].
    import requests
    import urllib3.filepost

    import korvantacore.applet_uplink as applet_uplink

    sent = []

    class Capture:
        get = staticmethod(applet_uplink.requests.get)

        @staticmethod
        def post(url, data=None, headers=None, **kwargs):
            sent.append((headers["Content-Type"], data.read(), len(data), data.tell()))
            return type("Reply", (), {"status_code": 200, "text": "ok"})()

    monkeypatch.setattr(applet_uplink, "requests", Capture)
    names = ['quo"te.txt', "ünï.txt", "a.py"]
    make_tree(tmp_path / "app", names)
    assert client.upload_app_files(app_host.url, TOKEN, "p", 7, "a", "3", str(tmp_path / "app"))[1].status == "success"
    [(content_type, body, length, position)] = sent
    boundary = content_type.split("boundary=")[1]
    table = client._create_uploading_files_dict(str(tmp_path / "app"))
    files = [(rel, open(path, "rb").read()) for rel, path in table.items()]
    monkeypatch.setattr(urllib3.filepost, "choose_boundary", lambda: boundary)
    expected, expected_type = requests.models.RequestEncodingMixin._encode_files(files, {})
    assert (body, content_type, length, position) == (expected, expected_type, len(expected), len(expected))
