"""The README and its docs pages: every link leads to a page, every command
and every Python example is run by a test (here or beside the tests of its
area, against the servers those tests start), and prints what the page shows."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import docs_examples as docs

ROOT = docs.ROOT
TESTS = ROOT / "tests"
LINK = re.compile(r"\]\(([^)\s]+)\)")

# How each command the pages show is checked:
#   "run": run here, printing what its page shows;
#   "usage": a usage line: the command's --help names each option and word it shows;
#   "options": the main job's options, read by its own parser (the run is too big for a test);
#   (file, text): run by the file that holds the text (the main job's run once, by its own tests).
COMMANDS = {
    "scripts/example.sh": ("tests/example/test_main_job.py", 'docs.commands()["scripts/example.sh"]'),
    "scripts/test.sh": (".ci/run", "scripts/test.sh"),
    "scripts/example.sh --help": "run",
    "scripts/example.sh --rows 0": "run",
    "scripts/example.sh --engine dask --rows 30000000 --sample 30000000 --partitions 32 --memory-limit 8GiB":
        "options",
    "CMAKE_BUILD_PARALLEL_LEVEL=3 scripts/example.sh": ("tests/example/test_setup.py", "CMAKE_BUILD_PARALLEL_LEVEL"),
    "korvanta-mcp-server [CONFIG_FILE]": "usage",
    "korvanta-mcp-server --help": "run",
    "scripts/dev-install [EXTRA ...]": "usage",
    "scripts/dev-install --help": "run",
    "scripts/deep-properties [--factor 40] [--seed S] [--workers 4]": "usage",
    "scripts/lock [--resolve-only]": "usage",
}


def kind(wanted):
    return [c for c, how in COMMANDS.items() if how == wanted]


def shell(command):
    """The command run from the repository, as a user runs it there (the package's scripts on PATH)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    done = subprocess.run(["bash", "-c", command], cwd=ROOT, capture_output=True, text=True, timeout=120, env=env)
    return done.stdout + done.stderr


@pytest.mark.parametrize("shown, printed, held", [
    ("a 1.5 s\nb", "a 12 s\nb\n", True),
    ("a 1.5 s\nb", "a 12 s\nx\nb\n", False),  # without "..." the lines follow each other
    ("a\n...\nb", "a\nx\ny\nb\n", True),
    ("in .../x.csv (3 bytes)", "in /tmp/q/x.csv (2,671 bytes)\n", True),
    ("in .../x.csv (3 bytes)", "in /tmp/q/y.csv (3 bytes)\n", False),
    ("b", "a\nb\n", False),  # what is shown first is printed first
    ("a\nb", "a\n", False),
])
def test_what_a_page_shows_is_matched_line_by_line(shown, printed, held):
    assert docs.shows(shown, printed) is held


def test_the_readme_links_every_page_and_every_link_leads_to_one():
    linked = set()
    for page in docs.pages():
        for target in LINK.findall(page.read_text()):
            if re.match(r"[a-z]+:", target):
                continue
            path = (page.parent / target.split("#", 1)[0]).resolve()
            assert path.is_file(), f"{page.relative_to(ROOT)} links to {target}, which is not there"
            if page == docs.README:
                linked.add(path)
    assert set(docs.pages()[1:]) <= linked, "a docs page the README does not link"


def test_every_example_is_run_by_a_test():
    unnamed = [page.name for page in docs.pages() for name, lang, _, _ in docs.blocks(page)
               if lang == "python" and name is None]
    assert unnamed == [], "a Python block without its example name"
    sources = "\n".join(p.read_text() for p in TESTS.rglob("*.py") if p.name != "docs_examples.py")
    run = set(re.findall(r"""example\([^)"']*["']([\w-]+)["']""", sources))
    assert set(docs.examples()) - run == set()


def test_every_command_is_checked():
    assert set(docs.commands()) == set(COMMANDS)
    for command, how in COMMANDS.items():
        if isinstance(how, tuple):
            where, text = how
            assert text in (ROOT / where).read_text(), f"{where} does not run {command}"


@pytest.mark.parametrize("command", kind("run"))
def test_a_command_prints_what_its_page_shows(command):
    shown, page = docs.commands()[command]
    assert docs.shows(shown, shell(command)), f"{command} ({page.name}) printed:\n{shell(command)}"


@pytest.mark.parametrize("command", kind("usage"))
def test_a_usage_line_names_the_commands_own_options(command):
    program = command.split()[0]
    usage = shell(f"{program} --help")
    for word in re.findall(r"--[\w-]+|\b[A-Z][A-Z_]+\b", command):
        assert word in usage, f"{program} --help does not name {word}"


def test_the_big_dask_run_takes_its_options(monkeypatch, tmp_path):
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    from local_prep import parse_options

    for command in kind("options"):
        args = parse_options(command.split()[1:] + ["--out", str(tmp_path)])
        assert args.engine == "dask" and args.partitions == 32 and args.memory_limit == 8 * 2**30


def test_the_test_command_shows_its_own_lines():
    """The test command's lines shown are those the set-up scripts print (CI runs the command itself)."""
    scripts = "\n".join(p.read_text() for p in (ROOT / "scripts").iterdir() if p.is_file())
    shown, _ = docs.commands()["scripts/test.sh"]
    for line in shown.splitlines():
        line = line.strip().removeprefix("setup: ")
        for piece in re.split(r"\.\.\.|\d[\d,]*(?:\.\d+)?|\s{2,}", line):
            piece = piece.strip()
            assert len(piece) < 3 or piece in scripts, f"no script prints {piece!r}"


def run_example(run_py, tmp_path, name, **kwargs):
    _, printed, page = docs.examples()[name]
    folder = tmp_path / "work"
    folder.mkdir()
    ran = run_py(docs.example(name), cwd=str(folder), **kwargs)
    assert ran.rc == 0, ran.err
    assert printed is None or docs.shows(printed, ran.out), f"{name} ({page.name}) printed:\n{ran.out}"
    return folder, ran


def test_the_data_preparation_example_sums_its_floats(run_py, tmp_path):
    _, ran = run_example(run_py, tmp_path, "prepare-types-and-group")
    assert "day was read day before month" in ran.out
    assert re.search(r"north +20\.00 +2\n", ran.out) and re.search(r"south +5\.01 +1\n", ran.out)
    assert ran.out.rstrip().endswith("float64")


def test_the_formula_catalogue_lists_every_function(run_py, tmp_path):
    _, ran = run_example(run_py, tmp_path, "formula-catalogue")
    lines = ran.out.splitlines()
    assert len(lines) == 207 and "STATISTICS" in ran.out and "DATETIME" in ran.out


def test_the_workflow_example_writes_a_dag_airflow_can_read(run_py, tmp_path):
    import ast

    folder, _ = run_example(run_py, tmp_path, "workflow-files")
    dag = (folder / "daily_sales" / "daily_sales_dag.py").read_text()
    ast.parse(dag)
    assert 'DAG_KEY = "daily_sales"' in dag and 'SCHEDULE = "@daily"' in dag


def test_the_app_api_example_answers_as_the_host_would(run_py, tmp_path):
    run_example(run_py, tmp_path, "app-api")
