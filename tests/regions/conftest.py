import configparser

import pytest
from fresh_settings import fresh_settings
from log_capture import collect_logs

from fakes.console import console  # noqa: F401
from fakes.console_api import ConsoleAPI

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass"
OTHER_EMAIL = "bob@example.com"


@pytest.fixture(autouse=True)
def settings(monkeypatch, tmp_path):
    """A fresh settings object over a temporary HOME, in every module that holds the process-wide one."""
    return fresh_settings(monkeypatch, tmp_path, "plane_rest", "site_control")


@pytest.fixture(autouse=True)
def fresh_process(monkeypatch):
    """No region selected, no cached token, no log-in variables, not on Kubernetes nor in a worker."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.grant_keeper import K8sTokenManager
    from korvantacore.site_control import regions

    monkeypatch.setattr(regions, "_regions__last_region", None)
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
    monkeypatch.setattr(base_runtime_glbl, "is_k8s", False)
    monkeypatch.setattr(base_runtime_glbl, "k8s_host_list", [])
    monkeypatch.setattr(base_runtime_glbl, "refresh_token", None)
    for name in ("KVT_URL", "KVT_TOKEN", "KVT_API_TOKEN", "KVT_USER_EMAIL", "KVT_USERNAME", "KVT_PRIMARY_PROTOCOL",
                 "K8S_WORKER_NODE_INSTANCE_ID"):
        monkeypatch.delenv(name, raising=False)
    return base_runtime_glbl


@pytest.fixture
def api(console):
    a = ConsoleAPI(console)
    a.add_user(EMAIL, PASSWORD, groups=["data-science"])
    a.add_user(OTHER_EMAIL, PASSWORD, username="bob")
    return a


@pytest.fixture
def on_disk(settings):
    """on_disk(): the saved regions of the settings file as written: ([(key, email, has refresh token)], default key)."""

    def read():
        path = settings.home / ".korvanta" / "core.conf"
        if not path.exists():
            return None
        c = configparser.ConfigParser(interpolation=None)
        c.read_string(path.read_text(encoding="utf-8"))
        records = []
        for name in c.sections():
            if name.startswith("k8s_config_"):
                s = c[name]
                key = f"{s.get('username')}@{s.get('host_dns')}"
                records.append((key, s.get("email"), bool(s.get("refresh_token"))))
        default = c.get("k8s", "default_region_key", fallback="")
        return records, default

    return read


@pytest.fixture
def file_bytes(settings):
    """file_bytes(): the settings file's bytes, None when it does not exist."""

    def read():
        path = settings.home / ".korvanta" / "core.conf"
        return path.read_bytes() if path.exists() else None

    return read


@pytest.fixture
def save_regions(settings, console, api):
    """save_regions((username, host, email, refresh)...): saved records as a log-in leaves them.

    `host` None stands for the fake console's own address; `refresh` True gives a refresh token of the console.
    """
    from korvantacore.cluster_types import K8sConfig

    def save(*entries, default=None):
        records = []
        for username, host, email, refresh in entries:
            url = console.url if host is None else f"https://{host}"
            token = console.issue_token("refresh", email) if refresh is True else (refresh or None)
            records.append(K8sConfig(host_url=url, email=email, username=username, refresh_token=token))
        settings.save_k8s_config_list(records)
        if default is not None:
            settings.k8s__default_region_key = default
        return records

    return save


@pytest.fixture
def logs():
    """Every log record of the process at DEBUG and above."""
    with collect_logs("korvanta.core", "korvanta.core.region") as handler:
        yield handler


# ---------------------------------------------------------------- region services


class Clock:
    """Stands in for site_control's `datetime`: now() is a local time the test moves."""

    def __init__(self):
        from datetime import datetime

        self.current = datetime(2026, 3, 1, 12, 0, 0)

    def now(self, tz=None):
        return self.current.replace(tzinfo=tz) if tz is not None else self.current

    def advance(self, seconds):
        from datetime import timedelta

        self.current += timedelta(seconds=seconds)


@pytest.fixture
def clock(monkeypatch):
    import korvantacore.site_control as site_control

    c = Clock()
    monkeypatch.setattr(site_control, "datetime", c)
    return c


class Sleeps:
    """Stands in for site_control's `time`: sleeps are recorded, not slept."""

    def __init__(self):
        self.calls = []

    def sleep(self, seconds):
        self.calls.append(seconds)


@pytest.fixture
def sleeps(monkeypatch):
    import korvantacore.site_control as site_control

    s = Sleeps()
    monkeypatch.setattr(site_control, "time", s)
    return s


@pytest.fixture
def region(console, api):
    """A Region logged in as EMAIL (user name "ann") on the fake console."""
    from korvantacore.site_control import Region

    return Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL), console.issue_token("access", EMAIL))


@pytest.fixture(autouse=True)
def later_modules():
    """A small stand-in for the workflow deployment module, for each region test."""
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).parent))
    from region_stand_ins import install

    with install():
        yield


@pytest.fixture
def hosting(api):
    """The fake console's model and app registries."""
    from fakes.console_api import HostingAPI

    return HostingAPI(api)


@pytest.fixture
def model_host():
    from fakes.model_host import ModelHost

    with ModelHost() as host:
        yield host


@pytest.fixture
def app_host():
    from fakes.app_host import AppHost

    with AppHost() as host:
        yield host
