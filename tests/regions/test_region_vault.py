"""Region secrets and add-ons: the vault operations and the cached add-on list."""
import gc
import weakref

import pytest

from fakes.console_api import API, NOT_GIVEN

EMAIL = "ann@example.com"
SECRET = "s3cr3t-Value-917"
RETRIEVE, STORE, DELETE = (API + "conn/secret/" + p for p in ("retrieve/", "create-or-update/", "delete/"))
ADD_ONS = API + "externalservice/externalservices/"


@pytest.fixture
def services(api):
    return api.services


def no_line_holds(logs, text):
    return not any(text in line for line in logs.texts())


# ---------------------------------------------------------------- secrets


def test_read_personal_and_shared_secrets(region, services, logs):
    services.add_secret("API_KEY", SECRET, owner=EMAIL, age=4)
    services.add_secret("API_KEY", "shared-value", owner=None, age=NOT_GIVEN)  # no age in the reply
    assert region.get_secret("API_KEY") == (SECRET, 4)
    assert region.get_secret("API_KEY", shared=True) == ("shared-value", -1)
    assert no_line_holds(logs, SECRET)


@pytest.mark.parametrize("shared, text", [(None, "Could not get personal secret."),
                                          (True, "Could not get shared secret.")])
def test_a_refused_read_raises_the_results_text_alone(region, console, shared, text):
    with pytest.raises(ConnectionError) as e:
        region.get_secret("missing", shared=shared)
    assert str(e.value).startswith(text) and "Secret not found" in str(e.value)


def test_a_read_without_a_value(region, console):
    console.inject("POST", RETRIEVE, 200, {"decrypted_key": ""})
    with pytest.raises(ValueError, match="^Could not receive decrypted_key from server"):
        region.get_secret("API_KEY")


@pytest.mark.parametrize("reply, action, line", [
    ({"detail": "cREATED"}, "cREATED", "Created personal secret 'API_KEY'"),
    ({}, "?", "? personal secret 'API_KEY'"),
])
def test_create_or_update_returns_the_consoles_word(region, console, logs, reply, action, line):
    console.inject("POST", STORE, 200, reply)
    assert region.create_or_update_secret("API_KEY", SECRET) == action
    assert line in logs.messages("INFO")
    assert console.last("POST", STORE).form_dict == {"name": "API_KEY", "key": SECRET}
    assert no_line_holds(logs, SECRET)


def test_store_then_delete(region, services, logs):
    region.create_or_update_secret("API_KEY", SECRET)
    assert services.secrets[(EMAIL, "API_KEY")]["value"] == SECRET
    assert region.delete_secret("API_KEY") is None
    assert (EMAIL, "API_KEY") not in services.secrets
    assert "Deleted personal secret 'API_KEY'" in logs.messages("INFO")
    assert no_line_holds(logs, SECRET)


@pytest.mark.parametrize("call, path, text", [
    (lambda r: r.create_or_update_secret("API_KEY", SECRET), STORE, "Could not create or update personal secret."),
    (lambda r: r.delete_secret("API_KEY"), DELETE, "Could not delete personal secret."),
])
def test_refused_writes(region, console, logs, call, path, text):
    console.inject("POST", path, 403, {"msg": "Forbidden", "details": "not yours"})
    with pytest.raises(ConnectionError) as e:
        call(region)
    assert str(e.value).startswith(text) and str(e.value).endswith("\nDetails: not yours")
    assert no_line_holds(logs, SECRET)


@pytest.mark.parametrize("call, param", [
    (lambda r: r.get_secret(1), "name"),
    (lambda r: r.create_or_update_secret("n", None), "key"),
    (lambda r: r.delete_secret(b"n"), "name"),
])
def test_secret_argument_types(region, console, call, param):
    with pytest.raises(TypeError, match=param):
        call(region)
    with pytest.raises(TypeError):
        region.create_or_update_secret("API_KEY")
    assert console.requests == []


# ---------------------------------------------------------------- add-ons


def test_add_on_list_is_cached_and_copied(region, services, console, clock):
    services.add_add_on("my_addon_key")
    services.add_add_on("other", service_type="MLFLOW")
    first = region.addon_list
    clock.advance(10)
    second = region.addon_list
    assert console.count("GET", ADD_ONS) == 1
    assert first is not second and first.read_only and second.read_only
    assert [a for a in first] == [a for a in second] and all(a is b for a, b in zip(first, second))
    assert type(first).__name__ == "KvtList"
    assert [(a.key, type(a.external_service).__name__, a.region is region) for a in first] == [
        ("my_addon_key", "WorkflowService", True), ("other", "ExperimentService", True)]
    first.clear()
    cached = region._Region__addon_list
    assert len(cached) == 2 and cached.read_only is False


@pytest.mark.parametrize("age, requests", [(30, 1), (30.5, 2)])
def test_add_on_age(region, services, console, clock, age, requests):
    region.addon_list
    clock.advance(age)
    region.addon_list
    assert console.count("GET", ADD_ONS) == requests


def test_explicit_reload_restarts_the_age(region, services, console, clock):
    region.addon_list
    clock.advance(20)
    region.reload_addon_list()
    clock.advance(20)
    region.addon_list
    assert console.count("GET", ADD_ONS) == 2


def test_get_and_open(region, services, logs, monkeypatch):
    from korvantacore.cluster_types import AddOn

    first = services.add_add_on("my_addon_key", name="first")
    services.add_add_on("my_addon_key", name="second")
    opened = []
    monkeypatch.setattr(AddOn, "open", lambda self: opened.append(self.name) or "ignored")
    assert region.get_addon("my_addon_key").name == first["name"]
    assert region.get_addon("MY_ADDON_KEY") is None and region.get_addon(" my_addon_key") is None
    assert region.open_addon("my_addon_key") is None and opened == ["first"]
    assert region.open_addon("nope") is None and opened == ["first"]
    assert "Could not locate Addon nope" in logs.messages("WARNING")


def test_add_on_open_uses_a_browser(monkeypatch):
    import webbrowser

    from korvantacore.cluster_types import AddOn, WorkflowService

    seen = []
    monkeypatch.setattr(webbrowser, "open", lambda url: seen.append(url) or True)
    assert AddOn(external_service=WorkflowService(key="k", name="n", url="https://k.example.com")).open() is True
    assert AddOn(external_service=WorkflowService(key="k", name="n")).open() is False
    assert seen == ["https://k.example.com"]


def test_a_failing_console_raises_on_every_read_until_it_recovers(region, services, console, clock):
    services.add_add_on("a")
    console.inject("GET", ADD_ONS, 500, {"msg": "down"}, times=3)
    for read in (lambda: region.addon_list, lambda: region.get_addon("a"), lambda: region.open_addon("a")):
        with pytest.raises(ConnectionError, match="^Could not load Add-ons: Could not get add-ons list."):
            read()
    assert region._Region__addon_list_last_loaded is None
    assert [a.key for a in region.addon_list] == ["a"]
    assert console.count("GET", ADD_ONS) == 4


def test_an_empty_list_is_cached(region, console, logs):
    assert region.addon_list == [] and region.get_addon("a") is None
    region.open_addon("a")
    assert console.count("GET", ADD_ONS) == 1


def test_a_dropped_region_is_collected(console, services):
    from korvantacore.site_control import Region

    region = Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL),
                    console.issue_token("access", EMAIL))
    services.add_add_on("a")
    add_on = region.addon_list[0]
    gone = weakref.ref(region)
    del region
    gc.collect()
    assert gone() is None and add_on.region is None


@pytest.mark.parametrize("call", [lambda r: r.get_addon(None), lambda r: r.open_addon(1)])
def test_add_on_key_type(region, console, call):
    with pytest.raises(TypeError, match="key"):
        call(region)
    assert console.requests == []
