"""Bottom and random samplers of one CSV file."""
import io

import pandas as pd
import pytest
from hypothesis import assume, given
from hypothesis import settings as search_settings
from hypothesis import strategies as st
from pandas.testing import assert_frame_equal

from korvantacore import host_file
from korvantacore.host_file import LocalFile


# ---------------------------------------------------------------- bottom


@pytest.mark.parametrize(
    "samples, estimate, first, count",
    [
        (100, 1000, 901, 100),  # block of 946 bytes from byte 8061: rows 896-1000 parsed, last 100 kept
        (100, 0, 901, 100),  # the estimate comes from the read statistics (1000)
        (2000, 1000, 1, 1000),  # block larger than the file: whole file, header dropped once
        (0, 1000, None, 0),  # a block of 0 characters: the columns and no rows
    ],
)
def test_bottom_rows(lf, rows_csv, samples, estimate, first, count):
    df = lf._load_bottom(rows_csv, "utf-8", samples, estimate)
    assert list(df.columns) == ["id", "val"]
    assert len(df) == count
    if count:
        assert list(df["id"]) == list(range(first, first + count))
        assert list(df.index) == list(range(count))


def test_bottom_without_statistics_estimate(lf, tmp_path, write_rows):
    # A .txt file's statistics give no estimate: 100000 stands, the block is the last line
    # only, which holds no whole row: the read reaches back for the rows before it.
    path = write_rows(tmp_path / "rows.txt")
    df = lf._load_bottom(path, "utf-8", 100, 0)
    assert list(df.columns) == ["id", "val"] and list(df["id"]) == list(range(901, 1001))


def test_bottom_given_estimate_asks_no_statistics(lf, rows_csv, monkeypatch):
    monkeypatch.setattr(lf, "get_file_read_stats", lambda path, encoding=None: pytest.fail("statistics asked"),
                        raising=False)
    # 5000 rows estimated: a block of 19 bytes, the last two rows
    assert list(lf._load_bottom(rows_csv, "utf-8", 10, 5000)["id"]) == [999, 1000]
    assert len(lf._load_bottom(file_name=rows_csv, encoding="utf-8", samples=10, estimated_row_count=1000)) == 10


def test_bottom_keeps_last_line_without_break(lf, tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n1,2\n3,4\n5,6")
    assert list(lf._load_bottom(str(path), "utf-8", 2, 3)["a"]) == [3, 5]


def test_bottom_failures_reach_caller(lf, tmp_path, monkeypatch):
    path = tmp_path / "rows.csv"
    path.write_text("a,b\n1,2\n3,4,5\n")
    with pytest.raises(pd.errors.ParserError):  # a line with more fields than the header
        lf._load_bottom(str(path), "utf-8", 5, 2)
    with pytest.raises(FileNotFoundError):
        lf._load_bottom(str(tmp_path / "missing.csv"), "utf-8", 5, 10)
    monkeypatch.setattr(lf, "get_file_read_stats", lambda p, encoding=None: None, raising=False)
    with pytest.raises(ZeroDivisionError):  # no statistics and a 0 estimate
        lf._load_bottom(str(path), "utf-8", 5, 0)


@pytest.mark.parametrize(
    "call",
    [
        lambda lf: lf._load_bottom(1, "utf-8", 1),
        lambda lf: lf._load_bottom("x.csv", None, 1),
        lambda lf: lf._load_bottom("x.csv", "utf-8", 1.0),
        lambda lf: lf._load_random("x.csv", "utf-8", 10, "5"),
        lambda lf: lf._load_random("x.csv", "utf-8", True),
    ],
)
def test_argument_types(lf, call):
    with pytest.raises(TypeError, match="argument '"):
        call(lf)


# ---------------------------------------------------------------- random: the plan


@pytest.mark.parametrize(
    "estimate, file_size, samples, plan",
    [
        (1000000, 100000000, 10000, (100, 130, 13000, 1000000)),
        (1000000, 100000000, 50000, (20, 3000, 300000, 5000000)),
        (1000, 10000000, 10000, (1, 13000, 10000000, 10000000)),
        (1000, 9007, 100, (10, 13, 117, 900)),
        (1000, 9007, 5, (1, 7, 63, 9007)),
        (5, 9007, 10, (1, 13, 9007, 9007)),
        # from 100000 samples on the rows per chunk are truncated, not rounded up
        (700000, 10**9, 100000, (7, 15000, 21428571, 142857142)),  # 15000.000000000002
        (3 * 10**6, 10**9, 300000, (10, 31500, 10500000, 100000000)),
        # a huge estimate with one sample shrinks the count by bisection, not one by one
        (10**15, 10**15, 1, (1, 2, 2, 10**15)),
    ],
)
def test_random_chunk_plan(estimate, file_size, samples, plan):
    assert host_file._plan_random_chunks(estimate, file_size, samples) == plan


def test_random_plan_shrink_matches_stepwise_rule():
    def stepwise(estimate, file_size, samples):
        bpr = file_size / estimate
        chunks = int(estimate / samples) or 1
        while chunks > 1 and bpr * 10 > file_size / chunks:
            chunks -= 1
        return chunks

    for estimate, size, samples in [(10**6, 5 * 10**6, 3), (777, 123457, 2), (10**5, 10**5, 7), (4321, 98765, 1)]:
        shrunk = stepwise(estimate, size, samples)
        expected = shrunk if shrunk * 10 <= samples else max(int(samples / 10), 1)
        assert host_file._plan_random_chunks(estimate, size, samples)[0] == expected


# ---------------------------------------------------------------- random: reading


def test_random_reads_evenly_spaced_chunks(lf, rows_csv):
    expected = {100 * k + i for k in range(10) for i in range(1, 13)}  # 120 rows parsed
    df = lf._load_random(rows_csv, "utf-8", 100, 1000)
    assert len(df) == 100 and list(df.index) == list(range(100))
    assert set(df["id"]) <= expected and df["id"].is_unique


def test_random_small_sample_returned_in_file_order(lf, rows_csv):
    # Estimate 2000 halves the bytes per row: about 6 rows per chunk, fewer than the sample.
    df = lf._load_random(rows_csv, "utf-8", 100, 2000)
    assert len(df) < 100
    assert list(df["id"]) == sorted(df["id"])


def test_random_too_low_estimate_reads_one_chunk(lf, rows_csv):
    df = lf._load_random(rows_csv, "utf-8", 5000, 10)
    assert list(df["id"]) == list(range(1, 1001))


def test_random_never_takes_last_line_without_break(lf, tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n1,2\n3,4\n5,6")
    assert list(lf._load_random(str(path), "utf-8", 100, 3)["a"]) == [1, 3]


def test_random_fallback_every_nth_line(lf, rows_csv, core_log, monkeypatch):
    monkeypatch.setattr(pd, "read_table", lambda *a, **k: (_ for _ in ()).throw(ValueError("boom")))
    df = lf._load_random(rows_csv, "utf-8", 100, 300)
    # lines 0, 3, 6, ... of the file: data rows 3, 6, ..., 999, not cut to the sample
    assert list(df["id"]) == list(range(3, 1001, 3))
    assert core_log.lines == [("WARNING", "Could not load " + rows_csv + " random", True)]


def test_random_fallback_without_estimate(lf, rows_csv, core_log, monkeypatch):
    def failing_stats(path, encoding=None):
        raise OSError("no statistics")

    monkeypatch.setattr(lf, "get_file_read_stats", failing_stats, raising=False)
    df = lf._load_random(rows_csv, "utf-8", 5000, None)
    assert len(df) == 1000  # every_nth 0: the whole file with the python engine
    assert [(lvl, msg) for lvl, msg, _ in core_log.lines] == [
        ("WARNING", "Could not load " + rows_csv + " random"),
        ("WARNING", "estimated_row_count is None"),
    ]


def test_random_fallback_errors_reach_caller(lf, rows_csv, tmp_path):
    with pytest.raises(ZeroDivisionError):
        lf._load_random(rows_csv, "utf-8", 0, 1000)
    with pytest.raises(FileNotFoundError):
        lf._load_random(str(tmp_path / "missing.csv"), "utf-8", 10, 100)


# ---------------------------------------------------------------- text decoding as a text-mode read gives it


def _open_at_characters(path, encoding):
    """A text-mode reader whose seeks land on a character: UTF-16 and UTF-32 on a code
    unit, in the file's byte order (its mark's, else the machine's). Returns it and the
    unit's size."""
    import codecs
    import sys

    name = codecs.lookup(encoding).name
    unit = {"utf-16": 2, "utf-32": 4}.get(name[:6], 1)
    if name in ("utf-16", "utf-32"):
        with open(path, "rb") as f:
            head = f.read(unit)
        big = head in (codecs.BOM_UTF16_BE, codecs.BOM_UTF32_BE) or (
            head not in (codecs.BOM_UTF16_LE, codecs.BOM_UTF32_LE) and sys.byteorder == "big")
        name += "-be" if big else "-le"
    return open(path, "r", encoding=name, errors="replace"), unit


def _reference_bottom(path, encoding, samples, estimate):
    f, unit = _open_at_characters(path, encoding)
    with f:
        header = f.readline().removeprefix("\ufeff")
        f.seek(0, 2)
        size = f.tell()
        delta = min(round(1.05 * samples * (size / estimate)), size)
        f.seek((size - delta) - (size - delta) % unit)
        block = f.read(delta)
    at = block.find("\n")
    df = pd.read_table(io.StringIO(header + (block[at + 1 :] if at >= 0 else block)), sep=",")
    return df.tail(samples).reset_index(drop=True) if len(df) > samples else df


def _reference_random(path, encoding, samples, estimate):
    out = []
    f, unit = _open_at_characters(path, encoding)
    with f:
        f.seek(0, 2)
        size = f.tell()
        chunks, _, per_chunk, distance = host_file._plan_random_chunks(estimate, size, samples)
        for i in range(chunks):
            at = i * distance
            if at > size:
                break
            f.seek(at - at % unit)
            chunk = f.read(per_chunk if at + per_chunk <= size else size - at).removeprefix("\ufeff")
            first, last = (chunk.find("\n") if i else -1), chunk.rfind("\n")
            if (i == 0 and last >= 0) or (i and first >= 0 and last > first):
                out.append(chunk[first + 1 : last + 1])
    return pd.read_table(io.StringIO("".join(out)), sep=",", on_bad_lines="skip")


def _mixed_rows(n):
    words = ["café", "Ünïcödé €", "日本語テキスト", "emoji 😀 ok", "plain", '"quoted, comma"']
    return [f"{i},{words[i % len(words)]},{i * 7 % 13}" for i in range(n)]


def _bytes(encoding, newline, rows, head=b""):
    return head + ("id,text,num" + newline + newline.join(rows) + newline).encode(encoding, errors="replace")


@pytest.mark.parametrize(
    "name, encoding, content",
    [
        ("utf8-lf", "utf-8", _bytes("utf-8", "\n", _mixed_rows(400))),
        ("utf8-crlf", "utf-8", _bytes("utf-8", "\r\n", _mixed_rows(400))),
        ("utf8-cr", "utf-8", _bytes("utf-8", "\r", _mixed_rows(400))),
        ("utf8-sig", "utf-8-sig", _bytes("utf-8", "\r\n", _mixed_rows(400), head=b"\xef\xbb\xbf")),
        ("utf8-bom-read-plain", "utf-8", _bytes("utf-8", "\n", _mixed_rows(400), head=b"\xef\xbb\xbf")),
        (
            "utf8-broken",
            "utf-8",
            b"id,text,num\n"
            + b"".join(b"%d,x\xff\xe2\x82y\xf0\x9f\x98,%d\r\n" % (i, i) for i in range(400))
            + b"9,\xe2\x82",
        ),
        ("latin1", "latin-1", _bytes("latin-1", "\r\n", _mixed_rows(400))),
        ("cp1252", "cp1252", _bytes("cp1252", "\n", _mixed_rows(400))),
        ("shift-jis", "shift_jis", _bytes("shift_jis", "\n", _mixed_rows(400))),
        ("utf-16", "utf-16", _bytes("utf-16", "\n", _mixed_rows(400))),
        ("utf-16-be-mark", "utf-16", b"\xfe\xff" + _bytes("utf-16-be", "\r\n", _mixed_rows(400))),
        ("utf-16-le-named", "utf-16-le", _bytes("utf-16-le", "\n", _mixed_rows(400))),
        ("utf-16-be-named", "utf-16-be", _bytes("utf-16-be", "\n", _mixed_rows(400))),
        ("utf-32", "utf-32", _bytes("utf-32", "\n", _mixed_rows(400))),
    ],
)
@pytest.mark.parametrize("samples, estimate", [(60, 400), (40, 900), (10, 123), (500, 50)])
def test_cut_text_equals_text_mode_read(lf, tmp_path, name, encoding, content, samples, estimate):
    path = tmp_path / f"{name}.csv"
    path.write_bytes(content)
    expected = _reference_bottom(str(path), encoding, samples, estimate)
    assert_frame_equal(lf._load_bottom(str(path), encoding, samples, estimate), expected)
    expected = _reference_random(str(path), encoding, samples, estimate)
    if len(expected) <= samples:  # no draw: the parsed rows in file order
        assert_frame_equal(lf._load_random(str(path), encoding, samples, estimate), expected)
    else:
        drawn = lf._load_random(str(path), encoding, samples, estimate)
        assert len(drawn) == samples
        assert set(map(tuple, drawn.astype(str).values)) <= set(map(tuple, expected.astype(str).values))


# runs of ASCII longer and shorter than a word, and characters of two to four
# bytes, at any offset; the file's line breaks ("\r\n" cut at any chunk's end)
@search_settings(max_examples=60, deadline=None)
@given(rows=st.lists(st.text("ab é日😀", max_size=30), min_size=50, max_size=300),
       end=st.sampled_from(["\n", "\r\n", "\r"]), encoding=st.sampled_from(["utf-8", "latin-1"]),
       samples=st.sampled_from([5, 20, 500]), share=st.sampled_from([0.5, 1, 2]))
def test_random_cut_of_generated_text_equals_text_mode_read(tmp_path_factory, rows, end, encoding, samples, share):
    lf = LocalFile()
    estimate = int(len(rows) * share)
    path = tmp_path_factory.mktemp("cut") / "rows.csv"
    text = end.join(["id,text"] + [f"{i},{row}" for i, row in enumerate(rows)]) + end
    path.write_bytes(text.encode(encoding, errors="replace"))
    expected = _reference_random(str(path), encoding, samples, estimate)
    assume(len(expected) > 0)  # chunks of no whole row: the whole file is read instead
    got = lf._load_random(str(path), encoding, samples, estimate)
    if len(expected) <= samples:
        assert_frame_equal(got, expected)
    else:
        assert len(got) == samples
        assert set(map(tuple, got.astype(str).values)) <= set(map(tuple, expected.astype(str).values))


def test_unknown_encoding(lf, rows_csv):
    with pytest.raises(LookupError):
        lf._load_bottom(rows_csv, "no-such-codec", 10, 100)


def test_local_file_is_stateless():
    assert LocalFile().__dict__ == {}
    with pytest.raises(TypeError):
        LocalFile(1)


# ---------------------------------------------------------------- long header lines


def test_header_lines_across_read_boundaries_equal_text_mode_read(lf, tmp_path):
    """Header lines ending near the 64 KiB reads of the header scan, each break kind, against a
    text-mode read; bounded in time."""
    import random
    import time

    rng, path = random.Random(5), tmp_path / "wide.csv"
    deadline, runs = time.monotonic() + 1.5, 0
    while time.monotonic() < deadline or runs < 6:
        width = rng.choice([1, 2, 3]) * 65536 + rng.randint(-3, 3)
        brk = rng.choice(["\n", "\r", "\r\n"])
        names = ",".join(["c" * (width // 2 - 2), "d" * (width - width // 2 - 2)])
        path.write_bytes((names + brk + brk.join(f"{i},{i}" for i in range(30)) + brk).encode())
        assert_frame_equal(lf._load_bottom(str(path), "utf-8", 10, 30), _reference_bottom(str(path), "utf-8", 10, 30))
        runs += 1


@pytest.mark.timeout(60)
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16-le"])
def test_header_longer_than_the_limit_is_refused(lf, tmp_path, encoding):
    path = tmp_path / "one-line.csv"
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 8)  # a file of NULs: no line break at all, past the limit in any codec
    with pytest.raises(ValueError, match=r"passes the header size limit of 32 MiB: no header line found"):
        lf._load_bottom(str(path), encoding, 5, 10)


@pytest.mark.timeout(60)
def test_device_without_end_is_refused(lf):
    with pytest.raises(ValueError, match="no header line found"):
        lf._load_bottom("/dev/zero", "utf-8", 5, 10)


def test_folder_leaves_no_open_descriptor(lf, tmp_path):
    import os

    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        with pytest.raises(IsADirectoryError):
            lf._load_bottom(str(tmp_path), "utf-8", 5, 10)
    assert len(os.listdir("/proc/self/fd")) == before


def _with_bytes_at(data: bytes, at: float, insert: bytes) -> bytes:
    cut = int(len(data) * at) & ~1
    return data[:cut] + insert + data[cut:]


# Files with byte sequences their encoding cannot decode: the samplers read
# them as U+FFFD, so decoding never fails, on any road (a given estimate, the
# statistics', the whole-file fallback).
UNDECODABLE = {
    "utf-16 lone surrogate": ("utf-16", _with_bytes_at(_bytes("utf-16", "\n", _mixed_rows(3000)), 0.5, b"\x00\xd8")),
    "utf-16 odd byte": ("utf-16-le", _with_bytes_at(_bytes("utf-16-le", "\n", _mixed_rows(3000)), 0.3, b"\xff")),
    "utf-8 stray bytes": ("utf-8", _with_bytes_at(_bytes("utf-8", "\n", _mixed_rows(3000)), 0.7, b"\xff\xfe\x80")),
    # blanks beside the U+FFFD (in the first chunk): counted as the rows keep them
    "utf-16 lone surrogate, blank texts": ("utf-16", _with_bytes_at(_bytes("utf-16", "\n", [
        f"{i},{'' if i % 3 else 'x'},{i}" for i in range(3000)]), 0.001, b"\x00\xd8")),
}


@pytest.mark.parametrize("name", list(UNDECODABLE))
@pytest.mark.parametrize("reader, estimate", [("_load_random", 3000), ("_load_random", 0), ("_load_random", None),
                                              ("_load_bottom", 0), ("_load_bottom", 3000)])
def test_samplers_never_fail_on_bytes_that_do_not_decode(lf, tmp_path, core_log, name, reader, estimate):
    encoding, content = UNDECODABLE[name]
    path = tmp_path / "broken.csv"
    path.write_bytes(content)
    for _ in range(10 if reader == "_load_random" else 1):
        df = getattr(lf, reader)(str(path), encoding, 40, estimate)
        assert list(df.columns) == ["id", "text", "num"] and 0 < len(df) <= (40 if estimate else 3000)
    if estimate and "odd byte" not in name:  # the main road read them (an odd byte misaligns every row after it)
        assert not [m for _, m, _ in core_log.lines if "random" in m]


def test_random_rows_of_quoted_line_breaks_are_drawn_from_the_whole_file(lf, tmp_path):
    # the statistics count two lines per row: the plan is made again from the rows read
    path = tmp_path / "notes.csv"
    path.write_bytes(("id,note\r\n" + "".join(f'{i},"first\r\nsecond"\r\n' for i in range(2000))).encode())
    draws = [tuple(lf._load_random(str(path), "utf-8", 30, 0)["id"]) for _ in range(5)]
    assert all(len(d) == 30 for d in draws)
    assert len(set(draws)) > 1 and max(max(d) for d in draws) > 1000


# ---------------------------------------------------------------- a sample that is the whole file

PARALLEL_LEAST = 5 << 20  # the least file pandas parses on several threads


def _rows_around(least, row, over, bad=None):
    """The text of a header and rows `row(i)`, as many as take it just under `least`
    bytes, or just over it; with `bad`, that line (from 1) holds a value past the
    header's fields. Returns the text and the rows' count."""
    head = "id,n,t\n"
    lines, size, i = [], len(head), 0
    while size < least:
        line = row(i) + "\n"
        lines.append(line)
        size += len(line.encode())
        i += 1
    if not over:
        lines.pop()
    if bad:
        lines[bad - 2] = lines[bad - 2].rstrip("\n") + ",past\n"
    return head + "".join(lines), len(lines)


WHOLE_FILE_ROWS = {
    # ids of 18 and 19 digits, a text blank past the first rows (pieces of the file that hold only blanks)
    "ids": lambda i: f"{2**63 - 1 - i * 7919},{i},{'café' if i < 40 else ''}",
    # every row's line break inside a quote: any piece of the file may begin inside one
    "quoted line breaks": lambda i: f'{i},{i % 7},"a {i}\nb"',
    # a few rows of numerals of 1.5 million digits: too few rows for pandas to split among threads
    "few long rows": lambda i: f"{i},{str(i + 1) * 1_500_000},x{i}",
}


@pytest.mark.parametrize("over", [False, True], ids=["under", "over"])
@pytest.mark.parametrize("rows", list(WHOLE_FILE_ROWS))
@pytest.mark.parametrize("reader", ["_load_bottom", "_load_random"])
def test_sample_of_the_whole_file_reads_as_pandas_reads_it(lf, tmp_path, reader, rows, over):
    """A sample as large as the file, of a size pandas parses on several threads or
    just under it: the frame pandas reads from the file's bytes."""
    text, count = _rows_around(PARALLEL_LEAST, WHOLE_FILE_ROWS[rows], over)
    path = tmp_path / "whole.csv"
    path.write_bytes(text.encode())
    assert (path.stat().st_size >= PARALLEL_LEAST) == over
    for estimate in (count, 0):
        got = getattr(lf, reader)(str(path), "utf-8", 10**7, estimate)
        assert_frame_equal(got, pd.read_csv(io.BytesIO(text.encode())))


@pytest.mark.parametrize("over", [False, True], ids=["under", "over"])
def test_malformed_line_in_a_sample_of_the_whole_file(tmp_path, over):
    """A value past the header's fields in a sample that is the whole file: the
    random sampler skips the line and notes it without its number (its text is cut
    from the file), the bottom one fails naming the file's line."""
    text, count = _rows_around(PARALLEL_LEAST, WHOLE_FILE_ROWS["ids"], over, bad=100_003)
    path = tmp_path / "whole.csv"
    path.write_bytes(text.encode())
    lf = LocalFile()
    lf.skipped_lines = []
    got = lf._load_random(str(path), "utf-8", 10**7, count)
    assert_frame_equal(got, pd.read_csv(io.BytesIO(text.encode()), on_bad_lines="skip"))
    assert lf.skipped_lines == [(str(path), None)]
    with pytest.raises(pd.errors.ParserError, match="line 100003,"):
        lf._load_bottom(str(path), "utf-8", 10**7, count)


@pytest.mark.parametrize("reader", ["_load_bottom", "_load_random"])
def test_sample_of_the_whole_file_is_the_file_at_one_moment_when_it_grows_meanwhile(lf, tmp_path, monkeypatch, reader):
    """A writer appends rows while the sample is read: the frame is the file as
    it stood before an append or after it, never rows of one beside notes of
    another."""
    text, count = _rows_around(PARALLEL_LEAST, WHOLE_FILE_ROWS["ids"], True)
    more = "".join(f"{i},{i},more\n" for i in range(1000))
    path = tmp_path / "growing.csv"
    path.write_bytes(text.encode())
    read_table = pd.read_table

    def appending(*args, **kwargs):
        with open(path, "a") as f:
            f.write(more)
        return read_table(*args, **kwargs)

    monkeypatch.setattr(pd, "read_table", appending)
    got = getattr(lf, reader)(str(path), "utf-8", 10**7, count)
    monkeypatch.undo()
    moments = [pd.read_csv(io.BytesIO((text + more * k).encode())) for k in range(2)]
    assert any(got.equals(frame) for frame in moments), (len(got), count)


@pytest.mark.parametrize("over", [False, True], ids=["under", "over"])
@pytest.mark.parametrize("method", ["BOTTOM", "RANDOM"])
def test_sample_of_the_whole_file_notes_what_the_whole_read_notes(tmp_path, method, over):
    """Missing-value words, dropped zeros and short rows of a sample that is the
    whole file: the frame and the notes (with the file's lines) of ALL."""
    from korvantacore.sampling import SamplingSettings

    marks = {7: "NA", 120_001: "007", 150_002: None}

    def row(i):
        mark = marks.get(i, f"{i % 13}")
        return f"{i},{i * 3}" if mark is None else f"{i},{i * 3},{mark}"

    text, count = _rows_around(PARALLEL_LEAST, row, over)
    path = tmp_path / "notes.csv"
    path.write_bytes(text.encode())
    seen = []
    for m in ("ALL", method):
        lf = LocalFile()
        df = lf.load_csv(str(path), SamplingSettings(sampling_method=m, sample_size_app=10**7), "utf-8", count)
        seen.append((df, lf.load_notes_text()))
    assert_frame_equal(seen[1][0], seen[0][0])
    assert seen[1][1] == seen[0][1] and "line 120003" in seen[0][1] and "line 150004" in seen[0][1]
