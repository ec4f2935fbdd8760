"""Read statistics of files and folders, and encoding detection."""
import gzip
import io
import os
import re

import chardet
import pandas as pd
import pytest

from korvantacore.host_file import FolioFile, LocalFileReadStats


# ---------------------------------------------------------------- the record


@pytest.mark.parametrize(
    "args, text",
    [
        ((10, None, 0.25, "utf-8", 1), "file_size: 10 estimated_rows: None estimated_sec_to_process_1_mb: 0.25 "
         "encoding: utf-8 encoding_confidence: 1.0 "),
        ((0, 7, 1.5e-05, "ascii", 0.875, "p", "df"), "file_size: 0 estimated_rows: 7 "
         "estimated_sec_to_process_1_mb: 1.5e-05 encoding: ascii encoding_confidence: 0.875 "),
    ],
)
def test_record_text_form(args, text):
    assert str(LocalFileReadStats(*args)) == text


def test_record_fields_and_types():
    stats = LocalFileReadStats(file_size=1, estimated_rows=2, estimated_sec_to_process_1_mb=3,
                               encoding="utf-8", encoding_confidence=0)
    assert vars(stats) == {"file_size": 1, "estimated_rows": 2, "estimated_sec_to_process_1_mb": 3.0,
                           "encoding": "utf-8", "encoding_confidence": 0.0, "preview_text": None,
                           "preview_df": None}
    stats.file_size = 99
    assert str(stats).startswith("file_size: 99 ")
    for args, name in [
        (("1", 2, 3, "e", 0), "file_size"),
        ((1, 2.0, 3, "e", 0), "estimated_rows"),
        ((1, 2, "3", "e", 0), "estimated_sec_to_process_1_mb"),
        ((1, 2, 3, None, 0), "encoding"),
        ((1, 2, 3, "e", None), "encoding_confidence"),
        ((1, 2, 3, "e", 0, b"x"), "preview_text"),
    ]:
        with pytest.raises(TypeError, match=name):
            LocalFileReadStats(*args)


# ---------------------------------------------------------------- delimited text files


class _FakeDetector:
    result = {}

    def feed(self, data):
        self.fed = getattr(self, "fed", []) + [data]

    def close(self):
        pass




@pytest.mark.parametrize(
    "content, rows",
    [
        ("".join("x" * 99 + "\n" for _ in range(10240)), 10239),  # 1024000 bytes: two full blocks
        ("a,b\n1,2\n3,4\n", 2),  # shorter than a block: line feeds less one
        ("a,b", 10),  # no line feed at all
        ("a,b\n", 1),  # exactly one
    ],
)
@pytest.mark.parametrize("suffix", [".csv", ".part"])
def test_text_row_estimate(lf, tmp_path, content, rows, suffix):
    path = tmp_path / ("data" + suffix)
    path.write_text(content)
    stats = lf.get_file_read_stats(str(path))
    assert (stats.file_size, stats.estimated_rows, stats.preview_text) == (len(content), rows, None)
    assert stats.estimated_sec_to_process_1_mb >= 0
    assert content.encode().decode(stats.encoding) == content


def test_text_preview_frame(lf, tmp_path):
    path = tmp_path / "p.csv"
    path.write_text("a,b\n1,2\n3,4,5\n6,7\n")
    stats = lf._get_file_read_stats(str(path))
    assert stats.preview_df.to_dict("list") == {"a": [1, 6], "b": [2, 7]}
    path.write_text("a,b")
    assert list(lf._get_file_read_stats(str(path)).preview_df.columns) == ["a", "b"]


def test_text_preview_falls_back_to_python_engine(lf, tmp_path, monkeypatch):
    path = tmp_path / "p.csv"
    path.write_text("a,b\n1,2\n")
    engines = []
    real = pd.read_csv

    def read_csv(*args, **kwargs):
        engines.append(kwargs["engine"])
        if kwargs["engine"] == "c":
            raise ValueError("c engine")
        return real(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", read_csv)
    assert len(lf._get_file_read_stats(str(path)).preview_df) == 1
    assert engines == ["c", "python"]


def test_empty_text_file_fails(lf, tmp_path, core_log, monkeypatch):
    monkeypatch.setattr(chardet, "UniversalDetector", type("D", (_FakeDetector,), {"result": {"encoding": None}}))
    path = str(tmp_path / "empty.csv")
    open(path, "w").close()
    with pytest.raises(IOError) as err:
        lf.get_file_read_stats(path)
    assert str(err.value) == (
        "Could not read file with detected encoding 'utf-8' (detection confidence is 0.0%).\n"
        "File can be corrupted, please consider exporting from the source system again, ideally with 'utf-8' "
        "encoding.\n\nFile path: " + path
    )
    assert isinstance(err.value.__cause__, ZeroDivisionError)
    assert ("ERROR", "Could not get file stats " + path, True) in core_log.lines


def test_failure_message_shows_detected_encoding(lf, tmp_path, monkeypatch):
    path = tmp_path / "p.csv"
    path.write_text("a,b\n1,2\n")
    monkeypatch.setattr(lf, "_detect_encoding", lambda top, bottom=None: ("no-such-codec", 0.87512), raising=False)
    with pytest.raises(OSError, match=r"'no-such-codec' \(detection confidence is 87.51%\)"):
        lf._get_file_read_stats(str(path))


def test_a_stray_line_in_the_preview_is_named_by_the_failures_cause(lf, tmp_path):
    path = tmp_path / "names.csv"
    path.write_bytes("name\n".encode() + "Groß\n".encode() * 30 + "Zoë\n".encode("latin-1") + "Groß\n".encode() * 30)
    with pytest.raises(OSError, match=r"detected encoding 'utf-8'") as err:
        lf._get_file_read_stats(str(path))
    assert str(err.value.__cause__) == f"{str(path)!r}: line 32 is not UTF-8 text (byte 0xeb); the rest of the file is"
    assert lf._detect_encoding_from_path(str(path)) == "utf-8"  # the bytes decided it


@pytest.mark.parametrize(
    "name, form",
    [
        ("notes.txt", "_get_any_file_read_stats"),
        ("Makefile", "_get_any_file_read_stats"),
        ("rows.json", "_get_any_file_read_stats"),
        ("DATA.CSV", "_get_any_file_read_stats"),
        ("book.xlsx", "_get_xlsx_file_read_stats"),
        ("sheet.kvt", "_get_folio_file_read_stats"),
    ],
)
def test_dispatch_by_extension(lf, tmp_path, monkeypatch, name, form):
    (tmp_path / name).write_text("x")
    monkeypatch.setattr(lf, form, lambda file_path: ("measured", file_path), raising=False)
    assert lf.get_file_read_stats(str(tmp_path / name)) == ("measured", str(tmp_path / name))


def test_missing_path(lf, tmp_path):
    missing = str(tmp_path / "gone.csv")
    with pytest.raises(FileNotFoundError, match="^File not found " + missing + "$"):
        lf._get_file_read_stats(missing)
    with pytest.raises(FileNotFoundError):  # through the folder form, which lists the path as itself
        lf.get_file_read_stats(missing)


# ---------------------------------------------------------------- small tests


@pytest.mark.parametrize(
    "data, binary",
    [(b"abc\tdef\r\n", False), (b"a\x00b", True), (b"\x7f", True), (b"\xc8", False), (b"", False),
     (b"\x1b[0m\x07\x08\x0c", False), (b"\x0b", True), (b"\x1f", True)],
)
def test_is_binary_string(lf, data, binary):
    assert lf.is_binary_string(data) is binary


def test_is_binary_string_type(lf):
    with pytest.raises(TypeError, match="input_bytes"):
        lf.is_binary_string("text")


def test_make_text_pretty(lf, core_log):
    text = '{"b": [1, {}], "a": "é", "c": []}'
    assert lf._make_text_pretty("x.json", text) == (
        '{\n    "b": [\n        1,\n        {}\n    ],\n    "a": "\\u00e9",\n    "c": []\n}'
    )
    assert lf._make_text_pretty("x.JSON", text) == text
    assert lf._make_text_pretty("x.txt", text) == text
    assert lf._make_text_pretty(file_path="cut.json", preview_text='{"a": [1, 2') == '{"a": [1, 2'
    assert core_log.lines == [("DEBUG", "Could not make json pretty for cut.json", True)]


@pytest.mark.parametrize("head, kind", [
    (b"PK\x03\x04", "a spreadsheet (.xlsx) or another zip archive"),
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "an older spreadsheet (.xls) or another Office file"),
    (b"PAR1", "a Parquet file"), (b"\x1f\x8b\x08", "a gzip archive"), (b"%PDF-1.7", "a PDF document")])
def test_the_text_statistics_refuse_a_file_of_another_kind(lf, tmp_path, monkeypatch, head, kind):
    """Before any detection: the detector is never asked."""
    from korvantacore.exceptions import NotCsvTextError

    path = tmp_path / "data.csv"
    # a Parquet file ends with its footer's length and the mark again
    tail = b"\x08\x00\x00\x00PAR1" if head == b"PAR1" else b""
    path.write_bytes(head + "a,b\n1,2\n".encode("utf-16-le") + tail)
    monkeypatch.setattr(chardet, "UniversalDetector", lambda: pytest.fail("the detector was asked"))
    with pytest.raises(NotCsvTextError, match=re.escape(f"{str(path)!r} is {kind}, not CSV text; ")):
        lf.get_file_read_stats(str(path))


# ---------------------------------------------------------------- encoding detection


def test_detect_encoding(lf, core_log):
    name, confidence = lf._detect_encoding("grüße, Straße\n".encode() * 50, None)
    assert name.lower() == "utf-8" and 0 < confidence <= 1
    assert core_log.lines == []


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"encoding": "Windows-1252", "confidence": -0.5}, ("Windows-1252", 0.0)),
        ({"encoding": "", "confidence": 0.7}, ("utf-8", 0.7)),
        ({"encoding": None, "confidence": "high"}, ("utf-8", 0.0)),
        ({"encoding": None, "confidence": 0.0}, ("utf-8", 0.0)),  # nothing recognised
    ],
)
def test_detect_encoding_result_rules(lf, monkeypatch, result, expected):
    monkeypatch.setattr(chardet, "UniversalDetector", type("D", (_FakeDetector,), {"result": result}))
    assert lf._detect_encoding(b"caf\xe9 top", b"bottom") == expected


TOKYO = "José,Zürich,東京\n".encode()


@pytest.mark.parametrize(
    "top, bottom, guess, expected",
    [
        (TOKYO * 50, None, "MacTurkish", ("utf-8", 1.0)),
        (TOKYO * 50, TOKYO * 50, "cp850", ("utf-8", 1.0)),
        ("a,é\n".encode() * 10 + "東".encode()[:2], TOKYO, "ISO-8859-2", ("utf-8", 1.0)),
        (b"a,b\n" * 10, "東".encode()[1:] + TOKYO, "cp850", ("utf-8", 1.0)),
        (b"\x00a" + TOKYO, None, "cp850", ("utf-8", 1.0)),  # a NUL or two make no wide text
        (TOKYO, None, "UTF-8", ("UTF-8", 0.25)),  # the detector's own name and confidence stay
        ("José\n".encode("latin-1") * 10, None, "ISO-8859-1", ("ISO-8859-1", 0.25)),
        # a character cut by a block's end never tells against UTF-8: the bytes before it tell
        (b"a,b\n" * 10 + b"\xe9", None, "ISO-8859-1", ("utf-8", 1.0)),
        (b"a,b\n" * 10 + "ë".encode()[:1], "Zoë\n".encode(), "Windows-1252", ("utf-8", 1.0)),
        (b"a,b\n" * 10 + "€".encode()[:2], b"1,2\n", "Windows-1252", ("utf-8", 1.0)),
        ("a,é\n".encode() * 10 + "ë".encode()[:1], None, "Windows-1252", ("utf-8", 1.0)),
        (b"a,b\n1,2\n", b"1,2\n\xe9", "cp850", ("cp850", 0.25)),  # the file's end is not cut
        # a line or two of another encoding among UTF-8 lines: UTF-8, whatever the guess
        (TOKYO * 30 + "Zoë Brontë\n".encode("latin-1") + TOKYO * 30, None, "MacCyrillic", ("utf-8", 1.0)),
        (TOKYO * 20, "“Zoë”\n".encode("cp1252") + TOKYO * 5, "MacCyrillic", ("utf-8", 1.0)),
        # more lines of UTF-8: UTF-8, whose reads name the others, not mojibake of most lines
        (TOKYO * 3 + "Zoë Brontë\n".encode("latin-1") * 2, None, "ISO-8859-1", ("utf-8", 1.0)),
        (TOKYO * 5 + "Zoë Brontë\n".encode("latin-1") * 5, None, "ISO-8859-1", ("ISO-8859-1", 0.25)),  # as many
        (TOKYO + "Zoë Brontë\n".encode("latin-1") * 5, None, "ISO-8859-1", ("ISO-8859-1", 0.25)),  # mostly Latin-1
        (TOKYO + b"\xed\xa0\x80", None, "cp850", ("cp850", 0.25)),  # a surrogate is no UTF-8
        (TOKYO + b"\xc0\xaf", None, "cp850", ("cp850", 0.25)),  # nor an overlong form
        (TOKYO + b"\xf4\x90\x80\x80", None, "cp850", ("cp850", 0.25)),  # nor past U+10FFFF
        (b"\xef\xbb\xbf" + TOKYO, None, "UTF-8-SIG", ("UTF-8-SIG", 0.25)),
        (b"\xef\xbb\xbf" + TOKYO, None, "cp850", ("utf-8-sig", 1.0)),
        ("José,東京\n".encode("utf-16"), None, "ISO-8859-1", ("utf-16", 1.0)),
        (b"\xfe\xff" + "José\n".encode("utf-16-be"), None, "UTF-16BE", ("utf-16", 1.0)),  # the mark is read too
        ("José,東京\n".encode("utf-32"), None, "UTF-16", ("utf-32", 1.0)),
        ("José,東京\n".encode("utf-16-le") * 20, None, "cp850", ("utf-16-le", 0.25)),
        (b"a,b\n1,2\n", None, "Windows-1252", ("utf-8", 1.0)),  # ASCII reads the same in UTF-8
        (b"a,b\n1,2\n", None, "UTF-16BE", ("utf-8", 1.0)),
        (b"a,b\n1,2\n", b"3,4\n", "ascii", ("ascii", 0.25)),
        (b"a,\x1b$B$3$s\x1b(B\n", None, "ISO-2022-JP", ("ISO-2022-JP", 0.25)),  # escapes: the detector decides
    ],
    ids=["utf-8", "both-blocks", "top-cut", "bottom-cut", "nul", "named-utf-8", "latin-1", "lone-lead",
         "first-wide-cut", "first-wide-cut-plain-bottom", "wide-then-cut",
         "end-cut", "stray-latin-1-line", "stray-cp1252-line", "more-utf-8", "half-latin-1", "mostly-latin-1", "surrogate", "overlong", "past-unicode", "marked", "utf-8-mark", "utf-16-mark", "utf-16-be-mark",
         "utf-32-mark", "wide", "ascii-guessed-otherwise", "ascii-guessed-wide", "ascii", "iso-2022"],
)
def test_utf8_bytes_decide_over_the_detectors_guess(lf, monkeypatch, top, bottom, guess, expected):
    """Sampled bytes that are UTF-8 with characters past ASCII are UTF-8, whatever the
    detector guesses; else its guess stands (after the marks and the NUL patterns)."""
    monkeypatch.setattr(chardet, "UniversalDetector",
                        type("D", (_FakeDetector,), {"result": {"encoding": guess, "confidence": 0.25}}))
    assert lf._detect_encoding(top, bottom) == expected


def test_detect_encoding_failure(lf, monkeypatch, core_log):
    def broken():
        raise RuntimeError("no detector")

    monkeypatch.setattr(chardet, "UniversalDetector", broken)
    assert lf._detect_encoding(b"abc") == ("utf-8", 0.0)
    assert core_log.lines == [("INFO", "Can't detect encoding", False)]


def test_detect_encoding_from_path(lf, tmp_path, monkeypatch):
    (tmp_path / "a.csv").write_text("x" * 10)
    (tmp_path / "b.csv").write_text("y" * 300)
    (tmp_path / "c.csv").write_text("z" * 300)
    measured = []
    monkeypatch.setattr(lf, "_get_file_read_stats",
                        lambda p: measured.append(p) or LocalFileReadStats(1, 1, 0, "enc-" + p[-5], 0),
                        raising=False)
    assert lf._detect_encoding_from_path(str(tmp_path)) == "enc-b"
    assert lf._detect_encoding_from_path(str(tmp_path / "a.csv")) == "enc-a"
    assert measured == [str(tmp_path / "b.csv"), str(tmp_path / "a.csv")]
    # larger files the folder's load does not read as text tell nothing of its encoding
    (tmp_path / "notes.pdf").write_bytes(b"%PDF-1.4\n" + b"x" * 900)
    (tmp_path / "d.csv").write_bytes(gzip.compress(bytes(range(256)) * 40))
    assert lf._detect_encoding_from_path(str(tmp_path)) == "enc-b"
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(ValueError):
        lf._detect_encoding_from_path(str(empty))


# ---------------------------------------------------------------- worksheet files


def _folio(tmp_path, present):
    path = str(tmp_path / "w.kvt")
    FolioFile.save_folio_file(path, "{}", present_df_str_io=None if present is None else io.StringIO(present))
    return path


@pytest.mark.parametrize(
    "present, size, rows",
    [
        ("a,b\n" + "1,2\n" * 5 + "9" * 226, 250, 5),  # 6 line feeds in 250 bytes
        (("h" * 101 + "\n") * 1000 + "x" * (409600 - 102000), 409600, 3999),  # 1000 in the first block
        ("a,b", 3, 10),
        ("a,b\n", 4, 1),
    ],
)
def test_folio_row_estimate(lf, tmp_path, present, size, rows):
    assert len(present.encode()) == size
    stats = lf.get_file_read_stats(_folio(tmp_path, present))
    assert (stats.file_size, stats.estimated_rows, stats.encoding, stats.encoding_confidence,
            stats.preview_text) == (size, rows, "utf-8", 0.0, "")
    assert stats.estimated_sec_to_process_1_mb >= 0


def test_folio_without_present_data(lf, tmp_path):
    stats = lf._get_folio_file_read_stats(_folio(tmp_path, None))
    assert vars(stats) == {"file_size": 0, "estimated_rows": 0, "estimated_sec_to_process_1_mb": 0.0,
                           "encoding": "utf-8", "encoding_confidence": 0.0, "preview_text": "",
                           "preview_df": None}


def test_folio_preview_rows(lf, tmp_path):
    present = "n,v\n" + "".join(f"{i},x\n" for i in range(800)) .replace("3,x\n", "3,x,extra\n", 1)
    df = lf._get_folio_file_read_stats(_folio(tmp_path, present)).preview_df
    assert len(df) == 500 and 3 not in set(df["n"]) and df["n"].iloc[-1] == 500


def test_folio_empty_present_data_fails(lf, tmp_path):
    with pytest.raises(pd.errors.EmptyDataError):
        lf._get_folio_file_read_stats(_folio(tmp_path, ""))


# ---------------------------------------------------------------- spreadsheets and other files


def test_xlsx_stats(lf, tmp_path, core_log):
    path = str(tmp_path / "book.xlsx")
    pd.DataFrame({"a": range(700), "b": "x"}).to_excel(path, index=False)
    stats = lf.get_file_read_stats(path)
    assert (stats.file_size, stats.estimated_rows, stats.estimated_sec_to_process_1_mb, stats.encoding,
            stats.preview_text, len(stats.preview_df)) == (os.path.getsize(path), 700, 0.0, "utf-8", "", 700)
    broken = tmp_path / "broken.xlsx"
    broken.write_text("not a spreadsheet")
    stats = lf.get_file_read_stats(str(broken))
    assert (stats.estimated_rows, stats.preview_df, stats.preview_text, stats.file_size) == (None, None, "", 17)
    assert core_log.lines == [("DEBUG", "Could not read df from Excel file " + str(broken), True)]


def test_the_preview_of_a_prepared_spreadsheet_is_the_frame_a_load_gives(lf, tmp_path):
    from korvantacore.foliodesk import WorksheetManager

    frame = pd.DataFrame({"id": pd.array([2**53 + 1, None], dtype="Int64"), "zip": ["01234", None]})
    m = WorksheetManager()
    m.folio.df = frame
    path = str(tmp_path / "prepared.xlsx")
    assert m.export_to_xl(path).success
    preview = lf.get_file_read_stats(path).preview_df
    assert list(preview.columns) == ["id", "zip"]  # no row numbers
    assert list(preview["id"].fillna(0)) == [2**53 + 1, 0] and preview["zip"][0] == "01234"


def test_any_file_stats(lf, tmp_path, core_log):
    binary = tmp_path / "blob.bin"
    binary.write_bytes(b"\x00\x01" * 10)
    stats = lf.get_file_read_stats(str(binary))
    assert vars(stats) == {"file_size": 20, "estimated_rows": None, "estimated_sec_to_process_1_mb": 0.0,
                           "encoding": "?", "encoding_confidence": 0.0, "preview_text": None,
                           "preview_df": None}
    assert core_log.lines == [("DEBUG", "File detected as binary, skipping preview: " + str(binary), False)]

    doc = tmp_path / "doc.json"
    doc.write_text('{"k": [1, 2]}')
    stats = lf.get_file_read_stats(str(doc))
    assert stats.preview_text == '{\n    "k": [\n        1,\n        2\n    ]\n}'
    assert doc.read_bytes().decode(stats.encoding) == doc.read_text() and stats.estimated_rows is None


def test_any_file_undecodable_preview(lf, tmp_path, monkeypatch, core_log):
    path = tmp_path / "notes.txt"
    path.write_text("naïve")
    monkeypatch.setattr(lf, "_detect_encoding", lambda top, bottom=None: ("ascii", 0.5), raising=False)
    stats = lf.get_file_read_stats(str(path))
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("ascii", 0.5, None)
    assert ("WARNING", "Could not get preview info for: " + str(path), False) in core_log.lines


# ---------------------------------------------------------------- folders


def test_directory_stats(lf, tmp_path, monkeypatch):
    (tmp_path / "a.xlsx").write_bytes(b"s" * 10000)
    (tmp_path / "b.csv").write_bytes(b"c" * 40000)
    (tmp_path / ".hidden.csv").write_bytes(b"h" * 5000)
    (tmp_path / "README").write_bytes(b"r" * 5000)
    first = LocalFileReadStats(10000, 100, 0.5, "utf-8", 0, "", "frame")
    monkeypatch.setattr(lf, "_get_file_read_stats", lambda p: first if p.endswith("a.xlsx") else None,
                        raising=False)
    stats = lf.get_file_read_stats(str(tmp_path))
    assert stats is first
    assert (stats.file_size, stats.estimated_rows, stats.preview_df) == (50000, 500, "frame")


def test_directory_stats_none(lf, tmp_path):
    assert lf.get_file_read_stats(str(tmp_path)) is None
    (tmp_path / "notes.txt").write_text("hello")
    assert lf._get_directory_read_stats(str(tmp_path)) is None


def test_directory_stats_zero_rows(lf, tmp_path, monkeypatch):
    (tmp_path / "a.csv").write_text("x")
    monkeypatch.setattr(lf, "_get_file_read_stats", lambda p: LocalFileReadStats(1, 0, 0, "utf-8", 0),
                        raising=False)
    with pytest.raises(ZeroDivisionError):
        lf._get_directory_read_stats(str(tmp_path))


def test_directory_real_files(lf, tmp_path, write_rows):
    write_rows(tmp_path / "a.csv", 1000)
    write_rows(tmp_path / "b.csv", 1000)
    stats = lf.get_file_read_stats(str(tmp_path))
    assert (stats.file_size, stats.estimated_rows) == (18014, 2001)  # 9 bytes per row


def test_folio_preview_shows_the_values_the_reopen_gives(lf, tmp_path):
    """The preview of a saved worksheet holds its values exactly, in their kinds."""
    from decimal import Decimal

    from korvantacore.foliodesk import WorksheetManager

    frame = pd.DataFrame({"id": pd.Series([2**53 + 1, None, 7], dtype="Int64"),
                          "amount": pd.Series([Decimal("12345678901234567.89"), None, Decimal("1.50")], dtype=object),
                          "code": pd.Series(["007", "", None], dtype="str"),
                          "when": pd.to_datetime(["2024-01-31 10:30", None, "2023-12-01 00:00"]).tz_localize("Europe/Paris"),
                          "country": pd.Series(["NA", None, "null"], dtype="str")})
    m = WorksheetManager()
    m.folio.load_df(frame)
    path = str(tmp_path / "w.kvt")
    assert m.save_folio_to_local_path(path).success
    df = lf._get_folio_file_read_stats(path).preview_df
    assert list(df.dtypes.astype(str)) == ["Int64", "object", "str", str(frame["when"].dtype), "str"]
    assert df["country"].fillna("blank").tolist() == ["NA", "blank", "null"]
    assert df["id"].tolist()[::2] == [2**53 + 1, 7] and df["amount"][0] == Decimal("12345678901234567.89")
    assert df["code"].tolist()[:2] == ["007", ""] and df["when"].equals(frame["when"])
