import enum
import json
import re

import pytest

from korvantacore import trace_hub
from korvantacore.trace_hub import Log, LogManager

SYS_MODULES = [
    "root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j", "sqlalchemy",
    "sqlalchemy.engine", "sqlalchemy.engine.Engine", "alembic", "alembic.runtime", "alembic.runtime.migration",
]

# Runs in a fresh interpreter: records the configuration and the handlers in
# state.json (in HOME), then logs one line through Log.SDK.
PROBE = """
import contextlib, io, json, logging
from korvantacore import trace_hub as th
with contextlib.redirect_stderr(io.StringIO()):  # only the import's own reports count
    conf = th.LogManager.generate_log_conf_dict(None, None, None, None, None)
conf["formatters"]["json_formatter"]["()"] = conf["formatters"]["json_formatter"]["()"].__name__
core = logging.getLogger("korvanta.core")
state = {
    "conf": conf,
    "handlers": [type(h).__name__ for h in core.handlers],
    "levels": {n: logging.getLevelName(logging.getLogger(n).level) for n in ("korvanta.core", "urllib3")},
    "sampling": th.tracing_sampling_enabled,
}
open("state.json", "w").write(json.dumps(state))
th.get_logger(th.Log.SDK).info("hello")
"""


def probe(run_py, tmp_path, env=None, files=None):
    home = tmp_path / "home"
    r = run_py(PROBE, home=home, env=env, files=files)
    assert r.rc == 0, r.err
    state = json.loads((home / "state.json").read_text())
    log_file = home / ".korvanta" / "logs" / "korvanta.log"
    file_text = log_file.read_text() if log_file.is_file() else None
    return r, state, file_text


def error_lines(text):
    return [line for line in text.splitlines() if line.startswith("ERROR: ")]


def test_default_environment(run_py, tmp_path):
    r, state, file_text = probe(run_py, tmp_path)
    conf = state["conf"]
    assert list(conf) == ["version", "disable_existing_loggers", "formatters", "handlers", "loggers"]
    assert conf["formatters"] == {
        "default": {"format": "%(levelname)s: %(message)s"},
        "detailed_formatter": {"format": "%(levelname)s: %(name)s | %(asctime)s | %(message)s"},
        "json_formatter": {"()": "JsonFormatter"},
    }
    assert conf["handlers"] == {
        "default": {"formatter": "default", "class": "logging.StreamHandler", "stream": "ext://sys.stdout"},
        "file": {
            "class": "logging.handlers.RotatingFileHandler",
            "formatter": "detailed_formatter",
            "filename": str(tmp_path / "home" / ".korvanta" / "logs" / "korvanta.log"),
            "maxBytes": 10485760,
            "backupCount": 1,
            "mode": "a",
        },
    }
    loggers = conf["loggers"]
    assert list(loggers) == SYS_MODULES + [m.value for m in Log]
    for name, entry in loggers.items():
        assert list(entry) == ["handlers", "level", "propagate"]
        assert entry["handlers"] == ["default", "file"] and entry["propagate"] is False
        assert entry["level"] == ("WARNING" if name in SYS_MODULES else "INFO")
    assert state["handlers"] == ["StreamHandler", "RotatingFileHandler"]
    assert r.out == "INFO: hello\n"
    assert re.fullmatch(r"INFO: korvanta\.core\.sdk \| \d{4}-\d\d-\d\d [\d:,]+ \| hello\n", file_text)


@pytest.mark.parametrize("interactive, json_console", [(None, True), ("TRUE", False), ("no", True)])
def test_kubernetes_console(run_py, tmp_path, interactive, json_console):
    env = {"KUBERNETES_SERVICE_HOST": "", "KVT_INTERACTIVE": interactive}
    r, state, file_text = probe(run_py, tmp_path, env=env)
    handlers = state["conf"]["handlers"]
    assert handlers["default"]["formatter"] == ("json_formatter" if json_console else "default")
    assert handlers["file"]["formatter"] == "detailed_formatter"
    if json_console:
        line = json.loads(r.out)
        assert (line["level"], line["name"], line["message"]) == ("INFO", "korvanta.core.sdk", "hello")
    else:
        assert r.out == "INFO: hello\n"
    assert "| hello" in file_text


def test_stdio_off_gives_a_single_file_handler(run_py, tmp_path):
    r, state, file_text = probe(run_py, tmp_path, env={"KVT_DISABLE_STDIO_LOGGING": "True"})
    conf = state["conf"]
    assert list(conf["handlers"]) == ["default"]
    assert conf["handlers"]["default"]["class"] == "logging.handlers.RotatingFileHandler"
    assert conf["handlers"]["default"]["formatter"] == "detailed_formatter"
    assert all(e["handlers"] == ["default"] for e in conf["loggers"].values())
    assert state["handlers"] == ["RotatingFileHandler"]
    assert r.out == ""
    assert file_text.endswith("| hello\n")


@pytest.mark.parametrize("stdio", [None, "true"])
def test_file_off_opens_no_file(run_py, tmp_path, stdio):
    env = {"KVT_DISABLE_FILE_LOGGING": "true", "KVT_DISABLE_STDIO_LOGGING": stdio}
    r, state, file_text = probe(run_py, tmp_path, env=env)
    assert list(state["conf"]["handlers"]) == ["default"]
    assert state["conf"]["handlers"]["default"]["class"] == "logging.StreamHandler"
    assert state["handlers"] == ["StreamHandler"]
    assert r.out == "INFO: hello\n"
    assert not (tmp_path / "home" / ".korvanta").exists()


@pytest.mark.parametrize("var", ["AIRFLOW_HOME", "AIRFLOW_CTX_DAG_ID"])
def test_airflow_skips_configuration(run_py, var):
    code = """
    import logging
    from korvantacore import trace_hub as th
    print(len(logging.getLogger("korvanta.core").handlers))
    th.LogManager.configure_global_logger()
    """
    r = run_py(code, env={var: ""})
    assert r.rc == 0, r.err
    skip = (
        "Skipping to configure custom logging since korvantacore is running inside Airflow. Please view "
        "korvantacore logs using Airflow UI or other Airflow aware logging system"
    )
    assert r.out.splitlines() == [skip, "0", skip]


def test_mcp_style_reconfiguration_drops_console(run_py, tmp_path):
    code = """
    import os
    from korvantacore import trace_hub as th
    os.environ["KVT_DISABLE_STDIO_LOGGING"] = "True"
    th.LogManager.configure_global_logger(disable_global_config_cache=True)
    th.get_logger(th.Log.CORE).warning("quiet")
    th.LogManager.configure_global_logger()
    th.LogManager.configure_global_logger()
    th.get_logger(th.Log.CORE).warning("twice configured")
    """
    home = tmp_path / "home"
    r = run_py(code, home=home)
    assert r.rc == 0, r.err
    assert r.out == ""
    lines = (home / ".korvanta" / "logs" / "korvanta.log").read_text().splitlines()
    assert [line.rsplit("| ", 1)[1] for line in lines] == ["quiet", "twice configured"]


# ------------------------------------------------ unusable environments


@pytest.mark.parametrize(
    "env, core, urllib3, errors",
    [
        ({"KVT_LOG_LEVEL": "debug"}, "DEBUG", "WARNING", 0),
        ({"KVT_LOG_LEVEL": "Error"}, "ERROR", "WARNING", 0),
        ({"KVT_LOG_LEVEL": "verbose"}, "INFO", "WARNING", 1),
        ({"KVT_MODULES_LOG_LEVEL": "urllib3:loud,korvanta.core:debug"}, "DEBUG", "INFO", 1),
        ({"KVT_MODULES_LOG_LEVEL": "*:nope"}, "INFO", "INFO", 1),
    ],
)
def test_unusable_level_falls_back_to_info(run_py, tmp_path, env, core, urllib3, errors):
    r, state, _ = probe(run_py, tmp_path, env=env)
    assert state["levels"] == {"korvanta.core": core, "urllib3": urllib3}
    assert len(error_lines(r.err)) == errors
    assert "ERROR" not in r.out


def test_unreadable_sampler_ratio(run_py, tmp_path):
    env = {"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": "half"}
    r, state, _ = probe(run_py, tmp_path, env=env)
    assert state["sampling"] is False
    assert len(error_lines(r.err)) == 1 and "OTEL_TRACES_SAMPLER_ARG" in r.err


@pytest.mark.parametrize(
    "files, stdio, handlers, out",
    [
        ({".korvanta": "not a folder"}, None, ["StreamHandler"], "INFO: hello\n"),
        ({".korvanta/logs/korvanta.log/x": ""}, None, ["StreamHandler"], "INFO: hello\n"),
        ({".korvanta/logs/korvanta.log/x": ""}, "true", [], ""),
    ],
)
def test_unusable_log_file_is_dropped(run_py, tmp_path, files, stdio, handlers, out):
    r, state, _ = probe(run_py, tmp_path, env={"KVT_DISABLE_STDIO_LOGGING": stdio}, files=files)
    assert state["handlers"] == handlers
    assert r.out == out
    assert len(error_lines(r.err)) == 1 and "log file" in r.err


# ------------------------------------------------ building the dictionary


@pytest.fixture
def switches(monkeypatch):
    def set_(file_off=False, stdio_off=False):
        monkeypatch.setenv("KVT_DISABLE_FILE_LOGGING", str(file_off))
        monkeypatch.setenv("KVT_DISABLE_STDIO_LOGGING", str(stdio_off))

    set_()
    return set_


def generate(**kw):
    args = dict(log_conf_base_dict=None, default_log_level=None, additional_sys_logs=None,
                additional_log_enum=None, modules_custom_log_levels_str=None)
    args.update(kw)
    return LogManager.generate_log_conf_dict(**args)


@pytest.mark.parametrize(
    "stdio_off, console, file",
    [(False, "json_formatter", "detailed_formatter"), (True, None, "json_formatter")],
)
def test_force_json_formatter(switches, stdio_off, console, file):
    switches(stdio_off=stdio_off)
    handlers = generate(force_json_formatter=True)["handlers"]
    formatters = {h["class"].rsplit(".", 1)[1]: h["formatter"] for h in handlers.values()}
    assert formatters.get("StreamHandler") == console
    assert formatters["RotatingFileHandler"] == file


def test_base_passed_in(switches, capsys):
    base = LogManager.get_log_conf_base_dict()
    base["handlers"] = {"file": base["handlers"]["file"]}
    kept = generate(log_conf_base_dict=base, force_json_formatter=True)
    assert capsys.readouterr().out == "ERROR: Could not force formatter to json: 'default'\n"
    assert list(kept["handlers"]) == ["file"]
    assert base["loggers"] == {}, "the caller's base is left as it was"
    fresh = generate(log_conf_base_dict=base, disable_global_config_cache=True)
    assert list(fresh["handlers"]) == ["default", "file"]


def test_extra_names_and_levels(switches):
    class More(enum.Enum):
        CORE = "korvanta.core"
        EXTRA = "korvanta.core.extra"

    conf = generate(
        default_log_level="DEBUG",
        additional_sys_logs=["kafka"],
        additional_log_enum=More,
        modules_custom_log_levels_str="boto3:ERROR, urllib3:INFO",
    )
    loggers = conf["loggers"]
    names = list(loggers)
    assert names == SYS_MODULES + ["kafka", "boto3"] + [m.value for m in Log] + ["korvanta.core.extra"]
    levels = {n: e["level"] for n, e in loggers.items()}
    assert levels["boto3"] == "ERROR" and levels["urllib3"] == "INFO"
    assert levels["root"] == levels["kafka"] == levels["botocore"] == "WARNING"
    assert levels["korvanta.core.git"] == levels["korvanta.core.extra"] == "DEBUG"
    assert loggers["boto3"]["handlers"] == ["default", "file"] and loggers["boto3"]["propagate"] is False


@pytest.mark.parametrize(
    "kw",
    [
        {"log_conf_base_dict": []},
        {"default_log_level": 10},
        {"additional_sys_logs": ("a",)},
        {"modules_custom_log_levels_str": ["a:DEBUG"]},
    ],
)
def test_configuration_argument_types(kw):
    with pytest.raises(TypeError):
        LogManager.configure_global_logger(**kw)
    with pytest.raises(TypeError):
        generate(**kw)


# ------------------------------------------------ set_logging_level


@pytest.mark.parametrize(
    "call, env, files, expected",
    [
        ("set_logging_level()", {}, {}, "ValueError: You must set log_level, modules_log_level or both"),
        ("set_logging_level('')", {}, {}, "ValueError: You must set log_level, modules_log_level or both"),
        (
            "set_logging_level('debug', 'urllib3:INFO')",
            {},
            {},
            "ValueError: Incorrect log level 'debug'. Must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL",
        ),
        (
            "set_logging_level(log_level='ERROR')",
            {"KVT_MODULES_LOG_LEVEL": "urllib3:DEBUG"},
            {},
            "ERROR ERROR WARNING None",
        ),
        ("set_logging_level('ERROR')", {}, {".korvanta/log_level.conf": "INFO\n"}, "ERROR ERROR WARNING ERROR"),
        (
            "set_logging_level(modules_log_level='korvanta.core:DEBUG,urllib3:INFO')",
            {},
            {},
            "None DEBUG INFO None",
        ),
    ],
)
def test_set_logging_level(run_py, tmp_path, call, env, files, expected):
    code = f"""
    import logging, os
    from korvantacore.trace_hub import set_logging_level
    try:
        {call}
    except ValueError as e:
        print("ValueError:", e)
        assert "KVT_MODULES_LOG_LEVEL" not in os.environ
    else:
        level = lambda n: logging.getLevelName(logging.getLogger(n).level)
        path = os.path.expanduser("~/.korvanta/log_level.conf")
        stored = open(path).read() if os.path.exists(path) else None
        print(os.environ.get("KVT_LOG_LEVEL"), level("korvanta.core"), level("urllib3"), stored)
    """
    r = run_py(code, env=env, files=files)
    assert r.rc == 0, r.err
    assert r.out.strip() == expected
