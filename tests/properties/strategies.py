"""Hypothesis strategies: columns of every kind the column view knows, with
values drawn at their edges, frames of such columns, and CSV and JSON files
written every way a user's files come.

A column kind is a name of KINDS; its entry says the family of its values,
how they are drawn, whether it holds a blank and how the values are put into
a pandas column of that kind. Blanks are None in the drawn values.
"""
from __future__ import annotations

import codecs
import csv
import datetime as dt
import io
import json
import os
from dataclasses import dataclass
from decimal import Decimal
from typing import Callable

import numpy as np
import pandas as pd
import pyarrow as pa
from hypothesis import settings, strategies as st

from properties.checks import spells_number

# ---------------------------------------------------------------- budgets

DEEP = os.environ.get("HYPOTHESIS_PROFILE") == "deep"


def examples(n: int) -> settings:
    """A property's number of examples: `n` in CI, many times more in a deep run."""
    factor = int(os.environ.get("DEEP_PROPERTIES_FACTOR", "40")) if DEEP else 1
    return settings(max_examples=n * factor)


# ---------------------------------------------------------------- values at their edges

BIG = 2**53
EDGE_INTS = [0, 1, -1, 7, BIG - 1, BIG, BIG + 1, -BIG - 1, 2**62 + 1, 2**63 - 2, 2**63 - 1, -(2**63), -(2**63) + 1,
             2**31 - 1, -(2**31), 10**15 - 1, 10**15 + 1, 123456789012345678]

# Texts a reader may take for a blank (pandas' missing-value words among them),
# for a number or a truth value, and texts a writer has to quote.
MISSING_WORDS = ["", "NA", "N/A", "n/a", "NaN", "nan", "-NaN", "-nan", "None", "null", "NULL", "#N/A", "#NA",
                 "<NA>", "1.#IND", "1.#QNAN", "#N/A N/A", "-1.#IND", "NaT", "none", " "]
LOOKALIKES = ["007", "1.10", "1e5", "-0", "0x1F", "1_000", str(BIG + 1), str(2**64 + 1), "True", "false", "TRUE",
              "yes", "12345678901234567.89", "2024-01-31", "3 days", "inf", "-Infinity"]
AWKWARD = ['"', '""', ",", 'a,"b"', 'say "hi"', "line\nbreak", "cr\rreturn", "both\r\nends", " lead", "trail ",
           "tab\tin", "naïve", "Zoë", "日本語", "😀", "Ω≈ç√", "\u00a0", "back\\slash", "'single'", "a;b|c",
           "#comment", "=1+2"]

# Characters of drawn texts: any character a text file holds (NUL ends a
# line for C readers and is no character of the CSV files users bring).
CHARS = st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00")


def texts() -> st.SearchStrategy[str]:
    return st.one_of(st.sampled_from(MISSING_WORDS + LOOKALIKES + AWKWARD), st.text(CHARS, max_size=10))


def ints(low: int = -(2**63), high: int = 2**63 - 1) -> st.SearchStrategy[int]:
    edges = [e for e in EDGE_INTS if low <= e <= high] + [low, high]
    near = [st.integers(max(low, c - 3), min(high, c + 3)) for c in (BIG, -BIG) if low <= c <= high]
    return st.one_of(st.sampled_from(edges), st.integers(low, high), *near)


EDGE_FLOATS = [0.0, -0.0, 0.1, 0.30000000000000004, 1 / 3, -30.899737, 2.5, 1e-07, 5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308, 9007199254740992.0, 9007199254740994.0, 123456.789, 1e16, -1e22, 0.000123]


def floats(width: int = 64) -> st.SearchStrategy[float]:
    """Finite floats of the width (float16 and float32 values widened)."""
    edges = [float(np.array(f, dtype=f"float{width}")) for f in EDGE_FLOATS
             if np.isfinite(np.array(f, dtype=f"float{width}"))]
    return st.one_of(st.sampled_from(edges), st.floats(allow_nan=False, allow_infinity=False, width=width))


def decimals(places: int | None = None) -> st.SearchStrategy[Decimal]:
    """Money (two places), six-place coordinates and long decimals up to 38
    digits; with `places` every value has exactly that many places."""

    def scaled(p):
        edges = [Decimal(s).quantize(Decimal(1).scaleb(-p)) for s in
                 ("0.10", "-0.10", "12345678.99", "-30.899737", "0", "1.5", "99999999999999999.99")]
        drawn = st.integers(-(10**(38 - p)) + 1, 10**(38 - p) - 1).map(lambda n: Decimal(n).scaleb(-p))
        return drawn | st.sampled_from([e for e in edges if len(e.as_tuple().digits) <= 38])

    if places is not None:
        return scaled(places)
    return st.sampled_from([0, 2, 2, 6, 10]).flatmap(scaled)


NS_LOW, NS_HIGH = dt.datetime(1677, 9, 22), dt.datetime(2262, 4, 10)
FAR_LOW, FAR_HIGH = dt.datetime(1, 1, 2), dt.datetime(9999, 12, 30)
ZONES = [None, "UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"]


def stamps(unit: str, zone: str | None) -> st.SearchStrategy[pd.Timestamp]:
    """Timestamps a column of the unit holds: nanoseconds within their range,
    coarser units from year 1 to 9999, fractions cut to the unit; zoned ones
    drawn as instants and shown in the zone."""
    low, high = (NS_LOW, NS_HIGH) if unit == "ns" else (FAR_LOW, FAR_HIGH)
    edges = [dt.datetime(1970, 1, 1), dt.datetime(2024, 2, 29, 23, 59, 59, 999999), dt.datetime(2000, 1, 1),
             dt.datetime(2262, 4, 10, 23, 59, 59) if unit == "ns" else dt.datetime(9999, 12, 30),
             dt.datetime(1677, 9, 22) if unit == "ns" else dt.datetime(1500, 1, 1)]
    base = st.one_of(st.sampled_from(edges), st.datetimes(low, high))
    extra = st.integers(0, 999) if unit == "ns" else st.just(0)

    def make(pair):
        moment, ns = pair
        t = pd.Timestamp(moment).as_unit("ns" if unit == "ns" else "us")
        t = t + pd.Timedelta(nanoseconds=ns) if ns else t.floor(unit)
        if zone:
            t = t.tz_localize("UTC").tz_convert(zone)
        return t.as_unit(unit)

    return st.tuples(base, extra).map(make)


def durations(unit: str) -> st.SearchStrategy[pd.Timedelta]:
    span = {"ns": 10**17, "us": 10**14, "ms": 10**11, "s": 10**9}[unit]
    return st.integers(-span, span).map(lambda n: pd.Timedelta(n, unit=unit).as_unit(unit))


# ---------------------------------------------------------------- column kinds


@dataclass(frozen=True)
class Kind:
    name: str
    family: str          # texts, ints, floats, decimals, truths, dates, durations
    values: Callable[[], st.SearchStrategy]
    build: Callable[[list], pd.Series]
    blanks: bool = True  # whether the kind holds a blank


def _nan(values):
    return [np.nan if v is None else v for v in values]


def _arrow(arrow_type):
    return lambda v: pd.Series(pd.array(v, dtype=pd.ArrowDtype(arrow_type)))


def _dictionary(arrow_type):
    return lambda v: pd.Series(pd.arrays.ArrowExtensionArray(pa.array(v, type=arrow_type).dictionary_encode()))


def _numpy(dtype):
    return lambda v: pd.Series(_nan(v), dtype=dtype)


def _arrow_times(arrow_type):
    """Timestamps or durations into an Arrow column (coarser units from Python's own objects)."""
    def build(values):
        fine = arrow_type.unit == "ns"
        own = [None if x is None else x if fine else x.to_pytimedelta() if isinstance(x, pd.Timedelta)
               else x.to_pydatetime(False) for x in values]
        return pd.Series(pd.array(own, dtype=pd.ArrowDtype(arrow_type)))

    return build


def _dictionary_times(arrow_type):
    """Timestamps into an Arrow dictionary of them."""
    def build(values):
        encoded = pa.array(_arrow_times(arrow_type)(values).array).dictionary_encode()
        return pd.Series(pd.arrays.ArrowExtensionArray(encoded))

    return build


def _date_kinds():
    kinds = []
    for unit in ("ns", "us", "ms", "s"):
        for zone in (None, "UTC", "Europe/Paris", "America/New_York"):
            label = f"datetime64[{unit}{', ' + zone if zone else ''}]"
            kinds.append(Kind(label, "dates", lambda u=unit, z=zone: stamps(u, z),
                              lambda v, u=unit, z=zone: pd.Series(v, dtype=f"datetime64[{u}, {z}]" if z
                                                                  else f"datetime64[{u}]")))
        for zone in (None, "Asia/Kolkata"):
            kinds.append(Kind(f"arrow timestamp[{unit}{', ' + zone if zone else ''}]", "dates",
                              lambda u=unit, z=zone: stamps(u, z), _arrow_times(pa.timestamp(unit, tz=zone))))
    for unit, zone in (("ns", None), ("us", "Europe/Paris")):
        kinds.append(Kind(f"arrow dictionary timestamp[{unit}{', ' + zone if zone else ''}]", "dates",
                          lambda u=unit, z=zone: stamps(u, z), _dictionary_times(pa.timestamp(unit, tz=zone))))
    kinds.append(Kind("object datetimes", "dates", lambda: stamps("us", None),
                      lambda v: pd.Series([None if x is None else x.to_pydatetime() for x in v], dtype=object)))
    for unit in ("ns", "us", "ms", "s"):
        kinds.append(Kind(f"timedelta64[{unit}]", "durations", lambda u=unit: durations(u),
                          lambda v, u=unit: pd.Series(v, dtype=f"timedelta64[{u}]")))
        kinds.append(Kind(f"arrow duration[{unit}]", "durations", lambda u=unit: durations(u),
                          _arrow_times(pa.duration(unit))))
    return kinds


KINDS: dict[str, Kind] = {k.name: k for k in [
    # texts
    Kind("object texts", "texts", texts, lambda v: pd.Series(v, dtype=object)),
    Kind("str", "texts", texts, lambda v: pd.Series(v, dtype="str")),
    Kind("string", "texts", texts, lambda v: pd.Series(v, dtype="string")),
    Kind("arrow string", "texts", texts, _arrow(pa.string())),
    Kind("arrow large_string", "texts", texts, _arrow(pa.large_string())),
    Kind("arrow dictionary texts", "texts", texts, _dictionary(pa.string())),
    Kind("category texts", "texts", texts, lambda v: pd.Series(v, dtype=object).astype("category")),
    # whole numbers
    Kind("int64", "ints", ints, lambda v: pd.Series(v, dtype="int64"), blanks=False),
    Kind("int8", "ints", lambda: ints(-128, 127), lambda v: pd.Series(v, dtype="int8"), blanks=False),
    Kind("uint16", "ints", lambda: ints(0, 2**16 - 1), lambda v: pd.Series(v, dtype="uint16"), blanks=False),
    Kind("uint64", "ints", lambda: ints(0, 2**64 - 1), lambda v: pd.Series(v, dtype="uint64"), blanks=False),
    Kind("Int64", "ints", ints, lambda v: pd.Series(v, dtype="Int64")),
    Kind("Int8", "ints", lambda: ints(-128, 127), lambda v: pd.Series(v, dtype="Int8")),
    Kind("UInt32", "ints", lambda: ints(0, 2**32 - 1), lambda v: pd.Series(v, dtype="UInt32")),
    Kind("UInt64", "ints", lambda: ints(0, 2**64 - 1), lambda v: pd.Series(v, dtype="UInt64")),
    Kind("arrow int64", "ints", ints, _arrow(pa.int64())),
    Kind("arrow uint8", "ints", lambda: ints(0, 255), _arrow(pa.uint8())),
    Kind("arrow dictionary ints", "ints", ints, _dictionary(pa.int64())),
    Kind("object ints", "ints", lambda: ints(-(2**70), 2**70), lambda v: pd.Series(v, dtype=object)),
    Kind("category ints", "ints", ints, lambda v: pd.Series(v, dtype=object).astype("category")),
    # floats
    Kind("float64", "floats", floats, _numpy("float64")),
    Kind("float32", "floats", lambda: floats(32), _numpy("float32")),
    Kind("float16", "floats", lambda: floats(16), _numpy("float16")),
    Kind("Float64", "floats", floats, lambda v: pd.Series(v, dtype="Float64")),
    Kind("Float32", "floats", lambda: floats(32), lambda v: pd.Series(v, dtype="Float32")),
    Kind("arrow double", "floats", floats, _arrow(pa.float64())),
    Kind("arrow float32", "floats", lambda: floats(32), _arrow(pa.float32())),
    Kind("object floats", "floats", floats, lambda v: pd.Series(v, dtype=object)),
    # decimals
    Kind("object decimals", "decimals", decimals, lambda v: pd.Series(v, dtype=object)),
    Kind("arrow decimal128(38,2)", "decimals", lambda: decimals(2), _arrow(pa.decimal128(38, 2))),
    Kind("arrow decimal128(38,6)", "decimals", lambda: decimals(6), _arrow(pa.decimal128(38, 6))),
    Kind("arrow decimal256(50,10)", "decimals", lambda: decimals(10), _arrow(pa.decimal256(50, 10))),
    Kind("arrow dictionary decimal128(38,2)", "decimals", lambda: decimals(2), _dictionary(pa.decimal128(38, 2))),
    Kind("arrow dictionary decimal256(50,10)", "decimals", lambda: decimals(10), _dictionary(pa.decimal256(50, 10))),
    # truth values
    Kind("bool", "truths", st.booleans, lambda v: pd.Series(v, dtype=bool), blanks=False),
    Kind("boolean", "truths", st.booleans, lambda v: pd.Series(v, dtype="boolean")),
    Kind("object truths", "truths", st.booleans, lambda v: pd.Series(_nan(v), dtype=object)),
    Kind("arrow bool", "truths", st.booleans, _arrow(pa.bool_())),
    *_date_kinds(),
]}


def kinds_of(*families: str) -> list[str]:
    return [k.name for k in KINDS.values() if not families or k.family in families]


@st.composite
def column(draw, kind: str, rows: int, blanks: bool = True) -> tuple[pd.Series, list]:
    """(the column in the kind, the values drawn for it, None for a blank)."""
    k = KINDS[kind]
    value = k.values()
    if k.blanks and blanks:
        value = st.one_of(st.none(), value)
    values = draw(st.lists(value, min_size=rows, max_size=rows))
    return k.build(values), values


NAME_CHARS = st.characters(blacklist_categories=("Cs", "Cc"))


def names(count: int) -> st.SearchStrategy[list[str]]:
    """Unique column names: plain ones and ones with quotes, separators,
    spaces and non-ASCII letters (never empty, never a number a reader
    would take for a position)."""
    name = st.one_of(st.sampled_from(["id", "amount, usd", 'say "hi"', "naïve", "Zoë", "日付", "a b", "x"]),
                     st.text(NAME_CHARS, min_size=1, max_size=8))
    return st.lists(name.filter(lambda n: n.strip() and not n.strip().lstrip("-").isdigit()), min_size=count,
                    max_size=count, unique_by=lambda n: n.strip().lower())


@dataclass(repr=False)
class Drawn:
    frame: pd.DataFrame
    values: dict[str, list]  # column name -> the values drawn
    kinds: dict[str, str]    # column name -> kind name

    def __repr__(self):  # what a counterexample shows: the kinds and the values
        return f"Drawn(kinds={self.kinds!r}, values={self.values!r})"


@st.composite
def frames(draw, kinds: list[str] | None = None, max_columns: int = 4, max_rows: int = 8, min_rows: int = 0,
           family: str | None = None) -> Drawn:
    """A frame of 1 to `max_columns` columns of the kinds (all kinds unless
    named), 0 to `max_rows` rows; with `family`, its first column is of one
    of that family's kinds."""
    pool = kinds or kinds_of()
    count = draw(st.integers(1, max_columns))
    chosen = draw(st.lists(st.sampled_from(pool), min_size=count, max_size=count))
    if family:
        chosen[0] = draw(st.sampled_from(kinds_of(family)))
    labels = draw(names(count))
    rows = draw(st.integers(min_rows, max_rows))
    data, values = {}, {}
    for label, kind in zip(labels, chosen):
        series, drawn = draw(column(kind, rows))
        data[label] = series.rename(label).reset_index(drop=True)
        values[label] = drawn
    return Drawn(pd.DataFrame(data), values, dict(zip(labels, chosen)))


# ---------------------------------------------------------------- CSV files


def cell_texts() -> st.SearchStrategy[st.SearchStrategy[str]]:
    """The texts of one column of a file: numbers, ids, decimals, truth
    words, dates, texts, or a mix of them."""
    families = [
        ints().map(str),
        floats().map(repr),
        decimals().map(str),
        st.sampled_from(["True", "False", "true", "false", "TRUE", "FALSE"]),
        stamps("us", None).map(lambda t: t.isoformat(sep=" ")),
        texts(),
    ]
    one = st.sampled_from(families)
    return st.one_of(one, st.lists(one, min_size=2, max_size=3).map(lambda fs: st.one_of(*fs)))


@dataclass(repr=False)
class CsvFile:
    data: bytes
    encoding: str          # the encoding it was written in
    header: list[str]
    rows: list[list[str]]  # the data rows as written, blank lines and padding included
    layout: dict           # how it was written: line ending, quoting, mark, blank lines, padding

    def __repr__(self):
        return f"CsvFile(header={self.header!r}, rows={self.rows!r}, layout={self.layout!r})"


PAD_BYTES = 110_000  # past the first 100 KB a reader samples to guess the encoding


@st.composite
def csv_files(draw, max_rows: int = 12) -> CsvFile:
    """A CSV file written by Python's csv module: any line ending, minimal or
    full quoting, UTF-8 with or without its mark, UTF-16 or UTF-32 (marked, or
    in either byte order without a mark) or cp1252, blank
    lines (the first line too) and repeated lines, with or without a last
    line break, now and then a long ASCII start before the other rows."""
    width = draw(st.integers(1, 4))
    header = draw(names(width))
    columns = [draw(cell_texts()) for _ in range(width)]
    rows = draw(st.lists(st.tuples(*columns).map(list), min_size=0, max_size=max_rows))
    # a line a reader skips as blank: one empty field only where there is one column
    rows = [r for r in rows if not (width == 1 and r == [""])]
    layout = {
        "line_end": draw(st.sampled_from(["\n", "\r\n", "\r"])),
        "quoting": draw(st.sampled_from(["minimal", "all"])),
        "encoding": draw(st.sampled_from(["utf-8", "utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32",
                                          "utf-32-le", "utf-32-be", "cp1252"])),
        "blank_lines": sorted(draw(st.lists(st.integers(0, len(rows) + 1), max_size=3))),
        "repeated": sorted(draw(st.lists(st.integers(0, max(len(rows) - 1, 0)), max_size=2))) if rows else [],
        "final_break": draw(st.booleans()),
        "padding": draw(st.sampled_from([0, 0, 0, 0, PAD_BYTES])),
    }
    if layout["padding"]:
        pad_row = ["1"] * width
        rows = [pad_row] * (PAD_BYTES // (2 * width)) + rows
    for at in reversed(layout["repeated"]):
        rows.insert(at, rows[min(at, len(rows) - 1)])
    out = io.StringIO()
    writer = csv.writer(out, lineterminator=layout["line_end"],
                        quoting=csv.QUOTE_ALL if layout["quoting"] == "all" else csv.QUOTE_MINIMAL)
    writer.writerow(header)
    lines = []
    for row in rows:
        one = io.StringIO()
        csv.writer(one, lineterminator=layout["line_end"], quoting=writer.dialect.quoting).writerow(row)
        lines.append(one.getvalue())
    # a blank line at place 0 comes before the header, at place k before data line k
    for at in reversed([a for a in layout["blank_lines"] if a]):
        lines.insert(at - 1, layout["line_end"])
    text = (layout["line_end"] if 0 in layout["blank_lines"] else "") + out.getvalue() + "".join(lines)
    if not layout["final_break"] and text.endswith(layout["line_end"]) and rows:
        text = text[: -len(layout["line_end"])]
    encoding = layout["encoding"]
    try:
        data = text.encode(encoding)
    except UnicodeEncodeError:
        encoding = layout["encoding"] = "utf-8"
        data = text.encode(encoding)
    if encoding == "utf-8-sig":
        assert data.startswith(codecs.BOM_UTF8)
    return CsvFile(data, encoding, header, rows, layout)


# ---------------------------------------------------------------- JSON files

JSON_LAYOUTS = ["columns", "column lists", "records", "index"]


def json_values() -> st.SearchStrategy[st.SearchStrategy]:
    """The values of one JSON column: whole numbers at their edges (past 64
    bits too), decimals written with up to 17 digits, six-place coordinates,
    truth values, texts, numerals as texts; now and then two families mixed
    (ids beside a truth value)."""
    numbers = st.one_of(ints(), st.integers(-(2**70), 2**70))
    decimal_texts = st.one_of(floats(), st.decimals(-10**6, 10**6, places=6, allow_nan=False).map(float))
    families = [numbers, decimal_texts, st.booleans(), texts(), st.sampled_from(["9007199254740993", "-0.10", "007"])]
    one = st.sampled_from(families)
    return st.one_of(one, st.lists(one, min_size=2, max_size=2).map(lambda fs: st.one_of(*fs)))


# Column names a JSON load reads as dates are pandas' default date names
# (a name ending in _at or _time, or beginning with timestamp, or the words
# modified, date, datetime), and names it reads as numbers it converts:
# names drawn here are none of them.
def _date_like(name: str) -> bool:
    low = name.lower()
    return low.endswith(("_at", "_time")) or low.startswith("timestamp") or low in ("modified", "date", "datetime")


@dataclass(repr=False)
class JsonFile:
    text: str
    layout: str
    columns: dict[str, list]  # the values as Python's json module reads them, by column

    def __repr__(self):
        return f"JsonFile(text={self.text!r})"


@st.composite
def json_files(draw, max_rows: int = 8) -> JsonFile:
    width = draw(st.integers(1, 3))
    labels = draw(names(width).filter(lambda ns: not any(_date_like(n) or spells_number(n, float) for n in ns)))
    rows = draw(st.integers(1, max_rows))
    columns = {}
    for label in labels:
        value = st.one_of(st.none(), draw(json_values()))
        columns[label] = draw(st.lists(value, min_size=rows, max_size=rows))
    layout = draw(st.sampled_from(JSON_LAYOUTS))
    if layout == "columns":
        doc = {c: {str(i): v for i, v in enumerate(vs)} for c, vs in columns.items()}
    elif layout == "column lists":
        doc = columns
    elif layout == "records":
        doc = [{c: columns[c][i] for c in labels} for i in range(rows)]
    else:  # rows by label inside each column, the labels not in order
        order = draw(st.permutations(list(range(rows))))
        doc = {c: {str(i): columns[c][i] for i in order} for c in labels}
    text = json.dumps(doc, ensure_ascii=draw(st.booleans()), indent=draw(st.sampled_from([None, 1])))
    return JsonFile(text, layout, {c: json.loads(json.dumps(vs)) for c, vs in columns.items()})
