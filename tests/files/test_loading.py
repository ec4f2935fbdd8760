"""Data-file loading: sampling settings, single files, folders and non-CSV files."""
import csv
import datetime as dt
import io
import json
import re
import warnings
from decimal import Decimal
from typing import NamedTuple

import pandas as pd
import pytest

from column_kinds import same_values
from korvantacore.exceptions import CsvShapeError
from korvantacore.sampling import SamplingSettings


def settings(method, worker=None, app=None):
    return SamplingSettings(sampling_method=method, sample_size_worker=worker, sample_size_app=app)


@pytest.fixture
def big_csv(tmp_path, write_rows):
    return write_rows(tmp_path / "big.csv", 20000)


@pytest.mark.parametrize(
    "worker, app, rows",
    [(5000, 300, 5000), (None, 300, 300), (None, None, 10000)],
)
def test_sample_size_precedence(lf, big_csv, worker, app, rows):
    df = lf.load_csv(big_csv, settings("TOP", worker, app), encoding="utf-8")
    assert list(df["id"]) == list(range(1, rows + 1))


def test_sample_size_must_be_integer(lf, big_csv):
    bad = SamplingSettings.model_construct(sampling_method="TOP", sample_size_worker=None, sample_size_app=2.5)
    with pytest.raises(TypeError, match="sample_size_app"):
        lf.load_csv(big_csv, bad, encoding="utf-8")


@pytest.mark.parametrize("method, rows", [("TOP", 10), ("ALL", 25)])
def test_top_and_all(lf, tmp_path, write_rows, method, rows):
    path = write_rows(tmp_path / "small.csv", 25)
    assert list(lf.load_csv(path, settings(method, app=10), "utf-8")["id"]) == list(range(1, rows + 1))


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("last_break", [True, False])
@pytest.mark.parametrize("quoted_break", [False, True])
@pytest.mark.parametrize("more", [-1, 0, 1, 10**6])
def test_top_of_about_the_whole_file(lf, tmp_path, end, last_break, quoted_break, more):
    """A sample of as many rows as the file holds, one fewer or one more (or more
    than the file holds bytes): the file's first rows as pandas reads the whole
    file, and with every row, the frame and notes (a skipped line, a blank, a
    number's dropped zeros) of ALL."""
    # with no blank (quoted_break), only the look at the file's bytes tells of the zeros
    rows = [f"{i},{'NA' if i == 3 and not quoted_break else '0049' if i == 7 else i * 7},n{i}" for i in range(40)]
    if quoted_break:
        rows[5] = f'5,35,"two{end}lines"'
    rows.insert(9, "9,63,n9,surplus")  # a malformed line, skipped and noted
    path = tmp_path / "rows.csv"
    path.write_bytes((end.join(["id,x,name"] + rows) + (end if last_break else "")).encode())
    size = 40 + more
    got = lf.load_csv(str(path), settings("TOP", app=size), "utf-8")
    notes = (lf.skipped_lines, lf.blank_words, lf.dropped_zeros)
    assert notes[2]
    expected = pd.read_csv(path, on_bad_lines="skip").head(size)
    pd.testing.assert_frame_equal(got, expected)
    if size >= 40:
        pd.testing.assert_frame_equal(got, lf.load_csv(str(path), settings("ALL"), "utf-8"))
        assert notes == (lf.skipped_lines, lf.blank_words, lf.dropped_zeros)


@pytest.mark.parametrize("shift", [0, 1, 2])
@pytest.mark.parametrize("more", [-1, 0])
def test_top_of_about_the_whole_file_counts_breaks_across_its_blocks(lf, tmp_path, shift, more):
    """A file of lines "7\\r\\n" over several MiB, its header one byte longer in
    turn: wherever the look at its bytes cuts them into parts and blocks, a
    \\r\\n lies across the cut in one of the files, and a sample of one row
    fewer than the file holds takes that many."""
    rows = 1_000_000
    path = tmp_path / "lines.csv"
    path.write_bytes(("x" * (1 + shift) + "\r\n" + "7\r\n" * rows).encode())
    got = lf.load_csv(str(path), settings("TOP", app=rows + more), "utf-8")
    assert len(got) == rows + more and got.iloc[:, 0].eq(7).all()


@pytest.mark.parametrize(
    "tail, more",
    [("", 0), ("", 1), ("9,1", 0), ("9,many", 0), ("9,1,2", 0), ('9,"open', 0)],
    ids=["as many", "one more", "a row past", "a text past", "a malformed line past", "a quote left open past"],
)
def test_top_of_nearly_the_whole_file_of_some_mib(lf, tmp_path, tail, more):
    """A file of some MiB whose lines a sample's rows fill, or all but the last:
    where they fill it, the frame and notes (a blank, a number's dropped zeros) of
    ALL; where a line is left, what it holds (a text under numbers, a value past
    the header's, a quote never closed) changes neither the sample's kinds nor
    its notes, as pandas reads that many rows."""
    rows = 300_000
    lines = [f"{i},{'NA' if i == 3 else '0049' if i == 7 else i % 97}" for i in range(rows)]
    path = tmp_path / "near.csv"
    path.write_text("\n".join(["id,x"] + lines + ([tail] if tail else [])) + "\n")
    got = lf.load_csv(str(path), settings("TOP", app=rows + more), "utf-8")
    notes = (lf.skipped_lines, lf.blank_words, lf.dropped_zeros)
    pd.testing.assert_frame_equal(got, pd.read_csv(path, nrows=rows))
    assert notes[1] and notes[2] and not notes[0]
    if not tail:
        pd.testing.assert_frame_equal(got, lf.load_csv(str(path), settings("ALL"), "utf-8"))
        assert notes == (lf.skipped_lines, lf.blank_words, lf.dropped_zeros)


@pytest.mark.parametrize("tail", ["", "9,1"], ids=["as many", "a row past"])
def test_top_of_nearly_the_whole_file_warns_what_its_read_warns_once(lf, tmp_path, monkeypatch, tail):
    """A warning of pandas' read (other than the notes the load takes) reaches
    the caller once, whether the file's read whole was the sample or was
    dropped for the sample's own read."""

    class ReadWarning(UserWarning):
        pass

    read_csv = pd.read_csv

    def warning_read_csv(*args, **kwargs):
        warnings.warn("read once", ReadWarning)
        return read_csv(*args, **kwargs)

    rows = 300_000
    path = tmp_path / "near.csv"
    lines = [f"{i},{'NA' if i == 3 else '0049' if i == 7 else i % 97}" for i in range(rows)]
    path.write_text("\n".join(["id,x"] + lines + ([tail] if tail else [])) + "\n")
    monkeypatch.setattr(pd, "read_csv", warning_read_csv)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = lf.load_csv(str(path), settings("TOP", app=rows), "utf-8")
    monkeypatch.undo()
    assert len(got) == rows
    assert [str(w.message) for w in caught if issubclass(w.category, ReadWarning)] == ["read once"]


def test_detects_encoding_only_when_none_given(lf, tmp_path, monkeypatch):
    path = tmp_path / "latin.csv"
    path.write_bytes("name,city\n".encode() + "José,Málaga\n".encode("latin-1") * 50)
    asked = []

    def detect(file_path):
        asked.append(file_path)
        return "latin-1"

    monkeypatch.setattr(lf, "_detect_encoding_from_path", detect, raising=False)
    df = lf.load_csv(str(path), settings("ALL"))
    assert asked == [str(path)] and df["name"][0] == "José"
    df = lf.load_csv(str(path), settings("ALL"), encoding="cp1252")
    assert asked == [str(path)] and df["city"][0] == "Málaga"


# A line with more fields than the header is skipped, as before, and now named.
JAN = "".join(f"{i},Jan 7, 2024\n" if i in (4, 11, 19, 32) else f"{i},2024-01-07\n" for i in range(1, 41))
MANY = "".join(f"{i},x,y\n" if i % 2 == 0 else f"{i},x\n" for i in range(1, 25))


def without_fast_parser(monkeypatch):
    """pandas' C parser fails on every call: only the tolerant one reads."""
    read_csv = pd.read_csv

    def python_only(*args, **kwargs):
        if kwargs.get("engine") == "c":
            raise ValueError("no fast parser here")
        return read_csv(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", python_only)


@pytest.mark.parametrize(
    "text, lines, note",
    [
        ("a,b\n1,2\n3,4,5\n6\n", [3], "1 malformed line skipped (line 3)"),
        ("n,day\n" + JAN, [5, 12, 20, 33], "4 malformed lines skipped (lines 5, 12, 20, 33)"),
        ("n,v\n" + MANY, list(range(3, 27, 2)),
         "12 malformed lines skipped (lines 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, …)"),
        ("a,b\n1,2\n", [], None),
    ],
    ids=["short-file", "unquoted-date", "capped", "clean"],
)
@pytest.mark.parametrize("method", ["ALL", "TOP"])
@pytest.mark.parametrize("fast_parser", [True, False], ids=["c", "python"])
def test_skipped_lines_are_named(lf, tmp_path, core_log, monkeypatch, text, lines, note, method, fast_parser):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    expected = pd.read_csv(path, on_bad_lines="skip")
    if not fast_parser:
        without_fast_parser(monkeypatch)
    df = lf.load_csv(str(path), settings(method, app=1000), "utf-8")
    pd.testing.assert_frame_equal(df, expected)
    assert lf.skipped_lines == [(str(path), n) for n in lines]
    assert lf.skipped_lines_text() == note
    warned = [m for level, m, _ in core_log.lines if level == "WARNING" and "malformed" in m]
    assert warned == ([f"{note} reading {path}"] if note else [])


def test_records_of_every_shape_across_the_scan_blocks(lf, tmp_path):
    # 300 KB: the scan's blocks end inside records of each shape
    shapes = ['{},"q,\n{}"\n', "{},x,{}\n", "0{}\n", "{},  {}\n", '"{}",x"{}"\n']
    text = "a,b\n" + "".join(shapes[i % 5].format(i, i) for i in range(30_000))
    path = tmp_path / "shapes.csv"
    path.write_text(text)
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    pd.testing.assert_frame_equal(df, pd.read_csv(path, on_bad_lines="skip"))
    # the lines an editor shows: each first shape's quoted line break counts
    assert lf.skipped_lines == [(str(path), text[:text.index(f"\n{i},x,")].count("\n") + 2)
                                for i in range(1, 30_000, 5)]
    assert lf.load_notes_text() == (
        "6000 malformed lines skipped (lines 4, 10, 16, 22, 28, 34, 40, 46, 52, 58, …); "
        "6000 numbers read without their leading zeros (a: 6000; lines 5, 11, 17, 23, 29, 35, 41, 47, 53, 59, …); "
        "6000 short rows padded with blanks (b: 6000; lines 5, 11, 17, 23, 29, 35, 41, 47, 53, 59, …)")


def test_skipped_lines_of_a_folder_name_their_files(lf, tmp_path):
    (tmp_path / "a.csv").write_text("a,b\n1,2\n3,4,5\n")
    (tmp_path / "b.csv").write_text("a,b\n9,10\n6,7,8\n11,12,13\n")
    df = lf.load_csv(str(tmp_path), settings("ALL"), "utf-8")
    assert sorted(df["a"]) == [1, 9]
    assert lf.skipped_lines_text() == "3 malformed lines skipped (a.csv: line 3; b.csv: lines 3, 4)"
    lf.load_csv(str(tmp_path / "a.csv"), settings("ALL"), "utf-8")  # each load starts afresh
    assert lf.skipped_lines_text() == "1 malformed line skipped (line 3)"


# Skipped lines where the scan meets them at the edges of the text and of its records.
NAN = float("nan")


@pytest.mark.parametrize(
    "text, kept, lines, note",
    [
        ("a,b\n1,2,3\n4\n5,6\n", {"a": [4, 5], "b": [NAN, 6]}, [2], "1 malformed line skipped (line 2); 1 short row padded with blanks (b: 1; line 3)"),
        ("a,b\n1\n2,3\n4,5,6", {"a": [1, 2], "b": [NAN, 3]}, [4], "1 malformed line skipped (line 4); 1 short row padded with blanks (b: 1; line 2)"),
        # the lines an editor shows, quoted line breaks counted
        ('a,b\n1,"x\ny",3\n4,5\n6,7,"p\nq"\n8\n', {"a": [4, 8], "b": [5, NAN]}, [2, 5],
         "2 malformed lines skipped (lines 2, 5); 1 short row padded with blanks (b: 1; line 7)"),
        ("a,b\r\n1,2,3\r\n4\r\n5,6\r\n7,8,9\r\n", {"a": [4, 5], "b": [NAN, 6]}, [2, 5],
         "2 malformed lines skipped (lines 2, 5); 1 short row padded with blanks (b: 1; line 3)"),
        ("\ufeffa,b\n1,2,3\n4\n5,6\n7,8,9", {"a": [4, 5], "b": [NAN, 6]}, [2, 5],
         "2 malformed lines skipped (lines 2, 5); 1 short row padded with blanks (b: 1; line 3)"),
        ("a,b,c\n007\n1,2,3,4\n 5,6\n08,,\n,\n9,9,9,9",
         {"a": [7, 5, 8, NAN], "b": [NAN, 6, NAN, NAN], "c": [NAN] * 4}, [3, 7],
         "2 malformed lines skipped (lines 3, 7); 2 numbers read without their leading zeros (a: 2; lines 2, 5); "
         "3 short rows padded with blanks (b: 1, c: 3; lines 2, 4, 6)"),
    ],
    ids=["first-row", "last-row-without-break", "quoted-breaks-in-long-rows", "crlf", "byte-order-mark",
         "zeros-and-spaces"],
)
@pytest.mark.parametrize("route", ["ALL", "TOP", "folder-ALL"])
def test_skipped_lines_at_the_edges(lf, tmp_path, monkeypatch, text, kept, lines, note, route):
    path = tmp_path / "edges.csv"
    path.write_bytes(text.encode())
    df = load_by_route(lf, monkeypatch, path, route, "utf-8")
    pd.testing.assert_frame_equal(df, pd.DataFrame(kept))
    if route.startswith("folder"):  # a folder's lines name their file
        note = re.sub(r"(\(|; )(lines? )", r"\1edges.csv: \2", note)
    assert lf.load_notes_text() == note
    assert lf.skipped_lines == [(str(path), n) for n in lines]


def test_skipped_lines_are_a_list_made_when_first_read(lf, tmp_path):
    """Hundreds of thousands of pairs cost as much as the read: they are made once asked for."""
    (tmp_path / "a.csv").write_text("a,b\n" + "1\n1,2,3\n" * 3000)
    (tmp_path / "b.csv").write_text("a,b\n1,2,3\n4,5\n")
    note = "3001 malformed lines skipped (a.csv: lines 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, …)"
    with pytest.raises(AttributeError, match="skipped_lines"):
        lf.skipped_lines  # noqa: B018 - nothing loaded yet
    lf.load_csv(str(tmp_path), settings("ALL"), "utf-8")
    assert lf.skipped_lines_text() == note
    first = lf.skipped_lines
    assert type(first) is list and lf.skipped_lines is first and vars(lf)["skipped_lines"] is first
    assert first == [(str(tmp_path / "a.csv"), n) for n in range(3, 6003, 2)] + [(str(tmp_path / "b.csv"), 2)]
    assert lf.skipped_lines_text() == note
    lf.skipped_lines = []  # a caller's own list is the one told
    assert lf.skipped_lines_text() is None
    lf.load_csv(str(tmp_path / "b.csv"), settings("ALL"), "utf-8")  # each load starts afresh
    assert lf.skipped_lines_text() == "1 malformed line skipped (line 2)"
    assert lf.skipped_lines == [(str(tmp_path / "b.csv"), 2)] and first[-1] == (str(tmp_path / "b.csv"), 2)


@pytest.mark.parametrize("main_road", [True, False], ids=["chunks", "every-nth"])
def test_random_samples_count_skipped_lines(lf, tmp_path, monkeypatch, main_road):
    path = tmp_path / "bad.csv"
    path.write_text("n,v\n" + "".join(f"{i},x,y\n" if i % 10 == 0 else f"{i},x\n" for i in range(1, 201)))
    if not main_road:  # a failed chunk plan falls back to the whole file
        monkeypatch.setattr(lf, "get_file_read_stats", lambda _, encoding=None: 1 / 0, raising=False)
    df = lf.load_csv(str(path), settings("RANDOM", app=500), "utf-8", estimated_row_count=200 if main_road else 0)
    skipped = lf.skipped_lines
    assert len(df) == 180 and len(skipped) == 20 and not set(df["n"]) & {n for n in range(10, 201, 10)}
    # the chunks' lines are cut from the file: their numbers are not the file's
    assert [n for _, n in skipped] == ([None] * 20 if main_road else list(range(11, 202, 10)))


# Data rows longer than the header: pandas would take the leading columns as
# the row index and shift every value one column over.
ORDERS = {"order_id": [101, 102, 103], "units": [3, 4, 5], "price": [2.5, 1.25, 1.0]}
LONG_ROWS = [
    ("order_id,units,price\n101,3,2.50,\n102,4,1.25,\n103,5,1.00,\n", ORDERS, []),
    ("order_id,units,price\n101,3,2.50,\n102,4,1.25\n103,5,1.00\n", ORDERS, []),
    ("n,units,price\n0,3,2.50,\n1,4,1.25,\n2,5,1.00,\n", {"n": [0, 1, 2], "units": [3, 4, 5],
                                                           "price": [2.5, 1.25, 1.0]}, []),
    ("order_id,units,price\n101,3,2.50\n102,4,1.25,\n103,5,1.00,,\n", ORDERS, []),
    ("order_id,units,price\n101,3,2.50,x\n102,4,1.25\n103,5,1.00\n",
     {"order_id": [102, 103], "units": [4, 5], "price": [1.25, 1.0]}, [2]),
    ("order_id,units,price\n101,3,2.50,\n102,4,1.25,oops\n103,5,1.00,\n",
     {"order_id": [101, 103], "units": [3, 5], "price": [2.5, 1.0]}, [3]),
    ('id,name,price\n1,"a,b",2.5,\n2,"c\nd",3,""\n3,"x ""y""",4,\n',
     {"id": [1, 2, 3], "name": ["a,b", "c\nd", 'x "y"'], "price": [2.5, 3.0, 4.0]}, []),
    ('id,name\n1,"a,b","z"\n2,"c",\n3,"d,e",\n', {"id": [2, 3], "name": ["c", "d,e"]}, [2]),
    ("a,b\r\n\r\n1,2,\r\n  \r\n3,4,\r\n5,6,7\r\n", {"a": [1, 3], "b": [2, 4]}, [6]),
]
LONG_IDS = ["trailing-separator", "first-row-only", "first-column-counts-from-0", "later-rows", "real-value-first", "real-value-later",
            "quoted", "quoted-real-value", "crlf-and-blank-lines"]


def _unshifted(df, expected):
    assert type(df.index) is pd.RangeIndex and list(df.index) == list(range(len(df)))
    assert df.to_dict("list") == expected


@pytest.mark.parametrize("text, expected, lines", LONG_ROWS, ids=LONG_IDS)
@pytest.mark.parametrize("route", ["ALL", "TOP", "ALL-python", "TOP-python", "RANDOM-chunks", "RANDOM-nth", "RANDOM-steps",
                                   "folder-ALL", "folder-TOP"])
def test_rows_longer_than_the_header_load_unshifted(lf, tmp_path, monkeypatch, text, expected, lines, route):
    """An empty trailing field is dropped; a row with a real value past the
    header's fields is skipped and named, as any malformed line."""
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "orders.csv"
    path.write_bytes(text.encode())
    method, _, how = route.partition("-")
    if how == "python":  # the fast parser fails: the tolerant one reads
        without_fast_parser(monkeypatch)
    if how == "nth":  # the chunk plan fails: the whole file
        monkeypatch.setattr(lf, "get_file_read_stats", lambda _, encoding=None: 1 / 0, raising=False)
    if how == "steps":  # the chunks' parse fails: every line (1000 rows / 1000 samples) of the file
        monkeypatch.setattr(pd, "read_table", lambda *a, **k: 1 / 0)
    target = folder if method == "folder" else path
    size = 10 if how == "TOP" or method == "TOP" else 1000
    df = lf.load_csv(str(target), settings(how if method == "folder" else method, app=size), "utf-8",
                     estimated_row_count={"chunks": 3, "steps": 1000}.get(how, 0))
    _unshifted(df, expected)
    numbers = [n for _, n in lf.skipped_lines]
    # the chunks' lines are cut from the file: their numbers are not the file's
    assert numbers == ([None] * len(lines) if how == "chunks" else lines)


@pytest.mark.parametrize("text, expected, lines", LONG_ROWS, ids=LONG_IDS)
def test_rows_longer_than_the_header_at_the_bottom(lf, tmp_path, text, expected, lines):
    """The bottom reader gives no option for malformed lines: a real value
    past the header's fields fails it, empty ones are dropped. A first row so
    long does not fail pandas' parse (it would take row labels from it): it is
    left out and named, as the other readers leave it out."""
    path = tmp_path / "orders.csv"
    path.write_bytes(text.encode())
    if lines and lines != [2]:  # line 2: the first data row of these files
        with pytest.raises(pd.errors.ParserError, match="1 row holds values past the header's [0-9]+ fields?$"):
            lf._load_bottom(str(path), "utf-8", 100, 1)
    else:
        _unshifted(lf._load_bottom(str(path), "utf-8", 100, 1), expected)
        assert [n for _, n in getattr(lf, "skipped_lines", [])] == lines


@pytest.mark.parametrize("text, expected, lines", LONG_ROWS, ids=LONG_IDS)
def test_rows_longer_than_the_header_in_the_preview(lf, tmp_path, text, expected, lines):
    path = tmp_path / "orders.csv"
    path.write_bytes(text.encode())
    _unshifted(lf.get_file_read_stats(str(path)).preview_df, expected)


@pytest.mark.parametrize("encoding", ["utf-8-sig", "cp1252", "utf-16"])
@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_rows_longer_than_the_header_in_other_encodings(lf, tmp_path, encoding, method):
    path = tmp_path / "orders.csv"
    path.write_bytes("city,n\nMálaga,1,\nNîmes,2,x\nZürich,3,\n".encode(encoding))
    df = lf.load_csv(str(path), settings(method, app=10), encoding)
    _unshifted(df, {"city": ["Málaga", "Zürich"], "n": [1, 3]})
    assert lf.skipped_lines == [(str(path), 3)]


# A small UTF-8 file is scanned before it is read; any other encoding is read
# first and scanned after: both ways give the same frame and the same notes.
@pytest.mark.parametrize("text", [
    "a,b\n1,2\n3,4,x\n5,6\n",
    "a,b\n1,2,x\n3,4\n5,6\n",
    "a,b\n1\n2,3,4\nNA,007\n5,\n",
    'a,b\n"1,5",2\n3,"4,x",y\n"q ""x""",9\n',
    "a,b\n1,2,\n3,4,5\n6,7,,\n",
    "a,b\n\n1,2\n\n3,4,5\n",
    "a,b\n1,2\n3,4,x\n\"5,6\n",
], ids=["extra", "first-row-extra", "short-words-zeros", "quoted", "trailing-empties", "blank-lines", "open-quote"])
def test_a_small_file_read_after_its_scan_as_read_before(lf, tmp_path, text):
    path = tmp_path / "orders.csv"
    path.write_bytes(text.encode("ascii"))
    seen = []
    for encoding in ("utf-8", "cp1252"):
        try:
            df = lf.load_csv(str(path), settings("ALL", app=100), encoding)
        except Exception as e:  # noqa: BLE001 - the failure itself is compared
            seen.append((type(e), str(e)))
            continue
        seen.append((df.to_dict("list"), df.dtypes.astype(str).tolist(), lf.skipped_lines_text(), lf.load_notes_text()))
    assert repr(seen[0]) == repr(seen[1])


@pytest.mark.parametrize("name", ["orders.csv", "orders.csv.bz2", "orders.ZIP", "orders.tar.gz", "orders.xz",
                                  "x::orders.csv", "o.gz::x.csv"])
def test_a_small_file_reads_as_pandas_reads_its_path(lf, tmp_path, name):
    """A small file is parsed from its bytes; one whose name asks pandas to unpack
    it gives what pandas' read of that path gives, its error included."""
    path = tmp_path / name
    path.write_bytes(b"a,b\n1,2\n3,4\n")

    def outcome(read):
        try:
            return read().to_dict("list")
        except Exception as e:  # noqa: BLE001 - the failure itself is compared
            return type(e), str(e)

    assert outcome(lambda: lf.load_csv(str(path), settings("ALL", app=100), "utf-8")) == outcome(
        lambda: pd.read_csv(str(path)))


def test_a_small_file_rewritten_between_loads_loads_as_it_is_now(lf, tmp_path):
    path = tmp_path / "orders.csv"
    texts = ["a,b\n1,2\n", "a,b\n3,\"4\n", "a,b\n5,6\n", "", "c,d\n7,8\n"]  # the second and the fourth fail
    seen = []
    for text in texts:
        path.write_text(text)
        try:
            seen.append(lf.load_csv(str(path), settings("ALL", app=100), "utf-8").to_dict("list"))
        except Exception as e:  # noqa: BLE001 - the failure itself is compared
            seen.append(type(e).__name__)
    assert seen == [{"a": [1], "b": [2]}, "ParserError", {"a": [5], "b": [6]}, "EmptyDataError", {"c": [7], "d": [8]}]


def test_every_nth_line_names_only_the_long_rows_it_takes(lf, tmp_path, monkeypatch):
    monkeypatch.setattr(pd, "read_table", lambda *a, **k: 1 / 0)  # the random reader falls back
    path = tmp_path / "orders.csv"
    path.write_text("a,b\n1,2,x\n3,4,\n5,6,\n7,8,y\n9,10\n11,12,\n")
    df = lf._load_random(str(path), "utf-8", 1000, 2000)  # lines 0, 2, 4, 6; 1 and 4 hold values past b
    _unshifted(df, {"a": [3, 11], "b": [4, 12]})
    assert lf.skipped_lines == [(str(path), 5)]


@pytest.mark.parametrize(
    "text, expected, lines",
    [
        # a lone carriage return ends each line
        ("a,b\r1,2,\r,3,x\r,4,\r", {"a": [1.0, float("nan")], "b": [2, 4]}, [3]),
        # a skipped line that begins with an empty field before a quoted line break
        ('a,b\n1,2,\n,"l\nm",x\n3,4,\n', {"a": [1, 3], "b": [2, 4]}, [3]),
    ],
    ids=["carriage-returns", "quoted-break-after-empty-field"],
)
def test_rows_the_parser_would_skip_wrongly(lf, tmp_path, text, expected, lines):
    path = tmp_path / "orders.csv"
    path.write_bytes(text.encode())
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    pd.testing.assert_frame_equal(df, pd.DataFrame(expected))
    assert [n for _, n in lf.skipped_lines] == lines


# R's write.table (and write.csv with its row names unnamed): a header of the
# column names, each row its quoted name first
R_TABLE = '"Pig","Evit","Cu","Weight"\n' + "".join(
    f'"{i}",{4600 + i // 3},"Evit{i % 2:03d}",{i % 5},{26.5 + i / 4}\n' for i in range(1, 301))


@pytest.mark.parametrize("route", ["ALL", "TOP", "BOTTOM", "RANDOM", "RANDOM-nth", "folder-ALL", "preview"])
def test_a_file_with_row_names_loads_as_pandas_reads_it(lf, tmp_path, monkeypatch, route):
    """Reference: pandas' own reading of the file, which takes the row names
    for its index: here a column of their own, no row skipped."""
    path = tmp_path / "dietox.csv"
    path.write_text(R_TABLE)
    theirs = pd.read_csv(path).reset_index()
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=1000, estimate=300)
    assert list(df.columns) == ["index", "Pig", "Evit", "Cu", "Weight"]
    if route.startswith("RANDOM"):
        df = df.sort_values("index").reset_index(drop=True)
    if route == "preview":
        theirs = theirs.head(len(df))
    pd.testing.assert_frame_equal(df, theirs)
    if route != "preview":
        assert lf.skipped_lines == []


def _csv_fields(rng):
    value = rng.choice(["", "1", "2.5", "x", "a,b", 'q"q', "l\nm", " s"])
    if any(c in value for c in ',"\n') or rng.random() < 0.1:
        return '"' + value.replace('"', '""') + '"'
    return value


@pytest.mark.parametrize("seed", range(2))
def test_long_rows_against_a_reading_of_the_records(lf, tmp_path, seed):
    """Seeded differential run: a load equals pandas reading the records that
    the interpreter's csv module finds, with empty fields past the header's
    dropped and records with values there left out (and counted); where
    every record has one field more, pandas' own reading of them, its row
    index as a column."""
    import csv
    import io
    import random

    rng = random.Random(seed)
    for case in range(150):
        width = rng.randint(1, 4)
        end = rng.choice(["\n", "\r\n"])
        lines = [",".join(f"h{i}" for i in range(width))]
        for _ in range(rng.randint(0, 8)):
            if rng.random() < 0.08:
                lines.append(rng.choice(["", "  "]))
                continue
            count = max(1, width + rng.choice([0, 0, 0, -1, 1, 1, 2]))
            values = [_csv_fields(rng) for _ in range(count)]
            if count > width and rng.random() < 0.6:
                values[width:] = [rng.choice(["", "", '""']) for _ in values[width:]]
            lines.append(",".join(values))
        text = end.join(lines) + end
        kept, left_out = [], 0
        records = [r for r in csv.reader(io.StringIO(text, newline="")) if r and (len(r) > 1 or r[0].strip() or not r[0])]
        for record in records[1:]:
            if len(record) > width and any(record[width:]):
                left_out += 1
            else:
                kept.append(record[:width])
        buffer = io.StringIO()
        row_names = not kept and left_out and all(len(r) == width + 1 for r in records[1:])
        # every record wider than the header, and those with values there left
        # out: refused, unless one empty field past it is a trailing separator's
        wide = [len(r) for r in records[1:] if len(r) > width]
        refused = (left_out and not row_names and len(wide) == len(records) - 1
                   and (not kept or min(wide) > width + 1))
        csv.writer(buffer, lineterminator="\n").writerows(records if row_names else [records[0]] + kept)
        expected = pd.read_csv(io.StringIO(buffer.getvalue()))
        if row_names:
            expected, left_out = expected.reset_index(), 0
        path = tmp_path / "fuzz.csv"
        path.write_bytes(text.encode())
        for method in ("ALL", "TOP"):
            if refused:
                with pytest.raises(CsvShapeError, match="every data row holds more fields than the first line"):
                    lf.load_csv(str(path), settings(method, app=100), "utf-8")
                continue
            df = lf.load_csv(str(path), settings(method, app=100), "utf-8")
            pd.testing.assert_frame_equal(df, expected, obj=f"case {case} {method} {text!r}")
            assert len(lf.skipped_lines) == left_out, (case, text)


def test_a_top_read_scans_no_further_than_its_rows(lf, tmp_path):
    path = tmp_path / "orders.csv"
    path.write_text("a,b\n1,2,\n" + "3,4,\n" * 50 + "5,6,oops\n")
    df = lf.load_csv(str(path), settings("TOP", app=20), "utf-8")
    assert len(df) == 20 and list(df.columns) == ["a", "b"] and lf.skipped_lines == []


@pytest.mark.parametrize("method", ["BOTTOM", "RANDOM"])
@pytest.mark.parametrize("given, handed", [(None, 1000), (0, 0), (777, 777)])
def test_row_estimate_handed_to_samplers(lf, rows_csv, monkeypatch, method, given, handed):
    calls = []
    reader = "_load_bottom" if method == "BOTTOM" else "_load_random"
    monkeypatch.setattr(lf, reader, lambda *args: calls.append(args) or pd.DataFrame(), raising=False)
    lf.load_csv(rows_csv, settings(method, app=50), "utf-8", given)
    assert calls == [(rows_csv, "utf-8", 50, handed)]


def test_bottom_and_random_of_a_file(lf, rows_csv):
    df = lf.load_csv(rows_csv, settings("BOTTOM", app=100), "utf-8", 0)
    assert list(df["id"]) == list(range(901, 1001))
    df = lf.load_csv(rows_csv, settings("RANDOM", app=100), "utf-8", 0)
    assert len(df) == 100 and df["id"].is_unique


@pytest.mark.parametrize(
    "method, error, message",
    [
        (None, AssertionError, "Auto sampling settings must be decided in advance"),
        ("Top", AttributeError, "Unknown sampling method Top"),
    ],
)
def test_single_file_method_errors(lf, rows_csv, method, error, message):
    with pytest.raises(error, match=message):
        lf.load_csv(rows_csv, settings(method), "utf-8")


# ---------------------------------------------------------------- folders


@pytest.fixture
def folder(tmp_path, write_rows):
    base = tmp_path / "parts"
    base.mkdir()
    for i, name in enumerate(["a.csv", "b.csv", "c.csv"]):
        path = base / name
        path.write_text("id,src\n" + "".join(f"{n},{name}\n" for n in range(i * 6000, (i + 1) * 6000)))
    (base / "notes.txt").write_text("id,src\n1,notes\n")
    (base / "DATA.CSV").write_text("id,src\n1,upper\n")
    return str(base)


@pytest.fixture
def opened(lf, monkeypatch):
    """The files each load reads, in order."""
    seen = []
    original = lf._load_csv

    def spy(**kwargs):
        seen.append(kwargs["file_path"].rsplit("/", 1)[-1])
        return original(**kwargs)

    monkeypatch.setattr(lf, "_load_csv", spy, raising=False)
    return seen


@pytest.mark.parametrize(
    "method, size, read, ids",
    [
        ("TOP", 10000, ["a.csv", "b.csv"], list(range(0, 10000))),
        ("TOP", 6000, ["a.csv", "b.csv"], list(range(0, 6000))),
        ("BOTTOM", 10000, ["c.csv", "b.csv"], list(range(8000, 18000))),
        ("ALL", 10, ["a.csv", "b.csv", "c.csv"], list(range(0, 18000))),
    ],
)
def test_folder_walks(lf, folder, opened, method, size, read, ids):
    df = lf.load_csv(folder, settings(method, worker=size if method != "ALL" else 18000), "utf-8")
    assert opened == read
    assert list(df["id"]) == ids
    if method == "TOP":
        assert list(df.index) == list(range(len(ids)))


def test_folder_random(lf, tmp_path, write_rows):
    base = tmp_path / "two"
    base.mkdir()
    write_rows(base / "x.csv", 100)
    write_rows(base / "y.csv", 100)
    df = lf.load_csv(str(base), settings("RANDOM", app=10000), "utf-8", 100)
    assert len(df) == 200 and list(df.index) == list(range(200))
    df = lf.load_csv(str(base), settings("RANDOM", app=50), "utf-8", 100)
    assert len(df) == 50 and list(df.index) == list(range(50))


def test_folder_encoding_from_largest_file(lf, folder, monkeypatch):
    measured = []
    original = lf._get_file_read_stats

    def spy(path):
        measured.append(path.rsplit("/", 1)[-1])
        return original(path)

    monkeypatch.setattr(lf, "_get_file_read_stats", spy, raising=False)
    lf.load_csv(folder, settings("TOP", app=5))
    assert measured == ["c.csv"]  # the largest file (five-digit ids)


@pytest.mark.parametrize(
    "method, error, message",
    [
        (None, AssertionError, "Auto sampling must be set in advance"),
        ("Top", AttributeError, "Unknown sampling method Top"),
    ],
)
def test_folder_method_errors(lf, folder, opened, method, error, message):
    with pytest.raises(error, match=message):
        lf.load_csv(folder, settings(method), "utf-8")
    assert opened == []


def test_folder_without_csv_files_fails(lf, tmp_path):
    (tmp_path / "only.txt").write_text("a\n1\n")
    with pytest.raises(ValueError):
        lf.load_csv(str(tmp_path), settings("ALL"), "utf-8")
    with pytest.raises(ValueError):
        lf.load_csv(str(tmp_path / "nothing"), settings("ALL"), "utf-8")
    with pytest.raises(FileNotFoundError):
        lf.load_csv(str(tmp_path / "missing.csv"), settings("ALL"), "utf-8")


@pytest.mark.parametrize(
    "call",
    [
        lambda lf: lf.load_csv(1, settings("ALL")),
        lambda lf: lf.load_csv("x.csv", settings("ALL"), b"utf-8"),
        lambda lf: lf.load_csv("x.csv", settings("ALL"), "utf-8", 1.5),
        lambda lf: lf._load_csv("x.csv", settings("ALL"), None, None),
        lambda lf: lf.load_non_csv(None),
    ],
)
def test_argument_types(lf, call):
    with pytest.raises(TypeError, match="argument '"):
        call(lf)


# ---------------------------------------------------------------- spreadsheet, JSON, pickle


def test_load_non_csv(tmp_path):
    from korvantacore.host_file import LocalFile

    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "ü", "z"]})
    frame.to_excel(tmp_path / "report.xlsx", index=False)
    frame.to_json(tmp_path / "rows.json")
    frame.to_pickle(tmp_path / "frame.pickle")
    for name in ("report.xlsx", "rows.json", "frame.pickle"):
        df = LocalFile.load_non_csv(str(tmp_path / name))
        assert df.to_dict("list") == frame.to_dict("list")
    for name in ("report.XLSX", "data.parquet"):
        with pytest.raises(NotImplementedError) as err:
            LocalFile.load_non_csv(name)
        assert str(err.value) == "File type not supported yet. " + name


def _workbook(path, rows, kinds=None):
    """A workbook as another program writes one: the rows in its first sheet,
    with `kinds` a "__Data_Types" sheet of (name, kind) rows."""
    from openpyxl import Workbook

    book = Workbook()
    sheet = book.active
    for row in rows:
        sheet.append(row)
    if kinds is not None:
        types = book.create_sheet("__Data_Types")
        for row in kinds:
            types.append(row)
    book.save(path)


# a spreadsheet's cells as written: texts stay texts (zeros, "NA", date-times
# and durations, as pandas' reader keeps them), truth values beside a blank
# stay truth values, the texts of numbers past a sheet number's 15 digits are
# those numbers; the row numbers of a prepared export are left out
@pytest.mark.parametrize("rows, kinds, want, dtypes", [
    ([("zip", "w", "paid"), ("01234", "NA", True), ("00501", "x", None), (None, None, False)], None,
     {"zip": ["01234", "00501", None], "w": ["NA", "x", None], "paid": [True, None, False]}, ["str", "str", "object"]),
    ([("id", "n"), ("9007199254740993", 1), (None, 2), ("123456789012345678901", 3)], None,
     {"id": [2**53 + 1, None, 123456789012345678901], "n": [1, 2, 3]}, ["object", "int64"]),
    ([("index", "id", "v"), (0, "9007199254740993", 0.5), (1, None, "inf")],
     [("index", "Integer"), ("id", "Integer"), ("v", "Float")],
     {"id": [2**53 + 1, None], "v": [0.5, float("inf")]}, ["Int64", "float64"]),
    # without the kinds sheet a first column named "index" is data
    ([("index", "a"), (0, "x"), (1, "y")], None, {"index": [0, 1], "a": ["x", "y"]}, ["int64", "str"]),
    ([("d", "t"), (None, None), (dt.datetime(2024, 1, 31, 10, 30), "2024-01-31 10:30:00.123456")], None,
     {"d": [None, pd.Timestamp("2024-01-31 10:30")], "t": [None, "2024-01-31 10:30:00.123456"]},
     ["datetime64[us]", "str"]),
    ([("a", None, "a"), (1, 2, 3)], None, {"a": [1], "Unnamed: 1": [2], "a.1": [3]}, ["int64"] * 3),
    ([("s",), (dt.timedelta(seconds=2),), ("1 days 00:00:00.000123",)], None,
     {"s": [dt.timedelta(seconds=2), "1 days 00:00:00.000123"]}, ["object"]),
    # what only looks like a date or a duration stays as written
    ([("d", "s"), ("2024-13-01 00:00:00", "99999999999 days 00:00:00"), (dt.datetime(2024, 1, 1), None)], None,
     {"d": ["2024-13-01 00:00:00", dt.datetime(2024, 1, 1)], "s": ["99999999999 days 00:00:00", None]},
     ["object", "str"]),
], ids=["texts and truths", "long ids", "prepared export", "index as data", "dates", "headers", "durations",
        "lookalikes"])
def test_a_spreadsheet_loads_its_cells_as_written(tmp_path, rows, kinds, want, dtypes):
    from korvantacore.host_file import LocalFile

    path = str(tmp_path / "book.xlsx")
    _workbook(path, rows, kinds)
    df = LocalFile.load_non_csv(path)
    assert list(df.columns) == list(want)
    for (label, values), dtype in zip(want.items(), dtypes):
        got = [None if pd.isna(v) else v for v in df[label]]
        assert got == values and str(df[label].dtype).startswith(dtype.split("[")[0]), (label, got, df[label].dtype)
        assert all(type(g) is not float or type(w) is float for g, w in zip(got, values) if w is not None)


# what a sheet number or date cell would round is written so that it loads back
@pytest.mark.parametrize("column", [
    pd.Series([0.1 + 0.2, 1 / 3, 5e-324, None]),
    pd.Series(pd.to_datetime(["2024-01-31 10:30:00.123456", None, "2000-01-01"], format="ISO8601")),
    pd.Series(pd.to_timedelta(["1 days 00:00:00.000123", None, "-1us"])),
], ids=["17-digit doubles", "microseconds", "durations"])
@pytest.mark.parametrize("prep", [True, False])
def test_a_spreadsheet_export_loads_back_every_digit(tmp_path, column, prep):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.host_file import LocalFile

    m = WorksheetManager()
    m.folio.df = pd.DataFrame({"x": column, "n": range(len(column))})
    path = str(tmp_path / "x.xlsx")
    assert m.export_to_xl(path, for_xl_prep=prep).success
    got = LocalFile.load_non_csv(path)["x"]
    assert [None if pd.isna(v) else v for v in got] == [None if pd.isna(v) else v for v in column]


def test_a_spreadsheet_of_dates_in_several_offsets_says_they_are_read_in_utc(tmp_path):
    """The export writes zoned date-times as their texts: in its workbook they
    come back as dates (in UTC where their offsets differ, which the notes
    say); in a user's own workbook such texts stay texts, as pandas reads them."""
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.host_file import LocalFile

    m = WorksheetManager()
    m.folio.df = pd.DataFrame({"z": pd.Series([pd.Timestamp("2024-01-01", tz="Europe/Paris"),
                                               pd.Timestamp("2024-07-01", tz="Asia/Kolkata")], dtype=object)})
    for prep in (True, False):
        path = str(tmp_path / f"z{prep}.xlsx")
        assert m.export_to_xl(path, for_xl_prep=prep).success
        df, told = LocalFile()._load_non_csv_noted(path)
        assert str(df["z"].dtype).endswith("UTC]") and told == "z: dates of several UTC offsets read in UTC"
        assert list(df["z"]) == [pd.Timestamp("2023-12-31 23:00", tz="UTC"),
                                 pd.Timestamp("2024-06-30 18:30", tz="UTC")]
    path = str(tmp_path / "own.xlsx")
    _workbook(path, [("z",), ("2024-01-01 00:00:00+01:00",), ("2024-07-01 00:00:00+02:00",)])
    df, told = LocalFile()._load_non_csv_noted(path)
    assert list(df["z"]) == list(pd.read_excel(path)["z"]) == ["2024-01-01 00:00:00+01:00",
                                                               "2024-07-01 00:00:00+02:00"]
    assert told is None


# Whole numbers stay numbers whatever their size (ids and barcodes of 12 or 13
# digits, in the layout pandas writes); where they could be the milliseconds an
# earlier release's JSON export wrote for dates, the note says how to read them so
@pytest.mark.parametrize("text, told", [
    ('{"d":{"0":1709596800000,"1":null,"2":-2208988800000}}', True),
    ('{"id":{"0":150377422259,"1":150377422260,"2":4006381333931}}', True),
    ('{"d":[1709596800000,null]}', False),
    ('{"d":{"0":1709596800000,"1":5}}', False),
    ('{"d":{"0":1709596800000,"1":4102444800000}}', False),
], ids=["export layout", "ids", "column lists", "a small count", "past 2099"])
def test_json_whole_numbers_stay_numbers(tmp_path, text, told):
    from korvantacore.host_file import LocalFile

    path = tmp_path / "rows.json"
    path.write_text(text)
    df, notes = LocalFile()._load_non_csv_noted(str(path))
    name = next(iter(json.loads(text)))
    values = json.loads(text)[name]
    values = list(values.values()) if isinstance(values, dict) else values
    assert [None if pd.isna(v) else v for v in df[name]] == values
    assert not str(df[name].dtype).startswith("datetime64")
    assert (notes or "").startswith(f"{name}: whole numbers kept as numbers") == told, notes


def test_json_dates_read_for_a_column_name_are_noted(tmp_path):
    """A file without a kinds record is read as pandas reads it, texts of a
    column named like a date as dates; the note names the column."""
    from korvantacore.host_file import LocalFile

    text = '{"created_at":{"0":"2020-01-01","1":null},"code":{"0":"2020-01-01","1":"x"}}'
    path = tmp_path / "rows.json"
    path.write_text(text)
    df, notes = LocalFile()._load_non_csv_noted(str(path))
    theirs = pd.read_json(io.StringIO(text))
    assert str(df["created_at"].dtype) == str(theirs["created_at"].dtype) and list(df["code"]) == ["2020-01-01", "x"]
    assert notes == "created_at: read as dates for the column's name, as pandas' JSON reader does"


def test_json_kinds_record_reads_dates_where_the_export_wrote_them(tmp_path):
    """The record the export writes first names each column's kind: dates come
    back as dates (1970-01-01 and dates before 1900 too, zoned ones in their
    zone), texts in a column named like a date stay texts; pandas' reader
    passes over the record."""
    from korvantacore.host_file import LocalFile

    text = ('{"d":{"__kinds__":["datetime64[ms]","datetime64[ms, Asia/Kolkata]","text","timedelta64[ns]"]},'
            '"d":{"0":0,"1":-2524521600000,"2":null},"z":{"0":0,"1":1,"2":2},'
            '"created_at":{"0":"2020-01-01","1":"12","2":null},"t":{"0":1500,"1":-1,"2":null}}')
    path = tmp_path / "rows.json"
    path.write_text(text)
    df, notes = LocalFile()._load_non_csv_noted(str(path))
    assert notes is None
    assert list(df["d"][:2]) == [pd.Timestamp("1970-01-01"), pd.Timestamp("1890-01-01")] and pd.isna(df["d"][2])
    assert list(df["z"]) == [pd.Timestamp("1970-01-01 05:30:00", tz="Asia/Kolkata") + pd.Timedelta(milliseconds=i)
                             for i in range(3)]
    assert list(df["created_at"][:2]) == ["2020-01-01", "12"] and pd.isna(df["created_at"][2])
    assert list(df["t"][:2]) == [pd.Timedelta(milliseconds=1500), pd.Timedelta(milliseconds=-1)]
    assert pd.read_json(io.StringIO(text)).columns.tolist() == ["d", "z", "created_at", "t"]


@pytest.mark.parametrize("text, want, dtype", [
    ('{"z":{"0":"01234","1":"12345","2":null}}', ["01234", "12345", None], "str"),
    ('{"t":{"0":true,"1":null,"2":false}}', [True, None, False], "object"),
    # numerals held as texts are read as numbers, as pandas' reader takes them
    ('{"m":{"0":"19.99","1":"1.10"}}', [19.99, 1.1], "float64"),
], ids=["zips", "truths with a blank", "money"])
def test_json_texts_and_truths_as_the_file_writes_them(tmp_path, text, want, dtype):
    from korvantacore.host_file import LocalFile

    path = tmp_path / "rows.json"
    path.write_text(text)
    df = LocalFile.load_non_csv(str(path))
    col = df[df.columns[0]]
    assert [None if pd.isna(v) else v for v in col] == want and str(col.dtype) == dtype
    assert all(type(v) is type(w) for v, w in zip(col, want) if w is not None)


# JSON files read exactly: whole numbers past 2**53 beside a blank, past int64
# and uint64, numerals held as long texts; the layouts pandas' reader takes.
@pytest.mark.parametrize("text, dtypes, columns", [
    ('{"x":{"0":9007199254740993,"1":null,"2":1}}', ["Int64"], [[2**53 + 1, None, 1]]),
    ('{"x":[9007199254740993,null,1]}', ["Int64"], [[2**53 + 1, None, 1]]),
    ('[{"x":9007199254740993,"t":"a"},{"x":null,"t":"b"}]', ["Int64", "str"], [[2**53 + 1, None], ["a", "b"]]),
    ('{"x":{"0":18446744073709551616,"1":null,"2":-9223372036854775809}}', ["object"],
     [[2**64, None, -(2**63) - 1]]),
    ('{"x":{"0":100000000000000000000000,"1":2}}', ["object"], [[10**23, 2]]),
    ('{"x":{"0":"9007199254740993","1":null}}', ["Int64"], [[2**53 + 1, None]]),
    ('{"x":{"0":"12345678901234567.89","1":null,"2":"-0.10"}}', ["object"],
     [[Decimal("12345678901234567.89"), None, Decimal("-0.10")]]),
    # pandas' own reading where it is exact: without a blank, within uint64, texts among texts
    ('{"x":{"0":9007199254740993,"1":1}}', ["int64"], [[2**53 + 1, 1]]),
    ('{"x":{"0":18446744073709551615,"1":1}}', ["uint64"], [[2**64 - 1, 1]]),
    ('{"t":{"0":"1234567890123456789012","1":"ab"},"x":{"0":1.5,"1":null}}', ["str", "float64"],
     [["1234567890123456789012", "ab"], [1.5, None]]),
    # floats as the nearest double to their text
    ('[{"lat": -30.899737, "lon": 18.990964}]', ["float64", "float64"], [[-30.899737], [18.990964]]),
    # ids beside a truth or a text with a space: the file's own values
    ('{"id": [9007199254740993, null, true]}', ["object"], [[2**53 + 1, None, True]]),
    ('{"id": [18446744073709551617, " 5", 1]}', ["object"], [[2**64 + 1, " 5", 1]]),
    # long decimals written as numbers, read exactly
    ('{"x": [12345678901234567890.123456789, 1.5, null]}', ["object"],
     [[Decimal("12345678901234567890.123456789"), Decimal("1.5"), None]]),
    ('{"x": {"0": 18446744073709551617, "1": "1 000"}}', ["object"], [[2**64 + 1, "1 000"]]),
    ('{"x": [123456789012345678901234567890e-5, 1]}', ["object"],
     [[Decimal("1234567890123456789012345.6789"), 1]]),
    # numerals past 4,300 digits stay the file's texts
    ('{"x": ["%s", "2"]}' % ("1" * 5000), ["str"], [["1" * 5000, "2"]]),
    ('{"x": [%s, 2]}' % ("7" * 5000), ["object"], [["7" * 5000, 2]]),
    # texts the float reader takes for a blank or a number stay texts
    ('{"x": ["NaN", null]}', ["str"], [["NaN", None]]),
    ('{"x": ["1.5", "-inf", "nan"]}', ["str"], [["1.5", "-inf", "nan"]]),
    # floats read through int64 or beside whole numbers past int64
    ('{"x": [0.0, 9007199254740993]}', ["object"], [[0.0, 2**53 + 1]]),
    ('{"x": [5e-324, 2e-320]}', ["float64"], [[5e-324, 2e-320]]),
    ('{"x": [18446744073709551617, -3.748405437110145e+121]}', ["object"], [[2**64 + 1, -3.748405437110145e+121]]),
    ('[{"a": %s, "b": {"c": 1}}]' % ("7" * 4302), ["str", "object"], [["7" * 4302], [{"c": 1}]]),
    # floats beside a long decimal of another column: Python's reading of them
    ('{"x": [5e-324, 1], "y": [12345678901234567890.123456789, 1.5]}', ["float64", "object"],
     [[5e-324, 1.0], [Decimal("12345678901234567890.123456789"), Decimal("1.5")]]),
    ('[{"x": 5e-324, "y": 12345678901234567890.123456789}]', ["float64", "object"],
     [[5e-324], [Decimal("12345678901234567890.123456789")]]),
], ids=["columns", "column lists", "records", "past 64 bits", "past 64 bits beside a decimal", "numeral text",
        "long decimal texts", "no blank", "uint64", "texts", "six places", "id beside a truth",
        "id beside a spaced number", "long decimal numbers", "id beside a text", "long decimal with an exponent",
        "long numeral text", "long numeral", "NaN text", "float words", "whole floats beside 2**53 + 1",
        "subnormals", "float beside an id past 64 bits", "long numeral beside a nested record", "subnormal beside a long decimal",
        "subnormal beside a long decimal in a record"])
def test_json_numbers_load_exactly(tmp_path, text, dtypes, columns):
    from korvantacore.host_file import LocalFile

    path = tmp_path / "rows.json"
    path.write_text(text)
    df = LocalFile.load_non_csv(str(path))
    assert [str(t) for t in df.dtypes] == dtypes
    assert list(df.index) == list(range(len(df)))
    for got, want in zip(df, columns):
        assert same_values(df[got], want), list(df[got])


@pytest.mark.parametrize("text, dtypes, columns", [
    ('{"a": %s, "b": {"r": 1}}' % ("7" * 4302), ["str", "int64"], [["7" * 4302], [1]]),
    ('{"a": %s, "b": {"r": 1}}' % ("1" * 21), ["object", "int64"], [[int("1" * 21)], [1]]),
    ('{"a": 5e-324, "b": {"r": 12345678901234567890.123456789}}', ["float64", "object"],
     [[5e-324], [Decimal("12345678901234567890.123456789")]]),
])
def test_a_value_beside_a_row_mapping_stands_for_its_rows(tmp_path, text, dtypes, columns):
    """As pandas lays such a file out (the mapping's keys are the rows), each value as Python's json reads it."""
    from korvantacore.host_file import LocalFile

    path = tmp_path / "row.json"
    path.write_text(text)
    df = LocalFile.load_non_csv(str(path))
    assert [str(t) for t in df.dtypes] == dtypes and list(df.index) == ["r"]
    for got, want in zip(df, columns):
        assert same_values(df[got], want), list(df[got])


def test_json_without_long_numerals_is_pandas_reading(tmp_path):
    from korvantacore.host_file import LocalFile

    frame = pd.DataFrame({"a": [1, None, 3], "when_at": [1706693400000, 1701385200000, None],
                          "b": ["x", "007", None], "c": [0.1000000015, 2.5, None]})
    frame.to_json(tmp_path / "rows.json")
    pd.testing.assert_frame_equal(LocalFile.load_non_csv(str(tmp_path / "rows.json")),
                                  pd.read_json(tmp_path / "rows.json"))


# Whole numbers float64 cannot all hold, beside a blank: each row's id is 2**53 + its number (none every third
# row), its huge value 2**64 - its number (past int64 and uint64 with a blank); the decimals stay float64, and so
# do decimals beside a whole number past 64 bits every fifth row from the first (which pandas' parser keeps as
# texts where one comes before the first decimal).
BIG = 2**53


def wide_value(i):
    return "" if i % 3 == 0 else str(10**27) if i % 5 == 1 else f"{i}.25"


def exact_rows(n, malformed=False):
    lines = ["n,id,huge,dec,wide"]
    for i in range(1, n + 1):
        blank = i % 3 == 0
        lines.append(f"{i},{'' if blank else BIG + i},{'' if blank else 2**64 - i},{i + 0.5},{wide_value(i)}")
        if malformed and i == 4:
            lines.append("x,1,2,3,4,5")
    return "\n".join(lines) + "\n"


def assert_exact(df):
    ids = dict(zip(df["n"], df["id"]))
    assert df["id"].dtype == "Int64" and df["dec"].dtype == "float64"
    assert all((pd.isna(v) if n % 3 == 0 else v == BIG + n) for n, v in ids.items())
    assert all((pd.isna(v) if n % 3 == 0 else type(v) is int and v == 2**64 - n) for n, v in zip(df["n"], df["huge"]))
    assert df["wide"].dtype == "float64"
    assert all((pd.isna(v) if n % 3 == 0 else v == float(wide_value(n))) for n, v in zip(df["n"], df["wide"]))


@pytest.mark.parametrize("route", ["ALL", "TOP", "ALL-python", "TOP-python", "RANDOM-chunks", "RANDOM-nth",
                                   "RANDOM-steps", "BOTTOM", "folder-ALL", "folder-TOP", "preview", "malformed"])
def test_integer_columns_with_a_blank_load_exactly(lf, tmp_path, monkeypatch, route):
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "ids.csv"
    path.write_text(exact_rows(60, malformed=route == "malformed"))
    method, _, how = route.partition("-")
    if how == "python":
        without_fast_parser(monkeypatch)
    if how == "nth":
        monkeypatch.setattr(lf, "get_file_read_stats", lambda _, encoding=None: 1 / 0, raising=False)
    if how == "steps":
        monkeypatch.setattr(pd, "read_table", lambda *a, **k: 1 / 0)
    if method == "preview":
        df = lf.get_file_read_stats(str(path)).preview_df
    else:
        method = {"malformed": "ALL", "folder": how}.get(method, method)
        target = folder if route.startswith("folder") else path
        df = lf.load_csv(str(target), settings(method, app=20 if method in ("TOP", "BOTTOM") else 1000), "utf-8",
                         estimated_row_count={"chunks": 3, "steps": 1000}.get(how, 60))
    assert len(df) > 5
    assert_exact(df)


@pytest.mark.parametrize("text, kind", [
    ("a,b\n9007199254740993,1\n,2\n", "Int64"),          # past 2**53 with a blank
    ("a,b\n9007199254740993,1\n5,2\n", "int64"),         # no blank: the parser's int64 holds it
    ("a,b\n9007199254740992,1\n,2\n", "float64"),        # 2**53 itself: float64 holds it
    ("a,b\n1e17,1\n,2\n", "float64"),                    # a float's text
    ("a,b\n9007199254740993.0,1\n,2\n", "object"),       # a decimal's text no double holds: its Decimal
    ("a,b\n9007199254740993,1\n1.5,2\n,3\n", "object"),   # a decimal among them: Decimals of their texts
    ("a,b\n9007199254740993,1\n1.0,2\n,3\n", "object"),   # a whole decimal or an exponent among them too
    ("a,b\n9007199254740993,1\n1e3,2\n,3\n", "object"),
    ("a,b\n9007199254740992.5,1\n1.5,2\n", "object"),
    ("a,b\n0.30000000000000004,1\n1.5,2\n", "float64"),  # each text its double's: the parser's float64 stays
    ("a,b\n0.10000000000000000001,1\n1.5,2\n", "object"),  # rounded to a short double (0.1): told by its text
    ('a,b\n"100000000000.000000001",1\n1.5,2\n', "object"),  # quoted too
    ("a,b\n1e-400,1\n1.5,2\n", "object"),                 # past a double's range: no 0.0, no inf
    ("a,b\n-2.5E+400,1\n,2\n", "object"),
    ("a,b\n19.990000000000000000,1\n1.5,2\n", "float64"),  # trailing zeros: the double's number
    ("x,a,b\n123456789012345678901,0.1,1\n1,1.5,2\n", "float64"),  # a long number in another column
    ("a,b\n01234,1\n,2\n", "float64"),                   # small numbers
    # decimals after a whole number past 64 bits, which the parser keeps as texts: their numbers
    ("a,b\n1000000000000000000000000000,1\n0.5,2\n,3\n", "float64"),
    ("a,b\n1000000000000000000000000001,1\n0.5,2\n,3\n", "object"),   # no double holds it: Decimals
    ("a,b\n1000000000000000000000000001,1\nNA,2\n0.5,3\n", "object"),  # a missing-value word among them
])
def test_only_integer_columns_float64_cannot_hold_change_kind(lf, tmp_path, text, kind):
    path = tmp_path / "a.csv"
    path.write_text(text)
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    assert str(df["a"].dtype) == kind and df["b"].dtype == "int64"
    if kind == "Int64":
        assert df["a"].tolist()[0] == 9007199254740993
    if text.startswith("a,b\n1000"):  # each number as written, the blank or word blank
        written = [line.split(",")[0] for line in text.splitlines()[1:]]
        assert [None if pd.isna(v) else Decimal(str(v)) if kind == "float64" else v for v in df["a"]] == [
            None if w in ("", "NA") else Decimal(repr(float(w))) if kind == "float64" else Decimal(w) for w in written]


# ---------------------------------------------------------------- every read route of one file

LONG = "7" * 4400  # past the digits the language reads as an int


@pytest.mark.parametrize("text", [
    f"a,b\n{LONG},1\n2,3\n", f"a,b\n{LONG},1\n,3\n", f"a,b\n-{'0' * 10}{LONG[:4295]},1\n2,3\n",
    f"a,b\n{LONG},1\n1.5,3\n", f"a,b\n{LONG}.5,1\n2,3\n", f"a\n{'9' * 100_000}\n",
], ids=["whole", "beside a blank", "leading zeros", "beside a decimal", "a decimal", "one field"])
@pytest.mark.parametrize("route", ["ALL", "TOP", "RANDOM", "RANDOM-nth", "BOTTOM", "folder-ALL", "folder-TOP",
                                   "folder-BOTTOM", "folder-RANDOM", "preview"])
def test_numerals_past_the_digits_of_an_int_load_as_pandas_reads_them(lf, tmp_path, monkeypatch, text, route):
    """A whole number of more digits than an int is read from stays the
    file's text, as pandas leaves it, on every route."""
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "long.csv"
    path.write_text(text)
    df = load_by_route(lf, monkeypatch, path, route, "utf-8")
    expected = pd.read_csv(path)
    assert list(df.columns) == list(expected.columns)
    for name in expected:
        assert str(df[name].dtype) == str(expected[name].dtype), name
        assert df[name].tolist() == expected[name].tolist() or same_values(df[name], expected[name].tolist()), name



ROUTES = ["ALL", "TOP", "RANDOM", "RANDOM-nth", "BOTTOM", "folder-ALL", "folder-TOP", "folder-BOTTOM", "preview"]


def load_by_route(lf, monkeypatch, path, route, encoding, size=1000, estimate=0):
    """Loads `path` (alone in its folder) by one read route: a sampling method, the
    random reader's every-nth road (its chunk plan fails), the folder road, or the read
    statistics' preview."""
    if route == "preview":
        return lf.get_file_read_stats(str(path)).preview_df
    method, _, how = route.partition("-")
    if how == "nth":  # with no estimate, the whole file with the tolerant parser
        monkeypatch.setattr(lf, "get_file_read_stats", lambda _, encoding=None: 1 / 0, raising=False)
        estimate = 0
    target = path
    if method == "folder":
        target, method = path.parent, how
    return lf.load_csv(str(target), settings(method, app=size), encoding, estimate)


NEAR_SHORT = ["0.10000000000000000001", "1.5", "", "-2.50000000000000000001"]  # each text rounds to a short double
NEAR_SHORT_TEXTS = {
    "plain": "id,x\n" + "".join(f"{i},{t}\n" for i, t in enumerate(NEAR_SHORT)),
    "crlf": "id,x\r\n" + "".join(f"{i},{t}\r\n" for i, t in enumerate(NEAR_SHORT)),
    "quoted": 'id,x\n"1,5",1.5\n' + "".join(f'{i},"{t}"\n' for i, t in enumerate(NEAR_SHORT)),  # a separator inside
    "stray-quotes": "id,x\n" + "".join(f'{i}",{t}\n' for i, t in enumerate(NEAR_SHORT)),  # quotes inside texts
}


@pytest.mark.parametrize("text, encoding", [
    *[pytest.param(t, e, id=f"{k}-{e}") for k, t in NEAR_SHORT_TEXTS.items() for e in ("utf-8", "latin-1", "utf-16")],
    pytest.param("\ufeff" + NEAR_SHORT_TEXTS["plain"], "utf-8", id="marked-utf-8"),
])
@pytest.mark.parametrize("route", ["ALL", "TOP", "TOP-part", "RANDOM", "RANDOM-nth", "BOTTOM", "folder-ALL",
                                   "folder-TOP", "folder-BOTTOM", "folder-TOP-part"])
def test_decimals_that_round_to_short_doubles_are_told_by_their_texts(lf, tmp_path, monkeypatch, text, route,
                                                                    encoding):
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "near.csv"
    size = 1000
    if route.endswith("-part"):  # a sample of the file's first records: the rest is read by no route
        route, size = route[: -len("-part")], text.count("\n") - 1
        text += "".join(f"{i},7.25\n" for i in range(50, 60))
    path.write_text(text, encoding=encoding)
    x = load_by_route(lf, monkeypatch, path, route, encoding, size=size)["x"]
    expected = [Decimal(t) for t in NEAR_SHORT if t] + ([Decimal("1.5")] if "1,5" in text else [])
    got = sorted((v for v in x if not pd.isna(v)), key=Decimal)
    assert len(x) <= size and all(type(v) is Decimal for v in got) and got == sorted(expected)


# Texts of a column of numerals beside a text column (Python's csv splits the fields):
# stray quotes inside unquoted texts before and after the numeral, infinity words
# beside long decimals, whole numbers of uint64's range beside a decimal.
NUMERAL_TEXTS = {
    "quote-before": 'item,size,price\nscreen 27",1,19.990000000000000001\nbox,2,1.5\n',
    "quote-after": 'price,item\n19.990000000000000001,screen 27"\n1.5,a"b"c\n',
    "quote-in-one-column": 'name,price\na"b,1e-400\nc,2.5\n',
    "quoted-then-stray": 'name,price\n"x, y"z",0.10000000000000000001\nw,1.5\n',
    "infinity-words": "name,price\n" + "".join(f"n{i},{t}\n" for i, t in enumerate(
        ["0.10000000000000000001", "inf", "1e400", "-Infinity", "1e-400", "INF", "+inf", "-iNfInItY"])),
    "uint64-first": "name,price\na,12345678901234567890\nb,-0.5\n",
    "uint64-last": "name,price\nb,-0.5\na,12345678901234567890\n",
    "uint64-edges": "name,price\na,9223372036854775808\nb,18446744073709551615\nc,0.25\n,\n",
}


@pytest.mark.parametrize("text", NUMERAL_TEXTS.values(), ids=NUMERAL_TEXTS.keys())
@pytest.mark.parametrize("route", ROUTES)
def test_numerals_beside_stray_quotes_infinities_and_uint64_are_read_as_written(lf, tmp_path, monkeypatch, text,
                                                                              route):
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "numerals.csv"
    path.write_text(text)
    header, *rows = csv.reader(io.StringIO(text))
    at = header.index("price")
    written = [Decimal(r[at]) if r[at] else None for r in rows]
    df = load_by_route(lf, monkeypatch, path, route, "utf-8")
    assert list(df.columns) == header and len(df) == len(rows)
    got = [None if pd.isna(v) else v for v in df["price"]]
    assert all(type(v) is Decimal for v in got if v is not None)
    order = lambda v: (v is not None, v or 0)  # noqa: E731 - a random sample's rows come in any order
    assert sorted(got, key=order) == sorted(written, key=order)


@pytest.mark.parametrize("shape", ["plain", "crlf", "blank lines", "quoted", "spaces"])
def test_a_top_sample_past_its_first_pieces_tells_its_last_record_by_its_text(lf, tmp_path, shape):
    """The sample ends many pieces into the file; its last record holds the one long text, the rest of
    the file holds more of them."""
    rows = 20_000
    end = {"crlf": "\r\n", "blank lines": "\n\n"}.get(shape, "\n")
    name = {"quoted": '"n {}\nx, ""y"""', "spaces": "n{}   "}.get(shape, "n{}").format
    cells = [f"{i / 100:.2f}" for i in range(rows)]
    cells[rows - 1] = "0.10000000000000000001"
    rest = ["1e-400"] * 5
    path = tmp_path / "long.csv"
    path.write_text("name,x" + end + "".join(f"{name(i)},{c}{end}" for i, c in enumerate(cells + rest)))
    x = lf.load_csv(str(path), settings("TOP", app=rows), "utf-8", rows)["x"]
    assert len(x) == rows and all(type(v) is Decimal for v in x)
    assert x.tolist() == [Decimal(c) for c in cells]


@pytest.mark.parametrize("route", ["ALL", "TOP", "TOP-part", "RANDOM", "RANDOM-nth", "folder-ALL", "preview"])
def test_long_decimals_beside_a_malformed_line_are_told_by_their_texts(lf, tmp_path, monkeypatch, route):
    """A read that leaves out a line with values past the header reads the rest again: the
    texts of what it reads tell its decimals there too."""
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "ragged.csv"
    near = ["100000000000.000000001", "1e-400", "1.5"]
    text = "id,x\n0,0.10000000000000000001\n1,2,3\n" + "".join(f"{i},{t}\n" for i, t in enumerate(near, 2))
    size = 1000
    if route == "TOP-part":
        route, size = "TOP", 1 + len(near)
        text += "".join(f"{i},7.25\n" for i in range(50, 60))
    path.write_text(text)
    x = load_by_route(lf, monkeypatch, path, route, "utf-8", size=size)["x"]
    got = [v for v in x if v != Decimal("7.25")]
    assert all(type(v) is Decimal for v in x)
    assert sorted(got) == sorted(Decimal(t) for t in ["0.10000000000000000001", *near])


def outcome(call):
    """A load's frame and the lines it skipped, or its error's type and text."""
    try:
        df = call()
    except Exception as e:  # noqa: BLE001 - the outcome compared is the error itself
        return type(e).__name__, str(e)
    return df.to_dict("list"), type(df.index).__name__


KEPT = {"amount, usd": [4], "qty": [5]}


@pytest.mark.parametrize(
    "text, expected",
    [('"amount, usd",qty\n1,2,3\n4,5\n', KEPT), ('"amount, usd",qty\n1,2,3,4\n4,5\n', KEPT),
     ('"amount, usd",qty\n1,2,\n4,5,,\n', {"amount, usd": [1, 4], "qty": [2, 5]}),
     ('"a,b","c"\n1,2\n', {"a,b": [1], "c": [2]})],
    ids=["one-extra-value", "two-extra-values", "empty-extras", "clean"],
)
@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", None])
@pytest.mark.parametrize("route", ROUTES)
def test_a_byte_order_mark_reads_as_the_same_bytes_without_it(lf, tmp_path, monkeypatch, text, expected, encoding,
                                                              route):
    """Spreadsheet exports begin with a mark and quote a header holding the separator."""
    results = []
    for name, data in (("marked", b"\xef\xbb\xbf" + text.encode()), ("plain", text.encode())):
        path = tmp_path / name / "export.csv"
        path.parent.mkdir()
        path.write_bytes(data)
        with monkeypatch.context() as m:
            results.append((outcome(lambda: load_by_route(lf, m, path, route, encoding, estimate=3)),
                            [n for _, n in getattr(lf, "skipped_lines", [])]))
    assert results[0] == results[1]
    # the bottom reader, taking no malformed line, leaves out a first row so long as the others do
    assert results[0][0][0] == expected


def _unicode_rows(n=2000):
    return "id,name\n" + "".join(f"{i},näme {i} ✓\n" for i in range(1, n + 1))


@pytest.mark.parametrize(
    "data, encoding",
    [
        (_unicode_rows().encode("utf-16"), "utf-16"),
        (_unicode_rows().encode("utf-16"), None),
        (b"\xfe\xff" + _unicode_rows().encode("utf-16-be"), "utf-16"),
        (b"\xfe\xff" + _unicode_rows().encode("utf-16-be"), None),
        (_unicode_rows().encode("utf-16-le"), "utf-16-le"),
        (_unicode_rows().encode("utf-16-be"), "utf-16-be"),
        (_unicode_rows().replace("\n", "\r\n").encode("utf-16"), "utf-16"),
        (_unicode_rows().replace("\n", "\r").encode("utf-16"), "utf-16"),
        (_unicode_rows().encode("utf-32"), None),
        (_unicode_rows().replace("\n", "\r").encode("utf-32-be"), "utf-32-be"),
    ],
    ids=["le-mark", "le-mark-found", "be-mark", "be-mark-found", "le-named", "be-named", "crlf", "cr", "utf-32-found",
         "utf-32-be-cr"],
)
@pytest.mark.parametrize("size", [50, 1000])
@pytest.mark.parametrize("route", ROUTES)
def test_utf16_reads_real_rows_on_every_route(lf, tmp_path, monkeypatch, data, encoding, route, size):
    """Samples cut from the middle of a UTF-16 file start on a character in the file's
    byte order: every row is a row of the file, once, and the bottom rows are its last
    ones. Half-file samples read chunks that a character count would run into the next."""
    if route == "preview" and b"\n" not in data:
        pytest.skip("the preview reads as many rows as the first block holds line feeds")
    path = tmp_path / "in" / "unicode.csv"
    path.parent.mkdir()
    path.write_bytes(data)
    df = load_by_route(lf, monkeypatch, path, route, encoding, size=size, estimate=2000)
    assert list(df.columns) == ["id", "name"] and len(df) > 0
    assert (df["name"] == "näme " + df["id"].astype(str) + " ✓").all()
    assert not df["id"].duplicated().any()
    if route.endswith("BOTTOM"):
        assert list(df["id"]) == list(range(2001 - len(df), 2001)) and len(df) >= 0.9 * size
    elif route.endswith("TOP"):
        assert list(df["id"]) == list(range(1, size + 1))


def _padded_rows(end):
    """A quoted header of a non-ASCII name, a long run of short rows and two
    blank lines, then rows of ids at 2**53 and texts of characters past the
    16-bit units (surrogate pairs in UTF-16), a quoted field and a blank one."""
    rows = ["1,1"] * 27500
    rows[1:1] = [""]
    rows[5:5] = [""]
    rows += ["9007199254740989,\U00074767FüT£\x99\U000b16ab\x92Ñ", "47496,", "-456116,?û𝓙\U0009fa9a",
             "9007199254740992,9007199254740993", "-9007199254740992,99999999999999999.9900000000",
             '2147483647,"a;b,c"', "-9007199254740992,É·"]
    return end.join(['"say ""hi""",ġ', *rows]) + end


@pytest.mark.parametrize("codec", ["utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-be"])
@pytest.mark.parametrize("end", ["\r", "\r\n", "\n"], ids=["cr", "crlf", "lf"])
@pytest.mark.parametrize("method, size", [("RANDOM", 10), ("RANDOM", 10_000), ("BOTTOM", 10), ("BOTTOM", 10_000)])
def test_wide_text_after_a_long_run_of_short_rows_samples_rows_of_the_file(lf, tmp_path, codec, end, method, size):
    """Reference: pandas' reading of the whole file. RANDOM gives rows of it,
    each at most as often as the file holds it; BOTTOM its last rows."""
    import collections

    path = tmp_path / "padded.csv"
    path.write_bytes(_padded_rows(end).encode(codec))
    whole = pd.read_csv(path, encoding=codec, dtype=str, keep_default_na=False)
    df = lf.load_csv(str(path), settings(method, app=size), codec, 0)
    assert list(df.columns) == list(whole.columns) and 0 < len(df) <= size
    got = [tuple("" if pd.isna(v) else str(v) for v in row) for row in df.itertuples(index=False)]
    rows = [tuple(row) for row in whole.itertuples(index=False)]
    if method == "BOTTOM":
        assert got == rows[len(rows) - len(got):]
    else:
        held = collections.Counter(rows)
        assert all(held[row] >= n for row, n in collections.Counter(got).items())


WHOLE_ROWS = {
    "header-only": "a,b",
    "last-row-past-the-block": "id\n1\n2\n" + "the file " * 40,
    "multi-byte-last-row": "id,name\n" + "".join(f"{i},naïve{i}\n" for i in range(1, 19)) + "19,naïve19",
    "quoted-break-in-last-row": 'h,w\n' + "".join(f"{i},{i}\n" for i in range(60)) + '"5"" tall","line\nbreak"',
    "quoted-breaks-throughout": "h,w\n" + "".join(f'{i},"line {i}\nmore ""{i}""\nend"\n' for i in range(300)),
    "blank-first-line": "\nid,name\n" + "".join(f"{i},name {i}\n" for i in range(1, 1001)),
    "blank-lines-before-a-short-file": "\n \n\t\nid,name\n" + "".join(f"{i},{c}\n" for i, c in enumerate("abcde", 1)),
    "blank-lines-then-one-row": "a,b\n" + "\n" * 5000 + "1,2\n",
    "quoted-header-only-without-break": '"Amount" (USD),qty',
    "header-wider-than-the-chunks": ",".join(f"column_{i}" for i in range(100)) + "\n" + "1\n" * 20_000,
    "carriage-returns-in-quotes": "id,note,other\n" + "".join(f'{i},"cr\rreturn {i}","a\r\nb"\n' for i in range(300)),
    "blank-carriage-return-line-first": "\rid\r0\r1\r2",
}


def row_texts(frame):
    """The frame's distinct rows, each as the tuple of its values' texts."""
    return set(map(tuple, frame.astype(str).drop_duplicates().values))


class WholeReading(NamedTuple):
    """What pandas reads of a whole file: its columns, its number of rows, its rows
    (row_texts) and its last row's texts."""
    columns: list
    rows: int
    row_texts: set
    last: list | None


@pytest.fixture(scope="module")
def whole_readings():
    """pandas' reading of each text of WHOLE_ROWS, read once for the cases of all routes and sizes."""
    return {}


@pytest.mark.parametrize("text", WHOLE_ROWS.values(), ids=WHOLE_ROWS.keys())
@pytest.mark.parametrize("size", [1, 5, 1000])
@pytest.mark.parametrize("route", ROUTES)
def test_every_row_returned_is_a_whole_row_of_the_file(lf, tmp_path, monkeypatch, whole_readings, text, size,
                                                       route):
    """A sample cut from the middle of a file starts and ends on a record: past the header,
    before a last row longer than the block, outside quoted fields."""
    if route == "preview" and "\n" not in text:
        pytest.skip("the preview reads as many rows as the first block holds line feeds")
    path = tmp_path / "in" / "rows.csv"
    path.parent.mkdir()
    path.write_bytes(text.encode())
    whole = whole_readings.get(text)
    if whole is None:
        frame = pd.read_csv(path)
        whole = whole_readings[text] = WholeReading(list(frame.columns), len(frame), row_texts(frame),
                                                    frame.astype(str).iloc[-1].tolist() if len(frame) else None)
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=size, estimate=0)
    assert list(df.columns) == whole.columns
    assert len(df) > 0 or whole.rows == 0
    assert row_texts(df) <= whole.row_texts
    if route.endswith("BOTTOM") and whole.rows:
        assert df.astype(str).iloc[-1].tolist() == whole.last  # the block holds whole rows


def test_random_reads_the_whole_file_when_its_chunks_hold_no_row(lf, tmp_path, core_log):
    """The first row carries 3,000,000 trailing separators: the chunks sized from the read
    statistics fall inside it."""
    path = tmp_path / "wide.csv"
    path.write_text("a,b\n1,2" + "," * 3_000_000 + "\n" + "1,2\n" * 1000)
    df = lf.load_csv(str(path), settings("RANDOM"), "utf-8", 0)
    assert len(df) == 1001 and (df["b"] == 2).all()
    assert ("WARNING", f"Could not load {path} random", True) in core_log.lines


@pytest.mark.parametrize("text", ["x\n", "a,b\r", "a,b\n1,2", "q\n5\n", "id,name\n1,Γειά\n",
                                  "id,name\n" + "".join(f"{i},你好世界{i}\n" for i in range(4)),
                                  "id,name\n" + "".join(f"{i},😀🎉 你好{i}\n" for i in range(4))],
                         ids=["one-letter", "header-only-cr", "no-final-break", "two-lines", "greek", "cjk", "emoji"])
@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be", "utf-32-le"])
@pytest.mark.parametrize("route", ROUTES)
def test_tiny_unmarked_wide_text_is_read_in_its_byte_order(lf, tmp_path, monkeypatch, text, codec, route):
    """Text decoded with a NUL between its characters is a wrong guess of the encoding."""
    path = tmp_path / "in" / "tiny.csv"
    path.parent.mkdir()
    path.write_bytes(text.encode(codec))
    assert lf._detect_encoding_from_path(str(path)) == codec
    df = load_by_route(lf, monkeypatch, path, route, None, size=5, estimate=0)
    expected = pd.read_csv(io.StringIO(text))
    assert list(df.columns) == list(expected.columns)
    assert not any("\x00" in str(v) for v in df.astype(str).values.ravel())
    if route in ("ALL", "TOP", "folder-ALL", "folder-TOP"):
        pd.testing.assert_frame_equal(df, expected)


@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_a_folders_encoding_is_found_in_its_csv_text(lf, tmp_path, method):
    """A larger archive and PDF beside the CSV files: the load reads the text in the encoding
    of the largest of them."""
    import gzip

    text = "id,name\n" + "".join(f"{i},Zürich 東京 {i}\n" for i in range(40))
    (tmp_path / "a.csv").write_text(text, encoding="utf-16")
    (tmp_path / "backup.csv.gz").write_bytes(gzip.compress(text.encode()) + bytes(range(256)) * 20)
    (tmp_path / "notes.pdf").write_bytes(b"%PDF-1.4\n" + bytes(range(256)) * 20)
    df = lf.load_csv(str(tmp_path), settings(method, app=100), None, 0)
    pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(text)))


@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be", "cp1253"])
@pytest.mark.parametrize("route", ["BOTTOM", "RANDOM", "folder-BOTTOM"])
def test_a_named_encoding_reaches_the_row_estimate(lf, tmp_path, monkeypatch, codec, route):
    """Greek rows the detector takes for something else: the estimate is measured in the
    encoding named, so the samplers read the file instead of failing on their own guess."""
    path = tmp_path / "in" / "greek.csv"
    path.parent.mkdir()
    path.write_bytes(("id,name\n" + "".join(f"{i},Γειά {i}\n" for i in range(200))).encode(codec))
    asked = []
    measure = lf.get_file_read_stats
    monkeypatch.setattr(lf, "get_file_read_stats",
                        lambda p, encoding=None: asked.append(encoding) or measure(p, encoding=encoding), raising=False)
    df = load_by_route(lf, monkeypatch, path, route, codec, size=10, estimate=0)
    assert asked == [codec] and 8 <= len(df) <= 10
    assert (df["name"] == "Γειά " + df["id"].astype(str)).all()
    if route.endswith("BOTTOM"):
        assert df["id"].iloc[-1] == 199


@pytest.mark.parametrize("method", ["BOTTOM", "RANDOM"])
def test_an_override_of_the_documented_statistics_form_serves_the_samplers(tmp_path, write_rows, method):
    from korvantacore.host_file import LocalFile

    asked = []

    class Measured(LocalFile):
        def get_file_read_stats(self, file_path):
            asked.append(file_path)
            return super().get_file_read_stats(file_path)

    path = write_rows(tmp_path / "rows.csv")
    df = Measured().load_csv(path, settings(method, app=10), "utf-8", 0)
    assert asked == [path] and len(df) == 10


@pytest.mark.parametrize("route", ROUTES)
def test_ascii_found_in_the_first_blocks_is_read_as_utf8(lf, tmp_path, monkeypatch, route):
    """The detector sees ASCII in the first and last 100 KB; a name in the middle is UTF-8."""
    path = tmp_path / "in" / "people.csv"
    path.parent.mkdir()
    names = {i: "José Müller" if i == 6001 else f"name {i}" for i in range(1, 20001)}
    path.write_text("id,name\n" + "".join(f"{i},{n}\n" for i, n in names.items()), encoding="utf-8")
    assert lf._detect_encoding_from_path(str(path)) == "utf-8"
    df = load_by_route(lf, monkeypatch, path, route, None, size=15000, estimate=0)
    assert (df["name"] == df["id"].map(names)).all() and len(df) > 0
    if route.endswith("ALL"):
        pd.testing.assert_frame_equal(df, pd.read_csv(path))


def _names(special, end="\n"):
    return "id,name" + end + "".join(f"{i},{special if i % 10 == 0 else 'x'}{end}" for i in range(1, 2001))


@pytest.mark.parametrize(
    "data, encoding",
    [(_names("José").encode("latin-1"), "utf-8"),
     (_names("José").encode("latin-1"), "ascii"),
     (_names("José").encode("latin-1").replace(b"\xe9", b"\x81"), "cp1252"),  # a byte cp1252 leaves undefined
     (_names("Jos\ud800").encode("utf-16", "surrogatepass"), "utf-16"),
     (_names("Jos\ud800", "\r").encode("utf-16", "surrogatepass"), "utf-16"),
     (_names("Jos\udfff", "\r\n").encode("utf-16-be", "surrogatepass"), "utf-16-be"),
     (_names("Jos\ud800").encode("utf-32-le", "surrogatepass"), "utf-32-le")],
    ids=["latin-1-as-utf-8", "latin-1-as-ascii", "undefined-in-cp1252", "utf-16-lone-surrogates", "utf-16-cr", "utf-16-be-crlf", "utf-32-le"],
)
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_bytes_that_do_not_decode_are_told_or_refused(lf, tmp_path, method, data, encoding):
    """A Latin-1 file read as UTF-8, lone surrogates in wide text: the whole reads refuse
    it; the samplers cut the rows from the file and tell each byte sequence read as
    U+FFFD, with the first lines of the rows that hold them."""
    path = tmp_path / "names.csv"
    path.write_bytes(data)
    load = lambda: lf.load_csv(str(path), settings(method, app=500), encoding, 2000)  # noqa: E731
    if method in ("ALL", "TOP"):
        with pytest.raises(UnicodeDecodeError) as refused:
            load()
        if not encoding.startswith("utf-") or encoding == "utf-8":  # named by the file's lines
            byte = next(b for b in data if b >= 0x80)
            name = "UTF-8" if encoding == "utf-8" else encoding
            assert str(refused.value) == (f"{str(path)!r}: 200 lines are not {name} text "
                                          f"(lines {', '.join(str(i + 1) for i in range(10, 101, 10))}, …; "
                                          f"byte {byte:#04x})")
        return
    df = load()
    replaced = int(df["name"].str.count("\ufffd").sum())
    assert replaced > 0 and lf.replaced_characters == [(str(path), encoding, replaced)]
    ids = sorted(df["id"][df["name"].str.contains("\ufffd")])  # each row's line is its id's, past the header
    lines = ", ".join([str(i + 1) for i in ids[:10]] + ["…"] * (len(ids) > 10))
    assert lf.load_notes_text() == f"{replaced} byte sequences that are not {encoding} text read as \ufffd (lines {lines})"


BLOCK = 100 * 1024  # the sampled head and tail the encoding is told from


def _cut_at_edge(char, cut, edge):
    """Rows of names, ASCII but for `char` (and, at the top, the rows after it), laid out
    so that the read statistics' top block ends, or their bottom block starts, `cut`
    bytes into the file's first `char`."""
    rows = [f"{'x' * 40}{i:06d}" for i in range(3000)]
    if edge == "top":
        rows = rows[: (BLOCK - 200) // 47]
        before = len("name\n") + sum(len(r) + 1 for r in rows)
        rows.append("y" * (BLOCK - cut - 2 - before) + "Zo" + char)
        rows += [f"Zoë {char} {i}" for i in range(50)]
    else:
        rows.append("Zo" + char)
        tail = BLOCK - 1 - (len(char.encode()) - cut)  # the bytes after the char's row
        rows += [f"row {i:05d}" for i in range(tail // 10 - 1)] + ["z" * (9 + tail % 10)]
    raw = ("name\n" + "".join(r + "\n" for r in rows)).encode()
    start = raw.index(char.encode())
    assert (BLOCK if edge == "top" else len(raw) - BLOCK) == start + cut
    return raw, rows


@pytest.mark.parametrize("char, cut", [("ë", 1), ("€", 1), ("€", 2), ("😀", 1), ("😀", 3)])
@pytest.mark.parametrize("edge", ["top", "bottom"])
@pytest.mark.parametrize("route", ["ALL", "TOP", "BOTTOM", "RANDOM", "folder-ALL", "folder-TOP"])
def test_a_character_cut_at_a_sample_edge_never_decides_against_utf8(lf, tmp_path, monkeypatch, char, cut, edge,
                                                                     route):
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "names.csv"
    raw, rows = _cut_at_edge(char, cut, edge)
    path.write_bytes(raw)
    assert lf._detect_encoding_from_path(str(path)) == "utf-8"
    df = load_by_route(lf, monkeypatch, path, route, None, size=20_000)
    names = df["name"].tolist()
    assert (sorted(names) if route == "RANDOM" else names) == (sorted(rows) if route == "RANDOM" else rows)
    assert lf.load_notes_text() is None


STRAY_LINES = {"latin-1": ("Zoë Brontë", "latin-1"), "cp1252": ("“Zoë” – Brontë", "cp1252")}


@pytest.mark.parametrize("rows", [50, 50_000])
@pytest.mark.parametrize("where", ["start", "middle", "end"])
@pytest.mark.parametrize("stray", STRAY_LINES)
@pytest.mark.parametrize("encoding", [None, "utf-8"])
@pytest.mark.parametrize("route", ["ALL", "TOP", "BOTTOM", "RANDOM", "folder-ALL", "folder-BOTTOM"])
def test_a_utf8_file_with_a_stray_line_of_another_encoding_names_its_line(lf, tmp_path, monkeypatch, rows, where,
                                                                          stray, encoding, route):
    """Rows of UTF-8 names, one of them saved in a single-byte encoding: the encoding
    found is UTF-8, and a read refuses naming the file's line of that row (the
    samplers read it with the bytes replaced, and count them)."""
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / "names.csv"
    names = [f"Jürgen Groß {i}" for i in range(rows)]
    at = {"start": 0, "middle": rows // 2, "end": rows - 1}[where]
    text, codec = STRAY_LINES[stray]
    lines = [b"name,amount"] + [f"{n},{i}".encode() for i, n in enumerate(names)]
    lines[1 + at] = f"{text},{at}".encode(codec)
    raw = b"\n".join(lines) + b"\n"
    path.write_bytes(raw)
    assert lf._detect_encoding(raw[:BLOCK], raw[-BLOCK:])[0] == "utf-8"  # no guess of another encoding
    byte = next(b for b in lines[1 + at] if b >= 0x80)
    told = f"{str(path)!r}: line {at + 2} is not UTF-8 text (byte {byte:#04x}); the rest of the file is"
    if "BOTTOM" not in route and route != "RANDOM":
        with pytest.raises(UnicodeDecodeError) as refused:
            load_by_route(lf, monkeypatch, path, route, encoding, size=100_000)
        assert str(refused.value) == told and refused.value.lines == [at + 2]
        return
    df = load_by_route(lf, monkeypatch, path, route, encoding, size=100_000)
    got = df.sort_values("amount").reset_index(drop=True) if route == "RANDOM" else df
    assert got["name"].tolist()[:at] + got["name"].tolist()[at + 1:] == names[:at] + names[at + 1:]
    replaced = got["name"][at].count("\ufffd")
    told = lf.load_notes_text()
    assert replaced > 0 and told.startswith(f"{replaced} byte sequences that are not utf-8 text read as \ufffd (")
    assert told.endswith(f"line {at + 2})") and lf.replaced_lines == [(str(path), at + 2)]


@pytest.mark.parametrize("encoding", [None, "utf-8"])
@pytest.mark.parametrize("at", [1_500, 40_000])
def test_a_top_sample_above_a_stray_line_loads_as_written(lf, tmp_path, encoding, at):
    path = tmp_path / "names.csv"
    lines = [b"name,n"] + [f"Jürgen Groß,{i}".encode() for i in range(50_000)]
    lines[1 + at] = "Zoë Brontë,0".encode("latin-1")
    path.write_bytes(b"\n".join(lines) + b"\n")
    df = lf.load_csv(str(path), settings("TOP", app=1_000), encoding)
    assert df["n"].tolist() == list(range(1_000)) and set(df["name"]) == {"Jürgen Groß"}
    assert lf.load_notes_text() is None


def _postal(ids):
    """zip with leading zeros on every other row, a short row every fifth."""
    return "id,zip,city\n" + "".join(f"{i},{i:05d}\n" if i % 5 == 0 else f"{i},{i % 2:05d}{i},x\n" for i in ids)


@pytest.mark.parametrize("route", ROUTES)
def test_dropped_zeros_and_padded_rows_are_counted_on_the_rows_loaded(lf, tmp_path, monkeypatch, route):
    """pandas' reading stays (501, a blank city); the counts are those of the rows returned,
    with their lines in the file (a sample's too)."""
    path = tmp_path / "in" / "a.csv"
    path.parent.mkdir()
    path.write_text(_postal(range(1, 1001)))
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=300, estimate=1000)
    if route == "preview":
        assert df["zip"].dtype == "int64" and df["city"].isna().sum() > 0
        return
    ids = df["id"]
    zeros = int((ids % 5 != 0).sum() + (ids % 5 == 0).sum())  # every zip is written with leading zeros
    short = int((ids % 5 == 0).sum())
    assert {c: n for _, c, n in lf.dropped_zeros} == {"zip": zeros}
    assert {c: n for _, c, n in lf.padded_blanks} == {"city": short}
    assert sum(n for _, n in lf.padded_rows) == short == int(df["city"].isna().sum())
    note = lf.load_notes_text()
    assert note.startswith(f"{zeros} numbers read without their leading zeros (zip: {zeros}")
    assert f"; {short} short rows padded with blanks (city: {short}" in note
    # the first rows' lines: row n is on line n + 1
    first_short = sorted(ids[ids % 5 == 0])[:10]
    assert [n for _, n in lf.padded_lines][:10] == [i + 1 for i in first_short]
    assert note.endswith(f"lines {', '.join(str(i + 1) for i in first_short)}, …)")


@pytest.fixture(scope="module")
def open_quotes(tmp_path_factory):
    """`a,b`, `1,2,3`, then `"` and 100,000 (600 KB) or 1,550,000 (9 MB) lines `1,2,3`:
    by CSV rules all after the quote is one field. Also with a header as wide as the rows."""
    base = tmp_path_factory.mktemp("quotes")
    files = {}
    for name, header, lines in (("600k", "a,b", 100_000), ("9m", "a,b", 1_550_000), ("same-width", "a,b,c", 100_000)):
        path = base / name / "open.csv"
        path.parent.mkdir()
        path.write_text(f"{header}\n1,2,3\n\"\n" + "1,2,3\n" * lines)
        files[name] = path
    return files


@pytest.mark.timeout(120)
@pytest.mark.parametrize("size", ["600k", "9m", "same-width"])
@pytest.mark.parametrize("route", ["ALL", "TOP", "ALL-python", "RANDOM", "RANDOM-nth", "folder-ALL", "folder-TOP"])
def test_a_file_ending_inside_a_quote_is_refused(lf, open_quotes, monkeypatch, size, route):
    """Nothing after the quote is a record of the file: no invented rows, on any route."""
    if route.endswith("python"):
        without_fast_parser(monkeypatch)
        route = route.split("-")[0]
    with pytest.raises(pd.errors.ParserError, match="^The quote opened on line 3 is never closed: the file ends "
                                                    "inside a quoted field$"):
        load_by_route(lf, monkeypatch, open_quotes[size], route, "utf-8", size=100_000, estimate=0)


@pytest.mark.parametrize("size", ["600k", "same-width"])
def test_a_quote_left_open_in_the_bottom_rows_is_refused(lf, open_quotes, size):
    path = open_quotes[size]
    with pytest.raises(pd.errors.ParserError, match="never closed: the file ends inside a quoted field"):
        lf._load_bottom(str(path), "utf-8", 10, 10)  # a block of the whole file


LONG_FIELD = "x" * 200_000


@pytest.mark.parametrize("fast_parser", [True, False], ids=["c", "python"])
@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_a_field_past_the_tolerant_parsers_limit(lf, tmp_path, monkeypatch, fast_parser, method):
    """The fast parser reads a closed field of any length; the tolerant one cuts fields
    at 131,072 characters and would read the rest as records, so it refuses."""
    path = tmp_path / "long.csv"
    path.write_text(f'a,b\n1,"{LONG_FIELD}\n,1,2"\n2,3\n')
    if fast_parser:
        df = lf.load_csv(str(path), settings(method), "utf-8")
        assert df["a"].tolist() == [1, 2] and df["b"][0] == LONG_FIELD + "\n,1,2"
    else:
        without_fast_parser(monkeypatch)
        with pytest.raises(pd.errors.ParserError, match=r"^The tolerant parser cannot read line 2: field larger "
                                                        r"than field limit \(131072\)$"):
            lf.load_csv(str(path), settings(method), "utf-8")


@pytest.fixture(scope="module")
def costly_files(tmp_path_factory):
    """Files whose first data row is much wider than the header (100,000 separators),
    100 KB and 9.4 MB, and 100,000 alternating malformed lines (9 MB)."""
    base = tmp_path_factory.mktemp("costly")
    specs = {
        "separators-100k": "a,b\n1,2" + "," * 100_000 + "\n" + "1,2\n" * 1000,
        "separators-9m": "a,b\n1,2" + "," * 100_000 + "\n" + "1,2\n" * 2_330_000,
        "alternating-9m": "a,b\n" + "".join("1,2" + "," * 170 + "x\n" if i % 2 == 0 else "1,2\n" for i in range(100_000)),
    }
    files = {}
    for name, text in specs.items():
        path = base / name / "wide.csv"
        path.parent.mkdir()
        path.write_text(text)
        files[name] = path
    return files


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name, rows, skipped", [("separators-100k", 1001, 0), ("separators-9m", 2_330_001, 0),
                                                  ("alternating-9m", 50_000, 50_000)])
@pytest.mark.parametrize("route", ["ALL", "TOP", "RANDOM", "RANDOM-nth", "BOTTOM", "folder-ALL", "preview"])
def test_cost_is_bounded_by_the_file_size(lf, costly_files, monkeypatch, name, rows, skipped, route):
    """Each of these loads in well under a second here; before, one took a minute and
    gigabytes, or ended in MemoryError."""
    path = costly_files[name]
    if route == "BOTTOM" and skipped:
        with pytest.raises(pd.errors.ParserError):  # the bottom reader takes no malformed line
            load_by_route(lf, monkeypatch, path, route, "utf-8", size=10_000, estimate=100_000)
        return
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=10_000, estimate=rows)
    assert list(df.columns) == ["a", "b"] and (df["b"] == 2).all()
    if route in ("ALL", "folder-ALL", "RANDOM-nth"):  # the random reader's fallback reads every line
        assert len(df) == rows and len(lf.skipped_lines) == skipped
    elif route != "preview":
        assert len(df) == min(rows, 10_000)


# ---------------------------------------------------------------- values changed at load, told


def _world(ids):
    """id, country (Namibia's "NA" among them), amount twice, city with empty fields and
    missing-value words."""
    cities = ["", "null", "Paris", "None", "n/a"]
    return "id,country,amount,amount,city\n" + "".join(
        f"{i},{'NA' if i % 4 == 1 else 'DE'},{i},{2 * i},{cities[i % 5]}\n" for i in ids)


@pytest.mark.parametrize("route", ["ALL", "TOP", "RANDOM", "RANDOM-nth", "BOTTOM", "folder-ALL", "folder-TOP",
                                   "folder-BOTTOM", "folder-RANDOM"])
def test_values_read_as_blank_from_words_are_counted_on_the_rows_loaded(lf, tmp_path, monkeypatch, route):
    """pandas' defaults stay: the words read as blanks. The counts are those of the rows
    the load returns (after a draw or a cut), empty fields not among them."""
    path = tmp_path / "in" / "a.csv"
    path.parent.mkdir()
    path.write_text(_world(range(1, 1001)))
    if route.startswith("folder"):
        (path.parent / "b.csv").write_text(_world(range(1001, 1601)))
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=300, estimate=1000)
    assert list(df.columns) == ["id", "country", "amount", "amount.1", "city"]
    assert len(df) == (len(df["id"].unique()) if route.endswith(("ALL", "nth")) else 300)
    counts = {column: n for _, column, n in lf.blank_words}
    assert counts == {"country": int(df["country"].isna().sum()),
                      "city": int(df["id"].mod(5).isin([1, 3, 4]).sum())}
    assert df["country"].isna().sum() > 0 and set(df["city"].dropna()) == {"Paris"}
    assert {(h, c) for _, h, c in lf.renamed_headers} == {("amount", "amount.1")}  # of each file read
    assert lf.load_notes_text() == (
        f"{counts['country'] + counts['city']} values read as blank from missing-value words "
        f"(country: {counts['country']}, city: {counts['city']}); 1 repeated header renamed (amount → amount.1)")


@pytest.mark.parametrize("route, lines", [("ALL", " (line 4)"), ("TOP", " (line 4)"), ("BOTTOM", " (line 4)"),
                                          ("RANDOM", " (line 4)"), ("folder-ALL", " (joined.csv: line 4)"),
                                          ("folder-BOTTOM", " (joined.csv: line 4)")])
def test_a_header_repeated_inside_the_file_is_told(lf, tmp_path, monkeypatch, route, lines):
    """Two exports joined: pandas' reading stays (the header a row, every column text);
    the note counts the rows loaded, with their lines."""
    path = tmp_path / "in" / "joined.csv"
    path.parent.mkdir()
    text = "id,amount,amount\n1,2.5,3\n\nid,amount,amount\n2,4,5\n"
    path.write_text(text)
    df = load_by_route(lf, monkeypatch, path, route, "utf-8", size=10, estimate=4)
    pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(text)))
    assert lf.repeated_headers == [(str(path), 1)]
    assert lf.load_notes_text() == (f"1 header row repeated inside the file read as data{lines}; "
                                    "1 repeated header renamed (amount → amount.1)")


@pytest.mark.filterwarnings("ignore:The 'future.infer_string' option is deprecated")
@pytest.mark.parametrize("option", [("mode.string_storage", "pyarrow"), ("future.infer_string", False),
                                    ("mode.string_storage", "python")], ids=["arrow-texts", "objects", "python-texts"])
def test_header_rows_are_found_in_every_kind_of_text_column(lf, tmp_path, option):
    """A row repeats the header where each value is its column's name (a renamed
    column's name or the name it was renamed from); a blank or another name is
    no such row."""
    path = tmp_path / "joined.csv"
    text = ("id,amount,amount,note\n1,2.5,3,\n\nid,amount,amount,note\nid,amount.1,amount,note\n2,4,5,x\n"
            "id,amount,amount,\nid,amount,amount.1,note\n")
    path.write_text(text)
    settings = SamplingSettings(sampling_method="ALL", sample_size_app=100)
    with pd.option_context(*option):
        df = lf.load_csv(str(path), settings, "utf-8", 0)
        pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(text)))
    assert lf.repeated_headers == [(str(path), 2)]
    assert lf.repeated_header_lines == [(str(path), 4), (str(path), 8)]


@pytest.mark.parametrize(
    "text, note",
    [
        ("a,b\n1,NA\n2,\n", "1 value read as blank from a missing-value word (b: 1)"),
        ('a,b\n1,""\n2,\n3, NA\n', None),  # empty fields, and a word with a space, are no words
        ('a,b\n"NA",#N/A\n2,"null"\n', "3 values read as blank from missing-value words (a: 1, b: 2)"),
        ("x,x,x.1,,x\n1,2,3,4,5\n", "2 repeated headers renamed (x → x.2, x → x.3)"),  # no rename of a blank
        ('"né",né,"a,b",a\n1,2,3,4\n', "1 repeated header renamed (né → né.1)"),  # quoted, beyond ASCII
        ("a,b\n1,2,3\nNA,4\n", "1 malformed line skipped (line 2); 1 value read as blank from a missing-value word "
                               "(a: 1)"),
        ("a,b\n1,2\n", None),
    ],
    ids=["word", "no-words", "quoted-and-others", "repeated-headers", "quoted-repeated-headers", "with-skipped-lines",
         "clean"],
)
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_load_notes_text(lf, tmp_path, text, note, method):
    import io

    path = tmp_path / "values.csv"
    path.write_text(text)
    if method == "BOTTOM" and "skipped" in (note or ""):
        return  # the bottom reader takes no malformed line
    df = lf.load_csv(str(path), settings(method), "utf-8", 10)
    pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(text.replace("1,2,3\n", ""))))
    assert lf.load_notes_text() == (note.replace(" (line 2)", "") if note and method == "RANDOM" else note)


@pytest.mark.parametrize("row", [0, 150_000, 199_999])
def test_notes_of_a_long_column_of_decimals_on_threads(lf, tmp_path, monkeypatch, row):
    """A blank and a rounded whole number among more decimals than one thread
    looks at, wherever they stand."""
    monkeypatch.setenv("KVT_FORMULA_THREADS", "3")
    rows = ["1.5,2.5"] * 200_000
    rows[row] = "9007199254740995,NA"
    path = tmp_path / "decimals.csv"
    path.write_text("id,v\n" + "\n".join(rows) + "\n")
    df = lf.load_csv(str(path), settings("ALL"), "utf-8", 10)
    # an id no double holds among decimals: the column is the Decimals of its texts, nothing rounded
    pd.testing.assert_frame_equal(df, pd.read_csv(path, converters={"id": Decimal}))
    assert lf.load_notes_text() == "1 value read as blank from a missing-value word (v: 1)"


# Every number a JSON file holds loads as Python's own reader reads it: floats
# as the nearest double to their text, whole numbers exactly.
from hypothesis import given  # noqa: E402
from hypothesis import settings as search_settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

JSON_NUMBERS = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.decimals(allow_nan=False, allow_infinity=False, places=6, min_value=-10**4, max_value=10**4).map(float),
    st.integers(min_value=-2**63, max_value=2**63 - 1),
)


@search_settings(max_examples=60, deadline=None, derandomize=True)
@given(st.lists(JSON_NUMBERS, min_size=1, max_size=8), st.booleans())
def test_json_numbers_load_as_python_reads_them(tmp_path_factory, values, blank):
    import math

    from korvantacore.host_file import LocalFile

    floats = any(isinstance(v, float) for v in values)
    values = [float(v) for v in values] if floats else values  # one kind per column, as a writer gives it
    if blank:
        values = values + [None]
    text = json.dumps({"x": values})
    path = tmp_path_factory.mktemp("json") / "rows.json"
    path.write_text(text)
    got = list(LocalFile.load_non_csv(str(path))["x"])
    want = json.loads(text)["x"]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if w is None:
            assert g is None or (isinstance(g, float) and math.isnan(g)) or pd.isna(g)
        else:
            assert g == w and (not isinstance(w, float) or math.copysign(1, float(g)) == math.copysign(1, w)), (g, w)


def test_json_with_many_exact_columns_keeps_their_order(tmp_path):
    from korvantacore.host_file import LocalFile

    data = {}
    for i in range(150):
        data[f"c{i}"] = [2**53 + 1 + i, None] if i % 3 else [0.5, 1.5]
    path = tmp_path / "wide.json"
    path.write_text(json.dumps(data))
    df = LocalFile.load_non_csv(str(path))
    assert list(df.columns) == list(data) and list(df.index) == [0, 1]
    for name, values in data.items():
        assert same_values(df[name], values) and (str(df[name].dtype) == "Int64") == (values[1] is None), name


NOTED = ["blank_words", "dropped_zeros", "dropped_zeros_lines", "padded_blanks", "padded_rows", "padded_lines"]


def notes_of(lf):
    return {name: list(getattr(lf, name)) for name in NOTED}, lf.load_notes_text()


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "a-quoted-field"])
def test_a_large_file_scanned_in_parts_gives_the_notes_of_one_scan(lf, tmp_path, monkeypatch, line_end, quoted):
    # words, leading zeros and short rows in every part and beside the places parts begin, blank lines
    # among them; a quoted field sends the file to one scan
    rows = [f"{i},{i % 97},text {i}" for i in range(900_000)]
    for at in (1, 2, 449_999, 450_000, 450_001, 899_998, 899_999) + tuple(range(5, 900_000, 60_001)):
        rows[at] = [f"{at},007,NA", f"{at},  -012,x", f"{at},3", f"{at},null,n/a"][at % 4]
    rows[300_000] += line_end  # a blank line
    if quoted:
        rows[700_000] = '7,8,"a\nb"'
    path = tmp_path / "large.csv"
    path.write_text("id,n,t" + line_end + line_end.join(rows) + line_end, newline="")
    assert path.stat().st_size > 16 << 20
    loaded = {}
    for threads in ("1", "4"):
        monkeypatch.setenv("KVT_FORMULA_THREADS", threads)
        df = lf.load_csv(str(path), settings("ALL"), encoding="utf-8")
        loaded[threads] = df, notes_of(lf)
    pd.testing.assert_frame_equal(loaded["1"][0], loaded["4"][0])
    assert loaded["4"][1] == loaded["1"][1]
    counts, text = loaded["4"][1]
    assert counts["dropped_zeros"] and counts["padded_rows"] and counts["blank_words"], text


# One field of a large file that only the look at its bytes can tell of (no blank anywhere): its
# byte placed at the start of the second part the look takes on 4 threads, or at the end of that
# part's first block, and a byte or two to either side.
ONE_FIELD = {  # kind: (column, text, the byte of it placed)
    "zeros": ("n", "007", 0), "quoted zeros": ("n", '"007"', 1), "signed zeros": ("n", " -012", 2),
    "long run": ("x", "0.10000000000000000001", 15), "long exponent": ("x", "1e-400", 5),
    "zeros past a double's 17 digits": ("n", "007", 0), "quoted zeros past a double's 17 digits": ("n", '"007"', 1),
}
# a first row whose x is a long numeral a double writes: the look at the bytes stops there, and the
# walk of the fields tells of the zeros
FIRST_X = {"zeros past a double's 17 digits": "0.30000000000000004",
           "quoted zeros past a double's 17 digits": "0.30000000000000004"}


@pytest.mark.parametrize("shift", [-2, -1, 0, 1, 2])
@pytest.mark.parametrize("where", ["part start", "block end"])
@pytest.mark.parametrize("kind", ONE_FIELD)
def test_one_field_the_bytes_tell_of_is_met_wherever_it_lies(lf, tmp_path, monkeypatch, kind, where, shift):
    column, text, placed = ONE_FIELD[kind]
    width, rows = 48, 120_000
    header = "id,n,x,t\n"

    def row(i, n="5", x="5.5", pad=0):
        head = f"{10**8 + i},{n},{x},"
        return head + "t" * (width - 1 - len(head) + pad) + "\n"

    size = len(header) + width * rows
    part = -(-size // 4)
    target = part + shift if where == "part start" else part + (1 << 18) - 1 + shift
    offset = len(f"{10**8},5,") if column == "x" else len(f"{10**8},")
    base = target - len(header) - offset - placed
    at = round(base / width)
    pad = base - width * at  # the row before is made longer by it, the row after shorter
    lines = [row(i) for i in range(rows)]
    lines[at - 1], lines[at + 1] = row(at - 1, pad=pad), row(at + 1, pad=-pad)
    lines[at] = row(at, **{column: text})
    if kind in FIRST_X:
        lines[0] = row(0, x=FIRST_X[kind])
    path = tmp_path / "one.csv"
    path.write_text(header + "".join(lines), newline="")
    assert path.stat().st_size == size and path.read_bytes()[target:target + 1] == text[placed].encode()
    monkeypatch.setenv("KVT_FORMULA_THREADS", "4")
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    fields = [r[header.split(",").index(column)] for r in csv.reader(io.StringIO(path.read_text()))][1:]
    if column == "n":
        zeros = sum(bool(re.match(r"[ \t]*[-+]?0[0-9]", f)) for f in fields)
        assert zeros == 1 and {c: k for _, c, k in lf.dropped_zeros} == {"n": zeros}
        pd.testing.assert_frame_equal(df, pd.read_csv(path))
    else:
        assert all(type(v) is Decimal for v in df["x"]) and df["x"].tolist() == [Decimal(f) for f in fields]


# What the look at the bytes tells of, in a file whose blocks before it hold none of it (no digits
# next to each other, no "0" after a separator, no exponent marker before a digit), ending at each
# byte of the look's 64-byte blocks; past a megabyte where leading zeros are looked for, so that the
# look beside the read tells of them. Before those blocks, or for every other byte in place of them,
# records of numbers next to each other, which the look judges all without asking.
AFTER_NOTHING = {  # kind: (column, text)
    "zeros": ("n", "007"), "signed zeros": ("n", " -012"), "quoted zeros": ("n", '"+03"'),
    "long run": ("x", "0.10000000000000000001"), "long exponent": ("x", "1e-400"), "signed exponent": ("x", "25E+400"),
}


@pytest.mark.parametrize("kind", AFTER_NOTHING)
def test_what_the_bytes_tell_of_is_met_after_blocks_that_hold_none_of_it(tmp_path, kind):
    from korvantacore.host_file import LocalFile

    column, text = AFTER_NOTHING[kind]
    path = tmp_path / "after.csv"
    dense = "12345678,5,5.5\n" * 2_000
    for shift in range(1, 65):
        if column == "n":
            before, at = dense + "wwwwwww,5,5.5\n" * 80_000, 82_030
        else:
            before, at = (dense, 2_030) if shift % 2 else ("", 30)
        rows = [f"{'w' * (shift if i == 0 else 7)},5,5.5\n" for i in range(40)]
        rows[30] = f"words,{text},5.5\n" if column == "n" else f"words,5,{text}\n"
        path.write_text("t,n,x\n" + before + "".join(rows), newline="")
        lf = LocalFile()
        df = lf.load_csv(str(path), settings("ALL"), "utf-8")
        if column == "n":
            assert {c: k for _, c, k in lf.dropped_zeros} == {"n": 1}, shift
            assert df["n"][at] == int(text.strip(' "'))
        else:
            assert df["x"][at] == Decimal(text) and isinstance(df["x"][at], Decimal), shift


# A record longer than the look's blocks (and its parts: a megabyte each, on 4 threads): of text, or
# of a numeral past what an int is read from, placed first, across the start of the look's second
# part, or last; the records around it hold a long run and a leading zero each, in turn.
@pytest.mark.parametrize("long_text", ["t" * 1_500_000, "9" * 1_500_000], ids=["text", "numeral"])
@pytest.mark.parametrize("at", ["first", "across a part's start", "last"])
def test_what_the_bytes_tell_of_is_met_beside_a_record_longer_than_a_block(lf, tmp_path, monkeypatch, long_text, at):
    rows = [f"{i},5,5.5,w\n" for i in range(200_000)]
    place = {"first": 0, "across a part's start": 30_000, "last": len(rows) - 1}[at]
    rows[place] = f"{place},5,5.5,{long_text}\n"
    near = [i for i in (place - 2, place - 1, place + 1, place + 2) if 0 <= i < len(rows)]
    for k, i in enumerate(near):
        rows[i] = f"{i},007,5.5,w\n" if k % 2 else f"{i},5,0.10000000000000000001,w\n"
    path = tmp_path / "long_record.csv"
    path.write_text("id,n,x,t\n" + "".join(rows), newline="")
    monkeypatch.setenv("KVT_FORMULA_THREADS", "4")
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    written = [line.split(",") for line in path.read_text().splitlines()[1:]]  # (no quotes)
    assert {c: k for _, c, k in lf.dropped_zeros} == {"n": sum(r[1] == "007" for r in written)}
    assert df["n"].tolist() == [int(r[1]) for r in written]
    assert all(type(v) is Decimal for v in df["x"]) and df["x"].tolist() == [Decimal(r[2]) for r in written]
    assert df["t"].tolist() == [r[3] for r in written]


# fields of more bytes than the walk keeps, a long run in each, before a number with leading zeros
LONG_FIELDS = {
    "a long whole number": ("1" * 60, "007"),
    "a quoted long whole number": ('"' + "2" * 60 + '"', "007"),
    "a long number with an exponent": ("3" * 50 + "e5", "-05"),
    "a long decimal": ("4" * 30 + "." + "5" * 30, "+007"),
}


@pytest.mark.parametrize("case", LONG_FIELDS)
def test_a_leading_zero_after_a_long_field_is_noted(lf, tmp_path, case):
    x, n = LONG_FIELDS[case]
    path = tmp_path / "long.csv"
    path.write_text("x,n\n" + "".join(f"{x},{i}\n" for i in range(40)) + f"{x},{n}\n" + f"{x},1\n")
    df = lf.load_csv(str(path), settings("ALL"), "utf-8")
    assert {c: k for _, c, k in lf.dropped_zeros} == {"n": 1}
    assert df["n"].tolist() == pd.read_csv(path)["n"].tolist()


# ---------------------------------------------------------------- text encodings from the bytes

# Weak single-byte guesses a detector has made for UTF-8 files (None: the detector itself).
WEAK_GUESSES = [None, "MacTurkish", "cp850", "ISO-8859-2", "Windows-1252"]
LATIN_1_LETTERS = "".join(chr(c) for c in range(0xC0, 0x100) if chr(c) not in "×÷")
CP1252_LETTERS = LATIN_1_LETTERS + "ŠšŒœŽžŸƒ"
TEXT_FILES = [  # (encoding written, encoding named or None for the one found, the letters past ASCII)
    ("utf-8", None, None), ("utf-8", "utf-8", None), ("latin-1", "latin-1", LATIN_1_LETTERS),
    ("cp1252", "cp1252", CP1252_LETTERS), ("utf-16", None, None), ("utf-16", "utf-16", None),
    ("utf-16-le", "utf-16-le", None), ("utf-16-be", "utf-16-be", None)]


@st.composite
def text_files(draw):
    """id,name rows in one encoding, every name holding a letter past ASCII; now and then
    the rows repeated past the two 100 KB blocks the detection samples, which then cut
    characters at their edges."""
    # half of them UTF-8 to be found: the files a guess can misread
    written, named, letters = draw(st.sampled_from(TEXT_FILES[:1] * (len(TEXT_FILES) - 1) + TEXT_FILES[1:]))
    wide = st.characters(categories=("L",), min_codepoint=0x80) if letters is None else st.sampled_from(letters)
    name = st.tuples(st.text(st.characters(categories=("L",), max_codepoint=0x7F) if letters else wide, max_size=6),
                     wide).map("".join)
    rows = draw(st.lists(st.tuples(st.integers(-2**63, 2**63 - 1), name), min_size=1, max_size=30))
    if draw(st.integers(0, 3)) == 0:
        rows = rows * (250_000 // len(("".join(f"{i},{n}\n" for i, n in rows)).encode(written)) + 1)
    return written, named, rows, draw(st.sampled_from(WEAK_GUESSES))


@pytest.mark.parametrize("route", ROUTES)
@search_settings(max_examples=8, deadline=None)
@given(file=text_files())
def test_text_loads_as_written_whatever_the_detector_guesses(tmp_path_factory, route, file):
    """UTF-8 with characters past ASCII is read as UTF-8 also where the detector takes it for a
    single-byte encoding; Latin-1 and cp1252 named, UTF-16 marked or named: every route gives
    the rows written (ids exact)."""
    from collections import Counter

    import chardet

    from korvantacore.host_file import LocalFile

    written, named, rows, guess = file
    path = tmp_path_factory.mktemp("text") / "in" / "names.csv"
    path.parent.mkdir()
    path.write_bytes(("id,name\n" + "".join(f"{i},{n}\n" for i, n in rows)).encode(written))
    lf = LocalFile()
    with pytest.MonkeyPatch.context() as m:
        if guess:
            result = {"encoding": guess, "confidence": 0.0156}
            m.setattr(chardet, "UniversalDetector", type("Guess", (), {
                "feed": lambda self, data: None, "close": lambda self: None, "result": result}))
        if route == "preview":
            df = lf.get_file_read_stats(str(path), encoding=named).preview_df
        else:
            df = load_by_route(lf, m, path, route, named, size=10, estimate=0)
    got = [(int(i), n) for i, n in zip(df["id"], df["name"])]
    assert got and list(df.columns) == ["id", "name"]
    if route.endswith("ALL"):
        assert got == rows
    elif route.endswith("TOP") or route == "preview":
        assert got == rows[:len(got)]
    elif route.endswith("BOTTOM"):
        assert got == rows[len(rows) - len(got):]
    else:
        assert not Counter(got) - Counter(rows)


# ---------------------------------------------------------------- files that read two ways

SEPARATORS = {";": "';'", "\t": "tabs", "|": "'|'"}
COMMA_ROWS = {  # every row holds a decimal comma, or a thousands comma
    "decimal": (["datum", "artikel", "menge", "preis"], [["05.03.2024", "Tee", "3", "2,50"],
                                                         ["06.03.2024", "Kaffee", "1", "9,99"]]),
    "thousands": (["id", "amount"], [["1", "1,200"], ["2", "3,400"]]),
    "one-row-without": (["id", "amount"], [["1", "1,5"], ["2", "3"]]),
}
TWO_WAYS = [
    *[(f"{name}-{kind}", sep.join(header) + "\n" + "".join(sep.join(r) + "\n" for r in rows), CsvShapeError,
       [f"the header holds {told} and no ',', but its rows hold ','"])
      for sep, told in SEPARATORS.items() for name in [told.strip("'")] for kind, (header, rows) in COMMA_ROWS.items()],
    ("title-line", "Account statement 2024\nDate,Description,Amount\n2024-01-02,Coffee,3.50\n2024-01-03,Tea,2.00\n"
     "2024-01-04,Cake,4.25\n", CsvShapeError, ["it holds 1 field ('Account statement 2024'), the rows 3;"]),
    ("counts-line", "3,13,class_0,class_1\n" + "".join(",".join(str(k + i) for k in range(14)) + "\n" for i in range(3)),
     CsvShapeError, ["it holds 4 fields ('3,13,class_0,class_1'), the rows 14;"]),
    ("comment-above-header", "# source: a market feed\nDate,A,B,C\n2024-01-01,1.5,2.5,3.5\n2024-01-02,,,\n"
     "2024-01-03,1.25,,3\n", CsvShapeError, ["it holds 1 field ('# source: a market feed'), the rows 4;"]),
    ("two-names-short", "a,b\n1,2,3,4\n5,6,7,8\n", CsvShapeError, ["it holds 2 fields ('a,b'), the rows 4;"]),
    ("one-name-short", "name,email\nann,1,a@x\nbob,2,b@x\n",
     {"index": ["ann", "bob"], "name": [1, 2], "email": ["a@x", "b@x"]},
     ["the first field of each row, one more than the header names, is read as row names into `index`"]),
    ("row-names-with-notes", "x,y\n1,007,NA\n2,3,4\n", {"index": [1, 2], "x": [7, 3], "y": [None, 4.0]},
     ["the first field of each row, one more than the header names, is read as row names into `index`; "
      "1 value read as blank from a missing-value word (y: 1); 1 number read without its leading zeros (x: 1"]),
    ("parquet-look-alike", "PAR1,PAR2\n1,2\n", {"PAR1": [1], "PAR2": [2]}, []),
    ("pdf-look-alike", "%PDF,n\nx,1\n", {"%PDF": ["x"], "n": [1]}, []),
    ("pdf-word", "%PDF-x,n\ny,2\n", {"%PDF-x": ["y"], "n": [2]}, []),
    ("extra-word-in-first-row", "rk,amt,flag\n1,008.25,True,null\n2,3.5,NA\n3,06,False\n4\n",
     {"rk": [2, 3, 4], "amt": [3.5, 6.0, None], "flag": [None, False, None]},
     ["1 malformed line skipped", "1 value read as blank from a missing-value word (flag: 1)",
      "1 number read without its leading zeros (amt: 1", "1 short row padded with blanks (amt: 1, flag: 1"]),
    ("empty", "", pd.errors.EmptyDataError, ["is empty: it holds no header and no rows"]),
    ("mark-only", "\ufeff", pd.errors.EmptyDataError, ["is empty: it holds no header and no rows"]),
    ("blank-lines", "\n \n\n", pd.errors.EmptyDataError, ["holds only blank lines: no header and no rows"]),
]
EVERY_ROUTE = ["ALL", "TOP", "BOTTOM", "RANDOM", "folder-ALL", "folder-TOP", "folder-BOTTOM", "folder-RANDOM"]


def _as_written(df):
    """The frame's values with its blanks as None."""
    return df.astype(object).where(df.notna(), None).to_dict("list")


@pytest.mark.parametrize("text, expected, told", [case[1:] for case in TWO_WAYS], ids=[case[0] for case in TWO_WAYS])
@pytest.mark.parametrize("route", EVERY_ROUTE)
def test_a_file_that_reads_two_ways_is_loaded_as_written_or_refused(lf, tmp_path, monkeypatch, text, expected, told,
                                                                     route):
    """Against the rows written: a load gives them (and says what it read differently), or
    refuses saying what the file holds; it never returns cents as a column, nor no row."""
    (tmp_path / "in").mkdir()
    path = tmp_path / "in" / "export.csv"
    path.write_bytes(text.encode())
    if isinstance(expected, type):
        with pytest.raises(expected) as refused:
            load_by_route(lf, monkeypatch, path, route, "utf-8")
        assert str(refused.value).startswith(repr(str(path)))
        assert all(part in str(refused.value) for part in told), str(refused.value)
        return
    df = load_by_route(lf, monkeypatch, path, route, "utf-8")
    assert _as_written(df) == expected
    notes = lf.load_notes_text()
    assert (notes is None) if not told else all(part in notes for part in told), notes


@pytest.mark.parametrize("sep", list(SEPARATORS))
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
@search_settings(max_examples=15, deadline=None)
@given(rows=st.lists(st.lists(st.one_of(
    st.integers(-10**6, 10**6).map(str),
    st.decimals(-10**4, 10**4, places=2, allow_nan=False).map(lambda d: str(d).replace(".", ",")),
    st.integers(1000, 10**7).map(lambda n: f"{n:,}"),
    st.sampled_from(["Tee", "05.03.2024", "NA", ""])), min_size=2, max_size=4), min_size=1, max_size=8))
def test_rows_of_another_separator_never_split_at_their_commas(tmp_path_factory, sep, method, rows):
    """Reference: the rows as Python's csv module writes them with `sep`. Where one holds a
    ',' the load refuses naming the header's separator; else it gives every line whole."""
    import csv

    from korvantacore.host_file import LocalFile

    width = max(len(r) for r in rows)
    header = [f"c{i}" for i in range(width)]
    out = io.StringIO()
    csv.writer(out, delimiter=sep, lineterminator="\n").writerows([header] + rows)
    lines = out.getvalue().splitlines()[1:]
    path = tmp_path_factory.mktemp("sep") / "rows.csv"
    path.write_text(out.getvalue())
    lf = LocalFile()
    written = [line for line in lines if line.strip()]
    if any("," in line for line in written):
        with pytest.raises(CsvShapeError, match=re.escape(f"the header holds {SEPARATORS[sep]} and no ','")):
            lf.load_csv(str(path), settings(method, app=1000), "utf-8", 0)
        return
    df = lf.load_csv(str(path), settings(method, app=1000), "utf-8", 0)
    assert list(df.columns) == [sep.join(header)]
    # (pandas reads a line alone as it reads any field: white space around a number, "NA" a blank)
    assert [("NA" if pd.isna(v) else str(v).strip()) for v in df.iloc[:, 0]] == [line.strip() for line in written]


# ---------------------------------------------------------------- real files beside pandas

def _shipped_csv_files():
    """The CSV files the installed packages ship as test and sample data (numpy's,
    scikit-learn's, matplotlib's, tornado's), by their path below the packages' folder."""
    import glob
    import sysconfig

    root = sysconfig.get_paths()["purelib"]
    return root, sorted(p[len(root) + 1:] for p in glob.glob(f"{root}/**/*.csv", recursive=True))


SHIPPED_ROOT, SHIPPED = _shipped_csv_files()
# Where a load differs from pandas' reading, and why: the first line is no header (its
# fields are fewer than every row's), and pandas' reading shifts every value.
SHIPPED_REFUSED = {
    "sklearn/datasets/data/breast_cancer.csv": "it holds 4 fields ('569,30,malignant,benign'), the rows 31;",
    "sklearn/datasets/data/wine_data.csv": "it holds 5 fields ('178,13,class_0,class_1,class_2'), the rows 14;",
    "matplotlib/mpl-data/sample_data/Stocks.csv": "it holds 1 field ('# Data source: https://finance.yahoo.com'), "
                                                  "the rows 11;",
}


@pytest.mark.parametrize("name", SHIPPED)
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM"])
def test_shipped_data_files_load_as_pandas_reads_them(lf, method, name):
    import warnings

    path = f"{SHIPPED_ROOT}/{name}"
    if name in SHIPPED_REFUSED:
        with pytest.raises(CsvShapeError, match=re.escape(SHIPPED_REFUSED[name])):
            lf.load_csv(path, settings(method, app=50), "utf-8", 0)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = pd.read_csv(path, on_bad_lines="skip")
    df = lf.load_csv(path, settings(method, app=50), "utf-8", 0)
    if method == "ALL":
        pd.testing.assert_frame_equal(df, expected)
    else:  # a sample's kinds are those of its own rows; the bottom block is sized by the row estimate
        assert len(df) <= 50 and (len(df) > 0 or expected.empty)
        part = expected.head(50) if method == "TOP" else expected.tail(len(df)).reset_index(drop=True)
        pd.testing.assert_frame_equal(df, part, check_dtype=False)


# Texts as a spreadsheet or a hand writes them: quoted where they hold a separator, a
# line break or a leading quote (quotes doubled), else as they stand, stray quotes and all.
CSV_TEXTS = st.text(alphabet='ab" ,\n', max_size=6).map(
    lambda t: '"' + t.replace('"', '""') + '"' if any(c in t for c in ',\n') or t.startswith('"') else t)
CSV_NUMERALS = st.sampled_from(["0.10000000000000000001", "1e-400", "1e400", "1.5", "", "inf", "-Infinity",
                                "12345678901234567890", "-0.5", "7"])


@search_settings(max_examples=80, deadline=None, derandomize=True)
@given(st.lists(st.tuples(CSV_TEXTS, CSV_NUMERALS, CSV_TEXTS), min_size=1, max_size=6))
def test_the_numeral_look_splits_fields_as_the_parser_does(tmp_path_factory, rows):
    """The look for long numerals marks the column Python's csv puts each one in, so
    that every numeral of a numeral column reads as written."""
    from korvantacore.host_file import LocalFile

    text = "a,x,b\n" + "".join(f"{a},{x},{b}\n" for a, x, b in rows)
    parsed = list(csv.reader(io.StringIO(text)))[1:]
    path = tmp_path_factory.mktemp("fields") / "f.csv"
    path.write_text(text)
    df = LocalFile().load_csv(str(path), settings("ALL"), "utf-8")
    written = [Decimal(r[1]) if r[1] else None for r in parsed]

    def as_read(v):  # in whichever kind holds the column: the number it is
        if pd.isna(v):
            return None
        return v if isinstance(v, Decimal) else Decimal(repr(v)) if isinstance(v, float) else Decimal(int(v))

    assert [as_read(v) for v in df["x"]] == written


# Ids as users hold them, up to 2**64 - 1, a blank among them or none, some
# quoted, lines ended by \r\n or \n: each loads as Python's int of its text,
# in the kind that holds the column (Int64 beside a blank, Python ints past
# int64), on the routes that read a column again.
CSV_IDS = st.one_of(st.integers(10**18, 2**64 - 1), st.integers(2**53 - 2, 2**63 + 2),
                    st.integers(-(2**63), 2**64 - 1), st.none())


@search_settings(max_examples=60, deadline=None, derandomize=True)
@given(st.lists(st.tuples(CSV_IDS, st.booleans()), min_size=1, max_size=8), st.booleans(),
       st.sampled_from(["ALL", "TOP", "BOTTOM", "RANDOM"]))
def test_long_ids_load_as_python_reads_them(tmp_path_factory, ids, crlf, method):
    from korvantacore.host_file import LocalFile

    end = "\r\n" if crlf else "\n"
    cells = ["" if v is None else f'"{v}"' if quoted else str(v) for v, quoted in ids]
    text = f"id,n{end}" + "".join(f"{c},{i}{end}" for i, c in enumerate(cells))
    written = [int(r[0]) if r[0] else None for r in list(csv.reader(io.StringIO(text)))[1:]]
    path = tmp_path_factory.mktemp("ids") / "ids.csv"
    path.write_bytes(text.encode())
    df = LocalFile().load_csv(str(path), settings(method, app=len(ids)), "utf-8", len(ids))
    assert [None if pd.isna(v) else v for v in df["id"]] == written
    if df["id"].dtype != "float64":  # float64 only where every id is within 2**53
        assert all(type(v) is int for v in df["id"].tolist() if not pd.isna(v))
    numbers = [v for v in written if v is not None]
    if None in written and numbers and not -(2**63) <= min(numbers) <= max(numbers) < 2**63:
        assert df["id"].dtype == "object"
    elif None in written and numbers and max(abs(v) for v in numbers) > 2**53:
        assert df["id"].dtype == "Int64"


def _texts_near(x, how):
    """A numeral near the double x: its shortest text, or its 16 or 17
    significant digits (one of them moved a step), in a plain or exponent form."""
    if how == "repr":
        return repr(x)
    digits = 17 if how.startswith("17") else 16
    d = Decimal(f"{x:.{digits - 1}e}")
    if how.endswith("up") or how.endswith("down"):
        d = d.next_plus() if how.endswith("up") else d.next_minus()  # a step in the last digit
        d = Decimal(f"{d:.{digits - 1}e}")
    return f"{d:f}" if -20 < d.adjusted() < 20 else f"{d:e}"


@search_settings(max_examples=60, deadline=None, derandomize=True)
@given(values=st.lists(st.tuples(st.floats(allow_nan=False, allow_infinity=False) |
                                 st.floats(1e-6, 1e9) | st.floats(2.0**-1074, 1e-300),
                                 st.sampled_from(["repr", "17", "17 up", "17 down", "16", "16 up"])),
                       min_size=1, max_size=40),
       quoted=st.booleans())
def test_a_long_numeral_stays_a_double_only_where_it_is_the_doubles_shortest_text(tmp_path_factory, values, quoted):
    """Reference: Python's float, repr and Decimal. A column of numerals each
    of which is its double's shortest text (repr) stays float64; every value
    read is the number written: a Decimal of its text, or a double whose
    shortest text or exact value it is."""
    from korvantacore.host_file import LocalFile

    texts = [_texts_near(x, how) for x, how in values]
    label = '"b, quoted"' if quoted else "b"
    path = tmp_path_factory.mktemp("shortest") / "s.csv"
    path.write_text(f"{label},a\n" + "".join(f"{repr(0.1 * i)},{t}\n" for i, t in enumerate(texts)))
    df = LocalFile().load_csv(str(path), settings("ALL"), "utf-8")
    # a column of whole numerals only ("25821273794709000") is pandas' int64
    if all(Decimal(t) == Decimal(repr(float(t))) for t in texts) and any(c in t for t in texts for c in ".eE"):
        assert df["a"].dtype == "float64", texts
    for v, t in zip(df["a"], texts):
        if isinstance(v, Decimal):
            assert v == Decimal(t)
        else:
            assert Decimal(t) in (Decimal(repr(float(v))), Decimal(float(v))), (v, t)
    assert df[df.columns[0]].dtype == "float64"


@pytest.mark.parametrize("line_end, long_at", [("\n", 1000), ("\r\n", 99_999)])
def test_a_record_longer_than_the_looks_blocks_is_looked_at_whole(tmp_path, line_end, long_at):
    """Reference: Python's Decimal of each text written. A record past a
    megabyte, without quotes, holds the only long numeral of its column;
    another column's comes after it."""
    import random

    from korvantacore.host_file import LocalFile

    rng = random.Random(11)
    rows = 100_000
    table = [[repr(rng.random()), repr(rng.gauss(0, 1e3)), repr(rng.random() * 1e-12), "t"] for _ in range(rows)]
    table[long_at][3] = "x" * 1_200_000
    table[long_at][1] = "1e-400"
    table[(long_at + 7) % rows][2] = "0.10000000000000000001"
    path = tmp_path / "long.csv"
    path.write_bytes(("a,b,c,t" + line_end + "".join(",".join(r) + line_end for r in table)).encode())
    df = LocalFile().load_csv(str(path), settings("ALL"), "utf-8", 0)
    for j, name in enumerate("abc"):
        assert [v if isinstance(v, Decimal) else Decimal(repr(v)) for v in df[name]] == [Decimal(r[j]) for r in table]
    assert [str(t) for t in df.dtypes[:3]] == ["float64", "object", "object"]


@pytest.mark.parametrize("odd", ["150.89623095412781", "32956212.316547952", "0.0017638479564302947",
                                 "-4.0000000000000001", "0.23796462709189138", "0.00020235759117000897",
                                 "314168164.38270222", "111851192399.38671", "117313431721291.26"])
def test_a_step_off_a_doubles_17_digits_reads_as_written_beside_doubles_texts(tmp_path, odd):
    """Reference: Python's repr and Decimal. Doubles' own texts of the size
    of each numeral (a step beside a double's 17 digits, with 1 to 15 digits
    before the point, zeros after it, or a sign) stay float64; with the
    numeral among them, it reads as its Decimal, the others as the numbers
    written."""
    import random

    from korvantacore.host_file import LocalFile

    rng = random.Random(5)
    scale = abs(float(odd))
    texts = [repr(rng.uniform(-scale * 2, scale * 2) if odd[0] == "-" else rng.uniform(scale / 2, scale * 2))
             for _ in range(3000)]
    path = tmp_path / "odd.csv"
    for at in (None, 1234):
        if at is not None:
            texts[at] = odd
        path.write_text("x\n" + "\n".join(texts) + "\n")
        df = LocalFile().load_csv(str(path), settings("ALL"), "utf-8", 0)
        assert [v if isinstance(v, Decimal) else Decimal(repr(v)) for v in df["x"]] == [Decimal(t) for t in texts]
        assert df["x"].dtype == "float64" if at is None else isinstance(df["x"][at], Decimal)
    assert repr(float(odd)) != odd


@pytest.mark.parametrize("odd", ["150.89623095412781", "-4.0000000000000001", "0.00020235759117000897"])
def test_a_step_off_a_doubles_17_digits_is_told_wherever_it_ends_in_the_looks_blocks(tmp_path, odd):
    """Reference: Python's repr and Decimal. The numeral a step off a
    double's 17 digits, after a first word of each length from 1 to 64
    letters, ends at each byte of the look's 64-byte blocks, beside doubles'
    own texts: it reads as its Decimal, the others as the numbers written."""
    import random

    from korvantacore.host_file import LocalFile

    rng = random.Random(3)
    column = [repr(rng.uniform(-1000, 1000)) for _ in range(12)]
    column[7] = odd
    path = tmp_path / "odd.csv"
    for shift in range(1, 65):
        path.write_text("t,x\n" + "".join(f"{'a' * (shift if i == 0 else 1)},{t}\n" for i, t in enumerate(column)))
        df = LocalFile().load_csv(str(path), settings("ALL"), "utf-8", 0)
        assert [v if isinstance(v, Decimal) else Decimal(repr(v)) for v in df["x"]] == [Decimal(t) for t in column]
        assert isinstance(df["x"][7], Decimal), shift


# Numerals as to_csv writes computed floats (each its double's shortest text, 16 or 17 digits),
# and a few a double does not write, on files long enough to be looked at in parts.
NOT_A_DOUBLES_TEXT = ["0.10000000000000001", "0.10000000000000000001", "1e-400", "1E400", "12345678901234567.5",
                      "9007199254740993.0"]


@search_settings(max_examples=8, deadline=None, derandomize=True)
@given(seed=st.integers(0, 2**32 - 1), odd=st.lists(st.tuples(st.integers(0, 2), st.floats(0, 1),
                                                          st.sampled_from(NOT_A_DOUBLES_TEXT)), max_size=3),
       line_end=st.sampled_from(["\n", "\r\n"]), quoted=st.booleans(), route=st.sampled_from(["ALL", "TOP"]))
def test_a_numeral_a_double_writes_reads_as_that_double_and_others_as_written(tmp_path_factory, seed, odd, line_end,
                                                                           quoted, route):
    """Reference: Python's Decimal of each text written; a column that is all
    doubles' own texts stays float64, without reading its texts again."""
    import random

    from korvantacore.host_file import LocalFile

    rng = random.Random(seed)
    rows = 70_000  # over 2 MiB: looked at in parts on the data threads
    table = [[repr(rng.random()), repr(rng.gauss(0, 1e3)), repr(rng.random() * 10 ** rng.randint(-20, 20))]
             for _ in range(rows)]
    for column, where, text in odd:
        table[int(where * (rows - 1))][column] = text
    label = '"a, quoted"' if quoted else "t"
    text = f"a,b,c,{label}" + line_end + "".join(",".join(r) + ",x" + line_end for r in table)
    path = tmp_path_factory.mktemp("doubles") / "d.csv"
    path.write_bytes(text.encode())
    df = LocalFile().load_csv(str(path), settings(route, app=rows), "utf-8", 0)
    assert len(df) == rows
    for j, name in enumerate("abc"):
        written = [Decimal(r[j]) for r in table]
        got = [v if isinstance(v, Decimal) else Decimal(repr(v)) for v in df[name]]
        assert got == written, name
        if not any(column == j for column, _, _ in odd):
            assert df[name].dtype == "float64"


@search_settings(max_examples=60, deadline=None)
@given(rows=st.lists(st.tuples(st.text("abcxyz", min_size=1, max_size=70), st.sampled_from(["\n", "\r\n", "\r"])),
                     min_size=1, max_size=40),
       last_break=st.booleans(), more=st.integers(-2, 2))
def test_top_of_about_the_whole_file_takes_the_records_csv_reads(tmp_path_factory, rows, last_break, more):
    """Reference: Python's csv reader of the text. A sample of about as many rows
    as the file holds, its lines ended by \\n, \\r\\n or a lone \\r anywhere in
    the file's blocks, gives the file's first rows, as many as asked at most."""
    from korvantacore.host_file import LocalFile

    text = "id,word\n" + "".join(f"{i},{word}{end}" for i, (word, end) in enumerate(rows))
    if not last_break:
        text = text.rstrip("\r\n")
    written = list(csv.reader(io.StringIO(text, newline="")))[1:]
    path = tmp_path_factory.mktemp("top") / "rows.csv"
    path.write_bytes(text.encode())
    size = max(1, len(written) + more)
    df = LocalFile().load_csv(str(path), settings("TOP", app=size), "utf-8")
    assert [[str(i), w] for i, w in zip(df["id"], df["word"])] == written[:size]
