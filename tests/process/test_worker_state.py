"""What comes back from the worker: the worksheet state and the wait until the
worker is free, the data frame, exports and worksheet files, and the issues
and activity lines."""
import json
import logging
import types

import pandas as pd
import pytest
from fakes.worker import Reply, response

from korvantacore import job_host
from korvantacore.base_terms import OPResult
from korvantacore.exceptions import ProcessExecutionError
from korvantacore.steps import StepParam, StepType

TIMED_OUT = "Timed out waiting for Worker to be free for {} minutes. Please change timeout_min ot fix a potential issue"


def states(worker):
    return [c.request["wait_for_free_sec"] for c in worker.requests if c.name == "GetFolioState"]


def issue(msg, details=None):
    return OPResult(error=True, msg=msg, details=details).to_json()


# ---------------------------------------------------------------- state and waiting


def test_free_at_once(loaded, worker, no_pause, process_log):
    assert loaded.wait_until_done() is None
    assert states(worker) == [3.0] and no_pause == [] and process_log.records == []


def test_busy_twice_then_free(loaded, worker, no_pause, process_log):
    worker.service.busy_answers["/w1/"] = 2
    loaded.wait_until_done()
    assert states(worker) == [3.0, 60.0, 60.0] and no_pause == [3, 3]
    first, second = process_log.messages(logging.INFO)[-2:]
    assert first.startswith("Worker is busy executing steps. \nTotal wait time is 0.0 minutes and will wait up to 600.")
    assert second.startswith("Worker is still busy executing steps. \nTotal wait time is ")


@pytest.mark.parametrize("limit", [0, 0.5])
def test_time_out(loaded, worker, no_pause, monkeypatch, limit):
    worker.service.busy_answers["/w1/"] = 5
    start = job_host.datetime.now()
    clock = iter([start, start + pd.Timedelta(seconds=31).to_pytimedelta()])
    monkeypatch.setattr(job_host, "datetime", types.SimpleNamespace(now=lambda: next(clock)))
    with pytest.raises(TimeoutError) as caught:
        loaded.wait_until_done(limit)
    assert str(caught.value) == TIMED_OUT.format(limit) and no_pause == [3]


def test_state_replaces_the_step_list_and_gathers_issues(loaded, worker, no_pause):
    local_only = loaded.foliodesk.folio.step_list
    loaded.foliodesk.folio.step_list = []
    worker.service.issues["/w1/"] = [issue("late failure", "row 3")]
    loaded.wait_until_done()
    assert [s.step_type for s in loaded.foliodesk.folio.step_list] == [s.step_type for s in local_only]
    worker.service.issues["/w1/"] = [issue("late failure", "row 3")]
    loaded.wait_until_done()
    assert [i.msgs for i in loaded.async_op_issue_list] == ["late failure\nDetails: row 3"] * 2


def test_state_without_steps_empties_the_list(loaded, worker, no_pause):
    worker.script("GetFolioState", Reply(body=response("GetFolioState", busy=False), op_result="success"))
    loaded.wait_until_done()
    assert loaded.foliodesk.folio.step_list == [] and loaded.async_op_issue_list == []


def test_state_refused(loaded, worker, no_pause, process_log):
    steps = list(loaded.foliodesk.folio.step_list)
    worker.script("GetFolioState", Reply(op_result="error", msg="no worksheet"))
    with pytest.raises(SystemError, match="^Could not load state from Worker. no worksheet None$"):
        loaded.wait_until_done()
    assert loaded.foliodesk.folio.step_list == steps and no_pause == []


@pytest.mark.parametrize("value, sent", [(5, 5.0), (2.5, 2.5)])
def test_refresh_takes_any_number(loaded, worker, value, sent):
    assert loaded._refresh_node_folio_state(value) is False
    assert states(worker) == [sent]


def test_refresh_refuses_text(loaded, worker):
    with pytest.raises(TypeError, match="^argument 'wait_for_free_sec' must be float, not str$"):
        loaded._refresh_node_folio_state("5")
    assert states(worker) == []


def test_prediction_tokens_do_not_come_back(loaded, worker):
    served = worker.service.worksheets.manager_of("/w1/")
    from korvantacore.steps import Step

    token_step = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "https://m/api",
                                              StepParam.PREDICT_API_TOKEN: "secret"})
    served.folio.step_list.append(token_step)
    loaded._refresh_node_folio_state(1)
    last = loaded.foliodesk.folio.step_list[-1]
    assert last.step_type is StepType.PREDICT_API and last.step_params[StepParam.PREDICT_API_TOKEN] is None


# ---------------------------------------------------------------- data frame


def test_get_df_copy(loaded, worker, orders, no_pause):
    loaded.filter("units > 2")
    df = loaded.get_df_copy()
    assert df is loaded.foliodesk.folio.df
    pd.testing.assert_frame_equal(df, orders[orders.units > 2].reset_index(drop=True))
    assert [c.name for c in worker.requests][-2:] == ["GetFolioState", "GetDF"]


def test_get_df_copy_times_out_before_fetching(loaded, worker, no_pause):
    before = loaded.foliodesk.folio.df
    worker.service.busy_answers["/w1/"] = 1
    with pytest.raises(TimeoutError):
        loaded.get_df_copy(timeout_min=-1)
    assert "GetDF" not in [c.name for c in worker.requests] and loaded.foliodesk.folio.df is before


@pytest.mark.parametrize("status", ["warning", "error"])
def test_failed_retrieval_keeps_the_local_frame(loaded, worker, status):
    before = loaded.foliodesk.folio.df
    worker.script("GetDF", Reply(body="a\n1\n", op_result=status, msg="partial", details="cut"))
    with pytest.raises(SystemError) as caught:
        loaded._get_df_from_node()
    assert str(caught.value) == "Could not load dataframe from Worker. \npartial cut"
    assert loaded.foliodesk.folio.df is before


def test_retrieval_without_a_frame(loaded, worker):
    before = loaded.foliodesk.folio.df
    worker.script("GetDF", Reply(op_result="success"))
    with pytest.raises(AssertionError, match="^Could not receive df from Worker$"):
        loaded._get_df_from_node()
    assert loaded.foliodesk.folio.df is before


def test_show_head_prints_the_local_copy(loaded, worker, orders, capsys):
    before = len(worker.requests)
    loaded.filter("units > 100")
    loaded.show_head()
    assert capsys.readouterr().out == str(orders.head()) + "\n"
    assert len(worker.requests) == before + 1


def test_show_head_without_a_frame(make_process, process_log, capsys):
    proc = make_process()
    proc.foliodesk.folio.df = None
    proc.show_head()
    assert capsys.readouterr().out == "" and process_log.messages(logging.WARNING) == [
        "The worksheet holds no data frame yet"
    ]


# ---------------------------------------------------------------- saving


def test_save_exports_on_the_worker(loaded, worker, no_pause, tmp_path):
    loaded.filter("units > 2")
    target = {"conn_type": "WORKER_FILE", "file_path": "/home/korvanta/out/orders.csv"}
    path = tmp_path / "target.json"
    path.write_text(json.dumps(target))
    before = len(worker.requests)
    assert loaded.save(str(path)) is None
    assert [c.name for c in worker.requests[before:]] == ["GetFolioState", "ExportData", "GetFolioState"]
    export = worker.requests[before + 1].request
    assert export["conn_conf"]["file_path"] == target["file_path"]
    assert {k for k, v in export.items() if v is not None} == {"meta", "conn_conf"}
    saved = pd.read_csv(pd.io.common.BytesIO(worker.files[target["file_path"]].data))
    assert saved.units.tolist() == [3, 5, 7, 4]


@pytest.mark.parametrize(
    "connection, error, text",
    [
        (None, ValueError, "Please provide a connection to save"),
        ("[1]", ValueError, "Wrong connection. Please provide a dict, json string or path to a json file"),
        (7, ValueError, "Wrong connection. Please provide a dict, json string or path to a json file"),
    ],
)
def test_save_refuses_before_sending(loaded, worker, connection, error, text):
    before = len(worker.requests)
    with pytest.raises(error, match=f"^{text}$"):
        loaded.save(connection)
    assert len(worker.requests) == before


def test_save_refuses_a_conn_conf_object(loaded):
    from korvantacore.wire_base import WorkerFileConnConf

    with pytest.raises(ValueError, match="^Wrong connection"):
        loaded.save(WorkerFileConnConf(file_path="/x.csv"))


def test_save_without_a_worker(make_process):
    with pytest.raises(ConnectionError, match=r"^save\(\) requires a Worker and no Worker defined\.$"):
        make_process(on_node=False).save(None)


def test_export_refused(loaded, worker, no_pause):
    worker.script("ExportData", Reply(op_result="warning", msg="slow disk", details="retry"))
    with pytest.raises(SystemError, match="^Couldn't save data. Error: slow disk\nDetails: retry$"):
        loaded.save({"conn_type": "WORKER_FILE", "file_path": "/x.csv"})
    assert [c.name for c in worker.requests][-1] == "ExportData"


def test_save_folio_writes_the_worksheet_file(loaded, tmp_path):
    import zipfile

    path = tmp_path / "orders.kvt"
    loaded.filter("units > 2")
    assert loaded.save_folio(str(path)) is None
    assert zipfile.is_zipfile(path)


@pytest.mark.parametrize(
    "kwargs, passed",
    [({}, ("TOP", 1000)), ({"sampling_method": None, "sample_size": None}, (None, None)),
     ({"sampling_method": "RANDOM", "sample_size": 5}, ("RANDOM", 5))],
)
def test_save_folio_sampling(make_process, monkeypatch, kwargs, passed):
    proc = make_process()
    seen = []
    monkeypatch.setattr(proc.foliodesk, "save_folio",
                        lambda conf: seen.append(conf) or OPResult(success=True))
    proc.save_folio("/tmp/w.kvt", **kwargs)
    (conf,) = seen
    assert type(conf).__name__ == "LocalFileConnConf" and conf.file_path == "/tmp/w.kvt"
    assert (conf.sampling_method, conf.sample_size) == passed


@pytest.mark.parametrize(
    "args, param",
    [((None,), "file_path"), (("/w.kvt", 5), "sampling_method"), (("/w.kvt", "TOP", True), "sample_size")],
)
def test_save_folio_argument_types(make_process, args, param):
    with pytest.raises(TypeError, match=f"^argument '{param}' must be "):
        make_process().save_folio(*args)


def test_save_folio_failure_raises(loaded, tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("")
    with pytest.raises(SystemError, match="^Couldn't save worksheet. Error: Could not save Worksheet"):
        loaded.save_folio(str(blocked / "w.kvt"))


# ---------------------------------------------------------------- issues and activity


def test_no_issues(make_process, process_log):
    make_process().show_issues()
    assert process_log.records == []


@pytest.mark.parametrize("raising", [True, False])
def test_issues(make_process, process_log, raising):
    proc = make_process()
    proc.async_op_issue_list.extend([OPResult(error=True, msg="a", details=""), OPResult(error=True, msg="b",
                                                                                         details="d")])
    for _ in range(2):
        if raising:
            with pytest.raises(ProcessExecutionError) as caught:
                proc.show_issues()
            assert caught.value.args == ()
        else:
            assert proc.show_issues(False) is None
    assert [(r.levelname, r.getMessage()) for r in process_log.records] == [
        ("INFO", "Showing issues:"), ("ERROR", "a"), ("ERROR", "b\nDetails: d")
    ] * 2


def test_show_logs(make_process, process_log):
    from korvantacore.folio import ActivityLog, ActivityState, ActivityType

    proc = make_process()
    lines = [ActivityLog(state, text, ActivityType.SYS_LOG, "ann") for state, text in
             [(ActivityState.SUCCESSFUL, "loaded"), (ActivityState.WARNING, "slow"),
              (ActivityState.IN_PROGRESS, "export"), (ActivityState.ERROR, "failed")]]
    proc.foliodesk.folio.activity_log_list.extend(lines)
    proc.async_op_issue_list.append(OPResult(error=True, msg="late"))
    with pytest.raises(ProcessExecutionError):
        proc.show_logs()
    assert [(r.levelname, r.getMessage()) for r in process_log.records] == [
        ("INFO", "Displaying worker activity"),
        ("INFO", f"loaded ({lines[0].log_time})"),
        ("WARNING", f"slow ({lines[1].log_time})"),
        ("ERROR", f"Still in progress: export ({lines[2].log_time})"),
        ("ERROR", f"failed ({lines[3].log_time})"),
        ("INFO", "Showing issues:"),
        ("ERROR", "late"),
    ]


def test_activity_log_text(make_process):
    from korvantacore.folio import ActivityLog, ActivityState, ActivityType

    proc = make_process()
    assert proc.get_folio_activity_log() == ""
    folio = proc.foliodesk.folio
    folio.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "", ActivityType.SYS_LOG, "ann"))
    assert proc.get_folio_activity_log() == ""
    line = ActivityLog(ActivityState.ERROR, "bad\\nrow", ActivityType.SYS_LOG, "ann")
    folio.activity_log_list.append(line)
    assert proc.get_folio_activity_log() == line.log_time.strftime("%Y-%m-%d %I:%M:%S") + " : ERROR: bad\nrow\n\n"
