import pytest

from fakes.console import console  # noqa: F401


@pytest.fixture
def fresh_token_cache(monkeypatch):
    """An empty process-wide token cache, outside stateless mode."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
