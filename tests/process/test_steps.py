"""Running a step on the worker, the recorded step list, and the
data-preparation builders (the steps they make, their argument checks)."""
import pytest
from fakes.worker import Reply

from korvantacore.folio import ActivityState
from korvantacore.steps import Step, StepParam, StepType


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def sent_steps(worker):
    return [c.request for c in worker.requests if c.name == "RunSteps"]


# ---------------------------------------------------------------- running one step


def test_run_step_records_after_success(loaded, worker):
    s = step("RUN_FILTER", FILTER_EXPRESSION="units > 1")
    folio = loaded.foliodesk.folio
    assert loaded.run_step(s) is None
    assert folio.step_list[-1] is s
    assert folio.activity_log_list[-1].activity_text == "Filter with: units > 1"
    assert folio.activity_log_list[-1].activity_state is ActivityState.SUCCESSFUL
    assert sent_steps(worker) == [
        {"meta": {"meta_type": "Request", "meta_name": "RunSteps"}, "reset_steps": False,
         "step_dict_list": [{"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "units > 1"},
                             "run_on_node": None}]}
    ]
    loaded.run_step(s)
    assert folio.step_list[-2:] == [s, s]
    loaded.run_step(s, record_step=False)
    assert folio.step_list.count(s) == 2 and len(folio.activity_log_list) == 5


@pytest.mark.parametrize(
    "reply, text",
    [
        (Reply(op_result="warning", msg="careful"), "careful"),
        (Reply(op_result="error"), ""),
        (Reply(op_result="error", msg="bad", details=""), "bad"),
        (Reply(op_result="error", msg="bad", details="line 3"), "bad\nline 3"),
    ],
)
def test_run_step_failure_records_nothing(loaded, worker, reply, text):
    folio = loaded.foliodesk.folio
    steps, log = list(folio.step_list), list(folio.activity_log_list)
    worker.script("RunSteps", reply)
    with pytest.raises(SystemError) as caught:
        loaded.filter("units > 1")
    assert str(caught.value) == "Error occurred while running step: " + text
    assert folio.step_list == steps and folio.activity_log_list == log


def test_engine_failure_comes_back(loaded):
    with pytest.raises(SystemError, match="^Error occurred while running step: .*no_such_column"):
        loaded.delete_columns(["no_such_column"])


# ---------------------------------------------------------------- recorded steps


@pytest.fixture
def recorded(make_process):
    """A process (not loaded) with four recorded steps A..D."""
    proc = make_process()
    proc.foliodesk.folio.step_list = [step("RUN_FILTER", FILTER_EXPRESSION=e) for e in "ABCD"]
    return proc


def names(proc):
    return [s.step_params[StepParam.FILTER_EXPRESSION] for s in proc.foliodesk.folio.step_list]


def test_show_recorded_steps(recorded, capsys):
    recorded.show_recorded_steps()
    assert capsys.readouterr().out == "".join(f"{n}) Filter with: {e}\n" for n, e in zip(range(1, 5), "ABCD"))
    recorded.reset_recorded_steps()
    recorded.show_recorded_steps()
    assert capsys.readouterr().out == "" and recorded.foliodesk.folio.step_list == []


@pytest.mark.parametrize(
    "numbers, kept",
    [((2, 4), "AC"), ((2, 2), "ACD"), ((2.0,), "ACD"), ((), "ABCD"), ((1, 2, 3, 4), ""), ((4, 1), "BC")],
)
def test_delete_recorded_steps(recorded, numbers, kept):
    before = recorded.foliodesk.folio.step_list
    recorded.delete_recorded_steps(*numbers)
    assert "".join(names(recorded)) == kept and recorded.foliodesk.folio.step_list is not before


@pytest.mark.parametrize("number", [2.5, 0, -1, 5, "2"])
def test_delete_refuses_numbers_outside_the_list(recorded, number):
    with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 4$"):
        recorded.delete_recorded_steps(1, number)
    assert "".join(names(recorded)) == "ABCD"


def test_delete_details(recorded):
    with pytest.raises(ValueError):
        recorded.delete_recorded_steps("two")
    recorded.foliodesk.folio.step_list = recorded.foliodesk.folio.step_list[:1]
    recorded.delete_recorded_steps(1, 99)  # the first value names the only step: 99 is never examined
    assert names(recorded) == []
    recorded.delete_recorded_steps(0, 99)
    assert names(recorded) == []


def test_run_recorded_steps_resets_the_worker_first(loaded, worker):
    loaded.filter("units > 2")
    loaded.rename_column("price", "unit_price")
    served = worker.service.worksheets.manager_of("/w1/")
    once = served.folio.df.copy()
    log_size = len(loaded.foliodesk.folio.activity_log_list)
    loaded.run_recorded_steps()
    sent = sent_steps(worker)[2:]
    assert [r["reset_steps"] for r in sent] == [True, False, False]
    assert sent[0]["step_dict_list"] == []
    assert [r["step_dict_list"][0]["step_type"] for r in sent[1:]] == ["RUN_FILTER", "RENAME_COLUMN"]
    assert served.folio.df.equals(once)  # each step applied once, not twice
    assert len(loaded.foliodesk.folio.step_list) == 3
    assert len(loaded.foliodesk.folio.activity_log_list) == log_size + 2


def test_run_recorded_steps_with_nothing_recorded(loaded, worker):
    loaded.reset_recorded_steps()
    before = len(worker.requests)
    loaded.run_recorded_steps()
    assert len(worker.requests) == before


def test_run_recorded_steps_stops_at_the_first_failure(loaded, worker):
    loaded.filter("units > 2")
    loaded.rename_column("price", "unit_price")
    worker.script("RunSteps", Reply(op_result="success"), Reply(op_result="error", msg="no"))
    with pytest.raises(SystemError, match="^Error occurred while running step: no$"):
        loaded.run_recorded_steps()
    assert len(sent_steps(worker)) == 4


def test_run_recorded_steps_when_the_reset_fails(loaded, worker):
    loaded.filter("units > 2")
    worker.script("RunSteps", Reply(op_result="error", msg="locked", details="by another"))
    with pytest.raises(SystemError, match="^Could not reset the steps on the Worker. locked by another$"):
        loaded.run_recorded_steps()
    assert len(sent_steps(worker)) == 2


# ---------------------------------------------------------------- builders


COLS = ["a", "b"]
AGG = {"a": "sum"}
BUILDERS = [
    ("delete_columns", (COLS,), "DELETE_COLUMNS", [("COLUMN_LIST", COLS)]),
    ("rename_column", ("a", "b"), "RENAME_COLUMN", [("FROM_COLUMN_NAME", "a"), ("TO_COLUMN_NAME", "b")]),
    ("rename_columns", ({"a": "b"},), "RENAME_COLUMNS", [("COLUMNS_DICT", {"a": "b"})]),
    ("change_column_type", ("a", "Integer"), "CHANGE_COLUMN_TYPE", [("COLUMN_NAME", "a"), ("COLUMN_TYPE", "Integer")]),
    ("filter", ("a > 1",), "RUN_FILTER", [("FILTER_EXPRESSION", "a > 1")]),
    ("one_hot", ("a", "p_"), "ONE_HOT", [("COLUMN_NAME", "a"), ("COLUMN_PREFIX", "p_")]),
    ("categorical_map", ("a", "_c"), "CATEGORICAL_MAP", [("COLUMN_NAME", "a"), ("COLUMN_SUFFIX", "_c")]),
    ("split_column", ("a", ","), "SPLIT_COLUMN", [("COLUMN_NAME", "a"), ("SPLIT_USING", ",")]),
    ("handle_missing", ("custom", "0"), "HANDLE_MISSING",
     [("HANDLE_MISSING_TECHNIQUE", "custom"), ("HANDLE_MISSING_CUSTOM_VALUE", "0")]),
    ("handle_missing", ("custom", "0", []), "HANDLE_MISSING",
     [("HANDLE_MISSING_TECHNIQUE", "custom"), ("HANDLE_MISSING_CUSTOM_VALUE", "0"), ("COLUMN_LIST", [])]),
    ("sort_column", (COLS,), "SORT", [("COLUMN_LIST", COLS), ("ASCENDING_LIST", [True, True])]),
    ("sort_column", (COLS, [False]), "SORT", [("COLUMN_LIST", COLS), ("ASCENDING_LIST", [True, True])]),
    ("sort_column", (COLS, [False, True]), "SORT", [("COLUMN_LIST", COLS), ("ASCENDING_LIST", [False, True])]),
    ("sort_column", ([],), "SORT", [("COLUMN_LIST", []), ("ASCENDING_LIST", [])]),
    ("group_by_column", (COLS, AGG), "GROUP_BY", [("COLUMN_LIST", COLS), ("GROUP_BY_AGG_DICT", AGG)]),
    ("time_sample", ("d", "a", "sum", "W"), "TIME_SAMPLE",
     [("TIME_SAMPLE_DATE_COL", "d"), ("TIME_SAMPLE_SUMMARY_COL", "a"), ("TIME_SAMPLE_AGG_METHOD", "sum"),
      ("TIME_SAMPLE_FREQUENCY", "W")]),
    ("update_values", ("a", "x", "y"), "UPDATE_VALUES", [("COLUMN_NAME", "a"), ("OLD_VALUE", "x"), ("NEW_VALUE", "y")]),
    ("run_formula", ("t", "[a]*2"), "RUN_FORMULA", [("NEW_COLUMN_NAME", "t"), ("FORMULA_EXPRESSION", "[a]*2")]),
]


@pytest.mark.parametrize("method, args, kind, entries", BUILDERS)
def test_builder_steps(built, method, args, kind, entries):
    assert getattr(built, method)(*args) is None
    (s,) = built.steps
    assert s.step_type is StepType[kind] and s.run_on_node is None
    assert list(s.step_params.items()) == [(StepParam[k], v) for k, v in entries]


def test_builders_keep_the_callers_objects(built):
    cols, agg, directions = ["a"], {"a": "sum"}, [False]
    built.group_by_column(cols, agg)
    built.sort_column(cols, directions)
    grouped, ordered = (s.step_params for s in built.steps)
    assert grouped[StepParam.COLUMN_LIST] is cols and grouped[StepParam.GROUP_BY_AGG_DICT] is agg
    assert ordered[StepParam.ASCENDING_LIST] is directions


class MyList(list):
    pass


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "method, args, param",
    [
        ("delete_columns", (("a",),), "column_list"),
        ("delete_columns", (MyList(["a"]),), "column_list"),
        ("rename_columns", (MyDict(),), "columns_dict"),
        ("group_by_column", ({"a"}, {}), "columns"),
        ("group_by_column", (["a"], MyDict()), "aggregation"),
        ("handle_missing", ("custom", None), "custom_value"),
        ("handle_missing", ("custom", "0", ("a",)), "column_list"),
        ("sort_column", (["a"], (True,)), "ascending"),
        ("rename_column", (None, None), "from_column_name"),
        ("time_sample", ("d", "a", "sum", 7), "frequency"),
        ("filter", (b"a > 1",), "filter_expression"),
    ],
)
def test_builder_argument_types(built, method, args, param):
    with pytest.raises(TypeError, match=f"^argument '{param}' must be "):
        getattr(built, method)(*args)
    assert built.steps == []


def test_builder_binding_errors(built):
    with pytest.raises(TypeError):
        built.rename_column("a")
    with pytest.raises(TypeError):
        built.filter("a", extra=1)
    assert built.steps == []


def test_builders_go_through_run_step_of_the_instance(loaded, worker):
    loaded.sort_column(["units"], [False])
    assert loaded.foliodesk.folio.step_list[-1].step_type is StepType.SORT
    assert worker.service.worksheets.manager_of("/w1/").folio.df["units"].tolist() == [7, 5, 4, 3, 2, 1]
