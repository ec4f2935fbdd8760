import pytest

from fakes.console import REFRESH_PATH
from korvantacore.site_control import Region, auth, regions

EMAIL, PASSWORD = "ann@example.com", "S3cret-pass"

AUTH_NAMES = ["set_default_region", "login", "logout", "auto_login", "change_password", "get_workspace_credentials",
              "get_access_token", "get_refresh_token", "get_refresh_and_access_token"]

LISTS = ["addon", "worker", "model_prefix", "model_deployment", "model", "app_prefix", "app_deployment_setting",
         "app", "connection", "worker_size", "worker_image"]


class MyRegions(regions):
    pass


# ---------------------------------------------------------------- facades


@pytest.mark.parametrize("cls, name", [(regions, "regions"), (auth, "auth"), (MyRegions, "MyRegions")])
def test_facades_refuse_instances(cls, name):
    with pytest.raises(SystemError) as e:
        cls()
    assert str(e.value) == (f"{name} class cannot be instantiated. Please call methods directly, e.g. "
                            f"{name}.some_method()")


def test_facade_constructor_argument_error():
    with pytest.raises(TypeError):
        regions(1)


def test_auth_offers_the_very_regions_operations():
    for name in AUTH_NAMES:
        assert getattr(auth, name) is getattr(regions, name), name
    own = [k for k in vars(auth) if not k.startswith("__")]
    assert own == AUTH_NAMES
    for name in ["current_region", "get_region", "get_region_list", "get_default_region", "region_factory",
                 "running_on_a_worker", "create_worker", "run_task"]:
        assert not hasattr(auth, name)


# ---------------------------------------------------------------- construction and identity


def test_new_region_state(console, api):
    a = Region(console.url, EMAIL, "ann", "r-token", "a-token")
    b = Region(console.url, EMAIL, "ann", "r-token", "a-token")
    fields = list(vars(a))
    assert fields[:6] == ["url", "email", "username", "refresh_token", "_access_token", "_console_client"]
    for name in LISTS:
        assert getattr(a, f"_Region__{name}_list") == [] and getattr(a, f"_Region__{name}_list_last_loaded") is None
        assert getattr(a, f"_Region__{name}_list") is not getattr(b, f"_Region__{name}_list")
    assert a._Region__worker_list is not a._Region__addon_list
    assert a == b and a.console_client is not b.console_client
    assert a.console_client is a.console_client and a._get_k8s_region() is a.console_client.region
    config = a._get_k8s_region().k8s_config
    assert (config.host_url, config.refresh_token, config.email, config.access_token) == (
        console.url, "r-token", EMAIL, "a-token")
    assert console.requests == []


@pytest.mark.parametrize("args", [(None,), (1,), ("u", 1), ("u", None, b"x"), ("u", None, None, 2),
                                  ("u", None, None, None, 3)])
def test_constructor_types(args):
    with pytest.raises(TypeError):
        Region(*args)


@pytest.mark.parametrize("url, host", [
    ("https://h.example.com", "h.example.com"),
    ("http://h.example.com", "h.example.com"),
    ("h.example.com", "h.example.com"),
    ("https://h.example.com:8443/base/", "h.example.com:8443/base/"),
    ("", ""),
])
def test_host_and_key(url, host):
    r = Region(url, username="ann")
    assert (r.host_dns, r.key) == (host, f"ann@{host}")
    assert Region(url).key == f"None@{host}"


@pytest.mark.parametrize("other, equal", [
    (Region("http://h", "x@example.com", "ann", "t1"), True),
    (Region("h", None, "ann"), True),
    (Region("https://h", EMAIL, "bob"), False),
    (Region("https://g", EMAIL, "ann"), False),
])
def test_equality(other, equal):
    region = Region("https://h", EMAIL, "ann", "t0")
    assert (region == other) is equal and (region != other) is not equal


@pytest.mark.parametrize("other", [None, "ann@h", 1])
def test_equality_with_other_kinds_raises(other):
    region = Region("https://h", EMAIL, "ann")
    with pytest.raises(AttributeError, match="^Not comparing to a region object$"):
        region == other
    with pytest.raises(AttributeError):
        region != other


def test_regions_are_unhashable():
    with pytest.raises(TypeError):
        {Region("https://h", EMAIL, "ann")}


def test_text_forms(settings):
    a = Region("https://h.example.com", EMAIL, "ann")
    b = Region("https://h.example.com", None, None)
    assert a.get_csv_header() == "key,url,username,email,is_default"
    assert str(a) == "ann@h.example.com,https://h.example.com,ann,ann@example.com,False"
    assert str(b) == "None@h.example.com,https://h.example.com,None,None,False"
    a.set_default()
    assert str(a).endswith(",True") and str(b).endswith(",False")
    assert repr(a) == ("key: ann@h.example.com\nurl: https://h.example.com\nusername: ann\nemail: ann@example.com\n"
                       "is_default: True")


def test_line_breaks_and_commas(logs):
    broken = Region("https://h", "a\nb@example.com", "x\ry")
    assert str(broken) == "x y@h,https://h,x y,a b@example.com,False"
    assert repr(broken).splitlines()[2] == "username: x y"
    comma = Region("https://h", "a,b@example.com", "ann")
    assert repr(comma) == str(comma)
    assert len(logs.messages("WARNING")) == 1


def test_default_flag_and_set_default(settings, logs, on_disk):
    a, b = Region("https://h", EMAIL, "ann"), Region("https://h", EMAIL, "bob")
    assert not a.is_default
    assert a.set_default() is None
    assert a.is_default and not b.is_default
    assert on_disk()[1] == "ann@h"
    assert "Changed default region to: ann@h" in logs.messages("INFO")
    settings.k8s__default_region_key = "bob@h"
    assert b.is_default and not a.is_default


# ---------------------------------------------------------------- tokens and account


@pytest.fixture
def region(console, api):
    return Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL))


@pytest.mark.parametrize("lifetime, reused", [(31, True), (29, False), (-10, False)])
def test_given_token_reuse(region, console, logs, lifetime, reused):
    token = console.issue_token("access", EMAIL, lifetime=lifetime)
    got = region.get_access_token(token)
    assert (got == token) is reused
    assert console.count("POST", REFRESH_PATH) == (0 if reused else 1)
    assert logs.messages("ERROR") == []


@pytest.mark.parametrize("token", [None, ""])
def test_no_given_token(region, console, token):
    got = region.get_access_token(token)
    assert got in console.issued and console.count("POST", REFRESH_PATH) == 1
    assert region.get_access_token() == got  # cached by the token manager
    assert console.count("POST", REFRESH_PATH) == 1


def test_unparsable_token_is_replaced(region, console, logs):
    got = region.get_access_token("not.a-jwt-secret")
    assert got in console.issued
    errors = logs.messages("ERROR")
    assert len(errors) == 1 and "not.a-jwt-secret" not in errors[0]


def test_token_type_checked(region):
    with pytest.raises(TypeError, match="token"):
        region.get_access_token(5)


def test_refresh_and_access_token(console, api):
    region = Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL))
    refresh, access = region.get_refresh_and_access_token()
    assert refresh == region.refresh_token and access in console.issued
    assert region.get_refresh_token() == refresh
    assert console.count("POST", REFRESH_PATH) == 2


@pytest.fixture
def password_region(console, api):
    region = Region(console.url, EMAIL, "ann", access_token=console.issue_token("access", EMAIL))
    return region


def test_change_password(password_region, console, logs):
    assert password_region.change_password(PASSWORD, "N3w-password") is None
    assert console.users[EMAIL].password == "N3w-password"
    assert "Changed password" in logs.messages("INFO")


def test_weak_new_password_is_refused_locally(password_region, console):
    console.clear()
    with pytest.raises(ValueError, match="at least 8"):
        password_region.change_password(PASSWORD, "short")
    assert console.requests == []


def test_refused_password_change(password_region):
    with pytest.raises(SystemError) as e:
        password_region.change_password("Wr0ng-old-pass", "N3w-password")
    assert "Old password is not correct" in str(e.value)


def test_groups_and_workspace_credentials(password_region, api):
    api.workspace_credentials["wn-7"] = {"username": "ws", "password": "pw"}
    assert password_region.get_groups() == ["data-science"]
    assert tuple(password_region.get_workspace_credentials("wn-7")) == ("ws", "pw")
    with pytest.raises(TypeError, match="instance_id"):
        password_region.get_workspace_credentials(None)


class _Result:
    def __init__(self, success, msgs=""):
        self.success, self.msgs = success, msgs


def test_ai_assistants(password_region, monkeypatch, logs):
    asked = []
    client = password_region.console_client

    def fake(include_custom_tokens=True):
        asked.append(include_custom_tokens)
        return [{"key": "a", "custom_token": "removed"}], _Result(True)

    monkeypatch.setattr(client, "get_ai_assistants", fake, raising=False)
    assert password_region.get_ai_assistants() == [{"key": "a", "custom_token": "removed"}]
    password_region.get_ai_assistants(False)
    assert asked == [True, False]
    assert "Getting AI Assistants list" in logs.messages("DEBUG")
    monkeypatch.setattr(client, "get_ai_assistants", lambda flag: (None, _Result(False, "Denied")), raising=False)
    with pytest.raises(ConnectionError, match="^Could not get AI Assistants list: Denied$"):
        password_region.get_ai_assistants()
