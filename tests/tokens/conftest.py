import logging

import pytest

from fakes.console import console, tls_console  # noqa: F401


@pytest.fixture(autouse=True)
def fresh_token_cache(monkeypatch):
    """Each test starts with an empty process-wide token cache, outside stateless mode."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        if not any(r is record for r in self.records):  # seen on two loggers when it propagates
            self.records.append(record)

    def texts(self):
        """Every record as a handler would write it: message and attached error."""
        fmt = logging.Formatter()
        return [fmt.format(r) for r in self.records]


@pytest.fixture
def all_logs():
    """Every log record of the process at DEBUG and above, whatever logger wrote it."""
    handler = _Collect()
    loggers = [logging.getLogger(), logging.getLogger("korvanta.core")]
    saved = [(lg, lg.level) for lg in loggers]
    for lg in loggers:
        lg.addHandler(handler)
        lg.setLevel(logging.DEBUG)
    yield handler
    for lg, level in saved:
        lg.removeHandler(handler)
        lg.setLevel(level)
