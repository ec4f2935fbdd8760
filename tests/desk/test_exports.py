"""CSV, JSON and spreadsheet exports."""
import logging
import os
import re

import numpy as np
import pandas as pd
import pytest
from openpyxl import load_workbook


@pytest.fixture
def tab(manager):
    manager.folio.df = pd.DataFrame(
        {"name": ["Zoë", 'say "hi"', None], "n": [1, 2, 3], "x": [0.5, np.nan, 1 / 3], "ok": [True, False, True]},
        index=[0, 2, 5],
    )
    return manager


def test_csv_content(tab, tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("earlier")
    result = tab.export_to_csv(str(target))
    assert (result.status, result.msg, result.details) == ("success", "Completed saving to csv", None)
    expected = 'name,n,x,ok\nZoë,1,0.5,True\n"say ""hi""",2,,False\n,3,0.3333333333333333,True\n'
    assert target.read_bytes() == expected.encode()
    assert not os.path.exists(f"{target}.tmp")
    assert tab.folio.activity_log_list[-1].activity_text == f"Saving csv to {target}"


def test_json_content(tab, tmp_path):
    target = tmp_path / "out.json"
    assert tab.export_to_json(str(target)).msg == "Completed saving to json"
    assert target.read_text() == (
        '{"name":{"0":"Zo\\u00eb","2":"say \\"hi\\"","5":null},"n":{"0":1,"2":2,"5":3},'
        '"x":{"0":0.5,"2":null,"5":0.3333333333},"ok":{"0":true,"2":false,"5":true}}')
    assert tab.folio.activity_log_list[-1].activity_text == f"Saving json to {target}"


def test_compression_suffix_is_not_followed_and_empty_frames(tab, tmp_path):
    target = tmp_path / "data.csv.gz"
    assert tab.export_to_csv(str(target)).success
    assert target.read_text().startswith("name,n,x,ok\n")
    tab.folio.df = tab.folio.df.head(0)
    assert tab.export_to_csv(str(target)).success and target.read_text() == "name,n,x,ok\n"
    assert tab.export_to_json(str(tmp_path / "e.json")).success
    assert (tmp_path / "e.json").read_text() == '{"name":{},"n":{},"x":{},"ok":{}}'


def test_export_failures(tab, tmp_path, core_log, monkeypatch):
    tab.folio.df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    assert tab.export_to_csv(str(tmp_path / "dup.csv")).success
    result = tab.export_to_json(str(tmp_path / "dup.json"))
    assert result.status == "error" and result.msg.startswith("Could not save to json\n\nValueError occurred: ")
    assert not (tmp_path / "dup.json").exists()
    assert tab.export_to_csv(str(tmp_path / "no" / "such" / "dir.csv")).msg.startswith("Could not save to csv\n\n")
    # A writer that wrote nothing is a failure, not a success.
    monkeypatch.setattr(pd.DataFrame, "to_csv", lambda *a, **k: None)
    nothing = tab.export_to_csv(str(tmp_path / "nothing.csv"))
    assert nothing.status == "error" and "Nothing was written to " in nothing.msg
    assert [r.getMessage() for r in core_log.at(logging.ERROR)] == [
        "Could not save to json", "Could not save to csv", "Could not save to csv"]
    tab.folio.df = None
    assert tab.export_to_csv(str(tmp_path / "n.csv")).status == "error"
    assert tab.folio.activity_log_list[-1].activity_text.startswith("Saving csv to ")
    tab.folio = None
    assert tab.export_to_json(str(tmp_path / "n.json")).msg.startswith("Could not save to json\n\nAssertionError")
    with pytest.raises(TypeError, match="file_path"):
        tab.export_to_csv(None)


# ---------------------------------------------------------------- spreadsheet


def cells(sheet):
    return [[c.value for c in row] for row in sheet.iter_rows()]


@pytest.fixture
def ten(manager):
    manager.folio.df = pd.DataFrame({"a": range(10), "b": [x / 2 for x in range(10)], "c": list("abcdefghij")},
                                    index=range(100, 110))
    return manager


def test_prepared_workbook(ten, tmp_path):
    target = tmp_path / "tab.xlsx"
    result = ten.export_to_xl(str(target))
    assert result.success and re.fullmatch(rf"Excel export completed in [0-9.]+ seconds\. File: {target}", result.msg)
    assert ten.folio.activity_log_list[-1].activity_text == result.msg and not os.path.exists(f"{target}.tmp")
    book = load_workbook(target)
    assert book.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    assert [book[n].sheet_state for n in book.sheetnames] == ["visible", "veryHidden", "veryHidden"]
    data = book["Data"]
    rows = cells(data)
    assert rows[0] == ["index", "a", "b", "c"] and len(rows) == 11
    assert [r[0] for r in rows[1:]] == list(range(10)) and rows[3] == [2, 2, 1.0, "c"]
    assert all(c.style == "Pandas" for c in data[1]) and all(c.style == "Normal" for c in data[2])
    assert data.freeze_panes == "A2" and data.auto_filter.ref == "A1:D12" and data.column_dimensions["A"].hidden
    assert cells(book["__Original_Data"]) == rows
    assert cells(book["__Data_Types"]) == [["index", "Integer"], ["a", "Integer"], ["b", "Float"], ["c", "String"]]


def test_plain_workbook_keeps_empty_rows(manager, tmp_path):
    manager.folio.df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", None, "z"]})
    target = tmp_path / "plain.xlsx"
    assert manager.export_to_xl(str(target), for_xl_prep=False).success
    book = load_workbook(target)
    assert book.sheetnames == ["Data"]
    data = book["Data"]
    assert cells(data) == [["a", "b"], [1, "x"], [None, None], [3, "z"]]
    assert data.auto_filter.ref is None and not data.column_dimensions["A"].hidden
    assert data["A1"].style == "Pandas" and data.freeze_panes == "A2"


@pytest.mark.parametrize(
    "method, size, expected",
    [("BOTTOM", 5, list(range(95, 100))), ("top", 3, [0, 1, 2]), ("Top", 0, []), ("FIRST", 3, list(range(100))),
     ("RANDOM", None, list(range(100))), ("ALL", 50000, list(range(100)))],
)
def test_rows_chosen(manager, tmp_path, method, size, expected):
    manager.folio.df = pd.DataFrame({"v": range(100)})
    target = tmp_path / "s.xlsx"
    assert manager.export_to_xl(str(target), sampling_method=method, sample_size=size).success
    rows = cells(load_workbook(target)["Data"])
    assert [r[1] for r in rows[1:]] == expected and [r[0] for r in rows[1:]] == list(range(len(expected)))


def test_random_rows(manager, tmp_path):
    manager.folio.df = pd.DataFrame({"v": range(100)})
    target = tmp_path / "r.xlsx"
    assert manager.export_to_xl(str(target), sampling_method="random", sample_size=10).success
    values = [r[1] for r in cells(load_workbook(target)["Data"])[1:]]
    assert len(set(values)) == 10 and set(values) <= set(range(100))


@pytest.mark.parametrize(
    "dtype, kind",
    [("int64", "Integer"), ("int32", "Integer"), ("uint8", "Integer"), ("float64", "Float"), ("float32", "Float"),
     ("bool", "Bool"), ("boolean", "Bool"), ("object", "String"), ("category", "String"), ("str", "String"),
     ("datetime64[ns]", "String"), ("Int64", "String"), ("Float64", "String")],
)
def test_column_kinds(manager, tmp_path, dtype, kind):
    values = [1, 0] if dtype not in ("str", "object", "category") else ["1", "0"]
    if dtype.startswith("datetime"):
        values = ["2024-01-01", "2024-01-02"]
    manager.folio.df = pd.DataFrame({"c": pd.Series(values).astype(dtype)})
    target = tmp_path / "k.xlsx"
    assert manager.export_to_xl(str(target)).success
    assert cells(load_workbook(target)["__Data_Types"])[1] == ["c", kind]


def test_spreadsheet_failures(manager, tmp_path, monkeypatch):
    manager.folio.df = None
    no_frame = manager.export_to_xl(str(tmp_path / "a.xlsx"))
    assert no_frame.status == "error" and no_frame.msg == "Excel Export Failed failed ()"
    assert manager.folio.activity_log_list[-1].activity_text.startswith("Excel Export Failed failed ()\nDetails: ")
    manager.folio.df = pd.DataFrame({"v": range(3)})
    assert manager.export_to_xl(str(tmp_path / "b.xlsx"), sampling_method=None).msg == "Excel Export Failed failed ()"
    too_many = manager.export_to_xl(str(tmp_path / "c.xlsx"), sampling_method="RANDOM", sample_size=4)
    assert too_many.msg.startswith("Excel Export Failed failed (Cannot take a larger sample")
    assert not (tmp_path / "c.xlsx").exists()
    monkeypatch.setitem(__import__("sys").modules, "openpyxl", None)
    missing = manager.export_to_xl(str(tmp_path / "d.xlsx"))
    assert missing.msg.startswith("Excel Export Failed failed (Could not import openpyxl. Please try to manually "
                                  "install it. ")
    with pytest.raises(TypeError, match="sample_size"):
        manager.export_to_xl(str(tmp_path / "e.xlsx"), sample_size=1.5)
    manager.folio = None
    with pytest.raises(AssertionError):
        manager.export_to_xl(str(tmp_path / "f.xlsx"))


def _fail_midway(path, *args, **kwargs):
    with open(path, "w") as f:
        f.write("half")
    raise OSError("disk full")


@pytest.mark.parametrize(
    "export,name,target",
    [
        ("export_to_csv", "by_region.csv", "to_csv"),
        ("export_to_json", "by_region.json", "to_json"),
        ("export_to_xl", "by_region.xlsx", "save"),
        ("export_to_csv", "by_region.csv", "replace"),
        ("export_to_xl", "by_region.xlsx", "replace"),
    ],
    ids=["csv-write", "json-write", "xlsx-write", "csv-move", "xlsx-move"],
)
def test_a_failed_export_leaves_no_temporary_file(tab, tmp_path, monkeypatch, export, name, target):
    from openpyxl import Workbook

    (tmp_path / name).write_text("before")
    if target == "replace":
        def refuse(src, dst):
            raise PermissionError(13, "Permission denied", dst)
        monkeypatch.setattr(os, "replace", refuse)
    elif target == "save":
        real_save = Workbook.save

        def save_then_fail(self, path):
            real_save(self, path)
            raise OSError("disk full")
        monkeypatch.setattr(Workbook, "save", save_then_fail)
    else:
        monkeypatch.setattr(pd.DataFrame, target, _fail_midway)
    result = getattr(tab, export)(str(tmp_path / name))
    assert result.status == "error"
    assert sorted(p.name for p in tmp_path.iterdir()) == [name] and (tmp_path / name).read_text() == "before"
