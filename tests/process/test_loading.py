"""Loading data on the worker: the forms a connection may take, what a
successful load changes, and its failures."""
import json
import logging

import pytest
from process_support import CSV_PATH, heartbeat_threads
from fakes.worker import Reply

from korvantacore.wire_base import ConnConf, WorkerFileConnConf

WRONG = "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"


class ConfDict(dict):
    pass


def connection(form, on_worker, tmp_path):
    if form == "json file":
        path = tmp_path / "conn.json"
        path.write_text(json.dumps(on_worker))
        return str(path)
    return {
        "dict": on_worker,
        "dict subclass": ConfDict(on_worker),
        "json text": json.dumps(on_worker),
        "conn_conf": WorkerFileConnConf(file_path=CSV_PATH),
    }[form]


@pytest.mark.parametrize("form", ["dict", "dict subclass", "json text", "json file", "conn_conf"])
def test_forms_of_a_connection(make_process, on_worker, tmp_path, form):
    conf = connection(form, on_worker, tmp_path)
    proc = make_process()
    assert proc.load(conf) is None
    assert proc.alive is True and proc.conn_conf.file_path == CSV_PATH
    assert proc.foliodesk.folio.df.shape == (6, 6)


def test_a_successful_load(make_process, on_worker, worker, process_log):
    before = len(heartbeat_threads())
    proc = make_process()
    proc.load(on_worker, engine="PANDAS")
    assert proc.alive is True and len(heartbeat_threads()) == before + 1
    assert proc.foliodesk.folio.sampling_settings.run_steps_only_on_cloud is True
    load = next(c.request for c in worker.requests if c.name == "Load")
    assert load["eng_conf"] == {"eng_type": "PANDAS"}
    assert load["conn_conf"]["sample_size_app"] == 5
    assert load["conn_conf"]["folio_name"] == f"worker file {CSV_PATH}"
    assert [c.name for c in worker.requests if c.name == "CreateProcess"] == ["CreateProcess"]
    summary = process_log.messages(logging.INFO)[-1]
    assert summary.startswith(f"Completed loading worker file {CSV_PATH}\nSampling: ")
    assert summary.endswith("\nColumns: " + str(proc.foliodesk.df_meta["DF_DTYPE"]))
    assert "'units': 'int64'" in summary


@pytest.mark.parametrize("size, kept", [(None, 5), (0, 0), (40, 40)])
def test_rows_shown_here(make_process, on_worker, size, kept):
    conf = WorkerFileConnConf(file_path=CSV_PATH, sample_size_app=size, folio_name="mine")
    make_process().load(conf)
    assert conf.sample_size_app == kept and conf.folio_name == "mine"


@pytest.mark.parametrize("custom", [None, {"DF_META": {"DF_WORKER_ROWS": 6}}])
def test_summary_without_column_types(make_process, on_worker, orders, worker, process_log, custom):
    worker.script("Load", Reply(body=orders.to_csv(index=False), op_result="success", custom=custom))
    make_process().load(on_worker)
    assert process_log.messages(logging.INFO)[-1].endswith("total_rows_is_estimated=False")


def test_summary_that_cannot_be_made(make_process, on_worker, process_log, monkeypatch):
    from korvantacore.sampling import SamplingSettings

    def broken(self):
        raise ValueError("no text")

    monkeypatch.setattr(SamplingSettings, "__str__", broken)
    proc = make_process()
    proc.load(on_worker)
    record = process_log.at(logging.WARNING)[-1]
    assert record.getMessage() == "Could not parse metadata after load" and record.exc_info[0] is ValueError
    assert proc.alive is True


@pytest.mark.parametrize("conn", [42, "[1, 2]", None])
def test_wrong_connections(make_process, conn, worker):
    proc = make_process()
    with pytest.raises(ValueError, match=f"^{WRONG}$"):
        proc.load(conn)
    assert worker.requests == [] and proc.alive is False


def test_no_worker_comes_first(make_process):
    with pytest.raises(ConnectionError, match=r"^load\(\) requires a Worker and no Worker defined\. To load"):
        make_process(on_node=False).load(42)


@pytest.mark.parametrize(
    "conn, error",
    [('{"conn_type": "NOPE"}', ValueError), ("/no/such/file.json", FileNotFoundError), ("{not json", ValueError)],
)
def test_errors_of_the_configuration_pass_through(make_process, conn, error, worker):
    with pytest.raises(error):
        make_process().load(conn)
    assert worker.requests == []


def test_unknown_engine(make_process, on_worker, worker):
    with pytest.raises(ValueError, match="is not a valid"):
        make_process().load(on_worker, engine="ABACUS")
    assert worker.requests == []


@pytest.mark.parametrize("details, text", [("disk full", "disk full"), (None, "None")])
def test_worker_reports_failure(make_process, on_worker, worker, details, text):
    before = len(heartbeat_threads())
    worker.script("Load", Reply(op_result="error", msg="no file", details=details))
    proc = make_process()
    with pytest.raises(SystemError) as caught:
        proc.load(on_worker)
    assert str(caught.value) == f"Couldn't load data. Error: Load had an issue. Message: no file {text}"
    assert proc.alive is False and len(heartbeat_threads()) == before
    assert proc.foliodesk.folio.sampling_settings.run_steps_only_on_cloud is False


def test_load_from_node_checks_the_encoding(make_process):
    with pytest.raises(TypeError, match="argument 'encoding' must be str or None, not bytes"):
        make_process()._load_from_node(ConnConf(), encoding=b"utf-8")
