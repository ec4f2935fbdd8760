import pytest

from fakes.openmetadata import OpenMetadata


@pytest.fixture(scope="session")
def om_server():
    with OpenMetadata(token="om-secret") as om:
        yield om


@pytest.fixture
def lk():
    import korvantacore.lineage_kit as lk

    return lk


@pytest.fixture
def clock(lk, monkeypatch):
    """The cache clock under test control: clock.t is the reading."""

    class Clock:
        t = 1000.0

        def __call__(self):
            return self.t

    c = Clock()
    monkeypatch.setattr(lk, "monotonic", c)
    return c


@pytest.fixture
def om(om_server, lk):
    """The fake server, empty, with the client configured for it."""
    om_server.reset()
    h = lk._MetadataHelper
    saved = (h.host, h.token, h.catalog_service_map)
    lk.metadata.initialize(host=om_server.url, token=om_server.token, catalog_service_map={"sales": "pg"})
    yield om_server
    lk.metadata.initialize()
    h.host, h.token, h.catalog_service_map = saved
    lk.metadata.initialized = False
