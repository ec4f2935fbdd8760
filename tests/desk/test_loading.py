"""Local loads: files with each sampling method, other file kinds, in-memory
frames, worksheet files; the LOAD step and the activity entries."""
import logging
import re
from pathlib import Path

import pandas as pd
import pytest

from korvantacore.folio import ActivityState
from korvantacore.foliodesk import WorksheetManager
from korvantacore.steps import StepParam, StepType
from korvantacore.wire_base import InMemoryConnConf, LocalFileConnConf, PostgresqlConnConf, WorkerFileConnConf

DONE = re.compile(r"^(.*) completed in [0-9.]+ seconds$")


@pytest.fixture
def numbers_csv(tmp_path):
    path = tmp_path / "numbers.csv"
    # Rows of one width: the reader sizes its bottom block from the average row.
    pd.DataFrame({"n": range(1000, 1100), "code": [f"c{i:03d}" for i in range(100)]}).to_csv(path, index=False)
    return path


@pytest.mark.parametrize(
    "method, size, rows",
    [("TOP", 10, list(range(1000, 1010))), ("bottom", 5, list(range(1095, 1100))),
     ("ALL", 10, list(range(1000, 1100))), (None, None, list(range(1000, 1100)))],
)
def test_csv_sampling(manager, numbers_csv, method, size, rows):
    conf = LocalFileConnConf(file_path=str(numbers_csv), sampling_method=method, sample_size=size)
    result = manager.load(conf)
    assert result.success and list(manager.folio.df["n"]) == rows
    step = manager.folio.step_list[-1]
    assert step.step_type is StepType.LOAD and step.step_params == {StepParam.CONN_CONF: conf}
    assert DONE.match(result.msg).group(1) == f"Loading local file {numbers_csv}"
    entry = manager.folio.activity_log_list[-1]
    assert (entry.activity_state, entry.activity_text) == (ActivityState.SUCCESSFUL, result.msg)
    pd.testing.assert_frame_equal(manager.folio.original_df, manager.folio.df)


@pytest.mark.parametrize("method", ["ALL", "TOP", None])
def test_skipped_lines_are_told(manager, tmp_path, core_log, method):
    path = tmp_path / "bad.csv"
    path.write_text("a,b\n1,2\n3,4,5\n6\n")
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10))
    assert result.success and manager.folio.df["a"].tolist() == [1, 6]
    assert re.fullmatch(rf"Loading local file {re.escape(str(path))} completed in [0-9.]+ seconds\. "
                        r"1 malformed line skipped \(line 3\); 1 short row padded with blanks \(b: 1; line 4\)",
                        result.msg)
    assert manager.folio.activity_log_list[-1].activity_text == result.msg
    warned = [r.getMessage() for r in core_log.at(logging.WARNING)]
    assert warned == [f"1 malformed line skipped (line 3) reading {path}",
                      f"1 short row padded with blanks (b: 1; line 4) reading {path}"]


# What the load did to the file's text, told after the time taken.
VALUE_NOTES = pytest.mark.parametrize(
    "text, note",
    [
        ("country,n\nNA,1\nDE,2\n,3\n", "1 value read as blank from a missing-value word (country: 1)"),
        ("amount,amount\n1,2\n", "1 repeated header renamed (amount → amount.1)"),
        ("country,amount,amount\nnull,1,2\nNone,3,4,5\nn/a,6,7\n",
         "1 malformed line skipped (line 3); 2 values read as blank from missing-value words (country: 2); "
         "1 repeated header renamed (amount → amount.1)"),
        ("country,n\nDE,1\n,2\n", None),
        ("zip,n\n00501,1\n02134,2\n10001,3\n", "2 numbers read without their leading zeros (zip: 2; lines 2, 3)"),
        ("code,n\n00501,1\nA1,2\n0.5,3\n", None),  # zeros kept in texts; 0.5 has none to drop
        ("a,b,c\n1\n2,3\n4,5,6\n", "2 short rows padded with blanks (b: 1, c: 2; lines 2, 3)"),
        ("a,b,c\n1,,\n2,3,\n", None),  # empty fields are no padding
        ("id,phone,city\n1,0044123\n2,-007,NA\n",
         "1 value read as blank from a missing-value word (city: 1); 2 numbers read without their leading zeros "
         "(phone: 2; lines 2, 3); 1 short row padded with blanks (city: 1; line 2)"),
        ("x,y\n1,007,NA\n2,3,4\n",
         "the first field of each row, one more than the header names, is read as row names into `index`; 1 value "
         "read as blank from a missing-value word (y: 1); 1 number read without its leading zeros (x: 1; line 2)"),
    ],
    ids=["word", "repeated-header", "all-three", "empty-field-only", "leading-zeros", "zeros-kept", "short-rows",
         "empty-fields", "zeros-padding-and-words", "row-names"],
)


@VALUE_NOTES
@pytest.mark.parametrize("method", ["ALL", "TOP", None])
def test_the_load_message_tells_values_changed(manager, tmp_path, core_log, text, note, method):
    path = tmp_path / "world.csv"
    path.write_text(text)
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10))
    assert result.success
    told = re.fullmatch(rf"Loading local file {re.escape(str(path))} completed in [0-9.]+ seconds(?:\. (.*))?",
                        result.msg).group(1)
    assert told == note and manager.folio.activity_log_list[-1].activity_text == result.msg
    warned = [r.getMessage() for r in core_log.at(logging.WARNING)]
    values = note.split("; ", 1)[1] if note and "malformed" in note else note
    assert warned[-1:] == ([f"{values} reading {path}"] if note else [])


@VALUE_NOTES
@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_a_dask_load_tells_what_the_pandas_load_tells(tmp_path, core_log, text, note, method):
    dask = pytest.importorskip("dask")  # the dask extra's

    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import EngConf

    path = tmp_path / "world.csv"
    path.write_text(text)
    conf = dict(file_path=str(path), sampling_method=method, sample_size=10)
    on_pandas, on_dask = WorksheetManager(), WorksheetManager()
    want = on_pandas.load(LocalFileConnConf(**conf))
    with dask.config.set(scheduler="sync"):
        got = on_dask.load(LocalFileConnConf(**conf), node_eng_conf=EngConf(eng_type="DASK", npartitions=2))
        frame = on_dask.folio.df
        parts = frame.npartitions
        pd.testing.assert_frame_equal(frame.compute(), on_pandas.folio.df)
    assert got.success and hasattr(frame, "__dask_graph__") and 1 <= parts <= 2
    told = re.fullmatch(rf"Loading local file {re.escape(str(path))} completed in [0-9.]+ seconds(?:\. (.*))?",
                        got.msg).group(1)
    placed = f"Loaded as a Dask frame of {parts} partition{'s' if parts > 1 else ''}"
    assert told == (f"{note}. {placed}" if note else placed)
    assert on_dask.folio.activity_log_list[-1].activity_text == got.msg
    assert on_dask.folio.step_list[-1].step_params[StepParam.NODE_ENG_CONF].eng_type.name == "DASK"
    warned = [r.getMessage() for r in core_log.at(logging.WARNING)]
    assert warned[: len(warned) // 2] == warned[len(warned) // 2:]  # the same warnings on both engines


@pytest.mark.parametrize(
    "data, encoding",
    [(b"\xef\xbb\xbf" + '"amount, usd",qty\n1,2,3\n4,5\n'.encode(), None),
     ('"amount, usd",qty\n1,2,3\n4,5\n'.encode("utf-16"), None),
     ('"amount, usd",qty\n1,2,3\n4,5\n'.encode("utf-16-be"), "utf-16-be")],
    ids=["utf-8-mark", "utf-16-found", "utf-16-be-named"],
)
@pytest.mark.parametrize("method", ["ALL", "TOP", "RANDOM", None])
def test_marked_and_utf16_files_skip_the_long_row(manager, tmp_path, data, encoding, method):
    path = tmp_path / "export.csv"
    path.write_bytes(data)
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10),
                          encoding=encoding)
    assert result.success and manager.folio.df.to_dict("list") == {"amount, usd": [4], "qty": [5]}
    assert result.msg.endswith(" 1 malformed line skipped" + ("" if method == "RANDOM" else " (line 2)"))


def test_utf16_bottom_rows(manager, tmp_path):
    path = tmp_path / "unicode.csv"
    path.write_bytes(("id,name\n" + "".join(f"{i},näme {i}\n" for i in range(1, 3001))).encode("utf-16"))
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method="BOTTOM", sample_size=20),
                          encoding=None)
    df = manager.folio.df
    assert result.success and list(df["id"]) == list(range(3001 - len(df), 3001)) and len(df) >= 18
    assert (df["name"] == "näme " + df["id"].astype(str)).all()


@pytest.mark.parametrize(
    "text, line",
    [('a,b\n1,2\n"\n' + "1,2\n" * 1000, 3), ("a,b\n" + "1,2\n" * 3000 + '3,"4\n' + "5,6\n" * 20, 3002)],
    ids=["near-the-top", "in-the-bottom-rows"],
)
@pytest.mark.parametrize("encoding", ["utf-8", None], ids=["named", "detected"])
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_a_quote_left_open_fails_the_load(manager, tmp_path, text, line, encoding, method):
    """Named by the line where the quote opened, on every route, with the encoding named or
    detected."""
    path = tmp_path / "open.csv"
    path.write_text(text)
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10),
                          encoding=encoding)
    if method == "TOP" and line > 10 and encoding:  # the rows read end before the quote
        assert result.success and len(manager.folio.df) == 10
        return
    assert not result.success and manager.folio.step_list == []
    assert result.msg.endswith(f"ParserError occurred: The quote opened on line {line} is never closed: the file "
                               "ends inside a quoted field")


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_the_bottom_rows_name_the_files_line(manager, tmp_path, encoding):
    path = tmp_path / "bad.csv"
    path.write_bytes(("a,b\r\n" + "1,2\r\n" * 15 + "3,4,5\r\n" + "6,7\r\n" * 3).encode(encoding))
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method="BOTTOM", sample_size=10),
                          encoding=encoding)
    assert not result.success
    assert result.msg.endswith("Expected 2 fields in line 17, saw 3\n")


@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM", None])
def test_a_trailing_separator_shifts_no_column(manager, tmp_path, method):
    path = tmp_path / "orders.csv"
    path.write_text("order_id,units,price\n101,3,2.50,\n102,4,1.25,\n103,5,1.00,\n")
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10))
    df = manager.folio.df
    assert result.success and "malformed" not in result.msg
    assert df.to_dict("list") == {"order_id": [101, 102, 103], "units": [3, 4, 5], "price": [2.5, 1.25, 1.0]}
    assert type(df.index) is pd.RangeIndex
    out = tmp_path / "out.csv"
    assert manager.export_to_csv(str(out)).success
    assert out.read_text() == "order_id,units,price\n101,3,2.5\n102,4,1.25\n103,5,1.0\n"


def test_random_sample(manager, numbers_csv):
    conf = LocalFileConnConf(file_path=str(numbers_csv), sampling_method="RANDOM", sample_size=20)
    assert manager.load(conf).success
    df = manager.folio.df
    assert len(df) == 20 and df["n"].is_unique and set(df["n"]) <= set(range(1000, 1100))
    assert (df["code"] == "c" + (df["n"] - 1000).astype(str).str.zfill(3)).all()


@pytest.mark.parametrize("suffix", [".xlsx", ".json", ".pickle", ".part"])
def test_other_kinds(manager, tmp_path, sales, suffix):
    path = tmp_path / f"sales{suffix}"
    {".xlsx": lambda p: sales.to_excel(p, index=False), ".json": sales.to_json, ".pickle": sales.to_pickle,
     ".part": lambda p: sales.to_csv(p, index=False)}[suffix](path)
    # Sampling and encoding play no part outside CSV.
    conf = LocalFileConnConf(file_path=str(path), sampling_method="TOP", sample_size=2)
    assert manager.load(conf, encoding="no-such-codec" if suffix != ".part" else "utf-8").success
    expected = sales.head(2) if suffix == ".part" else sales
    pd.testing.assert_frame_equal(manager.folio.df, expected, check_dtype=False)


@pytest.mark.parametrize("conf, kwargs, hint", [
    (LocalFileConnConf, {"encoding": "latin-1"}, "a load's encoding is named in load(..., encoding=...)"),
    (LocalFileConnConf, {"estimated_row_count": 10}, "it is named in load(..., estimated_row_count=...)"),
    (LocalFileConnConf, {"file_pth": "x.csv"}, "did you mean 'file_path'?"),
    (WorkerFileConnConf, {"sample_sise": 3}, "did you mean 'sample_size'?"),
    (WorkerFileConnConf, {"zzz": 1}, "its fields: conn_type, sample_size_app, folio_name, uuid, file_path, "
                                     "sampling_method, sample_size"),
])
def test_a_keyword_no_field_takes_is_refused_naming_where_it_belongs(conf, kwargs, hint):
    with pytest.raises(TypeError) as e:
        conf(file_path="f.csv", **kwargs)
    assert str(e.value) == f"{conf.__name__}() got an unexpected keyword argument {next(iter(kwargs))!r}; {hint}"


def test_a_saved_configuration_keeps_ignoring_keys_of_other_releases():
    from korvantacore.wire_base import ConnConfFactory

    conf = ConnConfFactory.create_or_get({"conn_type": "HOST_FILE", "file_path": "f.csv", "added_later": 1})
    assert isinstance(conf, LocalFileConnConf) and conf.file_path == "f.csv"


def test_home_folder_mark(manager, sales):
    home = Path.home()
    sales.to_csv(home / "sales.csv", index=False)
    conf = LocalFileConnConf(file_path="~/sales.csv")
    assert manager.load(conf).success
    assert conf.file_path == f"{home}/sales.csv" and manager.folio.step_list[0].step_params[StepParam.CONN_CONF] is conf


# Every path a user gives reads a leading "~" as the home folder, as a local load does.
HOME_ROUTES = {
    "save_folio": lambda m, p: m.save_folio(LocalFileConnConf(file_path=p)),
    "save_folio_to_local_path": lambda m, p: m.save_folio_to_local_path(p),
    "export_to_csv": lambda m, p: m.export_to_csv(p),
    "export_to_json": lambda m, p: m.export_to_json(p),
    "export_to_xl": lambda m, p: m.export_to_xl(p),
}


@pytest.mark.parametrize("route, name", [("save_folio", "w.kvt"), ("save_folio_to_local_path", "w.kvt"),
                                         ("export_to_csv", "x.csv"), ("export_to_json", "x.json"),
                                         ("export_to_xl", "x.xlsx")])
def test_every_route_reads_the_home_folder_mark(loaded, tmp_path, monkeypatch, route, name):
    monkeypatch.chdir(tmp_path)
    (Path.home() / "out").mkdir(exist_ok=True)
    result = HOME_ROUTES[route](loaded, f"~/out/{name}")
    assert result.success, result.msg
    assert (Path.home() / "out" / name).is_file() and not (tmp_path / "~").exists()
    # what was written there loads back from the same text
    again = WorksheetManager()
    assert again.load(LocalFileConnConf(file_path=f"~/out/{name}")).success
    assert len(again.folio.df) == len(loaded.folio.df) and not (tmp_path / "~").exists()
    if name.endswith(".kvt"):
        assert WorksheetManager().load_folio(LocalFileConnConf(file_path=f"~/out/{name}")).success


def test_failed_local_loads(manager, tmp_path, core_log):
    upper = tmp_path / "DATA.CSV"
    upper.write_text("a\n1\n")
    result = manager.load(LocalFileConnConf(file_path=str(upper)))
    assert not result.success and result.msg.startswith(
        f"Error while loading file: {str(upper)!r} ends in none of the endings that load: .csv and .part (CSV text, or "
        "a folder of CSV files), .xlsx, .json and .pickle, compared exactly; named with the ending in lower case (.csv) "
        "it loads\n\nNotImplementedError occurred: File type not supported yet. ")
    missing = manager.load(LocalFileConnConf(file_path=str(tmp_path / "gone.csv")))
    assert missing.status == "error" and manager.folio.step_list == []
    assert [e.activity_text for e in manager.folio.activity_log_list] == [
        f"Loading local file {upper}. {result.msg}", f"Loading local file {tmp_path / 'gone.csv'}. {missing.msg}"]
    assert [r.getMessage() for r in core_log.at(logging.ERROR)] == ["Error while loading file"] * 2
    assert all(e.activity_state is ActivityState.ERROR for e in manager.folio.activity_log_list)


def out_of_memory(*args, **kwargs):
    raise MemoryError


def fails_at_call(n, real):
    """`real`, whose n-th call (from 1) runs out of memory."""
    calls = []

    def call(*args, **kwargs):
        calls.append(None)
        if len(calls) == n:
            raise MemoryError
        return real(*args, **kwargs)
    return call


# Where memory runs out: in the read, and again in the failure's own handling
# (the traceback it formats, the line it logs), or once the frame is placed.
FILE_FAILED = "Error while loading file\n\nMemoryError occurred: "


@pytest.mark.parametrize(
    "kind, short_of_memory, failed",
    [
        ("csv", [("korvantacore.host_file", "LocalFile.load_csv"), ("traceback", "format_exc")], FILE_FAILED),
        ("csv", [("korvantacore.host_file", "LocalFile.load_csv"), ("logging", "Logger.error")], FILE_FAILED),
        ("csv", [("korvantacore.foliodesk", "WorksheetManager.add_sys_log_loading_success")], FILE_FAILED),
        ("json", [("korvantacore.host_file", "LocalFile._load_non_csv_noted"), ("traceback", "format_exc")],
         FILE_FAILED),
        ("kvt", [("korvantacore.folio", "Worksheet.create_from_dict"), ("traceback", "format_exc")],
         "Could not load Worksheet\n\nMemoryError occurred: "),
        # the worksheet's own copy of the frame, made after the manager's
        ("memory", [("pandas", "DataFrame.copy", 2)], "Error while loading the data frame\n\nMemoryError occurred: "),
    ],
    ids=["csv-traceback", "csv-log", "csv-placed", "json-traceback", "kvt-traceback", "memory-copy"],
)
def test_a_load_short_of_memory_fails_and_leaves_the_manager_as_it_was(loaded, tmp_path, monkeypatch, kind,
                                                                         short_of_memory, failed):
    import importlib

    sales = loaded.folio.df.copy()
    path = tmp_path / f"other.{kind}"
    if kind == "kvt":
        other = type(loaded)()
        assert other.load(InMemoryConnConf(df=sales.head(2))).success
        assert other.save_folio(LocalFileConnConf(file_path=str(path))).success
        conf = LocalFileConnConf(file_path=str(path))
    elif kind == "memory":
        conf = InMemoryConnConf(df=sales.head(2))
    else:
        sales.head(2).to_csv(path, index=False) if kind == "csv" else sales.head(2).to_json(path)
        conf = LocalFileConnConf(file_path=str(path), sampling_method="ALL")
    folio = loaded.folio
    before = [folio.df, folio.original_df, *folio.step_list]
    entries = len(folio.activity_log_list)
    for module, name, *nth in short_of_memory:
        owner = importlib.import_module(module)
        *classes, name = name.split(".")
        for cls in classes:
            owner = getattr(owner, cls)
        monkeypatch.setattr(owner, name, fails_at_call(nth[0], getattr(owner, name)) if nth else out_of_memory)
    result = loaded.load(conf)
    monkeypatch.undo()
    assert not result.success and result.msg.startswith(failed), result.msg
    after = [folio.df, folio.original_df, *folio.step_list]
    assert loaded.folio is folio and len(after) == len(before) and all(a is b for a, b in zip(after, before))
    assert [e.activity_state for e in folio.activity_log_list[entries:]] == [ActivityState.ERROR]
    assert loaded.load(conf).success and len(loaded.folio.df) == 2


def test_in_memory(manager, sales):
    conf = InMemoryConnConf(df=sales)
    result = manager.load(conf)
    assert result.success and manager.folio.df.equals(sales)
    assert DONE.match(result.msg).group(1) == "Loading in-memory data frame"
    assert manager.folio.step_list[0].step_params[StepParam.CONN_CONF] is conf


def test_in_memory_dask_frame_is_named(manager, sales):
    dd = pytest.importorskip("dask.dataframe")  # the dask extra's

    result = manager.load(InMemoryConnConf(df=dd.from_pandas(sales, npartitions=3)))
    assert re.fullmatch(r"Loading in-memory data frame completed in [0-9.]+ seconds\. "
                        r"Loaded as a Dask frame of 3 partitions", result.msg)


@pytest.mark.parametrize(
    "conf, desc",
    [(None, "?"), (WorkerFileConnConf(file_path="/home/ubuntu/x.kvt"), "/home/ubuntu/x.kvt"),
     (PostgresqlConnConf(host="db", database="shop"), "PostgreSQL shop on db:5432")],
)
def test_sources_that_need_a_worker(manager, conf, desc):
    with pytest.raises(SystemError, match=re.escape(f"Need a Worker for connection: {desc}")):
        manager.load(conf)
    assert manager.folio.step_list == [] and manager.folio.activity_log_list == []


def test_argument_checks(manager, numbers_csv):
    conf = LocalFileConnConf(file_path=str(numbers_csv))
    with pytest.raises(TypeError, match="encoding"):
        manager.load(conf, encoding=b"utf-8")
    with pytest.raises(TypeError, match="estimated_row_count"):
        manager.load(conf, estimated_row_count="10")
    assert manager.folio.step_list == []


def test_worksheet_file_replaces_the_worksheet(loaded, tmp_path):
    path = str(tmp_path / "tab.kvt")
    assert loaded.save_folio(LocalFileConnConf(file_path=path)).success
    other = type(loaded)()
    result = other.load(LocalFileConnConf(file_path=path))
    assert result.success and re.match(r"^Worksheet load completed in [0-9.]+ seconds$", result.msg)
    assert other.folio.folio_uuid == loaded.folio.folio_uuid
    assert [s.step_type for s in other.folio.step_list] == [StepType.LOAD]
    assert other.folio.activity_log_list[-1].activity_text == result.msg
    broken = tmp_path / "broken.kvt"
    broken.write_text("not a zip")
    failed = other.load(LocalFileConnConf(file_path=str(broken)))
    assert failed.msg.startswith("Could not load Worksheet")
    assert other.folio.activity_log_list[-1].activity_text == failed.msg


@pytest.fixture
def latin_1(tmp_path):
    """The same rows as a latin-1 file, a ".part" file and a folder of two files."""
    frame = pd.DataFrame({"name": [f"José {i}" for i in range(40)], "city": ["São Paulo", "Köln"] * 20})
    frame.to_csv(tmp_path / "people.csv", index=False, encoding="latin-1")
    frame.to_csv(tmp_path / "people.part", index=False, encoding="latin-1")
    (tmp_path / "folder.csv").mkdir()
    for half, rows in (("a", frame[:20]), ("b", frame[20:])):
        rows.to_csv(tmp_path / "folder.csv" / f"{half}.csv", index=False, encoding="latin-1")
    return tmp_path, frame


# BOTTOM and RANDOM sampling read with replacement characters: they do not fail.
@pytest.mark.parametrize("name", ["people.csv", "people.part", "folder.csv"])
@pytest.mark.parametrize("method", ["TOP", "ALL", None])
def test_text_in_another_encoding_names_the_way_to_load_it(manager, latin_1, name, method):
    folder, frame = latin_1
    conf = LocalFileConnConf(file_path=str(folder / name), sampling_method=method, sample_size=10)
    failed = manager.load(conf)
    assert not failed.success
    assert failed.msg.startswith(
        "Error while loading file: it is not utf-8 text; load(..., encoding=None) finds the file's encoding, "
        'or name it (e.g. encoding="latin-1")\n\nTextDecodeError occurred: ')
    named = manager.load(conf.model_copy(), encoding="latin-1")
    assert named.success, named.msg
    assert set(manager.folio.df["city"]) <= {"São Paulo", "Köln"} and manager.folio.df["name"].str.startswith("José").all()
    # found: no byte says which single-byte encoding it is; any reads each byte as a letter
    found = manager.load(conf.model_copy(), encoding=None)
    assert found.success, found.msg
    df = manager.folio.df
    assert df["city"].str.fullmatch("S.o Paulo|K.ln").all() and df["name"].str.fullmatch(r"Jos. \d+").all()


def test_an_encoding_found_that_does_not_read_the_file(manager, latin_1, monkeypatch):
    from korvantacore.host_file import LocalFile

    monkeypatch.setattr(LocalFile, "_detect_encoding_from_path", lambda self, file_path: "ascii")
    failed = manager.load(LocalFileConnConf(file_path=str(latin_1[0] / "people.csv")), encoding=None)
    assert failed.msg.startswith('Error while loading file: it is not ascii text, the encoding found for it; '
                                 'name its encoding, e.g. encoding="latin-1"\n\nTextDecodeError occurred: ')


@pytest.mark.parametrize("encoding", [None, "utf-8"])
def test_a_stray_line_of_another_encoding_is_named_with_the_ways_to_load_it(manager, tmp_path, encoding):
    path = tmp_path / "names.csv"
    lines = ["name,n"] + [f"Jürgen Groß,{i}" for i in range(200)]
    data = "\n".join(lines).encode() + b"\n"
    path.write_bytes(data.replace("Jürgen Groß,99\n".encode(), "Zoë Brontë,99\n".encode("latin-1")))
    failed = manager.load(LocalFileConnConf(file_path=str(path), sampling_method="ALL"), encoding=encoding)
    assert failed.msg == (
        "Error while loading file: a few of its lines are not utf-8 text, the rest is; save them as utf-8, "
        "or sample it with BOTTOM or RANDOM, which read their bytes as \ufffd\n\nTextDecodeError occurred: "
        f"{str(path)!r}: line 101 is not UTF-8 text (byte 0xeb); the rest of the file is")
    sampled = manager.load(LocalFileConnConf(file_path=str(path), sampling_method="BOTTOM", sample_size=500),
                           encoding="utf-8")
    assert sampled.success and manager.folio.df["name"][99] == "Zo\ufffd Bront\ufffd"


@pytest.mark.parametrize("text,hint", [
    ("a;b;c\n1;2;3\n4;5;6\n", "the header holds ';' and no ','; this load reads commas"),
    ("a\tb\n1\t2\n", "the header holds tabs and no ','; this load reads commas"),
    ("a|b\n1|2\n", "the header holds '|' and no ','; this load reads commas"),
])
@pytest.mark.parametrize("method", ["ALL", "TOP", None])
def test_a_file_of_another_separator_is_told(manager, tmp_path, text, hint, method):
    path = tmp_path / "semi.csv"
    path.write_text(text)
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10))
    assert result.success and result.msg.endswith(f" seconds. {hint}"), result.msg


@pytest.mark.parametrize("name, data, told", [
    ("rows.CSV", b"a,b\n1,2\n", "{path!r} ends in none of the endings that load: .csv and .part (CSV text, or a folder "
     "of CSV files), .xlsx, .json and .pickle, compared exactly; named with the ending in lower case (.csv) it loads"),
    ("rows.csv.gz", b"\x1f\x8b\x08\x00", "{path!r} ends in none of the endings that load: .csv and .part (CSV text, or "
     "a folder of CSV files), .xlsx, .json and .pickle, compared exactly; unpack it first and load the file it holds"),
    ("empty.csv", b"", "{path!r} is empty: it holds no header and no rows"),
    ("prices.csv", b"datum;preis\n05.03.2024;2,50\n", "{path!r}: the header holds ';' and no ',', but its rows hold "
     "',' (line 2): the loads read ',' between fields, which splits each row where a file separated by ';' writes a "
     "decimal or thousands comma ('2,50', '1,200'); save it with ',' between fields, or with '.' as the decimal mark "
     "and no thousands separator, and load it again"),
    ("statement.csv", b"Account statement 2024\nDate,Description,Amount\n2024-01-02,Coffee,3.50\n",
     "{path!r}: every data row holds more fields than the first line, which the loads read as the header: it holds 1 "
     "field ('Account statement 2024'), the rows 3; where a title or a line of counts stands above the header, "
     "remove it, and where the header is short of names, add them, then load it again"),
], ids=["upper-case-ending", "gzip-ending", "empty", "decimal-commas-beside-semicolons", "title-line"])
@pytest.mark.parametrize("method", ["ALL", "BOTTOM", None])
def test_a_file_the_load_cannot_read_is_told_why(manager, tmp_path, name, data, told, method):
    path = tmp_path / name
    path.write_bytes(data)
    result = manager.load(LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=10))
    assert result.status == "error" and result.msg.startswith(
        f"Error while loading file: {told.format(path=str(path))}\n"), result.msg
    assert manager.folio.step_list == []


def test_a_file_of_one_column_is_told_nothing(manager, tmp_path):
    path = tmp_path / "one.csv"
    path.write_text("amount (USD; net)\n1\n")
    result = manager.load(LocalFileConnConf(file_path=str(path)))
    assert result.success and DONE.match(result.msg)


def _xlsx(path):
    pd.DataFrame({"a": [1, 2]}).to_excel(path, index=False)


@pytest.mark.parametrize("make,told", [
    (lambda p: p.mkdir() or (p / "rows.json").write_text("{}"),
     "{path!r} is a folder; a folder is read as the CSV files it holds when its name ends in .csv or .part"),
    (lambda p: p.mkdir() or (p / "a.csv").write_text("a\n1\n"),
     "{path!r} is a folder; a folder is read as the CSV files it holds when its name ends in .csv or .part"),
])
def test_a_folder_without_a_csv_name_is_told_what_it_is(manager, tmp_path, make, told):
    path = tmp_path / "exports"
    make(path)
    result = manager.load(LocalFileConnConf(file_path=str(path)))
    assert result.status == "error" and result.msg.startswith(f"Error while loading file: {told.format(path=str(path))}\n")


# What the load tells of a file whose first bytes mark it as no CSV text.
NOT_CSV = {
    "xlsx": "a spreadsheet (.xlsx) or another zip archive, not CSV text; a spreadsheet loads under the ending .xlsx, "
            "another archive once unpacked",
    "xls": "an older spreadsheet (.xls) or another Office file, not CSV text; the loads read CSV text and .xlsx "
           "spreadsheets: write it out as one of those",
    "parquet": "a Parquet file, not CSV text; the loads read CSV text and .xlsx spreadsheets: write it out as one of "
               "those",
    "gzip": "a gzip archive, not CSV text; unpack it first and load the file it holds",
    "pdf": "a PDF document, not CSV text; a PDF holds no table to load",
}
OLE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def _write_kind(kind, path, rows, tail=b""):
    """The rows (id, name) as a file of `kind`, made by the library that writes it; the
    old Office and PDF files are their first bytes and `tail`."""
    import gzip

    text = "id,name\n" + "".join(f"{i},{n}\n" for i, n in rows)
    if kind == "gzip":
        path.write_bytes(gzip.compress(text.encode()))
    elif kind == "parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        pq.write_table(pa.table({"id": [i for i, _ in rows], "name": [n for _, n in rows]}), path)
    elif kind == "xlsx":
        import openpyxl

        book = openpyxl.Workbook()
        for row in [("id", "name"), *rows]:
            book.active.append(row)
        book.save(path)
    elif kind == "xls":
        path.write_bytes(OLE + tail)
    else:
        path.write_bytes(b"%PDF-1.4\n" + text.encode() + tail)


@pytest.mark.parametrize("name,kind", [("sheet.csv", "xlsx"), ("old.csv", "xls"), ("table.part", "parquet"),
                                       ("rows.csv", "gzip"), ("report.part", "pdf")])
@pytest.mark.parametrize("encoding", ["utf-8", None], ids=["named", "detected"])
def test_a_file_that_is_no_csv_text_is_told_what_it_is(manager, tmp_path, name, kind, encoding):
    path = tmp_path / name
    _write_kind(kind, path, [(1, "a"), (2, "b")], bytes(range(256)) * 4)
    result = manager.load(LocalFileConnConf(file_path=str(path)), encoding=encoding)
    assert result.status == "error" and result.msg.startswith(
        f"Error while loading file: {str(path)!r} is {NOT_CSV[kind]}\n"), result.msg


def test_a_csv_folder_without_csv_files_is_told_what_it_is(manager, tmp_path):
    path = tmp_path / "empty.csv"
    path.mkdir()
    (path / "rows.json").write_text("{}")
    result = manager.load(LocalFileConnConf(file_path=str(path)))
    assert result.status == "error" and result.msg.startswith(
        f"Error while loading file: {str(path)!r} is a folder that holds no CSV file\n")


from hypothesis import given, settings, strategies as st  # noqa: E402

# ids to 2**63 beside names in any script (no control character: a spreadsheet refuses them)
ROWS = st.lists(st.tuples(st.integers(-2**63, 2**63 - 1),
                          st.text(st.characters(exclude_categories=("Cc", "Cs"), exclude_characters=',"'),
                                  min_size=1, max_size=12)),
                min_size=1, max_size=30)


@pytest.mark.parametrize("kind", list(NOT_CSV))
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
@pytest.mark.parametrize("road", ["file", "folder"])
@settings(max_examples=5, deadline=None)
@given(rows=ROWS, tail=st.binary(max_size=300), encoding=st.sampled_from([None, "utf-8", "latin-1", "utf-16"]),
       beside=st.booleans())
def test_no_file_of_another_kind_loads_as_text(tmp_path_factory, kind, method, road, rows, tail, encoding, beside):
    """Whatever an encoding detector reads into its bytes, on every route: a file alone, or
    in a folder (beside a CSV file, which the load reads whole first or last)."""
    from korvantacore.foliodesk import WorksheetManager

    folder = tmp_path_factory.mktemp("kinds")
    target = path = folder / "rows.csv"
    if road == "folder":
        target = folder / "exports.csv"
        target.mkdir()
        path = target / "b.csv"
        if beside:
            (target / "a.csv").write_text("id,name\n" + "1,x\n" * 200, encoding=encoding or "utf-8")
    _write_kind(kind, path, rows, tail)
    manager = WorksheetManager()
    conf = LocalFileConnConf(file_path=str(target), sampling_method=method, sample_size=10_000)
    result = manager.load(conf, encoding=encoding)
    assert result.status == "error" and result.msg.startswith(
        f"Error while loading file: {str(path)!r} is {NOT_CSV[kind]}\n"), result.msg
    assert manager.folio.step_list == [] and manager.folio.df.empty
