"""The manager object, results that are activity entries, and the activity log."""
import types

import pandas as pd
import pytest

from korvantacore.folio import ActivityState, ActivityType, Worksheet
from korvantacore.foliodesk import WorksheetManager
from korvantacore.sampling import SamplingSettings


def texts(m):
    return [(e.activity_state, e.activity_type, e.activity_text) for e in m.folio.activity_log_list]


def test_new_manager_fields():
    m = WorksheetManager()
    assert list(vars(m)) == ["running_on_node", "folio", "node", "socket_caller", "host_file", "df_meta", "timer",
                             "process_uuid", "tab_name"]
    assert isinstance(m.folio, Worksheet) and m.folio.step_list == [] and m.folio.activity_log_list == []
    assert m.running_on_node is False
    assert (m.node, m.socket_caller, m.df_meta, m.process_uuid, m.tab_name) == (None,) * 5
    assert WorksheetManager.logger.name == "korvanta.core"


def test_given_worksheet_and_sampling_settings_are_shared():
    ws = Worksheet()
    own = ws.sampling_settings
    assert WorksheetManager(folio=ws).folio.sampling_settings is own
    given = SamplingSettings(sampling_method="TOP")
    m = WorksheetManager(folio=ws, sampling_settings=given, running_on_node=True)
    assert m.folio is ws and ws.sampling_settings is given and m.running_on_node is True


@pytest.mark.parametrize(
    "call, kwargs, state, text, msg, details",
    [
        ("success", {}, ActivityState.SUCCESSFUL, "None", None, None),
        ("success", {"msg": "done", "details": ""}, ActivityState.SUCCESSFUL, "done", "done", ""),
        ("error", {"details": "trace"}, ActivityState.ERROR, "None\nDetails: trace", None, "trace"),
        ("error", {"msg": "bad", "details": "d"}, ActivityState.ERROR, "bad\nDetails: d", "bad", "d"),
    ],
)
def test_success_and_error(manager, call, kwargs, state, text, msg, details):
    r = getattr(manager, call)(**kwargs)
    assert r.status == ("success" if call == "success" else "error")
    assert (r.msg, r.details) == (msg, details)
    assert texts(manager) == [(state, ActivityType.SYS_LOG, text)]


@pytest.mark.parametrize("kwargs", [{"msg": 1}, {"details": b"x"}])
def test_success_refuses_non_text(manager, kwargs):
    with pytest.raises(TypeError):
        manager.success(**kwargs)
    assert manager.folio.activity_log_list == []


def test_code_friendly_name_asks_the_cleaner(manager, monkeypatch):
    from korvantacore import toolbox

    asked = []
    monkeypatch.setattr(toolbox.PythonModuleNameValidator, "get_clean_module_name",
                        staticmethod(lambda name, default_name: asked.append((name, default_name)) or "x"))
    assert manager.get_code_friendly_folio_name() == "x"
    manager.tab_name = "Sales 2024"
    manager.get_code_friendly_folio_name()
    assert asked == [(None, "Sheet"), ("Sales 2024", "Sheet")]


def test_delete_keeps_steps_and_log(loaded):
    steps, log = list(loaded.folio.step_list), list(loaded.folio.activity_log_list)
    loaded.delete()
    assert loaded.folio.df.empty and loaded.folio.original_df.empty
    assert loaded.folio.step_list == steps and loaded.folio.activity_log_list == log


def test_operations_need_a_worksheet(manager):
    manager.folio = None
    for call in (manager.delete, lambda: manager.add_comment("x"), lambda: manager.has_others_comment_in_activities):
        with pytest.raises(AssertionError):
            call()


def test_writers(manager, monkeypatch):
    from korvantacore.base_settings import base_settings_glbl

    manager.add_sys_log_loading_success("a")
    manager.add_sys_log_success("a")
    manager.add_sys_log_err("b")
    manager.add_comment("c")
    assert texts(manager) == [
        (ActivityState.SUCCESSFUL, ActivityType.SYS_LOG, "a"),
        (ActivityState.SUCCESSFUL, ActivityType.SYS_LOG, "a"),
        (ActivityState.ERROR, ActivityType.SYS_LOG, "b"),
        (ActivityState.SUCCESSFUL, ActivityType.COMMENT, "c"),
    ]
    assert {e.activity_username for e in manager.folio.activity_log_list} == {base_settings_glbl.current_username}
    with pytest.raises(TypeError, match="comment_text"):
        manager.add_comment(None)


def test_others_comments(manager, monkeypatch):
    from korvantacore.base_settings import base_settings_glbl

    assert manager.has_others_comment_in_activities is False
    manager.add_comment("mine")
    manager.add_sys_log_success("system")
    assert manager.has_others_comment_in_activities is False
    # The user name is read anew: earlier comments are now someone else's.
    monkeypatch.setattr(type(base_settings_glbl), "current_username", property(lambda self: "another"))
    assert manager.has_others_comment_in_activities is True


@pytest.mark.parametrize(
    "ping, ms, quality",
    [(0.0004, 0, "very fast"), (0.030, 30, "very fast"), (0.0309, 30, "very fast"), (0.031, 31, "fast"),
     (0.050, 50, "fast"), (0.100, 100, "medium"), (0.300, 300, "slow"), (0.3009, 300, "slow"),
     (0.301, 301, "very slow")],
)
def test_latency_entry(manager, ping, ms, quality):
    node = types.SimpleNamespace(dns_address="w7.example", instance_id="i-7")
    manager.timer.seconds_passed = lambda: 1.5
    manager._append_latency_activity_log(types.SimpleNamespace(ping_last_result_sec=ping, node=node))
    assert texts(manager)[-1][2] == (
        "Created a dedicated Worker for this data tab in 1.5 seconds.\nDNS: w7.example Instance id: i-7\n"
        f"Tested network connection quality, API latency is {ms} milliseconds ({quality})."
    )


@pytest.mark.parametrize("ping", [-1.0, 0.0])
def test_no_latency_entry_without_a_measurement(manager, ping):
    manager._append_latency_activity_log(types.SimpleNamespace(ping_last_result_sec=ping, node=None))
    assert manager.folio.activity_log_list == []


def test_frame_placement_and_busy_flag(manager, sales):
    manager.load_df(sales)
    assert manager.folio.df.equals(sales) and manager.folio.busy is False
    manager.folio.busy = True
    manager.load_df(pd.DataFrame({"x": [1]}))
    assert manager.folio.busy is True
    manager.folio.busy = False
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        manager.load_df(None)
    assert manager.folio.busy is False and manager.folio.df is not None


@pytest.mark.parametrize("span, shown", [(0.0, 0.001), (0.00002, 0.001), (0.0004, 0.001), (0.0011, 0.002),
                                         (1.5, 1.5), (2.0004, 2.001)])
def test_a_timed_span_reads_in_milliseconds_rounded_up(span, shown):
    """A quick step's message never says it took 0.0 seconds."""
    from korvantacore.toolbox import KVTTimer

    timer = KVTTimer()
    clock = iter([100.0, 100.0 + span])
    timer._clock = lambda: next(clock)
    timer.start()
    assert timer.seconds_passed() == shown
