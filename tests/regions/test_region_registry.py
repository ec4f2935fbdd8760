"""Region registry lists: model prefixes, models, model deployments, app prefixes, apps and app deployment settings."""
import pytest
import requests

from fakes.console_api import API

# property, reload method, console path, age, error prefix, debug line
LISTS = [
    ("model_prefix_list", "reload_model_prefix_list", "modelhost/model-prefixes/", 30,
     "Could not load model prefixes: Could not get model prefix list.", "Reloading model prefixes..."),
    ("model_list", "reload_model_list", "modelhost/models/", 15, "Could not load models: Could not get model list.",
     "Refreshing models."),
    ("model_deployment_list", "reload_model_deployment_list", "modelhost/model-deployments/", 30,
     "Could not load model deployment list: Could not get model deployment list.", "Reloading model deployments..."),
    ("app_prefix_list", "reload_app_prefix_list", "apphost/app-prefixes/", 30,
     "Could not load app prefixes: Could not get app prefix list.", "Refreshing app prefixes."),
    ("app_list", "reload_app_list", "apphost/apps/", 15, "Could not load apps: Could not get app list.",
     "Refreshing apps."),
    ("app_deployment_setting_list", "reload_app_deployment_setting_list", "apphost/app-deployments/", 30,
     "Could not load app deployment setting list: Could not get app deployment setting list.",
     "Reloading app deployment settings..."),
]
IDS = [row[0] for row in LISTS]


@pytest.fixture
def hosting(hosting):
    h = hosting
    h.add_model_prefix("mk", "models")
    h.add_app_prefix("ak", "apps")
    h.add_model_deployment("md")
    h.add_app_deployment("ad")
    h.add_model("churn", "mk")
    h.add_app("my-app", "ak")
    return h


def one_record_of(hosting, prop):
    return {"model_prefix_list": hosting.model_prefixes, "model_list": hosting.models,
            "model_deployment_list": hosting.model_deployments, "app_prefix_list": hosting.app_prefixes,
            "app_list": hosting.apps, "app_deployment_setting_list": hosting.app_deployments}[prop]


@pytest.mark.parametrize("prop, reload, path, age, error, debug", LISTS, ids=IDS)
def test_reads_within_the_age_share_one_request(region, hosting, console, clock, logs, prop, reload, path, age,
                                                error, debug):
    first = getattr(region, prop)
    clock.advance(age)  # an age equal to the constant does not reload
    second = getattr(region, prop)
    assert console.count("GET", API + path) == 1
    assert len(first) == 1 and first is not second and first[0] is second[0]
    assert type(first).__name__ == "KvtList" and first.read_only and second.read_only
    assert getattr(region, f"_Region__{prop}").read_only is False
    assert logs.messages("DEBUG").count(debug) == 1

    first.append("mine")
    assert len(getattr(region, prop)) == 1
    clock.advance(0.001)
    getattr(region, prop)
    assert console.count("GET", API + path) == 2
    getattr(region, reload)()  # explicit reloads always ask
    assert console.count("GET", API + path) == 3
    assert console.last("GET", API + path).query == {}


@pytest.mark.parametrize("prop, reload, path, age, error, debug", LISTS, ids=IDS)
def test_a_refused_reload_keeps_the_list(region, hosting, console, clock, logs, prop, reload, path, age, error,
                                         debug):
    kept = getattr(region, prop)[0]
    console.inject("GET", API + path, 500, {"msg": "down", "details": "maintenance"})
    assert getattr(region, reload)() is None
    assert getattr(region, prop)[0] is kept
    region_errors = [r.getMessage() for r in logs.records if r.name == "korvanta.core.region" and
                     r.levelname == "ERROR"]
    assert len(region_errors) == 1
    assert region_errors[0].startswith(error) and "maintenance" in region_errors[0]


def test_a_refused_first_load_is_not_repeated_within_the_age(region, hosting, console, clock):
    console.inject("GET", API + "modelhost/models/", 500, {"msg": "down"})
    assert region.model_list == [] and region.model_list == []
    assert console.count("GET", API + "modelhost/models/") == 1
    clock.advance(15.5)
    assert len(region.model_list) == 1


def test_a_raising_reload_leaves_the_stamp_set(region, hosting, console, clock):
    kept = region.app_list
    clock.advance(16)
    console.inject("GET", API + "apphost/apps/", close=True)
    with pytest.raises(requests.ConnectionError):
        region.app_list
    assert region.app_list == kept
    assert console.count("GET", API + "apphost/apps/") == 2


def test_a_successful_reply_replaces_the_records(region, hosting, console, clock):
    assert [m.name for m in region.model_list] == ["churn"]
    hosting.models.clear()
    hosting.add_model("fraud", "mk")
    region.reload_model_list()
    assert [m.name for m in region.model_list] == ["fraud"]
    hosting.models.clear()
    region.reload_model_list()
    assert region.model_list == []


def test_a_clock_moved_back_never_reloads(region, hosting, console, clock):
    region.model_prefix_list
    clock.advance(-100)
    region.model_prefix_list
    clock.advance(130)
    region.model_prefix_list
    assert console.count("GET", API + "modelhost/model-prefixes/") == 1
    clock.advance(0.5)
    region.model_prefix_list
    assert console.count("GET", API + "modelhost/model-prefixes/") == 2


@pytest.mark.parametrize("prop", IDS + ["connection_list", "addon_list"])
def test_help_texts(prop):
    from korvantacore.site_control import Region

    doc = getattr(Region, prop).__doc__
    assert doc.split("\n")[0].startswith("Retrieves a ") and "Example:" in doc


def test_list_type():
    from korvantacore.toolbox import KvtList

    items = KvtList([3, 1, 2])
    items.read_only = True
    items.sort()  # the mark never refuses the connection list's in-place sort
    copied = items.copy()
    assert type(copied) is KvtList and copied == [1, 2, 3] and copied is not items and copied.read_only is True
