"""The region's cached worker, size and image lists, their defaults and worker look-ups."""
import types

import pytest

from korvantacore.site_control import Region
from worker_support import EMAIL, TEMPLATES, TYPES, WORKERS

LISTS = [("worker_list", WORKERS, 15), ("worker_size_list", TYPES, 30), ("worker_image_list", TEMPLATES, 30)]


def names(workers):
    return [w.name for w in workers]


def templates(api, *entries):
    """The console's images: (url, service type, order) each; order "-" leaves the key out."""
    api.worker_templates = []
    for url, service_type, order in entries:
        api.add_worker_template(url, service_type, **({} if order == "-" else {"order": order}))


def sizes(api, *entries):
    """The console's sizes: (name, default) each."""
    api.worker_types = []
    for name, default in entries:
        api.add_worker_type(name, default=default)


@pytest.mark.parametrize("name, path, age", LISTS)
def test_lists_reload_once_older_than_their_age(region, console, clock, name, path, age):
    getattr(region, name)
    assert console.count("GET", path) == 1
    clock.advance(10)
    getattr(region, name)
    assert console.count("GET", path) == 1
    clock.advance(age - 10)  # exactly the reload age: still fresh
    getattr(region, name)
    assert console.count("GET", path) == 1
    clock.advance(0.5)
    getattr(region, name)
    assert console.count("GET", path) == 2
    assert getattr(region, f"_Region__{name}_last_loaded") == clock.at


@pytest.mark.parametrize("name, path, message", [
    ("worker_list", WORKERS, "List workers: Could not list Workers"),
    ("worker_size_list", TYPES, "Could not load Worker Sizes: Could not get Worker types."),
    ("worker_image_list", TEMPLATES, "Could not load Worker Images: Could not get current available Worker versions. "),
])
def test_failed_reload_keeps_the_cached_list(region, api, console, clock, name, path, message):
    api.add_pod(EMAIL, state="RUNNING")
    before = list(getattr(region, name))
    stamp = getattr(region, f"_Region__{name}_last_loaded")
    clock.advance(31)
    console.inject("GET", path, 500, {"msg": "down"})
    with pytest.raises(ConnectionError) as e:
        getattr(region, name)
    assert str(e.value).startswith(message)
    assert list(getattr(region, f"_Region__{name}")) == before and len(before) > 0
    assert getattr(region, f"_Region__{name}_last_loaded") == stamp
    getattr(region, name)
    assert console.count("GET", path) == 3


def test_worker_list_copies(region, api, clock):
    api.add_pod(EMAIL, state="RUNNING", display_name="Worker-1")
    api.add_pod(EMAIL, state="PENDING", service_type="workspace", display_name="Workspace-2")
    first, second = region.worker_list, region.worker_list
    assert first is not second and first.read_only and second.read_only
    assert all(a is b for a, b in zip(first, second)) and names(first) == ["Worker-1", "Workspace-2"]
    assert type(first).__name__ == "KvtList"
    first.append("mine")
    assert len(region.worker_list) == 2
    region.reload_worker_list()
    again = region.worker_list
    assert names(again) == names(first[:2]) and not any(w is old for w in again for old in first)
    region.reload_worker_list("workspace")
    clock.advance(14)
    assert names(region.worker_list) == ["Workspace-2"]


def test_image_list_is_the_cached_list_sorted_by_order(region, api):
    templates(api, ("a", "cloud_worker", 5), ("b", "cloud_worker", None), ("c", "cloud_worker", 10),
              ("d", "cloud_worker", 5), ("e", "cloud_worker", -1), ("f", "cloud_worker", None),
              ("g", "cloud_worker", -2), ("h", "workspace", "-"))
    images = region.worker_image_list
    assert [i.url for i in images] == ["c", "a", "d", "b", "e", "f", "g", "h"]
    assert images is region.worker_image_list is region._Region__worker_image_list and images.read_only
    sizes_list = region.worker_size_list
    assert sizes_list is not region.worker_size_list and sizes_list.read_only


@pytest.mark.parametrize("order, key", [(None, -1), (7, 7), (2.9, 2), (-3.7, -3), (-1000000, -1000000)])
def test_image_sort_key(order, key):
    assert Region._Region__worker_image_list_sort_key(types.SimpleNamespace(order=order)) == key


def test_default_worker_image(region, api):
    templates(api, ("ws", "workspace", 9), ("low", "cloud_worker", 1), ("first", "cloud_worker", 4),
              ("second", "cloud_worker", 4))
    assert region.get_default_worker_image() == "first"
    assert region.get_default_worker_image("workspace") == "ws"
    with pytest.raises(SystemError) as e:
        region.get_default_worker_image("CLOUD_WORKER")
    assert str(e.value) == (
        "Could not locate a default container image for service type: CLOUD_WORKER. Please contact your admin, and "
        "in the mean time please try explicitly selecting a container image.")
    with pytest.raises(TypeError):
        region.get_default_worker_image(None)


@pytest.mark.parametrize("entries, expected, warned", [
    ([("A", False), ("B", True), ("C", True)], "B", False),
    ([("A", False), ("B", False)], "A", True),
])
def test_default_worker_size(region, api, logs, entries, expected, warned):
    sizes(api, *entries)
    assert region.get_default_worker_size() == expected
    warning = ("Could not retrieve the default cloud worker size since no size was set as default. Will default to "
               "first one.")
    assert (warning in logs.messages("WARNING")) is warned


@pytest.mark.parametrize("call, message", [
    (lambda r: r.get_default_worker_size(),
     "No worker configuration provided, and could not retrieve default worker sizes"),
    (lambda r: r.get_default_worker_image(),
     "No worker configuration provided, and could not retrieve default worker images"),
])
def test_defaults_of_an_empty_region(region, api, call, message):
    api.worker_types, api.worker_templates = [], []
    with pytest.raises(SystemError, match=f"^{message}$"):
        call(region)


def test_get_worker(region, api, console, clock):
    for name in ["x-13", "x-3", "Other"]:
        api.add_pod(EMAIL, state="RUNNING", display_name=name)
    assert region.get_worker("X-13").name == "x-13"
    assert region.get_worker(3).name == "x-13"
    assert region.get_worker("").name == "x-13"
    assert region.get_worker("other").name == "Other"
    assert console.count("GET", WORKERS) == 1
    clock.advance(2)
    assert region.get_worker("missing") is None
    assert console.count("GET", WORKERS) == 1
    api.add_pod(EMAIL, state="RUNNING", display_name="late")
    clock.advance(3)  # five seconds since the load: a miss reloads once
    assert region.get_worker("late").name == "late"
    assert region.get_worker("missing") is None
    assert console.count("GET", WORKERS) == 2


def test_get_worker_on_a_new_region_loads_once(region, api, console):
    assert region.get_worker("anything") is None
    assert console.count("GET", WORKERS) == 1


def test_remove_worker_from_cache(region, api, console, clock):
    for name in ["x-13", "x-3", "X-3"]:
        api.add_pod(EMAIL, state="RUNNING", display_name=name)
    held = region.worker_list
    stamp = region._Region__worker_list_last_loaded
    clock.advance(20)
    region.remove_worker_from_cache("X-3")
    assert names(region._Region__worker_list) == ["x-13"] and len(held) == 3
    assert region._Region__worker_list_last_loaded == stamp and console.count("GET", WORKERS) == 1
    with pytest.raises(TypeError):
        region.remove_worker_from_cache(None)


def test_remove_from_a_list_never_loaded(region, console):
    region.remove_worker_from_cache("x")
    assert region._Region__worker_list == [] and region._Region__worker_list_last_loaded is None
    region.worker_list
    assert console.count("GET", WORKERS) == 1


def test_reload_argument_types(region):
    with pytest.raises(TypeError):
        region.reload_worker_list(1)
    with pytest.raises(TypeError):
        region.reload_worker_size_list("x")
