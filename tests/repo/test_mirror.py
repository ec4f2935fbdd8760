"""Folder mirroring of the workflow deployment: removal of what the source lacks, then a full copy."""
import os

import pytest

DIR = "/"


def build(root, tree):
    """Makes `tree` ({relative path: text}) under `root`: DIR makes a folder, "->target" a link."""
    for rel, content in (tree or {}).items():
        path = root / rel
        if content.startswith("->"):
            path.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(content[2:], path)
        elif content == DIR:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content)


def snapshot(root):
    if not root.exists():
        return None
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = ("->" + os.readlink(path) if os.path.islink(path) else
                                                DIR if name in dirs else open(path).read())
    return out


def mirror(src, dst):
    from korvantacore.dag_deployer import WorkflowDeployMgr

    WorkflowDeployMgr.sync_source_to_destination(str(src), destination_dir=str(dst))


@pytest.mark.parametrize("source, dest, expected", [
    # identical trees stay; a file in both is overwritten
    ({"a": "new", "d/b": "2"}, {"a": "old", "d/b": "2"}, {"a": "new", "d": DIR, "d/b": "2"}),
    # an empty or hidden-only source empties the destination but for hidden entries; inside a hidden
    # folder, what the source lacks goes too
    ({".h": "1"}, {"x": "1", "d/y": "2", ".keep": "3", ".git/cfg": "4", ".git/sub/z": "5"},
     {".keep": "3", ".git": DIR}),
    # a missing destination is created by the first copy; a source of hidden entries leaves it missing
    ({"a": "1", "e": DIR}, None, {"a": "1", "e": DIR}),
    ({".h": "1"}, None, None),
    # a source file whose counterpart is a folder: its content goes but hidden entries, the file goes inside
    ({"x": "1"}, {"x/inner": "2", "x/.h": "3"}, {"x": DIR, "x/.h": "3", "x/x": "1"}),
    # hidden source entries are never copied; a destination folder without counterpart goes whole
    ({".hid/x": "1", "v": "2"}, {"gone/.h": "1", "gone/f": "2"}, {"v": "2"}),
    # nested folders, empty source folders appear
    ({"a/b/c": "1", "a/empty": DIR}, {"a/b/old": "0"}, {"a": DIR, "a/b": DIR, "a/b/c": "1", "a/empty": DIR}),
])
def test_mirror_table(tmp_path, source, dest, expected):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    build(src, source)
    if dest is not None:
        dst.mkdir()
        build(dst, dest)
    mirror(src, dst)
    assert snapshot(dst) == expected


def test_missing_source_empties_destination(tmp_path):
    dst = tmp_path / "dst"
    build(dst, {"a": "1", ".h": "2"})
    mirror(tmp_path / "nothing", dst)
    assert snapshot(dst) == {".h": "2"}


def test_folder_where_a_file_stands(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"a": "1", "d/f": "2"})
    build(dst, {"d": "file"})
    with pytest.raises(FileExistsError) as e:
        mirror(src, dst)
    assert e.value.filename == str(dst / "d")
    assert (dst / "a").read_text() == "1"


def test_copy_keeps_mode_and_times(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"run.sh": "x"})
    os.chmod(src / "run.sh", 0o750)
    os.utime(src / "run.sh", ns=(1_000_000_123, 2_000_000_456))
    mirror(src, dst)
    st = os.stat(dst / "run.sh")
    assert (st.st_mode & 0o777, st.st_mtime_ns) == (0o750, 2_000_000_456)


@pytest.mark.parametrize("args", [(None, "d"), ("s", b"d")])
def test_arguments_must_be_text(args):
    from korvantacore.dag_deployer import WorkflowDeployMgr

    with pytest.raises(TypeError, match="Argument '(source|destination)_dir' has incorrect type"):
        WorkflowDeployMgr.sync_source_to_destination(*args)


@pytest.fixture
def outside(tmp_path):
    """Files outside both trees that links point at; no mirroring may change them."""
    out = tmp_path / "outside"
    build(out, {"a.py": "mine", "deep/a.py": "mine", "keep": "k"})
    yield out
    assert snapshot(out) == {"a.py": "mine", "deep": DIR, "deep/a.py": "mine", "keep": "k"}


@pytest.mark.parametrize("source, dest", [
    ({"lib/a.py": "new"}, {"lib": "->{out}"}),
    ({"lib/deep/a.py": "new", "lib/keep": "x"}, {"lib": "->{out}"}),
    ({"a.py": "new"}, {"a.py": "->{out}/a.py"}),
    ({"d/a.py": "new"}, {"d/a.py": "->{out}/a.py"}),
])
def test_never_writes_through_a_destination_link(tmp_path, outside, source, dest):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, source)
    build(dst, {k: v.format(out=outside) for k, v in dest.items()})
    with pytest.raises(OSError, match="Link in the destination not followed") as e:
        mirror(src, dst)
    assert os.path.islink(e.value.filename)


@pytest.mark.parametrize("source, dest, expected", [
    # destination links the source lacks go as links; what they point at stays
    ({"v": "1"}, {"lib": "->{out}", "f": "->{out}/a.py", "dead": "->{out}/missing"}, {"v": "1"}),
    # source links are copied as links, over a file or a link, and never entered
    ({"lib": "->{out}", "f": "->{out}/a.py", "dead": "->nowhere"}, {"f": "old", "dead": "->elsewhere"},
     {"lib": "->{out}", "f": "->{out}/a.py", "dead": "->nowhere"}),
    # a folder where the source has a link becomes that link; nothing below a source link counts as present
    ({"lib": "->{out}"}, {"lib/a.py": "old", "lib/.h": "2"}, {"lib": "->{out}"}),
    ({"d/lib": "->{out}", "d/x": "1"}, {"d/lib/keep": "old"}, {"d": DIR, "d/lib": "->{out}", "d/x": "1"}),
])
def test_links_are_mirrored_as_links(tmp_path, outside, source, dest, expected):
    src, dst = tmp_path / "src", tmp_path / "dst"
    fill = {"out": outside}
    build(src, {k: v.format(**fill) for k, v in source.items()})
    build(dst, {k: v.format(**fill) for k, v in dest.items()})
    mirror(src, dst)
    assert snapshot(dst) == {k: v.format(**fill) for k, v in expected.items()}


def test_a_hard_linked_destination_file_is_replaced_not_written_through(tmp_path, outside):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"a.py": "new", "d/a.py": "new"})
    (dst / "d").mkdir(parents=True)
    os.link(outside / "a.py", dst / "a.py")
    os.link(outside / "deep" / "a.py", dst / "d" / "a.py")
    mirror(src, dst)
    assert snapshot(dst) == {"a.py": "new", "d": DIR, "d/a.py": "new"}
