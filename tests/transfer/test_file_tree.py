"""The local file tree."""
import os
from datetime import datetime, timezone

import pytest

from korvantacore import toolbox
from korvantacore.base_terms import CoreDef
from korvantacore.host_file_tree import LocalFileMetaTree
from korvantacore.wire_types import StorageMetaChildrenLoadStatus

LOADED = StorageMetaChildrenLoadStatus.LOADED


@pytest.fixture
def folder(tmp_path):
    root = tmp_path / "root"
    (root / "B" / "inner" / "deep").mkdir(parents=True)
    (root / "B" / "inner" / "deep" / "z.txt").write_text("z")
    (root / "B" / "b1.txt").write_text("b1")
    (root / "a.txt").write_bytes(b"12345")
    (root / "c.csv").write_text("c")
    (root / ".hidden").write_text("h")
    (root / ".hiddir").mkdir()
    (root / "dangling").symlink_to(tmp_path / "nowhere")
    (root / "linked").symlink_to(root / "B")
    os.utime(root / "a.txt", (1_700_000_000.123456, 1_700_000_000.123456))
    return root


def names(records):
    return [r.name for r in records]


def test_listing(folder):
    records = LocalFileMetaTree().get_tree(str(folder) + "/")
    assert names(records) == ["a.txt", "B", "c.csv", "linked"]
    a, b, c, linked = records
    assert (a.key, a.prefix, a.is_folder, a.level, a.size) == (str(folder / "a.txt"), str(folder), False, 0, 5)
    assert a.last_modified == datetime(2023, 11, 14, 22, 13, 20, 123456, tzinfo=timezone.utc)
    assert a.last_modified.utcoffset().total_seconds() == 0 and a.children is None
    assert (b.is_folder, b.children_loaded, names(b.children)) == (True, LOADED, ["b1.txt", "inner"])
    inner = b.children[1]
    assert (inner.level, inner.prefix, inner.children, inner.children_loaded.name) == (1, str(folder / "B"), None,
                                                                                       "NOT_LOADED")
    assert linked.is_folder and names(linked.children) == ["b1.txt", "inner"]


@pytest.mark.parametrize("max_level, depth", [(0, 1), (1, 2), (2, 3), (-1, 1)])
def test_depth_bound(folder, max_level, depth):
    level, records = 0, LocalFileMetaTree(max_level=max_level).get_tree(str(folder))
    while records:
        level += 1
        folders = [r for r in records if r.is_folder and r.name == "B" or r.name == "inner"]
        records = folders[0].children if folders else None
    assert level == depth


def test_prefixes(folder, tmp_path):
    assert LocalFileMetaTree().get_tree(str(tmp_path / "missing")) == []
    assert names(LocalFileMetaTree().get_tree(str(folder / ".hiddir"))) == []
    with pytest.raises(NotADirectoryError):
        LocalFileMetaTree().get_tree(str(folder / "a.txt"))
    with pytest.raises(TypeError, match="'prefix'"):
        LocalFileMetaTree().get_tree(folder)


@pytest.mark.parametrize("prefix", [None, ""])
def test_starting_points(monkeypatch, tmp_path, prefix):
    monkeypatch.setenv("HOME", str(tmp_path))
    (records,) = LocalFileMetaTree().get_tree(prefix)
    assert (records.key, records.name, records.prefix, records.level, records.is_folder, records.children) == (
        str(tmp_path), str(tmp_path), str(tmp_path), 0, True, None)


def test_starting_points_on_a_platform_node(monkeypatch, folder):
    monkeypatch.setattr(CoreDef, "IS_FLEET_NODE", True)
    monkeypatch.setattr(CoreDef, "NODE_HOME_PATH", str(folder))
    assert names(LocalFileMetaTree().get_tree()) == ["a.txt", "B", "c.csv", "linked"]


def test_windows_starting_points_and_hidden_attribute(monkeypatch, tmp_path, folder):
    real_exists = os.path.exists
    monkeypatch.setattr(toolbox.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(os.path, "exists", lambda p: p in ("C:\\", "E:\\") or real_exists(p))
    monkeypatch.setenv("HOME", str(tmp_path))
    records = LocalFileMetaTree().get_tree()
    assert [(r.key, r.name, r.prefix, r.level) for r in records] == [
        (str(tmp_path), str(tmp_path), str(tmp_path), 0), ("C:\\", "C:\\", "", 0), ("E:\\", "E:\\", "", 0)]
    assert LocalFileMetaTree.has_hidden_attribute(str(folder / "a.txt")) is False
    monkeypatch.setattr(LocalFileMetaTree, "has_hidden_attribute", staticmethod(lambda p: p.endswith("c.csv")))
    assert "c.csv" not in names(LocalFileMetaTree(max_level=0).get_tree(str(folder)))


def test_unreadable_details_and_refused_folders(monkeypatch, folder):
    real_stat, real_listdir = os.stat, os.listdir

    def stat(path, *a, **kw):
        if str(path).endswith("c.csv"):
            raise OSError("gone")
        return real_stat(path, *a, **kw)

    def listdir(path):
        if str(path).endswith("/B"):
            raise PermissionError("no")
        return real_listdir(path)

    monkeypatch.setattr(os, "stat", stat)
    monkeypatch.setattr(os, "listdir", listdir)
    records = {r.name: r for r in LocalFileMetaTree().get_tree(str(folder))}
    assert (records["c.csv"].size, records["c.csv"].last_modified) == (0, None)
    assert (records["B"].children, records["B"].children_loaded) == ([], LOADED)
    assert records["a.txt"].size == 5


def test_local_time_zone(run_py, folder):
    ran = run_py(f"""
        from korvantacore.host_file_tree import LocalFileMetaTree
        (r,) = [r for r in LocalFileMetaTree(get_dates_in_utc=False).get_tree({str(folder)!r}) if r.name == "a.txt"]
        print(r.last_modified.isoformat(), r.last_modified.timestamp())
    """, env={"TZ": "Asia/Kolkata"})
    assert ran.rc == 0, ran.err
    assert ran.out.split() == ["2023-11-15T03:43:20.123456+05:30", "1700000000.123456"]
