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


def _load(path: str) -> pd.DataFrame:
    from korvantacore.foliodesk import WorksheetManager
    from korvantacore.wire_base import LocalFileConnConf

    manager = WorksheetManager()
    result = manager.load(LocalFileConnConf(file_path=path))
    assert result.success, result.msg
    return manager.folio.df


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


def json_ok(got, saved) -> bool:
    """The JSON format: dates and durations as whole milliseconds since the
    epoch, floats with at most 10 decimal places (-0.0 as 0.0; in exponent
    form 10 significant digits), whole numbers with every digit, decimals
    with their digits; pandas' reader takes truth values beside a blank as
    1.0 and 0.0 and a column of numerals for numbers ("NaN" for a blank)."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved):
        return is_blank(got)
    if isinstance(saved, (pd.Timestamp, dt.datetime, np.datetime64)):
        at = pd.Timestamp(saved)
        if 1678 <= at.year <= 2261:
            millis = at.as_unit("ns").value // 10**6
        else:  # past what nanoseconds count: no fraction below the microsecond
            epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc if at.tz else None)
            millis = (at.to_pydatetime() - epoch) // dt.timedelta(milliseconds=1)
        return same_number(got, millis)
    if isinstance(saved, (pd.Timedelta, dt.timedelta, np.timedelta64)):
        return same_number(got, pd.Timedelta(saved) // pd.Timedelta(milliseconds=1))
    if isinstance(saved, (bool, np.bool_)):
        return (isinstance(got, (bool, np.bool_)) and got == saved) or same_number(got, int(saved))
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
    millisecond (zoned ones are their texts)."""
    saved, got = plain(saved), plain(got)
    if is_blank(saved) or saved == "":
        return is_blank(got)
    if isinstance(saved, (pd.Timedelta, dt.timedelta, np.timedelta64)):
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
        back = _load(path)
    assert [str(c) for c in back.columns] == [str(c) for c in frame.columns]
    for label in frame.columns:
        pairs = list(zip(back[label], frame[label]))
        assert len(pairs) == len(frame) and all(json_ok(g, s) for g, s in pairs), (label, drawn.kinds[label], pairs)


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
