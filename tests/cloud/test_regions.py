import getpass
import textwrap
import hashlib
import threading
import uuid

import pytest

import korvantacore.fleet_model as fm
from korvantacore.cluster_types import K8sConfig
from korvantacore.fleet_model import CloudRegion, CloudRegions, K8sRegion, LocalRegion


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Config:
    """A control-plane configuration with settable answers."""

    def __init__(self, host_dns="console.example.com", username="ann", key="ann@console.example.com",
                 hash_text="k8s-ann@console.example.com", hash_key=None, region_name=None):
        self.host_dns = host_dns
        self._username = username
        self.key = key
        self.hash_text = hash_text
        self.hash_key = md5(hash_text) if hash_key is None else hash_key
        self.region_name = region_name

    @property
    def username(self):
        if isinstance(self._username, BaseException):
            raise self._username
        return self._username


@pytest.fixture
def region_list(monkeypatch):
    """Installs a process-wide region list for one test."""
    monkeypatch.setattr(CloudRegions, "_region_list", None)

    def install(regions):
        monkeypatch.setattr(CloudRegions, "_region_list", regions)
        return regions

    return install


# ---------------------------------------------------------------- identity


@pytest.mark.parametrize(
    "cloud, name", [("AWS", "us-east-1"), ("local", "local"), ("k8s", "Zürich-süd"), ("", "")]
)
def test_hash_key_and_uuid_follow_cloud_and_name(cloud, name):
    region = CloudRegion(cloud, name, "long", "short")
    digest = md5(f"{cloud}-{name}")
    assert region.hash_text == f"{cloud}-{name}"
    assert region.hash_key == digest
    assert region.uuid == str(uuid.UUID(digest))
    other_names = CloudRegion(cloud, name, "other long", "other short")
    assert (other_names.hash_key, other_names.uuid) == (region.hash_key, region.uuid)


def test_local_region():
    region = LocalRegion()
    assert (region.cloud, region.name, region.long_name, region.short_name) == (
        "local", "local", "Local File System", "Local")
    assert region.k8s_config is None
    assert (region.is_local, region.is_k8s, str(region)) == (True, False, "Local File System")
    assert region.hash_key == md5("local-local")
    assert region.to_dict() == {"cloud": "local", "name": "local", "long_name": "Local File System",
                                "short_name": "Local"}
    with pytest.raises(NotImplementedError) as err:
        region.key
    assert str(err.value) == ""


@pytest.mark.parametrize(
    "args, bad", [((None, "n", "l", "s"), "cloud"), (("c", 1, "l", "s"), "name"), (("c", "n", b"l", "s"), "long_name"),
                  (("c", "n", "l", type("S", (str,), {})("s")), "short_name")]
)
def test_region_constructor_takes_texts_only(args, bad):
    with pytest.raises(TypeError, match=f"'{bad}' must be str"):
        CloudRegion(*args)


@pytest.mark.parametrize(
    "other, equal",
    [
        (CloudRegion("local", "local", "x", "y"), True),
        (LocalRegion(), True),
        (CloudRegion("LOCAL", "local", "x", "y"), False),
        (CloudRegion("local", "Local", "x", "y"), False),
        ("local-local", False),
        (None, False),
        (7, False),
    ],
)
def test_equality_by_cloud_and_name(other, equal):
    assert (LocalRegion() == other) is equal
    assert (LocalRegion() != other) is not equal


def test_regions_are_unhashable():
    for region in (CloudRegion("a", "b", "c", "d"), LocalRegion(), K8sRegion(Config())):
        with pytest.raises(TypeError):
            hash(region)
        with pytest.raises(TypeError):
            {region}


# ---------------------------------------------------------------- map forms


def test_plain_map_round_trip_and_local_map():
    local_back = CloudRegion.from_dict(LocalRegion().to_dict())
    assert type(local_back) is CloudRegion and local_back.is_local is False
    assert local_back == LocalRegion() and local_back.uuid == LocalRegion().uuid
    assert CloudRegion.from_dict({"cloud": "K8S", "name": 7, "long_name": "l", "short_name": "s"}).name == "7"


@pytest.mark.parametrize(
    "d, missing",
    [({"name": "n"}, "cloud"), ({"cloud": "c", "name": "n", "long_name": "l"}, "short_name"),
     ({"cloud": "k8s", "name": "n", "long_name": "l", "short_name": "s"}, "k8s_config")],
)
def test_from_dict_missing_key(d, missing):
    with pytest.raises(KeyError) as err:
        CloudRegion.from_dict(d)
    assert err.value.args == (missing,)


def test_from_dict_refuses_other_than_a_dict():
    with pytest.raises(TypeError, match="'d'"):
        CloudRegion.from_dict([("cloud", "x")])
    with pytest.raises(TypeError, match="'d'"):
        K8sRegion.from_dict(None)


def test_k8s_map_round_trip_takes_names_from_the_configuration():
    config = K8sConfig(host_url="https://console.one", username="ann", email="a@x", region_name="eu")
    region = K8sRegion(config, "eu")
    d = region.to_dict()
    assert list(d) == ["cloud", "name", "long_name", "short_name", "k8s_config"]
    d.update(long_name="Other", short_name="O")
    back = CloudRegion.from_dict(d)
    assert type(back) is K8sRegion
    assert (back.name, back.long_name, back.short_name) == ("eu", "console.one", "console.one")
    assert back.k8s_config == config and back.hash_key == region.hash_key
    assert back.to_dict()["long_name"] == "console.one"
    d["name"] = ""
    assert K8sRegion.from_dict(d).name == "k8s"


# ---------------------------------------------------------------- Kubernetes regions


@pytest.mark.parametrize(
    "names, expected_name",
    [((), "k8s"), (("",), "k8s"), ((None,), "k8s"), (("eu-1", "Long", "Short"), "eu-1")],
)
def test_k8s_region_names(names, expected_name):
    config = Config(host_dns="console.one")
    region = K8sRegion(config, *names)
    assert (region.cloud, region.name, region.long_name, region.short_name) == (
        "k8s", expected_name, "console.one", "console.one")
    assert region.k8s_config is config
    assert (region.is_k8s, region.is_local) == (True, False)
    assert list(vars(region)) == ["cloud", "name", "long_name", "short_name", "k8s_config"]


@pytest.mark.parametrize(
    "kwargs, config, bad",
    [({"name": 1}, Config(), "name"), ({"long_name": b"x"}, Config(), "long_name"),
     ({"short_name": 2.0}, Config(), "short_name"), ({}, Config(host_dns=None), "long_name"),
     ({"long_name": "L"}, Config(host_dns=5), "host_dns")],
)
def test_k8s_region_refusals(kwargs, config, bad):
    with pytest.raises(TypeError, match=f"'{bad}' must be str"):
        K8sRegion(config, **kwargs)


def test_k8s_identity_follows_the_shared_configuration():
    config = Config(hash_key="0123456789abcdef0123456789abcdef")
    a, b = K8sRegion(config, "a"), K8sRegion(config, "b")
    assert (a.key, a.hash_text, a.hash_key, a.uuid) == (b.key, b.hash_text, b.hash_key, b.uuid)
    assert a.uuid == "01234567-89ab-cdef-0123-456789abcdef"
    config.key, config.hash_text = "bob@console.example.com", None
    assert (a.key, a.hash_text) == ("bob@console.example.com", None)
    config.hash_key = 12
    with pytest.raises(TypeError, match="str"):
        a.hash_key
    config.hash_key = "not hex"
    with pytest.raises(ValueError):
        a.uuid


def test_two_installations_with_unnamed_regions_are_equal_but_keyed_apart():
    one = K8sRegion(K8sConfig(host_url="https://one.example", username="ann"))
    two = K8sRegion(K8sConfig(host_url="https://two.example", username="ann"))
    assert one == two
    assert one.hash_key != two.hash_key and one.uuid != two.uuid


@pytest.mark.parametrize(
    "answer, expected, line",
    [
        ("ann", "ann", False),
        (None, None, False),
        (RuntimeError("no user"), "OS", "no user"),
        (42, "OS", "str"),
    ],
)
def test_k8s_username(answer, expected, line, capsys, monkeypatch):
    monkeypatch.setattr(getpass, "getuser", lambda: "os-user")
    region = K8sRegion(Config(username=answer))
    assert region.username == ("os-user" if expected == "OS" else expected)
    out = capsys.readouterr().out
    if line:
        assert out.startswith("ERROR: Could not get user name from k8s_config. Err: ") and line in out
        assert out.count("\n") == 1
    else:
        assert out == ""


def test_k8s_username_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        K8sRegion(Config(username=KeyboardInterrupt())).username


def test_os_username_fallback(monkeypatch):
    monkeypatch.setattr(getpass, "getuser", lambda: "someone")
    assert LocalRegion().username == "someone"

    def fail():
        raise OSError("no user")

    monkeypatch.setattr(getpass, "getuser", fail)
    assert LocalRegion().username == "korvanta_ai"
    monkeypatch.setattr(getpass, "getuser", lambda: 3)
    assert CloudRegion("a", "b", "c", "d").username == "korvanta_ai"


def test_k8s_text_form():
    assert str(K8sRegion(Config(host_dns="h.example", username="ann"))) == "ann@h.example"


# ---------------------------------------------------------------- region list


def k8s(name, host="console.example.com", user="ann"):
    return K8sRegion(Config(host_dns=host, hash_text=f"k8s-{user}@{host}"), name)


def test_find_ignores_case_and_returns_the_listed_object(region_list):
    first, second = k8s("Eu-West"), k8s("eu-west", host="other")
    aws = CloudRegion("AWS", "us-east-1", "l", "s")
    region_list([first, second, aws])
    assert CloudRegions.find("K8S", "EU-WEST") is first
    assert CloudRegions.find(cloud="k8s", region_name="eu-west") is first
    for cloud in ("aws", "AWS", "aWs"):
        assert CloudRegions.find(cloud, "US-East-1") is aws


def test_find_compares_names_only_when_the_cloud_matches(region_list):
    class Tripwire:
        cloud = "other"

        @property
        def name(self):
            raise AssertionError("name read")

    region_list([Tripwire()])
    with pytest.raises(SystemError):
        CloudRegions.find("k8s", "x")


@pytest.mark.parametrize("regions", [[], [CloudRegion("k8s", "other", "l", "s")]])
def test_find_without_match(regions, region_list):
    region_list(regions)
    with pytest.raises(SystemError) as err:
        CloudRegions.find("K8s", "Eu West ")
    assert str(err.value) == "Could not find K8s Eu West "


@pytest.mark.parametrize("args, bad", [((None, "x"), "cloud"), (("k8s", None), "region_name"),
                                       (("k8s", type("S", (str,), {})("x")), "region_name")])
def test_find_refuses_non_texts(args, bad, region_list):
    region_list([])
    with pytest.raises(TypeError, match=f"'{bad}'"):
        CloudRegions.find(*args)


def test_find_with_hash_key(region_list):
    a, b = k8s("a", user="ann"), k8s("b", user="bob")
    region_list([a, b])
    assert CloudRegions.find_with_hash_key(b.hash_key) is b
    assert CloudRegions.find_with_hash_key("nope") is None
    with pytest.raises(TypeError, match="'hash_key'"):
        CloudRegions.find_with_hash_key(None)
    region_list([])
    assert CloudRegions.find_with_hash_key(a.hash_key) is None


class Settings:
    def __init__(self, configs):
        self.configs = configs
        self.calls = 0

    def get_k8s_config_list(self):
        self.calls += 1
        return list(self.configs)


def test_region_list_is_built_once_from_the_saved_configurations(region_list, monkeypatch):
    settings = Settings([Config(host_dns="one", region_name="eu"), Config(host_dns="two", region_name=None)])
    monkeypatch.setattr(fm, "base_settings_glbl", settings)
    regions = CloudRegions.get_available_regions_list()
    assert [(r.name, r.long_name) for r in regions] == [("eu", "one"), ("k8s", "two")]
    assert all(type(r) is K8sRegion for r in regions)
    assert CloudRegions.get_available_regions_list() is regions and CloudRegions._region_list is regions
    assert CloudRegions.find("k8s", "k8s") is regions[1]
    assert settings.calls == 1
    fresh = CloudRegions.get_k8s_regions()
    assert fresh is not regions and settings.calls == 2

    settings.configs.append(Config(host_dns="three", region_name="us"))
    CloudRegions.reset_region_list()
    assert CloudRegions._region_list is None
    assert [r.long_name for r in CloudRegions.get_available_regions_list()] == ["one", "two", "three"]


def test_empty_saved_list_counts_as_built(region_list, monkeypatch):
    settings = Settings([])
    monkeypatch.setattr(fm, "base_settings_glbl", settings)
    first = CloudRegions.get_available_regions_list()
    assert first == [] and CloudRegions.get_available_regions_list() is first and settings.calls == 1


class ShortLock:
    """The region-list lock, recording the time-out asked for and waiting briefly."""

    def __init__(self):
        self.lock = threading.Lock()
        self.timeouts = []

    def acquire(self, blocking=True, timeout=-1):
        self.timeouts.append(timeout)
        return self.lock.acquire(timeout=0.05)

    def release(self):
        self.lock.release()


def test_region_list_lock_times_out_after_three_seconds(region_list, monkeypatch):
    lock = ShortLock()
    monkeypatch.setattr(CloudRegions, "_region_list_lock", lock)
    stored = region_list([LocalRegion()])
    lock.lock.acquire()
    try:
        for store in (CloudRegions.reset_region_list, lambda: CloudRegions._set_region_list([])):
            with pytest.raises(TimeoutError) as err:
                store()
            assert str(err.value) == ""
            assert CloudRegions._region_list is stored
        monkeypatch.setattr(CloudRegions, "_region_list", None)
        monkeypatch.setattr(fm, "base_settings_glbl", Settings([Config()]))
        with pytest.raises(TimeoutError):
            CloudRegions.find("k8s", "k8s")
        assert CloudRegions._region_list is None
    finally:
        lock.lock.release()
    assert lock.timeouts == [3, 3, 3]
    CloudRegions._set_region_list(stored)
    assert CloudRegions._region_list is stored and not lock.lock.locked()


def test_region_list_lock_is_a_plain_lock():
    assert type(CloudRegions._region_list_lock) is type(threading.Lock())
    assert CloudRegions.__annotations__ == {"_region_list": "Optional[list[CloudRegion]]"}
    with pytest.raises(TypeError, match="'region_list'"):
        CloudRegions._set_region_list((LocalRegion(),))


def test_local_region_is_new_on_every_call():
    a, b = CloudRegions.get_local_region(), CloudRegions.get_local_region()
    assert type(a) is LocalRegion and a is not b and a == b


@pytest.mark.parametrize(
    "left, right, same",
    [
        ([], [], False),
        (["a"], [], False),
        (["a", "b"], ["b", "a"], False),
        (["a", "b"], ["a"], False),
        (["a", "b"], ["a", "b"], True),
    ],
)
def test_are_region_lists_same(left, right, same):
    def regions(names):
        return [CloudRegion("k8s", n, "l", "s") for n in names]

    assert CloudRegions.are_region_lists_same(regions(left), regions(right)) is same


def test_are_region_lists_same_refuses_tuples():
    with pytest.raises(TypeError, match="'region_list2'"):
        CloudRegions.are_region_lists_same([LocalRegion()], (LocalRegion(),))


def test_region_list_from_the_settings_file(run_py):
    settings = """
        [k8s_config_0]
        host_url = https://one.example
        username = ann
        region_name = eu
        [k8s_config_1]
        host_url = https://two.example
        username = ann
        """
    ran = run_py(
        """
        from korvantacore.fleet_model import CloudRegions
        regions = CloudRegions.get_available_regions_list()
        print([(r.name, r.long_name, r.key) for r in regions])
        print(CloudRegions.find("K8S", "EU") is regions[0], CloudRegions.find_with_hash_key(regions[1].hash_key) is regions[1])
        """,
        files={".korvanta/core.conf": textwrap.dedent(settings)},
    )
    assert ran.out.splitlines() == [
        "[('eu', 'one.example', 'ann@one.example'), ('k8s', 'two.example', 'ann@two.example')]",
        "True True",
    ], ran.err
