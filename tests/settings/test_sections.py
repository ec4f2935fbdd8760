import pytest

DEFAULTS = """\
[k8s]
default_region_key =
"""

TWELVE = "".join(f"[k8s_config_{i}]\nhost_dns = h{i}\n\n" for i in range(12))


def test_save_replaces_every_member_and_appends_in_order(make_conf, saved):
    conf = make_conf(DEFAULTS, user=TWELVE + "[k8s]\ndefault_region_key = x\n")
    conf._save_section_list("k8s_config_", [{"host_dns": "a"}, {"host_dns": "b", "Port": 10}, {"on": True}])
    names = saved().sections()
    assert names == ["k8s", "k8s_config_0", "k8s_config_1", "k8s_config_2"]
    assert saved()["k8s_config_1"] == {"host_dns": "b", "port": "10"}
    assert conf._get_section_list("k8s_config_") == [{"host_dns": "a"}, {"host_dns": "b", "port": "10"},
                                                      {"on": "True"}]


def test_save_an_empty_list(make_conf, saved):
    conf = make_conf(DEFAULTS, user=TWELVE)
    conf._save_section_list("k8s_config_", [])
    assert saved().sections() == []
    assert conf._get_section_list("k8s_config_") == []


def test_members_are_read_in_file_order(make_conf, saved):
    user = ("[k8s_config_1]\nhost_dns = one\n[k8s]\nx = 1\n[k8s_config_0]\nhost_dns = zero\n"
            "[k8s_config_extra]\nhost_dns = extra\n[cloud]\na = 1\n[cloud_config_0]\nb = 2\n")
    conf = make_conf(DEFAULTS, user=user)
    records = conf._get_section_list("k8s_config_")
    assert [r["host_dns"] for r in records] == ["one", "zero", "extra"]
    assert conf._get_section_list("cloud_config_") == [{"b": "2"}]
    conf._save_section_list("k8s_config_", records[::-1])
    assert saved().sections() == ["k8s", "cloud", "cloud_config_0", "k8s_config_0", "k8s_config_1", "k8s_config_2"]
    assert saved()["k8s_config_0"]["host_dns"] == "extra"


def test_type_dict(make_conf, core_log):
    conf = make_conf(DEFAULTS, user="[c_0]\nn = 10\nflag = True\nbad = abc\n[c_1]\nn = 3\n")
    records = conf._get_section_list("c_", {"n": int, "flag": bool, "bad": int, "Missing": float, "N": int})
    assert records == [{"n": 10, "flag": True, "bad": "abc"}, {"n": 3}]
    assert [(r.levelname, r.getMessage()) for r in core_log] == [
        ("WARNING", "Unable to convert abc to type :<class 'int'>")]
    assert core_log[0].exc_info is not None
    assert conf._get_section_list("c_", None) == [{"n": "10", "flag": "True", "bad": "abc"}, {"n": "3"}]


@pytest.mark.parametrize("record", [{"host_dns": None}, ["not", "a", "dict"]])
def test_a_refused_record_leaves_the_list_whole(make_conf, saved, record):
    conf = make_conf(DEFAULTS, user=TWELVE)
    before = conf._get_section_list("k8s_config_")
    with pytest.raises((TypeError, AttributeError)):
        conf._save_section_list("k8s_config_", [{"host_dns": "new"}, record])
    assert conf._get_section_list("k8s_config_") == before
    conf._save_value("k8s", "default_region_key", "x")
    assert [saved()[s]["host_dns"] for s in saved().sections() if s.startswith("k8s_config_")] == [
        f"h{i}" for i in range(12)]


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c._get_section_list(1),
        lambda c: c._get_section_list("k8s_config_", [("n", int)]),
        lambda c: c._save_section_list(None, []),
        lambda c: c._save_section_list("k8s_config_", ({"a": 1},)),
    ],
)
def test_argument_types(make_conf, saved, call):
    conf = make_conf(DEFAULTS, user=TWELVE)
    with pytest.raises(TypeError):
        call(conf)
    assert len(conf._get_section_list("k8s_config_")) == 12
