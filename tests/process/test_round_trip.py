"""A whole road against the fake worker, whose steps run on the real step
engine: load a CSV file there, run every builder's step, wait, read the frame
back (equal to the same steps run here), export it and save the worksheet."""
import io
import json

import pandas as pd
import pytest
from process_support import CSV_PATH

from korvantacore.foliodesk import WorksheetManager
from korvantacore.steps import StepType
from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf

COLUMN_WORK = [
    ("handle_missing", ("custom", "west", ["region"])),
    ("update_values", ("region", "east", "EAST")),
    ("filter", ("units > 1",)),
    ("split_column", ("customer", " ")),
    ("rename_column", ("price", "unit_price")),
    ("rename_columns", ({"units": "qty"},)),
    ("change_column_type", ("qty", "Double")),
    ("one_hot", ("region", "r_")),
    ("categorical_map", ("day", "_code")),
    ("sort_column", (["qty", "unit_price"], [False, True])),
    ("delete_columns", (["order_id"],)),
    ("group_by_column", (["day"], {"qty": "sum"})),
]
TIME_WORK = [
    ("change_column_type", ("day", "DateTime")),
    ("time_sample", ("day", "units", "sum", "D")),
]
FORMULA_WORK = [("run_formula", ("total", "col[units] * col[price]"))]


def add_total(df):
    df["total"] = df["units"] * df["price"]
    return df


CODE_WORK = [
    ("run_custom_code", (add_total,)),
    ("run_custom_sql", ("select region, total from orders where units > 2 order by total", "orders")),
]


def run_here(orders_csv, steps):
    """The frame of the same steps run on this machine."""
    local = WorksheetManager()
    assert local.load(InMemoryConnConf(df=pd.read_csv(io.BytesIO(orders_csv)))).success
    for step in steps:
        result = local.run_step(step)
        assert result.success, result.msg
    return local.folio.df


@pytest.mark.parametrize(
    "work", [COLUMN_WORK, TIME_WORK, FORMULA_WORK, CODE_WORK], ids=["columns", "time", "formula", "code"]
)
def test_round_trip(loaded, worker, no_pause, tmp_path, work):
    steps_before = len(loaded.foliodesk.folio.step_list)
    for method, args in work:
        getattr(loaded, method)(*args)
    recorded = loaded.foliodesk.folio.step_list[steps_before:]
    assert len(recorded) == len(work)

    loaded.wait_until_done()
    assert [s.step_type for s in loaded.foliodesk.folio.step_list] == [StepType.LOAD] + [s.step_type for s in recorded]
    df = loaded.get_df_copy()
    expected = run_here(worker.files[CSV_PATH].data, recorded)
    pd.testing.assert_frame_equal(df, expected.reset_index(drop=True), check_dtype=False)

    target = "/home/korvanta/out/result.csv"
    loaded.save(json.dumps({"conn_type": "WORKER_FILE", "file_path": target}))
    exported = pd.read_csv(io.BytesIO(worker.files[target].data))
    pd.testing.assert_frame_equal(exported, pd.read_csv(io.StringIO(df.to_csv(index=False))))

    path = tmp_path / "result.kvt"
    loaded.save_folio(str(path), sample_size=3)
    reopened = WorksheetManager()
    assert reopened.load_folio(LocalFileConnConf(file_path=str(path))).success
    assert [s.step_type for s in reopened.folio.step_list] == [s.step_type for s in loaded.foliodesk.folio.step_list]
    assert list(reopened.folio.df.columns) == list(df.columns) and len(reopened.folio.df) == min(3, len(df))
