"""Copies between local folders."""
import os

import pytest

from korvantacore.copy_routes import LocalToLocalFileTransferHandler
from transfer_support import run

rule = LocalToLocalFileTransferHandler._generate_path_for_target


def make(root, files):
    for rel, (data, mtime) in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (mtime, mtime))


@pytest.mark.parametrize("source, folder, cut, expected", [
    ("/data/in/a/b.csv", "/backup", "/data/in/", "/backup/a/b.csv"),
    ("/data/in/sub/a.csv", "/backup", "/data/in", "/backup/sub/a.csv"),
    ("/data/x/data/a.csv", "/backup", "/data/", "/backup/x/data/a.csv"),
    ("/data/in/", "/backup/", "/data/in", "/backup/"),
    ("/a.csv", "/backup", None, "/backup/a.csv"),
    ("\\a.csv", "/backup", "", "/backup/a.csv"),
])
def test_destination_rule(source, folder, cut, expected):
    assert rule(source, folder, cut) == expected


def test_target_listing_uses_the_copy_rule():
    # "/data/in/" cut by "/data/in" must list the target folder, never "/".
    h = LocalToLocalFileTransferHandler(["/data/in/", "/data/in/sub", "/data/x/data/a.csv"], "/backup",
                                        source_path_to_cut="/data/in")
    assert h.target_path_list == ["/backup/", "/backup/sub", "/backup/data/x/data/a.csv"]
    with pytest.raises(AssertionError):
        LocalToLocalFileTransferHandler(["/a"], "/backup")
    assert LocalToLocalFileTransferHandler([], "/backup").target_path_list == []


def test_local_copy(tmp_path, progress, core_log):
    src, dst = tmp_path / "in", tmp_path / "out"
    make(src, {"a/b.csv": (b"abc", 1_600_000_000.123456789), ".env": (b"e", 1_600_000_000.0),
               "x.pyc": (b"p", 1.0), "y.so": (b"s", 1.0), ".git/config": (b"g", 1.0)})
    (src / "a" / "b.csv").chmod(0o640)
    h = run(LocalToLocalFileTransferHandler([str(src) + "/"], str(dst), progress, str(src)))
    copied = sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file())
    assert copied == [".env", "a/b.csv"]
    st = (dst / "a" / "b.csv").stat()
    assert (st.st_mtime_ns, st.st_atime_ns) == ((src / "a" / "b.csv").stat().st_mtime_ns,) * 2
    assert st.st_mode & 0o777 == 0o640
    assert progress == [(str(src / ".env"), 1), (str(src / "a" / "b.csv"), 3)]
    assert ("DEBUG", f"Saved file {dst / 'a' / 'b.csv'}") in core_log

    # A second run copies nothing; a changed size is copied; without skipping everything is.
    progress.clear()
    run(LocalToLocalFileTransferHandler([str(src) + "/"], str(dst), progress, str(src)))
    assert progress == []
    assert ("DEBUG", f"File not changed, will not be copied. {src / 'a' / 'b.csv'}") in core_log
    (dst / "a" / "b.csv").write_bytes(b"abcd")
    run(LocalToLocalFileTransferHandler([str(src) + "/"], str(dst), progress, str(src)))
    assert progress == [(str(src / "a" / "b.csv"), 3)] and (dst / "a" / "b.csv").read_bytes() == b"abc"
    progress.clear()
    run(LocalToLocalFileTransferHandler([str(src) + "/"], str(dst), progress, str(src), skip_unmodified_files=False))
    assert len(progress) == 2


def test_folder_and_file_inside_are_copied_twice(tmp_path, progress):
    make(tmp_path / "in", {"a.csv": (b"a", 1.0)})
    run(LocalToLocalFileTransferHandler([str(tmp_path / "in"), str(tmp_path / "in" / "a.csv")], str(tmp_path / "o"),
                                        progress, str(tmp_path)))
    assert progress == [(str(tmp_path / "in" / "a.csv"), 1)] * 2


def test_errors(tmp_path):
    make(tmp_path / "in", {"a": (b"a", 1.0), "b": (b"b", 1.0)})
    h = LocalToLocalFileTransferHandler([str(tmp_path / "in")], str(tmp_path / "o"), None, str(tmp_path))
    with pytest.raises(AssertionError):
        h.transfer()
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    h.load_target_file_status()
    (tmp_path / "in" / "b").unlink()
    with pytest.raises(FileNotFoundError):
        h.transfer()
    assert (tmp_path / "o" / "in" / "a").read_bytes() == b"a"
