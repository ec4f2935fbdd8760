import socket

import pytest

from fakes.console import AUTH_PATH
from korvantacore.site_control import Region, auth, regions
from korvantacore.toolbox import UnauthorizedError

EMAIL, OTHER_EMAIL, PASSWORD = "ann@example.com", "bob@example.com", "S3cret-pass"

CLUSTER = "/console/api/central/clusterdefinition/"


def dead_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def on_k8s(monkeypatch, runtime, url):
    """The runtime context of a pod whose first region host is the address of `url`."""
    protocol, host = url.split("://")
    monkeypatch.setattr(runtime, "is_k8s", True)
    monkeypatch.setattr(runtime, "k8s_host_list", [host])
    monkeypatch.setenv("KVT_PRIMARY_PROTOCOL", protocol)


@pytest.fixture
def in_worker(monkeypatch, fresh_process, console, api):
    on_k8s(monkeypatch, fresh_process, console.url)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-0001")
    monkeypatch.setenv("KVT_USER_EMAIL", EMAIL)
    monkeypatch.setattr(fresh_process, "refresh_token", console.issue_token("refresh", EMAIL))
    return fresh_process


# ---------------------------------------------------------------- address and token choice


@pytest.mark.parametrize("arg, env, k8s", [("good", "dead", "dead"), ("", "good", "dead"), (None, None, "good")])
def test_address_precedence(monkeypatch, fresh_process, console, api, arg, env, k8s):
    pick = {"good": console.url, "dead": dead_url(), None: None, "": ""}
    if pick[env]:
        monkeypatch.setenv("KVT_URL", pick[env])
    on_k8s(monkeypatch, fresh_process, pick[k8s])
    region = regions.login(url=pick[arg], token=console.issue_token("access", EMAIL), save_config=False)
    assert region.url == console.url
    assert console.count("GET", CLUSTER) == 1


def test_no_address():
    with pytest.raises(ValueError) as e:
        regions.login(token="x")
    assert str(e.value) == ("Please provide Korvanta AI service URL using the 'url' param, e.g. "
                            "https://console.example.com or define an OS environment variable using 'KVT_URL'.")


@pytest.mark.parametrize("args, env, expect_refresh, expect_access", [
    ({"refresh_token": "R", "token": "A"}, {}, "R", None),
    ({"access_token": "R"}, {}, "R", None),  # a refresh token given as access token is used as one
    ({"refresh_token": "A"}, {}, None, "A"),
    ({"token": "A"}, {}, None, "A"),
    ({"refresh_token": "", "token": "A"}, {"KVT_TOKEN": "R2"}, "", "A"),  # an argument wins over the environment
    ({}, {"KVT_TOKEN": "R", "KVT_API_TOKEN": "A"}, "R", None),
    ({}, {"KVT_API_TOKEN": "A"}, None, "A"),
])
def test_token_choice(monkeypatch, console, api, args, env, expect_refresh, expect_access):
    tokens = {"R": console.issue_token("refresh", EMAIL), "R2": console.issue_token("refresh", EMAIL),
              "A": console.issue_token("access", EMAIL), "": ""}
    for name, value in env.items():
        monkeypatch.setenv(name, tokens[value])
    region = regions.login(url=console.url, save_config=False, **{k: tokens[v] for k, v in args.items()})
    assert region.refresh_token == (None if expect_refresh is None else tokens[expect_refresh])
    assert region._access_token == (None if expect_access is None else tokens[expect_access])
    assert (region.username, region.email) == ("ann", EMAIL)


def test_password_login(console, api):
    api.add_user("otp@example.com", PASSWORD, otp="123456", username="otto")
    region = regions.login(url=console.url, email="otp@example.com", password=PASSWORD, one_time_password="123456",
                           token="ignored", save_config=False)
    form = console.last("POST", AUTH_PATH).form_dict
    assert form == {"email": "otp@example.com", "password": PASSWORD, "otp_code": "123456"}
    assert region.username == "otto"
    assert region.refresh_token in console.issued and region._access_token in console.issued


@pytest.mark.parametrize("kwargs, message", [
    ({"one_time_password": "123456", "token": "t"}, "You cannot use one-time password without the actual password."),
    ({"password": "", "one_time_password": "1"}, "You cannot use one-time password without the actual password."),
    ({}, "A password, token or KVT_TOKEN OS environment variable must be defined to login (authenticate)."),
])
def test_refused_before_any_request(console, kwargs, message):
    with pytest.raises(ValueError) as e:
        regions.login(url=console.url, **kwargs)
    assert str(e.value) == message
    assert console.requests == []


def test_undecodable_token(console):
    with pytest.raises(ValueError) as e:
        regions.login(url=console.url, token="not-a-jwt")
    assert str(e.value).startswith("Could not parse the token provided. ")
    assert e.value.__cause__ is not None


@pytest.mark.parametrize("name", ["url", "email", "password", "one_time_password", "refresh_token", "access_token",
                                  "token"])
def test_text_arguments_checked(name):
    with pytest.raises(TypeError, match=name):
        regions.login(**{name: 1})


def test_expired_token_warns_and_goes_on(console, api, logs):
    with pytest.raises(ConnectionError):
        regions.login(url=console.url, token=console.issue_token("access", EMAIL, lifetime=-60))
    assert ("The provided token expired according to your system clock and authentication will most likely fail "
            "with Korvanta AI control plane.") in logs.messages("WARNING")
    assert console.count("GET", CLUSTER) == 1


def test_email_of_token_wins(console, api, logs):
    token = console.issue_token("access", EMAIL)
    region = regions.login(url=console.url, email=OTHER_EMAIL, token=token, save_config=False)
    assert region.email == EMAIL
    assert logs.messages("WARNING") == [
        f"The email address you provided '{OTHER_EMAIL}' does not match the owner of the token's email address "
        f"'{EMAIL}'. Overriding to use '{EMAIL}'. Tip: You can skip using an email address when authenticating "
        "with a token."]
    logs.records.clear()
    regions.login(url=console.url, token=token, save_config=False)
    assert logs.messages("WARNING") == []


def test_secrets_stay_out_of_the_log(console, api, logs):
    regions.login(url=console.url, email=EMAIL, password=PASSWORD, save_password=True)
    written = "\n".join(logs.texts())
    assert PASSWORD not in written
    assert not any(token in written for token in console.issued)


# ---------------------------------------------------------------- saved log-ins


def test_saved_login_becomes_default(console, api, on_disk, settings):
    region = regions.login(url=console.url, email=EMAIL, password=PASSWORD)
    host = console.url.split("://")[1]
    assert region.key == f"ann@{host}"
    assert on_disk() == ([(f"ann@{host}", EMAIL, True)], f"ann@{host}")
    (config,) = settings.get_k8s_config_list()
    assert (config.region_name, config.cluster_name) == ("local-1", "test-cluster")


def test_save_config_false_leaves_file_untouched(console, api, file_bytes, save_regions):
    assert regions.login(url=console.url, email=EMAIL, password=PASSWORD, save_config=False).username == "ann"
    assert file_bytes() is None
    save_regions(("zoe", "other.example.com", "zoe@example.com", True))
    before = file_bytes()
    regions.login(url=console.url, email=EMAIL, password=PASSWORD, save_config=False)
    assert file_bytes() == before


def test_relogin_merges(console, api, on_disk):
    host = console.url.split("://")[1]
    first = regions.login(url=console.url, email=EMAIL, password=PASSWORD)
    regions.login(url=console.url, email=OTHER_EMAIL, password=PASSWORD)
    again = regions.login(url=console.url, email=EMAIL, password=PASSWORD)
    records, default = on_disk()
    assert [r[0] for r in records] == [f"ann@{host}", f"bob@{host}"]
    assert default == f"bob@{host}"
    assert again.refresh_token != first.refresh_token
    assert regions.get_region(f"ann@{host}").refresh_token == again.refresh_token


def test_saved_password_is_not_clear_text(console, api, settings):
    regions.login(url=console.url, email=EMAIL, password=PASSWORD, save_password=True)
    text = (settings.home / ".korvanta" / "core.conf").read_text()
    assert PASSWORD not in text
    (config,) = settings.get_k8s_config_list()
    assert config.password_in_plain_text == PASSWORD
    assert (settings.home / ".korvanta" / ".password.key").stat().st_mode & 0o077 == 0


def test_token_login_keeps_no_password(console, api, settings):
    regions.login(url=console.url, token=console.issue_token("refresh", EMAIL), password=None, save_password=True)
    (config,) = settings.get_k8s_config_list()
    assert config.password_in_plain_text is None


def _answer_without_username(console):
    def answer(req):
        email = req.form_dict["email"]
        return 200, {"access": console.issue_token("access", email), "refresh": console.issue_token("refresh", email)}

    console.route("POST", AUTH_PATH)(answer)


@pytest.mark.parametrize("failure", ["cluster definition", "connection dropped", "no username", "wrong password"])
def test_failed_login_changes_nothing(console, api, save_regions, file_bytes, failure):
    save_regions(("zoe", "other.example.com", "zoe@example.com", True))
    before = file_bytes()
    password = PASSWORD
    if failure == "cluster definition":
        console.inject("GET", CLUSTER, 500, {"msg": "down"})
        expected = (ConnectionError, "Could not connect to Korvanta AI region. ")
    elif failure == "connection dropped":
        console.inject("GET", CLUSTER, close=True)
        expected = (ConnectionError, "Could not connect to Korvanta AI region. ")
    elif failure == "no username":
        _answer_without_username(console)
        expected = (AssertionError, "Could not locate username for region: ")
    else:
        password = "Wr0ng-password"
        expected = (UnauthorizedError, "Unable to get access token for ")
    with pytest.raises(expected[0]) as e:
        regions.login(url=console.url, email=EMAIL, password=password)
    assert str(e.value).startswith(expected[1])
    assert file_bytes() == before


def test_access_token_login_is_not_saved(console, api, file_bytes, logs):
    region = regions.login(url=console.url, token=console.issue_token("access", EMAIL))
    assert region.refresh_token is None
    assert file_bytes() is None
    host = console.url.split("://")[1]
    assert logs.messages("WARNING") == [
        f"The log-in to region ann@{host} is not saved: it has no refresh token. Log in with a password or a "
        "refresh token to keep it."]


def test_auth_login_is_regions_login(console, api):
    assert auth.login is regions.login
    region = auth.login(console.url, None, None, None, None, None, console.issue_token("access", EMAIL))
    assert isinstance(region, Region)


# ---------------------------------------------------------------- automatic log-in


def test_auto_login_outside_a_worker():
    with pytest.raises(AssertionError, match="^This code must run in a worker$"):
        regions.auto_login()


def test_auto_login_without_host(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    with pytest.raises(AssertionError, match="^Could not locate K8s host url$"):
        regions.auto_login()


def test_auto_login_saves_the_worker_user(in_worker, console, on_disk, logs):
    host = console.url.split("://")[1]
    region = regions.auto_login()
    assert region.key == f"ann@{host}"
    assert region.refresh_token == in_worker.refresh_token
    assert on_disk() == ([(f"ann@{host}", EMAIL, True)], f"ann@{host}")
    assert f"Logging in to: {console.url} for user: ann with refresh token .." in logs.messages("INFO")
    assert console.requests == []
    assert regions.current_region() is region


def test_auto_login_without_refresh_token_saves_nothing(monkeypatch, in_worker, file_bytes, console, logs):
    monkeypatch.setattr(in_worker, "refresh_token", None)
    with pytest.raises(AssertionError, match="no refresh token"):
        regions.auto_login()
    assert file_bytes() is None
    assert f"Logging in to: {console.url} for user: ann with refresh token ..??" in logs.messages("INFO")


def test_auto_login_with_a_saved_region(in_worker, save_regions, file_bytes, logs):
    save_regions(("zoe", "other.example.com", "zoe@example.com", True))
    before = file_bytes()
    region = regions.auto_login()
    assert region.key == "zoe@other.example.com"
    assert file_bytes() == before
    assert "There is already a logged-in region, skipping to auto-login" in logs.messages("DEBUG")
