"""Fixtures of the workflows tests.

The log records of the workflow and region loggers, a current region that is
a plain record (the writer of worker files only reads its address, e-mail and
refresh token), and the fake console and worker of the worker tests for the
task test runs, which go through the real region task run.
"""
import logging
import sys
import types
from pathlib import Path

import pytest

from log_capture import collect_logs

sys.path.insert(0, str(Path(__file__).parents[1] / "workers"))
# The fake console, fake worker and the process-wide state of the worker tests.
from workers.conftest import api, clock, console, pod, process_state, region, threads, tls, worker_service  # noqa: E402,F401

AIRFLOW_LOGGER = "korvanta.core.airflow"
REGION_LOGGER = "korvanta.core.region"


@pytest.fixture
def logs():
    with collect_logs(AIRFLOW_LOGGER, REGION_LOGGER, "korvanta.core.worker") as handler:
        yield handler


@pytest.fixture(autouse=True)
def airflow_logger_level():
    """set_log_level changes a process-wide logger: each test starts and ends at INFO."""
    logger = logging.getLogger(AIRFLOW_LOGGER)
    saved = logger.level
    yield
    logger.setLevel(saved)


@pytest.fixture
def user_region(monkeypatch):
    """regions.current_region() gives a logged-in region record."""
    from korvantacore.site_control import regions

    region = types.SimpleNamespace(url="https://console.example.com", email="ann@example.com",
                                   refresh_token="rt-secret-123")
    monkeypatch.setattr(regions, "current_region", staticmethod(lambda *a, **k: region))
    return region


@pytest.fixture
def no_airflow(monkeypatch):
    """Importing airflow fails, as on a machine without it."""
    for name in [n for n in sys.modules if n == "airflow" or n.startswith("airflow.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "airflow", None)
