"""A NUL in a caller's path is refused as the os functions refuse it, before
anything is touched: native file calls would read the path only up to the NUL
and act on another one (a folder mirrored into "dst\\0" is "dst")."""
import os

import pytest


def _mirror(src, dst):
    from korvantacore.dag_deployer import WorkflowDeployMgr

    WorkflowDeployMgr.sync_source_to_destination(src, dst)


def _notebooks(start):
    from korvantacore.ipynb_exec import notebooks

    return notebooks.find_notebooks(start)


def _local_file(method, *args):
    from korvantacore.host_file import LocalFile

    return lambda path: getattr(LocalFile(), method)(path, *args)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """src holds a file; dst holds a link and files that src lacks (all of which a mirror into dst removes)."""
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "new.csv").write_text("a,b\n1,2\n")
    dst = tmp_path / "dst"
    (dst / "clone").mkdir(parents=True)
    (dst / "old.csv").write_text("x\n")
    (dst / "clone" / "run.ipynb").write_text("{}")
    os.symlink(tmp_path / "src", dst / "link")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _snapshot(root):
    return sorted((os.path.relpath(os.path.join(d, n), root), os.path.islink(os.path.join(d, n)))
                  for d, dirs, files in os.walk(root) for n in dirs + files)


@pytest.mark.parametrize("call", [
    lambda: _mirror("src", "dst\0"),
    lambda: _mirror("src", "dst/clone/..\0"),
    lambda: _mirror("src\0", "dst"),
    lambda: _mirror("src\0/../missing", "dst"),
    lambda: _notebooks("dst\0"),
    lambda: _local_file("_get_any_file_read_stats")("src/new.csv\0.xlsx"),
    lambda: _local_file("_get_xlsx_file_read_stats")("src/new.csv\0.xlsx"),
    lambda: _local_file("_get_folio_file_read_stats")("src/new.csv\0.kvt"),
    lambda: _local_file("_load_bottom", "utf-8", 1)("src/new.csv\0"),
], ids=["mirror-destination", "mirror-destination-parent", "mirror-source", "mirror-missing-source",
        "find-notebooks", "any-file-stats", "xlsx-stats", "folio-stats", "load-bottom"])
def test_nul_refused_before_anything_is_touched(tree, call):
    before = _snapshot(tree)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call()
    assert _snapshot(tree) == before


def test_queries_answer_no_such_file(tree):
    """Where the interpreter's os.path.exists answers False, the listing reports the path as missing."""
    from korvantacore.host_file import LocalFile

    assert [(r.file_path, r.file_size) for r in LocalFile.get_file_status("src\0", True)] == [("src\0", -1)]
    with pytest.raises(FileNotFoundError):
        LocalFile().get_file_read_stats("src/new.csv\0")
