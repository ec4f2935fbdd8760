import json

import pytest

from korvantacore.site_control import auth, regions
from korvantacore.wire_base import WorkerConfig

LOST = ". Please verify. If the problem persists, try logging out from all regions and re-login to reset region " \
       "configuration."


@pytest.fixture
def three(save_regions):
    """ann and bob on h.example.com, ann on g.example.com; the default is the last saved, ann@g.example.com."""
    save_regions(("ann", "h.example.com", "ann@example.com", True), ("bob", "h.example.com", "bob@example.com", True),
                 ("ann", "g.example.com", "ann@example.com", True))


# ---------------------------------------------------------------- region list


def test_empty_region_list():
    listed = regions.get_region_list()
    assert list(listed) == [] and listed.read_only is True


def test_records_without_refresh_token_are_skipped(save_regions, logs):
    save_regions(("ann", "a.example.com", "ann@example.com", True), ("bob", "b.example.com", "bob@example.com", ""),
                 ("cat", "c.example.com", "cat@example.com", True))
    listed = regions.get_region_list()
    assert [r.key for r in listed] == ["ann@a.example.com", "cat@c.example.com"]
    assert listed[0].url == "https://a.example.com" and listed[0].refresh_token
    assert logs.messages("WARNING") == ["Could not locate refresh token for region: bob@b.example.com"]
    again = regions.get_region_list()
    assert again[0] == listed[0] and again[0] is not listed[0]
    with pytest.raises(TypeError):
        regions.get_region_list(1)


# ---------------------------------------------------------------- region lookup


@pytest.mark.parametrize("key, found", [
    ("ann@h.example.com", "ann@h.example.com"),
    ("https://bob@h.example.com", "bob@h.example.com"),
    ("http://g.example.com", "ann@g.example.com"),
    ("h.example.com", "ann@h.example.com"),  # a bare host: the first saved region on it
])
def test_get_region(three, key, found):
    assert regions.get_region(key).key == found


@pytest.mark.parametrize("key", ["ANN@h.example.com", " ann@h.example.com", "zoe@h.example.com", "h.example",
                                 "ann@"])
def test_get_region_not_found(three, key):
    with pytest.raises(ConnectionError) as e:
        regions.get_region(key)
    assert str(e.value) == f"Could not locate region: {key}{LOST}"


def test_get_region_remembers_its_choice(three, settings):
    first = regions.get_region("bob@h.example.com")
    assert regions.get_region("bob@h.example.com") is first
    assert regions.get_region() is first and regions.get_region("") is first
    assert regions.current_region(1, 2, x=3) is first
    settings.k8s__default_region_key = "ann@g.example.com"
    regions.logout()
    assert regions.current_region() is first and regions.get_region() is first


def test_get_region_without_key_or_default():
    with pytest.raises(SystemError) as e:
        regions.get_region()
    assert str(e.value) == "No region key provided and the default cannot be located. Please consider reconfiguring"
    with pytest.raises(TypeError, match="region_key"):
        regions.get_region(3)


def test_get_region_without_key_uses_default(three):
    assert regions.get_region(None, "extra", x=1).key == "ann@g.example.com"


# ---------------------------------------------------------------- default region


def test_current_region_falls_back_to_default(three, settings):
    settings.k8s__default_region_key = "bob@h.example.com"
    current = regions.current_region()
    assert current.key == "bob@h.example.com"
    assert regions.current_region() is current


def test_dangling_default_key_does_not_log_in(three, settings, monkeypatch):
    settings.k8s__default_region_key = "zoe@h.example.com"
    monkeypatch.setenv("KVT_URL", "http://127.0.0.1:9")
    with pytest.raises(ConnectionError) as e:
        regions.get_default_region()
    assert str(e.value) == f"Could not locate region: zoe@h.example.com{LOST}"


def test_default_region_log_in_failure_is_wrapped():
    with pytest.raises(ConnectionError) as e:
        regions.get_default_region(1, 2, x=3)
    assert str(e.value).startswith(
        "Unable to retrieve the default Korvanta AI region. It appears that no valid login credentials are saved, and "
        "an automatic login via OS environment variables also failed. Please explicitly log in using "
        "'kvt.auth.login()' to troubleshoot.\nError details: Please provide Korvanta AI service URL")
    assert isinstance(e.value.__context__, ValueError)


def test_default_region_logs_in_from_the_environment(console, api, monkeypatch):
    monkeypatch.setenv("KVT_URL", console.url)
    monkeypatch.setenv("KVT_API_TOKEN", console.issue_token("refresh", "ann@example.com"))
    region = regions.get_default_region()
    assert region.key == f"ann@{console.url.split('://')[1]}"
    assert regions.current_region() is not region  # a log-in is not remembered: read again


# ---------------------------------------------------------------- default choice


def test_set_default_region(three, settings, on_disk):
    assert auth.set_default_region is regions.set_default_region
    assert regions.set_default_region("https://h.example.com", "ignored") is True
    assert on_disk()[1] == "ann@h.example.com"
    assert regions.set_default_region("bob@h.example.com") is True
    assert settings.k8s__default_region_key == "bob@h.example.com"


def test_set_default_region_not_found(three, logs, on_disk):
    before = on_disk()
    assert regions.set_default_region("http://zoe@h.example.com") is False
    assert logs.messages("ERROR") == ["Could not locate region: zoe@h.example.com"]
    assert on_disk() == before
    with pytest.raises(TypeError, match="region_key"):
        regions.set_default_region(None)


def test_set_default_region_keeps_the_selected_region(three):
    selected = regions.get_region("bob@h.example.com")
    regions.set_default_region("ann@g.example.com")
    assert regions.get_region() is selected


# ---------------------------------------------------------------- region factory


@pytest.fixture
def selected(three):
    return regions.get_region("bob@h.example.com")


@pytest.mark.parametrize("config", [None, "", {}, WorkerConfig(service_type="workspace"),
                                    {"email": "x@example.com"}, '{"worker_size": "small"}'])
def test_factory_current_region(selected, config):
    assert regions.region_factory(config) is selected


@pytest.mark.parametrize("config, key", [
    ({"url": "https://h.example.com", "username": "bob"}, "bob@h.example.com"),
    ({"service_url": "http://h.example.com"}, "ann@h.example.com"),
    ({"url": "g.example.com", "email": "ann@example.com"}, "ann@g.example.com"),
    ('{"url": "https://g.example.com", "username": "ann", "refresh_token": null}', "ann@g.example.com"),
])
def test_factory_saved_region(three, config, key):
    region = regions.region_factory(config)
    assert region.key == key
    assert regions.get_region() is region


def test_factory_new_region_from_refresh_token(three, tmp_path):
    path = tmp_path / "worker.json"
    path.write_text(json.dumps({"url": "https://new.example.com", "email": "cat.z@example.com",
                                "refresh_token": "rt"}))
    region = regions.region_factory(str(path))
    assert (region.url, region.username, region.email, region.refresh_token) == (
        "https://new.example.com", "cat.z", "cat.z@example.com", "rt")
    assert regions._regions__last_region is None
    assert [r.key for r in regions.get_region_list()] == ["ann@h.example.com", "bob@h.example.com",
                                                          "ann@g.example.com"]


@pytest.mark.parametrize("config, error, message", [
    ({"url": "https://h", "email": ""}, AssertionError, "No email located"),
    ({"url": "https://h", "email": "nobody"}, ValueError, "Invalid email nobody"),
    ({"url": "https://h", "username": "ann", "refresh_token": "rt"}, ValueError,
     "If a refresh token is provided, email must also be provided."),
    ({"url": "https://h", "email": "@example.com", "refresh_token": "rt"}, AssertionError, "No username located"),
    ('["url"]', TypeError, "must be a dict"),
    ({"url": "https://nowhere.example.com"}, ConnectionError, "Could not locate region: nowhere.example.com"),
])
def test_factory_errors(three, config, error, message):
    with pytest.raises(error, match=message):
        regions.region_factory(config)
    assert regions._regions__last_region is None
