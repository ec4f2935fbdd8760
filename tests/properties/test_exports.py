"""An export loaded again gives back every value its format holds: CSV and
JSON exports through the worksheet's own load, the spreadsheet export through
openpyxl's reading of the workbook. Each format's stated limits are named
where they are applied."""
from __future__ import annotations

import csv
import datetime as dt
import io
import math
import tempfile
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from pandas._libs.parsers import STR_NA_VALUES

from properties import strategies as kinds
from properties.checks import holds_text, is_blank, plain, same_moment, same_number, spells_number

FAMILIES = ["texts", "ints", "floats", "decimals", "truths", "dates", "durations"]


def _load(path: str, with_message: bool = False):
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    manager = WorksheetManager()
    result = manager.load(LocalFileConnConf(file_path=path))
    assert result.success, result.msg
    return (manager.folio.df, result.msg) if with_message else manager.folio.df


def _exported(frame: pd.DataFrame, export: str, folder: str, name: str):
    from korvantacore.foliodesk import WorksheetManager

    manager = WorksheetManager()
    manager.folio.df = frame
    path = str(Path(folder) / name)
    return getattr(manager, export)(path), path


def _written(column: pd.Series) -> list[str]:
    """The texts pandas' CSV writer gives the column's values, as Python's csv module reads them (with
    CRLF line ends where a text holds a carriage return, which the csv module then quotes)."""
    cr = any(isinstance(v, str) and "\r" in v for v in column.astype(object)) or "\r" in str(column.name)
    text = column.to_csv(index=False, lineterminator="\r\n" if cr else None)
    return [row[0] for row in csv.reader(io.StringIO(text, newline=""))][1:]


def _digits_of(got, saved: Decimal) -> bool:
    """A decimal read back with its digits: as a Decimal, or as the float whose shortest text they are."""
    got = plain(got)
    return (isinstance(got, float) and Decimal(repr(got)) == saved) or same_number(got, saved)


# ---------------------------------------------------------------- CSV


def csv_ok(got, saved, text: str, alone: bool) -> bool:
    """The CSV format holds texts, those pandas' writer gives each value: an
    empty text and pandas' missing-value words come back blank (in a frame
    of one column a blank is written as an empty quoted text and comes back
    as one); a numeral comes back as the number it spells, or as the nearest
    double where its column holds decimals too (the load reads such columns
    as float64); a truth word as the truth value; dates and durations as
    their texts, which hold the same moment."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved):
        return is_blank(got) or (got == "" and alone)
    if isinstance(saved, (pd.Timestamp, dt.datetime, pd.Timedelta, dt.timedelta, np.datetime64, np.timedelta64)):
        return same_moment(got, saved)
    if text in STR_NA_VALUES or text == "":
        return is_blank(got)
    if isinstance(got, float) and not isinstance(saved, str) and isinstance(saved, (int, Decimal)):
        return got == float(text)
    return holds_text(got, text) or (isinstance(got, float) and spells_number(text) and got == float(text))


def same_cell(got, theirs) -> bool:
    """The load's value is pandas' own reading of the exported file (which
    keeps missing-value words as texts in a column it cannot read as numbers,
    and reads a numeral among decimals as its nearest double)."""
    got, theirs = plain(got), plain(theirs)
    if is_blank(got) or is_blank(theirs):
        return is_blank(got) and is_blank(theirs)
    return same_number(got, theirs) if not isinstance(got, str) else got == theirs


# ---------------------------------------------------------------- JSON


NARROW_FLOATS = ("float32", "float16", "Float32", "arrow float32")


def json_ok(got, saved, kind: str) -> bool:
    """The JSON format, read back by the kinds the export records beside its
    data: dates (zoned ones in a zone, at the same instant) and durations to
    the millisecond they fall in, which is what the format counts; floats
    each the same float (narrow ones the same float32), infinities too;
    Decimals with their digits (NaN is a blank); whole numbers, truth values
    and texts as they are (in a column of objects of several kinds, pandas'
    reading of a text that spells a number is that number)."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved):
        return is_blank(got)
    if isinstance(saved, (pd.Timestamp, dt.datetime, np.datetime64)):
        at, back = pd.Timestamp(saved), got
        if not isinstance(back, (pd.Timestamp, dt.datetime)):
            return False
        back = pd.Timestamp(back)
        if (at.tz is None) != (back.tz is None):
            return False
        millis = at.floor("ms") if at.tz is None else at.tz_convert("UTC").floor("ms")
        return (back if at.tz is None else back.tz_convert("UTC")) == millis
    if isinstance(saved, (pd.Timedelta, dt.timedelta, np.timedelta64)):
        return isinstance(got, (pd.Timedelta, dt.timedelta)) and pd.Timedelta(got) == pd.Timedelta(saved).floor("ms")
    if isinstance(saved, (bool, np.bool_)):
        return isinstance(got, (bool, np.bool_)) and got == saved
    if isinstance(saved, str):
        return got == saved or (kind.startswith("object") and not isinstance(got, str) and holds_text(got, saved))
    if isinstance(saved, float):
        if kind in NARROW_FLOATS:
            return isinstance(got, float) and np.float32(got) == np.float32(saved)
        return isinstance(got, (int, float)) and (got == saved or (math.isnan(got) and math.isnan(saved)))
    if isinstance(saved, Decimal):
        return isinstance(got, Decimal) and (got == saved or (got.is_nan() and saved.is_nan()))
    return same_number(got, saved)


# ---------------------------------------------------------------- spreadsheet


def sheet_ok(got, saved) -> bool:
    """The prepared sheet: an empty text is an empty cell; a float is a sheet
    number, which keeps 15 significant digits (openpyxl writes 16); whole
    numbers and decimals past the 15 digits a sheet number keeps are their
    texts, read back as the number, shorter ones are sheet numbers;
    a date-time or a duration is a count of days that openpyxl reads to the
    millisecond (zoned ones, and finer ones, are their texts)."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved) or saved == "":
        return is_blank(got)
    if isinstance(saved, (pd.Timedelta, dt.timedelta, np.timedelta64)):
        if isinstance(got, str):  # finer than a duration cell holds: pandas' text of it
            return same_moment(got, saved)
        return isinstance(got, dt.timedelta) and abs(pd.Timedelta(got) - pd.Timedelta(saved)) <= pd.Timedelta("1ms")
    if isinstance(saved, (pd.Timestamp, dt.datetime, np.datetime64)):
        if isinstance(got, str):
            return same_moment(got, saved)
        at = pd.Timestamp(saved)
        return isinstance(got, dt.datetime) and at.tz is None and abs(pd.Timestamp(got) - at) <= pd.Timedelta("1ms")
    if isinstance(saved, (bool, np.bool_)):
        return isinstance(got, bool) and got == bool(saved)
    if isinstance(saved, str):
        return got == saved
    if isinstance(got, str):
        got = Decimal(got)
    if isinstance(saved, float) and isinstance(got, Decimal):
        return Decimal(repr(saved)) == got
    if isinstance(saved, float):
        return isinstance(got, (int, float)) and math.isclose(got, saved, rel_tol=1e-15)
    if isinstance(saved, Decimal):
        return _digits_of(got, saved)
    return same_number(got, saved)


def _past_nanoseconds(frame: pd.DataFrame) -> bool:
    """Whether the frame holds a date or a duration nanoseconds cannot count."""
    for label in frame.columns:
        for v in frame[label]:
            v = plain(v)
            if isinstance(v, (pd.Timestamp, dt.datetime)) and not 1678 <= v.year <= 2261:
                return True
            if isinstance(v, (pd.Timedelta, dt.timedelta)) and abs(pd.Timedelta(v).as_unit("us")) > pd.Timedelta.max:
                return True
    return False


@pytest.mark.parametrize("family", FAMILIES)
@kinds.examples(10)
@given(data=kinds.st.data())
def test_csv_export_loads_back(family, data):
    """References: the frame exported (its values), with the CSV format's
    limits as named in csv_ok, and pandas' `read_csv` of the exported file,
    the load's own reading, where its defaults read a text otherwise."""
    drawn = data.draw(kinds.frames(max_columns=3, min_rows=1, family=family))
    frame = drawn.frame
    with tempfile.TemporaryDirectory() as folder:
        result, path = _exported(frame.copy(), "export_to_csv", folder, "out.csv")
        assert result.success, result.msg
        back = _load(path)
        theirs = pd.read_csv(path)
    assert list(back.columns) == [str(c) for c in frame.columns]
    assert len(back) == len(frame)
    for label in frame.columns:
        pairs = list(zip(back[label], frame[label], _written(frame[label]), theirs[label]))
        assert all(csv_ok(g, s, t, len(frame.columns) == 1) or same_cell(g, p) for g, s, t, p in pairs), (
            label, drawn.kinds[label], pairs)


@pytest.mark.parametrize("family", FAMILIES)
@kinds.examples(10)
@given(data=kinds.st.data())
def test_json_export_loads_back(family, data):
    """Reference: the frame exported (its values); the JSON format's limits
    as named in json_ok. The load says nothing of a column it reads back."""
    drawn = data.draw(kinds.frames(max_columns=3, min_rows=1, family=family))
    frame = drawn.frame
    with tempfile.TemporaryDirectory() as folder:
        result, path = _exported(frame.copy(), "export_to_json", folder, "out.json")
        if not result.success and _past_nanoseconds(frame):
            # pandas' JSON writer counts date-times in nanoseconds: it refuses
            # the dates past them, and the export says so
            assert result.msg.startswith("Could not save to json"), result.msg
            return
        assert result.success, result.msg
        back, msg = _load(path, with_message=True)
    assert [str(c) for c in back.columns] == [str(c) for c in frame.columns]
    for label in frame.columns:
        pairs = list(zip(back[label], frame[label]))
        assert len(pairs) == len(frame) and all(json_ok(g, s, drawn.kinds[label]) for g, s in pairs), (
            label, drawn.kinds[label], pairs, msg)


@pytest.mark.parametrize("family", FAMILIES)
@kinds.examples(8)
@given(data=kinds.st.data())
def test_spreadsheet_export_reads_back(family, data):
    """Reference: openpyxl's reading of the prepared workbook, each column by
    its kind in the kinds sheet, and openpyxl's own reading of the format's
    escapes, which stand for the characters no cell holds."""
    from openpyxl import load_workbook
    from openpyxl.utils.escape import unescape

    from fakes.worksheet_service import read_prepared

    drawn = data.draw(kinds.frames(max_columns=3, min_rows=1, family=family))
    frame = drawn.frame
    with tempfile.TemporaryDirectory() as folder:
        result, path = _exported(frame.copy(), "export_to_xl", folder, "out.xlsx")
        assert result.success, result.msg
        read = read_prepared(load_workbook(path))
    read.columns = [unescape(c) if isinstance(c, str) else c for c in read.columns]
    for label in frame.columns:
        got = [unescape(v) if isinstance(v, str) else v for v in read[str(label)]]
        pairs = list(zip(got, frame[label]))
        assert len(pairs) == len(frame) and all(sheet_ok(g, s) for g, s in pairs), (label, drawn.kinds[label], pairs)


# ---------------------------------------------------------------- round trips through the package's own load

# Dates of the years 1900 to 2100, 1970-01-01 (the usual placeholder) among them.
DATE_SPANS = [(dt.datetime(1900, 1, 1), dt.datetime(2100, 12, 31))]
PLACEHOLDER = dt.datetime(1970, 1, 1)


@kinds.st.composite
def user_frames(draw):
    """A frame of the kinds users hold, each column named for what it holds:
    ids past 2**53 with and without blanks, ids of 10 to 19 digits, zip codes
    (texts of digits), texts that spell numbers or dates (one column named
    like a date), long decimals and money (Decimals, 1E-400 and Infinity
    among them), floats of 17 digits and below 1e-10 with infinities, truth
    values with blanks, naive and zoned dates (to the millisecond, 1970-01-01
    among them), durations, categories of texts and of ids."""
    st = kinds.st
    rows = draw(st.integers(1, 6))

    def values(strategy, blanks=True):
        cell = st.one_of(st.none(), strategy) if blanks else strategy
        return draw(st.lists(cell, min_size=rows, max_size=rows))

    def moments(zone):
        def make(at):
            t = pd.Timestamp(at).floor("ms")
            return t.tz_localize("UTC").tz_convert(zone) if zone else t
        return st.one_of(st.just(PLACEHOLDER), st.datetimes(*DATE_SPANS[0])).map(make)

    zips = st.text("0123456789", min_size=5, max_size=5)
    spelled = st.sampled_from(["19.99", "1e5", "-0", "2020-01-01", "2020-01-01 10:00:00", "12345678901234567890",
                               "0.1", "1.5e-12", "true", "x"])
    long_ids = st.integers(10**9, 2**63 - 1)
    money = st.one_of(kinds.decimals(2), st.sampled_from([Decimal("1E-400"), Decimal("Infinity"),
                                                          Decimal("-Infinity")]))
    fine = st.one_of(st.floats(allow_nan=False), st.sampled_from([1.5e-12, 0.12345678901234568, -1e-300,
                                                                  float("inf"), float("-inf")]))
    spans = st.integers(-(10**12), 10**12).map(lambda ms: pd.Timedelta(milliseconds=ms))
    frame = pd.DataFrame({
        "account": pd.Series(values(kinds.ints(), blanks=False), dtype="int64"),
        "order": pd.Series(values(kinds.ints()), dtype="Int64"),
        "item": pd.Series(values(long_ids, blanks=False), dtype="int64"),
        "barcode": pd.Series(values(long_ids), dtype="Int64"),
        "zip": pd.Series(values(zips), dtype=object),
        "code": pd.Series(values(spelled), dtype=object),
        "created_at": pd.Series(values(spelled), dtype=object),
        "ratio": pd.Series(values(kinds.decimals(10)), dtype=object),
        "amount": pd.Series(values(money), dtype=object),
        "score": pd.Series(values(fine), dtype="float64"),
        "paid": pd.Series(values(st.booleans()), dtype=object),
        "born": pd.Series(pd.to_datetime(values(moments(None))), dtype="datetime64[ns]"),
        "seen": pd.Series(pd.to_datetime(values(moments(draw(st.sampled_from(kinds.ZONES[1:])))), utc=True)),
        "took": pd.Series(values(spans), dtype="timedelta64[ns]"),
        "grade": pd.Series(pd.Categorical(values(st.sampled_from(["A", "B", "C"])))),
        "size": pd.Series(pd.Categorical(values(st.sampled_from([2**53 + 1, 7, 2**62])))),
    })
    zone = draw(st.sampled_from(kinds.ZONES[1:]))
    frame["seen"] = frame["seen"].dt.tz_convert(zone)
    return frame


def _same_value(got, saved, csv_reading: bool = False) -> bool:
    """The value the user wrote, whatever kind holds it: a blank is a blank; a
    number the same number (a float as the decimal its shortest text
    writes; with `csv_reading`, the CSV load's stated reading of a column
    of decimals, the nearest double to it); a text the same text (with
    `csv_reading`, a format of texts alone, or the number it spells where it
    has no leading zero); a truth value the same truth value (or its word); a
    date or a duration the same moment (zoned ones by their instant), or a
    text that spells it."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved):
        return is_blank(got)
    if is_blank(got):
        return False
    if isinstance(saved, (bool, np.bool_)):
        return (isinstance(got, (bool, np.bool_)) and bool(got) == bool(saved)) or (
            isinstance(got, str) and got.lower() == str(bool(saved)).lower())
    if isinstance(saved, (pd.Timestamp, dt.datetime, pd.Timedelta, dt.timedelta)):
        return same_moment(got, saved)
    if isinstance(saved, str):
        leading_zero = len(saved) > 1 and saved[0] == "0" and saved[1].isdigit()  # "007" stays a text
        return got == saved or (csv_reading and not leading_zero and not isinstance(got, str)
                                and holds_text(got, saved))
    if isinstance(saved, float):
        return same_number(got, saved) or (math.isinf(saved) and got == saved)
    if isinstance(got, float):
        return Decimal(repr(got)) == Decimal(saved) or (csv_reading and got == float(saved))
    return same_number(got, saved)


@pytest.mark.parametrize("export, name", [("export_to_csv", "out.csv"), ("export_to_json", "out.json"),
                                          ("export_to_xl", "out.xlsx"), ("plain sheet", "plain.xlsx")])
@kinds.examples(10)
@given(frame=user_frames())
def test_an_export_loads_back_with_its_values_or_says_what_changed(export, name, frame):
    """Reference: the frame exported, as its user wrote it (_same_value). Each
    export, loaded back by the package's own load, gives every value back, or
    the load's message names the column (as "<column>: ..."). The spreadsheet
    prepared for re-import gives no row numbers back. The CSV load reads a
    column of decimals as float64 (csv_ok)."""
    with tempfile.TemporaryDirectory() as folder:
        if export == "plain sheet":
            from korvantacore.foliodesk import WorksheetManager

            manager = WorksheetManager()
            manager.folio.df = frame.copy()
            path = str(Path(folder) / name)
            result = manager.export_to_xl(path, for_xl_prep=False)
        else:
            result, path = _exported(frame.copy(), export, folder, name)
        assert result.success, result.msg
        back, msg = _load(path, with_message=True)
    assert list(back.columns) == list(frame.columns)
    assert len(back) == len(frame)
    for label in frame.columns:
        pairs = list(zip(back[label], frame[label]))
        if not all(_same_value(g, s, csv_reading=export == "export_to_csv") for g, s in pairs):
            assert f"{label}: " in msg, (label, pairs, msg)
