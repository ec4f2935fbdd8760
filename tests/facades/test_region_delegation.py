"""The facades over real regions on the fake console: secrets, add-ons and the
notification app's token."""
import json

import pytest

from facades.standins import StandInRegions
from fakes.console import NOTIFY_PATH, add_notify_app, console  # noqa: F401
from fakes.console_api import API, ConsoleAPI

EMAIL = "ann@example.com"


@pytest.fixture
def api(console):
    a = ConsoleAPI(console)
    a.add_user(EMAIL, "S3cret-pass")
    return a


@pytest.fixture
def region(console, api):
    from korvantacore.site_control import Region

    return Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL), console.issue_token("access", EMAIL))


@pytest.fixture
def session(region):
    s = StandInRegions()
    s.default = s.current = region
    return s


def test_vault_round_trip(region, session, api, monkeypatch):
    import korvantacore.secret_store as ss

    monkeypatch.setattr(ss, "regions", session)
    assert ss.vault.create_or_update_secret("API_KEY", "v-1") is None
    assert ss.vault.get_secret("API_KEY") == ("v-1", 0)
    api.services.add_secret("TEAM", "shared-v", owner=None, age=3)
    assert ss.vault.get_secret("TEAM", True) == ("shared-v", 3)
    ss.vault.delete_secret("API_KEY")
    with pytest.raises(ConnectionError, match="Could not get personal secret"):
        ss.vault.get_secret("API_KEY")


def test_addons_on_a_region(region, session, api, monkeypatch):
    import korvantacore.extras_kit as ek

    monkeypatch.setattr(ek, "regions", session)
    api.services.add_add_on("grafana", token="g-token")
    [entry] = ek.addons.get_list()
    assert ek.addons.get_session_token(addon=entry) == "g-token"
    with pytest.raises(ValueError, match="^One of url, key or addon must be provided.$"):
        ek.addons.get_session_token()


def test_notification_with_a_regions_app_token(region, session, api, console, monkeypatch):
    import korvantacore.alert_kit as ak
    from fakes.console_api import HostingAPI

    HostingAPI(api)
    add_notify_app(console, app_id=9)
    monkeypatch.setattr(ak, "regions", session)
    monkeypatch.setenv("KVT_USER_EMAIL", EMAIL)
    token = ak.notify.send(title="T", raise_on_error=True)
    assert token.startswith("app_id-9-")
    post = console.last("POST", NOTIFY_PATH)
    assert post.header("Authorization") == f"Bearer {token}"
    assert json.loads(post.body) == {"recipients": EMAIL, "title": "T"}
    assert console.last("GET", API + "apphost/app-auth/").form_dict["app_id"] == "9"
