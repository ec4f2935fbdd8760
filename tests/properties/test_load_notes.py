"""The load's notes of the values pandas' reading changed (missing-value
words read as blank, numbers read without their leading zeros, short rows
padded), counted per column on the whole file's routes, against pandas' own
texts of the same file (nothing taken for missing), over the blanks and the
columns of numbers of the frame loaded."""
from __future__ import annotations

import csv
import io
import re
import tempfile
from pathlib import Path

import pandas as pd
import pytest
from hypothesis import assume, example, given, note, strategies as st
from pandas._libs.parsers import STR_NA_VALUES

from properties import strategies as kinds

WORDS = sorted(w for w in STR_NA_VALUES if w)
# how the load tells a number written with leading zeros: blanks, a sign, then 0 and a digit
LEADING_ZEROS = re.compile(r" *[+-]?0[0-9]")

CELLS = st.one_of(
    st.sampled_from(WORDS + ["", " NA", "NA ", "na", "Nan", "NAN", "-"]),
    st.sampled_from(["007", "-01", "+0012", " 05", "0", "0.5", "-0.25", "00", "10", "2024-01-05", "1,5"]),
    # blanks and texts past the 64 bytes the scan looks at together
    st.sampled_from([" " * 70 + "07", " " * 63 + "-05", "x" * 70, " " * 66 + "NA"]),
    kinds.ints(-1000, 1000).map(str),
    # a lone carriage return, which the csv module leaves unquoted beside "\n" line ends, ends a row for pandas
    st.sampled_from([t for t in kinds.AWKWARD + kinds.LOOKALIKES if "\r" not in t]),
)


@st.composite
def noted_files(draw):
    """A file written by Python's csv module whose cells mix pandas'
    missing-value words, numbers with leading zeros and other texts, with
    rows cut short now and then."""
    width = draw(st.integers(1, 4))
    header = [f"c{i}" for i in range(width)]
    # a column is mostly of one family, so that pandas reads some as numbers
    columns = [draw(st.sampled_from([CELLS, kinds.ints(-99, 99).map(str),
                                     st.sampled_from(["007", "012", "5", "-03", "NA", ""])])) for _ in range(width)]
    rows = draw(st.lists(st.tuples(*columns).map(list), min_size=1, max_size=40))
    rows = [r[: draw(st.integers(1, width))] if draw(st.integers(0, 7)) == 0 else r for r in rows]
    rows = [r for r in rows if any(c.strip() for c in r)]  # a blank line is no row
    line_end = draw(st.sampled_from(["\n", "\r\n"]))
    quoting = draw(st.sampled_from([csv.QUOTE_MINIMAL, csv.QUOTE_ALL]))
    out = io.StringIO()
    csv.writer(out, lineterminator=line_end, quoting=quoting).writerows([header] + rows)
    encoding = draw(st.sampled_from(["utf-8", "utf-8", "cp1252"]))
    return out.getvalue().encode(encoding, errors="replace"), encoding, rows


def expected(path: Path, encoding: str, loaded: pd.DataFrame):
    """Per column: the cells pandas reads as blank from a word (blanks of the
    frame loaded), the numbers read without their leading zeros (in its
    columns of numbers, exact decimals and ids held as objects too)."""
    texts = pd.read_csv(path, encoding=encoding, dtype=str, keep_default_na=False, na_filter=False)
    words, zeros = {}, {}
    for at, name in enumerate(texts.columns):
        column = loaded.iloc[:, at]
        n = int((texts[name].isin(WORDS) & column.isna().to_numpy()).sum())
        if n:
            words[name] = n
        if read_as_numbers(column):
            z = int(texts[name].str.match(LEADING_ZEROS).sum())
            if z:
                zeros[name] = z
    return words, zeros


# Past this a file is scanned beside the parser's read instead of before it.
LARGE = 1_100_000


def past_large(data: bytes, width: int) -> bytes:
    """The file with rows of ones after its header, past LARGE bytes."""
    header, _, rest = data.partition(b"\n")
    end = b"\r\n" if header.endswith(b"\r") else b"\n"
    row = b",".join([b"1"] * width) + end
    return header + b"\n" + row * (LARGE // len(row) + 1) + rest


@pytest.mark.parametrize("size", ["small", "large"])
@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
@kinds.examples(20)
@given(file=noted_files())
# a number with leading zeros beside a long decimal, which the load reads as Decimals
@example(file=(b"c0,c1,c2\n#N/A,007,#N/A\n#N/A,007,007\n#N/A,007,12345678901234567.89\n", "utf-8",
               [["#N/A", "007", "#N/A"], ["#N/A", "007", "007"], ["#N/A", "007", "12345678901234567.89"]]))
# ... and in a frame without a blank: Decimals, and ids past int64 held as Python ints
@example(file=(b"c0\n007\n12345678901234567.89\n", "utf-8", [["007"], ["12345678901234567.89"]]))
@example(file=(b"c0,c1\n-007,1\n99999999999999999999,2\n", "utf-8", [["-007", "1"], ["99999999999999999999", "2"]]))
def test_notes_count_what_pandas_reading_changed(method, size, file):
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    data, encoding, rows = file
    if size == "large":
        data = past_large(data, len(data.partition(b"\n")[0].split(b",")))
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "data.csv"
        path.write_bytes(data)
        try:
            width = len(pd.read_csv(path, encoding=encoding).columns)
        except (pd.errors.ParserError, UnicodeDecodeError):
            assume(False)
        lf = LocalFile()
        settings = SamplingSettings(sampling_method=method, sample_size_worker=None, sample_size_app=10**7)
        df = lf.load_csv(str(path), settings, encoding)
        words, zeros = expected(path, encoding, df)
    note(f"encoding {encoding}; loaded:\n{df}")
    assert {c: n for _, c, n in lf.blank_words} == words
    assert {c: n for _, c, n in lf.dropped_zeros} == zeros
    short = [r for r in rows if len(r) < width]
    assert sum(n for _, n in lf.padded_rows) == len(short)




# A whole file is read in parts of 8 MiB at least, one per thread (two
# here), each in blocks of 1 MiB, each looked at 64 bytes at a time.
PART_BYTES = 8 << 20
MIB = 1 << 20


def six_byte_rows(rows: int, header: str) -> bytearray:
    return bytearray((header + "\n" + "100,1\n" * rows).encode())


ROWS = ["007,1", "-07,1", " 07,1", "1,007", "1,-07", "1, 07", "1,+07", "1,  07"]


@pytest.mark.parametrize(("where", "row"), [
    *((where, row) for where in ["0 at 64 bytes in", "0 just before 64 bytes in", "0 at 1 MiB in",
                                 "0 just before 1 MiB in"] for row in ROWS),
    # a part begins with a record
    *(("row opening the second part", row) for row in ROWS if row[0] != "1"),
])
def test_a_lone_number_with_leading_zeros_is_noted_wherever_it_falls(monkeypatch, tmp_path, row, where):
    """One number with leading zeros in a file of numbers with no blank, its
    bytes at the edges of the blocks and parts the file is read in."""
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    monkeypatch.setenv("KVT_FORMULA_THREADS", "2")
    zero = re.search("0[0-9]", row).start()
    if where == "row opening the second part":
        data = six_byte_rows(2 * PART_BYTES // 6 + 1000, "a,b")
        start = data.index(b"\n", len(data) // 2) + 1
    else:
        edge = 64 * 100 if "64 bytes" in where else MIB
        start = (edge if where.startswith("0 at") else edge - 1) - zero
        # the rows begin after a header of `width` + 3 bytes
        width = next(w for w in range(1, 7) if (start - (w + 3)) % 6 == 0)
        data = six_byte_rows(2 * MIB // 6, "a" * width + ",b")
    data[start:start + 6] = (row + "\n").encode()
    path = tmp_path / "data.csv"
    path.write_bytes(bytes(data))
    lf = LocalFile()
    df = lf.load_csv(str(path), SamplingSettings(sampling_method="ALL", sample_size_app=10), "utf-8")
    _, zeros = expected(path, "utf-8", df)
    assert zeros == {df.columns[0 if row[0] != "1" else 1]: 1}
    assert {c: n for _, c, n in lf.dropped_zeros} == zeros
    assert [line for _, line in lf.dropped_zeros_lines] == [data[:start].count(b"\n") + 1]


@pytest.mark.parametrize("before_edge", range(1, 16))
@pytest.mark.parametrize("text", ["9007199254740993", "12345678.123456789", "-5e-0999"])
def test_a_lone_long_numeral_across_64_bytes_is_read_exactly(tmp_path, text, before_edge):
    """One number no double spells in a column with a blank, its bytes on
    both sides of the edge of two of the 64 bytes the file is looked at in."""
    from decimal import Decimal

    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    start = 64 * 100 - before_edge
    # the rows begin after a header of `width` + 3 bytes and a row with a blank
    width = next(w for w in range(1, 7) if (start - (w + 3) - 3) % 6 == 0)
    data = six_byte_rows(2 * MIB // 6, "a" * width + ",b")
    data[width + 3:width + 3] = b",1\n"
    assert data[start - 1:start] == b"\n"
    data[start:start + 5] = (text + ",1").encode()  # in place of "100,1"
    path = tmp_path / "data.csv"
    path.write_bytes(bytes(data))
    df = LocalFile().load_csv(str(path), SamplingSettings(sampling_method="ALL", sample_size_app=10), "utf-8")
    value = df.iloc[data[:start].count(b"\n") - 1, 0]
    assert not isinstance(value, float) and Decimal(str(value)) == Decimal(text)


# ---------------------------------------------------------------- every row alike, on the editor's lines

# an extra field past the header's: a missing-value word, or empty (a trailing separator)
EXTRAS = ["NA", "null", "nan", ""]
# columns whose values the load reads as numbers beside what pandas reads as text or rounds:
# ids past int64 beside a number with leading zeros, 2**53 + 1 beside a decimal, a tab before zeros
FAMILIES = [
    st.sampled_from(["031", "99999999999999999999", "5", "", "NA"]),
    st.sampled_from(["9007199254740993", "9007199254740995", "1.5", "2", ""]),
    st.sampled_from(["\t007", " 007", "\t-01", "5", "12"]),
    st.sampled_from(["007", "x", "line\nbreak", "a\r\nb", "NA", ""]),
    CELLS,
]


@st.composite
def judged_files(draw):
    """A file of Python's csv module whose rows, the first one too, may hold
    one field past the header's (a missing-value word or nothing), with
    quoted line breaks in its texts."""
    width = draw(st.integers(1, 3))
    columns = [draw(st.sampled_from(FAMILIES)) for _ in range(width)]
    rows = draw(st.lists(st.tuples(*columns).map(list), min_size=1, max_size=25))
    rows = [r[: draw(st.integers(1, width))] if draw(st.integers(0, 7)) == 0 else r for r in rows]
    rows = [r for r in rows if any(c.strip() for c in r)]
    assume(rows)
    for k, row in enumerate(rows):
        if len(row) == width and draw(st.integers(0, 3 if k == 0 else 6)) == 0:
            row.append(draw(st.sampled_from(EXTRAS)))
    out = io.StringIO()
    csv.writer(out, lineterminator=draw(st.sampled_from(["\n", "\r\n"]))).writerows(
        [[f"c{i}" for i in range(width)]] + rows)
    return out.getvalue(), width


def editor_records(text: str):
    """The records of a text with the line (from 1, as an editor counts) each begins on."""
    reader, records, before = csv.reader(io.StringIO(text, newline="")), [], 0
    for record in reader:
        if record:
            records.append((before + 1, record))
        before = reader.line_num
    return records


def read_as_numbers(column: pd.Series) -> bool:
    """A column of numbers as the load gives them: a numeric kind, or exact ids and decimals as objects."""
    if pd.api.types.is_bool_dtype(column):
        return False
    return pd.api.types.is_numeric_dtype(column) or (
        column.dtype == object and pd.api.types.infer_dtype(column, skipna=True) in ("integer", "decimal"))


@pytest.mark.parametrize("method", ["ALL", "TOP"])
@kinds.examples(25)
@given(file=judged_files())
# a missing-value word beside a whole number past 64 bits and a text
@example(file=("c0,c1,c2\n#N/A\n18446744073709551617\n NA\n", 3))
def test_every_row_is_judged_alike_and_noted_on_its_line(method, file):
    """Reference: pandas' reading of the file's records, each row judged as
    any other (one with a value past the header's fields left out, an empty
    one dropped), with `dtype=str`, and pandas' missing-value words; the
    notes name the lines an editor shows, line breaks inside quotes counted."""
    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    text, width = file
    records = editor_records(text)
    malformed = [line for line, r in records[1:] if len(r) > width and any(r[width:])]
    kept = [(line, r[:width]) for line, r in records[1:] if not (len(r) > width and any(r[width:]))]
    # every row one field longer: its first field names it (R's row names), as pandas reads it
    row_names = not kept and all(len(r) == width + 1 for _, r in records[1:])
    mended = io.StringIO()
    csv.writer(mended, lineterminator="\n").writerows([records[0][1]] + [r for _, r in kept])
    try:
        texts = pd.read_csv(io.StringIO(mended.getvalue()), dtype=str, keep_default_na=False, na_filter=False)
    except pd.errors.ParserError:
        assume(False)
    assume(len(texts) == len(kept))
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "data.csv"
        path.write_bytes(text.encode())
        lf = LocalFile()
        df = lf.load_csv(str(path), SamplingSettings(sampling_method=method, sample_size_app=10**6), "utf-8")
    note(f"loaded:\n{df}")
    if row_names:
        assert lf.skipped_lines == [] and list(df.columns) == ["index"] + records[0][1]
        assert len(df) == len(records) - 1
        return
    assert [n for _, n in lf.skipped_lines] == malformed
    assert len(df) == len(kept)
    words, zeros, zero_lines, rounded = {}, {}, [], {}
    for at, name in enumerate(texts.columns):
        cells, loaded = texts[name], df.iloc[:, at]
        # pandas' missing-value words, blank in the frame loaded (beside a whole number past
        # 64 bits and a text pandas' number guess keeps them as texts: its fallback, not its rule)
        n = int((cells.isin(WORDS) & loaded.isna().to_numpy()).sum())
        if n:
            words[name] = n
        if read_as_numbers(loaded):
            lost = cells.str.match(r"[ \t]*[+-]?0[0-9]").to_numpy()
            if lost.any():
                zeros[name] = int(lost.sum())
                zero_lines += [kept[i][0] for i in lost.nonzero()[0]]
        if loaded.dtype == "float64":  # a whole number the load holds as a double
            changed = [t for t in cells if re.fullmatch(r"[+-]?[0-9]{16,}", t) and int(float(t)) != int(t)]
            if changed:
                rounded[name] = len(changed)
    assert {c: n for _, c, n in lf.blank_words} == words
    assert {c: n for _, c, n in lf.dropped_zeros} == zeros
    assert sorted(n for _, n in lf.dropped_zeros_lines) == sorted(set(zero_lines))[:11]
    assert {c: n for _, c, n in lf.rounded_values} == rounded
    short = [line for line, r in kept if len(r) < width]
    assert sorted(n for _, n in lf.padded_lines) == short[:11]


# ---------------------------------------------------------------- one kind a column on large files

# pandas' fast parser reads a large text in chunks of rows (2**20 // width
# rounded down to a power of two: 2**18 rows of two columns), each chunk's
# column of its own kind; these files put a column's odd values in a later
# chunk than its first rows.
CHUNK_ROWS = 1 << 18

# (first rows' cell, a cell far down, the later chunk's cells[, rows]) of column "a"; column "b" counts the rows
MIXED = {
    "a text after numbers": ("5", "5", "x"),
    "007 before a text": ("5", "007", "x"),
    "missing-value words before a text": ("NA", "1", "x"),
    "booleans before a text": ("True", "False", "maybe"),
    "ids past 2**53 before a text": ("9007199254740993", "18446744073709551615", "id-7"),
    "numbers after texts": ("x", "007", "5"),
    "decimals after whole numbers, with a blank": ("7", "", "19.99"),
    # booleans in one chunk, booleans and blanks in the next: neither numbers nor texts
    "booleans before blanks": ("True", "False", ""),
    # past the size pandas reads on threads of its own (5 MB)
    "007 before a text, 20 MB": ("5", "007", "x", 8 * CHUNK_ROWS),
    # rows of many bytes beside the column, read again by pandas' threads with it named as texts
    "long numbers before a text, wide rows, 18 MB": ("5" * 60, "007", "x"),
}


def mixed_file(first: str, far: str, later: str, rows: int = CHUNK_ROWS + 1000) -> bytes:
    rows = [f"{first},{i}" for i in range(rows)]
    rows[CHUNK_ROWS - 10] = f"{far},0"
    rows += [f"{later},{i}" for i in range(5)] + [f"{first},9"]
    return ("a,b\n" + "\n".join(rows) + "\n").encode()


@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
@pytest.mark.parametrize("case", list(MIXED))
def test_a_column_is_one_kind_over_a_large_file(tmp_path, method, case):
    """Reference: pandas' reading of the whole text at once (low_memory
    off), as it reads a small file of the same rows; no DtypeWarning of the
    parser's chunks reaches the caller, and the notes tell that frame."""
    import warnings

    from korvantacore.host_file import LocalFile
    from korvantacore.sampling import SamplingSettings

    path = tmp_path / "data.csv"
    path.write_bytes(mixed_file(*MIXED[case]))
    lf = LocalFile()
    settings = SamplingSettings(sampling_method=method, sample_size_worker=None, sample_size_app=10**7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = lf.load_csv(str(path), settings, "utf-8")
    assert not [w for w in caught if issubclass(w.category, pd.errors.DtypeWarning)]
    reference = pd.read_csv(path, low_memory=False)
    pd.testing.assert_frame_equal(df, reference)
    words, zeros = expected(path, "utf-8", df)
    assert {c: n for _, c, n in lf.blank_words} == words
    assert {c: n for _, c, n in lf.dropped_zeros} == zeros
