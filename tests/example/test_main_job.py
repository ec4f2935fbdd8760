"""The main job's command: its options are checked before any work (one line
naming the option, exit status 2), and --help answers at once."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import docs_examples as docs

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "local_prep.py"


def run(*args, command=(sys.executable, str(SCRIPT)), cwd=ROOT):
    return subprocess.run([*command, *args], cwd=cwd, capture_output=True, text=True, timeout=60)


@pytest.fixture
def places(tmp_path):
    (tmp_path / "a_file").write_text("x")
    return tmp_path


@pytest.mark.parametrize(
    "args,line",
    [
        (["--rows", "-5"], "argument --rows: must be at least 1, not -5"),
        (["--rows", "0"], "argument --rows: must be at least 1, not 0"),
        (["--rows", "1e3"], "argument --rows: must be a whole number, not '1e3'"),
        (["--sample", "0"], "argument --sample: must be at least 1, not 0"),
        (["--sample", "-1", "--rows", "10"], "argument --sample: must be at least 1, not -1"),
        (["--out", "{tmp}/a_file"], "argument --out: {tmp}/a_file is a file, not a folder"),
        (["--out", "{tmp}/a_file/sub"], "argument --out: cannot write into {tmp}/a_file/sub: Not a directory"),
        # a relative folder is taken from the folder the command was started in
        (["--out", "a_file"], "argument --out: {tmp}/a_file is a file, not a folder"),
        (["--out", "./a_file/sub"], "argument --out: cannot write into {tmp}/a_file/sub: Not a directory"),
        (["--out", ""], "argument --out: must name a folder, not ''"),
        (["--rows"], "argument --rows: expected one argument"),
        (["--colour", "red"], "unrecognized arguments: --colour red"),
        (["--engine", "spark"], "argument --engine: invalid choice: 'spark' (choose from 'pandas', 'dask')"),
        (["--workers", "2"], "argument --workers: only with --engine dask"),
        (["--engine", "pandas", "--partitions", "4"], "argument --partitions: only with --engine dask"),
        (["--engine", "dask", "--workers", "0"], "argument --workers: must be at least 1, not 0"),
        (["--engine", "dask", "--memory-limit", "8XB"],
         "argument --memory-limit: must be a size such as 8GiB or 500MB, not '8XB'"),
    ],
)
@pytest.mark.parametrize("via", ["python", "script"])
def test_wrong_options_end_with_one_line(places, args, line, via):
    args = [a.format(tmp=places) for a in args]
    command = ("bash", str(ROOT / "scripts" / "example.sh")) if via == "script" else (sys.executable, str(SCRIPT))
    done = run(*args, command=command, cwd=places)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"local_prep: {line.format(tmp=places)}\n")


def test_a_bad_option_makes_no_folder(tmp_path):
    assert run("--rows", "0", "--out", str(tmp_path / "new")).returncode == 2
    assert not (tmp_path / "new").exists()


@pytest.fixture
def read_only_folder():
    """A folder nobody may write into, in a place every user can reach."""
    top = Path(tempfile.mkdtemp(prefix="kvt-ro-"))
    top.chmod(0o755)
    (top / "ro").mkdir(mode=0o555)
    yield top / "ro"
    (top / "ro").chmod(0o755)
    shutil.rmtree(top)


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX permissions")
def test_a_read_only_folder_is_refused(read_only_folder):
    command = (sys.executable, "-")
    if os.geteuid() == 0:  # root writes anywhere: run as nobody
        if not shutil.which("setpriv") or not os.access("/usr/bin/python3", os.X_OK):
            pytest.skip("setpriv and the system's python3 are needed to drop root")
        command = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-")
    done = subprocess.run([*command, "--out", str(read_only_folder / "sub")], input=SCRIPT.read_text(),
                          cwd=read_only_folder, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (
        2, f"local_prep: argument --out: cannot write into {read_only_folder}/sub: Permission denied\n")


@pytest.mark.parametrize("via", ["python", "script"])
def test_help_answers_without_setting_up(via):
    command = ("bash", str(ROOT / "scripts" / "example.sh")) if via == "script" else (sys.executable, str(SCRIPT))
    done = run("--help", command=command)
    assert done.returncode == 0 and done.stdout.startswith("usage: local_prep ")
    assert "setting up" not in done.stdout and "--rows ROWS" in done.stdout


def test_the_dask_engine_runs_the_job_to_the_files_of_pandas(tmp_path):
    """The same steps, exports and check on a local cluster: the exported
    files hold the values of the pandas run (sums and means of floats but for
    their last bits: Dask adds each partition's sums)."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("distributed")
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("KVT_")}, "HOME": str(tmp_path)}
    runs = {}
    for engine, extra in (("pandas", []), ("dask", ["--workers", "2", "--partitions", "2", "--memory-limit", "2GiB"])):
        out = tmp_path / engine
        runs[engine] = subprocess.run([sys.executable, str(SCRIPT), "--rows", "3000", "--sample", "2000", "--out",
                                       str(out), "--engine", engine, *extra], cwd=tmp_path, capture_output=True,
                                      text=True, timeout=240, env=env)
        assert runs[engine].returncode == 0, runs[engine].stdout + runs[engine].stderr
    assert "2 partitions on 2 Dask workers" in runs["dask"].stdout
    # the file is read as the pandas run reads it, with what it told, onto the workers
    told = {engine: next(line for line in run.stdout.splitlines() if "Loading local file" in line).split(" seconds", 1)
            for engine, run in runs.items()}
    assert told["dask"][1] == told["pandas"][1] + ". Loaded as a Dask frame of 2 partitions on 2 workers"
    assert "same frame (48 rows)" in runs["dask"].stdout and "Done:" in runs["dask"].stdout
    for name, read in (("by_region.csv", pd.read_csv), ("by_region.json", pd.read_json)):
        pd.testing.assert_frame_equal(read(tmp_path / "dask" / name), read(tmp_path / "pandas" / name),
                                      check_exact=False, rtol=1e-12)


def test_good_options(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(SCRIPT.parent))
    monkeypatch.chdir(tmp_path)
    from local_prep import parse_options

    args = parse_options(["--rows", "12", "--sample", "5", "--out", str(tmp_path / "a" / "b")])
    assert (args.rows, args.sample, args.out) == (12, 5, tmp_path / "a" / "b")
    assert args.out.is_dir() and list(args.out.iterdir()) == []
    assert parse_options(["--out", "c"]).out == tmp_path / "c"
    # the default is in the repository's build folder, wherever the command starts
    assert parse_options([]).out == ROOT / "build" / "local_prep"
    from local_prep import extras_needed

    dask = parse_options(["--engine", "dask", "--memory-limit", "1.5 GiB", "--workers", "3"])
    assert (dask.engine, dask.memory_limit, dask.workers, dask.partitions) == ("dask", 3 * 2**29, 3, None)
    assert extras_needed(dask) == ["dask"] and extras_needed(parse_options([])) == []


# Lists the top-level modules of the installed distributions that the package's
# own dependencies (no extra) do not reach: an install for the main job lacks them.
NOT_NEEDED = r"""
import importlib.metadata as md, json, sys
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

def needs(dist, extras):
    for text in md.requires(dist) or []:
        req = Requirement(text)
        if req.marker is None or any(req.marker.evaluate({"extra": e}) for e in extras):
            yield req

reached, todo = {"korvantacore"}, [(r, ) for r in needs("korvantacore", [""])]
while todo:
    (req,) = todo.pop()
    name = canonicalize_name(req.name)
    if name in reached:
        continue
    reached.add(name)
    try:
        todo += [(r,) for r in needs(req.name, ["", *req.extras])]
    except md.PackageNotFoundError:
        pass
stdlib = set(sys.stdlib_module_names)
print(json.dumps(sorted(top for top, dists in md.packages_distributions().items()
                        if top not in stdlib and not any(canonicalize_name(d) in reached for d in dists))))
"""

RUN_BLOCKED = """
import sys
blocked = set({blocked!r})
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ModuleNotFoundError(f"No module named '{{name}}' (not a dependency of the main job)", name=name)
sys.meta_path.insert(0, Blocker())
sys.path.insert(0, {examples!r})
from local_prep import main
sys.exit(main({args!r}))
"""


def test_the_main_job_needs_only_the_packages_own_dependencies(tmp_path):
    """What the main job's set-up installs (the package, no extra) is all it
    imports: every other installed distribution is made unimportable."""
    listed = subprocess.run([sys.executable, "-c", NOT_NEEDED], capture_output=True, text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    blocked = json.loads(listed.stdout)
    assert {"pytest", "dask", "httpx", "mcp"} <= set(blocked)  # the test extra is there to be refused
    # into a build/local_prep folder, as the README shows the run's output
    out = tmp_path / "build" / "local_prep"
    code = RUN_BLOCKED.format(blocked=blocked, examples=str(SCRIPT.parent),
                              args=["--rows", "300", "--sample", "200", "--out", str(out)])
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                          env={**env, "HOME": str(tmp_path)})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[7] Reload it and replay its steps" in done.stdout and "Done:" in done.stdout
    shown, _ = docs.commands()["scripts/example.sh"]
    assert docs.shows(shown, done.stdout), done.stdout


def test_the_dask_engine_without_its_extra_says_which_one(tmp_path):
    code = RUN_BLOCKED.format(blocked=["distributed"], examples=str(SCRIPT.parent),
                              args=["--engine", "dask", "--out", str(tmp_path)])
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("local_prep: argument --engine: dask needs the package's dask extra: pip install "
                           "'korvantacore[dask]' (scripts/example.sh installs it)\n")
    assert list(tmp_path.iterdir()) == []


def test_one_row_loaded_is_counted(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    done = subprocess.run([sys.executable, str(SCRIPT), "--rows", "1", "--out", str(tmp_path)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env={**env, "HOME": str(tmp_path)})
    assert done.returncode == 1
    assert done.stderr.endswith("(the filter kept none of the 1 row loaded): try more --rows\n")
