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


def _millis(got, millis: int) -> bool:
    """A count of milliseconds as the load gives it back: the number, or the
    date (in UTC) that many milliseconds after the epoch."""
    if isinstance(got, (pd.Timestamp, dt.datetime, np.datetime64)):
        at = pd.Timestamp(got)
        return at.tz is None and at == pd.Timestamp(0) + pd.Timedelta(milliseconds=millis)
    return same_number(got, millis)


def json_ok(got, saved, dated: bool = False) -> bool:
    """The JSON format: dates and durations as whole milliseconds since the
    epoch, which the load reads as dates in UTC where its message says so
    (else as numbers); whole numbers that are such milliseconds (a date's,
    of the years 1900 to 2099) are the same to it, so that where its message
    says so (`dated`) they may come back as those dates; floats with at most
    10 decimal places (-0.0 as 0.0; in exponent form 10 significant digits),
    whole numbers with every digit, decimals with their digits, truth values
    as they are; pandas' reader takes a column of numerals for numbers ("NaN"
    for a blank) unless one of its texts has a leading zero."""
    saved, got = plain(saved), plain(got)
    if dated and isinstance(saved, int) and not isinstance(saved, bool) and isinstance(got, pd.Timestamp):
        return _millis(got, saved)
    if is_blank(saved):
        return is_blank(got)
    if isinstance(saved, (pd.Timestamp, dt.datetime, np.datetime64)):
        at = pd.Timestamp(saved)
        if 1678 <= at.year <= 2261:
            millis = at.as_unit("ns").value // 10**6
        else:  # past what nanoseconds count: no fraction below the microsecond
            epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc if at.tz else None)
            millis = (at.to_pydatetime() - epoch) // dt.timedelta(milliseconds=1)
        return _millis(got, millis)
    if isinstance(saved, (pd.Timedelta, dt.timedelta, np.timedelta64)):
        return _millis(got, pd.Timedelta(saved) // pd.Timedelta(milliseconds=1))
    if isinstance(saved, (bool, np.bool_)):
        return isinstance(got, (bool, np.bool_)) and got == saved
    if isinstance(saved, str):
        if is_blank(got):  # a text pandas' reader takes for a number: "NaN" is its blank
            return spells_number(saved, float) and math.isnan(float(saved))
        return got == saved or (not isinstance(got, str) and holds_text(got, saved))
    if isinstance(saved, float):
        exponent_form = abs(saved) >= 1e16 or 0 < abs(saved) < 1e-5
        return isinstance(got, (int, float)) and math.isclose(got, saved, rel_tol=5.000001e-10 if exponent_form
                                                              else 1e-15, abs_tol=5.000001e-11)
    if isinstance(saved, Decimal):
        return _digits_of(got, saved)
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


def _sheet_holds(text: str) -> bool:
    """Characters an Office Open XML cell holds (no control character but tab and line breaks)."""
    return not any(ord(c) < 32 and c not in "\t\n\r" for c in text)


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
    as named in json_ok."""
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
        dated = f"{label}: whole numbers read as dates" in (msg or "")
        assert len(pairs) == len(frame) and all(json_ok(g, s, dated) for g, s in pairs), (
            label, drawn.kinds[label], pairs)


@pytest.mark.parametrize("family", FAMILIES)
@kinds.examples(8)
@given(data=kinds.st.data())
def test_spreadsheet_export_reads_back(family, data):
    """Reference: openpyxl's reading of the prepared workbook, each column by
    its kind in the kinds sheet; a text no sheet cell can hold fails the
    export instead."""
    from openpyxl import load_workbook

    from fakes.worksheet_service import read_prepared

    drawn = data.draw(kinds.frames(max_columns=3, min_rows=1, family=family))
    frame = drawn.frame
    holdable = all(_sheet_holds(v) for vs in drawn.values.values() for v in vs if isinstance(v, str))
    with tempfile.TemporaryDirectory() as folder:
        result, path = _exported(frame.copy(), "export_to_xl", folder, "out.xlsx")
        if not holdable:
            assert not result.success and "Excel Export Failed failed (" in result.msg
            return
        assert result.success, result.msg
        read = read_prepared(load_workbook(path))
    for label in frame.columns:
        pairs = list(zip(read[label], frame[label]))
        assert len(pairs) == len(frame) and all(sheet_ok(g, s) for g, s in pairs), (label, drawn.kinds[label], pairs)


# ---------------------------------------------------------------- round trips through the package's own load

# Dates the JSON export's load reads back as dates: whole milliseconds of the
# years 1900 to 2099, not within about three years of 1970 (nearer counts are
# read as the numbers they may be).
DATE_SPANS = [(dt.datetime(1900, 1, 1), dt.datetime(1966, 10, 1)), (dt.datetime(1973, 4, 1), dt.datetime(2099, 12, 31))]


@kinds.st.composite
def user_frames(draw):
    """A frame of the kinds users hold, each column named for what it holds:
    ids past 2**53 with and without blanks, zip codes (texts of digits),
    long decimals and money (Decimals), truth values with blanks, naive and
    zoned dates (to the millisecond), categories of texts and of ids."""
    st = kinds.st
    rows = draw(st.integers(1, 6))

    def values(strategy, blanks=True):
        cell = st.one_of(st.none(), strategy) if blanks else strategy
        return draw(st.lists(cell, min_size=rows, max_size=rows))

    def moments(zone):
        def make(pair):
            (low, high), at = pair
            t = pd.Timestamp(at).floor("ms")
            return t.tz_localize("UTC").tz_convert(zone) if zone else t
        span = st.sampled_from(DATE_SPANS).flatmap(lambda s: st.tuples(st.just(s), st.datetimes(*s)))
        return span.map(make)

    zips = st.text("0123456789", min_size=5, max_size=5)
    frame = pd.DataFrame({
        "account": pd.Series(values(kinds.ints(), blanks=False), dtype="int64"),
        "order": pd.Series(values(kinds.ints()), dtype="Int64"),
        "zip": pd.Series(values(zips), dtype=object),
        "ratio": pd.Series(values(kinds.decimals(10)), dtype=object),
        "amount": pd.Series(values(kinds.decimals(2)), dtype=object),
        "paid": pd.Series(values(st.booleans()), dtype=object),
        "born": pd.Series(pd.to_datetime(values(moments(None))), dtype="datetime64[ns]"),
        "seen": pd.Series(pd.to_datetime(values(moments(draw(st.sampled_from(kinds.ZONES[1:])))), utc=True)),
        "grade": pd.Series(pd.Categorical(values(st.sampled_from(["A", "B", "C"])))),
        "size": pd.Series(pd.Categorical(values(st.sampled_from([2**53 + 1, 7, 2**62])))),
    })
    zone = draw(st.sampled_from(kinds.ZONES[1:]))
    frame["seen"] = frame["seen"].dt.tz_convert(zone)
    return frame


def _same_value(got, saved, nearest_double: bool = False) -> bool:
    """The value the user wrote, whatever kind holds it: a blank is a blank; a
    number the same number (a float as the decimal its shortest text
    writes; with `nearest_double`, the CSV load's stated reading of a column
    of decimals, the nearest double to it); a text the same text, or the
    number it spells where it has no leading zero; a truth value the same
    truth value (or its word); a date the same moment (zoned ones by their
    instant), or a text that spells it."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved):
        return is_blank(got)
    if is_blank(got):
        return False
    if isinstance(saved, (bool, np.bool_)):
        return (isinstance(got, (bool, np.bool_)) and bool(got) == bool(saved)) or (
            isinstance(got, str) and got.lower() == str(bool(saved)).lower())
    if isinstance(saved, (pd.Timestamp, dt.datetime)):
        return same_moment(got, saved)
    if isinstance(saved, str):
        return got == saved or (saved[:1] != "0" and not isinstance(got, str) and holds_text(got, saved))
    if isinstance(got, float):
        return Decimal(repr(got)) == Decimal(saved) or (nearest_double and got == float(saved))
    return same_number(got, saved)


@pytest.mark.parametrize("export, name", [("export_to_csv", "out.csv"), ("export_to_json", "out.json"),
                                          ("export_to_xl", "out.xlsx"), ("plain sheet", "plain.xlsx")])
@kinds.examples(10)
@given(frame=user_frames())
def test_an_export_loads_back_with_its_values_or_says_what_changed(export, name, frame):
    """Reference: the frame exported, as its user wrote it (_same_value). Each
    export, loaded back by the package's own load, gives every value back, or
    the load's message names the column (as "<column>: ..."). Where the JSON
    export's dates come back in UTC, the message says so. The spreadsheet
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
        if export == "export_to_json" and label == "seen":  # milliseconds since the epoch, read in UTC
            pairs = [(g, s if is_blank(s) else s.tz_convert(None)) for g, s in pairs]
        if not all(_same_value(g, s, nearest_double=export == "export_to_csv") for g, s in pairs):
            assert f"{label}: " in msg, (label, pairs, msg)
