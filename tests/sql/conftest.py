import pytest

from fakes.superset import Superset
from fakes.trino import Trino
from log_capture import collect_logs


@pytest.fixture(scope="session")
def ca():
    import trustme

    return trustme.CA()


@pytest.fixture(scope="session")
def ca_file(ca, tmp_path_factory):
    path = tmp_path_factory.mktemp("ca") / "ca_cert.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)


@pytest.fixture(scope="session")
def trino(pg, ca):
    pg.execute("CREATE TABLE IF NOT EXISTS people (id integer, name text, note text)")
    pg.execute("TRUNCATE people")
    pg.execute("INSERT INTO people VALUES (1, 'Ann, the first', 'said \"hi\"'), (2, 'Bob', NULL), "
               "(3, 'multi\nline', ''), (4, 'Dee', 'plain')")
    with Trino(pg, tls=ca.issue_cert("127.0.0.1", "localhost")) as coordinator:
        yield coordinator


@pytest.fixture
def qk():
    import korvantacore.query_kit as qk

    return qk


@pytest.fixture
def superset():
    with Superset(databases={"analytics": 7, "it's a 'db'!": 9, "Ünïcode db": 11}) as server:
        yield server


class SqlLogs:
    """The records of the SQL logger only (the HTTP clients log their own)."""

    def __init__(self, handler):
        self._handler = handler

    @property
    def records(self):
        return [r for r in self._handler.records if r.name == "korvanta.core.sql"]

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]

    def texts(self, level=None):
        return [t for t, r in zip(self._handler.texts(), self._handler.records)
                if r.name == "korvanta.core.sql" and (level is None or r.levelname == level)]


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.sql") as handler:
        yield SqlLogs(handler)


@pytest.fixture(autouse=True)
def no_ca_bundle_override(monkeypatch):
    # requests lets these variables replace a session's own CA file
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
