import getpass
import os
import stat
import threading

import pytest

from korvantacore import base_settings
from korvantacore.base_settings import ConfBase, CoreConf
from korvantacore.toolbox import OSHelper

DEFAULTS = """\
[cloud]
upload_chunk_mb = 8
"""


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_conf_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        ConfBase()

    class Half(ConfBase):
        def get_conf_file_name(self):
            return "core.conf"

    with pytest.raises(TypeError, match="get_default_config_dir"):
        Half()
    assert ConfBase.CONFIG_DIR == ".korvanta" and ConfBase.LOG_DIR == "logs"
    assert (ConfBase.INSTANCES_DIR, ConfBase.KEY_PAIRS_DIR) == ("instances", "key_pairs")
    assert ConfBase.logger.name == "korvanta.core"


def test_missing_defaults_file(make_conf, tmp_path):
    conf = make_conf(DEFAULTS, user="[cloud]\nupload_chunk_mb = 9\n")
    os.remove(tmp_path / "defaults" / "core.conf")
    path = os.path.join(str(tmp_path / "defaults"), "core.conf")
    with pytest.raises(FileNotFoundError) as e:
        type(conf)()
    assert str(e.value) == f"Configuration file {path} cannot be found."


def test_construction_reads_and_creates_nothing(make_core, home):
    conf = make_core()
    assert os.listdir(home) == []
    assert conf.config.sections() == conf.default_config.sections()
    assert conf.get_default_config_file_path() == os.path.join(conf.get_default_config_dir(), "core.conf")
    assert os.path.isfile(conf.get_default_config_file_path())
    assert conf.get_config_file_path() == os.path.join(str(home), ".korvanta", "core.conf")
    assert (conf.write_lock.locked(), conf.raise_validation_error, conf.validation_error) == (False, False, "")
    assert conf._proxy_enabled is None
    assert list(vars(conf)) == ["default_config", "config", "write_lock", "raise_validation_error",
                                "validation_error", "_proxy_enabled"]


@pytest.mark.parametrize("windows", [False, True])
def test_first_save_without_settings_folder(make_core, home, saved, monkeypatch, windows):
    hidden = []
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: windows))
    monkeypatch.setattr(OSHelper, "make_windows_file_hidden", staticmethod(hidden.append))
    conf = make_core()
    conf.network__proxy_port = "3128"
    folder = home / ".korvanta"
    assert mode(folder) == 0o700 and mode(folder / "core.conf") == 0o600
    written = saved()
    assert written["network"]["proxy_port"] == "3128"
    for section in conf.default_config.sections():
        assert set(conf.default_config[section]) <= set(written[section])
    assert hidden == ([str(folder)] if windows else [])


def test_first_save_with_settings_folder(make_core, home, saved, monkeypatch):
    folder = home / ".korvanta"
    folder.mkdir(mode=0o755)
    copies = []
    monkeypatch.setattr(CoreConf, "create_base_settings", lambda self: copies.append(1))
    conf = make_core()
    conf.network__proxy_port = "3128"
    assert copies == [] and mode(folder) == 0o755
    assert mode(folder / "core.conf") == 0o600
    assert saved()["network"]["proxy_port"] == "3128"


def test_save_makes_the_file_owner_only(make_core, home):
    conf = make_core(user="[network]\nproxy_pwd = old\n")
    path = home / ".korvanta" / "core.conf"
    os.chmod(path, 0o644)
    conf.network__proxy_pwd = "new secret"
    assert mode(path) == 0o600
    conf.network__proxy_user = "someone"
    assert mode(path) == 0o600
    assert sorted(os.listdir(path.parent)) == ["core.conf"], "no temporary file is left behind"


def test_key_case(make_conf, saved):
    conf = make_conf(DEFAULTS, user="[cloud]\nUpload_Chunk_MB = 12\n[Cloud]\nupload_chunk_mb = 13\n")
    assert conf._get("cloud", "UPLOAD_CHUNK_MB", int) == 12
    assert conf._get("Cloud", "upload_chunk_mb", int) == 13
    conf._save_value("cloud", "NewKey", "x")
    assert list(saved()["cloud"]) == ["upload_chunk_mb", "newkey"]


def test_save_waits_at_most_the_lock_time_out(make_core, home, saved, short_lock_wait):
    assert base_settings._SAVE_LOCK_TIMEOUT_SEC == 0.05
    conf = make_core()
    conf.network__proxy_port = "1"
    held, done = threading.Event(), threading.Event()

    def hold():
        with conf.write_lock:
            held.set()
            done.wait()

    t = threading.Thread(target=hold)
    t.start()
    held.wait()
    try:
        conf.config["network"]["proxy_port"] = "2"
        with pytest.raises(TimeoutError):
            conf._save()
        assert not conf.write_lock.acquire(blocking=False)
    finally:
        done.set()
        t.join()
    assert saved()["network"]["proxy_port"] == "1"


def test_default_lock_time_out_is_three_seconds(run_py):
    r = run_py("from korvantacore import base_settings as b; print(b._SAVE_LOCK_TIMEOUT_SEC)")
    assert r.out.strip() == "3", r.err


def test_unwritable_settings_folder(make_core, home, core_log):
    (home / ".korvanta").write_text("a file where the folder should be")
    conf = make_core()
    conf.network__proxy_port = "8080"
    warnings = [r for r in core_log if r.levelname == "WARNING"]
    assert [r.getMessage() for r in warnings] == ["Could not save to core config file. Setting will not be preserved."]
    assert warnings[0].exc_info is not None
    assert conf.network__proxy_port == "8080"
    assert make_core().network__proxy_port == ""


def test_failed_rename_keeps_the_previous_file(make_core, home, monkeypatch, core_log):
    conf = make_core(user="[network]\nproxy_port = 1\n")
    before = (home / ".korvanta" / "core.conf").read_bytes()

    def broken_replace(src, dst):
        raise OSError("disk pulled")

    monkeypatch.setattr(os, "replace", broken_replace)
    conf.network__proxy_port = "2"
    assert (home / ".korvanta" / "core.conf").read_bytes() == before
    assert os.listdir(home / ".korvanta") == ["core.conf"]
    assert "Could not save to core config file" in core_log[-1].getMessage()


def test_crash_between_write_and_rename(run_py, tmp_path):
    home = tmp_path / "home"
    files = {".korvanta/core.conf": "[network]\nproxy_port = 1\n"}
    crash = """
    import os
    from korvantacore.base_settings import base_settings_glbl as g
    os.replace = lambda src, dst: os._exit(9)
    g.network__proxy_port = "2"
    """
    r = run_py(crash, home=home, files=files, env={"KVT_DISABLE_FILE_LOGGING": "true"})
    assert r.rc == 9, r.err
    assert (home / ".korvanta" / "core.conf").read_text() == "[network]\nproxy_port = 1\n"
    r = run_py("from korvantacore.base_settings import base_settings_glbl as g; print(g.network__proxy_port)",
               home=home)
    assert (r.rc, r.out) == (0, "1\n"), r.err


def test_current_username(make_core, monkeypatch, core_log):
    conf = make_core()
    monkeypatch.setattr(getpass, "getuser", lambda: "ann")
    assert conf.current_username == "ann"

    def unknown():
        raise OSError("no login name")

    monkeypatch.setattr(getpass, "getuser", unknown)
    assert conf.current_username == "korvanta_ai"
    assert conf.current_username == "korvanta_ai"
    errors = [r for r in core_log if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not run getpass"] * 2
    assert errors[0].exc_info[0] is OSError


def test_log_path(make_core, home):
    conf = make_core()
    assert conf.log_path == os.path.join(str(home), ".korvanta", "logs", "korvanta.log")
    assert os.listdir(home) == []


def test_import_creates_the_process_wide_settings(run_py, tmp_path):
    code = """
    import os
    import korvantacore.base_settings as b
    from korvantacore.base_settings import base_settings_glbl
    import importlib
    again = importlib.import_module("korvantacore.base_settings")
    assert again.base_settings_glbl is base_settings_glbl and type(base_settings_glbl) is b.CoreConf
    print(b.BASE_SETTINGS, sorted(os.listdir(os.path.expanduser("~"))))
    """
    r = run_py(code, home=tmp_path / "home", env={"KVT_DISABLE_FILE_LOGGING": "true"})
    assert (r.rc, r.out) == (0, "core.conf []\n"), r.err


# ---------------------------------------------------------------- values that would break the file

BREAKS = ["\r", "\n", "\r\n", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u2029"]


@pytest.mark.parametrize(
    "store",
    [
        lambda conf, v: setattr(conf, "network__proxy_host", "proxy.example" + v + "[network]" + v + "proxy_user = x"),
        lambda conf, v: setattr(conf, "network__proxy_pwd", "pw" + v + "[k8s]"),
        lambda conf, v: conf._save_value("cloud", "google_maps_api_key", "k" + v),
        lambda conf, v: conf._save_value("cloud", "key" + v + "[x]", "k"),
        lambda conf, v: conf._save_value("cloud" + v + "[x]", "key", "k"),
        lambda conf, v: setattr(conf, "cloud_config_list", [{"name": "a" + v + "[network]"}]),
        lambda conf, v: setattr(conf, "cloud_config_list", [{"na" + v + "me": "a"}]),
    ],
)
@pytest.mark.parametrize("brk", BREAKS)
def test_line_breaks_are_refused_before_anything_is_written(make_core, home, store, brk):
    conf = make_core(user="[network]\nproxy_port = 1\n")
    path = home / ".korvanta" / "core.conf"
    before, sections = path.read_bytes(), conf.config.sections()
    with pytest.raises(ValueError, match="cannot hold a line break"):
        store(conf, brk)
    assert path.read_bytes() == before and conf.config.sections() == sections
    conf.network__proxy_port = "2"  # later saves still work, and the file still reads
    assert CoreConf().network__proxy_port == "2" and "proxy_user" not in CoreConf().config["network"]


def test_values_on_one_line_still_save(make_core, saved):
    conf = make_core()
    conf.network__proxy_host = "proxy.example\t# [network] = ;"
    assert saved()["network"]["proxy_host"] == "proxy.example\t# [network] = ;"


def test_stale_temporary_files_are_removed_on_the_next_save(run_py, tmp_path):
    home = tmp_path / "home"
    folder = home / ".korvanta"
    crash = """
    import os
    from korvantacore.base_settings import base_settings_glbl as g
    os.replace = lambda src, dst: os._exit(9)
    g.network__proxy_pwd = "s3cret"
    """
    r = run_py(crash, home=home, files={".korvanta/core.conf": "[network]\nproxy_port = 1\nproxy_pwd = old\n"},
               env={"KVT_DISABLE_FILE_LOGGING": "true"})
    assert r.rc == 9, r.err
    (left,) = [n for n in os.listdir(folder) if n.endswith(".tmp")]
    assert "s3cret" in (folder / left).read_text()
    os.utime(folder / left, (1, 1))
    live = folder / ".core.conf.other.tmp"  # a save running in another process right now
    live.write_text("")
    (folder / ".other.conf.x.tmp").write_text("")
    os.utime(folder / ".other.conf.x.tmp", (1, 1))

    r = run_py("from korvantacore.base_settings import base_settings_glbl as g; g.network__proxy_port = '2'",
               home=home, env={"KVT_DISABLE_FILE_LOGGING": "true"})
    assert r.rc == 0, r.err
    assert sorted(os.listdir(folder)) == sorted(["core.conf", live.name, ".other.conf.x.tmp"])


def test_generated_values_are_refused_or_read_back(make_core):
    import random
    import time

    alphabet = "ab [=]:;#%\t\\'\"é" + "".join(BREAKS)
    rng, conf = random.Random(3), make_core()
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        value = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        if set(value) & set("".join(BREAKS)):
            with pytest.raises(ValueError, match="cannot hold a line break"):
                conf.network__proxy_user = value
        else:
            conf.network__proxy_user = value
            assert CoreConf().network__proxy_user == value.strip(), repr(value)
