"""WrangleC: the class frame, the constructor, run_step's dispatch and sample."""
from types import SimpleNamespace

import pandas as pd
import pytest

ROUTES = [
    ("SAVE", "_step_save"),
    ("JOIN", "_step_join"),
    ("DELETE_COLUMNS", "_step_delete_columns"),
    ("RENAME_COLUMN", "_step_rename_column"),
    ("RENAME_COLUMNS", "_step_rename_columns"),
    ("CHANGE_COLUMN_TYPE", "_step_change_column_type"),
    ("RUN_FILTER", "_step_run_filter"),
    ("RUN_FORMULA", "_step_run_formula"),
    ("ONE_HOT", "_step_one_hot"),
    ("CATEGORICAL_MAP", "_step_categorical_map"),
    ("SPLIT_COLUMN", "_step_split_column"),
    ("HANDLE_MISSING", "_step_handle_missing"),
    ("UPDATE_VALUES", "_step_update_values"),
    ("RUN_CODE", "_step_run_code"),
    ("RUN_SQL", "_step_run_sql"),
    ("SORT", "_step_sort"),
    ("GROUP_BY", "_step_group_by"),
    ("TIME_SAMPLE", "_step_time_sample"),
    ("PREDICT_API", "_step_predict_with_api"),
]


@pytest.fixture
def recording(W):
    """An extension of WrangleC, as the worker's service makes one, whose handlers record their calls."""
    calls = []

    def handler(name):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return f"result of {name}"

        return record

    members = {name: staticmethod(handler(name)) for _, name in ROUTES}
    members["_step_run_sql"] = lambda self, **kw: handler("_step_run_sql")(**kw)
    cls = type("WorkerWrangle", (W,), members)
    return cls(), calls


def plain_step(step_type):
    return SimpleNamespace(step_type=step_type, step_params={})


@pytest.mark.parametrize("step_type,handler", ROUTES)
@pytest.mark.parametrize("as_text", [False, True], ids=["member", "text"])
def test_each_type_reaches_its_handler_through_the_instance(recording, step_type, handler, as_text):
    from korvantacore.steps import StepType

    engine, calls = recording
    df = pd.DataFrame({"a": [1]})
    step = plain_step(step_type if as_text else StepType[step_type])
    result = engine.run_step(df, step)

    assert [c[0] for c in calls] == [handler]
    _, args, kwargs = calls[0]
    if step_type == "RUN_SQL":
        assert args == () and kwargs["table__4__sql"] is df and kwargs["step"] is step
    else:
        assert args[0] is df and args[1] is step and kwargs == {}
    # SAVE passes the input frame on, whatever its handler returns
    assert result is df if step_type == "SAVE" else result == f"result of {handler}"


@pytest.mark.parametrize(
    "step_type,error,message",
    [
        ("LOAD", AttributeError, "Unknown step LOAD"),
        ("join", AttributeError, "Unknown step join"),
        ("NODE_PREDICT", AssertionError, "Worker steps need to be run in the child class at the Worker"),
        ("NODE_RUN_SQL", AssertionError, "Worker steps need to be run in the child class at the Worker"),
        (None, AssertionError, ""),
    ],
)
def test_refused_types(recording, step_type, error, message):
    engine, calls = recording
    with pytest.raises(error) as info:
        engine.run_step(pd.DataFrame(), plain_step(step_type))
    assert str(info.value) == message
    assert calls == []


def test_without_assertions_a_worker_type_is_an_unknown_step(run_py):
    ran = run_py(
        """
        from types import SimpleNamespace
        from korvantacore.wrangle import WrangleC
        for t in ("NODE_PREDICT", None):
            try:
                WrangleC.run_step(object(), None, SimpleNamespace(step_type=t))
            except AttributeError as e:
                print(e)
        """,
        flags=("-O",),
    )
    assert ran.out.splitlines() == ["Unknown step NODE_PREDICT", "Unknown step None"], ran.err


def test_a_handler_that_returns_none_makes_run_step_return_none(W, step):
    class Engine(W):
        @staticmethod
        def _step_sort(df, step):
            return None

    assert Engine().run_step(pd.DataFrame({"a": [2, 1]}), step("SORT", COLUMN_LIST=["a"])) is None


def test_class_frame(W):
    import typing

    from korvantacore.base_terms import KVTFunction
    from korvantacore.trace_hub import Log, get_logger

    assert W.__bases__ == (object,)
    assert W.FORMULA_REGEX == "[A-Z]+[A-Z0-9\\.\\_]*\\(" and len(W.FORMULA_REGEX) == 21
    assert W.logger is get_logger(Log.CORE)
    assert "arr_f" not in vars(W) and W.__annotations__["arr_f"] == typing.List[KVTFunction]
    members = [k for k, v in vars(W).items() if callable(v) or isinstance(v, staticmethod)]
    assert len(members) == 49
    assert members[:4] == ["__init__", "get_eng", "populate_arr_f", "run_step"]
    assert members[-3:] == ["has_node_only_step", "get_duplicate_snippets", "analyze_node_sync_steps"]
    instance_members = {k for k in members if not isinstance(vars(W)[k], staticmethod)}
    assert instance_members == {"__init__", "populate_arr_f", "run_step", "_step_run_sql"}


def test_instances_have_their_own_sorted_function_list(W):
    from korvantacore.base_terms import KVTFunction
    from korvantacore.wrangle import WrangleC2

    a, b = W(), W()
    assert a.arr_f is not b.arr_f
    names = [f.name for f in a.arr_f]
    assert len(names) == len(WrangleC2.arr_fn)
    assert names == sorted(row[1] for row in WrangleC2.arr_fn)
    assert all(isinstance(f, KVTFunction) for f in a.arr_f)
    a.populate_arr_f()
    assert len(a.arr_f) == len(b.arr_f)


def test_get_eng_names_the_engine(W, rapids):
    from korvantacore.base_terms import KVTEng

    cudf_frame, dask_cudf_frame = rapids
    assert W.get_eng(pd.DataFrame()) is KVTEng.PANDAS
    assert W.get_eng(cudf_frame()) is KVTEng.RAPIDS
    assert W.get_eng(dask_cudf_frame()) is KVTEng.RAPIDS_DASK
    with pytest.raises(AttributeError, match="DataFrame type dict unknown"):
        W.get_eng({})


def test_loading_imports_no_engine_library(run_py):
    ran = run_py(
        """
        import sys
        import korvantacore.wrangle
        print([m for m in ("dask", "duckdb", "requests", "lz4", "cudf", "dask_cudf", "pyspark") if m in sys.modules])
        """
    )
    assert ran.out.strip() == "[]", ran.err


FRAME = pd.DataFrame({"n": range(30)})


@pytest.mark.parametrize(
    "method,size,expected",
    [
        ("", 10, list(range(30))),
        (None, 10, list(range(30))),
        ("ALL", 10, list(range(30))),
        ("top", 10, list(range(10))),
        ("TOP", None, list(range(30))),
        ("RANDOM", None, list(range(30))),
        ("Bottom", 5, list(range(25, 30))),
        ("TOP", 100, list(range(30))),
        ("BOTTOM", 100, list(range(30))),
        ("other", 5, list(range(30))),
    ],
)
def test_sample(W, method, size, expected):
    assert W.sample(FRAME, method, size)["n"].tolist() == expected


def test_sample_defaults_and_random(W):
    assert W.sample(FRAME) is FRAME
    rows = W.sample(FRAME, "random", 10)["n"].tolist()
    assert len(set(rows)) == 10 and set(rows) <= set(range(30))
    with pytest.raises(ValueError):
        W.sample(FRAME, "RANDOM", 31)


@pytest.mark.parametrize(
    "kwargs,param", [({"sampling_method": 5}, "sampling_method"), ({"sample_size": True}, "sample_size"),
                     ({"sample_size": 10.0}, "sample_size")]
)
def test_sample_argument_types(W, kwargs, param):
    with pytest.raises(TypeError, match=param):
        W.sample(FRAME, **kwargs)


def test_sample_refuses_an_enumeration_member(W):
    from korvantacore.steps import StepType

    with pytest.raises(TypeError, match="sampling_method"):
        W.sample(FRAME, StepType.SORT, 10)
