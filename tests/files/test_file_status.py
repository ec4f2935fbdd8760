"""File status lists and the path tests that serve them."""
import os

import pytest

from korvantacore.host_file import LocalFile
from korvantacore.wire_types import FileStatus


@pytest.fixture
def tree(tmp_path):
    """root/ with files, a hidden folder, ignored endings and nested folders."""
    root = tmp_path / "root"
    for rel, text in {
        "b.txt": "bb",
        "B.txt": "B",
        "a/z.csv": "zz",
        "a/deep/x.csv": "xxx",
        "a/.env": "secret=1",
        ".git/config": "[core]",
        "Makefile": "all:",
        "lib.so": "so",
        "mod.pyc": "c",
        "x/.DS_Store": "",
        "data.SO": "upper",
        "c/": None,
    }.items():
        path = root / rel
        if text is None:
            path.mkdir(parents=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(root)


def _names(records, base):
    return [os.path.relpath(r.file_path, base) for r in records]


def test_recursive_listing_order_and_filters(tree):
    records = LocalFile.get_file_status(tree, True)
    assert _names(records, tree) == ["B.txt", "Makefile", "a/.env", "a/deep/x.csv", "a/z.csv", "b.txt", "data.SO"]
    st = os.stat(os.path.join(tree, "a/deep/x.csv"))
    record = records[3]
    assert isinstance(record, FileStatus)
    assert (record.file_path, record.file_size, record.file_epoch) == (tree + "/a/deep/x.csv", 3, st.st_mtime)


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({"recursive": False}, ["B.txt", "Makefile", "b.txt", "data.SO"]),
        ({"recursive": True, "exclude_hidden": True}, ["B.txt", "Makefile", "a/deep/x.csv", "a/z.csv", "b.txt",
                                                       "data.SO"]),
        ({"recursive": True, "exclude_with_no_extension": True}, ["B.txt", "a/deep/x.csv", "a/z.csv", "b.txt",
                                                                  "data.SO"]),
        ({"recursive": False, "is_top_level": False}, []),
    ],
)
def test_listing_options(tree, kwargs, names):
    assert _names(LocalFile.get_file_status(tree, **kwargs), tree) == names


def test_paths_keep_the_given_text(tree, monkeypatch):
    assert LocalFile.get_file_status(tree + "/", True)[0].file_path == tree + "/B.txt"
    monkeypatch.chdir(tree)
    assert [r.file_path for r in LocalFile.get_file_status("a", True)] == ["a/.env", "a/deep/x.csv", "a/z.csv"]


@pytest.mark.parametrize("name", ["gone.so", ".hidden", "missing/dir"])
def test_missing_path_gives_one_record(tmp_path, name):
    path = str(tmp_path / name)
    assert [r.model_dump() for r in LocalFile.get_file_status(path, True)] == [
        {"file_path": path, "file_size": -1, "file_epoch": -1.0}
    ]
    assert LocalFile.get_file_status("bad\0name", True)[0].file_size == -1


def test_single_files(tree):
    assert [r.file_size for r in LocalFile.get_file_status(tree + "/b.txt", False)] == [2]
    for ignored in ("lib.so", "mod.pyc", "x/.DS_Store"):
        assert LocalFile.get_file_status(os.path.join(tree, ignored), True, exclude_hidden=True) == []
    assert LocalFile.get_file_status(tree + "/a/.env", True, exclude_hidden=True) == []
    assert len(LocalFile.get_file_status(tree + "/a/.env", True)) == 1


def test_hidden_and_dot_folders(tree, monkeypatch):
    assert LocalFile.get_file_status(tree + "/.git", True) == []
    assert _names(LocalFile.get_file_status(tree + "/.git/", True), tree) == [".git/config"]
    monkeypatch.chdir(tree + "/a")
    assert LocalFile.get_file_status(".", True) == []
    assert LocalFile.get_file_status("..", True) == []
    assert LocalFile.get_file_status(tree + "/c", True) == []


def test_links(tmp_path):
    root = tmp_path / "r"
    (root / "sub").mkdir(parents=True)
    (root / "sub" / "f.csv").write_text("12345")
    (root / "file_link.csv").symlink_to(root / "sub" / "f.csv")
    (root / "broken.csv").symlink_to(root / "nowhere")
    (root / "sub" / "loop").symlink_to(root)  # a cycle back to the top
    (root / "twin").symlink_to(root / "sub")  # the same folder twice, no cycle
    records = LocalFile.get_file_status(str(root), True)
    by_name = {os.path.relpath(r.file_path, root): (r.file_size, r.file_epoch) for r in records}
    target = os.stat(root / "sub" / "f.csv").st_mtime
    assert by_name == {
        "broken.csv": (-1, -1.0),
        "file_link.csv": (5, target),
        "sub/f.csv": (5, target),
        "twin/f.csv": (5, target),
    }


def test_unlistable_folder_fails(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root lists every folder")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0)
    try:
        with pytest.raises(PermissionError):
            LocalFile.get_file_status(str(tmp_path), True)
    finally:
        locked.chmod(0o755)


def test_non_utf8_names_sort_by_decoded_text(tmp_path):
    base = os.fsencode(str(tmp_path))
    for name in (b"\xff.csv", b"\xef\xbf\xbd.csv", b"z.csv"):
        open(os.path.join(base, name), "w").close()
    names = [os.path.basename(r.file_path) for r in LocalFile.get_file_status(str(tmp_path), True)]
    assert names == sorted(os.listdir(tmp_path))


@pytest.mark.parametrize(
    "path, hidden, extension",
    [(".env", True, False), ("dir/.env", True, False), ("dir/", False, False), ("a.b/c", False, False),
     ("data.csv", False, True), ("x/Makefile", False, False)],
)
def test_name_tests(path, hidden, extension):
    assert LocalFile._is_hidden(path) is hidden
    assert LocalFile._has_file_extension(path) is extension


@pytest.mark.parametrize(
    "path, cloud", [("S3://bucket/key", True), ("s3data/file.csv", True), ("/data/s3", False), ("", False)]
)
def test_is_cloud_file(path, cloud):
    assert LocalFile.is_cloud_file(path) is cloud


@pytest.mark.parametrize(
    "call",
    [lambda: LocalFile.get_file_status(None, True), lambda: LocalFile._is_hidden(1),
     lambda: LocalFile._has_file_extension(b"x"), lambda: LocalFile.is_cloud_file(None)],
)
def test_argument_types(call):
    with pytest.raises(TypeError, match="argument '"):
        call()
