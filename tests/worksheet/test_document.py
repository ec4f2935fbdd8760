import json
import logging
import threading
from datetime import date, datetime, time
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from korvantacore.folio import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from korvantacore.sampling import SamplingSettings
from korvantacore.steps import Step, StepParam as P, StepType as T
from korvantacore.wire_base import EngConf, PostgresqlConnConf
from korvantacore.wire_types import ModelConfig

KEYS = ["folio_uuid", "folio_name", "activity_log_list", "df", "original_df", "keep_original_df", "step_list",
        "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal", "busy_internal_lock",
        "sampling_settings"]
SECRET = "pw-3f9a"


def write(ws):
    return json.dumps(ws.get_trimmed_folio_for_json(), default=Worksheet.json_converter)


def written(value):
    return json.loads(json.dumps(value, default=Worksheet.json_converter))


def db_conf():
    return PostgresqlConnConf(host="db", database="sales", username="ann", password=SECRET)


def test_new_worksheet_document():
    ws = Worksheet()
    doc = json.loads(write(ws))
    assert list(doc) == KEYS
    assert doc == {"folio_uuid": ws.folio_uuid, "folio_name": None, "activity_log_list": [], "df": None,
                   "original_df": None, "keep_original_df": True, "step_list": [], "col_view_stat_list": [],
                   "export_data_step": None, "build_model_step": None, "busy_internal": None,
                   "busy_internal_lock": None, "sampling_settings": SamplingSettings().model_dump()}


@pytest.fixture
def full():
    """A worksheet with lines, steps of every kind of holder, view states and settings."""
    ws = Worksheet("sales", keep_original_df=False)
    ws.activity_log_list += [ActivityLog(), ActivityLog(ActivityState.ERROR, "boom", ActivityType.COMMENT, "ann")]
    ws.activity_log_list[0].log_time = datetime(2024, 3, 5, 15, 4, 5, 123456)
    ws.step_list += [
        Step(T.LOAD, {P.CONN_CONF: db_conf(), P.NODE_ENG_CONF: EngConf(engine="DASK")}),
        Step(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a", "b"]}),
        Step(T.SAVE, {P.CONN_CONF: db_conf().model_dump()}),
        Step(T.JOIN, {P.CONN_CONF: db_conf().model_dump_json(), P.LEFT_KEY_COLUMN_NAME: "id",
                      P.RIGHT_KEY_COLUMN_NAME: "id", P.JOIN_TECHNIQUE: "left", P.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                      P.JOIN_SUMMARY_COLUMN: "n"}),
        Step(T.PREDICT_API, {P.PREDICT_API_URL: "http://127.0.0.1/p", P.PREDICT_API_TOKEN: SECRET}),
    ]
    ws.export_data_step = Step(T.SAVE, {P.CONN_CONF: db_conf()})
    ws.build_model_step = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: ModelConfig(algorithm="xgb", depth=3)})
    ws.col_view_stat_list += [ColViewStat("a", 0), ColViewStat("b", 1, True, False, 120, 2)]
    ws.sampling_settings = SamplingSettings(sampling_method="TOP", sample_size_app=100)
    return ws


def test_round_trip(full):
    text = write(full)
    doc = json.loads(text)
    assert list(doc) == KEYS and doc["keep_original_df"] is False
    line = doc["activity_log_list"][1]
    assert list(line) == ["log_time", "activity_state", "activity_text", "activity_type", "activity_username"]
    assert isinstance(line["log_time"], float)
    assert (line["activity_state"], line["activity_type"]) == ("ERROR", "COMMENT")
    assert doc["step_list"][1] == {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": ["a", "b"]},
                                   "run_on_node": None}
    assert doc["build_model_step"]["step_params"]["MODEL_CONF"] == {"algorithm": "xgb", "depth": 3}

    back = Worksheet.create_from_dict(json.loads(text))
    assert (back.folio_uuid, back.folio_name) == (full.folio_uuid, "sales")
    assert back.df is None and back.original_df is None and back.busy is False and back.keep_original_df is False
    assert [a.log_time for a in back.activity_log_list] == [a.log_time for a in full.activity_log_list]
    assert [(a.activity_state, a.activity_text, a.activity_type, a.activity_username)
            for a in back.activity_log_list] == [(ActivityState.SUCCESSFUL, None, ActivityType.SYS_LOG, None),
                                                 (ActivityState.ERROR, "boom", ActivityType.COMMENT, "ann")]
    assert [s.step_type for s in back.step_list] == [T.LOAD, T.DELETE_COLUMNS, T.SAVE, T.JOIN, T.PREDICT_API]
    assert written(back.step_list) == doc["step_list"]
    assert written(back.export_data_step) == doc["export_data_step"]
    assert back.build_model_step.step_type is T.NODE_MODEL_BUILD
    assert written(back.col_view_stat_list) == written(full.col_view_stat_list)
    assert back.sampling_settings == full.sampling_settings
    assert back.step_list[0].get_friendly_name() == "Loading PostgreSQL sales on db:5432"
    assert write(back) == text


def test_secrets_stay_out_of_the_document_and_in_the_worksheet(full):
    text = write(full)
    assert SECRET not in text
    doc = json.loads(text)
    assert doc["export_data_step"]["step_params"]["CONN_CONF"]["password"] is None
    assert doc["step_list"][2]["step_params"]["CONN_CONF"]["host"] == "db"
    assert doc["step_list"][4]["step_params"] == {"PREDICT_API_URL": "http://127.0.0.1/p", "PREDICT_API_TOKEN": ""}
    # The live steps keep what they need to run again.
    assert full.load_step.step_params[P.CONN_CONF].password == SECRET
    assert full.step_list[2].step_params[P.CONN_CONF]["password"] == SECRET
    assert SECRET in full.step_list[3].step_params[P.CONN_CONF]
    assert full.step_list[4].step_params[P.PREDICT_API_TOKEN] == SECRET
    assert full.export_data_step.step_params[P.CONN_CONF].password == SECRET


def test_trimmed_copy_shares_the_lists(full):
    trimmed = full.get_trimmed_folio_for_json()
    assert [trimmed.__dict__[k] for k in ("df", "original_df", "busy_internal", "busy_internal_lock")] == [None] * 4
    for name in ("step_list", "activity_log_list", "col_view_stat_list", "export_data_step", "build_model_step",
                 "sampling_settings"):
        assert getattr(trimmed, name) is getattr(full, name)
    extra = Step(T.SORT, {P.COLUMN_LIST: ["a"]})
    trimmed.step_list.append(extra)
    assert full.step_list[-1] is extra


class ThreadLikeThing:
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (pd.DataFrame({"a": [1]}), ""),
        (threading.Thread(target=print), ""),
        (threading.Lock(), ""),
        (logging.getLogger("korvanta.test"), ""),
        (ThreadLikeThing(), ""),
        (np.int64(7), 7),
        (np.float32(1.5), 1.5),
        (np.bool_(True), True),
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
        (pd.Series([1, 2]), [1, 2]),
        (date(2024, 1, 2), "2024-01-02"),
        (time(3, 4, 5), "03:04:05"),
        (Decimal("10"), 10),
        (Decimal("1.25"), 1.25),
        ({3, 1, 2}, [1, 2, 3]),
        (frozenset({"b"}), ["b"]),
        (pd.NaT, None),
        (ModelConfig(algorithm="xgb"), {"algorithm": "xgb"}),
    ],
)
def test_values_json_cannot_write(value, expected):
    assert written({"v": value}) == {"v": expected}


def test_times_are_local_posix_seconds():
    when = datetime(2024, 7, 1, 23, 59, 59, 999999)
    assert written(when) == when.timestamp()
    assert written(pd.Timestamp(when)) == when.timestamp()
    assert written(np.datetime64(when)) == when.timestamp()


def test_objects_without_fields_fail_the_write():
    with pytest.raises(TypeError, match="object"):
        written(object())


@pytest.mark.parametrize(
    "patch, error, message",
    [
        (lambda d: d["step_list"].insert(1, {"step_type": "DELETE_COLUMNS", "step_params": {}, "run_on_node": None}),
         ValueError, r"step 2 of step_list \(DELETE_COLUMNS\).*COLUMN_LIST"),
        (lambda d: d["step_list"].insert(0, "LOAD"), ValueError, r"step 1 of step_list \(unknown type\)"),
        (lambda d: d["step_list"].append({"step_type": "NO_SUCH", "step_params": {}}), ValueError,
         r"step 3 of step_list \(NO_SUCH\)"),
        (lambda d: d.update(export_data_step={"step_type": "SAVE", "step_params": {}, "run_on_node": None}),
         ValueError, r"export_data_step \(SAVE\)"),
        (lambda d: d.update(build_model_step=[]), ValueError, r"build_model_step"),
        (lambda d: d.update(step_list={"0": {}}), TypeError, r"step_list must be a list"),
    ],
)
def test_a_step_that_cannot_be_restored_fails_the_restore(patch, error, message):
    ws = Worksheet("w")
    ws.step_list += [Step(T.LOAD, {P.CONN_CONF_FILE: "c.json"}), Step(T.SORT, {P.COLUMN_LIST: ["a"]})]
    doc = json.loads(write(ws))
    patch(doc)
    with pytest.raises(error, match=message):
        Worksheet.create_from_dict(doc)


def test_missing_and_null_members(core_log):
    ws = Worksheet.create_from_dict({})
    fresh = Worksheet()
    assert len(ws.folio_uuid) == 36 and ws.folio_uuid != fresh.folio_uuid
    assert ws.df is None and ws.original_df is None and ws.step_list == [] and ws.sampling_settings == SamplingSettings()
    assert ws.keep_original_df is True and ws.busy is False
    assert any("folio_uuid" in r.getMessage() for r in core_log.at(logging.WARNING))

    doc = {k: None for k in KEYS}
    doc["folio_name"] = "n"
    restored = Worksheet.create_from_dict(doc)
    assert restored.folio_name == "n" and restored.sampling_settings == SamplingSettings()
    assert restored.step_list == [] and restored.export_data_step is None


def test_unreadable_activity_lines_are_logged_and_left_out(core_log):
    ws = Worksheet("w")
    ws.activity_log_list.append(ActivityLog())
    ws.step_list.append(Step(T.SORT, {P.COLUMN_LIST: ["a"]}))
    doc = json.loads(write(ws))
    doc["activity_log_list"].append("not a line")
    back = Worksheet.create_from_dict(doc)
    assert back.activity_log_list == [] and len(back.step_list) == 1
    assert any("activity_log_list" in r.getMessage() for r in core_log.at(logging.ERROR))


@pytest.mark.parametrize("arg", [None, [], '{"folio_uuid": "x"}'])
def test_restore_needs_a_dictionary(arg):
    with pytest.raises(TypeError, match="folio_dict"):
        Worksheet.create_from_dict(arg)
