"""Every CSV read route returns rows of the file as pandas' whole-file
`read_csv` reads them: ALL every row, TOP a prefix, BOTTOM a suffix, RANDOM
a subset, each with the same header; the folder road the same of a folder
holding the file."""
from __future__ import annotations

import csv
import io
import tempfile
from pathlib import Path

import pandas as pd
import pytest
from hypothesis import assume, example, given, note, strategies as st

from properties import strategies as kinds
from properties.checks import holds_text, is_blank, same_number

ROUTES = ["ALL", "TOP", "BOTTOM", "RANDOM", "folder-ALL", "folder-TOP", "folder-BOTTOM", "folder-RANDOM"]


def references(path: Path, encoding: str):
    """pandas' whole-file reading, of the texts (its missing-value words read
    as blanks: the load's own rule) and typed; Python's csv module's rows."""
    whole = pd.read_csv(path, encoding=encoding, dtype=str)
    typed = pd.read_csv(path, encoding=encoding)
    with open(path, encoding=encoding, newline="") as f:
        rows = [r for r in csv.reader(f) if r]
    return whole, typed, rows


def cell_ok(value, text, typed) -> bool:
    """A value holds its text exactly, or is the value pandas' whole-file
    reading gives it (a numeral in a column of decimals is its nearest double)."""
    if is_blank(text):
        return is_blank(value)
    return holds_text(value, text) or (not isinstance(value, str) and same_number(value, typed))


def row_ok(got, texts, typed) -> bool:
    return all(cell_ok(g, t, v) for g, t, v in zip(got, texts, typed))


def rows_match(got: pd.DataFrame, texts: pd.DataFrame, typed: pd.DataFrame) -> bool:
    return len(got) == len(texts) and all(
        row_ok(g, t, v) for g, t, v in zip(got.itertuples(index=False), texts.itertuples(index=False),
                                           typed.itertuples(index=False)))


def load_into(lf, path: Path, route: str, size: int, encoding, estimate):
    from korvantacore.sampling import SamplingSettings

    road, _, method = route.rpartition("-")
    target = path.parent if road == "folder" else path
    settings = SamplingSettings(sampling_method=method, sample_size_worker=None, sample_size_app=size)
    return lf.load_csv(str(target), settings, encoding, estimate)


def load(path: Path, route: str, size: int, encoding, estimate):
    from korvantacore.host_file import LocalFile

    return load_into(LocalFile(), path, route, size, encoding, estimate)


# the parser keeps missing-value words as texts beside a number past 64 bits
_PAST_64_BITS = kinds.CsvFile(b"id\nNA\n18446744073709551617\nTrue", "utf-8", ["id"],
                              [["NA"], ["18446744073709551617"], ["True"]], {})


@pytest.mark.parametrize("route", ROUTES)
@kinds.examples(12)
@given(file=kinds.csv_files(), size=st.sampled_from([1, 3, 10, 10_000]), named=st.booleans(),
       estimate=st.sampled_from([0, None]))
@example(file=_PAST_64_BITS, size=3, named=False, estimate=0)
@example(file=kinds.CsvFile(b"id\n0.0\n-9007199254740993\n0.0\n-9007199254740992", "utf-8", ["id"],
                            [["0.0"], ["-9007199254740993"], ["0.0"], ["-9007199254740992"]], {}),
         size=3, named=False, estimate=0)
def test_every_route_reads_rows_of_the_whole_file(route, file, size, named, estimate):
    """References: pandas' `read_csv` of the whole file (the texts, with its
    default missing-value words as blanks, as the load reads them, and its
    typed values) and Python's `csv` module, which must agree with pandas on
    the header and the rows. An
    unmarked cp1252 file is read in the encoding named; others also with the
    encoding found."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "data.csv"
        path.write_bytes(file.data)
        whole, typed, rows = references(path, file.encoding)
        # the file is one both references read alike (the same header, the
        # same rows, pandas' blanks where csv gives a text pandas takes for one)
        assume([list(whole.columns)] + [[("" if is_blank(c) else c) for c in r] for r in whole.values.tolist()] == [
            rows[0]] + [[("" if is_blank(w) else c) for c, w in zip(r, wr)] for r, wr in
                        zip(rows[1:], whole.values.tolist())])
        encoding = file.encoding if named or file.encoding == "cp1252" else None
        note(f"encoding given: {encoding!r}, rows in the file: {len(whole)}")
        got = load(path, route, size, encoding, estimate)
    method = route.rpartition("-")[2]
    assert list(got.columns) == list(whole.columns)
    got = got.reset_index(drop=True)
    if method == "ALL":
        assert rows_match(got, whole, typed)
    elif method == "TOP":
        assert rows_match(got, whole.head(size), typed.head(size))
    elif method == "BOTTOM":
        assert len(got) <= size
        last = len(whole) - len(got)
        assert rows_match(got, whole.iloc[last:], typed.iloc[last:])
    else:  # RANDOM: each row one of the file's, none taken more often than the file holds it
        left = distinct_rows(whole, typed)

        def take(fits) -> bool:
            at = next((k for k, (texts, values, n) in enumerate(left) if n and fits(texts, values)), None)
            if at is not None:
                texts, values, n = left[at]
                left[at] = (texts, values, n - 1)
            return at is not None

        # rows holding a row's texts first: a value that only equals another row's typed value (two
        # numerals past 2**53 that pandas reads as one double) must not take that row's place
        by_value = [row for row in got.itertuples(index=False)
                    if not take(lambda texts, _: all(is_blank(g) if is_blank(t) else holds_text(g, t)
                                                     for g, t in zip(row, texts)))]
        for row in by_value:
            assert take(lambda texts, values: row_ok(row, texts, values)), f"row {tuple(row)} is no row of the file"


def distinct_rows(texts: pd.DataFrame, typed: pd.DataFrame) -> list:
    """(texts, typed values, how many) of each distinct row, in the order the
    file first holds them: a sample of a file of many equal rows is checked
    against a few rows, not each of its rows against all of the file's."""
    counts: dict = {}
    for t, v in zip(texts.astype(object).values.tolist(), typed.astype(object).values.tolist()):  # ints stay ints
        key = (tuple(None if is_blank(c) else c for c in t), tuple(repr(c) for c in v))
        counts[key] = (t, v, counts[key][2] + 1 if key in counts else 1)
    return list(counts.values())


ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be", "cp1252"]


@st.composite
def joined_exports(draw):
    """`id,name,amount` and 1,500 rows (a sampler cuts the middle of the file):
    now and then a short row, a name holding a line break, a blank line, and a
    copy of the header where two exports were joined; any line ending, any
    encoding the loader reads."""
    end = draw(st.sampled_from(["\n", "\r\n", "\r"]))
    picks = st.sets(st.integers(0, 1499), max_size=12)
    short, broken, blank, headers = draw(picks), draw(picks), draw(picks), draw(st.sets(st.integers(0, 1499), max_size=3))
    lines = ["id,name,amount"]
    for i in range(1500):
        if i in blank:
            lines.append("")
        if i in headers:
            lines.append("id,name,amount")
        name = f'"name{end}{i}"' if i in broken else f"name {i}"
        lines.append(f"{i},{name}" if i in short else f"{i},{name},{i}")
    return draw(st.sampled_from(ENCODINGS)), end.join(lines) + end


@pytest.mark.parametrize("route", ROUTES)
@kinds.examples(6)
@given(file=joined_exports(), size=st.sampled_from([50, 400, 10_000]), estimate=st.sampled_from([0, 1500]))
def test_the_notes_name_the_lines_of_the_rows_loaded(route, file, size, estimate):
    """Reference: Python's `csv` module, whose reader counts the lines an
    editor shows (line breaks inside quotes too). The padded rows and the
    header copies the load names are those of the rows it returned, each on
    the line where it begins, a sample's too."""
    encoding, text = file
    reader, records, before = csv.reader(io.StringIO(text, newline="")), [], 0
    for record in reader:
        records.append((before + 1, record))
        before = reader.line_num
    header, data = records[0][1], [(n, r) for n, r in records[1:] if r]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "joined.csv"
        path.write_bytes(text.encode(encoding))
        from korvantacore.host_file import LocalFile

        lf = LocalFile()
        got = load_into(lf, path, route, size, encoding, estimate)
        note = lf.load_notes_text() or ""
    method = route.rpartition("-")[2]
    kept = {"TOP": data[:size], "BOTTOM": data[len(data) - len(got):]}.get(method, data)
    ids = set(got["id"].astype(str))
    loaded = [(n, r) for n, r in kept if r[0] in ids]
    short = sorted(n for n, r in loaded if len(r) < len(header))
    assert [n for _, n in lf.padded_lines] == short[:11]
    copies = sorted(n for n, r in kept if r == header)
    told = [n for _, n in lf.repeated_header_lines]
    assert len(told) == min(11, int((got["id"] == "id").sum()))
    assert set(told) <= set(copies) and (method == "RANDOM" or told == copies[:11])
    if told:
        assert f"read as data ({'joined.csv: ' if route.startswith('folder') else ''}line" in note
