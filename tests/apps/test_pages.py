"""Secured pages run by Streamlit's own test runner against the fake console:
the browser's headers and cookies come from the test, app tokens are RS256
tokens signed with the console's test key."""
import types
from urllib.parse import urlsplit

import pytest
from streamlit.testing.v1 import AppTest

from fakes.console import console  # noqa: F401  (fixture)
from fakes.console_api import API, ConsoleAPI
from korvantacore import applet_kit as ak

EMAIL = "ann@example.com"
APP_ID = 5

PAGE = """
import streamlit as st
from korvantacore.applet_kit import apps

apps.secure_page("Sales", must_be_admin={admin})
st.write("Hello " + apps.get_username())
"""


class Browser:
    """What the page's browser session sent: headers and cookies of the opening request."""

    def __init__(self, origin, refresh_token):
        self.headers = [("Origin", origin), ("X-Kvt-Path", "/sales/forecast/v3/")]
        self.cookies = {"refresh_token": refresh_token}


@pytest.fixture
def app_host(console, monkeypatch):  # noqa: F811
    """An app host of app 5 whose console hands out app tokens (`host.grant`: "token", "admin", "empty", "other")."""
    api = ConsoleAPI(console)
    api.add_user(EMAIL, "S3cret-pass")
    host = types.SimpleNamespace(console=console, grant="token")

    def app_token(req, user):
        if host.grant == "empty":
            return 200, {"token": ""}
        app_id = APP_ID + 1 if host.grant == "other" else int(req.form_dict["app_id"])
        claims = {"app_id": app_id, "admin": "True" if host.grant == "admin" else "False"}
        return 200, {"token": console.issue_token("access", user, **claims)}

    console.route("GET", API + "apphost/app-auth/")(api._authenticated(app_token))
    monkeypatch.setenv("KVT_APP_ID", str(APP_ID))
    monkeypatch.setenv("KVT_JWT_ISSUER", console.issuer)
    monkeypatch.setattr(ak.base_runtime_glbl, "_jwt_public_key", console.public_key_pem)
    monkeypatch.setattr(ak.base_runtime_glbl, "k8s_host_list", [urlsplit(console.url).netloc])
    host.browser = Browser(console.url, console.issue_token("refresh", EMAIL))
    monkeypatch.setattr("streamlit.runtime.context._get_client_context", lambda: host.browser)
    return host


def run(admin=False, at=None):
    at = at or AppTest.from_string(PAGE.format(admin=admin), default_timeout=30)
    return at.run()


def token_requests(console):  # noqa: F811
    return len(console.calls("GET", API + "apphost/app-auth/"))


def test_sign_in_then_valid_session_without_console(app_host):
    at = run()
    assert not at.exception and [m.value for m in at.markdown] == ["Hello ann"]
    session = at.session_state["kvt_session"]
    assert (session.email, session.is_admin) == (EMAIL, False)
    at.run()
    assert [m.value for m in at.markdown] == ["Hello ann"] and token_requests(app_host.console) == 1


@pytest.mark.parametrize("grant,shown", [
    ("admin", ["Hello ann"]),
    ("token", ["You must have administrative permissions to view this page."]),
])
def test_admin_page(app_host, grant, shown):
    app_host.grant = grant
    at = run(admin=True)
    assert [e.value for e in at.error] + [m.value for m in at.markdown] == shown


def test_expired_session_is_renewed(app_host):
    at = run()
    at.session_state["kvt_session"].expiry_date = ak.datetime(2000, 1, 1)
    old = at.session_state["kvt_session"].access_token
    at.run()
    assert token_requests(app_host.console) == 2 and at.session_state["kvt_session"].access_token != old


def test_no_cookie_redirects_to_log_in(app_host):
    app_host.browser.cookies = {}
    at = run()
    assert [m.value for m in at.markdown] == [
        "<meta http-equiv=\"refresh\" content=\"0; url='/authx/accounts/login/?next=/sales/forecast/v3/'\">",
        "Forwarding to login page.."]
    assert token_requests(app_host.console) == 0


@pytest.mark.parametrize("grant,errors,exceptions", [
    ("empty", ["You do not have permission to use this application. Please contact your admin to request."], []),
    ("other", [], ["Could not get security access token for the app: Access token gives permission to another app"]),
])
def test_refused_tokens_end_the_page(app_host, grant, errors, exceptions):
    app_host.grant = grant
    at = run()
    assert [e.value for e in at.error] == errors and [e.message for e in at.exception] == exceptions
    assert at.markdown == [] and "kvt_session" not in at.session_state


def test_foreign_origin_stops_the_page(app_host):
    app_host.browser.headers = [("Origin", "https://evil.example")]
    at = run()
    assert "Could not locate web socket origin" in at.exception[0].message
    assert token_requests(app_host.console) == 0
