"""The type stubs the build writes beside the compiled modules, read by mypy as
a user's type checker reads them."""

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

README = Path(__file__).resolve().parents[2] / "README.md"
INSTALLED = Path(korvantacore.base_terms.__file__).parent
SOURCES = Path(korvantacore.__file__).parent


def readme_example():
    text = README.read_text()
    block = text.split("<!-- example: use-from-python -->", 1)[1]
    return re.search(r"```python\n(.*?)```", block, re.S).group(1)


def test_every_compiled_module_has_an_installed_stub():
    missing = [m for m in compiled_modules() if not (INSTALLED / f"{m}.pyi").is_file()]
    assert not missing
    assert (SOURCES / "py.typed").is_file()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The installed package as one folder, as a wheel installs it: the
    installed stubs beside the package's Python modules."""
    root = tmp_path_factory.mktemp("site")
    pkg = root / "korvantacore"
    pkg.mkdir()
    for folder, pattern in ((SOURCES, "*.py"), (SOURCES, "py.typed"), (INSTALLED, "*.pyi")):
        for f in folder.glob(pattern):
            (pkg / f.name).symlink_to(f)
    # The user's code is checked; the package's own Python modules are not.
    (root / "mypy.ini").write_text("[mypy]\n[mypy-korvantacore.*]\nignore_errors = True\n")
    return root


def mypy(site, tmp_path, code):
    script = tmp_path / "script.py"
    script.write_text(code)
    env = dict(os.environ, MYPYPATH=str(site))
    ran = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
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


def test_the_readme_example_runs(run_py, tmp_path):
    import pandas as pd

    folder = tmp_path / "work"
    folder.mkdir()
    pd.DataFrame({"units": [2, 0, 5], "unit_price": [1.5, 9.0, 2.25]}).to_csv(folder / "orders.csv", index=False)
    ran = run_py(readme_example(), cwd=str(folder))
    assert ran.rc == 0, ran.err
    lines = ran.out.splitlines()
    assert lines[0].startswith("success Filter with: units > 0 completed in ")
    assert lines[1].startswith("success Formula: revenue=ROUND(col[units] * col[unit_price], 2) completed in ")
    assert lines[2:] == ["Completed saving to csv", "success", "3 steps recorded, 2 rows"]
    assert pd.read_csv(folder / "revenue.csv")["revenue"].tolist() == [3.0, 11.25]
