"""Region cached-list reads beside a pure-Python twin of the same steps.

Users' code and the facades read `Region.model_list`, `connection_list` and
`get_connection` often: each read checks the list's age against the clock,
copies (or sorts) the list and scans it. The glue must keep pace with Python.

Run: python bench/bench_region_lists.py [N]
"""
import sys
import time
from datetime import datetime

from korvantacore.base_terms import CoreDef, OPResult
from korvantacore.site_control import Region
from korvantacore.toolbox import KvtList


class Model:
    """A registry record: the lists never read their fields."""

    def __init__(self, i):
        self.model_id, self.name = i, f"m{i}"


class View:
    """A connection view: uuid and name."""

    def __init__(self, i):
        self.uuid, self.name = f"u-{i:04d}", f"Conn-{(i * 7919) % 1000:04d}"


class Console:
    def __init__(self, models):
        self.models = models

    def get_models(self):
        return self.models, OPResult(success=True)


class PyRegion:
    """The same reads written in plain Python."""

    def __init__(self, console, connections):
        self._console_client = console
        self._model_list, self._model_list_last_loaded = KvtList(), None
        self._connection_list, self._connection_list_last_loaded = KvtList(connections), datetime.now()

    def reload_model_list(self):
        self._model_list_last_loaded = datetime.now()
        records, result = self._console_client.get_models()
        if result.success:
            fresh = KvtList()
            fresh.extend(records)
            self._model_list = fresh

    @property
    def model_list(self):
        if self._model_list_last_loaded is None or (
                datetime.now() - self._model_list_last_loaded).total_seconds() > CoreDef.SDK_RELOAD_MODEL_LIST_SEC:
            self.reload_model_list()
        out = KvtList(self._model_list)
        out.read_only = True
        return out

    @property
    def connection_list(self):
        if (datetime.now() - self._connection_list_last_loaded).total_seconds() > CoreDef.SDK_RELOAD_CONNECTIONS_SEC:
            raise AssertionError("not reloaded in the benchmark")
        self._connection_list.sort(key=lambda c: str(c.name).lower())
        self._connection_list.read_only = True
        return self._connection_list

    def get_connection(self, uuid_or_name):
        wanted, matches = uuid_or_name.lower(), []
        for conn in self.connection_list:
            if str(conn.uuid).lower() == wanted:
                return conn
            if str(conn.name).lower() == wanted:
                matches.append(conn)
        return matches[0] if len(matches) == 1 else None


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    models = [Model(i) for i in range(50)]
    connections = [View(i) for i in range(200)]
    console = Console(models)

    region = Region("http://127.0.0.1:9", "ann@example.com", "ann", "r", "a")
    region._console_client = console
    region._Region__connection_list = KvtList(connections)
    region._Region__connection_list_last_loaded = datetime.now()
    twin = PyRegion(console, connections)
    region.model_list, twin.model_list  # loaded once

    assert [m.name for m in region.model_list] == [m.name for m in twin.model_list]
    wanted = connections[150].name.upper()
    assert region.get_connection(wanted).uuid == twin.get_connection(wanted).uuid == connections[150].uuid

    for label, ours, theirs, count in [
        ("model_list read (50 records)", lambda: region.model_list, lambda: twin.model_list, n),
        ("connection_list read (200, sorted)", lambda: region.connection_list, lambda: twin.connection_list, n // 10),
        ("get_connection by name (200)", lambda: region.get_connection(wanted),
         lambda: twin.get_connection(wanted), n // 10),
    ]:
        t_ours, t_py = timed(ours, count), timed(theirs, count)
        print(f"{label:38s} korvantacore {t_ours:.3f}s  python {t_py:.3f}s  ratio {t_ours / t_py:.2f}")


if __name__ == "__main__":
    main()
