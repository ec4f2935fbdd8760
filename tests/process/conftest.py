"""Fixtures of the worker-process tests: a TLS fake worker running the
worksheet and process services, a node on it, a stand-in parent worker, and
processes (fresh or loaded with a small CSV file on the worker)."""
import gc
import logging
import sys
import types
from pathlib import Path

import pandas as pd
import pytest

sys.path.insert(0, str(Path(__file__).parent))
from fakes.process_service import ProcessService  # noqa: E402
from fakes.worker import tls, trusted_worker  # noqa: E402,F401
from fakes.worksheet_service import WorksheetService  # noqa: E402
from process_support import CSV_PATH, ParentWorker, Records  # noqa: E402


@pytest.fixture
def process_log():
    """The records of the process logger, at every level."""
    logger = logging.getLogger("korvanta.core.process")
    handler, old = Records(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.setLevel(old)
    logger.removeHandler(handler)


@pytest.fixture
def worker(tls, monkeypatch):
    """A fake worker with the worksheet and process services; socket clients trust its certificate."""
    with trusted_worker(tls, monkeypatch, via="runtime") as w:
        w.service = ProcessService(w, WorksheetService(w))
        yield w


@pytest.fixture
def node(worker, monkeypatch):
    """A node without region on the fake worker (the node registry keeps no copy of it)."""
    from korvantacore.endpoint_broker import endpoint_broker_glbl
    from korvantacore.fleet_model import CloudNode

    monkeypatch.setattr(endpoint_broker_glbl.cloud_manager, "set_node", lambda node: None)
    return CloudNode(None, "i-9", None, "u-9", "w9", "127.0.0.1", port=worker.port)


@pytest.fixture
def parent():
    return ParentWorker()


@pytest.fixture
def orders():
    return pd.DataFrame(
        {
            "order_id": [1, 2, 3, 4, 5, 6],
            "region": ["north", "south", "north", "east", None, "east"],
            "customer": ["ann smith", "bo li", "cy young", "di ross", "ed ng", "fay wu"],
            "units": [3, 5, 2, 7, 1, 4],
            "price": [2.5, 1.0, 4.0, 3.5, 10.0, 2.0],
            "day": ["2024-01-01", "2024-01-01", "2024-01-02", "2024-01-03", "2024-01-03", "2024-01-04"],
        }
    )


@pytest.fixture
def on_worker(worker, orders):
    """The connection of `orders` as a CSV file on the worker."""
    worker.put(CSV_PATH, orders.to_csv(index=False).encode())
    return {"conn_type": "WORKER_FILE", "file_path": CSV_PATH}


@pytest.fixture
def make_process(node, parent):
    """Process(node=..., worker=...) on the fake worker; live ones are killed afterwards."""
    from korvantacore.job_host import Process

    made = []

    def make(on_node=True):
        proc = Process(node=node if on_node else None, worker=parent)
        made.append(proc)
        return proc

    yield make
    for proc in made:
        if proc.alive:
            proc.kill()
    made.clear()
    gc.collect()  # finalisers run now, while the log's streams are open


@pytest.fixture
def no_pause(monkeypatch):
    """The pauses of the process module (state polls, model status checks), recorded instead of slept."""
    from korvantacore import job_host

    pauses = []
    monkeypatch.setattr(job_host, "time", types.SimpleNamespace(sleep=pauses.append))
    return pauses


@pytest.fixture
def built(make_process, monkeypatch):
    """A process (not loaded) whose run_step keeps the steps it is given in `steps`."""
    proc = make_process()
    proc.steps = []
    monkeypatch.setattr(proc, "run_step", lambda s: proc.steps.append(s))
    return proc


@pytest.fixture
def loaded(make_process, on_worker):
    proc = make_process()
    proc.load(on_worker)
    return proc
