"""Page security: access-token checks, the sign-in of a page's user, the app
path of the log-in redirect, and the page configuration."""
import datetime
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from korvantacore import applet_kit as ak
from korvantacore.applet_kit import KvtStSession, StHelper, apps
from tests.apps.test_applet_kit import st  # noqa: F401  (fixture)
from tests.log_capture import collect_logs

LOGGER = "korvanta.core.apps"


def _key():
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = k.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    return k, pub.decode()


KEY, PUBLIC = _key()
OTHER_KEY, _ = _key()


def token(key=KEY, **claims):
    base = {"iss": "kvt", "exp": int(time.time()) + 600, "user_id": "7", "username": "ann", "sub": "ann@x.io",
            "app_id": 5}
    base.update(claims)
    return jwt.encode({k: v for k, v in base.items() if v is not ...}, key, algorithm="RS256")


@pytest.fixture
def host(monkeypatch):
    monkeypatch.setenv("KVT_APP_ID", "5")
    monkeypatch.setenv("KVT_JWT_ISSUER", "kvt")
    monkeypatch.setenv("KVT_APP_PREFIX", "sales")
    monkeypatch.setenv("KVT_APP_NAME", "forecast")
    monkeypatch.setenv("KVT_APP_VERSION", "3")
    monkeypatch.setattr(ak.base_runtime_glbl, "_jwt_public_key", PUBLIC)
    monkeypatch.setattr(ak.base_runtime_glbl, "k8s_host_list", ["console.kvt.io"])


def test_valid_token(host):
    user_id, name, email, expiry, error, admin = StHelper._validate_access_token(token(admin="TRUE"))
    assert (user_id, name, email, error, admin) == (7, "ann", "ann@x.io", None, True)
    assert isinstance(expiry, datetime.datetime) and expiry > datetime.datetime.now()


@pytest.mark.parametrize("claims,reason,critical", [
    (dict(iss=...), "API access JWT token does not have issuer (iss)", "SECURITY ISSUE! JWT token does not have iss"),
    (dict(iss="evil"), "API access JWT token has wrong issuer (iss)", "SECURITY ISSUE! JWT token has wrong iss"),
    (dict(exp=...), "API access JWT token does not have expiry date (exp)", None),
    (dict(app_id=...), "Access token does not have app_id in it", None),
    (dict(app_id="6"), "Access token gives permission to another app", None),
])
def test_rejected_tokens(host, claims, reason, critical):
    with collect_logs(LOGGER) as logs:
        assert StHelper._validate_access_token(token(**claims)) == (None, None, None, None, reason, False)
    assert logs.messages("CRITICAL") == ([critical] if critical else [])


class Token(str):
    pass


@pytest.mark.parametrize("value, given", [(None, "NoneType"), (5, "int"), (b"t", "bytes"), (Token("t"), "Token")])
def test_token_must_be_text_before_anything_else(monkeypatch, value, given):
    # No key, no issuer, no app: the argument is refused before any of them is read.
    for name in ("KVT_JWT_PUBLIC_KEY", "KVT_APP_ID", "KVT_JWT_ISSUER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(ak.base_runtime_glbl, "_jwt_public_key", None)
    with pytest.raises(TypeError) as e:
        StHelper._validate_access_token(value)
    assert str(e.value) == f"Argument 'token' has incorrect type (expected str, got {given})"


def test_an_empty_key_variable_fails_the_key_assertion(host, monkeypatch):
    monkeypatch.setattr(ak.base_runtime_glbl, "_jwt_public_key", None)
    monkeypatch.setenv("KVT_JWT_PUBLIC_KEY", "")
    with pytest.raises(AssertionError, match="^JWT public key not found on env variable$"):
        StHelper._validate_access_token(token())
    monkeypatch.delenv("KVT_JWT_PUBLIC_KEY")
    monkeypatch.setattr(ak.base_runtime_glbl, "_jwt_public_key", None)
    with pytest.raises(SystemError, match="^KVT_JWT_PUBLIC_KEY os env key not defined$"):
        StHelper._validate_access_token(token())


@pytest.mark.parametrize("kind", ["expired", "foreign key"])
def test_tokens_the_library_refuses(host, kind):
    t = token(exp=int(time.time()) - 5) if kind == "expired" else token(key=OTHER_KEY)
    with pytest.raises(jwt.PyJWTError):
        StHelper._validate_access_token(t)


def test_identity_claims(host):
    with collect_logs(LOGGER) as logs:
        r = StHelper._validate_access_token(token(user_id="x", username=..., admin=1))
    assert r[:3] == (None, None, "ann@x.io") and r[5] is False
    assert "Could not read user_id from jwt token" in logs.messages("ERROR")
    assert "Could not locate username in jwt token" in logs.messages("WARNING")
    with pytest.raises(TypeError):
        StHelper._validate_access_token(token(username=5))


@pytest.mark.parametrize("headers,path", [
    ({"X-KVT-PATH": "/sales/forecast/v9/"}, "/sales/forecast/v9/"),
    ({"x-kvt-path": ""}, "/sales/forecast/v3/"),
    ({"x-kvt-path": "//evil.example/"}, "/sales/forecast/v3/"),
    ({"x-kvt-path": "https://evil.example/"}, "/sales/forecast/v3/"),
    ({"x-kvt-path": "/s"}, "/s"),
    ({"x-kvt-path": "/sales/fore cast/v3/?q=a\\b"}, "/sales/fore cast/v3/?q=a\\b"),
    ({}, "/sales/forecast/v3/"),
])
def test_app_path(host, headers, path):
    assert StHelper._get_app_path(headers) == path


# Browsers read the first three as //evil.example/: a backslash counts as a
# slash, and tabs and line breaks are dropped before the address is parsed.
@pytest.mark.parametrize("value", [
    "/\\evil.example/", "/\t/evil.example/", "/\n/evil.example/", "/sales/\x00/", "/sales/\x85/", "/",
])
def test_app_path_falls_back_for_look_alikes(host, value):
    assert StHelper._get_app_path({"x-kvt-path": value}) == "/sales/forecast/v3/"


def test_app_path_needs_settings(host, monkeypatch):
    monkeypatch.delenv("KVT_APP_NAME")
    with pytest.raises(AssertionError, match="apphost_app_name is not defined"):
        StHelper._get_app_path({})
    with pytest.raises(AssertionError, match="Must provide app headers"):
        StHelper._get_app_path(None)


class TokenRegion:
    calls = []
    token = ""

    def __init__(self, url, refresh_token):
        TokenRegion.calls.append((url, refresh_token))

    def get_app_api_session_token(self, app_id):
        return TokenRegion.token


@pytest.fixture
def page(st, host, monkeypatch):
    monkeypatch.setattr(ak, "Region", TokenRegion)
    TokenRegion.calls = []
    st.context.headers = {"Origin": "https://console.kvt.io", "x-kvt-path": "/sales/forecast/v3/?a=1&b"}
    st.context.cookies = {"refresh_token": "rt"}
    st.config = []
    import streamlit
    monkeypatch.setattr(streamlit, "set_page_config", lambda **kw: st.config.append(kw))
    return st


def test_valid_session_makes_no_console_call(page):
    expiry = datetime.datetime.now() + datetime.timedelta(minutes=5)
    page.session_state["kvt_session"] = KvtStSession(1, "a", "a@x", "tok", expiry, True)
    with collect_logs(LOGGER) as logs:
        apps.secure_page("Sales", must_be_admin=True)
    assert logs.messages("DEBUG") == ["Starting user authentication.",
                                      f"Session token is present: .. valid until {expiry}. User is admin."]
    apps.secure_page("Sales", must_be_admin=True)  # DEBUG off: the lines are not made
    assert TokenRegion.calls == [] and page.shown == []
    assert page.config[0]["page_title"] == "Sales | Korvanta AI"


def test_expired_session_is_renewed(page):
    page.session_state["kvt_session"] = KvtStSession(1, "a", "a@x", "old", datetime.datetime(2000, 1, 1))
    TokenRegion.token = token()
    with collect_logs(LOGGER) as logs:
        apps.secure_page()
    assert logs.messages("DEBUG") == ["Starting user authentication.",
                                      "Session token .. expired on 2000-01-01 00:00:00. Will refresh.",
                                      "Refresh token present: ..", "Received access token: ..."]
    s = page.session_state["kvt_session"]
    assert TokenRegion.calls == [("https://console.kvt.io", "rt")]
    assert (s.user_id, s.access_token, s.is_admin) == (7, TokenRegion.token, False)
    with pytest.raises(SystemError, match="circuit breaker"):
        StHelper._authenticate(must_be_admin=True)
    assert ("error", "You must have administrative permissions to view this page.") in page.shown


def test_no_cookie_redirects_with_an_encoded_path(page):
    page.context.cookies = {}
    apps.secure_page()
    assert page.shown[0][1] == ('<meta http-equiv="refresh" content="0; url=\'/authx/accounts/login/?next='
                                '/sales/forecast/v3/%3Fa%3D1%26b\'">')


@pytest.mark.parametrize("origin", ["https://evil.example", ""])
def test_foreign_origin(page, origin):
    page.context.headers = {"origin": origin}
    with pytest.raises(SystemError, match="Could not locate web socket origin"):
        apps.secure_page()


def test_empty_and_rejected_tokens(page):
    TokenRegion.token = ""
    with pytest.raises(SystemError, match="circuit breaker"):
        apps.secure_page()
    assert page.shown[0] == ("error", "You do not have permission to use this application. "
                                      "Please contact your admin to request.")
    TokenRegion.token = token(app_id=9)
    with pytest.raises(ConnectionError, match="^Could not get security access token for the app: Access token "
                                              "gives permission to another app$"):
        apps.secure_page()
    assert "kvt_session" not in page.session_state


def test_secure_page_configuration(page, monkeypatch):
    monkeypatch.delenv("KVT_APP_ID")
    menu = {"About": "mine", "Get help": "x"}
    apps.secure_page(None, "wide", "expanded", menu)
    cfg = page.config[0]
    assert cfg["page_title"] == "Korvanta AI" and cfg["layout"] == "wide" and cfg["menu_items"] is menu
    assert menu["About"].startswith("Served on [Korvanta AI](") and menu["Get help"] == "x"
    assert cfg["page_icon"] == ak.CoreDef.WORKER_KVT_ICON and TokenRegion.calls == []
    with pytest.raises(TypeError, match="Argument 'page_title'"):
        apps.secure_page(42)


def test_secure_page_without_streamlit(run_py):
    out = run_py("import sys; sys.modules['streamlit'] = None\n"
                 "from korvantacore.applet_kit import apps\n"
                 "try:\n    apps.secure_page()\nexcept SystemError as e:\n"
                 "    print(str(e).startswith('Please install Streamlit to use apps with UI'), "
                 "type(e.__cause__).__name__)\n"
                 "try:\n    apps.secure_page(42)\nexcept TypeError as e:\n    print(str(e))\n")
    assert out.out.splitlines() == ["True ModuleNotFoundError",
                                    "Argument 'page_title' has incorrect type (expected str, got int)"]
