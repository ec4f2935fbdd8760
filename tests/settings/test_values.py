import math

import pytest

from korvantacore.base_settings import ConfBase

DEFAULTS = """\
[cloud]
size = 8
ratio = 0.5
flag = False
name = plain
bad_default = 0
"""

POSITIVE = (lambda v: v > 0, "Must be > 0")
SMALL = (lambda v: v <= 1000, "Must be <= 1000")


def warnings(records):
    return [r.getMessage() for r in records if r.levelname == "WARNING"]


@pytest.mark.parametrize(
    "stored, key_type, expected",
    [
        ("12", int, 12),
        (" 12 ", int, 12),
        ("1_000", int, 1000),
        ("-3", int, -3),
        ("1e3", float, 1000.0),
        ("10", float, 10.0),
        (" -Infinity ", float, -math.inf),
        ("TRUE", bool, True),
        (" true ", bool, True),
        ("yes", bool, False),
        ("1", bool, False),
        ("", bool, False),
        ("  two  words = x  ", str, "two  words = x"),
    ],
)
def test_valid_values(make_conf, core_log, stored, key_type, expected):
    key = {int: "size", float: "ratio", bool: "flag", str: "name"}[key_type]
    conf = make_conf(DEFAULTS, user=f"[cloud]\n{key} = {stored}\n")
    value = conf._get("cloud", key, key_type)
    assert value == expected and type(value) is key_type
    assert warnings(core_log) == []


def test_nan_value(make_conf):
    conf = make_conf(DEFAULTS, user="[cloud]\nratio = nan\n")
    assert math.isnan(conf._get("cloud", "ratio", float))


@pytest.mark.parametrize("stored", ["abc", "1.5", "", "0x10"])
def test_unconvertible_value_is_repaired_in_memory(make_conf, core_log, saved, stored):
    conf = make_conf(DEFAULTS, user=f"[cloud]\nsize = {stored}\n")
    assert conf._get("cloud", "size", int) == 8
    [warning] = warnings(core_log)
    assert warning.startswith(f"Configuration error occurred while reading [cloud] size = {stored} from core.conf. "
                              "Type needs to be <class 'int'>. \nUsing default value 8. \nError msg: invalid literal")
    assert conf.config["cloud"]["size"] == "8"
    assert saved()["cloud"]["size"] == stored, "the repair reaches the file with the next save"
    core_log.clear()
    assert conf._get("cloud", "size", int) == 8 and core_log == []


def test_missing_key_is_copied_from_the_defaults(make_conf, core_log, saved):
    conf = make_conf(DEFAULTS, user="[other]\nx = 1\n")
    assert conf._get("cloud", "ratio", float) == 0.5
    assert [r.getMessage() for r in core_log] == [
        "[cloud][ratio] was not found in core.conf file, using default value = 0.5"]
    assert core_log[0].levelname == "DEBUG"
    assert saved()["cloud"]["ratio"] == "0.5"
    core_log.clear()
    assert conf._get("cloud", "ratio", float) == 0.5 and core_log == []


def test_missing_default(make_conf, core_log, saved):
    conf = make_conf(DEFAULTS, user="[cloud]\nsize = 1\n")
    with pytest.raises(KeyError):
        conf._get("cloud", "nowhere")
    assert [r.getMessage() for r in core_log] == ["Could not find default value for [cloud][nowhere]"]
    assert "nowhere" not in conf.config["cloud"] and saved()["cloud"]["size"] == "1"


@pytest.mark.parametrize("stored", ["0", "1001"])
def test_failed_check_returns_the_saved_default(make_conf, core_log, saved, stored):
    calls = []
    first = (lambda v: calls.append(v) or v > -1, "Never fails")
    second = (lambda v: 0 < v <= 1000, "Must be within 1 and 1000")
    conf = make_conf(DEFAULTS, user=f"[cloud]\nsize = {stored}\n")
    assert conf._get("cloud", "size", int, first, second) == 8
    assert calls == [int(stored)], "pairs after the failing one are not asked"
    assert warnings(core_log) == [f"[cloud] size value {stored} is not valid. Must be within 1 and 1000"]
    assert conf.validation_error == "Must be within 1 and 1000"
    assert saved()["cloud"]["size"] == "8"


def test_raise_validation_error_is_one_shot(make_conf, core_log, saved):
    conf = make_conf(DEFAULTS, user="[cloud]\nsize = 0\n")
    conf.raise_validation_error = True
    with pytest.raises(ValueError) as e:
        conf._get("cloud", "size", int, POSITIVE, SMALL)
    assert e.value.args == ("Must be > 0",)
    assert conf.raise_validation_error is False and conf.validation_error == "Must be > 0"
    assert saved()["cloud"]["size"] == "0", "the replacement stays in memory"
    core_log.clear()
    assert conf._get("cloud", "size", int, POSITIVE, SMALL) == 8 and core_log == []


def test_default_failing_its_check(make_conf):
    conf = make_conf(DEFAULTS, user="[cloud]\nbad_default = -1\n")
    with pytest.raises(AssertionError) as e:
        conf._get("cloud", "bad_default", int, POSITIVE)
    assert str(e.value) == (
        "Default configuration value fails validation: [cloud] bad_default value -1 is not valid. Must be > 0. "
        "\nPlease re-install Korvanta AI to ensure configuration file integrity"
    )


def test_default_check_is_skipped_when_optimised(run_py, tmp_path):
    defaults = tmp_path / "defaults"
    defaults.mkdir()
    (defaults / "core.conf").write_text(DEFAULTS)
    code = f"""
    from korvantacore.base_settings import ConfBase
    class C(ConfBase):
        get_default_config_dir = lambda self: {str(defaults)!r}
        get_conf_file_name = lambda self: "core.conf"
    print(C()._get("cloud", "bad_default", int, (lambda v: v > 0, "Must be > 0")))
    """
    r = run_py(code, files={".korvanta/core.conf": "[cloud]\nbad_default = -1\n"}, flags=("-O",))
    assert r.rc == 0 and r.out.splitlines()[-1] == "0", r.err


def test_unsupported_type(make_conf, core_log):
    conf = make_conf(DEFAULTS, user="[cloud]\nsize = 1\n")
    with pytest.raises(SystemError, match=r"^Unsupported key_type: <class 'list'>$"):
        conf._get("cloud", "size", list)
    assert warnings(core_log)[0].endswith("Error msg: Unsupported key_type: <class 'list'>")


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c._get(1, "size"),
        lambda c: c._get("cloud", None),
        lambda c: c._save_value("cloud", 1, "x"),
        lambda c: ConfBase._get_list([], "k{}"),
        lambda c: ConfBase._get_list({}, b"k{}"),
    ],
)
def test_argument_types(make_conf, call):
    conf = make_conf(DEFAULTS, user="[cloud]\nsize = 1\n")
    with pytest.raises(TypeError):
        call(conf)


def test_save_value(make_conf, saved):
    conf = make_conf(DEFAULTS, user="[cloud]\nsize = 1\n")
    conf._save_value("new", "on", True)
    conf._save_value("new", "off", None)
    assert saved()["new"] == {"on": "True", "off": "None"}
    assert conf._get("new", "on", bool) is True
    assert conf._get("new", "off") == "None"
    assert "new" not in conf.default_config


@pytest.mark.parametrize(
    "section, expected",
    [({"k_0": "a", "k_1": "b", "k_3": "d"}, ["a", "b"]), ({"k_1": "b"}, []), ({}, [])],
)
def test_get_list(section, expected):
    assert ConfBase._get_list(section, "k_{}") == expected


def test_get_list_refuses_a_format_without_the_index():
    with pytest.raises(ValueError):
        ConfBase._get_list({"k": "a"}, "k")


def test_convert_key_value():
    assert ConfBase._convert_key_value(5, int) == 5
    assert ConfBase._convert_key_value(True, bool) is True
    assert ConfBase._convert_key_value("False", bool) is False
    with pytest.raises(ValueError):
        ConfBase._convert_key_value("1.5", int)
