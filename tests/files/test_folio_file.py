"""The worksheet file: a zip of the version, the twice-encoded worksheet JSON and the data."""
import base64
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

import pytest

from korvantacore.base_terms import CoreDef
from korvantacore.host_file import FolioFile

JSON = json.dumps({"name": "Übersicht — 売上", "steps": [{"x": 1.5}]}, ensure_ascii=False)
ORIGINAL = "a,b\nÄpfel,😀\n1,2\n"
PRESENT = "a,b\nçà,ß\n"


def _twice(text):
    return base64.b64encode(base64.b64encode(text.encode()).decode("ascii").encode()).decode("ascii")


def _archive(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return str(path)


def test_save_writes_entries_in_order(tmp_path):
    path = str(tmp_path / "sheet.kvt")
    original, present = io.StringIO(ORIGINAL), io.StringIO(PRESENT)
    original.read()  # a stream is rewound before it is read
    FolioFile.save_folio_file(path, JSON, original, present)
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert z.read("core_version") == CoreDef.CORE_VERSION.encode()
        assert z.read("meta_data") == _twice(JSON).encode()
        assert z.read("original_data.csv") == ORIGINAL.encode()
    assert original.tell() == len(ORIGINAL) and present.tell() == len(PRESENT)
    assert not os.path.exists(path + ".temp")


def test_round_trip_is_byte_exact(tmp_path):
    path = str(tmp_path / "sheet.kvt")
    FolioFile.save_folio_file(path, JSON, original_df_str_io=io.StringIO(ORIGINAL),
                              present_df_str_io=io.StringIO(PRESENT))
    folio = FolioFile.read_folio_file(path)
    assert folio.saving_core_version == CoreDef.CORE_VERSION
    assert folio.folio_data_dict == json.loads(JSON)
    assert folio.original_data_bytes_io.read() == ORIGINAL.encode()
    assert folio.original_data_size == len(ORIGINAL.encode())
    assert folio.present_data_bytes_io.read() == PRESENT.encode()
    assert folio.present_data_size == len(PRESENT.encode())
    del folio.original_data_bytes_io, folio.present_data_bytes_io  # the worksheet manager drops them


def test_without_and_with_empty_data(tmp_path):
    path = str(tmp_path / "a.kvt")
    FolioFile.save_folio_file(path, "{}")
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == ["core_version", "meta_data"]
    folio = FolioFile.read_folio_file(path)
    assert (folio.original_data_bytes_io, folio.original_data_size) == (None, 0)
    assert (folio.present_data_bytes_io, folio.present_data_size) == (None, 0)

    FolioFile.save_folio_file(path, "{}", present_df_str_io=io.StringIO(""))
    folio = FolioFile.read_folio_file(path)
    assert folio.present_data_bytes_io.read() == b"" and folio.present_data_size == 0
    assert folio.original_data_bytes_io is None


BLOCK = 1 << 20  # the bytes the writer deflates on one thread


def _text(size, seed):
    """`size` bytes of CSV-like UTF-8 text that does not compress to nothing,
    with two-byte characters that straddle the block bounds."""
    rng = random.Random(seed)
    words = ["north", "chloé", "4.25", "2024-01-31", "ß", "", "BEN OKAFOR"]
    out, n = [], 0
    while n < size:
        line = ",".join(rng.choice(words) + str(rng.randrange(10**6)) for _ in range(4)) + "\n"
        out.append(line)
        n += len(line.encode())
    text = "".join(out).encode()[:size].decode("utf-8", errors="ignore")  # no character cut in two
    return text + "x" * (size - len(text.encode()))


@pytest.mark.parametrize("size", [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5],
                         ids=["empty", "one byte", "just under a block", "a block", "just past a block", "blocks"])
@pytest.mark.parametrize("stream", [io.StringIO, lambda text: io.BytesIO(text.encode())], ids=["text", "UTF-8 bytes"])
def test_deflated_entries_read_back_by_any_zip_reader(tmp_path, size, stream):
    path = str(tmp_path / "blocks.kvt")
    original = _text(size, size)
    assert len(original.encode()) == size
    FolioFile.save_folio_file(path, JSON, stream(original), stream(PRESENT))
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None  # every entry's CRC checked
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        assert z.read("original_data.csv") == original.encode()
        assert z.read("present_data.csv") == PRESENT.encode()
    # the Deflate stream on its own, as zlib reads it, ends where the entry ends
    with open(path, "rb") as f, zipfile.ZipFile(path) as z:
        info = z.getinfo("original_data.csv")
        f.seek(info.header_offset + 26)
        name_size, extra_size = struct.unpack("<HH", f.read(4))
        f.seek(name_size + extra_size, 1)
        inflater = zlib.decompressobj(-15)
        assert inflater.decompress(f.read(info.compress_size)) == original.encode()
        assert inflater.eof and not inflater.unused_data
    if shutil.which("unzip"):
        checked = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
        assert checked.returncode == 0 and "No errors detected" in checked.stdout, checked.stdout
    assert FolioFile.read_folio_file(path).original_data_bytes_io.read() == original.encode()


def test_a_reopen_inflates_the_written_blocks_itself_and_leaves_other_archives_to_zipfile(tmp_path, monkeypatch):
    ours, theirs = str(tmp_path / "ours.kvt"), str(tmp_path / "theirs.kvt")
    original = _text(3 * BLOCK + 5, 1)
    FolioFile.save_folio_file(ours, JSON, io.StringIO(original), io.StringIO(PRESENT))
    _archive(tmp_path / "theirs.kvt", {"core_version": "1", "meta_data": _twice(JSON), "original_data.csv": original})
    read = []
    real_read = zipfile.ZipFile.read
    monkeypatch.setattr(zipfile.ZipFile, "read", lambda self, name, *a: read.append(name) or real_read(self, name, *a))
    assert FolioFile.read_folio_file(ours).original_data_bytes_io.read() == original.encode()
    assert read == []
    assert FolioFile.read_folio_file(theirs).original_data_bytes_io.read() == original.encode()
    assert read == ["core_version", "meta_data", "original_data.csv"]


@pytest.mark.parametrize("present", [PRESENT, ""], ids=["present data", "an empty entry"])
def test_a_reopen_has_the_written_blocks_inflated_into_files_in_memory(tmp_path, present):
    """The worksheet manager's read: each data entry whose blocks the file
    records is a file in memory (its stream an io.FileIO, opened again by its
    path), any other entry a stream of zipfile's bytes."""
    ours, theirs = str(tmp_path / "ours.kvt"), str(tmp_path / "theirs.kvt")
    original = _text(2 * BLOCK + 5, 6)
    FolioFile.save_folio_file(ours, JSON, io.StringIO(original), io.StringIO(present))
    _archive(tmp_path / "theirs.kvt", {"core_version": "1", "meta_data": _twice(JSON), "original_data.csv": original,
                                       "present_data.csv": present})
    for path, kind in ((ours, io.FileIO), (theirs, io.BytesIO)):
        folio = FolioFile._read_folio_file_to_files(path)
        assert folio.folio_data_dict == json.loads(JSON)
        for stream, size, text in ((folio.original_data_bytes_io, folio.original_data_size, original),
                                   (folio.present_data_bytes_io, folio.present_data_size, present)):
            assert type(stream) is kind
            assert (stream.read(), size) == (text.encode(), len(text.encode()))
            if kind is io.FileIO:
                with open(f"/proc/self/fd/{stream.fileno()}", "rb") as again:
                    assert again.read() == text.encode()


def _damaged(path, what):
    """The file at `path` with one byte changed: in the deflated data of
    "original_data.csv", or in its CRC-32 as the central directory holds it."""
    raw = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("original_data.csv")
    if what == "data":
        name_size, extra_size = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
        raw[info.header_offset + 30 + name_size + extra_size + info.compress_size // 2] ^= 0x55
    else:  # the entry's central directory record, found by its name
        at = raw.index(b"PK\x01\x02")
        while raw[at + 46:at + 46 + len(info.filename)] != info.filename.encode():
            at = raw.index(b"PK\x01\x02", at + 4)
        raw[at + 16] ^= 0x01
    open(path, "wb").write(bytes(raw))


@pytest.mark.parametrize("what", ["data", "crc"])
def test_a_damaged_entry_raises_what_zipfile_raises(tmp_path, what):
    path = str(tmp_path / "d.kvt")
    FolioFile.save_folio_file(path, JSON, io.StringIO(_text(2 * BLOCK + 7, 2)), io.StringIO(PRESENT))
    _damaged(path, what)
    with zipfile.ZipFile(path) as z, pytest.raises(Exception) as theirs:
        z.read("original_data.csv")
    with pytest.raises(type(theirs.value)) as ours:
        FolioFile.read_folio_file(path)
    assert str(ours.value) == str(theirs.value)


# ---------------------------------------------------------------- hostile worksheet files

def _blocked(data, block):
    """`data` deflated as the writer does: each block on its own, ended with a
    sync flush, the last with the stream's end. (stream, compressed sizes)"""
    parts = []
    for at in range(0, max(len(data), 1), block):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        last = at + block >= len(data)
        parts.append(c.compress(data[at:at + block]) + c.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
    return b"".join(parts), [len(p) for p in parts]


def _hostile_zip(path, name, stream, size, crc, table, flags=0, local_name=None, zip64=False, meta=False):
    """An archive of one deflated entry written byte by byte, its block table
    (block size, compressed sizes) in the writer's own extra field; with
    `meta`, after a stored "meta_data" entry of the worksheet JSON."""
    head, head_central = b"", b""
    if meta:
        text = _twice(JSON).encode()
        head = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 0, 0, 0x21, zlib.crc32(text), len(text), len(text),
                           9, 0) + b"meta_data" + text
        head_central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 3 << 8 | 20, 20, 0, 0, 0, 0x21, zlib.crc32(text),
                                   len(text), len(text), 9, 0, 0, 0, 0, 0o600 << 16, 0) + b"meta_data"
    name_bytes, local_bytes = name.encode(), (name if local_name is None else local_name).encode()
    packed32, size32 = (0xffffffff, 0xffffffff) if zip64 else (len(stream), size)
    sizes = struct.pack("<HHQQ", 1, 16, size, len(stream)) if zip64 else b""
    version = 45 if zip64 else 20
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, version, flags, 8, 0, 0x21, crc, packed32, size32,
                        len(local_bytes), len(sizes)) + local_bytes + sizes + stream
    block, blocks = table
    extra = sizes + struct.pack("<HHI", 0x564b, 4 + 4 * len(blocks), block) + struct.pack(f"<{len(blocks)}I", *blocks)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, (3 << 8) | version, version, flags, 8, 0, 0x21, crc,
                          packed32, size32, len(name_bytes), len(extra), 0, 0, 0, 0o600 << 16,
                          len(head)) + name_bytes + extra
    entries = 2 if meta else 1
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, entries, entries, len(head_central) + len(central),
                      len(head) + len(local), 0)
    path.write_bytes(head + local + head_central + central + end)
    return str(path)


def _hostile_files(tmp_path):
    """name -> a hostile worksheet file."""
    data = _text(300_000, 3).encode()
    stream, blocks = _blocked(data, 1 << 16)
    crc = zlib.crc32(data)
    files = {"well formed": _hostile_zip(tmp_path / "good.kvt", "original_data.csv", stream, len(data), crc,
                                         (1 << 16, blocks))}
    # 1 TiB claimed in the ZIP64 field, by blocks of nearly 4 GiB that hold 4 KiB each
    real = _text(257 * 4096, 4).encode()
    small, small_blocks = _blocked(real, 4096)
    files["claim"] = _hostile_zip(tmp_path / "claim.kvt", "original_data.csv", small, 1 << 40, zlib.crc32(real),
                                  (0xffffffff, small_blocks), zip64=True)
    # one stored Deflate block whose bytes past the table's first block are a Deflate stream of their own
    head, tail = b"y" * 1024, b"z" * 1000
    inner = zlib.compressobj(6, zlib.DEFLATED, -15)
    inner = inner.compress(tail) + inner.flush()
    stored = bytes([1]) + struct.pack("<HH", 1024 + len(inner), (1024 + len(inner)) ^ 0xffff) + head + inner
    files["table split inside a stored block"] = _hostile_zip(
        tmp_path / "split.kvt", "original_data.csv", stored, 1024 + len(tail), zlib.crc32(head + tail),
        (1024, [5 + 1024, len(inner)]))
    # the table's blocks, but the stream ends after the first
    first = zlib.compressobj(6, zlib.DEFLATED, -15)
    first = first.compress(data[:1 << 16]) + first.flush()
    files["stream ends in the first block"] = _hostile_zip(
        tmp_path / "ends.kvt", "original_data.csv", first + stream[blocks[0]:], len(data), crc,
        (1 << 16, [len(first)] + blocks[1:]))
    for bit in (5, 6):
        files[f"flag bit {bit}"] = _hostile_zip(tmp_path / f"flag{bit}.kvt", "original_data.csv", stream, len(data),
                                                crc, (1 << 16, blocks), flags=1 << bit)
    files["names differ after a NUL"] = _hostile_zip(tmp_path / "nul.kvt", "original_data.csv\x00x", stream,
                                                     len(data), crc, (1 << 16, blocks), local_name="original_data.csv")
    files["names differ"] = _hostile_zip(tmp_path / "names.kvt", "original_data.csv", stream, len(data), crc,
                                         (1 << 16, blocks), local_name="present_data.csv")
    return files


# Each file read by zipfile and by the block reader, in a process whose data
# may grow by only so much.
VERDICTS_CHILD = """
import hashlib, json, resource, sys, zipfile
from korvantacore.host_file import LocalFile

def verdict(read):
    try:
        return ["read", {name: hashlib.sha256(data).hexdigest() for name, data in read().items()}]
    except Exception as exc:
        return ["refused", type(exc).__name__, str(exc)]

def by_zipfile(path):
    with zipfile.ZipFile(path) as z:
        return {info.filename: z.read(info) for info in z.infolist()}

with open("/proc/self/status") as f:
    data = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmData:"))
resource.setrlimit(resource.RLIMIT_DATA, (data + (256 << 20), resource.RLIM_INFINITY))
paths = json.loads(sys.argv[1])
print(json.dumps({name: [verdict(lambda: by_zipfile(path)), verdict(lambda: LocalFile.extract_zip(path))]
                  for name, path in paths.items()}))
"""


def test_hostile_worksheet_files_are_read_as_zipfile_reads_them_or_refused(tmp_path):
    files = _hostile_files(tmp_path)
    done = subprocess.run([sys.executable, "-c", VERDICTS_CHILD, json.dumps(files)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    verdicts = json.loads(done.stdout)
    theirs, ours = verdicts.pop("claim")
    assert theirs[0] == "read"  # zipfile reads what the stream holds, and checks its CRC-32
    with zipfile.ZipFile(files["claim"]) as z:
        packed = z.getinfo("original_data.csv").compress_size
    assert ours == ["refused", "BadZipFile", f"{files['claim']}: the entry 'original_data.csv' claims {1 << 40} "
                    f"bytes, more than its {packed} deflated bytes can hold"]
    assert verdicts.pop("well formed")[0][0] == "read"
    for name, (theirs, ours) in verdicts.items():
        assert ours == theirs, name
        assert theirs[0] == "refused", name


def _parts(data, cuts, last_extra=b""):
    """`data` deflated by zlib as the writer deflates it, cut at `cuts`: (stream, compressed sizes)."""
    parts, bounds = [], [0, *cuts, len(data)]
    for i, (begin, end) in enumerate(zip(bounds, bounds[1:])):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        last = i == len(bounds) - 2
        parts.append(c.compress(data[begin:end]) + c.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
    parts[-1] += last_extra
    return b"".join(parts), [len(p) for p in parts]


@pytest.mark.parametrize("block", [1 << 16, 3 << 19], ids=["small blocks", "blocks past the inflater's room"])
@pytest.mark.parametrize("case, own", [
    ("another deflater's blocks", True),
    ("a block holding a byte more than the table says", False),
    ("a block holding a byte less", False),
    ("a byte past the stream's end", False),
])
def test_the_block_reader_takes_only_blocks_that_are_the_entrys_stream(tmp_path, monkeypatch, case, own, block):
    """Blocks another deflater made are read on the threads, into bytes or
    into a file in memory (in parts, where a block is larger than the room a
    thread inflates into); blocks that are not what the table says are left
    to zipfile, which reads them as it does."""
    from korvantacore.host_file import LocalFile

    data = _text(3 * block + 11, 5).encode()
    cuts = {"a block holding a byte more than the table says": [block + 1, 2 * block, 3 * block],
            "a block holding a byte less": [block - 1, 2 * block, 3 * block]}.get(case, [block, 2 * block, 3 * block])
    stream, sizes = _parts(data, cuts, b"\x00" if case == "a byte past the stream's end" else b"")
    path = _hostile_zip(tmp_path / "b.kvt", "original_data.csv", stream, len(data), zlib.crc32(data), (block, sizes),
                        meta=True)
    read = []  # the data entries zipfile read
    real_read = zipfile.ZipFile.read

    def reading(self, name, *a):
        if name != "meta_data":
            read.append(name)
        return real_read(self, name, *a)

    monkeypatch.setattr(zipfile.ZipFile, "read", reading)
    assert LocalFile.extract_zip(path)["original_data.csv"] == data
    assert read == ([] if own else ["original_data.csv"])
    read.clear()
    got = FolioFile._read_folio_file_to_files(path).original_data_bytes_io
    assert (type(got), got.read()) == ((io.FileIO if own else io.BytesIO), data)
    assert read == ([] if own else ["original_data.csv"])


@pytest.mark.parametrize("with_original", [True, False])
def test_preview_mode(tmp_path, with_original, monkeypatch):
    path = str(tmp_path / "p.kvt")
    FolioFile.save_folio_file(path, JSON, io.StringIO(ORIGINAL) if with_original else None, io.StringIO(PRESENT))
    read = []
    real_read = zipfile.ZipFile.read
    monkeypatch.setattr(zipfile.ZipFile, "read", lambda self, name, *a: read.append(name) or real_read(self, name, *a))
    folio = FolioFile.read_folio_file(path, preview_only=1)
    assert "original_data.csv" not in read
    assert folio.original_data_bytes_io.read() == b"" and folio.original_data_size == 0
    assert folio.present_data_bytes_io.read() == PRESENT.encode()
    assert folio.folio_data_dict == json.loads(JSON)


def test_initial_fields():
    assert vars(FolioFile()) == {
        "saving_core_version": None,
        "folio_data_dict": None,
        "original_data_bytes_io": None,
        "original_data_size": 0,
        "present_data_bytes_io": None,
        "present_data_size": 0,
    }


def test_reads_without_version_and_with_split_base64(tmp_path):
    meta = _twice('{"a": NaN}')
    split = "\n".join(meta[i : i + 8] for i in range(0, len(meta), 8))
    folio = FolioFile.read_folio_file(_archive(tmp_path / "x.kvt", {"meta_data": split, "extra": "ignored"}))
    assert folio.saving_core_version is None
    assert folio.folio_data_dict["a"] != folio.folio_data_dict["a"]  # NaN


@pytest.mark.parametrize(
    "entries, message, cause",
    [
        ({"core_version": "25.5.2"}, "Could not find worksheet meta_data. File was saved with version:25.5.2", None),
        ({}, "Could not find worksheet meta_data. File was saved with version:None", None),
        ({"core_version": b"\xff", "meta_data": ""}, "Could not find worksheet metadata. File was saved with "
         "version:None", None),
        ({"core_version": "99.0", "meta_data": "abc"}, "File was saved with a newer version 99.0 and you have "
         "25.5.2\n\nPlease upgrade Korvanta Mosaik and try opening the file again. ", Exception),
        ({"core_version": "25.5.2", "meta_data": "abc"}, "Could not load worksheet metadata. File was saved with "
         "version:25.5.2\n\nPlease consider upgrading or re-installing Korvanta Mosaik. ", Exception),
        ({"core_version": "1.0", "meta_data": "abc"}, "Could not load worksheet metadata. File was saved with "
         "version:1.0\n\n", Exception),
        ({"core_version": "not a version!", "meta_data": "abc"}, "Could not load worksheet metadata.", Exception),
        ({"meta_data": "abc"}, "Could not load worksheet metadata. File was saved with version:None\n\n", Exception),
        ({"core_version": "99.0", "meta_data": "aGVsbG8="}, "File was saved with a newer version 99.0", Exception),
    ],
)
def test_read_errors(tmp_path, entries, message, cause):
    path = _archive(tmp_path / "bad.kvt", entries)
    with pytest.raises(SystemError) as err:
        FolioFile.read_folio_file(path)
    assert str(err.value).startswith(message)
    if cause is None:
        assert err.value.__cause__ is None
    else:
        assert isinstance(err.value.__cause__, cause)
        assert str(err.value).endswith(str(err.value.__cause__))


def test_errors_that_pass_through(tmp_path):
    with pytest.raises(json.JSONDecodeError):
        FolioFile.read_folio_file(_archive(tmp_path / "j.kvt", {"meta_data": _twice("{not json")}))
    with pytest.raises(UnicodeDecodeError):
        FolioFile.read_folio_file(_archive(tmp_path / "u.kvt", {"meta_data": b"\xff\xfe"}))
    with pytest.raises(FileNotFoundError):
        FolioFile.read_folio_file(str(tmp_path / "missing.kvt"))
    (tmp_path / "plain.kvt").write_text("not a zip")
    with pytest.raises(zipfile.BadZipFile):
        FolioFile.read_folio_file(str(tmp_path / "plain.kvt"))


def test_save_replaces_old_file_and_stale_temp(tmp_path):
    path = str(tmp_path / "s.kvt")
    FolioFile.save_folio_file(path, '{"v": 1}')
    with open(path + ".temp", "wb") as f:
        f.write(b"left over from a failed save" * 1000)
    FolioFile.save_folio_file(path, '{"v": 2}')
    assert FolioFile.read_folio_file(path).folio_data_dict == {"v": 2}
    assert not os.path.exists(path + ".temp")


def test_failed_rename_keeps_previous_file(tmp_path, monkeypatch):
    path = str(tmp_path / "s.kvt")
    FolioFile.save_folio_file(path, '{"v": 1}')

    def failing_replace(src, dst):
        raise PermissionError("rename refused")

    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(PermissionError):
        FolioFile.save_folio_file(path, '{"v": 2}')
    assert FolioFile.read_folio_file(path).folio_data_dict == {"v": 1}
    monkeypatch.undo()
    assert FolioFile.read_folio_file(path + ".temp").folio_data_dict == {"v": 2}


def test_save_creates_folders_and_writes_bare_names(tmp_path, monkeypatch):
    nested = str(tmp_path / "x" / "y" / "z.kvt")
    FolioFile.save_folio_file(nested, "{}")
    assert zipfile.is_zipfile(nested)
    monkeypatch.chdir(tmp_path)
    FolioFile.save_folio_file("bare.kvt", "{}")
    assert zipfile.is_zipfile(tmp_path / "bare.kvt")


@pytest.mark.parametrize(
    "args, name",
    [((None, "{}"), "path"), (("a.kvt", None), "folio_data_json"), ((b"a.kvt", "{}"), "path"),
     (("a.kvt", {"a": 1}), "folio_data_json")],
)
def test_save_argument_types(tmp_path, monkeypatch, args, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=name):
        FolioFile.save_folio_file(*args)
    assert os.listdir(tmp_path) == []
    with pytest.raises(TypeError, match="path"):
        FolioFile.read_folio_file(None)
