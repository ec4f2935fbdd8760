import enum
import logging
import threading

import pytest

from korvantacore import trace_hub
from korvantacore.trace_hub import Log, RequestContext, get_logger


def test_log_table():
    members = list(Log)
    assert len(members) == 25
    assert [m.name for m in members[:3]] == ["CORE", "SDK", "REGION"]
    assert members[-1] is Log.USER
    values = [m.value for m in members]
    assert len(set(values)) == 25
    assert values[0] == "korvanta.core"
    assert all(v.startswith("korvanta.core.") for v in values[1:])
    assert str(Log.ADDONS) == "korvanta.core.addon"
    assert str(Log.WEB_SOCKET) == "korvanta.core.websocket"
    assert Log.__module__ == "korvantacore.trace_hub"


def test_get_logger():
    core = get_logger(Log.CORE)
    assert core is get_logger(Log.CORE)
    assert core is logging.getLogger("korvanta.core")
    sdk = get_logger(Log.SDK)
    assert sdk.name == "korvanta.core.sdk"
    assert sdk.parent is core

    class Other(enum.Enum):
        X = "korvanta.core.extra"

    assert get_logger(Other.X).name == "korvanta.core.extra"
    with pytest.raises(AttributeError):
        get_logger("korvanta.core")


@pytest.mark.parametrize(
    "file_var, stdio_var, file_off, stdio_off",
    [
        (None, None, False, False),
        ("1", None, False, False),
        ("yes", None, False, False),
        ("TRUE", None, True, False),
        ("true", "true", True, False),
        (None, "True", False, True),
        ("false", "tRuE", False, True),
        (None, "on", False, False),
    ],
)
def test_output_switches(monkeypatch, file_var, stdio_var, file_off, stdio_off):
    for name, value in (("KVT_DISABLE_FILE_LOGGING", file_var), ("KVT_DISABLE_STDIO_LOGGING", stdio_var)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert trace_hub.disable_file_logging() is file_off
    assert trace_hub.disable_stdio_logging() is stdio_off


def test_request_context_is_per_thread():
    assert RequestContext.current_username.name == "current_username"
    assert RequestContext.request_id.name == "request_id"
    seen = {}

    def reader():
        seen["values"] = (RequestContext.current_username.get(), RequestContext.request_id.get())

    token = RequestContext.current_username.set("alice")
    try:
        t = threading.Thread(target=reader)
        t.start()
        t.join()
    finally:
        RequestContext.current_username.reset(token)
    assert seen["values"] == (None, None)


@pytest.mark.parametrize("file_off", [False, True])
def test_load_creates_log_folder_unless_file_logging_is_off(run_py, tmp_path, file_off):
    home = tmp_path / "home"
    env = {"KVT_DISABLE_FILE_LOGGING": "true" if file_off else None}
    r = run_py("import korvantacore.trace_hub", home=home, env=env)
    assert r.rc == 0, r.err
    log_dir = home / ".korvanta" / "logs"
    if file_off:
        assert not (home / ".korvanta").exists()
    else:
        assert log_dir.is_dir()
        assert (log_dir / "korvanta.log").is_file()
        assert (home / ".korvanta").stat().st_mode & 0o777 == 0o700


def test_load_leaves_existing_log_folder(run_py, tmp_path):
    home = tmp_path / "home"
    r = run_py("import korvantacore.trace_hub", home=home, files={".korvanta/logs/old.txt": "keep"})
    assert r.rc == 0, r.err
    assert (home / ".korvanta" / "logs" / "old.txt").read_text() == "keep"
