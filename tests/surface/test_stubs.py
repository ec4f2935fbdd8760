"""The type stubs of the compiled modules, kept beside the package's Python
modules, read by mypy as a user's type checker reads them."""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvantacore
import korvantacore.base_terms
from korvantacore._stubgen import compiled_modules

import docs_examples as docs

SOURCES = Path(korvantacore.__file__).parent


def readme_example():
    return docs.example("use-from-python")


def test_every_compiled_module_has_a_stub():
    missing = [m for m in compiled_modules() if not (SOURCES / f"{m}.pyi").is_file()]
    assert not missing
    assert (SOURCES / "py.typed").is_file()


def test_the_stubs_say_what_the_modules_say(tmp_path):
    """The committed stubs are those the live modules give (scripts/stubs writes them again)."""
    out = tmp_path / "stubs"
    ran = subprocess.run([sys.executable, "-m", "korvantacore._stubgen", str(out)], capture_output=True, text=True,
                         env=dict(os.environ, HOME=str(tmp_path)), timeout=300)
    assert ran.returncode == 0, ran.stderr
    stale = [f.name for f in sorted(out.glob("*.pyi")) if f.read_text() != (SOURCES / f.name).read_text()]
    assert not stale, f"stubs differ from the modules (run scripts/stubs): {stale}"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The package as a wheel installs it: the stubs beside the package's Python modules."""
    root = tmp_path_factory.mktemp("site")
    pkg = root / "korvantacore"
    pkg.mkdir()
    for pattern in ("*.py", "py.typed", "*.pyi"):
        for f in SOURCES.glob(pattern):
            (pkg / f.name).symlink_to(f)
    # The user's code is checked; the package's own Python modules are not.
    (root / "mypy.ini").write_text("[mypy]\n[mypy-korvantacore.*]\nignore_errors = True\n")
    return root


def mypy(site, tmp_path, code):
    script = tmp_path / "script.py"
    script.write_text(code)
    env = dict(os.environ, MYPYPATH=str(site))
    # One cache for the runs of this test process (made fresh in its own
    # temporary folder): the standard library's, pandas' and the stubs' types
    # are read once; each user's script is checked anew.
    ran = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(site.parent / "mypy-cache"),
         "--config-file", str(site / "mypy.ini"), str(script)],
        capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path,
    )
    return ran.returncode, ran.stdout + ran.stderr


def test_the_readme_example_passes_mypy_strict(site, tmp_path):
    rc, out = mypy(site, tmp_path, readme_example())
    assert rc == 0, out


def test_mypy_reports_a_wrong_argument_name_and_type(site, tmp_path):
    code = textwrap.dedent(
        """
        from korvantacore.base_terms import OPResult
        from korvantacore.foliodesk import WorksheetManager

        manager = WorksheetManager()
        manager.export_to_csv(path="out.csv")
        manager.get_unique_values("region", "10")
        result: OPResult = manager.run_step_list([])
        OPResult.from_json(b"{}")
        """
    )
    rc, out = mypy(site, tmp_path, code)
    assert rc == 1
    assert 'Unexpected keyword argument "path" for "export_to_csv" of "WorksheetManager"' in out
    assert 'Argument 2 to "get_unique_values" of "WorksheetManager" has incompatible type "str"; expected "int"' in out
    assert 'Incompatible types in assignment (expression has type "list[OPResult]", variable has type "OPResult")' in out
    assert 'Argument 1 to "from_json" of "OPResult" has incompatible type "bytes"; expected "str"' in out


def test_the_readme_example_runs_in_an_empty_folder(run_py, tmp_path):
    import pandas as pd

    folder = tmp_path / "work"
    folder.mkdir()
    ran = run_py(readme_example(), cwd=str(folder))
    assert ran.rc == 0, ran.err
    lines = ran.out.splitlines()
    assert lines[0].startswith("success Filter with: units > 0 completed in ")
    assert lines[1].startswith("success Formula: revenue=ROUND(col[units] * col[unit_price], 2) completed in ")
    assert lines[2:] == ["Completed saving to csv", "success", "3 steps recorded, 2 rows"]
    assert docs.shows(docs.examples()["use-from-python"][1], ran.out)
    assert pd.read_csv(folder / "revenue.csv")["revenue"].tolist() == [7.5, 6.0]


def test_the_editable_install_gives_the_same_mypy_verdict(tmp_path):
    """Without a search path of its own, mypy finds the package as installed for development."""
    (tmp_path / "example.py").write_text(readme_example())
    ran = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, "example.py"],
        capture_output=True, text=True, env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
        timeout=300, cwd=tmp_path,
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr


# A user's script: typed list items, a queue consumer (and its test run) and an API endpoint, used
# rightly and (on the lines marked "wrong") wrongly.
TYPED_USE = '''
import korvantacore as kvt
from korvantacore.cluster_types import AppMeta
from korvantacore.toolbox import KvtList
from korvantacore.wire_base import MQConfig

apps: KvtList[AppMeta] = kvt.apps.get_list()
ids: list[int] = [a.app_id for a in apps]
names = [m.name for m in kvt.models.get_list()]
typo = apps[0].app_idd_typo  # wrong
copied: KvtList[AppMeta] = apps.copy()


@kvt.mq.consumer(MQConfig(conn_str="amqp://127.0.0.1/", queue="orders"))
async def on_order(body: str) -> int:
    return len(body)


@kvt.apps.api("/score")
async def score(payload: dict[str, int]) -> int:
    return payload["units"]


async def main() -> None:
    count: int = await on_order("x")
    wrong = await on_order(3)  # wrong
    total: str = await score({"units": 1})  # wrong
    await kvt.mq.test_consumer(on_order)
    await kvt.mq.test_consumer(count)  # wrong
    print(count, wrong, total, ids, names, copied, kvt.notebooks.get_venv_name().upper())
'''
WRONG_LINES = {n for n, line in enumerate(TYPED_USE.splitlines(), 1) if line.endswith("# wrong")}


def test_mypy_strict_sees_list_items_and_decorated_functions(site, tmp_path):
    rc, out = mypy(site, tmp_path, TYPED_USE)
    assert rc == 1
    assert {int(n) for n in re.findall(r"^script\.py:(\d+): error", out, re.M)} == WRONG_LINES, out
    assert '"AppMeta" has no attribute "app_idd_typo"' in out
    assert 'Argument 1 to "on_order" has incompatible type "int"; expected "str"' in out
    assert 'expression has type "int", variable has type "str"' in out


def pyright(tmp_path, code, **config):
    """pyright in strict mode on a user's script, with the interpreter running the tests."""
    (tmp_path / "script.py").write_text(code)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict", **config}))
    ran = subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "script.py"],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env={**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                              "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"})
    return ran.returncode, ran.stdout + ran.stderr


def test_pyright_strict_sees_list_items_and_decorated_functions(site, tmp_path):
    rc, out = pyright(tmp_path, TYPED_USE, extraPaths=[str(site)])
    assert rc == 1, out
    assert {int(n) for n in re.findall(r"script\.py:(\d+):\d+ - error", out)} == WRONG_LINES, out
    assert 'Cannot access attribute "app_idd_typo" for class "AppMeta"' in out
    assert '"Literal[3]" is not assignable to "str"' in out


def test_pyright_reads_the_install_under_test_as_one_package(tmp_path):
    """The install the tests run on (in development an editable one: the Python
    files in src, the compiled modules in site-packages): pyright finds each
    compiled module beside its stub, as in a wheel's install."""
    rc, out = pyright(tmp_path, readme_example())
    assert (rc, out.splitlines()[-1]) == (0, "0 errors, 0 warnings, 0 informations"), out
