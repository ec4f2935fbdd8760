"""Steps on Dask with worker processes: every function a step hands to Dask
travels to the workers pickled, and gives there what the pandas route gives."""
import pickle

import pandas as pd
import pyarrow as pa
import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from dask_sweep import CASES_MET, all_sets, cases, drawn_run, run_both
from step_sweep import frame_with

SETS = all_sets()
SWEEP_CASES = cases(SETS)


@pytest.fixture(scope="module")
def engine():
    from korvantacore.wrangle import WrangleC

    return WrangleC()


@pytest.fixture(scope="module")
def worker_processes():
    """A loopback cluster of two single-threaded worker processes, the default client while the module runs."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=60)
            yield client


def make(step_type, **params):
    from korvantacore.steps import Step, StepParam, StepType

    return Step(StepType[step_type], {StepParam[k]: v for k, v in params.items()})


def texts(values, dtype=object):
    return pd.Series(values, dtype=dtype, name="x")


def change_to(type_name):
    return lambda: make("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE=type_name)


BIG = "9223372036854775808"  # one past int64
CASES = [
    ("Decimal of texts", texts(["1.5", "2", None, "-3.25", "4", "0.1"]), change_to("Decimal")),
    ("Decimal of long decimals", texts(["12345678901234567890.125", "1", None, "-0.5"]), change_to("Decimal")),
    ("Decimal of ids past int64", texts([BIG, "1", None, "-2"]), change_to("Decimal")),
    ("Decimal of string texts", texts(["1", "2.5", None, "3"], "string"), change_to("Decimal")),
    ("Decimal of arrow texts", texts(["1", "2.5", None, "3"], pd.ArrowDtype(pa.string())), change_to("Decimal")),
    ("Decimal of category texts", texts(["1", "2.5", "1", "3"], "category"), change_to("Decimal")),
    ("Decimal of bad texts", texts(["1", "2", "x", "3"]), change_to("Decimal")),
    ("Integer of texts", texts(["1", " 2", "3", "-4"]), change_to("Integer")),
    ("Integer of ids past int64", texts(["1", "2", BIG, " -3 "]), change_to("Integer")),
    ("Integer of no whole number", texts(["1", BIG, "2.5", "3"]), change_to("Integer")),
    ("DateTime of texts", texts(["2024-01-05", "2024-02-06", None, "2024-03-07 10:30"]), change_to("DateTime")),
    ("DateTime of day-first texts", texts(["13/01/2024", "05/02/2024", "07/03/2024", None]), change_to("DateTime")),
    ("Boolean of texts", texts(["yes", "No", " t ", None]), change_to("Boolean")),
    ("formula", texts(["a", "b", "c", "d"]),
     lambda: make("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[k] * 2 + 1")),
    ("sort", texts(["d", "b", None, "a", "c", "b"]),
     lambda: make("SORT", COLUMN_LIST=["x", "k"], ASCENDING_LIST=[False, True])),
]


def outcome(engine, frame, step):
    try:
        result = engine.run_step(frame, step)
        return result.compute() if hasattr(result, "dask") else result
    except (ValueError, TypeError) as e:
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("column,step", [pytest.param(c, s, id=name) for name, c, s in CASES])
def test_a_step_on_worker_processes_gives_the_pandas_result(engine, worker_processes, column, step):
    import dask.dataframe as dd

    frame = dd.from_pandas(frame_with(column.copy()), npartitions=2)
    # the reference reads the frame as Dask holds it (its texts in Dask's own string kind)
    on_pandas = outcome(engine, frame.compute(), step())
    on_dask = outcome(engine, frame, step())
    if isinstance(on_pandas, str):
        assert on_dask == on_pandas
        return
    assert not isinstance(on_dask, str), on_dask
    pd.testing.assert_frame_equal(on_dask, on_pandas, check_index_type=False)
    for label in on_pandas.columns:  # exact values stay the same objects (Decimals, ints past int64)
        assert [type(v) for v in on_dask[label]] == [type(v) for v in on_pandas[label]], label


@pytest.mark.parametrize("name,args", [
    ("filter_rows", lambda: (pd.DataFrame({"x": [1, None, 3]}, dtype="Int64"),
                             make("RUN_FILTER", FILTER_EXPRESSION="x != 1"))),
    ("with_columns", lambda: (pd.DataFrame({"x": [1, 2], "y": [3, 4]}), pd.DataFrame({"x": ["a", "b"], "z": [5, 6]}),
                              ["x", "y"])),
])
def test_a_partition_function_pickles_as_itself(name, args):
    from dask.base import tokenize
    from korvantacore.wrangle import _PartitionFunction

    fn = _PartitionFunction(name)
    again = pickle.loads(pickle.dumps(fn))
    pd.testing.assert_frame_equal(again(*args()), fn(*args()))
    other = "with_columns" if name == "filter_rows" else "filter_rows"
    assert tokenize(again) == tokenize(fn) != tokenize(_PartitionFunction(other))


def test_a_step_run_on_a_worker_tells_where_its_pieces_are(worker_processes):
    """The worker that ran a step whose column it reads whole tells its address with the changed pieces (they are
    taken out there); run by the client itself, it tells none. Each tells the notes of its own step only, not
    those an earlier step in that thread left (a date order)."""
    from korvantacore.wrangle import WrangleC, _PartitionFunction

    fn = _PartitionFunction("changed_pieces")
    parts = [pd.DataFrame({"x": ["1", " 2"]}), pd.DataFrame({"x": ["-3", "4"]}, index=[2, 3])]
    args = (change_to("Integer")(), "_step_change_column_type", ["x"], *parts)
    told = worker_processes.submit(fn, *args, pure=False).result()
    WrangleC().run_step(pd.DataFrame({"x": ["01/02/2020", "13/02/2020"]}), change_to("DateTime")())  # its note unread
    here = fn(*args)
    assert told[0][5] in worker_processes.scheduler_info()["workers"] and here[0][5] is None
    assert told[0][1:5] == here[0][1:5]
    for got, want in zip([told[0][0], *told[1:]], [here[0][0], *here[1:]]):
        pd.testing.assert_frame_equal(got, want)
    assert len(told) == 3 and list(told[2].index) == [2, 3]


def test_an_unknown_partition_function_is_refused():
    from korvantacore.wrangle import _PartitionFunction

    with pytest.raises(ValueError, match="No function of partitions is named 'nope'"):
        _PartitionFunction("nope")


@pytest.mark.parametrize("name, frame, step", CASES_MET, ids=[c[0] for c in CASES_MET])
def test_the_cases_users_met_on_worker_processes(engine, worker_processes, name, frame, step):
    """The steps whose columns the pandas route reads whole, and the filter of each partition, on a cluster of
    worker processes: what they hand to the workers travels pickled and gives the pandas route's answer."""
    got, want, declared = run_both(engine, frame, *step, partitions=3)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
    assert list(declared) == list(want.dtypes)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_every_step_on_worker_processes(engine, worker_processes, data):
    assert drawn_run(engine, data, SETS, SWEEP_CASES) is None


def test_a_local_file_loads_onto_the_workers_as_pandas_reads_it(worker_processes, tmp_path):
    """A local file loaded as a Dask frame: the local reader's rows, kinds and notes, its partitions sent to the
    workers and kept there."""
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import EngConf, LocalFileConnConf

    path = tmp_path / "ids.csv"
    path.write_text("id,zip,city\n9007199254740993,00501,NA\n2,02134\n3,10001,Oslo\n4,1,x\n5,2,y,z\n")
    on_pandas, on_dask = WorksheetManager(), WorksheetManager()
    want = on_pandas.load(LocalFileConnConf(file_path=str(path)))
    got = on_dask.load(LocalFileConnConf(file_path=str(path)), node_eng_conf=EngConf(eng_type="DASK", npartitions=3))
    frame = on_dask.folio.df
    assert frame.npartitions == 3 and len(worker_processes.has_what()) == 2
    # the partitions, sent one at a time, are spread over both workers
    assert all(len(held) >= 1 for held in worker_processes.has_what().values())
    assert got.msg.split(" seconds", 1)[1] == want.msg.split(" seconds", 1)[1] + \
        ". Loaded as a Dask frame of 3 partitions on 2 workers"
    assert "malformed line skipped" in want.msg and "leading zeros" in want.msg
    computed = frame.compute()
    pd.testing.assert_frame_equal(computed, on_pandas.folio.df)
    assert computed["id"].tolist()[0] == 9007199254740993
