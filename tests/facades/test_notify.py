import json
import logging
import shutil
import sys

import pytest

from fakes.console import NOTIFY_PATH, add_notify_app, console  # noqa: F401
from log_capture import collect_logs

ADDRESS_TAIL = NOTIFY_PATH


class TokenRegion:
    """A region with the app-token operation, answering tokens of the fake console."""

    def __init__(self, console, answer="new"):
        self.url = console.url
        self.console = console
        self.answer = answer
        self.asked = []

    def get_app_api_session_token(self, api_url=None, app_id=None, for_upload=False, token=None, retry=3):
        self.asked.append(api_url)
        if isinstance(self.answer, BaseException):
            raise self.answer
        if self.answer == "new":
            return self.console.issue_token("access", "ann@example.com", lifetime=600)
        return self.answer


class Settings:
    def __init__(self, proxies=None, verify=True):
        self.pair = (proxies, verify)

    def get_requests_proxy_settings(self):
        return self.pair


@pytest.fixture
def ak(monkeypatch, regions):
    import korvantacore.alert_kit as ak

    monkeypatch.setattr(ak, "regions", regions)
    monkeypatch.setattr(ak, "base_settings_glbl", Settings())
    monkeypatch.delenv("KVT_CUSTOM_NOTIFY_APP_SUFFIX", raising=False)
    monkeypatch.setenv("KVT_USER_EMAIL", "ann@example.com")
    for var in ("KVT_K8S_HOSTS", "K8S_WORKER_NODE_INSTANCE_ID", "KVT_WORKER_NAME", "KVT_APP_ID", "KVT_APP_PREFIX",
                "KVT_APP_NAME", "KVT_APP_VERSION", "KVT_CONTAINER_IMAGE"):
        monkeypatch.delenv(var, raising=False)
    return ak


@pytest.fixture
def app(console, regions):
    add_notify_app(console)
    region = TokenRegion(console)
    regions.default = region
    return console, region


class Logs:
    def __init__(self, handler):
        self.handler = handler

    @property
    def text(self):
        """Every line logged, tracebacks included."""
        return "\n".join(self.handler.texts())


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.notify") as handler:
        yield Logs(handler)


def posted(console, path=NOTIFY_PATH):
    calls = console.calls("POST", path)
    return [(c.header("Authorization"), c.header("Content-Type"), json.loads(c.body)) for c in calls]


def test_plain_message(ak, app):
    console, region = app
    token = ak.notify.send(title="Hi", body="Body €")
    [(auth, ctype, body)] = posted(console)
    assert body == {"recipients": "ann@example.com", "title": "Hi", "body": "Body €"}
    assert auth == f"Bearer {token}" and ctype == "application/json"
    assert region.asked == [console.url + NOTIFY_PATH]


def test_no_user_address_leaves_recipients_out(ak, app, monkeypatch, logs):
    monkeypatch.delenv("KVT_USER_EMAIL")
    ak.notify.send(["a@x.org", "b@x.org"], "T")
    ak.notify.send([], "T")
    bodies = [b for _, _, b in posted(app[0])]
    assert bodies == [{"recipients": ["a@x.org", "b@x.org"], "title": "T"}, {"recipients": [], "title": "T"}]
    assert "No recipients provided and could not get current user email. Server will use API requester email " \
           "address." in logs.text


def test_outside_a_handler_exc_info_warns_on_stdout(ak, app, capsys):
    ak.notify.send(title="T", exc_info=True)
    assert capsys.readouterr().out == ("WARNING: notify.send is requested to read exception info via exc_info=True, "
                                       "but there is no exception found.\n")
    assert posted(app[0])[0][2] == {"recipients": "ann@example.com", "title": "T"}


def fail(text):
    raise KeyError(text)


@pytest.mark.parametrize(
    "title, length, expected_title",
    [(None, 100, "KeyError: '" + "x" * 88 + "'"), (None, 101, "KeyError: '" + "x" * 89 + ".."), ("Mine", 5, "Mine")],
)
def test_error_report(ak, app, title, length, expected_title):
    try:
        fail("x" * (length - 12))
    except KeyError:
        ak.notify.send(title=title, body="Start", exc_info=True)
    body = posted(app[0])[0][2]
    assert body["title"] == expected_title and body["level"] == "error"
    text = body["body"]
    assert text.startswith("Start<br/>\n\n\n")
    assert ("<hr/>                    \n<pre>\n" in text) == (title is not None)
    assert "Traceback (most recent call last):" in text and 'in fail\n    raise KeyError(text)' in text
    assert text.endswith("\n</pre>\n\n")


@pytest.mark.parametrize(
    "env, lines",
    [
        ({}, ""),
        ({"K8S_WORKER_NODE_INSTANCE_ID": "i-9", "KVT_WORKER_NAME": "w<1>", "KVT_APP_ID": "7",
          "KVT_CONTAINER_IMAGE": "img:1"},
         "Host: w&lt;1&gt; (id: i-9)<br/>\nImage: img:1<br/>\n"),
        ({"KVT_APP_ID": "7", "KVT_APP_PREFIX": "team", "KVT_APP_NAME": "shop", "KVT_APP_VERSION": "2"},
         "Host: team/shop v2 (id: 7)<br/>\n"),
    ],
)
def test_error_report_host_lines_and_escaping(ak, app, monkeypatch, env, lines):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    try:
        raise ValueError("<script>alert(1)</script>")
    except ValueError:
        ak.notify.send(title="T", exc_info=True, level="warn")
    body = posted(app[0])[0][2]
    assert body["level"] == "warn"
    assert body["body"].startswith("\nValueError: &lt;script&gt;alert(1)&lt;/script&gt;<hr/>")
    assert "<script>" not in body["body"]
    assert body["body"].endswith("\n</pre>\n" + lines + "\n")


@pytest.mark.parametrize("suffix, path", [("team/notify", "/team/notify/"), ("/team/notify/", "/team/notify/"),
                                          ("/x", "/x/")])
def test_custom_suffix(ak, app, monkeypatch, logs, suffix, path):
    console, region = app
    add_notify_app(console, path)
    monkeypatch.setenv("KVT_CUSTOM_NOTIFY_APP_SUFFIX", suffix)
    ak.notify.send(title="T")
    assert len(posted(console, path)) == 1 and region.asked == [console.url + path]
    assert f"Using custom notify app suffix {suffix} as defined in OS env variable KVT_CUSTOM_NOTIFY_APP_SUFFIX" \
           in logs.text


def test_token_reuse_expiry_and_unreadable(ak, app, logs):
    console, region = app
    valid = console.issue_token("access", "ann@example.com", lifetime=600)
    assert ak.notify.send(title="T", token=valid) is valid and region.asked == []
    expired = console.issue_token("access", "ann@example.com", lifetime=10)  # under 30 s left
    renewed = ak.notify.send(title="T", token=expired)
    assert renewed != expired and len(region.asked) == 1
    replaced = ak.notify.send(title="T", token="not-a-jwt")
    assert replaced not in (None, "not-a-jwt") and len(region.asked) == 2
    assert [a for a, _, _ in posted(console)] == [f"Bearer {t}" for t in (valid, renewed, replaced)]
    text = logs.text
    assert "Reusing existing token .. since it is not expired." in text
    assert "Existing token .. expired, will get a new one." in text
    assert "Error parsing existing JWT token: ... Will get a new one." in text
    for t in (valid, expired, renewed, replaced, "not-a-jwt"):
        for part in t.split("."):
            assert part not in text


CALL_ERROR = "Error calling notification API. Is Korvanta AI notify app installed and functional?"


def test_server_error_and_timeout(ak, app, logs):
    console, region = app
    console.inject("POST", NOTIFY_PATH, 500)
    given = console.issue_token("access", "ann@example.com", lifetime=600)
    assert ak.notify.send(title="T", token=given) == given
    assert CALL_ERROR in logs.text and "HTTPError: 500" in logs.text
    console.inject("POST", NOTIFY_PATH, 200, delay=3.5)
    with pytest.raises(ConnectionError, match="^" + CALL_ERROR.replace(".", r"\.").replace("?", r"\?") + "$") as e:
        ak.notify.send(title="T", token=given, raise_on_error=True)
    assert type(e.value.__cause__).__name__ == "ReadTimeout"


@pytest.mark.parametrize("answer, returned", [(None, None), (ConnectionError("refused"), "given"), (42, "given")])
def test_token_request_failures(ak, app, answer, returned, logs):
    console, region = app
    region.answer = answer
    assert ak.notify.send(title="T", token="given-unreadable") == (None if returned is None else "given-unreadable")
    assert CALL_ERROR in logs.text and posted(console) == []
    with pytest.raises(ConnectionError) as e:
        ak.notify.send(title="T", raise_on_error=True)
    assert e.value.__cause__ is not None


def test_no_default_region(ak, regions, logs):
    regions.default = ConnectionError("Unable to retrieve the default Korvanta AI region.")
    assert ak.notify.send(title="T") is None
    assert "Error while preparing for the notification" in logs.text
    with pytest.raises(ConnectionError, match="^Unable to retrieve the default"):
        ak.notify.send(title="T", raise_on_error=True)


def test_interruptions_pass(ak, regions):
    regions.default = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ak.notify.send(title="T")


@pytest.mark.parametrize("kwargs, param", [({"title": 5}, "title"), ({"token": b"t"}, "token"),
                                           ({"additional_params": []}, "additional_params")])
def test_types_and_facade(ak, regions, kwargs, param):
    with pytest.raises(TypeError, match=param):
        ak.notify.send(**kwargs)
    assert regions.lookups == []
    assert ak.notify.send is ak.NotifyHelper.send and ak.notify.Notification.__name__ == "Notification"
    with pytest.raises(SystemError, match=r"^notify cannot be instantiated\. Use its methods directly\.$"):
        ak.notify()


@pytest.mark.skipif(shutil.which("tinyproxy") is None, reason="tinyproxy is not installed")
def test_through_tinyproxy(ak, app, tmp_path, monkeypatch):
    sys.path.insert(0, str(tmp_path))
    from console.conftest import Proxy

    proxy = Proxy(tmp_path)
    try:
        url = f"http://127.0.0.1:{proxy.port}"
        monkeypatch.setattr(ak, "base_settings_glbl", Settings({"http": url, "https": url}, True))
        assert ak.notify.send(title="Via proxy", raise_on_error=True)
        assert "tinyproxy" in app[0].last("POST", NOTIFY_PATH).header("Via")
    finally:
        proxy.stop()


def test_error_report_system_line_and_zero_as_absent(ak, app, monkeypatch):
    from types import SimpleNamespace

    runtime = SimpleNamespace(user_email="ann@example.com", default_k8s_host_url="https://k8s.test",
                              k8s_worker_node_instance_id=0, worker_name="w", apphost_app_id=7,
                              apphost_app_prefix="p", apphost_app_name="n", apphost_app_version=1,
                              container_image=None)
    monkeypatch.setattr(ak, "base_runtime_glbl", runtime)
    try:
        raise RuntimeError("x")
    except RuntimeError:
        ak.notify.send(exc_info=True)
    body = posted(app[0])[0][2]
    assert body["title"] == "RuntimeError: x" and body["recipients"] == "ann@example.com"
    assert body["body"].startswith("\n                    \n<pre>\nTraceback")
    assert body["body"].endswith("</pre>\nSystem: https://k8s.test<br/>\nHost: p/n v1 (id: 7)<br/>\n\n")
