"""The worker roads against the fake worker: loads, steps, worksheet files,
the spreadsheet re-import, profiles and model files."""
import os
import re
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("websockets")  # the fake worker speaks WebSocket

from fakes.worker import Reply  # noqa: E402

from korvantacore.base_terms import CoreDef, OPResult
from korvantacore.folio import ActivityState
from korvantacore.foliodesk import WorksheetManager
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wire_base import LocalFileConnConf, WorkerFileConnConf

HOME = CoreDef.NODE_HOME_PATH


@pytest.fixture
def on_worker(worker, sales):
    worker.put(f"{HOME}/data/sales.csv", sales.to_csv(index=False).encode())
    return WorkerFileConnConf(file_path=f"{HOME}/data/sales.csv")


def requests(worker, name):
    return [c for c in worker.requests if c.name == name]


def test_load_through_the_worker(remote, worker, on_worker, sales):
    result = remote.load(on_worker)
    assert result.success and re.fullmatch(rf"Loading worker file {HOME}/data/sales.csv completed in [0-9.]+ seconds",
                                           result.msg)
    pd.testing.assert_frame_equal(remote.folio.df, sales)
    assert remote.folio.step_list[0].step_params == {StepParam.CONN_CONF: on_worker}
    assert remote.df_meta["DF_TOTAL_ROWS"] == 6 and remote.folio.sampling_settings.total_rows == 6
    link, done = remote.folio.activity_log_list
    assert link.activity_text.startswith("Created a dedicated Worker for this data tab in ")
    assert "\nDNS: 127.0.0.1 Instance id: i-7\nTested network connection quality, API latency is " in link.activity_text
    assert done.activity_text == result.msg
    request = requests(worker, "Load")[0].request
    assert request["conn_conf"]["file_path"] == on_worker.file_path and "eng_conf" not in request

    caller = remote.socket_caller
    again = remote.load(WorkerFileConnConf(file_path=on_worker.file_path, sampling_method="TOP", sample_size=2))
    assert again.success and remote.socket_caller is caller and len(remote.folio.activity_log_list) == 3
    assert len(remote.folio.df) == 2 and remote.folio.sampling_settings.total_rows == 2


def test_worker_gives_no_process(remote, worker, on_worker, monkeypatch):
    from korvantacore.endpoint_broker import endpoint_broker_glbl

    monkeypatch.setattr(type(endpoint_broker_glbl), "create_process",
                        lambda self, node, pool=True: (None, 0, OPResult(error=True, msg="no capacity")))
    result = remote.load(on_worker)
    assert result.msg == "Could not get new process from Worker. Message :  no capacity"
    assert remote.socket_caller is None and requests(worker, "Load") == []
    entry = remote.folio.activity_log_list[-1]
    assert entry.activity_text == f"Loading worker file {on_worker.file_path}. {result.msg}"


@pytest.mark.parametrize("msg, shown", [("disk full", "disk full"), (None, "None")])
def test_failed_reply_with_a_frame(remote, worker, on_worker, msg, shown):
    worker.script("Load", Reply(body="a,b\n1,2\n", op_result="error", msg=msg))
    result = remote.load(on_worker)
    assert result.status == "error" and result.msg == f"Load had an issue. Message: {shown}"
    assert list(remote.folio.df.columns) == ["a", "b"] and remote.folio.step_list == []


def test_load_without_a_link(remote, on_worker, monkeypatch, core_log):
    from korvantacore.endpoint_broker import endpoint_broker_glbl

    monkeypatch.setattr(type(endpoint_broker_glbl), "create_process",
                        lambda self, node, pool=True: (None, 0, OPResult(success=True)))
    result = remote.load(on_worker)
    assert result.msg.startswith("Error while loading from Worker.\n\n")
    assert [r.getMessage() for r in core_log.records] == ["Error while loading from Worker."]


def test_steps_on_the_worker_give_the_local_frame(remote, worker, on_worker, sales):
    from korvantacore.wire_base import InMemoryConnConf

    steps = [Step(StepType.RUN_FILTER, step_params={StepParam.FILTER_EXPRESSION: "units > 1"}),
             Step(StepType.RENAME_COLUMN, step_params={StepParam.FROM_COLUMN_NAME: "price",
                                                       StepParam.TO_COLUMN_NAME: "unit_price"})]
    assert remote.load(on_worker).success
    result = remote.run_step_list_on_node(steps)
    assert result.success, result.msg
    local = WorksheetManager()
    local.load(InMemoryConnConf(df=sales))
    assert all(r.success for r in local.run_step_list(steps))
    served = worker.service.manager_of(requests(worker, "RunSteps")[0].path)
    pd.testing.assert_frame_equal(served.folio.df, local.folio.df)
    assert remote.folio.step_list == [remote.folio.step_list[0]]  # nothing applied here


def test_step_list_sent_as_dictionaries(remote, worker, on_worker):
    assert remote.load(on_worker).success
    s = Step(StepType.RUN_FILTER, step_params={StepParam.FILTER_EXPRESSION: "units > 1"})
    remote.run_step_list_on_node([s], reset_steps=True)
    remote.run_step_list_on_node([])
    sent = [c.request for c in requests(worker, "RunSteps")]
    assert sent[0]["step_dict_list"] == [{"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "units > 1"},
                                          "run_on_node": None}]
    assert sent[0]["reset_steps"] is True and sent[1]["step_dict_list"] == []


# ---------------------------------------------------------------- worksheet files


def test_save_to_the_worker(remote, worker, on_worker):
    assert remote.load(on_worker).success
    target = f"{HOME}/reports/q1.kvt"
    result = remote.save_folio(WorkerFileConnConf(file_path=target))
    assert result.success and result.msg == f"Worksheet successfully saved to location : {target}"
    staged = Path(CoreDef.SYNC_UPLOAD_FOLDER_IN_LOCAL) / "w7" / "reports" / "q1.kvt"
    assert worker.files[target].data == staged.read_bytes()

    other = WorksheetManager(node=remote.node)
    assert other.load(WorkerFileConnConf(file_path=target)).success
    downloaded = Path(CoreDef.SYNC_DOWNLOAD_FOLDER_IN_LOCAL) / "w7" / "reports" / "q1.kvt"
    assert downloaded.read_bytes() == staged.read_bytes()
    assert other.folio.folio_uuid == remote.folio.folio_uuid
    pd.testing.assert_frame_equal(other.folio.df, remote.folio.df)
    other.socket_caller.disconnect()


def test_worker_paths_stay_in_their_folders(remote, worker):
    log_size = len(remote.folio.activity_log_list)
    with pytest.raises(ValueError, match="Refused worker path"):
        remote.save_folio(WorkerFileConnConf(file_path=f"{HOME}/../../etc/x.kvt"))
    assert len(remote.folio.activity_log_list) == log_size
    worker.put("/etc/../../x.kvt", b"x")
    result = remote.load_folio(WorkerFileConnConf(file_path="/a/../../../x.kvt"))
    assert result.msg.startswith("Could not load Worksheet\n\nValueError occurred: Refused worker folder")
    with pytest.raises(AssertionError):
        WorksheetManager().save_folio(WorkerFileConnConf(file_path=f"{HOME}/x.kvt"))


def test_failed_upload_keeps_the_staging_copy(remote, worker):
    worker.script("UploadFiles", Reply(op_result="error", msg="read-only disk"))
    target = f"{HOME}/ro/tab.kvt"
    result = remote.save_folio(WorkerFileConnConf(file_path=target), include_data=False)
    assert result.status == "error" and result.msg.startswith(f"Save to location : {target} failed.")
    assert (Path(CoreDef.SYNC_UPLOAD_FOLDER_IN_LOCAL) / "w7" / "ro" / "tab.kvt").exists()
    assert target not in worker.files


def test_failed_download_keeps_the_worksheet(loaded, node, worker):
    loaded.node = node
    before = loaded.folio
    result = loaded.load_folio(WorkerFileConnConf(file_path=f"{HOME}/gone.kvt"))
    assert result.status == "error" and "Unable to download file(s) : " in result.msg
    assert loaded.folio is before
    worker.put(f"{HOME}/broken.kvt", b"not a worksheet")
    assert loaded.load_folio(WorkerFileConnConf(file_path=f"{HOME}/broken.kvt")).status == "error"
    assert loaded.folio is before
    if loaded.socket_caller is not None:
        loaded.socket_caller.disconnect()


# ---------------------------------------------------------------- a worker that stores uploads late


@pytest.fixture
def xlsx(remote, on_worker, tmp_path):
    assert remote.load(on_worker).success
    path = tmp_path / "edit.xlsx"
    assert remote.export_to_xl(str(path)).success
    return path


def _reimport(remote, xlsx, model_dir):
    script, _, result = remote.import_from_xl(str(xlsx))
    assert result.success and script is not None
    return {f"~/excel_cache/{xlsx.name}": xlsx.read_bytes()}


def _model_files(remote, xlsx, model_dir):
    assert remote._upload_model_files(str(model_dir / "model.conf")).success
    return {f"{CoreDef.NODE_MODEL_CACHE_PATH}{model_dir}/{name}": (model_dir / name).read_bytes()
            for name in ("model.pkl", "vocab.txt", "model.conf")}


def _saved_worksheet(remote, xlsx, model_dir):
    target = f"{HOME}/reports/late.kvt"
    assert remote.save_folio(WorkerFileConnConf(file_path=target)).success
    return {target: (Path(CoreDef.SYNC_UPLOAD_FOLDER_IN_LOCAL) / "w7" / "reports" / "late.kvt").read_bytes()}


@pytest.mark.parametrize("upload", [_reimport, _model_files, _saved_worksheet])
def test_uploads_are_on_the_worker_when_the_call_returns(remote, worker, xlsx, model_dir, upload):
    """The worker stores an upload's first part 0.4 s late, after the stream has ended: every caller
    still finds its files there (the re-import reads the spreadsheet it has just sent)."""
    worker.store_lag = 0.4
    expected = upload(remote, xlsx, model_dir)
    assert {path: worker.files[path].data for path in expected} == expected


# ---------------------------------------------------------------- spreadsheet round trip


def test_edited_spreadsheet_comes_back_as_steps(remote, worker, on_worker, tmp_path):
    from openpyxl import load_workbook

    assert remote.load(on_worker).success
    path = tmp_path / "edit.xlsx"
    assert remote.export_to_xl(str(path)).success
    book = load_workbook(path)
    data = book["Data"]
    data["C1"] = "qty"
    data["B3"] = "west"
    book.save(path)

    script, warnings, result = remote.import_from_xl(str(path))
    assert result.success and warnings == ""
    assert requests(worker, "XLImport")[0].request["file_name"] == "edit.xlsx"
    steps, messages = WorksheetManager.process_dp_commands(script)
    assert messages == ""
    assert [(s.step_type, dict(s.step_params)) for s in steps] == [
        (StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "units", StepParam.TO_COLUMN_NAME: "qty"}),
        (StepType.UPDATE_VALUES, {StepParam.COLUMN_NAME: "region", StepParam.OLD_VALUE: "south",
                                  StepParam.NEW_VALUE: "west"}),
    ]


def test_texts_like_formulas_and_blanks_go_to_the_worker_as_they_are(remote, worker, tmp_path):
    import io

    from openpyxl import load_workbook

    notes = pd.DataFrame({"note": ["=1+2", "#DIV/0!", None, '=HYPERLINK("http://x.example")'], "qty": [1, None, 3, 4]})
    worker.put(f"{HOME}/data/notes.csv", notes.to_csv(index=False).encode())
    assert remote.load(WorkerFileConnConf(file_path=f"{HOME}/data/notes.csv")).success
    remote.folio.df["qty"] = remote.folio.df["qty"].astype("Int64")  # a nullable column with a blank
    path = tmp_path / "notes.xlsx"
    assert remote.export_to_xl(str(path)).success
    script, warnings, result = remote.import_from_xl(str(path))
    assert result.success and warnings == ""
    assert WorksheetManager.process_dp_commands(script) == ([], "")  # nothing edited, nothing changed
    book = load_workbook(io.BytesIO(worker.files["~/excel_cache/notes.xlsx"].data))
    for name in ("Data", "__Original_Data"):
        assert [(c.value, c.data_type) for c in book[name]["B"][1:]] == [
            ("=1+2", "s"), ("#DIV/0!", "s"), (None, "n"), ('=HYPERLINK("http://x.example")', "s")]
        assert [c.value for c in book[name]["C"][1:]] == [1, None, 3, 4]


def test_a_sheet_past_its_last_row_is_refused_and_nothing_goes_to_the_worker(remote, worker, on_worker, tmp_path):
    import numpy as np

    assert remote.load(on_worker).success
    remote.folio.df = pd.DataFrame({"v": np.zeros(1_048_576, dtype=np.int8)})
    path = tmp_path / "edit.xlsx"
    result = remote.export_to_xl(str(path))
    assert result.status == "error" and result.msg == (
        "Excel Export Failed failed (1048576 rows, more than the 1048575 a spreadsheet sheet holds under its header)")
    assert not path.exists() and not Path(f"{path}.tmp").exists()
    with pytest.raises(FileNotFoundError, match="not found"):
        remote.import_from_xl(str(path))
    assert requests(worker, "XLImport") == []


def test_two_level_labels_past_the_last_row_are_refused_on_the_worker_road(remote, worker, on_worker, tmp_path,
                                                                          monkeypatch):
    monkeypatch.setattr(CoreDef, "MAX_EXCEL_ROWS", 10)
    assert remote.load(on_worker).success
    labels = pd.MultiIndex.from_tuples([("sales", "region"), ("sales", "units")])
    remote.folio.df = pd.DataFrame([["north", n] for n in range(9)], columns=labels)
    path = tmp_path / "edit.xlsx"
    result = remote.export_to_xl(str(path))
    assert result.msg == ("Excel Export Failed failed (9 rows, more than the 8 a spreadsheet sheet holds under its "
                          "2 header rows)")
    assert not path.exists()
    remote.folio.df = remote.folio.df.head(8)
    assert remote.export_to_xl(str(path)).success


@pytest.mark.parametrize("status", ["error", "warning"])
def test_import_refused(remote, worker, tmp_path, status):
    path = tmp_path / "x.xlsx"
    path.write_bytes(b"x")
    remote._create_socket_caller_if_needed()
    worker.script("XLImport", Reply(op_result=status, msg="cannot read"))
    script, warnings, result = remote.import_from_xl(str(path))
    assert (script, warnings, result.status, result.msg) == (None, None, status, "cannot read")


def test_import_checks(manager, tmp_path, remote, worker, monkeypatch):
    with pytest.raises(FileNotFoundError, match=re.escape(f"Excel file {tmp_path}/none.xlsx not found")):
        manager.import_from_xl(f"{tmp_path}/none.xlsx")
    with pytest.raises(AssertionError, match="^import_from_xl needs a manager that drives a worker: its "
                                             "socket_caller is not set$"):
        manager.import_from_xl(str(tmp_path))
    # Windows paths are split by Windows rules on every platform.
    monkeypatch.chdir(tmp_path)
    Path("C:\\data\\sales.xlsx").write_bytes(b"x")
    remote._create_socket_caller_if_needed()
    script, _, result = remote.import_from_xl("C:\\data\\sales.xlsx")
    assert requests(worker, "XLImport")[-1].request["file_name"] == "sales.xlsx"
    assert script is None and result.msg.startswith("Could not read ~/excel_cache/sales.xlsx")


# ---------------------------------------------------------------- profiles and model files


def test_profile_request(remote, worker):
    remote._create_socket_caller_if_needed()
    result = remote.create_profile(remote.socket_caller, "p-1", "Sales profile")
    assert result.success and worker.service.profiles[0]["profile_uuid"] == "p-1"
    assert worker.service.profiles[0]["title"] == "Sales profile"
    assert worker.service.profiles[0]["compare_to_original"] is False
    with pytest.raises(AssertionError):
        remote.create_profile(None, "p-2", "t")
    with pytest.raises(TypeError, match="profile_title"):
        remote.create_profile(remote.socket_caller, "p-2", None)


def test_profile_from_an_unreachable_worker(remote, monkeypatch):
    from korvantacore.fleet_model import CloudNode
    from korvantacore.socket_caller import WebSocketClient

    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(CoreDef, "RETRY_AFTER_CONNECTION_REFUSED", 0)
    dead = WebSocketClient(CloudNode(None, "i-0", None, "u-0", "dead", "127.0.0.1", port=port), client_timeout_sec=1)
    result = remote.create_profile(dead, "p", "t")
    assert result.status == "error" and result.msg.startswith("Could not run ProfileFolio API (")


@pytest.fixture
def model_dir(tmp_path):
    folder = tmp_path / "churn"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"weights")
    (folder / "vocab.txt").write_text("a b c")
    (folder / "model.conf").write_text("[model]\nname = churn\nmodel_file = model.pkl\n"
                                       "model_artifacts = model.pkl, vocab.txt\n")
    return folder


def test_model_files_reach_the_worker(remote, worker, model_dir):
    remote._create_socket_caller_if_needed()
    result = remote._upload_model_files(str(model_dir / "model.conf"))
    assert result.success
    stored = {os.path.basename(p): f.data for p, f in worker.files.items()
              if p.startswith(CoreDef.NODE_MODEL_CACHE_PATH)}
    assert stored == {"vocab.txt": b"a b c", "model.pkl": b"weights",
                      "model.conf": (model_dir / "model.conf").read_bytes()}


def test_model_upload_names_what_the_worker_did_not_store(remote, worker, model_dir, monkeypatch):
    from korvantacore.socket_caller import WebSocketClient

    remote._create_socket_caller_if_needed()
    worker.store_lag = 0
    monkeypatch.setattr(WebSocketClient, "_store_wait_sec", 0.3)
    store = type(worker)._store_part
    monkeypatch.setattr(type(worker), "_store_part",
                        lambda self, body, footer: None if footer["NODE_PATH"].endswith(".pkl") else
                        store(self, body, footer))
    with pytest.raises(TimeoutError, match=r"^Uploaded files were not stored on the worker within 0.3 s: "
                                           r"~/model_cache/\S+/churn/model.pkl$"):
        remote._upload_model_files(str(model_dir / "model.conf"))
    with pytest.raises(TypeError, match="model_conf_path"):
        remote._upload_model_files(None)
    with pytest.raises(AssertionError):
        WorksheetManager()._upload_model_files(str(model_dir / "model.conf"))
