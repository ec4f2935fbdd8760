import base64
from datetime import datetime

import pandas as pd
import pytest

from korvantacore.folio import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from korvantacore.steps import Step, StepParam as P, StepType as T


def views(ws):
    return [(v.col_name, v.view_index, v.is_hidden, v.is_selected, v.width, v.select_order)
            for v in ws.col_view_stat_list]


@pytest.mark.parametrize(
    "columns, existing, expected",
    [
        (["A", "B", "C"], [("A", 0)], [("A", 0), ("B", 1), ("C", 2)]),
        (["A", "B"], [("B", 0), ("A", 1)], [("B", 0), ("A", 1)]),
        ([], [("A", 0)], [("A", 0)]),
        (["A", "A", "B"], [], [("A", 0), ("B", 1)]),
        (["A"], [("X", 0)], [("X", 0), ("A", 1)]),
        (["A", "B"], [("X", 7)], [("X", 7), ("A", 1), ("B", 2)]),
    ],
)
def test_view_states_for_new_columns(columns, existing, expected):
    ws = Worksheet()
    ws.df = pd.DataFrame([[0] * len(columns)], columns=columns) if columns else pd.DataFrame()
    ws.col_view_stat_list += [ColViewStat(name, index) for name, index in existing]
    ws.update_col_view_stat_list_for_new_columns()
    assert [(v[0], v[1]) for v in views(ws)] == expected
    assert all(v[2:] == (False, False, -1, -1) for v in views(ws)[len(existing):])


def test_view_state_update_failures():
    ws = Worksheet()
    ws.col_view_stat_list.append(ColViewStat("A", 0))
    ws.df = None
    with pytest.raises(AssertionError):
        ws.update_col_view_stat_list_for_new_columns()
    assert views(ws) == [("A", 0, False, False, -1, -1)]

    ws.df = pd.DataFrame([[1, 2]], columns=["B", 5])
    with pytest.raises(TypeError, match="col_name"):
        ws.update_col_view_stat_list_for_new_columns()
    assert [v[0] for v in views(ws)] == ["A", "B"]


def code_step(code):
    return Step(T.RUN_CODE, {P.CODE_BLOCK: base64.b64encode(code.encode()).decode()})


def test_custom_code_to_review():
    ws = Worksheet()
    ws.export_data_step = code_step("hidden")
    assert ws.get_all_custom_code_to_review() == ""
    ws.step_list += [code_step("x = 1"), Step(T.SORT, {P.COLUMN_LIST: ["a"]}), code_step("y = 'é'"),
                     code_step("x = 1"), code_step("x  = 1")]
    assert ws.get_all_custom_code_to_review() == "x = 1\n\ny = 'é'\n\nx  = 1\n\n"
    wrapped = Step(T.RUN_CODE, {P.CODE_BLOCK: "eA==\n"})
    ws.step_list[:] = [wrapped]
    assert ws.get_all_custom_code_to_review() == "x\n\n"


@pytest.mark.parametrize(
    "block, error",
    [(None, KeyError), ("eA", ValueError), (base64.b64encode(b"\xff\xfe").decode(), UnicodeDecodeError)],
)
def test_custom_code_that_cannot_be_read(block, error):
    ws = Worksheet()
    step = Step()
    step.step_type = T.RUN_CODE
    step.step_params = {} if block is None else {P.CODE_BLOCK: block}
    ws.step_list += [code_step("ok"), step]
    with pytest.raises(error):
        ws.get_all_custom_code_to_review()


def line(state, text, hour, minute=4, kind=ActivityType.SYS_LOG):
    entry = ActivityLog(state, None, kind, None)
    entry.activity_text = text
    entry.log_time = datetime(2024, 3, 5, hour, minute, 5, 999)
    return entry


def test_activity_text():
    ws = Worksheet()
    assert ws.get_activity_text() == ""
    ws.activity_log_list += [
        line(ActivityState.SUCCESSFUL, "loaded\nall", 15),
        line(ActivityState.SUCCESSFUL, "", 1, kind=ActivityType.COMMENT),
        line(ActivityState.WARNING, None, 2),
        line(ActivityState.ERROR, "", 0, 30),
        line(ActivityState.ERROR, None, 12),
        line("ERROR", 42, 9),
    ]
    assert ws.get_activity_text() == (
        "2024-03-05 03:04:05 : loaded\nall\n\n"
        "2024-03-05 12:30:05 : ERROR: \n\n"
        "2024-03-05 12:04:05 : ERROR: None\n\n"
        "2024-03-05 09:04:05 : ERROR: 42\n\n")


def test_activity_text_refuses_other_texts():
    ws = Worksheet()
    ws.activity_log_list.append(line(ActivityState.SUCCESSFUL, 0, 1))
    with pytest.raises(TypeError):
        ws.get_activity_text()


def test_all_steps_dict_list():
    ws = Worksheet()
    first = Step(T.SORT, {P.COLUMN_LIST: ["a"]})
    ws.step_list.append(first)
    assert ws.get_all_steps_dict_list() == [first.__dict__]

    ws.export_data_step = Step(T.SAVE, {P.CONN_CONF_FILE: "out.json"})
    ws.build_model_step = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: "m.json"})
    listed = ws.get_all_steps_dict_list()
    assert [d["step_type"] for d in listed] == [T.SORT, T.SAVE, T.NODE_MODEL_BUILD]
    assert len(ws.step_list) == 1

    listed[0]["run_on_node"] = True
    assert first.run_on_node is True
    listed[1]["run_on_node"] = True
    assert ws.export_data_step.run_on_node is None
    listed[1]["step_params"]["EXTRA"] = 1
    assert ws.export_data_step.step_params["EXTRA"] == 1
