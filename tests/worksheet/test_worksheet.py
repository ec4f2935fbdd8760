import copy
import re
import threading

import pandas as pd
import pytest

import korvantacore.folio as folio
from korvantacore.folio import Worksheet
from korvantacore.sampling import SamplingSettings
from korvantacore.steps import Step, StepParam as P, StepType as T
from korvantacore.wire_base import EngConf, PostgresqlConnConf, WorkerFileConnConf

FIELDS = ["folio_uuid", "folio_name", "activity_log_list", "df", "original_df", "keep_original_df", "step_list",
          "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal", "busy_internal_lock",
          "sampling_settings"]


def test_new_worksheet_defaults():
    ws = Worksheet()
    assert list(ws.__dict__) == FIELDS
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", ws.folio_uuid)
    assert ws.folio_uuid != Worksheet().folio_uuid
    assert ws.folio_name is None and ws.keep_original_df is True and ws.busy is False
    assert isinstance(ws.df, pd.DataFrame) and ws.df.empty and ws.original_df.empty and ws.df is not ws.original_df
    assert ws.activity_log_list == [] and ws.step_list == [] and ws.col_view_stat_list == []
    assert ws.export_data_step is None and ws.build_model_step is None
    assert ws.sampling_settings == SamplingSettings()


def test_constructor_arguments():
    ws = Worksheet("sales", False, colour="red")
    assert (ws.folio_name, ws.keep_original_df) == ("sales", False) and not hasattr(ws, "colour")
    with pytest.raises(AssertionError, match="^Please only use keyword args$"):
        Worksheet("sales", False, 3)
    with pytest.raises(TypeError):
        Worksheet("sales", folio_name="other")
    with pytest.raises(TypeError, match="folio_name"):
        Worksheet(folio_name=3)


def test_busy_flag():
    ws = Worksheet()
    ws.busy = True
    ws.busy = True
    assert ws.busy is True
    ws.busy = False
    assert ws.busy is False
    ws.busy_internal = None
    assert ws.busy is False
    assert folio._BUSY_LOCK_TIMEOUT_SEC == 3


@pytest.fixture
def held_lock(monkeypatch):
    """A worksheet whose busy lock another thread holds until the test ends."""
    monkeypatch.setattr(folio, "_BUSY_LOCK_TIMEOUT_SEC", 0.05)
    ws = Worksheet()
    ws.busy = True
    taken, done = threading.Event(), threading.Event()

    def hold():
        with ws.busy_internal_lock:
            taken.set()
            done.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait()
    yield ws
    done.set()
    holder.join()


def test_busy_times_out_while_another_thread_holds_the_lock(held_lock):
    with pytest.raises(TimeoutError) as err:
        held_lock.busy
    assert str(err.value) == ""
    with pytest.raises(TimeoutError):
        held_lock.busy = False
    assert held_lock.busy_internal is True


def test_busy_on_the_trimmed_copy_fails_its_assertion():
    trimmed = Worksheet().get_trimmed_folio_for_json()
    with pytest.raises(AssertionError):
        trimmed.busy
    with pytest.raises(AssertionError):
        trimmed.busy = True


def load(conn=None, **params):
    p = {P.CONN_CONF: conn if conn is not None else {"conn_type": "WORKER_FILE"}}
    p.update(params)
    return Step(T.LOAD, p)


DELETE = Step(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a"]})


@pytest.mark.parametrize(
    "steps, is_load, rest",
    [
        ([], False, None),
        ([DELETE, DELETE, "load"], False, None),
        (["load"], True, []),
        (["load", DELETE, "sort"], True, [DELETE, "sort"]),
    ],
)
def test_load_step_table(steps, is_load, rest):
    ws = Worksheet()
    first_load = load()
    sort = Step(T.SORT, {P.COLUMN_LIST: ["a"]})
    named = {"load": first_load, "sort": sort}
    ws.step_list.extend(named.get(s, s) if isinstance(s, str) else s for s in steps)
    assert ws.load_step is (first_load if is_load else None)
    if rest is None:
        assert ws.steps_without_load_step is ws.step_list
    else:
        remaining = ws.steps_without_load_step
        assert remaining is not ws.step_list
        assert remaining == [named.get(s, s) if isinstance(s, str) else s for s in rest]
        assert ws.step_list[0] is first_load


def test_a_load_type_held_as_text_counts():
    ws = Worksheet()
    step = load()
    step.step_type = "LOAD"
    ws.step_list.append(step)
    assert ws.load_step is step


def test_without_a_load_step_nothing_changes():
    ws = Worksheet()
    ws.step_list.append(DELETE)
    before = copy.deepcopy(DELETE.step_params)
    assert ws.load_step_conn_conf is None
    ws.secure_load_step()
    ws.change_load_step(WorkerFileConnConf(), EngConf())
    assert DELETE.step_params == before


def test_connection_of_the_load_step():
    ws = Worksheet()
    file_only = Step(T.LOAD, {P.CONN_CONF_FILE: "~/conn.json"})
    ws.step_list.append(file_only)
    assert ws.load_step_conn_conf is None
    ws.secure_load_step()
    assert file_only.step_params == {P.CONN_CONF_FILE: "~/conn.json"}

    engine = EngConf(engine="DASK")
    step = load({"conn_type": "POSTGRESQL", "host": "db", "password": "pw"}, **{P.NODE_ENG_CONF: engine,
                                                                                 P.DF_DTYPE_DICT: {"a": "int64"}})
    ws.step_list[:] = [step]
    conf = ws.load_step_conn_conf
    assert isinstance(conf, PostgresqlConnConf) and conf.password == "pw"
    ws.secure_load_step()
    secured = step.step_params[P.CONN_CONF]
    assert isinstance(secured, PostgresqlConnConf) and secured.password is None and secured.host == "db"
    assert step.step_params[P.NODE_ENG_CONF] is engine and step.step_params[P.DF_DTYPE_DICT] == {"a": "int64"}
    assert ws.load_step_conn_conf == secured


def test_factory_errors_pass_through_unchanged():
    ws = Worksheet()
    step = load({"conn_type": "NO_SUCH_KIND"})
    ws.step_list.append(step)
    with pytest.raises(ValueError, match="NO_SUCH_KIND"):
        ws.secure_load_step()
    assert step.step_params[P.CONN_CONF] == {"conn_type": "NO_SUCH_KIND"}


def test_change_load_step():
    ws = Worksheet()
    first = {"conn_type": "WORKER_FILE"}
    step = load(first)
    ws.step_list.append(step)
    ws.change_load_step()
    ws.change_load_step(None, None)
    assert step.step_params == {P.CONN_CONF: first}
    engine = EngConf()
    ws.change_load_step(eng_conf=engine)
    assert step.step_params == {P.CONN_CONF: first, P.NODE_ENG_CONF: engine}
    conf = WorkerFileConnConf()
    ws.change_load_step(conf)
    assert step.step_params[P.CONN_CONF] is conf and step.step_params[P.NODE_ENG_CONF] is engine


def test_declared_types():
    ann = Worksheet.change_load_step.__annotations__
    assert set(ann) == {"conn_conf", "eng_conf"}
    assert Worksheet.load_df.__annotations__["df"] is pd.DataFrame
    assert Worksheet.row_count.fget.__annotations__ == {"return": int}


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5]})


def test_load_df_keeps_an_independent_original(frame):
    ws = Worksheet()
    ws.load_df(frame)
    assert ws.df is frame and ws.original_df is not frame and ws.original_df.equals(frame)
    ws.df.loc[0, "a"] = 99
    assert ws.original_df.loc[0, "a"] == 1
    assert ws.step_list == [] and ws.row_count == 3


def test_load_df_without_keeping_the_original(frame):
    ws = Worksheet(keep_original_df=False)
    before = ws.original_df
    ws.load_df(frame)
    assert ws.original_df is before


def test_load_df_records_column_types_once(frame):
    ws = Worksheet()
    first, second = load(), load(**{P.DF_DTYPE_DICT: {"a": "float64"}})
    ws.load_df(frame, first)
    ws.load_df(frame, load_step=second)
    assert first.step_params[P.DF_DTYPE_DICT] == {"a": "int64", "b": "float64"}
    assert second.step_params[P.DF_DTYPE_DICT] == {"a": "float64"}
    assert ws.step_list == [first, second] and ws.load_step is first


def test_load_df_refuses_no_frame():
    ws = Worksheet()
    df, original = ws.df, ws.original_df
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        ws.load_df(None, load())
    assert ws.df is df and ws.original_df is original and ws.step_list == []


def test_delete_drops_only_the_frames(frame):
    ws = Worksheet()
    ws.load_df(frame, load())
    ws.busy = True
    steps, uuid = list(ws.step_list), ws.folio_uuid
    ws.delete()
    assert ws.row_count == 0 and ws.original_df.empty and ws.df is not ws.original_df
    assert ws.step_list == steps and ws.folio_uuid == uuid and ws.busy is True


def test_row_count_without_a_frame():
    ws = Worksheet()
    ws.df = None
    with pytest.raises(AssertionError) as err:
        ws.row_count
    assert str(err.value) == ""

