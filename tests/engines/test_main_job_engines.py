"""The main job's recorded steps and exports on each engine: pandas, and
Dask on a local cluster of worker processes, give the same rows and files."""
import importlib.util
import types
from pathlib import Path

import pandas as pd
import pytest
from openpyxl import load_workbook

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "local_prep.py"
ROWS, SAMPLE = 3000, 2000


@pytest.fixture(scope="module")
def job():
    spec = importlib.util.spec_from_file_location("local_prep_for_engines", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def orders(job, tmp_path_factory):
    path = tmp_path_factory.mktemp("orders") / "orders.csv"
    job.make_orders(path, ROWS)
    return path


@pytest.fixture(scope="module")
def cluster(job):
    """Two worker processes: every task and function the steps hand to Dask
    crosses to another process."""
    distributed = pytest.importorskip("distributed")
    with job.local_cluster(2, 2**30) as local, distributed.Client(local) as client:
        yield client


def worksheet(engine, job, orders):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf

    manager = WorksheetManager()
    if engine == "pandas":
        conf = LocalFileConnConf(file_path=str(orders), sampling_method="TOP", sample_size=SAMPLE)
    else:
        args = types.SimpleNamespace(rows=ROWS, sample=SAMPLE)
        conf = InMemoryConnConf(df=job.dask_frame(orders, args, 2))
    assert manager.load(conf).success
    return manager


def rows_of(df):
    """The frame's rows in one order (a sort's ties, the partitions' order aside)."""
    if hasattr(df, "compute"):
        df = df.compute()
    keys = ["order_id"] if "order_id" in df.columns else ["region", "order_month"]
    return df.sort_values(keys, kind="stable").reset_index(drop=True)


@pytest.mark.parametrize("steps", range(1, 11), ids=lambda n: f"{n}-steps")
def test_each_step_of_the_main_job_on_dask_as_on_pandas(job, orders, cluster, steps):
    frames = {}
    for engine in ("pandas", "dask"):
        manager = worksheet(engine, job, orders)
        for result in manager.run_step_list(job.recorded_steps()[:steps]):
            assert result.success, (engine, result.msg, result.details)
        frames[engine] = rows_of(manager.folio.df)
    pd.testing.assert_frame_equal(frames["dask"], frames["pandas"], check_dtype=False)
    # the same kinds of values: numbers stay numbers, dates dates
    kinds = {engine: [df[c].dtype.kind for c in df.columns] for engine, df in frames.items()}
    assert kinds["dask"] == kinds["pandas"]


def same_values(got, want):
    """Two exported tables hold the same values: the same texts and whole
    numbers, sums and means of floats alike but for their last bits (Dask adds
    each partition's sums, pandas one group's rows after another)."""
    pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-12)


def test_the_main_jobs_exports_on_dask_are_the_pandas_files(job, orders, cluster, tmp_path):
    results = {}
    for engine in ("pandas", "dask"):
        manager = worksheet(engine, job, orders)
        assert all(r.success for r in manager.run_step_list(job.recorded_steps()))
        results[engine] = manager.folio.df
        (tmp_path / engine).mkdir()
        for name, export in (("by_region.csv", manager.export_to_csv), ("by_region.json", manager.export_to_json),
                             ("by_region.xlsx", manager.export_to_xl)):
            result = export(str(tmp_path / engine / name))
            assert result.success, result.msg
        assert sorted(p.name for p in (tmp_path / engine).iterdir()) == ["by_region.csv", "by_region.json",
                                                                         "by_region.xlsx"]
    same_values(pd.read_csv(tmp_path / "dask" / "by_region.csv"), pd.read_csv(tmp_path / "pandas" / "by_region.csv"))
    same_values(pd.read_json(tmp_path / "dask" / "by_region.json"),
                pd.read_json(tmp_path / "pandas" / "by_region.json"))
    sheets = [pd.DataFrame(list(load_workbook(tmp_path / engine / "by_region.xlsx")["Data"].iter_rows(values_only=True)))
              for engine in ("pandas", "dask")]
    same_values(sheets[1], sheets[0])
    # the files of the Dask worksheet are those the pandas route writes of its rows
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    computed = WorksheetManager()
    assert computed.load(InMemoryConnConf(df=results["dask"].compute())).success
    (tmp_path / "computed").mkdir()
    for name, export in (("by_region.csv", computed.export_to_csv), ("by_region.json", computed.export_to_json)):
        assert export(str(tmp_path / "computed" / name)).success
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "computed" / name).read_bytes(), name


def logged_part(path, log):
    """A partition of orders read from its file, each read noted in `log`."""
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"{Path(path).name}\n")
    return pd.read_csv(path)


def test_the_main_jobs_steps_on_dask_read_each_partition_once(job, orders, cluster, tmp_path):
    """A step that reads values (a type change's reading and its count of
    blanks, the sort's boundaries) reads the partitions the steps before it
    computed and kept, never their file again."""
    import cloudpickle
    import dask.dataframe as dd

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    cloudpickle.register_pickle_by_value(__import__(__name__))
    rows = pd.read_csv(orders)
    files = []
    for k, part in enumerate((rows.iloc[:1000], rows.iloc[1000:2200], rows.iloc[2200:])):
        files.append(tmp_path / f"part{k}.csv")
        part.to_csv(files[-1], index=False)
    log = tmp_path / "reads.log"
    frame = dd.from_map(logged_part, [str(f) for f in files], log=str(log), meta=rows.iloc[:0])
    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=frame)).success
    for result in manager.run_step_list(job.recorded_steps()):
        assert result.success, (result.msg, result.details)
    got = manager.folio.df.compute()
    assert sorted(log.read_text().split()) == ["part0.csv", "part1.csv", "part2.csv"]
    want = WorksheetManager()
    assert want.load(InMemoryConnConf(df=rows)).success
    assert all(r.success for r in want.run_step_list(job.recorded_steps()))
    pd.testing.assert_frame_equal(rows_of(got), rows_of(want.folio.df), check_dtype=False)


def money_and_ids():
    """Money of two places, whole Decimals, ids past 2**53 with a blank, a
    blank key, and dates as texts with one that reads as none."""
    from decimal import Decimal

    rows = 40
    return pd.DataFrame({
        "region": pd.Series([["north", "south", None, "east"][i % 4] for i in range(rows)], dtype="object"),
        "money": [Decimal(f"{i * 7919 % 100000}.{i % 100:02d}") for i in range(rows)],
        "whole": [Decimal(10**30 + i) for i in range(rows)],
        "ids": pd.array([None if i == 5 else 2**62 + i for i in range(rows)], dtype="Int64"),
        "day": [f"2024-02-{1 + i % 28:02d}" if i != 7 else "not a day" for i in range(rows)],
    })


@pytest.mark.parametrize("kind, params", [
    ("GROUP_BY", {"COLUMN_LIST": ["region"],
                  "GROUP_BY_AGG_DICT": {"money": ["sum", "mean", "min", "max"], "whole": ["sum"],
                                        "ids": ["sum", "count", "max"]}}),
    ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "day", "COLUMN_TYPE": "DateTime"}),
    ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "ids", "COLUMN_TYPE": "Decimal"}),
], ids=["group-by", "dates", "ids"])
def test_a_step_on_the_cluster_gives_the_pandas_routes_values_and_message(job, cluster, kind, params):
    """The group-by made on a worker and the type change whose columns travel
    to the client and back keep every digit, every kind and the step's note."""
    import dask
    import dask.dataframe as dd

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    step = job.step(kind, **params)
    frames, messages = {}, {}
    for engine in ("pandas", "dask"):
        df = money_and_ids()
        manager = WorksheetManager()
        if engine == "dask":
            with dask.config.set({"dataframe.convert-string": False}):  # the texts as the pandas route holds them
                df = dd.from_pandas(df, npartitions=3)
        assert manager.load(InMemoryConnConf(df=df)).success
        (result,) = manager.run_step_list([step])
        assert result.success, (engine, result.msg, result.details)
        got = manager.folio.df
        frames[engine] = got.compute() if engine == "dask" else got
        messages[engine] = result.msg.split(" completed in ")[0] + result.msg.split(" seconds")[-1]
    pd.testing.assert_frame_equal(frames["dask"], frames["pandas"], check_exact=True)
    assert messages["dask"] == messages["pandas"]
    if params.get("COLUMN_NAME") == "day":
        assert messages["dask"].endswith("1 value of day could not be read as DateTime and is now blank")


def test_a_step_that_fails_on_a_worker_fails_with_its_text_and_count(job, cluster):
    import dask
    import dask.dataframe as dd

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import InMemoryConnConf

    with dask.config.set({"dataframe.convert-string": False}):
        df = dd.from_pandas(money_and_ids(), npartitions=3)
    manager = WorksheetManager()
    assert manager.load(InMemoryConnConf(df=df)).success
    before = manager.folio.df
    (result,) = manager.run_step_list([job.step("CHANGE_COLUMN_TYPE", COLUMN_NAME="day", COLUMN_TYPE="Integer")])
    assert not result.success
    assert result.msg == ("Change column day type to Integer failed (invalid literal for int() with base 10: "
                          "'2024-02-01'). 40 values of day could not be read as Integer")
    assert manager.folio.df["day"].dtype == before["day"].dtype  # the column is the one before the step


@pytest.mark.parametrize("partitions", [1, 3, 7])
def test_a_group_by_after_a_sort_on_the_cluster_sums_the_sorted_rows_to_the_bit(job, cluster, partitions):
    """The worker that summarises sorts the rows it reads: floats whose sums
    depend on their order, ties in the sort's keys and a partition of only
    blanks give the pandas route's summary exactly; the sorted frame, read
    after it, is still pandas' stable sort."""
    import dask.dataframe as dd
    import numpy as np

    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    def step(kind, **params):
        return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})

    rows = 2100
    rng = np.random.default_rng(partitions)
    frame = pd.DataFrame({
        "region": rng.choice(["north", "south", "east"], rows),
        "tier": rng.integers(0, 3, rows),
        "amount": np.array([1e16, 1.0, -1e16, 0.1, 3.3, np.nan])[rng.integers(0, 6, rows)],
    })
    frame.loc[300:700, "amount"] = np.nan  # a partition of only blanks
    sort = step("SORT", COLUMN_LIST=["tier"], ASCENDING_LIST=[False])
    summary = step("GROUP_BY", COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"amount": ["sum", "mean", "first", "last"]})
    source = dd.from_pandas(frame, npartitions=partitions)
    frame = source.compute()  # the rows in the kinds Dask gave them
    engine = WrangleC()
    want = engine.run_step(engine.run_step(frame, sort), summary)
    sorted_frame = engine.run_step(source, sort)
    got = engine.run_step(sorted_frame, summary).compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_exact=True)
    pd.testing.assert_frame_equal(sorted_frame.compute(), frame.sort_values("tier", ascending=False, kind="stable"))
