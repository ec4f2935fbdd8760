"""Worksheet files on this machine: what is written (and what never is), what
the live worksheet keeps, and loading them back."""
import base64
import copy
import io
import json
import logging
import sys
import zipfile
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given

from korvantacore.foliodesk import WorksheetManager
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf, PostgresqlConnConf
from properties import strategies as kinds


def read_archive(path):
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        meta = json.loads(base64.b64decode(base64.b64decode(z.read("meta_data"))).decode())
        csv = {n: z.read(n).decode() for n in names if n.endswith(".csv")}
    return names, meta, csv


@pytest.fixture
def db_tab(sales, tmp_path):
    """A tab loaded from a database source with a password, a prediction step
    with a token, and save and join steps on files under the home folder."""
    m = WorksheetManager()
    conf = PostgresqlConnConf(host="db", database="shop", username="ana", password="s3cret")
    m.folio.load_df(sales, load_step=Step(StepType.LOAD, step_params={StepParam.CONN_CONF: conf}))
    home = str(Path.home())
    m.folio.step_list += [
        Step(StepType.PREDICT_API, step_params={StepParam.PREDICT_API_URL: "https://m/p",
                                                StepParam.PREDICT_API_TOKEN: "tok-123"}),
        Step(StepType.SAVE, step_params={StepParam.CONN_CONF: LocalFileConnConf(file_path=f"{home}/out/x.csv")}),
        Step(StepType.SAVE, step_params={StepParam.CONN_CONF: json.dumps(
            {"conn_type": "HOST_FILE", "file_path": f"{home}2/y.csv"})}),
        Step(StepType.JOIN, step_params={
            StepParam.CONN_CONF: LocalFileConnConf(file_path=f"{home}/right.csv"),
            StepParam.LEFT_KEY_COLUMN_NAME: "region", StepParam.RIGHT_KEY_COLUMN_NAME: "region",
            StepParam.JOIN_TECHNIQUE: "left", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
            StepParam.JOIN_SUMMARY_COLUMN: False}),
    ]
    m.folio.df = sales.head(4)
    return m


def test_saved_file_holds_no_secret_and_live_worksheet_is_unchanged(db_tab, tmp_path):
    live_steps = [copy.deepcopy(vars(s)) for s in db_tab.folio.step_list]
    path = tmp_path / "tab.kvt"
    result = db_tab.save_folio(LocalFileConnConf(file_path=str(path)))
    assert result.success and result.msg == "Completed saving Worksheet"

    raw = path.read_bytes()
    names, meta, _ = read_archive(path)
    assert b"s3cret" not in raw and "s3cret" not in json.dumps(meta) and "tok-123" not in json.dumps(meta)
    steps = meta["step_list"]
    assert steps[0]["step_params"]["CONN_CONF"]["password"] is None
    assert steps[1]["step_params"]["PREDICT_API_TOKEN"] is None
    assert steps[2]["step_params"]["CONN_CONF"]["file_path"] == "~/out/x.csv"
    assert steps[3]["step_params"]["CONN_CONF"]["file_path"] == "~2/y.csv"  # a plain text prefix
    assert steps[4]["step_params"]["CONN_CONF"]["file_path"] == f"{Path.home()}/right.csv"  # joins keep theirs

    # Only the activity entry is new on the live worksheet.
    assert [vars(s) for s in db_tab.folio.step_list] == live_steps
    assert db_tab.folio.activity_log_list[-1].activity_text == f"Saving to {path}"
    assert meta["activity_log_list"][-1]["activity_text"] == f"Saving to {path}"


def test_data_entries_and_sampling(db_tab, tmp_path):
    path = tmp_path / "top.kvt"
    assert db_tab.save_folio(LocalFileConnConf(file_path=str(path), sampling_method="top", sample_size=2)).success
    names, _, csv = read_archive(path)
    assert names == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
    assert csv["original_data.csv"] == db_tab.folio.original_df.head(2).to_csv(index=False)
    assert csv["present_data.csv"] == db_tab.folio.df.head(2).to_csv(index=False)

    assert db_tab.save_folio_to_local_path(str(path), include_data=False).success
    assert read_archive(path)[0] == ["core_version", "meta_data"]
    assert db_tab.save_folio_to_local_path(str(path), sampling_method="TOP", sample_size=0).success
    assert read_archive(path)[0] == ["core_version", "meta_data"]
    db_tab.folio.original_df = db_tab.folio.original_df.head(0)
    assert db_tab.save_folio_to_local_path(str(path)).success
    assert read_archive(path)[0] == ["core_version", "meta_data", "present_data.csv"]


def test_failed_saves(db_tab, tmp_path, core_log):
    path = tmp_path / "tab.kvt"
    assert db_tab.save_folio_to_local_path(str(path), include_data=False).success
    earlier = path.read_bytes()
    result = db_tab.save_folio_to_local_path(str(path), sampling_method="RANDOM", sample_size=100)
    assert result.status == "error" and result.msg.startswith("Could not save Worksheet\n\nValueError occurred: ")
    assert path.read_bytes() == earlier
    assert [r.getMessage() for r in core_log.at(logging.ERROR)] == ["Could not save Worksheet"]

    log_size = len(db_tab.folio.activity_log_list)
    with pytest.raises(NotImplementedError, match="Saving worksheets to cloud locations is not supported yet"):
        db_tab.save_folio(InMemoryConnConf())
    assert len(db_tab.folio.activity_log_list) == log_size
    with pytest.raises(AssertionError):
        db_tab.save_folio(LocalFileConnConf())
    assert len(db_tab.folio.activity_log_list) == log_size + 1
    with pytest.raises(TypeError, match="sample_size"):
        db_tab.save_folio_to_local_path(str(path), sample_size="5")


def test_replace_home_dir_on_the_live_worksheet(db_tab):
    db_tab._replace_home_dir()
    paths = [s.get_conn_conf().file_path for s in db_tab.folio.step_list[2:]]
    assert paths == ["~/out/x.csv", "~2/y.csv", f"{Path.home()}/right.csv"]
    db_tab._replace_home_dir()
    assert [s.get_conn_conf().file_path for s in db_tab.folio.step_list[2:4]] == ["~/out/x.csv", "~2/y.csv"]


# ---------------------------------------------------------------- loading


@pytest.mark.parametrize(
    "name, written, error",
    [
        ("sales.csv", b"region,units\nnorth,3\n", "ValueError occurred: a worksheet file's name ends in .kvt"),
        ("sales.xlsx", None, "ValueError occurred: a worksheet file's name ends in .kvt"),
        ("tab", None, "ValueError occurred: a worksheet file's name ends in .kvt"),
        ("tab.KVT", None, "ValueError occurred: a worksheet file's name ends in .kvt"),
        ("data.kvt", b"region,units\nnorth,3\n", "FileExistsError occurred: "),
        ("empty.kvt", b"", None),
    ],
)
@pytest.mark.parametrize("route", ["save_folio", "save_folio_to_local_path"])
def test_a_worksheet_file_goes_only_under_its_own_ending(db_tab, tmp_path, name, written, error, route):
    """A worksheet file under another ending would load as that kind of data;
    nor is a data file (the CSV the tab was loaded from) written over."""
    path = tmp_path / name
    if written is not None:
        path.write_bytes(written)
    save = (lambda: db_tab.save_folio(LocalFileConnConf(file_path=str(path)))) if route == "save_folio" else (
        lambda: db_tab.save_folio_to_local_path(str(path)))
    result = save()
    if error is None:
        assert result.success and zipfile.is_zipfile(path)
        return
    assert result.status == "error" and result.msg.startswith("Could not save Worksheet\n\n" + error), result.msg
    assert (path.read_bytes() == written) if written is not None else not path.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ([name] if written is not None else [])


def test_round_trip_with_a_row_limit(db_tab, tmp_path):
    path = str(tmp_path / "tab.kvt")
    assert db_tab.save_folio(LocalFileConnConf(file_path=path)).success
    other = WorksheetManager()
    assert other.load_folio(LocalFileConnConf(file_path=path, sample_size=3)).success
    ws = other.folio
    assert ws.folio_uuid == db_tab.folio.folio_uuid and ws.keep_original_df is True
    assert (len(ws.original_df), len(ws.df)) == (3, 3)
    pd.testing.assert_frame_equal(ws.df, db_tab.folio.df.head(3))
    assert [s.step_type for s in ws.step_list] == [s.step_type for s in db_tab.folio.step_list]
    for limit in (0, None):
        assert other.load_folio(LocalFileConnConf(file_path=path, sample_size=limit)).success
        assert (len(other.folio.original_df), len(other.folio.df)) == (6, 4)


def test_worksheet_without_columns_opens_with_its_steps(db_tab, tmp_path):
    db_tab.folio.df = db_tab.folio.df.drop(columns=list(db_tab.folio.df.columns))
    path = str(tmp_path / "bare.kvt")
    assert db_tab.save_folio(LocalFileConnConf(file_path=path)).success
    assert read_archive(path)[0] == ["core_version", "meta_data", "original_data.csv"]
    other = WorksheetManager()
    assert other.load_folio(LocalFileConnConf(file_path=path)).success
    assert [s.step_type for s in other.folio.step_list] == [s.step_type for s in db_tab.folio.step_list]
    assert other.folio.df is None and len(other.folio.original_df) == 6  # as with a frame of no rows
    # a file stored before: its present entry holds line breaks and no columns
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("present_data.csv", "\n" * 5)
    assert other.load_folio(LocalFileConnConf(file_path=path)).success
    assert other.folio.df is None and len(other.folio.step_list) == len(db_tab.folio.step_list)


def test_file_without_data(db_tab, tmp_path):
    path = str(tmp_path / "bare.kvt")
    assert db_tab.save_folio(LocalFileConnConf(file_path=path), include_data=False).success
    other = WorksheetManager()
    assert other.load_folio(LocalFileConnConf(file_path=path)).success
    assert other.folio.original_df.empty and other.folio.keep_original_df is False


def test_old_step_types_are_migrated(manager, tmp_path):
    old = Step(StepType.RUN_SQL, step_params={StepParam.CODE_BLOCK: "c2VsZWN0IDE=", StepParam.TABLE_NAME: "t"})
    old.step_type = StepType.NODE_RUN_SQL
    manager.folio.step_list = [old]
    path = str(tmp_path / "old.kvt")
    assert manager.save_folio_to_local_path(path, include_data=False).success
    assert manager.load_folio(LocalFileConnConf(file_path=path)).success
    assert [s.step_type for s in manager.folio.step_list] == [StepType.RUN_SQL]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: InMemoryConnConf(), "NotImplementedError occurred: Loading Korvanta AI worksheet from "
                                       "<class 'korvantacore.wire_base.InMemoryConnConf'> is not supported yet"),
        (lambda p: LocalFileConnConf(file_path=str(p / "missing.kvt")), "FileNotFoundError occurred: "),
        (lambda p: LocalFileConnConf(), "AssertionError occurred: "),
        (lambda p: LocalFileConnConf(file_path=str(p / "steps.kvt")), "ValueError occurred: Cannot restore step 1"),
    ],
)
def test_failed_load_keeps_the_worksheet(loaded, tmp_path, debug_log, make, message):
    bad = json.dumps({"folio_uuid": "u", "step_list": [{"step_type": "NO_SUCH", "step_params": {}}]})
    with zipfile.ZipFile(tmp_path / "steps.kvt", "w") as z:
        z.writestr("meta_data", base64.b64encode(base64.b64encode(bad.encode())).decode())
    before = loaded.folio
    result = loaded.load_folio(make(tmp_path))
    assert result.status == "error" and result.msg.startswith("Could not load Worksheet\n\n" + message)
    assert loaded.folio is before
    assert [r.getMessage() for r in debug_log.at(logging.DEBUG)][-1] == "Could not load Worksheet"


# ---------------------------------------------------------------- every value back in its kind

from column_kinds import all_kinds, exact_kinds, file_route_kinds, same_digits, saved_file_kinds  # noqa: E402

FILE_SETS = {**all_kinds(), **exact_kinds(), **file_route_kinds(), **saved_file_kinds()}
FILE_CASES = [(s, k) for s, kinds in FILE_SETS.items() for k in kinds]


def reopened(tmp_path, frame, **conf):
    """The manager that opened a worksheet saved holding `frame`."""
    path = str(tmp_path / "kinds.kvt")
    saving = WorksheetManager()
    saving.folio.load_df(frame)
    assert saving.save_folio(LocalFileConnConf(file_path=path)).success
    opening = WorksheetManager()
    result = opening.load_folio(LocalFileConnConf(file_path=path, **conf))
    assert result.success, result.msg
    return opening


def assert_back_in_kind(got, column):
    assert same_digits(got, column), list(got)
    # the saved kind where pandas makes it again, else one that holds the values
    saved = str(column.dtype)
    if saved != "object" and not saved.startswith(("dictionary<values=decimal", "decimal")) and saved != "string[pyarrow]":
        assert str(got.dtype) == saved
    if saved == "category":
        assert got.cat.categories.dtype == column.cat.categories.dtype
        assert list(got.cat.categories) == list(column.cat.categories)
        assert got.cat.ordered == column.cat.ordered
    if saved == "object":  # texts stay texts beside other values
        assert [isinstance(v, str) for v in got] == [isinstance(v, str) for v in column]


@pytest.mark.parametrize("set_name, kind", FILE_CASES, ids=[f"{s}-{k}" for s, k in FILE_CASES])
def test_a_reopen_brings_every_value_back_in_its_kind(tmp_path, set_name, kind):
    column = FILE_SETS[set_name][kind]
    frame = pd.DataFrame({column.name: column, "n": range(len(column))})
    ws = reopened(tmp_path, frame).folio
    for got in (ws.df, ws.original_df):
        assert list(got.columns) == [column.name, "n"]
        assert_back_in_kind(got[column.name], column)


def holds_line_breaks(column):
    return column.astype(str).str.contains("[\r\n]").any()


def test_a_long_entry_of_every_kind_is_parsed_on_pandas_threads_and_reopens_in_its_kinds(tmp_path, monkeypatch):
    """An entry that pandas parses on several threads (its bounds lowered), read
    by the path of the file in memory its blocks are inflated into: every
    kind comes back as from a short entry. (pandas reads on one thread the
    texts that hold line breaks, where a piece may begin inside one, and
    numbers past 64 bits beside blanks, left as texts.)"""
    from pandas.io.parsers import readers

    # pandas' bounds for a parallel parse, lowered so that a short entry takes it (in several pieces)
    monkeypatch.setattr(readers, "_PARALLEL_READ_MIN_BYTES", 64 << 10)
    monkeypatch.setattr(readers, "_PARALLEL_MIN_CHUNK_ROWS", 50)
    monkeypatch.setattr(readers, "_PARALLEL_CHUNK_BYTES", 64 << 10)
    rows = 600
    columns = {f"c{i}": FILE_SETS[s][k] for i, (s, k) in enumerate(FILE_CASES) if "huge" not in s}
    frame = pd.DataFrame({name: col.iloc[np.arange(rows) % len(col)].reset_index(drop=True)
                          for name, col in columns.items() if not holds_line_breaks(col)})
    parsed = []
    real = readers._read_csv_parallel
    monkeypatch.setattr(readers, "_read_csv_parallel", lambda *a, **k: parsed.append(real(*a, **k)) or parsed[-1])
    monkeypatch.setattr(readers, "_default_n_workers", lambda: 2)
    got = reopened(tmp_path, frame).folio.df
    assert len(parsed) == 2 and all(p is not None for p in parsed)
    assert list(got.columns) == list(frame.columns)
    for name in frame.columns:
        assert_back_in_kind(got[name], frame[name])
    # every row as pandas' parse on one thread reads it
    monkeypatch.setattr(readers, "_default_n_workers", lambda: 1)
    opening = WorksheetManager()
    assert opening.load_folio(LocalFileConnConf(file_path=str(tmp_path / "kinds.kvt"))).success
    assert len(parsed) == 2
    pd.testing.assert_frame_equal(got, opening.folio.df, check_exact=True)


@pytest.mark.parametrize("folder", ["temporary folder", "a folder that makes no file"])
def test_a_reopen_gives_back_its_files_in_memory_once_their_frames_are_read(tmp_path, monkeypatch, folder):
    """Each data entry's file in memory (an unnamed file of the temporary
    folder, or a memory file where the folder makes none) is emptied as soon
    as its frame is read, also while something still holds its stream; the
    frames hold their values (a kind read again from the file's texts, ids
    past 2**53 beside a blank, among them)."""
    import os
    import tempfile
    import time

    import korvantacore.host_file as host_file

    if folder != "temporary folder":
        monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "gone"))

    frame = pd.DataFrame({"id": pd.array([2**53 + 1, None, 7] * 100, dtype="Int64"), "t": ["a", "NA", ""] * 100})
    streams = []
    real = host_file.FolioFile._read_folio_file_to_files

    def reading(path):
        read = real(path)
        streams.extend([read.original_data_bytes_io, read.present_data_bytes_io])
        return read

    monkeypatch.setattr(host_file.FolioFile, "_read_folio_file_to_files", staticmethod(reading))
    ws = reopened(tmp_path, frame).folio
    for got in (ws.df, ws.original_df):
        pd.testing.assert_frame_equal(got, frame.astype({"t": "str"}))
    assert [type(s) for s in streams] == [io.FileIO, io.FileIO]
    made = [os.readlink(f"/proc/self/fd/{s.fileno()}") for s in streams]
    assert all(m.startswith("/memfd:") == (folder != "temporary folder") for m in made), made
    waited = time.monotonic() + 10
    while any(os.fstat(s.fileno()).st_size for s in streams) and time.monotonic() < waited:
        time.sleep(0.01)
    assert [os.fstat(s.fileno()).st_size for s in streams] == [0, 0]


@pytest.mark.parametrize("limit", [5, 6, 7])
@pytest.mark.parametrize("texts", [["a", "b"], ["a\nb", "c\rd"]], ids=["one line a row", "texts of line breaks"])
def test_a_row_limit_reads_as_many_rows_as_it_names_or_all(tmp_path, limit, texts):
    frame = pd.DataFrame({"x": [2**53 + 1, None, 3, 4, 5, 6], "t": texts * 3})
    frame["x"] = frame["x"].astype("Int64")
    got = reopened(tmp_path, frame, sample_size=limit).folio
    for df in (got.df, got.original_df):
        pd.testing.assert_frame_equal(df, frame.head(limit).astype({"t": "str"}))


def pandas_text(frame):
    """The CSV text pandas writes of a frame, as a worksheet file's entry holds
    it: objects that are numbers, among them float16 or float32 scalars,
    written as the float64 values they are, an Arrow dictionary as the values
    it holds (pandas writes a dictionary of zoned dates without their zone),
    and both line ends quoted once a text holds a bare CR."""
    narrow = (np.float16, np.float32)

    def number(v):
        return v is None or (isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool))

    widened = frame.copy()
    for name in frame.columns:
        col = frame[name]
        if col.dtype == object and any(isinstance(v, narrow) for v in col) and all(map(number, col)):
            widened[name] = col.astype("float64")
        if isinstance(col.dtype, pd.ArrowDtype) and pa.types.is_dictionary(col.dtype.pyarrow_dtype):
            widened[name] = pd.Series(pd.arrays.ArrowExtensionArray(pa.array(col.array).dictionary_decode()),
                                      index=col.index)
    text = widened.to_csv(index=False)
    return widened.to_csv(index=False, lineterminator="\r\n") if "\r" in text else text


# a text kind's rows, long enough for the scans to cross chunks and threads
LONG_TEXTS = {
    "str": pd.Series(["a", None, "b\rc", ""] * 5000, dtype="str", name="t"),
    "arrow large_string, chunked": pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(
        [pa.array(["x", None] * 3000, pa.large_string()), pa.array(["y\r", "z"] * 3000, pa.large_string())])),
        name="t"),
    "object with float32 scalars at the end": pd.Series([1.5] * 20000 + [np.float32(0.1)], dtype=object, name="t"),
    "whole numbers and a float16 scalar": pd.Series([1, None, np.float16(0.1)], dtype=object, name="t"),
    "category of objects": pd.Series(pd.Categorical(["a", np.float32(0.5), None] * 100), name="t"),
}


@pytest.mark.parametrize("column", [FILE_SETS[s][k] for s, k in FILE_CASES] + list(LONG_TEXTS.values()),
                         ids=[f"{s}-{k}" for s, k in FILE_CASES] + list(LONG_TEXTS))
def test_the_data_entries_are_pandas_own_text_of_every_kind(tmp_path, column):
    frame = pd.DataFrame({column.name: column, "n": range(len(column))})
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = str(tmp_path / "k.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path, sample_size=len(frame))).success
    _, _, csv = read_archive(path)
    want = pandas_text(frame)
    assert csv["original_data.csv"] == want
    assert csv["present_data.csv"] == want


# kinds the native writer takes, so that whole frames of them are written by it
NATIVE_KINDS = ["object texts", "str", "string", "arrow string", "arrow large_string", "int64", "int8", "uint16",
                "uint64", "float64", "bool"] + [k for k in kinds.kinds_of("dates") if k.startswith("datetime64")]


@pytest.mark.parametrize("pool", [NATIVE_KINDS, None], ids=["natively written kinds", "every kind"])
@kinds.examples(40)
@given(data=kinds.st.data())
def test_a_saved_entry_is_pandas_own_text_and_reads_back_checked(tmp_path_factory, pool, data):
    """Reference: pandas' to_csv of the frame (index off, its defaults
    otherwise, as pandas_text says), and zipfile's reading of the archive
    with every entry's CRC checked."""
    frame = data.draw(kinds.frames(kinds=pool, max_columns=4, max_rows=8, min_rows=1)).frame
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = str(tmp_path_factory.mktemp("drawn") / "k.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path)).success
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        want = pandas_text(frame)
        assert z.read("original_data.csv").decode() == want
        assert z.read("present_data.csv").decode() == want


@pytest.mark.parametrize("letters", ["abc,\"", "abé", "ab€", "ab😀é€"],
                         ids=["ASCII", "Latin-1", "two bytes wide", "four bytes wide"])
def test_a_long_entry_is_pandas_own_text_in_every_width_of_characters(tmp_path, letters):
    """Some MiB of CSV text, gathered block by block from the threads into
    one growing buffer: characters of every UTF-8 length straddle the
    blocks' bounds and the buffer's growths."""
    rng = np.random.default_rng(5)
    picks = rng.integers(0, len(letters), size=(60_000, 12))
    words = ["".join(letters[i] for i in row) for row in picks]
    frame = pd.DataFrame({"t": pd.Series(words, dtype=object), "s": pd.Series(words[::-1], dtype="str"),
                          "n": np.arange(len(words))})
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = str(tmp_path / "long.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path)).success
    _, _, csv = read_archive(path)
    assert len(csv["original_data.csv"].encode()) > 2 * 2**20
    assert csv["original_data.csv"] == pandas_text(frame)


@pytest.mark.parametrize("column", [
    pd.Series([" "]),
    pd.Series(["a", " ", "\t", "b"]),
    pd.Series([None, None], dtype="boolean"),
    pd.Series([None], dtype="category"),
    pd.Series(["a\rb", "c\r", "\rd"]),
    pd.Series([Decimal("1.000000000000000000000000000E+34"), Decimal("100"), Decimal("-0"), None], dtype=object),
    pd.Series([None, str(2**64 + 1), "NaT"], dtype="str"),
    pd.Series([None, "", str(2**64 + 1)], dtype="str"),
    pd.Series(["x"] * 5001 + ["NA"] + ["y"] * 6, dtype="str"),
    pd.Series(["x"] * 4099 + [""] + ["y"] * 3, dtype="str"),
], ids=["spaces alone", "spaces among texts", "blank truths", "blank category", "bare CR", "whole Decimals",
        "blank beside a number past 64 bits", "blank and empty text beside a number past 64 bits",
        "a word the reader takes for a blank, late among texts", "an empty text, late among texts"])
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside a column"])
def test_a_frame_of_one_column_reopens_every_row(tmp_path, column, beside):
    frame = pd.DataFrame({"x": column, **({"n": range(len(column))} if beside else {})})
    got = reopened(tmp_path, frame).folio.df["x"]
    assert same_digits(got, column), list(got)
    assert got.dtype == column.dtype
    # Decimals come back as Decimals, with their places
    assert [repr(v) for v in got if isinstance(v, Decimal)] == [repr(v) for v in column if isinstance(v, Decimal)]


def test_a_reopen_with_a_row_limit_keeps_the_kinds(tmp_path):
    ids = exact_kinds()["ids"]["Int64"]
    texts = file_route_kinds()["number texts"]["str"]
    frame = pd.DataFrame({"x": ids, "t": texts, "e": ["", "a", "", None, "b", ""]})
    got = reopened(tmp_path, frame, sample_size=4).folio.df
    assert same_digits(got["x"], ids.head(4)) and str(got["x"].dtype) == "Int64"
    assert same_digits(got["t"], texts.head(4))
    assert list(got["e"].fillna("blank")) == ["", "a", "", "blank"]


def write_file(path, meta, present):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("core_version", "0.1.0")
        z.writestr("meta_data", base64.b64encode(base64.b64encode(json.dumps(meta).encode())).decode())
        z.writestr("present_data.csv", present)


PRESENT = "x,t,d\n9007199254740993,007,2024-01-31 10:30:00\n,1.10,\n1,x,2023-12-01 00:00:00\n"


@pytest.mark.parametrize(
    "kinds",
    [None, {"present_data.csv": [["int64", "int64", "numbers"]]}, {"present_data.csv": "not a record"},
     {"present_data.csv": [["Int64"], ["str"], ["x"]]}],
    ids=["earlier format", "other columns", "not a list", "short entries"],
)
def test_files_without_a_fitting_record_open_as_csv_loads_read_them(tmp_path, kinds):
    meta = {"folio_uuid": "u", "folio_name": "old", "step_list": []}
    if kinds is not None:
        meta["data_kinds"] = kinds
    path = tmp_path / "old.kvt"
    write_file(path, meta, PRESENT)
    m = WorksheetManager()
    assert m.load_folio(LocalFileConnConf(file_path=str(path))).success
    df = m.folio.df
    assert str(df["x"].dtype) == "Int64" and list(df["x"].fillna(0)) == [9007199254740993, 0, 1]
    assert list(df["t"]) == ["007", "1.10", "x"] and list(df["d"].fillna("")) == ["2024-01-31 10:30:00", "",
                                                                                 "2023-12-01 00:00:00"]
    assert not hasattr(m.folio, "data_kinds")


def test_the_record_is_in_the_saved_json_only(tmp_path):
    frame = pd.DataFrame({"x": pd.Series([1.5, None], dtype="float32"), "d": pd.to_datetime(["2024-01-01", None])})
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = str(tmp_path / "k.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path)).success
    names, meta, csv = read_archive(path)
    assert names == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
    assert csv["present_data.csv"] == frame.to_csv(index=False)  # the data entries stay pandas' text
    # each entry in the shape the releases before read, the columns' names beside
    assert meta["data_kinds"] == {
        "original_data.csv": [["float32", "float64", "numbers"], [str(frame["d"].dtype), "datetime64[ns]", "dates"]],
        "present_data.csv": [["float32", "float64", "numbers"], [str(frame["d"].dtype), "datetime64[ns]", "dates"]],
        "columns": {"original_data.csv": [{"name": "x"}, {"name": "d"}],
                    "present_data.csv": [{"name": "x"}, {"name": "d"}]},
        "shortest_doubles": ["original_data.csv", "present_data.csv"]}
    assert not hasattr(m.folio, "data_kinds")
    # without data, no record
    assert m.save_folio(LocalFileConnConf(file_path=path), include_data=False).success
    assert "data_kinds" not in read_archive(path)[1]


def test_texts_that_are_not_what_the_record_says_keep_the_csv_reading(tmp_path):
    meta = {"folio_uuid": "u", "step_list": [], "data_kinds": {"present_data.csv": [
        ["Int64", "Int64", "numbers"], ["str", "str", "texts"], ["datetime64[ns]", "datetime64[ns]", "dates"]]}}
    path = tmp_path / "edited.kvt"
    write_file(path, meta, PRESENT.replace("2023-12-01 00:00:00", "first of december"))
    m = WorksheetManager()
    assert m.load_folio(LocalFileConnConf(file_path=str(path))).success
    df = m.folio.df
    assert list(df["d"].fillna("")) == ["2024-01-31 10:30:00", "", "first of december"]
    assert str(df["x"].dtype) == "Int64" and list(df["t"]) == ["007", "1.10", "x"]


def _numeral_near(x, how):
    """A numeral near the double x: its shortest text, or 16 or 17 significant digits, one a step off."""
    if how == "repr":
        return repr(x)
    digits = 17 if how.startswith("17") else 16
    d = Decimal(f"{x:.{digits - 1}e}")
    if how.endswith("up"):
        d = Decimal(f"{d.next_plus():.{digits - 1}e}")
    return f"{d:f}" if -20 < d.adjusted() < 20 else f"{d:e}"


def _shortest_digits(x):
    return len(repr(x).split("e")[0].replace("-", "").replace(".", "").strip("0"))


def _past_its_double(base, places, up, scientific):
    """A numeral of more digits than the short double it reads as: `base` a step of 10**-places of its size off."""
    d = Decimal(base)
    step = Decimal(1).scaleb((d.adjusted() if d else 0) - places)
    t = d + step if up else d - step
    return f"{t:e}" if scientific else f"{t:f}"


SHORT_DOUBLES = kinds.st.one_of(
    kinds.st.decimals(places=2, min_value=-10**9, max_value=10**9).map(str),  # money
    kinds.st.floats(1e-8, 1e12).filter(lambda x: _shortest_digits(x) <= 15).map(repr),
)
WRITTEN_NUMERALS = kinds.st.one_of(
    kinds.st.decimals(places=2, min_value=-10**9, max_value=10**9).map(str),  # money
    kinds.st.decimals(places=4, min_value=-10**11, max_value=10**11).map(str),  # up to and past 10**11
    kinds.st.decimals(places=5, min_value=-10**6, max_value=10**6).map(str),
    kinds.st.tuples(kinds.st.floats(allow_nan=False, allow_infinity=False) | kinds.st.floats(1e-8, 1e12),
                    kinds.st.sampled_from(["repr", "17", "17 up", "16 up"])).map(lambda p: _numeral_near(*p)),
    # 0.000010000000000000001, 2.50000000000000000001: digits past a short double's text, which its double loses
    kinds.st.builds(_past_its_double, SHORT_DOUBLES, kinds.st.integers(17, 24), kinds.st.booleans(),
                    kinds.st.booleans()),
    kinds.st.sampled_from(["1e-400", "-2.5E+400", "1.5e-320"]),  # past a double's range, and beneath its normals
    kinds.st.just(""),
)
IDS = kinds.st.one_of(kinds.st.integers(0, 2**64 - 1).map(str), kinds.st.integers(-(2**63), 2**63 - 1).map(str))


@given(texts=kinds.st.lists(kinds.st.tuples(WRITTEN_NUMERALS, IDS | kinds.st.just("")), min_size=1, max_size=30),
       recorded=kinds.st.booleans(), blank_ids=kinds.st.booleans())
def test_numerals_a_double_cannot_hold_reopen_as_written_whatever_the_record_says(tmp_path_factory, texts,
                                                                                recorded, blank_ids):
    """Reference: Python's Decimal of each text and repr of each float, int
    of each id; a load of the same CSV for the kinds. A data entry written by
    hand (money, places, numerals of 16 to 25 digits, some a step off every
    double's text, some reading as a double of a short text, exponents
    past a double's range, blanks; ids up
    to 2**64 with and without blanks), its record claiming float64 or absent:
    every value reopens as the number written, a Decimal of its text or a
    double whose shortest text or exact value it is, in the kind the load
    gives it."""
    rows = [(t, i if blank_ids else i or "0") for t, i in texts]
    meta = {"folio_uuid": "u", "step_list": []}
    if recorded:
        meta["data_kinds"] = {"present_data.csv": [["float64", "float64", "numbers"], ["int64", "int64", "numbers"]],
                              "columns": {"present_data.csv": ["x", "n"]}}
    folder = tmp_path_factory.mktemp("numerals")
    text = "x,n,id\n" + "".join(f"{t},{n},{i}\n" for n, (t, i) in enumerate(rows))
    write_file(folder / "n.kvt", meta, text)
    m = WorksheetManager()
    assert m.load_folio(LocalFileConnConf(file_path=str(folder / "n.kvt"))).success
    df = m.folio.df
    (folder / "n.csv").write_text(text)
    loaded = WorksheetManager()
    assert loaded.load(LocalFileConnConf(file_path=str(folder / "n.csv"))).success
    assert [str(t) for t in df.dtypes] == [str(t) for t in loaded.folio.df.dtypes], text
    assert len(df) == len(rows)
    for v, (t, i), id_ in zip(df["x"], rows, df["id"]):
        if t == "":
            assert pd.isna(v), (v, rows)
        elif isinstance(v, Decimal):
            assert v == Decimal(t), (v, t)
        elif isinstance(v, (int, np.integer)):
            assert Decimal(int(v)) == Decimal(t), (v, t)
        else:
            assert Decimal(t) in (Decimal(repr(float(v))), Decimal(float(v))), (v, t, rows)
        assert pd.isna(id_) if i == "" else int(id_) == int(i), (id_, i)


def _is_written(v, t):
    """Whether the reopened value v is the numeral t: a Decimal or int of it, a double whose text or value it is."""
    if t == "":
        return pd.isna(v)
    if isinstance(v, Decimal):
        return v == Decimal(t)
    if isinstance(v, (int, np.integer)):
        return Decimal(int(v)) == Decimal(t)
    return Decimal(t) in (Decimal(repr(float(v))), Decimal(float(v)))


@given(texts=kinds.st.lists(kinds.st.tuples(WRITTEN_NUMERALS, IDS | WRITTEN_NUMERALS), min_size=1, max_size=30),
       fits=kinds.st.booleans())
def test_a_record_that_vouches_for_its_doubles_settles_only_the_columns_it_fits(tmp_path_factory, texts, fits):
    """Reference: each text as written, Python's Decimal of each numeral and
    int of each id. A data entry written by hand under a record that lists
    it as written with doubles' shortest texts: where the record fits the
    columns, the numerals it holds as texts reopen as those texts; a column
    it holds as int64 that the parse takes for doubles (ids beside a blank
    or a decimal, numerals no double spells) is not settled by the record,
    and reopens as the numbers written; where a column was renamed by hand,
    the record settles nothing, and every numeral reopens as written."""
    kinds_of = [["str", "str", "texts"] if fits else ["float64", "float64", "numbers"], ["int64", "int64", "numbers"]]
    meta = {"folio_uuid": "u", "step_list": [], "data_kinds": {
        "present_data.csv": kinds_of, "columns": {"present_data.csv": [{"name": "x" if fits else "y"}, {"name": "n"}]},
        "shortest_doubles": ["present_data.csv"]}}
    folder = tmp_path_factory.mktemp("vouched")
    write_file(folder / "v.kvt", meta, "x,n\n" + "".join(f"{t},{i}\n" for t, i in texts))
    m = WorksheetManager()
    assert m.load_folio(LocalFileConnConf(file_path=str(folder / "v.kvt"))).success
    df = m.folio.df
    assert len(df) == len(texts)
    for v, n, (t, i) in zip(df["x"], df["n"], texts):
        assert (pd.isna(v) if t == "" else v == t) if fits else _is_written(v, t), (v, t, texts)
        assert _is_written(n, i), (n, i, texts)


def test_the_look_at_an_entry_tells_the_same_of_its_bytes_and_its_file(tmp_path):
    """The look at a reopened entry's text in memory and in a file: the
    columns of numerals no double spells marked (a long decimal, an id past
    2**64), not those of short doubles' texts, with a quoted header field
    that holds a comma; a limited read, only as far as its records."""
    from korvantacore import host_file

    text = b'"a,b",x,y,z\nq,2.50000000000000000001,0.1,18446744073709551616\n"r,s",1.5,0.2,1\n'
    (tmp_path / "t.csv").write_bytes(text)
    told = ([False, True, False, True], True)
    assert host_file._LongNumerals(text).finish() == told
    assert host_file._LongNumerals(str(tmp_path / "t.csv")).finish() == told
    assert host_file._LongNumerals(b"x\n1\n2.50000000000000000001\n", records=1).finish() == ([False], False)


@pytest.mark.parametrize("edit", ["record one entry short", "data one column fewer", "columns reordered"])
def test_a_record_that_no_longer_fits_applies_by_name(tmp_path, core_log, edit):
    frame = pd.DataFrame({"t": ["NA", "x", None], "m": [Decimal("1.10"), None, Decimal("-2")], "n": [1, 2, 3]})
    path = str(tmp_path / "k.kvt")
    m = WorksheetManager()
    m.folio.load_df(frame)
    assert m.save_folio(LocalFileConnConf(file_path=path)).success
    _, meta, csv = read_archive(path)
    kinds = meta["data_kinds"]["present_data.csv"]
    present = frame
    if edit == "record one entry short":
        meta["data_kinds"]["present_data.csv"] = kinds[:2]
        meta["data_kinds"]["columns"]["present_data.csv"] = meta["data_kinds"]["columns"]["present_data.csv"][:2]
    elif edit == "data one column fewer":
        present = frame[["t", "m"]]
    else:
        present = frame[["n", "m", "t"]]
    write_file(path, meta, present.to_csv(index=False))
    opened = WorksheetManager()
    assert opened.load_folio(LocalFileConnConf(file_path=path)).success
    df = opened.folio.df
    assert list(df["t"].fillna("blank")) == ["NA", "x", "blank"]
    assert [repr(v) for v in df["m"].dropna()] == ["Decimal('1.10')", "Decimal('-2')"]
    assert list(df.columns) == list(present.columns)
    warned = {
        "record one entry short": ["Worksheet file: column n has no saved kind; the column opens as read"],
        "data one column fewer": ["Worksheet file: the saved kind of column n matches no column of the data; "
                                  "it is ignored"],
        "columns reordered": [],
    }[edit]
    assert warnings_of(core_log) == warned


def test_a_record_without_names_that_does_not_fit_is_ignored_with_a_warning(tmp_path, core_log):
    df = opened_edited(tmp_path, "t,n\nNA,1\n", [["str", "str", "texts"]])
    assert df["t"].isna().all()
    assert warnings_of(core_log) == [
        "Worksheet file: the saved kinds of a data entry are for 1 columns and the data holds 2; they are ignored"]


@pytest.mark.parametrize("route", ["frame", "header-only file", "filter that kept nothing", "sample of none"])
def test_a_frame_of_columns_and_no_rows_reopens_with_its_columns(tmp_path, route):
    from korvantacore.steps import StepParam as P

    frame = pd.DataFrame({"id": pd.Series([], dtype="int64"), "name": pd.Series([], dtype="str"),
                          "at": pd.Series([], dtype="datetime64[ns]"), "c": pd.Series([], dtype="category")})
    m = WorksheetManager()
    conf = {}
    if route == "frame":
        m.folio.load_df(frame)
    elif route == "header-only file":
        (tmp_path / "h.csv").write_text("id,name,at,c\n")
        assert m.load(LocalFileConnConf(file_path=str(tmp_path / "h.csv"))).success
        frame = m.folio.df.copy()
    elif route == "filter that kept nothing":
        m.folio.load_df(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}))
        step = Step(StepType.RUN_FILTER, step_params={P.FILTER_EXPRESSION: "id > 5"})
        assert m.run_step_list([step])[0].success
        frame = m.folio.df.copy()
    else:
        m.folio.load_df(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}))
        frame = m.folio.df.head(0)
        conf = {"sampling_method": "TOP", "sample_size": 0}
    path = str(tmp_path / "empty.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path, **conf)).success
    assert "present_data.csv" not in read_archive(path)[0]  # no data entry for no rows
    opened = WorksheetManager()
    assert opened.load_folio(LocalFileConnConf(file_path=path)).success
    got = opened.folio.df
    assert list(got.columns) == list(frame.columns) and len(got) == 0
    if route != "filter that kept nothing":  # the data as loaded had no rows either
        assert list(opened.folio.original_df.columns) == list(frame.columns) and not opened.folio.keep_original_df
    assert [str(t) for t in opened.folio.df.dtypes] == [str(t) for t in frame.dtypes]


# ---------------------------------------------------------------- records edited by hand or by another program

def opened_edited(tmp_path, present, kinds):
    """The frame of a file holding `present` with the record `kinds` for it."""
    path = tmp_path / "edited.kvt"
    write_file(path, {"folio_uuid": "u", "step_list": [], "data_kinds": {"present_data.csv": kinds}}, present)
    m = WorksheetManager()
    result = m.load_folio(LocalFileConnConf(file_path=str(path)))
    assert result.success, result.msg
    return m.folio.df


def warnings_of(core_log):
    """The warnings of the worksheet file's data entries."""
    return [r.getMessage() for r in core_log.at(logging.WARNING) if r.getMessage().startswith("Worksheet file:")]


NOT_HELD = "Worksheet file: the saved kind {} of column {} does not hold its values; the column opens as read"


# a kind is applied only where it holds every value; else the column opens as the CSV reads it
@pytest.mark.parametrize("present, kind, values, dtype", [
    ("x\n300\n5\n", ["int8", "int64", "numbers"], [300, 5], "int64"),
    ("x\n-1\n5\n", ["uint8", "int64", "numbers"], [-1, 5], "int64"),
    ("x\n300\n0\n", ["bool", "int64", "numbers"], [300, 0], "int64"),
    ("x\n2\n0\n", ["bool", "bool", "truths"], [2, 0], "int64"),
    ("x\n300\n1\n", ["Int8", "int64", "numbers"], [300, 1], "int64"),
    ("x\n0.1234567\n1\n", ["float16", "float64", "numbers"], [0.1234567, 1], "float64"),
    ("d\n2024-01-01 00:00:00.123456789\n", ["datetime64[s]", "datetime64[ns]", "dates"],
     [pd.Timestamp("2024-01-01 00:00:00.123456789")], "datetime64[ns]"),
    ("s\n0 days 00:00:00.001\n", ["timedelta64[ns]", "timedelta64[s]", "durations"], ["0 days 00:00:00.001"],
     "str"),
], ids=["int8", "uint8", "bool of numbers", "bool of truths", "Int8", "float16", "seconds", "duration seconds"])
def test_a_saved_kind_that_does_not_hold_the_values_is_not_applied(tmp_path, core_log, present, kind, values, dtype):
    df = opened_edited(tmp_path, present, [kind])
    column = df.columns[0]
    assert str(df[column].dtype) == dtype and same_digits(df[column], values), list(df[column])
    named = kind[0] if kind[2] != "durations" else kind[1]
    assert NOT_HELD.format(named, column) in warnings_of(core_log)


@pytest.mark.parametrize("present, kind, dtype", [
    ("x\n5\n-3\n", ["int8", "int64", "numbers"], "int8"),
    ("x\n0.1\n65500.0\n", ["float16", "float64", "numbers"], "float16"),
    ("d\n2024-01-01 00:00:01\n", ["datetime64[s]", "datetime64[ns]", "dates"], "datetime64[s]"),
], ids=["int8", "float16", "seconds"])
def test_a_saved_kind_that_holds_the_values_is_applied(tmp_path, core_log, present, kind, dtype):
    df = opened_edited(tmp_path, present, [kind])
    assert str(df[df.columns[0]].dtype) == dtype and not warnings_of(core_log)


# rows of empty texts that are no rows of the column are ignored; a blank stays a blank
@pytest.mark.parametrize("rows, values", [
    ([2**70], ["a", None, "b"]), ([-10**12], ["a", None, "b"]), (["a"], ["a", None, "b"]),
    ([-1], ["a", None, "b"]), ([True], ["a", None, "b"]), ("rows", ["a", None, "b"]),
    ([1, "a"], ["a", "", "b"]),
], ids=["past int64", "far negative", "a text", "minus one", "a truth", "not a list", "one good row"])
def test_damaged_rows_of_empty_texts_are_ignored_with_a_warning(tmp_path, core_log, rows, values):
    df = opened_edited(tmp_path, "t,n\na,1\n,2\nb,3\n",
                       [["str", "str", "texts", rows], ["int64", "int64", "numbers"]])
    assert list(df["t"].fillna("blank")) == [v if v is not None else "blank" for v in values]
    assert ("Worksheet file: the saved rows of empty texts of column t hold entries that are no rows; "
            "they are ignored") in warnings_of(core_log)


def test_texts_read_as_written_keep_their_words_and_mixed_columns_too(tmp_path):
    df = opened_edited(tmp_path, "t,m\nNA,NA\n,5\n,\nnull,x\n",
                       [["str", "str", "texts", [2]], ["object", "object", "other", [1]]])
    assert list(df["t"].fillna("blank")) == ["NA", "blank", "", "null"]
    assert list(df["m"].fillna("blank")) == ["NA", "5", "blank", "x"]


# ---------------------------------------------------------------- zones only by their key

OPENED = []


def _note_opens(event, args):
    if event == "open" and OPENED and args and isinstance(args[0], (str, bytes)):
        OPENED.append(str(args[0]))


sys.addaudithook(_note_opens)


@pytest.fixture
def planted_zone(tmp_path):
    """A zone file beside the worksheet (Tokyo's rules, +09:00) and a record of the files opened meanwhile."""
    zone = tmp_path / "zone"
    zone.write_bytes(Path("/usr/share/zoneinfo/Asia/Tokyo").read_bytes())
    OPENED[:] = ["watching"]
    yield str(zone)
    OPENED.clear()


@pytest.mark.parametrize("saved, plain", [
    ("datetime64[ns, dateutil/{}]", "datetime64[ns, UTC]"),
    ("datetime64[ns, UTC]", "datetime64[ns, dateutil/{}]"),
    ("datetime64[ns, {}]", "datetime64[ns, UTC]"),
    ("timestamp[ns, tz={}][pyarrow]", "datetime64[ns, UTC]"),
    ("datetime64[ns, ../../../../../../..{}]", "datetime64[ns, UTC]"),
    ("Sparse[datetime64[ns, dateutil/{}], NaT]", "datetime64[ns, UTC]"),
    ("dictionary<values=timestamp[ns, tz={}], indices=int32, ordered=0>[pyarrow]", "datetime64[ns, UTC]"),
], ids=["dateutil path", "plain kind", "path", "arrow path", "climbing key", "inside another kind", "dictionary"])
def test_a_zone_named_by_a_path_is_never_read(tmp_path, planted_zone, core_log, saved, plain):
    saved, plain = saved.format(planted_zone), plain.format(planted_zone)
    df = opened_edited(tmp_path, "d,n\n2024-01-31 10:30:00+00:00,1\n,2\n", [[saved, plain, "dates"], ["int64", "int64", "numbers"]])
    assert planted_zone not in OPENED
    assert [str(v) for v in df["d"].dropna()] == ["2024-01-31 10:30:00+00:00"]
    bad = saved if planted_zone in saved else plain
    assert (f"Worksheet file: the zone in the saved kind {bad} of column d is no time-zone key; the kind is ignored"
            in warnings_of(core_log))


ZONE_IGNORED = "Worksheet file: the zone in the saved kind {} of column d is no time-zone key; the kind is ignored"
NO_KIND = "Worksheet file: the saved kind {} of column d is no kind's name; the kind is ignored"


# kinds the file's record spells wrongly: the column opens as the CSV reads it, with a warning
@pytest.mark.parametrize("kind, warning", [
    # a fixed offset Arrow does not read (it reads "+09:00")
    (["timestamp[ns, tz=UTC+09:00][pyarrow]", "datetime64[ns, UTC]", "dates"],
     ZONE_IGNORED.format("timestamp[ns, tz=UTC+09:00][pyarrow]")),
    (["dictionary<values=timestamp[ns, tz=UTC+09:00], indices=int32, ordered=0>[pyarrow]", "datetime64[ns, UTC]",
      "dates"], ZONE_IGNORED.format("dictionary<values=timestamp[ns, tz=UTC+09:00], indices=int32, ordered=0>[pyarrow]")),
    # a lone surrogate, which no kind's name holds (the warning shows it escaped)
    (["datetime64[ns, Asia/Tokyo\udcff]", "datetime64[ns, UTC]", "dates"],
     NO_KIND.format("datetime64[ns, Asia/Tokyo\\udcff]")),
    (["datetime64[ns, UTC]", "datetime64[ns, UTC\udcff]", "dates"], NO_KIND.format("datetime64[ns, UTC\\udcff]")),
    (["str\udcff", "datetime64[ns, UTC]", "dates"], NO_KIND.format("str\\udcff")),
], ids=["arrow offset with UTC", "dictionary of it", "surrogate in the zone", "surrogate in the plain kind",
        "surrogate in the kind"])
def test_a_misspelt_kind_is_ignored_with_a_warning(tmp_path, core_log, kind, warning):
    df = opened_edited(tmp_path, "d,n\n2024-01-31 10:30:00+00:00,1\n,2\n", [kind, ["int64", "int64", "numbers"]])
    assert [str(v) for v in df["d"].dropna()] == ["2024-01-31 10:30:00+00:00"] and list(df["n"]) == [1, 2]
    assert warning in warnings_of(core_log), warnings_of(core_log)


@pytest.mark.parametrize("saved, shown", [
    ("datetime64[ns, Asia/Tokyo]", "2024-01-31 19:30:00+09:00"),
    ("datetime64[us, UTC+09:00]", "2024-01-31 19:30:00+09:00"),
    ("timestamp[ns, tz=+09:00][pyarrow]", "2024-01-31 19:30:00+09:00"),
], ids=["key", "fixed offset", "arrow offset"])
def test_a_zone_named_by_its_key_is_applied(tmp_path, core_log, saved, shown):
    df = opened_edited(tmp_path, "d,n\n2024-01-31 10:30:00+00:00,1\n,2\n",
                       [[saved, "datetime64[ns, UTC]", "dates"], ["int64", "int64", "numbers"]])
    assert str(df["d"].dtype) == saved and str(df["d"][0]) == shown and not warnings_of(core_log)


# ---------------------------------------------------------------- the file across releases
#
# A file this build writes is read right by the release before, whose reader
# of the kinds record is kept here as the rules it follows: a data entry's
# record is used only where it is a list of one entry per column, each of 3
# items (saved dtype, plain dtype, form) or 4 (and the rows of empty texts);
# any other record is dropped whole, and the data then reads as a CSV load
# reads it (zip codes as whole numbers, money as floats, dates as texts).

def release_before_fits(kinds, columns):
    return (isinstance(kinds, list) and len(kinds) == columns
            and all(isinstance(k, list) and 3 <= len(k) <= 4 and all(isinstance(t, str) for t in k[:3])
                    and (len(k) == 3 or all(isinstance(r, int) for r in k[3])) for k in kinds))


def value_of(text, saved, form):
    """A cell's value as the release before makes it from its text and its column's kind."""
    if form == "texts":
        return text
    if form == "decimals":
        return Decimal(text)
    if form == "truths":
        return {"True": True, "False": False}[text]
    if form == "dates":
        zone = saved.partition(", ")[2].rstrip("]")
        return pd.Timestamp(text).tz_convert(zone) if zone else pd.Timestamp(text)
    if saved.startswith("float"):
        return np.dtype(saved).type(text)
    return int(text) if text.lstrip("-").isdigit() else float(text)


def read_by_the_release_before(path):
    """{column: (saved dtype, values)} of the present data of the worksheet file
    at `path` as the release before reads it, or None where it drops the record."""
    _, meta, csv = read_archive(path)
    header, *rows = list(__import__("csv").reader(csv["present_data.csv"].splitlines()))
    kinds = meta.get("data_kinds", {}).get("present_data.csv")
    if not release_before_fits(kinds, len(header)):
        return None
    read = {}
    for i, (name, kind) in enumerate(zip(header, kinds)):
        empty_texts = set(kind[3]) if len(kind) == 4 else set()
        read[name] = (kind[0], [None if row[i] == "" and r not in empty_texts else value_of(row[i], kind[0], kind[2])
                                for r, row in enumerate(rows)])
    return read


def saved_by_earlier_builds():
    """The frame the files of tests/desk/saved/ hold: zip codes, money past a double's digits, ids past
    2**53, dates and zoned dates, float32, nullable truths and a category, each column beside a blank."""
    return pd.DataFrame({
        "zip": pd.Series(["00501", None, "", "02134"], dtype="str"),
        "amount": pd.Series([Decimal("19.99"), None, Decimal("-0.10"), Decimal("1234567890123456789.01")],
                            dtype=object),
        "id": pd.Series([9007199254740993, None, 18446744073709551, 1], dtype="Int64"),
        "day": pd.to_datetime(["2024-01-31 10:30:00", None, "2023-12-01 00:00:00", "2024-02-29 23:59:00"]),
        "at": pd.to_datetime(["2024-01-31 10:30:00", None, "2023-07-01 08:00:00", "2024-03-31 02:30:00"]).tz_localize(
            "Europe/Paris", nonexistent="shift_forward"),
        "ratio": pd.Series([1.5, None, 0.1, 65504.0], dtype="float32"),
        "paid": pd.Series([True, None, False, True], dtype="boolean"),
        "region": pd.Series(["north", None, "south", "north"], dtype="category"),
    })


def python_values(column):
    return [None if pd.isna(v) else v for v in column.astype(object)]


@pytest.mark.parametrize("set_name, kind", FILE_CASES, ids=[f"{s}-{k}" for s, k in FILE_CASES])
def test_the_release_before_takes_the_record_of_every_kind(tmp_path, set_name, kind):
    column = FILE_SETS[set_name][kind]
    m = WorksheetManager()
    m.folio.load_df(pd.DataFrame({column.name: column, "n": range(len(column))}))
    path = tmp_path / "k.kvt"
    assert m.save_folio(LocalFileConnConf(file_path=str(path))).success
    record = read_archive(path)[1]["data_kinds"]
    assert all(release_before_fits(record[entry], 2) for entry in ("original_data.csv", "present_data.csv"))
    assert [f["name"] for f in record["columns"]["present_data.csv"]] == [column.name, "n"]


def test_a_file_saved_now_reads_in_the_release_before_in_its_kinds(tmp_path):
    frame = saved_by_earlier_builds()
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = tmp_path / "now.kvt"
    assert m.save_folio(LocalFileConnConf(file_path=str(path))).success
    read = read_by_the_release_before(path)
    assert read is not None
    for name in frame.columns:
        assert read[name] == (str(frame[name].dtype), python_values(frame[name])), name


@pytest.mark.parametrize("name", ["kinds-without-names.kvt", "kinds-with-names.kvt"])
def test_files_saved_by_earlier_builds_reopen_unchanged(name):
    m = WorksheetManager()
    result = m.load_folio(LocalFileConnConf(file_path=str(Path(__file__).parent / "saved" / name)))
    assert result.success, result.msg
    want = saved_by_earlier_builds()
    for got in (m.folio.df, m.folio.original_df):
        assert list(got.columns) == list(want.columns)
        for c in want.columns:
            assert str(got[c].dtype) == str(want[c].dtype), c
            assert python_values(got[c]) == python_values(want[c]), c
        assert list(got["region"].cat.categories) == ["north", "south"]


# ---------------------------------------------------------------- Arrow timestamps written natively

ARROW_ZONES = [None, "UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "+05:30"]


@kinds.examples(60)
@given(data=kinds.st.data())
def test_arrow_timestamps_are_pandas_own_text_and_reopen_as_they_were(tmp_path_factory, data):
    """Reference: pandas' to_csv of the Arrow column, and the column itself
    after the reopen; every unit and zone, years 1 to 9999 (local mean time
    offsets included), blanks."""
    unit = data.draw(kinds.st.sampled_from(["ns", "us", "ms", "s"]), label="unit")
    zone = data.draw(kinds.st.sampled_from(ARROW_ZONES), label="zone")
    values = data.draw(kinds.st.lists(kinds.st.one_of(kinds.st.none(), kinds.stamps(unit, zone if zone != "+05:30"
                                                                                      else "Asia/Kolkata")),
                                      min_size=1, max_size=8), label="values")
    dictionary = data.draw(kinds.st.booleans(), label="dictionary")
    instants = [None if v is None else v.tz_convert("UTC").tz_localize(None) if v.tz else v for v in values]
    naive = pa.array(pd.Series(instants, dtype=f"datetime64[{unit}]").to_numpy(), pa.timestamp(unit))
    stamps = naive.cast(pa.timestamp(unit, tz=zone))  # Arrow counts from 1970 in UTC
    column = pd.Series(pd.arrays.ArrowExtensionArray(stamps.dictionary_encode() if dictionary else stamps), name="d")
    frame = pd.DataFrame({"d": column, "n": range(len(column))})
    m = WorksheetManager()
    m.folio.load_df(frame)
    folder = tmp_path_factory.mktemp("arrow stamps")
    path = str(folder / "k.kvt")
    assert m.save_folio(LocalFileConnConf(file_path=path)).success
    plain = frame.assign(d=pd.Series(pd.arrays.ArrowExtensionArray(stamps)))  # pandas' text of the values
    with zipfile.ZipFile(path) as z:
        assert z.read("present_data.csv").decode() == plain.to_csv(index=False)
    assert m.export_to_csv(str(folder / "k.csv")).success
    assert (folder / "k.csv").read_text() == plain.to_csv(index=False)
    again = WorksheetManager()
    assert again.load(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_series_equal(again.folio.df["d"], column, check_exact=True)
