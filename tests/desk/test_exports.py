"""CSV, JSON and spreadsheet exports."""
import builtins
import datetime
import gc
import io
import json
import logging
import os
import re
import tempfile

import numpy as np
import pandas as pd
import pyarrow as pa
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
    # the kinds record first, under the first column's key, which pandas' reader and JSON readers pass over
    assert target.read_text() == (
        '{"name":{"__kinds__":["text","int64","float64","bool"]},'
        '"name":{"0":"Zo\\u00eb","2":"say \\"hi\\"","5":null},"n":{"0":1,"2":2,"5":3},'
        '"x":{"0":0.5,"2":null,"5":0.3333333333333333},"ok":{"0":true,"2":false,"5":true}}')
    assert pd.read_json(target).equals(pd.read_json(io.StringIO(_without_record(target.read_bytes()).decode())))
    assert tab.folio.activity_log_list[-1].activity_text == f"Saving json to {target}"


@pytest.mark.parametrize("labels", [["INF"], ["0E0", "x"], ["007", "1.50"], ["2020", "2021"], ["nan", "-0"]])
def test_json_export_loads_back_with_its_labels(manager, tmp_path, labels):
    """pandas' JSON reading turns labels that read as numbers into numbers; a label whose text that
    changes ("INF" as inf, "0E0" as 0.0, "007" as 7) comes back as written."""
    from korvantacore.wire_base import LocalFileConnConf

    manager.folio.df = pd.DataFrame({label: [i, i + 1] for i, label in enumerate(labels)})
    assert manager.export_to_json(str(tmp_path / "l.json")).success
    back = WorksheetManager()
    assert back.load(LocalFileConnConf(file_path=str(tmp_path / "l.json"))).success
    assert [str(c) for c in back.folio.df.columns] == labels
    assert back.folio.df.to_numpy().tolist() == manager.folio.df.to_numpy().tolist()


def test_json_dates_are_epoch_milliseconds_without_a_warning(manager, tmp_path):
    """Dates of every kind as milliseconds since the epoch (missing ones null),
    and pandas' notice that this format will go does not reach the caller."""
    import datetime
    import json
    import warnings

    naive = pd.to_datetime(["2024-01-02 03:04:05", None])
    manager.folio.df = pd.DataFrame({
        "naive": naive,
        "zoned": naive.tz_localize("Europe/Berlin"),
        "arrow": pd.Series(naive).astype("timestamp[ms][pyarrow]"),
        "objects": pd.Series([datetime.datetime(2024, 1, 2, 3, 4, 5), None], dtype=object),
        "span": pd.to_timedelta([1.5, None], unit="s"),
    })
    target = tmp_path / "dates.json"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert manager.export_to_json(str(target)).success
    assert [str(w.message) for w in caught] == []
    at = 1704164645000
    assert json.loads(target.read_text()) == {
        "naive": {"0": at, "1": None}, "zoned": {"0": at - 3600000, "1": None}, "arrow": {"0": at, "1": None},
        "objects": {"0": at, "1": None}, "span": {"0": 1500, "1": None}}


@pytest.mark.parametrize("values, millis", [
    ([pd.Timestamp("1969-01-01 00:00:00.000001"), None], [-31536000000, None]),
    ([datetime.datetime(1969, 1, 1, 0, 0, 0, 1, tzinfo=datetime.timezone.utc), None], [-31536000000, None]),
    ([pd.Timestamp("1969-01-01 00:00:00.000001", tz="UTC"), pd.Timestamp("1969-01-01 00:00:00.5", tz="Europe/Paris")],
     [-31536000000, -31539599500]),
    ([datetime.timedelta(microseconds=-1), None], [-1, None]),
    ([datetime.datetime(1500, 1, 1, 0, 0, 0, 1), None], [-14831769600000, None]),
], ids=["naive", "zoned", "two-zones", "duration", "far-date"])
def test_json_dates_held_as_objects_count_the_millisecond_they_fall_in(manager, tmp_path, values, millis):
    """As those of datetime64 and timedelta64 columns: a moment before 1970 is
    never written as the millisecond after it."""
    manager.folio.df = pd.DataFrame({"d": pd.Series(values, dtype=object)})
    assert manager.export_to_json(str(tmp_path / "d.json")).success
    written = json.loads((tmp_path / "d.json").read_text())["d"]
    assert [written[k] for k in sorted(written, key=int)] == millis


def test_compression_suffix_is_not_followed_and_empty_frames(tab, tmp_path):
    target = tmp_path / "data.csv.gz"
    assert tab.export_to_csv(str(target)).success
    assert target.read_text().startswith("name,n,x,ok\n")
    tab.folio.df = tab.folio.df.head(0)
    assert tab.export_to_csv(str(target)).success and target.read_text() == "name,n,x,ok\n"
    assert tab.export_to_json(str(tmp_path / "e.json")).success
    assert _without_record((tmp_path / "e.json").read_bytes()) == b'{"name":{},"n":{},"x":{},"ok":{}}'


def test_export_failures(tab, tmp_path, core_log, monkeypatch):
    tab.folio.df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    assert tab.export_to_csv(str(tmp_path / "dup.csv")).success
    result = tab.export_to_json(str(tmp_path / "dup.json"))
    assert result.status == "error" and result.msg.startswith("Could not save to json\n\nValueError occurred: ")
    assert not (tmp_path / "dup.json").exists()
    assert tab.export_to_csv(str(tmp_path / "no" / "such" / "dir.csv")).msg.startswith("Could not save to csv\n\n")
    # A writer that wrote nothing is a failure, not a success (cells of lists are to_csv's to write).
    tab.folio.df = pd.DataFrame({"a": [[1, 2]]})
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


# ---------------------------------------------------------------- CSV bytes against to_csv


@pytest.fixture
def file_writes(monkeypatch):
    """The paths DataFrame.to_csv is asked to write (a call without a path only
    returns text)."""
    paths = []
    real = pd.DataFrame.to_csv

    def spy(self, path_or_buf=None, *args, **kwargs):
        if path_or_buf is not None:
            paths.append(path_or_buf)
        return real(self, path_or_buf, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_csv", spy)
    return paths


def exported_and_expected(manager, df, tmp_path):
    manager.folio.df = df
    target = tmp_path / "out.csv"
    result = manager.export_to_csv(str(target))
    assert result.success, result.msg
    # a text holding a carriage return is quoted: the csv module does so where the line end holds one
    cr = any(isinstance(v, str) and "\r" in v for label in df for v in df[label].astype(object))
    df.to_csv(tmp_path / "pandas.csv", index=False, encoding="utf-8", lineterminator="\r\n" if cr else None)
    return target.read_bytes(), (tmp_path / "pandas.csv").read_bytes()


def arrow_texts(chunks, sliced=0):
    """A text column whose Arrow array has several chunks, the first one a slice."""
    arrays = [pa.array(c, type=pa.large_string()) for c in chunks]
    arrays[0] = arrays[0].slice(sliced)
    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(arrays)))


def dates(values, unit="ns", tz=None):
    s = pd.Series(pd.to_datetime(values, format="ISO8601")).dt.as_unit(unit)
    return s.dt.tz_localize(tz) if tz else s


TRICKY_FLOATS = [0.1 + 0.2, 1e16, 9999999999999998.0, 1e-4, 9.99e-5, 1e-5, 5e-324, 1.7976931348623157e308, -0.0,
                 0.0, 2.0**53, 123456789.0, 1e15, 1.5e-300, np.nan, np.inf, -np.inf, -1 / 3, 100.0]
TEXTS = ["plain", "a,b", 'say "hi"', "two\nlines", "carriage\rreturn", "", " lead", "Zoë €", "😀", None]


# frames whose CSV bytes are compared with pandas' own, by name
CSV_FRAMES = dict(zip(
    ["floats", "integers-bool", "texts", "blanks", "lone-text", "lone-float", "arrow-chunks", "dates",
     "far-years", "zones", "labels", "text-labels", "lone-empty-label", "no-rows"],
    [
        {"f": TRICKY_FLOATS},
        {"i64": np.array([-2**63, 2**63 - 1, 0, -7], dtype="int64"), "i32": np.array([-2**31, 2**31 - 1, 0, 5],
                                                                                     dtype="int32"),
         "u64": np.array([2**64 - 1, 0, 1, 2], dtype="uint64"), "i8": np.array([-128, 127, 0, 1], dtype="int8"),
         "b": [True, False, False, True]},
        {"object": TEXTS, "str": pd.Series(TEXTS, dtype="str"),
         "python": pd.Series(TEXTS, dtype=pd.StringDtype("python")),
         "pyarrow": pd.Series(TEXTS, dtype=pd.StringDtype("pyarrow")),
         "arrow": pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.string()))},
        {"blanks": ["x", None, np.nan, pd.NA, pd.NaT, ""]},
        {"lone": pd.Series(["", None, "x"], dtype="str")},
        {"lone": [np.nan, 1.0]},
        {"chunked": arrow_texts([["skip", "a", None], ["b,c", ""], [], ["d"]], sliced=1), "n": [1, 2, 3, 4, 5]},
        {"day": dates(["2024-02-29", None, "1969-12-31", "1677-09-22"]),
         "second": dates(["2024-02-29 23:59:59", "1970-01-01", None, "1969-12-31 00:00:01"], unit="s"),
         "milli": dates(["2024-01-01 10:00", "1969-12-31 23:59:59.5", None, "2000-01-01"], unit="ms"),
         "micro": dates(["2024-01-01 10:00", "1969-12-31 00:00:00.000001", None, "2000-01-01"]),
         "nano": dates(["2024-01-01", "1969-12-31 23:59:59.999999999", None, "2262-04-11"])},
        {"far": pd.Series(np.array(["-1000-01-01", "0000-03-01", "-0010-03-01T01:02:03", "10000-01-01"],
                                   dtype="datetime64[s]"))},
        {"paris": dates(["1850-01-01", "2024-07-01 00:00:00.5", None, "2024-01-01"], tz="Europe/Paris"),
         "new_york": dates(["1850-01-01", "2024-07-01 00:00:01", None, "2024-12-01"], unit="s",
                           tz="America/New_York"),
         "kolkata": dates(["2024-01-01"] * 4, unit="us", tz="Asia/Kolkata"),
         "utc": dates(["2024-01-01", "2024-01-02", "2024-01-03", None], tz="UTC")},
        {"a,b": [1], 'quo"te': [2], 3: ["x"], None: [1.5]},
        {"two\nlines": [1], "a,b": [2], "": [3], " lead": ["a"], "Zoë €": [4], 'say "hi"': [5]},
        {"": ["x"]},
        {"empty": pd.Series([], dtype="float64"), "text": pd.Series([], dtype="str")},
    ],
))


@pytest.mark.parametrize("columns", list(CSV_FRAMES.values()), ids=list(CSV_FRAMES))
def test_csv_bytes_equal_to_csv(manager, tmp_path, file_writes, columns):
    if "blanks" in columns:
        columns["blanks"] = pd.Series(columns["blanks"], dtype=object)
    df = pd.DataFrame(columns)
    ours, theirs = exported_and_expected(manager, df, tmp_path)
    assert ours == theirs
    assert file_writes == [tmp_path / "pandas.csv"]  # written by the native writer


def fuzzed_column(rng, rows):
    kind = rng.choice(["int64", "int32", "float", "bool", "date", "zoned", "object", "str"])
    blank = rng.random(rows) < 0.1
    if kind in ("int64", "int32"):
        info = np.iinfo(kind)
        return pd.Series(rng.integers(info.min, info.max, size=rows, dtype=kind, endpoint=True))
    if kind == "float":
        pool = np.concatenate([rng.integers(0, 2**64, size=rows, dtype=np.uint64).view(np.float64),
                               rng.normal(size=rows) * 10.0 ** rng.integers(-8, 20, size=rows),
                               rng.integers(-10**6, 10**6, size=rows) / 100, TRICKY_FLOATS])
        return pd.Series(rng.choice(pool, size=rows))
    if kind == "bool":
        return pd.Series(rng.random(rows) < 0.5)
    if kind in ("date", "zoned"):
        unit = rng.choice(["s", "ms", "us", "ns"])
        step = rng.choice([86_400 * 10**9, 10**9, 10**6, 10**3, 1])
        ticks = rng.integers(-4 * 10**18 // step, 4 * 10**18 // step, size=rows) * step
        values = pd.Series(pd.to_datetime(ticks, unit="ns"))
        values = values.dt.as_unit(unit).where(~blank)
        if kind == "zoned":
            zone = rng.choice(["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"])
            values = values.dt.tz_localize("UTC").dt.tz_convert(zone)
        return values
    alphabet = list("ab ,\"\n\r;é€😀") + ["", "xyz"]
    pool = ["".join(rng.choice(alphabet, size=rng.integers(0, 6))) for _ in range(200)]
    column = pd.Series(rng.choice(np.array(pool, dtype=object), size=rows), dtype=object).where(~blank, None)
    return column.astype("str") if kind == "str" else column


@pytest.mark.parametrize("seed, rows", [(1, 300), (2, 1), (3, 40), (4, 300), (5, 70_000)])
def test_csv_fuzzed_frames_equal_to_csv(manager, tmp_path, file_writes, seed, rows):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({f"c{j}": fuzzed_column(rng, rows) for j in range(rng.integers(1, 8))})
    ours, theirs = exported_and_expected(manager, df, tmp_path)
    assert ours == theirs, list(df.dtypes)
    assert file_writes == [tmp_path / "pandas.csv"]


# ---------------------------------------------------------------- Dask frames


@pytest.fixture(scope="module")
def dd():
    dask = pytest.importorskip("dask")  # the dask extra's
    import dask.dataframe

    # the frame keeps the kinds of its pandas columns: objects stay objects
    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        yield dask.dataframe


def pandas_route(manager, df, tmp_path, export, name):
    """The file the export writes of the pandas frame `df`."""
    manager.folio.df = df
    assert getattr(manager, export)(str(tmp_path / name)).success
    return (tmp_path / name).read_bytes()


def only_files(folder, *names):
    return sorted(p.name for p in folder.iterdir()) == sorted(names)


@pytest.mark.parametrize("columns", [c for n, c in CSV_FRAMES.items() if n != "labels"],
                         ids=[n for n in CSV_FRAMES if n != "labels"])  # Dask wants text labels
@pytest.mark.parametrize("parts", [1, 3])
def test_dask_csv_is_one_file_of_the_pandas_bytes(manager, tmp_path, dd, columns, parts):
    if "blanks" in columns:
        columns["blanks"] = pd.Series(columns["blanks"], dtype=object)
    df = pd.DataFrame(columns)
    want = pandas_route(manager, df, tmp_path, "export_to_csv", "pandas.csv")
    manager.folio.df = dd.from_pandas(df, npartitions=parts)
    assert manager.export_to_csv(str(tmp_path / "dask.csv")).success
    assert (tmp_path / "dask.csv").read_bytes() == want
    assert only_files(tmp_path, "pandas.csv", "dask.csv")


@pytest.mark.parametrize("seed, rows", [(1, 300), (3, 40), (5, 5_000)])
def test_dask_csv_of_fuzzed_frames(manager, tmp_path, dd, seed, rows):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({f"c{j}": fuzzed_column(rng, rows) for j in range(rng.integers(1, 8))})
    want = pandas_route(manager, df, tmp_path, "export_to_csv", "pandas.csv")
    manager.folio.df = dd.from_pandas(df, npartitions=4)
    assert manager.export_to_csv(str(tmp_path / "dask.csv")).success
    assert (tmp_path / "dask.csv").read_bytes() == want, list(df.dtypes)


BLANK_LINE_TEXTS = [" ", "a", "\t", None, " \t ", "x\n \ny", "", "  "]


@pytest.mark.parametrize("column", [
    pd.Series(BLANK_LINE_TEXTS, dtype=object),
    pd.Series(BLANK_LINE_TEXTS, dtype="str"),
    pd.Series(BLANK_LINE_TEXTS, dtype=pd.ArrowDtype(pa.large_string())),
    pd.Series(BLANK_LINE_TEXTS, dtype="category"),
    pd.Series(pd.arrays.ArrowExtensionArray(pa.array(BLANK_LINE_TEXTS).dictionary_encode())),
    pd.Series([*BLANK_LINE_TEXTS, 7, 2**63], dtype=object),
], ids=["object", "str", "arrow", "category", "arrow dictionary", "object mixed"])
@pytest.mark.parametrize("name", ["t", " "])
@pytest.mark.parametrize("parts", [None, 3])
def test_a_lone_column_of_spaces_and_tabs_keeps_every_row(manager, tmp_path, dd, column, name, parts):
    """A line of spaces and tabs alone is one a reader skips as blank: as the
    only field of its row (the header's too) it is quoted, and pandas reads
    every row back."""
    df = pd.DataFrame({name: column})
    manager.folio.df = df if parts is None else dd.from_pandas(df, npartitions=parts)
    assert manager.export_to_csv(str(tmp_path / "out.csv")).success
    back = pd.read_csv(tmp_path / "out.csv", dtype=str, keep_default_na=False)
    assert list(back.columns) == [name]
    assert back[name].tolist() == ["" if pd.isna(v) else str(v) for v in df[name].astype(object)]


def test_dask_csv_dates_are_formatted_by_pandas_blocks_across_partitions(manager, tmp_path, dd):
    """pandas writes a block of rows (2,000 of 50 columns) with the finest
    date among them: one time of day in a partition shows in the rows of
    other partitions of its block, and in no other block."""
    days = pd.Series(pd.date_range("2024-01-01", periods=5_000, freq="D"))
    days[1_300] += pd.Timedelta(seconds=1.5)
    df = pd.DataFrame({f"d{j}": days for j in range(50)})
    want = pandas_route(manager, df, tmp_path, "export_to_csv", "pandas.csv")
    assert b"2024-01-01 00:00:00.000," in want and b"\n2029-06-23,2029-06-23," in want
    manager.folio.df = dd.from_pandas(df, npartitions=4)
    assert manager.export_to_csv(str(tmp_path / "dask.csv")).success
    assert (tmp_path / "dask.csv").read_bytes() == want
    assert only_files(tmp_path, "pandas.csv", "dask.csv")


@pytest.mark.parametrize("export, name", [("export_to_json", "out.json"), ("export_to_xl", "out.xlsx")])
@pytest.mark.parametrize("index", ["unique", "by partition"])
def test_dask_json_and_spreadsheet_as_pandas_writes_them(manager, tmp_path, dd, export, name, index):
    """The partitions' index where it is unique (the JSON's keys); a frame read
    partition by partition numbers each from 0: its rows are numbered."""
    df = pd.DataFrame({"name": ["Zoë", None, "c", "d", "e"], "n": [1, 2, 3, 4, 5], "x": [0.5, np.nan, 1, 2, 3],
                       "day": pd.to_datetime(["2024-01-02", None, "2024-03-04", "2024-05-06", "2024-07-08"])},
                      index=[0, 2, 5, 6, 9])
    lazy = dd.from_pandas(df, npartitions=2)
    if index == "by partition":
        lazy = lazy.map_partitions(lambda p: p.reset_index(drop=True))
        df = df.reset_index(drop=True)
    want = pandas_route(manager, df, tmp_path / "", export, "pandas_" + name)
    manager.folio.df = lazy
    assert getattr(manager, export)(str(tmp_path / name)).success
    if export == "export_to_json":
        assert (tmp_path / name).read_bytes() == want
    else:
        rows = [list(r) for r in load_workbook(tmp_path / name)["Data"].iter_rows(values_only=True)]
        assert rows == [list(r) for r in load_workbook(tmp_path / ("pandas_" + name))["Data"].iter_rows(values_only=True)]
    assert only_files(tmp_path, name, "pandas_" + name)


def test_dask_top_rows_of_a_spreadsheet_span_partitions(manager, tmp_path, dd):
    df = pd.DataFrame({"n": range(10)})
    manager.folio.df = dd.from_pandas(df, npartitions=5)
    assert manager.export_to_xl(str(tmp_path / "top.xlsx"), sampling_method="TOP", sample_size=5).success
    rows = list(load_workbook(tmp_path / "top.xlsx")["Data"].iter_rows(values_only=True))
    assert [r[1] for r in rows[1:]] == [0, 1, 2, 3, 4]


def _fails_in_a_partition(part):
    if part["n"].max() > 5:
        raise ValueError("no such value")
    return part


@pytest.mark.parametrize("export, name", [("export_to_csv", "x.csv"), ("export_to_json", "x.json"),
                                          ("export_to_xl", "x.xlsx")])
def test_a_failed_dask_export_leaves_nothing_and_the_next_one_writes(manager, tmp_path, dd, export, name):
    df = pd.DataFrame({"n": range(10)})
    manager.folio.df = dd.from_pandas(df, npartitions=3).map_partitions(_fails_in_a_partition)
    result = getattr(manager, export)(str(tmp_path / name))
    assert result.status == "error"
    assert only_files(tmp_path)
    want = pandas_route(manager, df, tmp_path, export, "pandas_" + name)
    manager.folio.df = dd.from_pandas(df, npartitions=3)
    assert getattr(manager, export)(str(tmp_path / name)).success
    if export != "export_to_xl":
        assert (tmp_path / name).read_bytes() == want
    assert only_files(tmp_path, name, "pandas_" + name)


class Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"c": pd.Categorical(["a", None]), "n": [1, 2]}),
        pd.DataFrame({"n": pd.array([1, None], dtype="Int64")}),
        pd.DataFrame({"mixed": ["a", 1]}),
        pd.DataFrame({"f": np.array([0.1, 2.5], dtype="float32")}),
        pd.DataFrame({"t": pd.to_timedelta([1, 2], unit="s")}),
        pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")])),
        Frame({"n": [1, 2]}),
        pd.DataFrame({"n": pd.array([None, None], dtype="Int64"),
                      "t": pd.Series(pd.arrays.ArrowExtensionArray(pa.array([None, "\r0"]).dictionary_encode()))}),
    ],
    ids=["category", "nullable-int", "mixed-object", "float32", "timedelta", "multiindex", "subclass",
         "arrow dictionary with a carriage return"],
)
def test_csv_other_kinds_written_by_to_csv(manager, tmp_path, file_writes, df):
    ours, theirs = exported_and_expected(manager, df, tmp_path)
    assert ours == theirs
    if df.columns.nlevels == 1:  # every row read back as a row
        assert len(pd.read_csv(tmp_path / "out.csv")) == len(df)
    assert file_writes == [f"{tmp_path / 'out.csv'}.tmp", tmp_path / "pandas.csv"]


def test_csv_failures_read_as_to_csv_ones(manager, tmp_path, file_writes):
    manager.folio.df = pd.DataFrame({"n": [1, 2]})
    result = manager.export_to_csv(str(tmp_path / "no" / "such.csv"))
    assert result.msg == ("Could not save to csv\n\nOSError occurred: Cannot save file into a non-existent "
                          f"directory: '{tmp_path / 'no'}'")
    # a text that cannot be encoded fails as to_csv fails on it, and no file stays
    df = pd.DataFrame({"s": pd.Series(["ok", "bad \udc80"], dtype=object)})
    manager.folio.df = df
    result = manager.export_to_csv(str(tmp_path / "bad.csv"))
    assert os.listdir(tmp_path) == []
    with pytest.raises(UnicodeEncodeError) as raised:
        df.to_csv(tmp_path / "pandas.csv", index=False, encoding="utf-8")
    assert result.msg == f"Could not save to csv\n\nUnicodeEncodeError occurred: {raised.value}"
    assert file_writes == [tmp_path / "pandas.csv"]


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
     ("datetime64[ns]", "String"), ("Float64", "Float"), ("Float32", "Float"), ("double[pyarrow]", "Float"),
     # nullable whole numbers (ids with a blank load as Int64) are numbers to the re-import
     ("Int64", "Integer"), ("Int8", "Integer"), ("UInt64", "Integer")],
)
def test_column_kinds(manager, tmp_path, dtype, kind):
    values = [1, 0] if dtype not in ("str", "object", "category") else ["1", "0"]
    if dtype.startswith("datetime"):
        values = ["2024-01-01", "2024-01-02"]
    manager.folio.df = pd.DataFrame({"c": pd.Series(values).astype(dtype)})
    target = tmp_path / "k.xlsx"
    assert manager.export_to_xl(str(target)).success
    assert cells(load_workbook(target)["__Data_Types"])[1] == ["c", kind]


INF = float("inf")
TEXTS = ["=1+2", None, "#N/A", '=HYPERLINK("http://x.example","y")']
WANT_TEXTS = ["=1+2", None, "#N/A", '=HYPERLINK("http://x.example","y")']
STAMPS = ["2024-01-01 10:00:00", None, "2024-03-04 00:00:00", "2024-12-31 23:59:59"]
NAIVE = [pd.Timestamp(v).to_pydatetime() if v else None for v in STAMPS]


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series(TEXTS, dtype=object), WANT_TEXTS),
        (pd.Series(TEXTS, dtype="str"), WANT_TEXTS),
        (pd.Series(TEXTS, dtype="string"), WANT_TEXTS),
        (pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.string())), WANT_TEXTS),
        (pd.Series(TEXTS, dtype="category"), WANT_TEXTS),
        (pd.Series([1, None, 3, -4], dtype="Int64"), [1, None, 3, -4]),
        (pd.Series([1.5, None, INF, -INF], dtype="Float64"), [1.5, None, "inf", "-inf"]),
        (pd.Series([True, None, False, True], dtype="boolean"), [True, None, False, True]),
        (pd.Series([True, False, False, True], dtype="boolean"), [True, False, False, True]),
        (pd.Series([1, None, 3, -4], dtype=pd.ArrowDtype(pa.int64())), [1, None, 3, -4]),
        (pd.Series([1.5, None, INF, np.nan], dtype=pd.ArrowDtype(pa.float64())), [1.5, None, "inf", None]),
        (pd.Series([True, None, False, True], dtype=pd.ArrowDtype(pa.bool_())), [True, None, False, True]),
        (pd.Series([1.5, np.nan, INF, -INF]), [1.5, None, "inf", "-inf"]),
        (pd.Series([1.5, np.nan, INF, -INF], dtype="float32"), [1.5, None, "inf", "-inf"]),
        (pd.Series([1.5, None, INF, "=A1"], dtype=object), [1.5, None, "inf", "=A1"]),
        (pd.Series(pd.to_datetime(STAMPS)), NAIVE),
        (pd.Series(pd.to_datetime(STAMPS)).dt.tz_localize("Europe/Paris"),
         ["2024-01-01 10:00:00+01:00", None, "2024-03-04 00:00:00+01:00", "2024-12-31 23:59:59+01:00"]),
        (pd.Series(pd.period_range("2024-01", periods=4, freq="M")), ["2024-01", "2024-02", "2024-03", "2024-04"]),
    ],
    ids=["object", "str", "string", "arrow-string", "category", "Int64", "Float64", "boolean", "boolean-full",
         "arrow-int", "arrow-float", "arrow-bool", "float64", "float32", "object-mixed", "datetime",
         "datetime-zone", "period"],
)
@pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])
def test_every_column_kind_is_stored_as_it_is(manager, tmp_path, column, expected, prep):
    """Blanks are empty cells, texts stay texts (never live formulas or error
    values), infinities and zoned date-times are texts, truth values stay truth
    values."""
    manager.folio.df = pd.DataFrame({"c": column, "n": range(4)})
    target = tmp_path / "k.xlsx"
    result = manager.export_to_xl(str(target), for_xl_prep=prep)
    assert result.success, result.msg
    book = load_workbook(target)
    sheets = ["Data", "__Original_Data"] if prep else ["Data"]
    for name in sheets:
        rows = list(book[name].iter_rows(min_row=2, min_col=2 if prep else 1, max_col=2 if prep else 1))
        assert [r[0].value for r in rows] == expected, name
        assert {r[0].data_type for r in rows} <= {"s", "n", "b", "d"}, name  # no formula, no error value
        assert all(r[0].data_type == "s" for r in rows if isinstance(r[0].value, str)), name


def test_texts_that_read_as_formulas_stay_texts_in_the_header_and_the_types(manager, tmp_path):
    manager.folio.df = pd.DataFrame({"=SUM(1,2)": [1], "#DIV/0!": ["=2*3"]})
    target = tmp_path / "h.xlsx"
    assert manager.export_to_xl(str(target)).success
    book = load_workbook(target)
    for name in ("Data", "__Original_Data", "__Data_Types"):
        assert all(c.data_type in "sn" for row in book[name].iter_rows() for c in row), name
    assert cells(book["Data"]) == [["index", "=SUM(1,2)", "#DIV/0!"], [0, 1, "=2*3"]]
    assert book["Data"]["B1"].style == "Pandas"
    assert cells(book["__Data_Types"])[1:] == [["=SUM(1,2)", "Integer"], ["#DIV/0!", "String"]]


@pytest.mark.parametrize(
    "df, message",
    [
        (pd.DataFrame({"notes": ["ok", "ok", "x" * 40_000]}, dtype="string"),
         "column 'notes', row 2: a text of 40000 characters, more than the 32767 a spreadsheet cell holds: "
         "'xxxx"),
    ],
    ids=["too-long"],
)
def test_a_value_no_cell_can_hold_fails_the_export_naming_it(manager, tmp_path, monkeypatch, capfd, df, message):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # where the library keeps its sheets while writing
    manager.folio.df = df
    result = manager.export_to_xl(str(tmp_path / "x.xlsx"))
    assert result.status == "error" and result.msg.startswith(f"Excel Export Failed failed ({message}")
    gc.collect()
    assert list(tmp_path.iterdir()) == [] and capfd.readouterr().err == ""


@pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])
def test_characters_no_cell_holds_are_written_as_their_escapes(manager, tmp_path, prep):
    """Control characters and lone surrogates are the format's escapes
    ("_x000B_"), a text's own "_x...._" has its "_" escaped; openpyxl's
    reading of the escapes and the package's load give the texts back."""
    from openpyxl.utils.escape import unescape

    from korvantacore.host_file import LocalFile

    texts = ["a\x0bb", "nul\x00 and \x1f", "lit_x0041_eral", "_x005F_", "lone \ud800", None]
    manager.folio.df = pd.DataFrame({"notes\x02": pd.Series(texts, dtype=object), "n": range(len(texts))})
    target = tmp_path / "c.xlsx"
    assert manager.export_to_xl(str(target), for_xl_prep=prep).success
    sheet = load_workbook(target)["Data"]
    header, *rows = list(sheet.iter_rows(values_only=True))
    at = header.index("notes_x0002_")
    written = [r[at] for r in rows]
    assert written[:3] == ["a_x000B_b", "nul_x0000_ and _x001F_", "lit_x005F_x0041_eral"]
    assert [None if t is None else unescape(t) for t in written[:4]] == texts[:4]
    back, told = LocalFile()._load_non_csv_noted(str(target))
    assert list(back.columns) == ["notes\x02", "n"]
    assert [None if pd.isna(t) else t for t in back["notes\x02"]] == texts and told is None


def one_narrow_column(rows):
    return pd.DataFrame({"v": np.zeros(rows, dtype=np.int8)})


def one_row(columns):
    return pd.DataFrame(np.zeros((1, columns), dtype=np.int8))


@pytest.mark.parametrize(
    "df, prep, message",
    [
        (lambda: one_narrow_column(1_048_576), True,
         "1048576 rows, more than the 1048575 a spreadsheet sheet holds under its header"),
        (lambda: one_narrow_column(1_048_576), False,
         "1048576 rows, more than the 1048575 a spreadsheet sheet holds under its header"),
        (lambda: one_row(16_384), True,
         "16384 columns, more than the 16383 a spreadsheet sheet holds beside its row numbers"),
        (lambda: one_row(16_385), False, "16385 columns, more than the 16384 a spreadsheet sheet holds"),
    ],
    ids=["rows-prepared", "rows-plain", "columns-prepared", "columns-plain"],
)
def test_data_past_a_sheets_last_row_or_column_is_refused_before_writing(manager, tmp_path, monkeypatch, capfd, df,
                                                                         prep, message):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # where the library keeps its sheets while writing
    manager.folio.df = df()
    result = manager.export_to_xl(str(tmp_path / "x.xlsx"), for_xl_prep=prep)
    assert result.status == "error" and result.msg == f"Excel Export Failed failed ({message})"
    assert manager.folio.activity_log_list[-1].activity_text.startswith(result.msg)
    gc.collect()
    assert list(tmp_path.iterdir()) == [] and capfd.readouterr().err == ""


def test_a_sample_within_the_limits_of_data_past_them_is_written(manager, tmp_path):
    manager.folio.df = one_narrow_column(1_048_576)
    target = tmp_path / "top.xlsx"
    assert manager.export_to_xl(str(target), sampling_method="TOP", sample_size=3).success
    assert cells(load_workbook(target)["Data"]) == [["index", "v"], [0, 0], [1, 0], [2, 0]]


def test_rows_fill_a_sheet_to_its_last_row(manager, tmp_path, monkeypatch):
    """The limit is the package's MAX_EXCEL_ROWS, read when the export runs: with
    10, 9 rows and the header fill the sheet, and the auto filter, one row
    past the data elsewhere, stops at the sheet's last row."""
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "MAX_EXCEL_ROWS", 10)
    manager.folio.df = pd.DataFrame({"v": range(9)})
    for prep in (True, False):
        target = tmp_path / f"{prep}.xlsx"
        assert manager.export_to_xl(str(target), for_xl_prep=prep).success
        book = load_workbook(target)
        assert [book[name].max_row for name in book.sheetnames] == ([10, 10, 2] if prep else [10])
        assert book["Data"].auto_filter.ref == ("A1:B10" if prep else None)
    manager.folio.df = pd.DataFrame({"v": range(10)})
    refused = manager.export_to_xl(str(tmp_path / "over.xlsx"))
    assert refused.msg == "Excel Export Failed failed (10 rows, more than the 9 a spreadsheet sheet holds under its header)"


def labels_of(levels, columns=2):
    return pd.MultiIndex.from_tuples([tuple(f"l{level}c{c}" for level in range(levels)) for c in range(columns)])


@pytest.mark.parametrize("levels", [2, 3])
@pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])
def test_every_header_row_of_multi_level_labels_counts_against_the_last_row(manager, tmp_path, monkeypatch, levels,
                                                                           prep):
    """With 10 rows to a sheet, two-level labels leave 8 for the data and three-level 7."""
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "MAX_EXCEL_ROWS", 10)
    fits = 10 - levels
    manager.folio.df = pd.DataFrame([[n, n] for n in range(fits)], columns=labels_of(levels))
    target = tmp_path / "fits.xlsx"
    assert manager.export_to_xl(str(target), for_xl_prep=prep).success
    data = load_workbook(target)["Data"]
    assert data.max_row == 10 and data.cell(10, 3 if prep else 2).value == fits - 1
    if prep:
        assert data.auto_filter.ref == "A1:C10"
    manager.folio.df = pd.DataFrame([[n, n] for n in range(fits + 1)], columns=labels_of(levels))
    over = manager.export_to_xl(str(tmp_path / "over.xlsx"), for_xl_prep=prep)
    assert over.msg == (f"Excel Export Failed failed ({fits + 1} rows, more than the {fits} a spreadsheet sheet "
                        f"holds under its {levels} header rows)")
    assert not (tmp_path / "over.xlsx").exists()


@pytest.mark.parametrize("prep, columns", [(True, 16_383), (False, 16_384)], ids=["prepared", "plain"])
def test_columns_fill_a_sheet_to_its_last_column(manager, tmp_path, prep, columns):
    manager.folio.df = one_row(columns)
    target = tmp_path / "wide.xlsx"
    assert manager.export_to_xl(str(target), for_xl_prep=prep).success
    data = load_workbook(target, read_only=True)["Data"]
    data.reset_dimensions()
    header = next(data.iter_rows(max_row=1, values_only=True))
    assert len(header) == 16_384 and header[-1] == columns - 1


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
        ("export_to_csv", "by_region.csv", "open"),
        ("export_to_json", "by_region.json", "to_json"),
        ("export_to_json", "by_region.json", "open"),
        ("export_to_xl", "by_region.xlsx", "save"),
        ("export_to_csv", "by_region.csv", "replace"),
        ("export_to_xl", "by_region.xlsx", "replace"),
    ],
    ids=["csv-write", "csv-native-write", "json-write", "json-native-write", "xlsx-write", "csv-move", "xlsx-move"],
)
def test_a_failed_export_leaves_no_temporary_file(tab, tmp_path, monkeypatch, export, name, target):
    from openpyxl import Workbook

    (tmp_path / name).write_text("before")
    if target == "replace":
        def refuse(src, dst):
            raise PermissionError(13, "Permission denied", dst)
        monkeypatch.setattr(os, "replace", refuse)
    elif target == "open":
        real_open = builtins.open

        def read_only(path, mode="r", *args, **kwargs):
            # the temporary file is created, but handed out for reading, so writing to it fails
            if str(path).endswith(".tmp"):
                real_open(path, "w").close()
                return real_open(path, "rb", buffering=0)
            return real_open(path, mode, *args, **kwargs)
        monkeypatch.setattr(builtins, "open", read_only)
    elif target == "save":
        real_save = Workbook.save

        def save_then_fail(self, path):
            real_save(self, path)
            raise OSError("disk full")
        monkeypatch.setattr(Workbook, "save", save_then_fail)
    else:
        if target == "to_json":  # an index the native writer leaves to pandas
            tab.folio.df.index = [0.5, 1.5, 2.5]
        if target == "to_csv":  # cells the native writer leaves to pandas
            tab.folio.df["name"] = [["a"], ["b"], ["c"]]
        monkeypatch.setattr(pd.DataFrame, target, _fail_midway)
    result = getattr(tab, export)(str(tmp_path / name))
    assert result.status == "error"
    assert sorted(p.name for p in tmp_path.iterdir()) == [name] and (tmp_path / name).read_text() == "before"


def sparse_dates(rng, rows, zoned=False):
    """Dates of one coarse step (days or seconds) with a few finer values, so
    that to_csv's blocks of rows differ in how they write them."""
    coarse = rng.choice([86_400 * 10**9, 10**9])
    ticks = rng.integers(0, 10**18 // coarse, size=rows) * coarse
    finer = rng.random(rows) < rng.choice([2e-5, 1e-4, 1e-3])
    ticks[finer] += rng.choice([3_600 * 10**9, 10**9, 5 * 10**8, 10**6 + 10**3, 7], size=finer.sum())
    values = pd.Series(pd.to_datetime(ticks, unit="ns")).dt.as_unit(rng.choice(["s", "ms", "us", "ns"]))
    values = values.where(rng.random(rows) > 0.05)
    return values.dt.tz_localize("UTC").dt.tz_convert("Europe/Paris") if zoned else values


def seconds_then(last, rows=100_001):
    s = pd.Series(pd.date_range("2000-01-01", periods=rows, freq="s"))
    s.iloc[-1] += pd.Timedelta(last)
    return s


@pytest.mark.parametrize(
    "columns",
    [
        {"d": seconds_then("500ms")},
        {"d": pd.Series(pd.date_range("2000-01-01", periods=100_001, freq="D")).where(
            lambda s: s.index < 100_000, pd.Timestamp("2300-01-01 01:00"))},
        {"z": seconds_then("1us").dt.tz_localize("Asia/Kolkata")},
        {f"c{j}": seconds_then("2ms", rows=25_001) for j in range(4)},
        {"d": seconds_then("500ms", rows=50_001), "n": np.arange(50_001)},
    ],
    ids=["fraction-in-last-block", "time-in-last-block", "zoned", "four-columns", "two-columns"],
)
def test_csv_dates_are_written_per_block_of_rows_as_to_csv(manager, tmp_path, file_writes, columns):
    """to_csv writes blocks of 100,000 / columns rows, choosing the fraction digits
    and the date-only style of each block on its own."""
    ours, theirs = exported_and_expected(manager, pd.DataFrame(columns), tmp_path)
    assert ours == theirs
    assert file_writes == [tmp_path / "pandas.csv"]


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_csv_fuzzed_frames_of_several_blocks_equal_to_csv(manager, tmp_path, file_writes, seed):
    rng = np.random.default_rng(seed)
    width = int(rng.integers(2, 9))
    rows = int(100_000 // width * rng.uniform(1.5, 3.5))
    df = pd.DataFrame({f"c{j}": sparse_dates(rng, rows, zoned=rng.random() < 0.3) if rng.random() < 0.6
                       else fuzzed_column(rng, rows) for j in range(width)})
    ours, theirs = exported_and_expected(manager, df, tmp_path)
    assert ours == theirs, list(df.dtypes)
    assert file_writes == [tmp_path / "pandas.csv"]


# ---------------------------------------------------------------- exports read back: every digit

import datetime as dt  # noqa: E402
from decimal import Decimal  # noqa: E402

from column_kinds import all_kinds, exact_kinds, family_of, file_route_kinds, same_digits, same_values  # noqa: E402
from fakes.worksheet_service import read_prepared  # noqa: E402
from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.host_file import LocalFile  # noqa: E402
from korvantacore.wire_base import LocalFileConnConf  # noqa: E402

EXPORT_SETS = {**all_kinds(), **exact_kinds(), **file_route_kinds()}


def export_cases(skip_families):
    return [(s, k) for s, kinds in EXPORT_SETS.items() if family_of(s) not in skip_families for k in kinds]


# The JSON export's format: dates and durations as epoch milliseconds, which
# a load reads as numbers; floats with 10 decimal places (float32 and float16
# values among them) and -0.0 as 0.0. pandas' reader takes truth values with
# a blank as 1.0 and 0.0 and a column of numerals for numbers.
JSON_CASES = [(s, k) for s, k in export_cases({"dates", "zoned dates", "durations", "truths"})
              if s not in ("dates in several zones", "far dates", "float16 values", "float32 values", "signed zeros",
                           "number texts", "id texts")]


@pytest.mark.parametrize("set_name, kind", JSON_CASES, ids=[f"{s}-{k}" for s, k in JSON_CASES])
def test_the_json_export_loads_back_with_every_digit(manager, tmp_path, set_name, kind):
    column = EXPORT_SETS[set_name][kind]
    manager.folio.df = pd.DataFrame({column.name: column})
    path = str(tmp_path / "x.json")
    assert manager.export_to_json(path).success
    loaded = WorksheetManager()
    result = loaded.load(LocalFileConnConf(file_path=path))
    assert result.success, result.msg
    assert same_digits(loaded.folio.df[column.name], column), list(loaded.folio.df[column.name])


def test_json_floats_keep_every_digit(manager, tmp_path):
    manager.folio.df = pd.DataFrame({"x": [1 / 3, None, 0.1 + 0.2, 1.5e-12],
                                     "c": pd.Series([2**53 + 1, None, 7, 8], dtype=object).astype("category")})
    path = tmp_path / "x.json"
    assert manager.export_to_json(str(path)).success
    assert _without_record(path.read_bytes()) == (b'{"x":{"0":0.3333333333333333,"1":null,"2":0.30000000000000004,'
                                                  b'"3":1.5e-12},"c":{"0":9007199254740993,"1":null,"2":7,"3":8}}')


@pytest.mark.parametrize("dtype", ["float64", "Float64", "double[pyarrow]", object])
@pytest.mark.parametrize("values", [[5e-324, 1e16, None], [1e16, -1e17, 0.5], [2.5e-300, 1e-7, 3.0]],
                         ids=["subnormal and 1e16", "whole past 16 digits", "exponents"])
def test_json_floats_in_ten_digits_load_back_as_floats(manager, tmp_path, dtype, values):
    """pandas writes a float in ten digits, in exponent form or with a point
    (10000000000000000.0): the load reads each as the nearest double."""
    from korvantacore.host_file import LocalFile

    manager.folio.df = pd.DataFrame({"x": pd.Series(values, dtype=dtype), "b": [False] * len(values)})
    path = tmp_path / "x.json"
    assert manager.export_to_json(str(path)).success
    back, _ = LocalFile()._load_non_csv_noted(str(path))
    want = [float(v) for v in json.loads(path.read_text())["x"].values() if v is not None]
    got = [v for v in back["x"] if not pd.isna(v)]
    assert got == want and all(type(v) is float for v in got), (got, path.read_text())


LARGEST = [1.7976931348623157e308, -1.7976931346e308, 1.797693134e308, None]


@pytest.mark.parametrize("column", [
    pd.Series(LARGEST), pd.Series(LARGEST, dtype="Float64"), pd.Series(LARGEST, dtype="double[pyarrow]"),
    pd.Series(LARGEST, dtype=object),
], ids=["float64", "Float64", "arrow", "objects"])
@pytest.mark.parametrize("beside", [[1, 2, 3, 4], [1, "a:1.797693135e+308", None, {}]], ids=["ints", "objects"])
def test_json_largest_floats_load_back_finite(manager, tmp_path, column, beside):
    """The largest doubles are written with all their digits (pandas' ten
    round them past the largest one, which a reader takes for infinity)."""
    manager.folio.df = pd.DataFrame({"x": column, "o": beside})
    path = tmp_path / "x.json"
    assert manager.export_to_json(str(path)).success
    back = json.loads(path.read_text())
    assert list(back["x"].values()) == LARGEST
    assert list(back["o"].values()) == beside


def sheet_value(cell, original):
    """A cell read back as the value it writes: a text of a number or a date-time
    (long numbers, zoned date-times) as that number or date-time."""
    if not isinstance(cell, str) or isinstance(original, str):
        return cell
    if isinstance(original, (dt.date, pd.Timestamp)):
        return pd.Timestamp(cell)
    return int(cell) if cell.lstrip("-").isdigit() else Decimal(cell)


# A sheet cell of an empty text is an empty cell.
XL_CASES = [(s, k) for s, k in export_cases(set()) if family_of(s) != "texts"] + [
    ("number texts", k) for k in file_route_kinds()["number texts"]]


@pytest.mark.parametrize("set_name, kind", XL_CASES, ids=[f"{s}-{k}" for s, k in XL_CASES])
def test_the_prepared_spreadsheet_reads_back_with_every_digit(manager, tmp_path, set_name, kind):
    column = EXPORT_SETS[set_name][kind]
    manager.folio.df = pd.DataFrame({column.name: column})
    path = tmp_path / "x.xlsx"
    assert manager.export_to_xl(str(path)).success
    book = load_workbook(path)
    read = read_prepared(book)[column.name]
    got = [sheet_value(c, o) for c, o in zip(read, column)]
    assert same_values(got, column), got
    # the sheet holds no number it would round
    for row in book["Data"].iter_rows(min_row=2, min_col=2, values_only=True):
        assert not (isinstance(row[0], int) and abs(row[0]) > 10**15), row


def _dictionary(values):
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values).dictionary_encode()))


@pytest.mark.parametrize("column, kind, data", [
    (pd.Series([2**53 + 1, None, 1], dtype="Int64"), "Integer", ["9007199254740993", None, 1]),
    (pd.Series([2**53 + 1, None, 1], dtype="UInt64"), "Integer", ["9007199254740993", None, 1]),
    # a dictionary's dtype text also names its indices' type (int32)
    (_dictionary(["a", None, "b"]), "String", ["a", None, "b"]),
    (_dictionary([2**53 + 1, None, 2]), "Integer", ["9007199254740993", None, 2]),
    # a mean of Int64 groups is Float64; nullable and Arrow floats are numbers to the re-import
    (pd.Series([2, 3, 5], dtype="Int64").groupby([0, 0, 1]).mean(), "Float", [2.5, 5]),
    (pd.Series([1.5, None, 0.1], dtype="Float32"), "Float", [1.5, None, pytest.approx(0.1)]),
    (pd.Series([1.5, None, 0.1], dtype="double[pyarrow]"), "Float", [1.5, None, 0.1]),
    # Decimals (money, a database's NUMERIC ids): their dtype's text names none of the
    # kinds, so String; the workbook's recorded kinds give the load their Decimals back
    (pd.Series([Decimal("19.99"), None, Decimal("0.10")], dtype=object), "String", [19.99, None, 0.1]),
    (pd.Series([Decimal("19.99"), None, Decimal("5")], dtype=pd.ArrowDtype(pa.decimal128(10, 2))), "String",
     [19.99, None, 5]),
    (pd.Series([Decimal(2**53 + 1), None, Decimal(7)], dtype=object), "String", ["9007199254740993", None, 7]),
    (pd.Series([Decimal(2**53 + 1), None, Decimal(7)], dtype=pd.ArrowDtype(pa.decimal128(20, 0))), "String",
     ["9007199254740993", None, 7]),
])
def test_kinds_sheet_labels_numbers_and_texts_by_their_values(manager, tmp_path, column, kind, data):
    manager.folio.df = pd.DataFrame({"c": column})
    target = tmp_path / "k.xlsx"
    assert manager.export_to_xl(str(target)).success
    book = load_workbook(target)
    assert cells(book["__Data_Types"])[1] == ["c", kind]
    assert [r[1] for r in cells(book["Data"])[1:]] == data
    if kind == "Float":
        assert [v if v is None or v == v else None for v in read_prepared(book)["c"]] == data
    if all(isinstance(v, Decimal) or v is None for v in column.astype(object)):
        back, told = LocalFile()._load_non_csv_noted(str(target))
        assert [None if pd.isna(v) else v for v in back["c"]] == [None if pd.isna(v) else v for v in column]
        assert all(isinstance(v, Decimal) for v in back["c"] if not pd.isna(v)) and told is None


@pytest.mark.parametrize("values", [
    [Decimal("0.00"), Decimal("1000000000000000000000000001.00")],
    [Decimal("1.5"), Decimal("12345678901234567890123")],
    [Decimal("4768371582031250000000"), None, Decimal("7")],
    [Decimal("1.000000000000000000000000001E+28"), Decimal("1E+30")],
], ids=["money past a sheet number", "decimal beside a long whole one", "whole past doubles", "whole exponents"])
def test_a_prepared_spreadsheet_loads_back_with_every_digit(manager, tmp_path, values):
    """Reference: the Decimals as written; the package's own load of the prepared export."""
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    manager.folio.df = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    target = tmp_path / "d.xlsx"
    assert manager.export_to_xl(str(target)).success
    opening = WorksheetManager()
    assert opening.load(LocalFileConnConf(file_path=str(target))).success
    got = [None if pd.isna(g) else g for g in opening.folio.df["c"]]
    assert all(g is None or isinstance(g, (int, Decimal)) for g in got), got  # no digit through a double
    assert [g if g is None else Decimal(g) for g in got] == values, got


@pytest.mark.parametrize("value, cell", [
    (2**53 + 1, "9007199254740993"), (-(2**53) - 1, "-9007199254740993"), (10**15 - 1, 10**15 - 1),
    (10**20, 1e20), (123456789012345600, "123456789012345600"), (1234567890123456, "1234567890123456"),
    (Decimal("12345678901234567.89"), "12345678901234567.89"), (Decimal("1.50"), 1.5),
    (Decimal("1E+30"), "1000000000000000000000000000000"), (Decimal("1E+20"), 1e20),
    (Decimal("4768371582031250000000"), "4768371582031250000000"), (5**28 * 2**7, "4768371582031250000000"),
    (Decimal("1.000000000000000000000000001E+28"), "10000000000000000000000000010"), (Decimal("NaN"), None), (np.int64(2**62 + 1), "4611686018427387905"), (True, True),
])
def test_numbers_past_what_a_sheet_number_keeps_are_texts(manager, tmp_path, value, cell):
    manager.folio.df = pd.DataFrame({"c": pd.Series([value, "x"], dtype=object)})
    target = tmp_path / "n.xlsx"
    assert manager.export_to_xl(str(target), for_xl_prep=False).success
    got = cells(load_workbook(target)["Data"])[1][0]
    assert got == cell and type(got) is type(cell)


# ---------------------------------------------------------------- JSON bytes against to_json


def _without_record(text: bytes) -> bytes:
    """A JSON export's text without the kinds record it writes first (under the first column's key)."""
    m = re.match(rb'\{("(?:[^"\\]|\\.)*"):\{"__kinds__":', text)
    if not m:
        return text
    start = m.end(1) + 1
    _, end = json.JSONDecoder().raw_decode(text.decode("ascii"), start)
    assert text[end:end + 1] == b"," and text[end + 1:].startswith(m.group(1) + b":"), text
    return b"{" + text[end + 1:]


def _shortest(v) -> str:
    """The shortest text that reads back as the float (of a float32: numpy's shortest digits of the
    float32, laid out as Python writes a float of those digits)."""
    if not np.isfinite(v):
        return "null"
    return repr(float(str(v))) if isinstance(v, np.float32) else repr(float(v))


def json_exported_and_expected(manager, df, tmp_path):
    """The export's bytes (without its kinds record) and pandas' to_json bytes of
    the same frame, its floats written as the shortest texts that read back as
    them (None for both where pandas refuses the frame and the export fails)."""
    import warnings

    manager.folio.df = df
    target = tmp_path / "out.json"
    result = manager.export_to_json(str(target))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            theirs = df.to_json(date_format="epoch")
        except (ValueError, OverflowError):
            assert not result.success and not target.exists()
            return None, None
        assert result.success, result.msg
        parts = []
        for i, label in enumerate(df.columns):
            col = df.iloc[:, i]
            text = df.iloc[:, [i]].to_json(date_format="epoch")[1:-1]
            if col.dtype.kind == "f" and isinstance(col.dtype, np.dtype):
                key = text[:text.index(':{"') if len(col) else text.index(":{}")]
                rows = ",".join(json.dumps(str(r)).replace("/", "\\/") + f":{_shortest(v)}"
                                for r, v in zip(df.index, col.to_numpy()))
                text = f"{key}:{{{rows}}}"
            parts.append(text)
    want = ("{" + ",".join(parts) + "}").encode() if df.index.is_unique and len(df.columns) else theirs.encode()
    return _without_record(target.read_bytes()), want


def _json_frames():
    from hypothesis import strategies as st
    from hypothesis.extra import numpy as hnp

    rows = st.shared(st.integers(0, 40), key="rows")

    def column(n):
        numbers = st.sampled_from(["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                                   "float32", "float64", "bool"]).flatmap(
            lambda dt: hnp.arrays(dt, n, elements=hnp.from_dtype(np.dtype(dt), allow_nan=True, allow_infinity=True,
                                                                   allow_subnormal=True) if dt.startswith("float")
                                  else None).map(pd.Series))
        nearly_whole = st.lists(st.one_of(st.floats(-1e17, 1e17), st.integers(-10**6, 10**6).map(lambda i: i / 8),
                                          st.sampled_from([0.5, 1.5, 2.675, 9.99999999995, 1e16, 1e-15, 5e-16,
                                                           0.30000000000000004, -0.0])), min_size=n, max_size=n
                                ).map(lambda v: pd.Series(v, dtype="float64"))
        dates = st.tuples(st.sampled_from(["ns", "us", "ms", "s"]),
                          st.lists(st.one_of(st.none(), st.integers(-(2**62), 2**62)), min_size=n, max_size=n)).map(
            lambda u: pd.Series(np.array([np.iinfo(np.int64).min if v is None else v for v in u[1]],
                                         dtype="int64").view(f"datetime64[{u[0]}]")))
        words = st.lists(st.one_of(st.none(), st.just(float("nan")),
                                   st.text(st.characters(exclude_categories=["Cs"]), max_size=12)),
                         min_size=n, max_size=n)
        # as objects, and in Arrow as a CSV load gives them (`str`) or with NA blanks
        texts = st.tuples(words, st.sampled_from([object, "str", "string[pyarrow]"])).map(
            lambda w: pd.Series(w[0], dtype=object).astype(w[1]))
        return st.one_of(numbers, nearly_whole, dates, texts)

    def frame(n):
        names = st.lists(st.text(st.characters(exclude_categories=["Cs"]), max_size=6), min_size=1, max_size=5,
                         unique=True)
        # labels counted up one by one (from below zero too, and across a power of ten) or apart
        start = st.sampled_from([-5, 0, 3, 95, 9_999_999_999_999_990])
        step = st.sampled_from([1, 2])
        return st.tuples(names, start, step).flatmap(lambda ns: st.tuples(*[column(n) for _ in ns[0]]).map(
            lambda cols: pd.DataFrame({name: c.values for name, c in zip(ns[0], cols)},
                                      index=pd.RangeIndex(ns[1], ns[1] + ns[2] * n, ns[2]))))

    return rows.flatmap(frame)


def test_json_bytes_equal_to_json(manager, tmp_path_factory):
    """Generated frames of the kinds the native writer covers, against pandas' own to_json bytes."""
    from hypothesis import given, settings

    @settings(max_examples=60, deadline=None)
    @given(_json_frames())
    def check(df):
        folder = tmp_path_factory.mktemp("json")
        got, want = json_exported_and_expected(manager, df, folder)
        assert got == want

    check()


@pytest.mark.parametrize("df", [
    pd.DataFrame({"a": [1, 2]}, index=["x", "y"]),
    pd.DataFrame({"a": [1.5e-12, 0.1], "t": ["u", None]}, index=["x", "/\u00e9"]),
    pd.DataFrame({"a": [1.5, 2.5]}, index=[0.5, 1.5]),              # float index: pandas writes it
    pd.DataFrame({"a": pd.array([1, None], dtype="Int64")}),
    pd.DataFrame({"a": [1, "x"]}, dtype=object),
    pd.DataFrame({"a": [1.5, 2.5]}, index=[3, 3]),                  # repeated labels: pandas' own refusal
    pd.DataFrame({1: [1.5]}),
    pd.DataFrame({"a": pd.to_datetime(["2024-01-01"]).tz_localize("UTC")}),
], ids=["text index", "text index and floats", "float index", "Int64", "mixed objects", "repeated index",
        "number label", "zoned"])
def test_json_other_kinds_written_by_to_json(manager, tmp_path, df):
    got, want = json_exported_and_expected(manager, df, tmp_path)
    assert got == want


# ---------------------------------------------------------------- values that come back


@pytest.mark.parametrize("column", [
    pd.Series(["cr\rreturn", "both\r\nends", "plain"]),
    pd.Series(["cr\rreturn", "x", None], dtype="category"),
    pd.Series(["cr\rreturn", "x", "y"], dtype="string[pyarrow]"),
], ids=["objects", "category", "arrow"])
def test_a_carriage_return_in_a_text_comes_back_from_each_export(manager, tmp_path, column):
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    manager.folio.df = pd.DataFrame({"t": column, "n": [1, 2, 3]})
    assert manager.export_to_csv(str(tmp_path / "t.csv")).success
    back = LocalFile().load_csv(str(tmp_path / "t.csv"), SamplingSettings(sampling_method="ALL"), "utf-8")
    assert [None if pd.isna(t) else t for t in back["t"]] == [None if pd.isna(t) else t for t in column]
    assert manager.export_to_xl(str(tmp_path / "t.xlsx")).success
    sheet = load_workbook(tmp_path / "t.xlsx")["__Original_Data"]
    texts = [row[1] for row in sheet.iter_rows(min_row=2, values_only=True)]
    assert [t for t in texts if t] == [t for t in column if isinstance(t, str)]


def test_a_float_of_every_place_comes_back_from_the_json_export_as_that_float(manager, tmp_path):
    from korvantacore.host_file import LocalFile

    values = [1000000000.2304688, 0.1, 123456.789, 2.0**40 + 0.5]
    manager.folio.df = pd.DataFrame({"x": values})
    assert manager.export_to_json(str(tmp_path / "x.json")).success
    back = LocalFile().load_non_csv(str(tmp_path / "x.json"))
    assert back["x"].dtype == "float64" and back["x"].tolist() == values


# ---------------------------------------------------------------- every export of every kind, in a process of its own
#
# A library writer can fail in a way that leaves the process's memory broken
# (pandas' JSON writer on an Arrow dictionary of decimals or dates with a
# blank): the export reports its failure, and the interpreter dies at its next
# allocations. Each export of each kind runs in a child process that then
# allocates, so that such a death is seen as one.

from column_kinds import saved_file_kinds  # noqa: E402


def _arrow_dictionary(values, arrow_type):
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, type=arrow_type).dictionary_encode()), name="x")


DAYS = [dt.date(2024, 1, 31), None, dt.date(1969, 12, 31), dt.date(2024, 2, 29)]
MOMENTS = [dt.datetime(2024, 1, 31, 10, 30), None, dt.datetime(1969, 12, 31, 23, 59, 59), dt.datetime(2024, 2, 29)]
ZONED = [None if m is None else m.replace(tzinfo=dt.timezone.utc) for m in MOMENTS]
# Arrow dictionaries of every kind of values, each with a blank (and one of blanks only)
ARROW_DICTIONARIES = {
    "decimal128": _arrow_dictionary([Decimal("12345678901234567.89"), None, Decimal("-0.10")], pa.decimal128(20, 2)),
    "decimal256": _arrow_dictionary([Decimal("1" * 38 + ".25"), None, Decimal("0.10")], pa.decimal256(40, 2)),
    "decimal128 blanks only": _arrow_dictionary([None, None], pa.decimal128(20, 2)),
    "date32": _arrow_dictionary(DAYS, pa.date32()),
    "date64": _arrow_dictionary(DAYS, pa.date64()),
    **{f"timestamp[{unit}]": _arrow_dictionary(MOMENTS, pa.timestamp(unit)) for unit in ("s", "ms", "us", "ns")},
    **{f"timestamp[{unit}, Europe/Paris]": _arrow_dictionary(ZONED, pa.timestamp(unit, tz="Europe/Paris"))
       for unit in ("s", "ns")},
    "duration[s]": _arrow_dictionary([dt.timedelta(days=1), None, dt.timedelta(seconds=-2)], pa.duration("s")),
    "time64[us]": _arrow_dictionary([dt.time(10, 30), None, dt.time(0, 0, 1)], pa.time64("us")),
    "string": _arrow_dictionary(["a", None, "b\rc"], pa.string()),
    "large_string": _arrow_dictionary(["a", None, "Zoë"], pa.large_string()),
    "int64 ids": _arrow_dictionary([2**53 + 1, None, -7], pa.int64()),
    "uint64": _arrow_dictionary([2**64 - 1, None, 0], pa.uint64()),
    "double": _arrow_dictionary([0.1, None, -2.5], pa.float64()),
    "bool": _arrow_dictionary([True, None, False], pa.bool_()),
}


def _every_kind():
    """One column of each dtype the kind tables hold, and the Arrow dictionaries."""
    frames, seen = {}, set()
    for set_name, columns in {**EXPORT_SETS, **saved_file_kinds()}.items():
        for kind, column in columns.items():
            if str(column.dtype) not in seen:
                seen.add(str(column.dtype))
                frames[f"{set_name}-{kind}"] = pd.DataFrame({column.name: column, "n": range(len(column))})
    frames.update({f"arrow dictionary {name}": pd.DataFrame({"x": column, "n": range(len(column))})
                   for name, column in ARROW_DICTIONARIES.items()})
    return frames


EXPORT_RUN = r"""
import gc, json, pickle, sys
import pandas as pd
from korvantacore.foliodesk import WorksheetManager
from korvantacore.wire_base import LocalFileConnConf

with open(sys.argv[1], "rb") as f:
    frames = pickle.load(f)
folder = sys.argv[2]

def churn():  # what a broken heap does not live through
    texts = [str(i) * 3 for i in range(10000)]
    pd.DataFrame({"a": range(10000), "t": texts}).to_json()
    gc.collect()

for at, (name, frame) in enumerate(frames.items()):
    for export, ending in [("export_to_csv", "csv"), ("export_to_json", "json"), ("export_to_xl", "xlsx"),
                           ("save_folio", "kvt")]:
        manager = WorksheetManager()
        manager.folio.load_df(frame)
        path = f"{folder}/{at}.{ending}"
        if export == "save_folio":
            result = manager.save_folio(LocalFileConnConf(file_path=path))
            done = result.success and WorksheetManager().load(LocalFileConnConf(file_path=path)).success
        else:
            done = getattr(manager, export)(path).success
        churn()
        print(json.dumps([name, export, bool(done)]), flush=True)
"""


def test_no_export_of_any_kind_leaves_the_process_broken(tmp_path):
    """Reference: the child process lives through every export and the
    allocations after it, and each export succeeds."""
    import pickle
    import subprocess
    import sys

    frames = _every_kind()
    with open(tmp_path / "frames.pkl", "wb") as f:
        pickle.dump(frames, f)
    (tmp_path / "out").mkdir()
    ran = subprocess.run([sys.executable, "-c", EXPORT_RUN, str(tmp_path / "frames.pkl"), str(tmp_path / "out")],
                         capture_output=True, text=True, timeout=600, env={**os.environ, "KVT_DISABLE_FILE_LOGGING": "True"})
    done = [json.loads(line) for line in ran.stdout.splitlines() if line.startswith("[")]
    assert ran.returncode == 0, (ran.returncode, done[-1:] if done else None, ran.stderr[-2000:])
    assert len(done) == 4 * len(frames)
    assert [(name, export) for name, export, ok in done if not ok] == []


def _epoch_ms(v):
    """A day, a date-time (naive ones as UTC) or a duration in milliseconds, by Python's own reckoning."""
    if not isinstance(v, dt.timedelta):
        v = v if isinstance(v, dt.datetime) else dt.datetime.combine(v, dt.time())
        v = (v if v.tzinfo else v.replace(tzinfo=dt.timezone.utc)) - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    return v // dt.timedelta(milliseconds=1)


@pytest.mark.parametrize("name", [n for n in ARROW_DICTIONARIES if n.startswith(("decimal", "date", "timestamp",
                                                                                     "duration"))])
def test_the_json_export_writes_an_arrow_dictionary_as_its_values(manager, tmp_path, name):
    """Reference: the values as Python holds them (Arrow's own reading of the
    dictionary); dates and durations in epoch milliseconds, decimals as the
    texts of their digits."""
    column = ARROW_DICTIONARIES[name]
    manager.folio.df = pd.DataFrame({"x": column})
    path = tmp_path / "x.json"
    assert manager.export_to_json(str(path)).success
    got = list(json.loads(path.read_text())["x"].values())
    held = pa.array(column.array).dictionary_decode().to_pylist()
    assert len(got) == len(held)
    for g, v in zip(got, held):
        assert (g is None) if v is None else (Decimal(g) == v if isinstance(v, Decimal) else g == _epoch_ms(v)), (got, held)


@pytest.mark.parametrize("column", [
    pd.Series(pd.to_datetime(["1970-01-01", "1890-05-05", "1970-01-01"])).astype("category"),
    pd.Series(pd.to_datetime(["1970-01-01", "2020-05-05", None]).tz_localize("Asia/Kolkata")).astype("category"),
    pd.Series(pd.to_datetime(["1960-01-01", None, "2020-07-01"]).tz_localize("UTC")).astype(
        pd.ArrowDtype(pa.timestamp("ms", tz="America/New_York"))),
    pd.Series(pd.to_datetime(["2024-01-15", "2024-07-15", None]).tz_localize("Europe/Paris")),
    pd.Series([dt.timedelta(seconds=1), None, dt.timedelta(days=-1)], dtype=object),
    pd.Series([Decimal("19.99"), Decimal("1E-400"), Decimal("19.99")], dtype=object).astype("category"),
    pd.Series([Decimal("1.10"), None, Decimal("-Infinity")], dtype=object),
    pd.Series(["1", "2020-01-01 10:00:00", "1"]).astype("category"),
], ids=["category of dates", "category of zoned dates", "arrow zoned", "zone across seasons", "durations as objects",
        "category of decimals", "decimals with an infinity", "category of number texts"])
@pytest.mark.parametrize("export, name", [("export_to_json", "k.json"), ("export_to_xl", "k.xlsx")])
def test_each_kind_comes_back_from_the_exports_in_its_kind(manager, tmp_path, column, export, name):
    """The kinds each export records beside its data give the load dates (in
    their zone), durations, Decimals and texts back, with nothing to note."""
    manager.folio.df = pd.DataFrame({"c": column})
    target = tmp_path / name
    assert getattr(manager, export)(str(target)).success
    back, told = LocalFile()._load_non_csv_noted(str(target))
    want = [None if pd.isna(v) else v for v in column.astype(object)]
    got = [None if pd.isna(v) else v for v in back["c"]]
    assert got == want and told is None, (got, told)
    zones = {str(v.tzinfo) for v in want if getattr(v, "tzinfo", None)}
    assert {str(v.tzinfo) for v in got if getattr(v, "tzinfo", None)} == zones
    assert all(type(g) is type(w) or isinstance(g, type(w)) for g, w in zip(got, want) if w is not None)
