import base64
import collections
import datetime
import json
import textwrap
import uuid

import pytest

import korvantacore.fleet_model as fm
from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig, InstanceTemplate, LocalRegion


class Levels:
    default = "INFO"
    modules = ""

    @classmethod
    def get_default_log_level(cls):
        return cls.default

    @classmethod
    def get_modules_log_level(cls):
        return cls.modules


class Settings:
    network__bypass_ssl_verification = False
    cloud__google_maps_api_key = ""


@pytest.fixture
def local(monkeypatch):
    """The local log levels and settings an AdditionalParams copies."""
    levels = type("L", (Levels,), {})
    settings = Settings()
    monkeypatch.setattr(fm, "LogManager", levels)
    monkeypatch.setattr(fm, "base_settings_glbl", settings)
    return levels, settings


def test_nothing_is_added_by_default(local):
    assert AdditionalParams().to_dict() == {}


def test_local_choices_are_added_in_order(local):
    levels, settings = local
    levels.default, levels.modules = "DEBUG", "a=INFO"
    settings.network__bypass_ssl_verification = True
    settings.cloud__google_maps_api_key = "maps-key"
    caller = {"own": 1}
    params = AdditionalParams(caller)
    assert params.to_dict() is caller
    assert list(caller.items()) == [("own", 1), ("KVT_LOG_LEVEL", "DEBUG"), ("KVT_MODULES_LOG_LEVEL", "a=INFO"),
                                    ("bypass_ssl_verification", True), ("GOOGLE_MAPS_API_KEY", "maps-key")]


@pytest.mark.parametrize("level, stored", [("INFO", False), ("info", True), ("", True), ("WARNING", True)])
def test_only_the_exact_default_level_is_skipped(local, level, stored):
    local[0].default = level
    assert ("KVT_LOG_LEVEL" in AdditionalParams().to_dict()) is stored


def test_keys_given_by_the_caller_win(local):
    levels, settings = local
    levels.default, levels.modules = "DEBUG", "x"
    settings.network__bypass_ssl_verification = True
    settings.cloud__google_maps_api_key = "k"
    given = {"KVT_LOG_LEVEL": "INFO", "KVT_MODULES_LOG_LEVEL": None, "bypass_ssl_verification": False,
             "GOOGLE_MAPS_API_KEY": ""}
    assert AdditionalParams(dict(given)).to_dict() == given


def test_stores_go_through_set(local):
    local[0].default = "DEBUG"
    seen = []

    class Recording(AdditionalParams):
        def set(self, key, value):
            seen.append(key)
            super().set(key, value)

    Recording()
    assert seen == ["KVT_LOG_LEVEL"]


def test_level_file_errors_propagate_after_earlier_keys(local, monkeypatch):
    local[0].default = "DEBUG"

    def broken():
        raise OSError("unreadable")

    monkeypatch.setattr(local[0], "get_modules_log_level", broken)
    caller = {}
    with pytest.raises(OSError):
        AdditionalParams(caller)
    assert caller == {"KVT_LOG_LEVEL": "DEBUG"}


def test_real_log_levels_from_the_environment(monkeypatch):
    monkeypatch.setattr(fm, "base_settings_glbl", Settings())
    monkeypatch.setenv("KVT_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("KVT_MODULES_LOG_LEVEL", "korvanta.core=DEBUG")
    assert AdditionalParams().to_dict() == {"KVT_LOG_LEVEL": "DEBUG", "KVT_MODULES_LOG_LEVEL": "korvanta.core=DEBUG"}


@pytest.mark.parametrize(
    "call, bad",
    [
        (lambda: AdditionalParams(collections.OrderedDict()), "initial_dict"),
        (lambda: AdditionalParams([]), "initial_dict"),
        (lambda: AdditionalParams({}).set(1, "v"), "key"),
        (lambda: AdditionalParams({}).set_image_conf_dict(None), "image_conf_dict"),
        (lambda: AdditionalParams({}).set_distributed_conf_dict([]), "distributed_conf_dict"),
        (lambda: AdditionalParams({}).set_startup_script(b"echo"), "startup_script"),
        (lambda: AdditionalParams({}).set_image_pull_policy(None), "policy"),
    ],
)
def test_refused_arguments(local, call, bad):
    with pytest.raises(TypeError, match=f"'{bad}'"):
        call()


def test_setters(local):
    caller = {}
    params = AdditionalParams(caller)
    params.set("none", None)
    params.set_bypass_ssl_verification()
    params.set_startup_script("echo héllo")
    distributed = {"auto_distributed": True}
    params.set_distributed_conf_dict(distributed)
    assert caller == {"none": None, "bypass_ssl_verification": False,
                      "startup_script_b64": base64.b64encode("echo héllo".encode()).decode(),
                      "distributed_conf_dict": distributed}
    assert caller["distributed_conf_dict"] is distributed
    params.set_bypass_ssl_verification("yes")
    params.set_startup_script("")
    assert (caller["bypass_ssl_verification"], caller["startup_script_b64"]) == ("yes", "")


def test_image_settings(local):
    params = AdditionalParams({})
    params.set_image_pull_policy("Never")
    assert params.to_dict() == {"image_conf_dict": {"pull_policy": "Never"}}
    image = {"image": "x"}
    params.set_image_conf_dict(image)
    assert params.to_dict()["image_conf_dict"] is image and "pull_policy" not in image
    params.set_image_pull_policy("Always")
    assert image == {"image": "x", "pull_policy": "Always"}
    with pytest.raises(AssertionError) as err:
        params.set_image_pull_policy("always")
    assert str(err.value) == "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'"
    assert image["pull_policy"] == "Always"
    params.set("image_conf_dict", None)
    with pytest.raises(TypeError):
        params.set_image_pull_policy("Never")


def test_round_trip_through_the_base64_form(local):
    levels, settings = local
    levels.default = "DEBUG"
    settings.cloud__google_maps_api_key = "k"
    params = AdditionalParams({"gpu": 1})
    params.set_startup_script("#!/bin/sh\necho ✓")
    params.set_image_pull_policy("IfNotPresent")
    params.set_distributed_conf_dict({"auto_distributed": "true", "ranks": [0, 1]})
    sent = base64.b64encode(json.dumps(params.to_dict()).encode("utf-8")).decode("ascii")

    levels.default, settings.cloud__google_maps_api_key = "INFO", ""
    back = AdditionalParams(json.loads(base64.b64decode(sent)))
    assert back.to_dict() == params.to_dict()
    assert list(back.to_dict()) == ["gpu", "KVT_LOG_LEVEL", "GOOGLE_MAPS_API_KEY", "startup_script_b64",
                                    "image_conf_dict", "distributed_conf_dict"]
    assert base64.b64decode(back.to_dict()["startup_script_b64"]).decode() == "#!/bin/sh\necho ✓"


def test_annotations():
    assert AdditionalParams.__init__.__annotations__ == {"initial_dict": "dict | None", "return": "None"}
    assert AdditionalParams.to_dict.__annotations__ == {"return": "dict"}
    assert InstanceTemplate.__init__.__annotations__["created_date"] == "datetime | None"


# ---------------------------------------------------------------- launch settings


def test_instance_config():
    a, b = CloudInstanceConfig(name="x"), CloudInstanceConfig(name="x")
    assert a.uuid != b.uuid and len(a.uuid) == 36 and uuid.UUID(a.uuid).version == 4
    assert list(vars(a)) == ["uuid", "disk_size", "launch_instance_settings", "instance_template", "name"]
    assert (a.disk_size, a.launch_instance_settings, a.instance_template, a.name) == (None, None, None, "x")
    template = object()
    c = CloudInstanceConfig(50, {"a": 1}, template, None)
    assert (c.disk_size, c.launch_instance_settings, c.instance_template) == (50, {"a": 1}, template)


@pytest.mark.parametrize("kwargs, bad", [({"disk_size": True}, "disk_size"), ({"disk_size": 1.5}, "disk_size"),
                                         ({"launch_instance_settings": []}, "launch_instance_settings"),
                                         ({"name": 3}, "name")])
def test_instance_config_refusals(kwargs, bad):
    with pytest.raises(TypeError, match=f"'{bad}'"):
        CloudInstanceConfig(**kwargs)


# ---------------------------------------------------------------- image templates


def test_template_defaults():
    before = datetime.datetime.now()
    t = InstanceTemplate("img1", None)
    assert list(vars(t)) == ["instance_template_id", "name", "created_date", "region", "is_gpu", "version",
                             "min_app_version", "rec_app_version", "startup_script", "order", "description",
                             "service_type"]
    assert t.name == "img1" and t.friendly_name == "img1"
    assert before <= t.created_date <= datetime.datetime.now() and t.created_date.tzinfo is None
    assert (t.region, t.is_gpu, t.version, t.min_app_version, t.rec_app_version) == (None, False, None, None, None)
    assert (t.startup_script, t.order, t.description, t.service_type) == ("", -1000000, "", "cloud_worker")
    assert str(t) == "InstanceTemplate: id:img1 , pay_type : ,  version : None ,  name: img1"


def test_template_keeps_what_it_is_given():
    when, region = datetime.datetime(2024, 1, 31, 13, 5, 9), LocalRegion()
    t = InstanceTemplate("img1", region, "", when, 1, "1.2", "3.0", "3.1", "echo", None, "d", "svc")
    assert t.name == "img1" and t.created_date is when and t.region is region
    assert (t.is_gpu, t.order, t.service_type) == (1, None, "svc")
    assert str(t) == "InstanceTemplate: id:img1 , pay_type : ,  version : 1.2 ,  name: img1"
    assert InstanceTemplate("img2", None, name="GPU image").friendly_name == "GPU image"
    assert when.strftime(InstanceTemplate.DATE_FORMAT) == "2024-01-31_13_05_09"
    assert [InstanceTemplate.NAME_GROUP_PROCESSOR_TYPE_INDEX, InstanceTemplate.NAME_GROUP_VERSION_INDEX,
            InstanceTemplate.NAME_GROUP_MIN_APP_VERSION_INDEX, InstanceTemplate.NAME_GROUP_REC_APP_VERSION_INDEX] == [
        0, 1, 3, 5]


@pytest.mark.parametrize(
    "kwargs, bad",
    [({"instance_template_id": None}, "instance_template_id"), ({"order": True}, "order"), ({"order": 1.0}, "order"),
     ({"version": 1}, "version"), ({"startup_script": None}, "startup_script"), ({"service_type": None},
                                                                                 "service_type")],
)
def test_template_refusals(kwargs, bad):
    args = {"instance_template_id": "img", "region": None, **kwargs}
    with pytest.raises(TypeError, match=f"'{bad}'"):
        InstanceTemplate(**args)


def test_local_settings_from_the_settings_file(run_py):
    settings = """
        [cloud]
        google_maps_api_key = maps-1
        [network]
        bypass_ssl_verification = True
        """
    ran = run_py(
        """
        from korvantacore.fleet_model import AdditionalParams
        print(AdditionalParams().to_dict())
        print(AdditionalParams({"bypass_ssl_verification": False}).to_dict())
        """,
        files={".korvanta/core.conf": textwrap.dedent(settings)},
        env={"KVT_LOG_LEVEL": "WARNING"},
    )
    assert ran.out.splitlines() == [
        "{'KVT_LOG_LEVEL': 'WARNING', 'bypass_ssl_verification': True, 'GOOGLE_MAPS_API_KEY': 'maps-1'}",
        "{'bypass_ssl_verification': False, 'KVT_LOG_LEVEL': 'WARNING', 'GOOGLE_MAPS_API_KEY': 'maps-1'}",
    ], ran.err
