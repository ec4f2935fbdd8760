import pytest
from log_capture import collect_logs

from fakes.console import console, tls_console  # noqa: F401


@pytest.fixture(autouse=True)
def fresh_token_cache(monkeypatch):
    """Each test starts with an empty process-wide token cache, outside stateless mode."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)


@pytest.fixture
def all_logs():
    """Every log record of the process at DEBUG and above, whatever logger wrote it."""
    with collect_logs("korvanta.core") as handler:
        yield handler
