"""Single notebook runs (papermill stubbed, and a few real kernels), discovery and batch runs."""
import os
import sys
from pathlib import Path

import pytest


def run(nbx, *args, **kwargs):
    return nbx.notebooks.execute_notebook(*args, **kwargs)


@pytest.mark.parametrize("given, default_out, kwargs, inp, out, cwd", [
    ("analysis", None, {}, "analysis.ipynb", "analysis_output.ipynb", None),
    ("report.IPYNB", None, {}, "report.IPYNB.ipynb", "report.IPYNB_output.ipynb", None),
    ("~/nb/a", "{tmp}/out", {}, "{home}/nb/a.ipynb", "{tmp}/out/nb/a.ipynb", "{home}/nb"),
    ("{tmp}/data/x.ipynb", "{tmp}/out", {}, "{tmp}/data/x.ipynb", "{tmp}/out{tmp}/data/x.ipynb", "{tmp}/data"),
    # only a leading home folder at a component boundary is taken away
    ("{home}2/x.ipynb", "{tmp}/out", {}, "{home}2/x.ipynb", "{tmp}/out{home}2/x.ipynb", "{home}2"),
    # only the final suffix gets "_output"
    ("{tmp}/w/a.ipynb_dir/b.ipynb", None, {}, "{tmp}/w/a.ipynb_dir/b.ipynb", "{tmp}/w/a.ipynb_dir/b_output.ipynb",
     "{tmp}/w/a.ipynb_dir"),
    ("~/a", None, {"output_path": "~/o/out.ipynb", "cwd": "~/work"}, "{home}/a.ipynb", "{home}/o/out.ipynb",
     "{home}/work"),
    ("~/a", None, {"cwd": "{tmp}"}, "{home}/a.ipynb", "{home}/a_output.ipynb", "{tmp}"),
])
def test_placement(nbx, pm, tmp_path, monkeypatch, logs, given, default_out, kwargs, inp, out, cwd):
    monkeypatch.chdir(tmp_path)
    fill = lambda v: v if not isinstance(v, str) else v.format(home=nbx.home, tmp=tmp_path)  # noqa: E731
    nbx.notebooks.default_output_folder = fill(default_out)
    kwargs = {k: fill(v) for k, v in kwargs.items()}
    assert run(nbx, fill(given), parameters={"p": 1}, **kwargs) is True
    call = pm.calls[0]
    assert (call["input_path"], call["output_path"], call["cwd"]) == (fill(inp), fill(out), fill(cwd))
    assert call["parameters"] == {"p": 1} and call["kernel_name"] is None
    assert os.path.exists(os.path.join(tmp_path, fill(out)))
    assert nbx.notebooks.successful_notebooks == [fill(inp)]
    assert logs.messages("INFO") == [f"Executing notebook: {fill(inp)}", f"Notebook successful. Output: {fill(out)}"]


def test_history_entries_once(nbx, pm, tmp_path):
    nb = str(tmp_path / "a.ipynb")
    run(nbx, nb)
    run(nbx, nb)
    pm.failing.add("a.ipynb")
    run(nbx, nb)
    assert (nbx.notebooks.successful_notebooks, nbx.notebooks.failed_notebooks) == ([nb], [nb])


def test_failed_run_copies_output(nbx, pm, tmp_path, logs):
    pm.failing.add("a.ipynb")
    nbx.notebooks.default_failed_output_folder = str(tmp_path / "failed")
    nb = str(nbx.home / "nb" / "a.ipynb")
    assert run(nbx, nb, output_path=str(tmp_path / "out" / "run1.ipynb")) is False
    assert (tmp_path / "failed" / "nb" / "a.ipynb").read_text() == f"executed {nb}"
    assert nbx.notebooks.failed_notebooks == [nb] and nbx.notebooks.successful_notebooks == []
    err = [r for r in logs.records if r.levelname == "ERROR"]
    assert err[0].getMessage() == f"Notebook failed, output in: {tmp_path / 'out' / 'run1.ipynb'}"
    assert err[0].exc_info[1].args == ("cell failed",)
    assert logs.messages("INFO")[-1] == f"Copied failed notebook output to {tmp_path / 'failed' / 'nb' / 'a.ipynb'}"


def test_failed_run_raises_the_same_error(nbx, pm, tmp_path, logs):
    pm.failing.add("a.ipynb")
    pm.error = ValueError("boom")
    with pytest.raises(ValueError) as e:
        run(nbx, str(tmp_path / "a"), failed_output_path=str(tmp_path / "f" / "copy.ipynb"), raise_on_failure=True)
    assert e.value is pm.error and (tmp_path / "f" / "copy.ipynb").exists()
    logs.records.clear()
    assert run(nbx, str(tmp_path / "a")) is False
    assert logs.messages("DEBUG")[-1] == (f"Notebook failed, and not copying {tmp_path / 'a_output.ipynb'} "
                                          "to a failed notebooks folder.")


def test_interrupt_is_not_recorded(nbx, pm, tmp_path):
    pm.failing.add("a.ipynb")
    pm.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run(nbx, str(tmp_path / "a"))
    assert nbx.notebooks.failed_notebooks == []


def test_papermill_missing(nbx, monkeypatch, tmp_path, logs):
    monkeypatch.setitem(sys.modules, "papermill", None)
    with pytest.raises(ModuleNotFoundError) as e:
        run(nbx, str(tmp_path / "a"))
    assert str(e.value) == "Please install papermill for this functionality using: pip install 'korvantacore[notebooks]'"
    assert isinstance(e.value.__context__, ImportError)
    assert logs.messages("INFO") == [f"Executing notebook: {tmp_path / 'a.ipynb'}"]
    assert nbx.notebooks.successful_notebooks == nbx.notebooks.failed_notebooks == []


@pytest.mark.parametrize("kwargs, name", [({"parameters": type("D", (dict,), {})()}, "parameters"),
                                          ({"kernel_name": 3}, "kernel_name")])
def test_argument_types(nbx, pm, logs, kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        run(nbx, "a", **kwargs)
    assert logs.records == [] and pm.calls == []


@pytest.mark.parametrize("kwargs, told", [
    ({"parameter": {"n": 4}}, "'parameter'; did you mean 'parameters'?"),
    ({"log_outptu": True}, "'log_outptu'; did you mean 'log_output'?"),
    ({"kernel": "python3", "log_output": True}, "'kernel'; did you mean 'kernel_name'?"),
    ({"zzzq": 1}, "'zzzq'; neither it nor papermill.execute_notebook takes it"),
])
def test_a_keyword_papermill_does_not_take_is_refused_before_anything_runs(nbx, tmp_path, logs, kwargs, told):
    pytest.importorskip("papermill")  # the names checked are the real library's
    out = tmp_path / "out" / "a.ipynb"
    with pytest.raises(TypeError) as e:
        run(nbx, str(tmp_path / "a"), output_path=str(out), **kwargs)
    assert str(e.value) == f"execute_notebook() got an unexpected keyword argument {told}"
    assert not out.parent.exists() and logs.records == []
    assert nbx.notebooks.successful_notebooks == nbx.notebooks.failed_notebooks == []


def test_path_object_needs_output_path(nbx, pm, tmp_path):
    with pytest.raises(AssertionError, match="If no output path is provided, input path must be a string"):
        run(nbx, tmp_path / "a.ipynb")
    assert run(nbx, tmp_path / "a.ipynb", output_path=str(tmp_path / "o.ipynb")) is True
    assert pm.calls[0]["cwd"] is None and nbx.notebooks.successful_notebooks == [str(tmp_path / "a.ipynb")]


# ---------------------------------------------------------------- real kernels


def make_notebook(path, source):
    import nbformat

    nb = nbformat.v4.new_notebook()
    params = nbformat.v4.new_code_cell("x = 1")
    params.metadata["tags"] = ["parameters"]
    nb.cells = [params, nbformat.v4.new_code_cell(source)]
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    path.parent.mkdir(parents=True, exist_ok=True)
    nbformat.write(nb, str(path))


def test_real_runs(nbx, tmp_path):
    import nbformat

    make_notebook(nbx.home / "nb" / "good.ipynb", "open('seen.txt', 'w').write(str(x * 2))")
    make_notebook(nbx.home / "nb" / "bad.ipynb", "raise ValueError('bad cell')")
    nbx.notebooks.configure(str(tmp_path / "out"), str(tmp_path / "failed"), add_time_stamp_to_output=False)
    assert nbx.notebooks.execute_notebook("~/nb/good", parameters={"x": 21}) is True
    assert (nbx.home / "nb" / "seen.txt").read_text() == "42"
    assert nbformat.read(str(tmp_path / "out" / "nb" / "good.ipynb"), 4).cells[-1].outputs[0]["data"]["text/plain"] == "2"
    assert nbx.notebooks.execute_notebook("~/nb/bad") is False
    copied = nbformat.read(str(tmp_path / "failed" / "nb" / "bad.ipynb"), 4)
    assert copied.cells[-1].outputs[0]["ename"] == "ValueError"
    with pytest.raises(nbx.ValidationFailedError):
        nbx.notebooks.validate_history()


@pytest.mark.parametrize("earlier_output", [None, "left by an earlier run"])
def test_a_notebook_naming_no_kernel_fails_saying_how_to_name_one(nbx, tmp_path, logs, earlier_output):
    import nbformat

    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell("x = 1")]
    path = tmp_path / "report.ipynb"
    nbformat.write(nb, str(path))
    out = tmp_path / "report_output.ipynb"
    if earlier_output:
        out.write_text(earlier_output)
    nbx.notebooks.default_failed_output_folder = str(tmp_path / "failed")
    assert nbx.notebooks.execute_notebook(str(path)) is False
    (err,) = [r for r in logs.records if r.levelname == "ERROR"]
    assert err.getMessage() == f"Notebook failed, no output written to: {out}"
    assert logs.messages("DEBUG")[-1] == f"Notebook failed, and not copying {out} to a failed notebooks folder."
    assert not (tmp_path / "failed").exists()
    told = err.exc_info[1]
    assert type(told) is ValueError and str(told).startswith("No kernel name found in notebook")
    assert 'kernel_name="python3"' in str(told) and '"kernelspec"' in str(told)
    assert type(told.__cause__) is ValueError
    assert (out.read_text() if out.exists() else None) == earlier_output
    with pytest.raises(ValueError, match='kernel_name="python3"'):
        nbx.notebooks.execute_notebook(str(path), raise_on_failure=True)
    assert nbx.notebooks.failed_notebooks == [str(path)]
    if earlier_output is None:  # the way the message names works
        assert nbx.notebooks.execute_notebook(str(path), kernel_name="python3") is True
        assert logs.messages("INFO")[-1] == f"Notebook successful. Output: {out}"


# ---------------------------------------------------------------- discovery and batches


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "r"
    for rel in ["ca.ipynb", "c/a.ipynb", "c.ipynb", "B.ipynb", "a.ipynb", "sub/deep/a.ipynb", "Report.IPYNB",
                ".ipynb_checkpoints/a-checkpoint.ipynb", "sub/.ipynb_checkpoints/x.ipynb", "notes.txt"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("{}")
    return root


@pytest.mark.parametrize("exclude, expected", [
    (None, ["B.ipynb", "a.ipynb", "c.ipynb", "c/a.ipynb", "ca.ipynb", "sub/deep/a.ipynb"]),
    (["c/*"], ["B.ipynb", "a.ipynb", "c.ipynb", "ca.ipynb", "sub/deep/a.ipynb"]),
    (["a.ipynb"], ["B.ipynb", "c.ipynb", "c/a.ipynb", "ca.ipynb", "sub/deep/a.ipynb"]),
    (["*/a.ipynb"], ["B.ipynb", "a.ipynb", "c.ipynb", "ca.ipynb"]),
    (["./a.ipynb"], ["B.ipynb", "a.ipynb", "c.ipynb", "c/a.ipynb", "ca.ipynb", "sub/deep/a.ipynb"]),
    (["[a-c].ipynb", "?a.ipynb"], ["B.ipynb", "c/a.ipynb", "sub/deep/a.ipynb"]),
    (["[!a]*"], ["a.ipynb"]),
])
def test_find_notebooks(nbx, tree, exclude, expected):
    found = nbx.notebooks.find_notebooks(str(tree), exclude=exclude)
    assert found == [f"{tree}/{rel}" for rel in expected]


def test_find_notebooks_start_forms(nbx, tree, monkeypatch):
    monkeypatch.setenv("HOME", str(tree.parent))
    assert nbx.notebooks.find_notebooks("~/r", ["sub/*"])[0] == f"{tree}/B.ipynb"
    monkeypatch.chdir(tree.parent)
    assert nbx.notebooks.find_notebooks("r", exclude=["sub/*", "c*"]) == ["r/B.ipynb", "r/a.ipynb"]
    assert nbx.notebooks.find_notebooks(str(tree / ".ipynb_checkpoints")) == []
    assert nbx.notebooks.find_notebooks(str(tree / "missing")) == []
    with pytest.raises(TypeError, match="^Argument 'exclude' has incorrect type"):
        nbx.notebooks.find_notebooks("r", exclude=("x",))


@pytest.mark.parametrize("params, expected", [
    ({"*": {"a": 1}, "sub/*": {"a": 2}}, {"B.ipynb": {"a": 1}, "sub/deep/a.ipynb": {"a": 2}}),
    ({"sub/*": {"a": 2}, "*": {"a": 1}}, {"B.ipynb": {"a": 1}, "sub/deep/a.ipynb": {"a": 1}}),
    ({"sub/*": {}}, {"B.ipynb": None, "sub/deep/a.ipynb": {}}),
])
def test_batch_parameters(nbx, pm, tree, logs, params, expected):
    pm.failing.add("c.ipynb")
    nbx.notebooks.failed_notebooks.append("earlier")
    nbx.notebooks.execute_notebooks(str(tree), exclude=["c/*", "ca.ipynb", "a.ipynb"], notebook_params=params)
    got = {os.path.relpath(c["input_path"], tree): c["parameters"] for c in pm.calls}
    assert got == {**expected, "c.ipynb": got["c.ipynb"]}
    custom = [m for m in logs.messages("INFO") if m.startswith("** Notebook has custom parameters defined:\n")]
    assert len(custom) == sum(1 for v in got.values() if v)
    assert logs.messages("INFO")[-1] == ("Completed running notebooks. \nSuccessful: 2 \nFailed    : 1 \n"
                                         "Total     : 3")
    assert nbx.notebooks.failed_notebooks == [f"{tree}/c.ipynb"]


def test_batch_edge_cases(nbx, pm, tree, tmp_path, logs):
    nbx.notebooks.execute_notebooks(str(tmp_path / "empty"))
    assert logs.messages("INFO") == [f"Starting to execute notebooks in: {tmp_path / 'empty'}",
                                     "Completed running notebooks. \nSuccessful: 0 \nFailed    : 0 \nTotal     : 0"]
    with pytest.raises(TypeError, match="^Argument 'parameters' has incorrect type"):
        nbx.notebooks.execute_notebooks(str(tree), notebook_params={"sub/*": [1]})
    # The notebooks before the one whose parameters are refused ran; nothing after it.
    assert [os.path.relpath(c["input_path"], tree) for c in pm.calls] == ["B.ipynb", "a.ipynb", "c.ipynb",
                                                                           "c/a.ipynb", "ca.ipynb"]


@pytest.mark.parametrize("output_folder", [None, "r/outputs"])
def test_second_batch_runs_the_same_notebooks(nbx, tmp_path, output_folder):
    """Outputs a batch writes (beside their notebooks by default, or under a
    default output folder inside the batch's folder) are not run by the next."""
    root = tmp_path / "r"
    make_notebook(root / "report.ipynb", "y = x + 1")
    make_notebook(root / "sub" / "clean.ipynb", "y = x + 2")
    make_notebook(root / "mine_output.ipynb", "y = x + 3")  # a user's notebook: no mine.ipynb beside it
    if output_folder:
        nbx.notebooks.configure(str(tmp_path / output_folder), add_time_stamp_to_output=False)
    runs, files = [], []
    for _ in range(2):
        nbx.notebooks.execute_notebooks(str(root))
        runs.append(sorted(os.path.relpath(p, root) for p in nbx.notebooks.successful_notebooks))
        files.append(sorted(str(p.relative_to(root)) for p in root.rglob("*.ipynb")))
        assert nbx.notebooks.failed_notebooks == []
    assert runs == [["mine_output.ipynb", "report.ipynb", "sub/clean.ipynb"]] * 2
    assert files[0] == files[1] and len(files[0]) == 6
