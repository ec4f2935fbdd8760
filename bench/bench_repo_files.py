"""File-tree work of the workflow deployment and of notebook discovery, each
beside the obvious Python way (best of three runs):

- mirroring 10,000 workflow files into a clone that differs in 1% of them
  (WorkflowDeployMgr.sync_source_to_destination beside
  shutil.copytree(..., dirs_exist_ok=True), which copies but removes nothing);
- finding the notebooks among 100,000 files with two exclusion patterns
  (notebooks.find_notebooks beside os.walk + fnmatch + sorted).

Run: python bench/bench_repo_files.py [FILES] [SCAN_FILES]
"""
import fnmatch
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from korvantacore.dag_deployer import WorkflowDeployMgr
from korvantacore.ipynb_exec import notebooks

REPEAT = 3


def best(fn, prepare=None):
    times = []
    for _ in range(REPEAT):
        if prepare:
            prepare()
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return min(times)


def make_tree(root: Path, count: int, per_folder: int = 100, suffix=".py", every=1, other=".txt"):
    for i in range(count):
        folder = root / f"d{i // (per_folder * 10)}" / f"s{i // per_folder}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / (f"f{i}{suffix}" if i % every == 0 else f"f{i}{other}")).write_text(f"content {i}\n")


def mirror_bench(base: Path, count: int):
    source, clone = base / "src", base / "clone"
    make_tree(source, count)

    def reset_clone():
        shutil.rmtree(clone, ignore_errors=True)
        shutil.copytree(source, clone)
        for i, path in enumerate(sorted(clone.rglob("*.py"))):
            if i % 100 == 0:  # 1% differ: changed, and stale files the source no longer has
                path.write_text("changed\n")
                (path.parent / ("stale_" + path.name)).write_text("stale\n")

    ours = best(lambda: WorkflowDeployMgr.sync_source_to_destination(str(source), str(clone)), reset_clone)
    copytree = best(lambda: shutil.copytree(source, clone, dirs_exist_ok=True), reset_clone)
    print(f"mirror {count:,} files, 1% differing: sync_source_to_destination {ours:.3f} s, "
          f"shutil.copytree {copytree:.3f} s, ratio {copytree / ours:.1f}x")


def python_find(start, exclude):
    found = []
    for root, _, files in os.walk(start):
        for name in files:
            if name.endswith(".ipynb"):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, start)
                if any(fnmatch.fnmatch(rel, p) for p in exclude) or ".ipynb_checkpoints" in path:
                    continue
                found.append(path)
    return sorted(found)


def find_bench(base: Path, count: int):
    root = base / "scan"
    make_tree(root, count, suffix=".ipynb", every=10)
    exclude = ["d1/*", "*/s5/*"]
    assert notebooks.find_notebooks(str(root), exclude) == python_find(str(root), exclude)
    ours = best(lambda: notebooks.find_notebooks(str(root), exclude))
    walk = best(lambda: python_find(str(root), exclude))
    print(f"find_notebooks over {count:,} files: {ours:.3f} s, os.walk + fnmatch {walk:.3f} s, "
          f"ratio {walk / ours:.1f}x")


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    scan = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        mirror_bench(Path(tmp), files)
        find_bench(Path(tmp), scan)


if __name__ == "__main__":
    main()
