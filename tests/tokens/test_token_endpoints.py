"""The console's two token endpoints as the token manager speaks them."""
import socket

import pytest
import requests

from fakes.console import AUTH_PATH, REFRESH_PATH
from korvantacore.grant_keeper import K8sTokenManager
from korvantacore.toolbox import UnauthorizedError

EMAIL, PASSWORD, OTP = "ann@example.com", "s3cret-Pa55", "424242"
REFRESH_FAILED = (
    "Unable to obtain an access token using the refresh token (they expire regularly for improved security). \n"
    "Depending on where you run this code, one of the below should work: \n"
    "- Sign out, then sign in again (Quorvel users: Settings; SDK users: kvt.auth.logout()). \n"
    "- Restart your environment (e.g. Quorvel, Jupyter, VS Code etc.). \n"
    "- Use a new worker, built-in tokens expire regularly. \n"
    "- Get a new refresh token with kvt.auth.get_refresh_token() on another system. \n"
    "- Log in again with email/password to generate a new refresh token using kvt.auth.login(). \n"
    "- Verify the refresh token you receive from is the correct Korvanta AI system (e.g. development token won't "
    "work on production).  \n"
)


@pytest.fixture
def settings_spy(monkeypatch):
    """Counts the proxy-settings reads and lets a test choose their answer."""
    from korvantacore.base_settings import base_settings_glbl

    spy = {"calls": 0, "answer": None}
    real = base_settings_glbl.get_requests_proxy_settings

    def read():
        spy["calls"] += 1
        return spy["answer"] if spy["answer"] is not None else real()

    monkeypatch.setattr(base_settings_glbl, "get_requests_proxy_settings", read)
    return spy


# ---------------------------------------------------------------- log-in


@pytest.mark.parametrize(
    "otp, fields",
    [(None, ["email", "password"]), ("", ["email", "password"]), (OTP, ["email", "password", "otp_code"])],
)
def test_log_in_form(console, otp, fields):
    console.add_user(EMAIL, PASSWORD, otp=OTP if otp else None, username="Ann Lee")
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD, one_time_password=otp)
    auth = m.login_with_credentials()
    sent = console.last("POST", AUTH_PATH)
    assert sent.form_names == fields
    assert sent.form_dict == {"email": EMAIL, "password": PASSWORD, **({"otp_code": otp} if otp else {})}
    assert sent.header("Content-Type") == "application/x-www-form-urlencoded"
    assert sent.header("Authorization") is None
    assert (auth.username, auth.access_token) == ("Ann Lee", m._access_token)
    assert K8sTokenManager.access_token_cache == {m.hash: auth.access_token}
    assert m.refresh_token is None  # the new refresh token travels in the record only
    assert auth.refresh_token and auth.access_token not in repr(auth) and auth.refresh_token not in repr(auth)


def test_password_wins_over_a_refresh_token(console):
    console.add_user(EMAIL, PASSWORD)
    m = K8sTokenManager(console.url, refresh_token="held-refresh", email=EMAIL, password=PASSWORD)
    auth = m.login_with_credentials()
    assert console.count("POST", REFRESH_PATH) == 0
    assert "held-refresh" not in console.last("POST", AUTH_PATH).body.decode()
    assert auth.refresh_token not in ("held-refresh", None) and m.refresh_token == "held-refresh"


@pytest.mark.parametrize("reply_username, expected", [(None, None), ("ann", "ann")])
def test_log_in_without_password_uses_the_refresh_token(console, reply_username, expected):
    refresh = console.issue_token("refresh", EMAIL)
    if reply_username:
        console.inject("POST", REFRESH_PATH, 200, {"access": console.issue_token("access", EMAIL), "username": "ann"})
    m = K8sTokenManager(console.url, refresh_token=refresh, email=EMAIL, one_time_password=OTP)
    auth = m.login_with_credentials()
    assert console.last("POST", REFRESH_PATH).form == [("refresh", refresh)]  # no one-time code without a password
    assert (auth.refresh_token, auth.access_token, auth.username) == (refresh, m._access_token, expected)


def test_log_in_without_password_or_refresh_token(console):
    with pytest.raises(AssertionError, match="^If no password is provided, refresh token must be$"):
        K8sTokenManager(console.url, email=EMAIL, refresh_token="").login_with_credentials()
    assert console.requests == []


@pytest.mark.parametrize(
    "status, body, details",
    [
        (401, None, "{'detail': 'No active account found with the given credentials'}"),  # the console's own reply
        (401, "<html><body>Unauthorized</body></html>", "<html><body>Unauthorized</body></html>"),
        (400, '"bad request"', "bad request"),
        (599, "", ""),
    ],
)
def test_rejected_log_in(console, status, body, details):
    if body is not None:
        console.inject("POST", AUTH_PATH, status, body, content_type="text/html")
    m = K8sTokenManager(console.url, email=EMAIL, password="wrong", access_token=None)
    with pytest.raises(UnauthorizedError) as e:
        m.login_with_credentials()
    assert str(e.value) == f"Unable to get access token for {EMAIL}. \nDetails: {details}"
    assert m._access_token is None and K8sTokenManager.access_token_cache == {}


@pytest.mark.parametrize(
    "reply, error, text, kept",
    [
        ({"refresh": "r"}, KeyError, "'access'", None),
        ({"access": "a"}, KeyError, "'refresh'", None),  # looked up before "access"
        ({"refresh": "r", "access": ""}, AssertionError, "Could not get access token", ""),
    ],
)
def test_malformed_log_in_reply(console, reply, error, text, kept):
    console.inject("POST", AUTH_PATH, 200, reply)
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    with pytest.raises(error) as e:
        m.login_with_credentials()
    assert str(e.value) == text
    assert m._access_token == kept
    assert K8sTokenManager.access_token_cache == {}


def test_empty_reply_with_success_status(console):
    console.inject("POST", AUTH_PATH, 204)
    with pytest.raises(requests.exceptions.JSONDecodeError):
        K8sTokenManager(console.url, email=EMAIL, password=PASSWORD).login_with_credentials()


# ---------------------------------------------------------------- refresh


def test_refresh(console, all_logs):
    refresh = console.issue_token("refresh", EMAIL)
    m = K8sTokenManager(console.url, refresh_token=refresh)
    assert m._get_new_access_token_with_refresh_token() is None
    assert console.last("POST", REFRESH_PATH).form == [("refresh", refresh)]
    assert K8sTokenManager.access_token_cache == {m.hash: m._access_token}
    assert m.refresh_token == refresh
    core = [r.getMessage() for r in all_logs.records if r.name == "korvanta.core"]
    assert core == ["Will get a new access token using refresh token ..", "Received access token: .."]


@pytest.mark.parametrize(
    "refresh, status, body, ending, requests_sent",
    [
        ("valid", 401, "Token is invalid or expired", "Token is invalid or expired from {url}", 1),
        ("valid", 599, "<html>down</html>", "<html>down</html> from {url}", 1),
        ("valid", 200, {"refresh": "r"}, "No access token found in API response body", 1),
        ("valid", 200, {"access": ""}, "Empty access token", 1),
        ("valid", 204, None, "Expecting value: line 1 column 1 (char 0)", 1),
        ("", None, None, "No refresh token provided", 0),
        (None, None, None, "No refresh token provided", 0),
    ],
)
def test_refresh_failures(console, all_logs, refresh, status, body, ending, requests_sent):
    token = console.issue_token("refresh", EMAIL) if refresh == "valid" else refresh
    if status is not None:
        console.inject("POST", REFRESH_PATH, status, body)
    m = K8sTokenManager(console.url, refresh_token=token)
    with pytest.raises(UnauthorizedError) as e:
        m._get_new_access_token_with_refresh_token()
    url = console.url + REFRESH_PATH
    assert str(e.value) == REFRESH_FAILED + ending.format(url=url)
    assert e.value.__cause__ is not None and str(e.value.__cause__) == ending.format(url=url)
    assert console.count("POST", REFRESH_PATH) == requests_sent
    errors = [r for r in all_logs.records if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].getMessage() == str(e.value)
    assert errors[0].exc_info[1] is e.value.__cause__
    if body == {"access": ""}:
        assert m._access_token == ""
    assert K8sTokenManager.access_token_cache == {}


def test_empty_host_url_is_named_first():
    with pytest.raises(UnauthorizedError) as e:
        K8sTokenManager("", refresh_token="")._get_new_access_token_with_refresh_token()
    assert str(e.value) == REFRESH_FAILED + "Host URL for token manager cannot be empty"


# ---------------------------------------------------------------- transport


def test_no_token_or_password_is_logged(console, all_logs):
    console.add_user(EMAIL, PASSWORD, otp=OTP)
    console.access_lifetime = 30
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD, one_time_password=OTP)
    m.get_access_token()  # log-in
    m.get_access_token()  # refresh: 30 s left is too little
    console.inject("POST", REFRESH_PATH, 401, {"detail": "Token is invalid or expired"})
    with pytest.raises(UnauthorizedError):
        m.get_access_token()  # failed refresh, logged with its error attached
    assert (console.count("POST", AUTH_PATH), console.count("POST", REFRESH_PATH)) == (1, 2)
    texts = all_logs.texts()
    assert any("Received access token" in t for t in texts) and any("UnauthorizedError: " in t for t in texts)
    assert len(console.issued) == 3
    for text in texts:
        for secret in [PASSWORD, OTP, *console.issued]:
            assert secret not in text
        for token in console.issued:  # not even a piece: the signature is the token's most random part
            assert token.rsplit(".", 1)[1][:16] not in text


def test_proxies_and_verification_come_from_the_settings(console, settings_spy):
    console.add_user(EMAIL, PASSWORD)
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    m.login_with_credentials()
    m.refresh_token = m.login_with_credentials().refresh_token
    m._get_new_access_token_with_refresh_token()
    assert settings_spy["calls"] == console.count("POST", AUTH_PATH) + console.count("POST", REFRESH_PATH) == 3
    with socket.socket() as s:  # a port with nothing behind it
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    settings_spy["answer"] = ({"http": dead, "https": dead}, True)
    with pytest.raises(requests.exceptions.ProxyError):
        m.login_with_credentials()
    assert console.count("POST", AUTH_PATH) == 2


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_tls_verification(tls_console, settings_spy, monkeypatch):
    tls_console.add_user(EMAIL, PASSWORD)
    m = K8sTokenManager(tls_console.url, email=EMAIL, password=PASSWORD)
    # The test CA is not trusted: the handshake fails and nothing reaches the console.
    with pytest.raises(requests.exceptions.SSLError):
        m.login_with_credentials()
    m.refresh_token = tls_console.issue_token("refresh", EMAIL)
    with pytest.raises(UnauthorizedError) as e:
        m._get_new_access_token_with_refresh_token()
    assert isinstance(e.value.__cause__, requests.exceptions.SSLError)
    assert tls_console.requests == []
    # Trusting the test CA, or switching verification off in the settings, lets it through.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", tls_console.ca_bundle)
    assert m.login_with_credentials().access_token
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    settings_spy["answer"] = (None, False)
    m._get_new_access_token_with_refresh_token()
    assert tls_console.count("POST", AUTH_PATH) == tls_console.count("POST", REFRESH_PATH) == 1
