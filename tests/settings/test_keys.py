import base64
import os

import pytest

from korvantacore.cluster_types import K8sConfig
from korvantacore.settings_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations

# Package defaults: chunk sizes 8, disk sizes 50 (CPU) and 100 (GPU).


@pytest.mark.parametrize(
    "key, stored, expected, warning",
    [
        ("upload_chunk_mb", "1", 1, None),
        ("upload_chunk_mb", "1000", 1000, None),
        ("upload_chunk_mb", "0", 8, "Must be > 0"),
        ("upload_chunk_mb", "1001", 8, "Must be <= 1000"),
        ("download_chunk_mb", "-5", 8, "Must be > 0"),
        ("default_cpu_node_disk_size", "20", 20, None),
        ("default_cpu_node_disk_size", "100000", 100000, None),
        ("default_cpu_node_disk_size", "19", 50, "Must be >= 20"),
        ("default_gpu_node_disk_size", "60", 60, None),
        ("default_gpu_node_disk_size", "59", 100, "Must be >= 60"),
        ("default_gpu_node_disk_size", "100001", 100, "Must be <= 100000"),
    ],
)
def test_checked_integer_keys(make_core, core_log, key, stored, expected, warning):
    conf = make_core(user=f"[cloud]\n{key} = {stored}\n")
    assert getattr(conf, f"cloud__{key}") == expected
    warnings = [r.getMessage() for r in core_log if r.levelname == "WARNING"]
    assert warnings == ([f"[cloud] {key} value {stored} is not valid. {warning}"] if warning else [])


def test_disk_sizes_never_below_their_floor(make_core, monkeypatch):
    conf = make_core()
    monkeypatch.setattr(type(conf), "_get", lambda self, *args: 3)
    assert (conf.cloud__default_cpu_node_disk_size, conf.cloud__default_gpu_node_disk_size) == (20, 60)
    assert conf.cloud__upload_chunk_mb == 3


def test_package_defaults_pass_their_checks(make_core):
    conf = make_core()
    assert 1 <= conf.cloud__upload_chunk_mb <= 1000 and 1 <= conf.cloud__download_chunk_mb <= 1000
    assert conf.cloud__default_cpu_node_disk_size >= 20 and conf.cloud__default_gpu_node_disk_size >= 60
    assert (conf.cloud__google_maps_api_key, conf.k8s__default_region_key) == ("", "")
    assert conf.validation_error == ""


def test_map_service_key(make_core, saved, home):
    conf = make_core()
    conf.cloud__google_maps_api_key = None
    assert saved() is None, "unchanged: nothing written"
    conf.cloud__google_maps_api_key = "k-1"
    assert saved()["cloud"]["google_maps_api_key"] == "k-1"
    conf.cloud__google_maps_api_key = None
    assert conf.cloud__google_maps_api_key == "" and saved()["cloud"]["google_maps_api_key"] == ""
    with pytest.raises(TypeError, match="'value'"):
        conf.cloud__google_maps_api_key = 5


def test_default_region_key(make_core, saved, monkeypatch):
    conf = make_core(user="[k8s]\ndefault_region_key = r1\n")
    saves = []
    monkeypatch.setattr(type(conf), "_save", lambda self: saves.append(1))
    conf.k8s__default_region_key = "r1"
    assert saves == []
    with pytest.raises(TypeError, match="'value'"):
        conf.k8s__default_region_key = None
    conf.k8s__default_region_key = ""
    assert saves == [1] and conf.k8s__default_region_key == ""


def test_text_keys_read_failures_give_empty_text(make_core, monkeypatch):
    conf = make_core()

    def broken(self, *args):
        raise RuntimeError("store gone")

    monkeypatch.setattr(type(conf), "_get", broken)
    assert (conf.cloud__google_maps_api_key, conf.k8s__default_region_key) == ("", "")
    with pytest.raises(RuntimeError):
        conf.cloud__upload_chunk_mb


# ------------------------------------------------ saved regions


def region(host, email, name=None):
    return K8sConfig(host_dns=host, email=email, region_name=name)


@pytest.mark.parametrize(
    "given, stored, default, logged",
    [
        ([region("h1", "e1"), region("h2", "e1")], [("h1", "e1"), ("h2", "e1")], "e1@h2", False),
        ([region("h1", "e1", "old"), region("h2", "e1"), region("h1", "e1", "new")],
         [("h1", "e1"), ("h2", "e1")], "e1@h2", True),
        ([region("h1", "e1"), region("H1", "e1"), region("h1", "E1")], [("h1", "e1"), ("H1", "e1"), ("h1", "E1")],
         "E1@h1", False),
        ([], [], "kept", False),
    ],
)
def test_save_region_list(make_core, saved, core_log, given, stored, default, logged):
    conf = make_core(user="[k8s]\ndefault_region_key = kept\n[k8s_config_0]\nhost_dns = gone\n")
    conf.save_k8s_config_list(given)
    regions = conf.get_k8s_config_list()
    assert [(r.host_dns, r.email) for r in regions] == stored
    assert saved()["k8s"]["default_region_key"] == default
    info = "While saving region info, some regions appeared multiple times. Saved the last one."
    assert [r.getMessage() for r in core_log if r.levelname == "INFO"] == ([info] if logged else [])
    if logged:
        assert regions[0].region_name == "new"


def test_unique_regions_leave_the_given_list(make_core):
    conf = make_core()
    given = [region("h1", "e1", "a"), region("h1", "e1", "b")]
    assert [r.region_name for r in conf._get_unique_k8s_config_list(given)] == ["b"]
    assert len(given) == 2
    with pytest.raises(TypeError, match="k8s_config_list"):
        conf.save_k8s_config_list(tuple(given))


def test_region_without_identity_changes_nothing(make_core, saved):
    conf = make_core(user="[k8s_config_0]\nhost_dns = h0\n")
    with pytest.raises(AttributeError):
        conf.save_k8s_config_list([region("h1", "e1"), object()])
    assert conf._get_section_list("k8s_config_") == [{"host_dns": "h0"}]


def test_cloud_config_list(make_core, saved):
    conf = make_core(user="[cloud]\nupload_chunk_mb = 8\n")
    assert conf.cloud_config_list == []
    conf.cloud_config_list = [{"name": "a", "size": 3}]
    assert conf.cloud_config_list == [{"name": "a", "size": "3"}]
    conf.cloud_config_list = []
    assert saved().sections() == ["cloud"]
    with pytest.raises(TypeError, match="'value'"):
        conf.cloud_config_list = {"name": "a"}


# ------------------------------------------------ saved connections


def test_saved_connections_round_trip(make_core, saved, home):
    conf = make_core()
    assert conf.saved_conn_confs.saved_conn_conf_list == []
    confs = DefinedConnectionConfigurations(saved_conn_conf_list=[
        DefinedConnectionConfiguration(uuid="u1", key="k", conn_conf={"kind": "s3"}),
        DefinedConnectionConfiguration(uuid="u2", owner_email="ann@example.com"),
    ])
    conf.saved_conn_confs = confs
    assert saved().sections()[-1] == "connections"
    assert conf.saved_conn_confs == confs
    assert conf.saved_conn_confs is not conf.saved_conn_confs
    confs.saved_conn_conf_list.pop()
    conf.saved_conn_confs = confs
    assert saved().sections()[-1] == "connections"
    assert [c.uuid for c in conf.saved_conn_confs.saved_conn_conf_list] == ["u1"]
    assert os.stat(home / ".korvanta" / "core.conf").st_mode & 0o077 == 0


@pytest.mark.parametrize("data", ["", None])
def test_no_saved_connections(make_core, data):
    user = "[connections]\n" + ("" if data is None else f"data = {data}\n")
    assert make_core(user=user).saved_conn_confs.saved_conn_conf_list == []


def test_unreadable_saved_connections(make_core):
    conf = make_core(user="[connections]\ndata = %s\n" % base64.b64encode(b"not json").decode())
    with pytest.raises(OSError, match=r"^Could not read defined connections. ") as e:
        conf.saved_conn_confs
    assert e.value.__cause__ is not None


def test_assigning_something_without_base64_form(make_core, saved):
    conf = make_core()
    with pytest.raises(AttributeError):
        conf.saved_conn_confs = object()
    assert saved() is None
