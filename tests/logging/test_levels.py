import os

import pytest

from korvantacore.trace_hub import LogManager

SETTINGS = {
    "default": ("KVT_LOG_LEVEL", "_default_log_level_file", "log_level.conf",
                LogManager.get_default_log_level, LogManager.set_default_log_level),
    "modules": ("KVT_MODULES_LOG_LEVEL", "_modules_log_level_file", "modules_log_level.conf",
                LogManager.get_modules_log_level, LogManager.set_modules_log_level),
}


@pytest.fixture
def level_files(monkeypatch, tmp_path):
    """Level files in tmp_path and both variables restored after the test."""
    for var, attr, name, _, _ in SETTINGS.values():
        monkeypatch.setenv(var, "")
        monkeypatch.setattr(LogManager, attr, str(tmp_path / name))
    return tmp_path


def test_level_files_live_in_the_settings_folder():
    home = os.path.expanduser("~")
    assert LogManager._config_dir == os.path.join(home, ".korvanta")
    assert LogManager._default_log_level_file == os.path.join(home, ".korvanta", "log_level.conf")
    assert LogManager._modules_log_level_file == os.path.join(home, ".korvanta", "modules_log_level.conf")
    assert LogManager.LOG_LEVELS == ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]


@pytest.mark.parametrize(
    "setting, env, file, expected",
    [
        ("default", "", None, "INFO"),
        ("default", "debug", "ERROR", "debug"),
        ("default", "", "  WARNING\n", "WARNING"),
        ("default", "", "", ""),
        ("modules", "", None, ""),
        ("modules", "urllib3:INFO", "x:DEBUG", "urllib3:INFO"),
        ("modules", "", " x:DEBUG\n", "x:DEBUG"),
    ],
)
def test_stored_level_precedence(monkeypatch, level_files, setting, env, file, expected):
    var, _, name, get, _ = SETTINGS[setting]
    monkeypatch.setenv(var, env)
    if file is not None:
        (level_files / name).write_text(file)
    assert get() == expected


@pytest.mark.parametrize("setting", ["default", "modules"])
@pytest.mark.parametrize("write_host_file, existing, stored", [(True, None, "ERROR"), (False, None, None),
                                                               (False, "INFO\n", "ERROR")])
def test_saving_a_level(level_files, setting, write_host_file, existing, stored):
    var, _, name, get, set_ = SETTINGS[setting]
    path = level_files / name
    if existing is not None:
        path.write_text(existing)
    set_("ERROR", write_host_file=write_host_file)
    assert os.environ[var] == "ERROR"
    assert get() == "ERROR"
    assert (path.read_text() if path.exists() else None) == stored


@pytest.mark.parametrize(
    "text, known, custom, new, complaints",
    [
        (None, ["urllib3"], {}, [], []),
        ("", ["urllib3"], {}, [], []),
        ("korvanta:DEBUG,urllib3:INFO", ["root", "urllib3"], {"korvanta": "DEBUG", "urllib3": "INFO"},
         ["korvanta"], []),
        ("  korvanta :  DEBUG , urllib3 : INFO ", ["root", "urllib3"], {"korvanta": "DEBUG", "urllib3": "INFO"},
         ["korvanta"], []),
        ("a:DEBUG,a:INFO", [], {"a": "INFO"}, ["a", "a"], []),
        ("a:DEBUG,", [], {"a": "DEBUG"}, ["a"], [""]),
        ("a:b:c, nocolon ,urllib3:ERROR", ["urllib3"], {"urllib3": "ERROR"}, [], ["a:b:c", "nocolon"]),
        ("*:DEBUG", ["urllib3"], {"*": "DEBUG"}, ["*"], []),
    ],
)
def test_parse_module_levels(level_files, capfd, text, known, custom, new, complaints):
    result = LogManager.parse_modules_custom_log_levels(text, known)
    assert result == (custom, new)
    assert capfd.readouterr().err.splitlines() == [f"Could not parse custom log conf: {c}" for c in complaints]


def test_parse_reads_the_stored_text_for_none(monkeypatch, level_files):
    monkeypatch.setenv("KVT_MODULES_LOG_LEVEL", "git:DEBUG")
    assert LogManager.parse_modules_custom_log_levels(None, []) == ({"git": "DEBUG"}, ["git"])


@pytest.mark.parametrize(
    "name, custom, default, system, expected",
    [
        ("urllib3", {"*": "DEBUG"}, "ERROR", True, "DEBUG"),
        ("korvanta.core", {"*": "DEBUG"}, "ERROR", False, "DEBUG"),
        ("urllib3", {"*": "DEBUG", "urllib3": "INFO"}, None, True, "INFO"),
        ("urllib3", {"urllib3": ""}, None, True, ""),
        ("korvanta.core.git", {"korvanta.core": "DEBUG"}, "ERROR", False, "ERROR"),
        ("botocore", {}, "DEBUG", True, "WARNING"),
        ("korvanta.core.git", {}, "", False, "CRITICAL"),
        ("korvanta.core.git", {}, None, 0, "CRITICAL"),
    ],
)
def test_level_rule(monkeypatch, level_files, name, custom, default, system, expected):
    monkeypatch.setenv("KVT_LOG_LEVEL", "CRITICAL")
    assert LogManager._get_log_level(name, custom, default, system) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: LogManager.set_default_log_level(None),
        lambda: LogManager.set_modules_log_level(b"x:DEBUG"),
        lambda: LogManager.parse_modules_custom_log_levels(1, []),
        lambda: LogManager.parse_modules_custom_log_levels("a:DEBUG", ("a",)),
        lambda: LogManager._get_log_level(None, {}, None, False),
        lambda: LogManager._get_log_level("a", [], None, False),
        lambda: LogManager._get_log_level("a", {}, 10, False),
    ],
)
def test_level_argument_types(level_files, call):
    with pytest.raises(TypeError):
        call()
    assert os.environ["KVT_LOG_LEVEL"] == "" and os.environ["KVT_MODULES_LOG_LEVEL"] == ""
