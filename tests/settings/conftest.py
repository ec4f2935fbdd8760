import configparser
import logging
import textwrap

import pytest

from korvantacore import base_settings
from korvantacore.base_settings import ConfBase, CoreConf


@pytest.fixture
def home(monkeypatch, tmp_path):
    """A fresh home folder (without a settings folder) for the test."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    return path


@pytest.fixture
def core_log():
    """Records of the settings logger, at every level."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("korvanta.core")
    handler, level = Keep(logging.DEBUG), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(level)


class TmpConf(ConfBase):
    """Settings over a defaults file chosen by the test."""

    defaults_dir = None

    def get_default_config_dir(self):
        return str(self.defaults_dir)

    def get_conf_file_name(self):
        return "core.conf"


@pytest.fixture
def make_conf(home, tmp_path):
    """make_conf(defaults, user=None): ConfBase over these INI texts."""

    def make(defaults, user=None):
        folder = tmp_path / "defaults"
        folder.mkdir(exist_ok=True)
        (folder / "core.conf").write_text(textwrap.dedent(defaults))
        if user is not None:
            (home / ".korvanta").mkdir(exist_ok=True)
            (home / ".korvanta" / "core.conf").write_text(textwrap.dedent(user))
        TmpConf.defaults_dir = folder
        return TmpConf()

    return make


@pytest.fixture
def make_core(home):
    """make_core(user=None): CoreConf over the package's defaults and this user's file."""

    def make(user=None):
        if user is not None:
            (home / ".korvanta").mkdir(exist_ok=True)
            (home / ".korvanta" / "core.conf").write_text(textwrap.dedent(user))
        return CoreConf()

    return make


@pytest.fixture
def saved(home):
    """saved(): the user's settings file as written, read by a ConfigParser (None when absent)."""

    def read():
        path = home / ".korvanta" / "core.conf"
        if not path.exists():
            return None
        c = configparser.ConfigParser(interpolation=None)
        c.read_string(path.read_text(encoding="utf-8"))
        return c

    return read


@pytest.fixture
def short_lock_wait(monkeypatch):
    monkeypatch.setattr(base_settings, "_SAVE_LOCK_TIMEOUT_SEC", 0.05)
