"""Console registry replies into registry records."""
import pytest

from korvantacore.cluster_types import AppMeta, AppPrefix, ModelMeta
from korvantacore.plane_rest import K8sResponseConverter

C = K8sResponseConverter()
DEPL = {"key": "d1", "name": "D1"}


def app_prefix(**fields):
    return C.convert_app_prefix_dict_to_app_prefix({"key": "k", "prefix": "p", **fields})


def test_app_prefix_defaults():
    p = app_prefix()
    assert type(p) is AppPrefix and (p.key, p.prefix) == ("k", "p")
    assert (p.visible_name, p.description, p.icon, p.sort_order, p.has_extra_conf) == ("", "", "", None, False)


@pytest.mark.parametrize("value, flag", [(True, True), ("TRUE", True), ("true", True), ("yes", False), (1, False),
                                         (None, False), (False, False)])
def test_flags(value, flag):
    assert app_prefix(has_extra_conf=value).has_extra_conf is flag


@pytest.mark.parametrize("value, order", [(0, None), ("", None), (None, None), ("3", 3), (2.7, 2)])
def test_sort_order(value, order):
    assert app_prefix(sort_order=value).sort_order == order


@pytest.mark.parametrize("value, shown", [(0, ""), (5, 5), ("App", "App"), (None, "")])
def test_value_or_empty(value, shown):
    assert app_prefix(visible_name=value).visible_name == shown


@pytest.mark.parametrize("fields, scaling", [({}, ""), ({"scaling": 2}, "2"), ({"scaling": "auto"}, "auto")])
def test_scaling_text(fields, scaling):
    assert C.convert_model_deployment_dict_to_model_deployment({**DEPL, **fields}).scaling == scaling


def test_deployments():
    d = C.convert_model_deployment_dict_to_model_deployment(
        {**DEPL, "startup_script": "#!/bin/sh\necho", "worker_type": 7, "custom_image": "img"})
    assert (d.key, d.name, d.worker_type, d.startup_script, d.custom_image) == ("d1", "D1", 7, False, "img")
    s = C.convert_app_deployment_setting_dict_to_app_deployment_setting(DEPL)
    assert (s.startup_script, s.db_enabled, s.worker_type) == (False, False, "")
    s = C.convert_app_deployment_setting_dict_to_app_deployment_setting({**DEPL, "db_enabled": "True"})
    assert s.db_enabled is True


@pytest.mark.parametrize("stage, expected", [("", None), (None, None), ("prod", "prod"), (3, "3")])
def test_stage(stage, expected):
    v = C.convert_model_version_dict_to_model_version({"id": "5", "version": 1.0, "model_deployment": DEPL,
                                                       "stage": stage})
    assert (v.stage, v.id, v.version_id, v.version) == (expected, 5, 5, "1.0")


def test_versions_drafts_and_order():
    versions = [{"id": 1, "version": "a", "draft": "True", "model_deployment": DEPL, "stage": None},
                {"id": 2, "version": "b", "draft": False, "model_deployment": DEPL, "stage": None},
                {"id": 3, "version": "c", "model_deployment": DEPL, "stage": None}]
    m = C.convert_model_dict_to_model_meta({"id": 9, "name": None, "model_prefix": {"key": "k", "prefix": "p"},
                                            "model_versions": versions})
    assert type(m) is ModelMeta and [v.version for v in m.model_versions] == ["b", "c"]
    assert (m.model_id, m.name, m.model_prefix.key) == (9, "None", "k")
    for listed in ([], None):
        app = {"id": 1, "name": "a", "app_prefix": {"key": "k", "prefix": "p"}}
        if listed is not None:
            app["app_versions"] = listed
        a = C.convert_app_dict_to_app_meta(app)
        assert type(a) is AppMeta and a.app_versions == [] and (a.owner_email, a.has_secrets) == ("", False)


def test_nested_conversions_use_the_same_converter(monkeypatch):
    seen = []
    c = K8sResponseConverter()
    original = K8sResponseConverter.convert_model_deployment_dict_to_model_deployment
    c.convert_model_deployment_dict_to_model_deployment = lambda d: seen.append(d) or original(d)
    c.convert_model_dict_to_model_meta({"id": 1, "name": "m", "model_prefix": {"key": "k", "prefix": "p"},
                                        "model_versions": [{"id": 2, "version": "v", "model_deployment": DEPL,
                                                            "stage": None}]})
    assert seen == [DEPL]


@pytest.mark.parametrize("call, error, match", [
    (lambda: C.convert_model_prefix_dict_to_model_prefix({"key": "k"}), KeyError, "prefix"),
    (lambda: C.convert_model_prefix_dict_to_model_prefix(None), TypeError, "model_prefix_dict"),
    (lambda: C.convert_model_version_dict_to_model_version({"id": 1, "version": "v", "model_deployment": DEPL}),
     KeyError, "stage"),
    (lambda: C.convert_model_version_dict_to_model_version({"id": "x", "version": "v"}), ValueError, "x"),
    (lambda: C.convert_model_version_dict_to_model_version({"id": [1]}), TypeError, "list"),
    (lambda: C.convert_app_version_dict_to_app_version({"id": 1, "version": "v", "app_deployment_setting": None,
                                                         "stage": None}), TypeError, "app_depl_setting_dict"),
    (lambda: C.convert_model_dict_to_model_meta({"model_versions": None}), TypeError, "NoneType"),
    # the version list is read before "id"
    (lambda: C.convert_model_dict_to_model_meta({"model_versions": [{"id": 1}]}), KeyError, "version"),
    (lambda: C.convert_app_dict_to_app_meta({"app_versions": [{"id": 1}]}), KeyError, "id"),
    (lambda: C.convert_model_deployment_dict_to_model_deployment({"startup_script": True}), KeyError, "key"),
])
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()
