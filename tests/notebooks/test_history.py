"""The notebooks facade: configure, history, the virtual-environment check."""
import datetime as dt
import os
from pathlib import Path

import pytest


@pytest.fixture
def frozen(nbx, monkeypatch):
    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 5, 31, 14, 7, 9)

    monkeypatch.setattr(nbx, "datetime", Frozen)
    return "2024-05-31/14-07-09"


@pytest.mark.parametrize("calls, out, failed", [
    ([{}], None, None),
    ([{"default_output_folder": "~/out"}], "{home}/out/{tag}", None),
    ([{"default_output_folder": "~"}], "{home}/{tag}", None),
    ([{"default_output_folder": "/o", "default_failed_output_folder": "/f"}, {}], "/o/{tag}/{tag}", "/f/{tag}/{tag}"),
    ([{"default_output_folder": "/o", "add_time_stamp_to_output": False},
      {"default_output_folder": "", "add_time_stamp_to_output": False},
      {"default_output_folder": None, "add_time_stamp_to_output": 0}], "/o", None),
    ([{"default_output_folder": "~nosuchuser-kvt/x", "add_time_stamp_to_output": False}], "~nosuchuser-kvt/x", None),
    ([{"default_output_folder": "~root/x", "add_time_stamp_to_output": False}], os.path.expanduser("~root/x"), None),
    ([{"default_output_folder": "a/~/b", "add_time_stamp_to_output": False}], "a/~/b", None),
])
def test_configure(nbx, frozen, logs, calls, out, failed):
    for kw in calls:
        nbx.notebooks.configure(**kw)
    fill = lambda v: v and v.format(home=nbx.home, tag=frozen)  # noqa: E731
    assert (nbx.notebooks.default_output_folder, nbx.notebooks.default_failed_output_folder) == (fill(out),
                                                                                                   fill(failed))
    assert logs.messages() == ["Configuring notebook execution."] * len(calls)


def test_configure_history_and_refusal(nbx, logs):
    nbx.notebooks.successful_notebooks.append("a")
    kept = nbx.notebooks.successful_notebooks
    nbx.notebooks.configure("/o", add_time_stamp_to_output=False, reset_history=False)
    assert nbx.notebooks.successful_notebooks == ["a"]
    with pytest.raises(TypeError, match=r"^Argument 'default_output_folder' has incorrect type \(expected str, got"):
        nbx.notebooks.configure(Path("/p"))
    assert nbx.notebooks.default_output_folder == "/o" and len(logs.messages()) == 1
    nbx.notebooks.configure()
    assert nbx.notebooks.successful_notebooks == [] and kept == ["a"]


@pytest.mark.parametrize("ok, failed, view, validate", [
    (0, 0, [("INFO", "There are no notebook runs in history")],
     [("INFO", "There are no notebook runs in history.")]),
    (0, 2, [("WARNING", "2 notebooks failed")], "2 notebook execution(s) was not successful out of total 2."),
    (3, 1, [("WARNING", "1 notebooks failed"), ("INFO", "3 notebooks completed successfully")],
     "1 notebook execution(s) was not successful out of total 4."),
    (3, 0, [("INFO", "3 notebooks completed successfully")],
     [("INFO", "Validation successful: All 3 notebook(s) executed successfully.")]),
])
def test_history_texts(nbx, logs, ok, failed, view, validate):
    nbx.notebooks.successful_notebooks.extend(f"s{i}" for i in range(ok))
    nbx.notebooks.failed_notebooks.extend(f"f{i}" for i in range(failed))
    nbx.notebooks.view_history()
    assert [(r.levelname, r.getMessage()) for r in logs.records] == view
    logs.records.clear()
    if isinstance(validate, str):
        with pytest.raises(nbx.ValidationFailedError) as e:
            nbx.notebooks.validate_history()
        assert str(e.value) == validate and logs.records == []
    else:
        nbx.notebooks.validate_history()
        assert [(r.levelname, r.getMessage()) for r in logs.records] == validate


def test_facade(nbx):
    class X(nbx.notebooks):
        pass

    for cls, name in [(nbx.notebooks, "notebooks"), (X, "X")]:
        with pytest.raises(SystemError) as e:
            cls()
        assert str(e.value) == (f"{name} class cannot be instantiated. Please call methods directly, "
                                f"e.g. {name}.some_method()")
    assert nbx.notebooks.execute_notebook.__annotations__["return"] == "bool"
    assert issubclass(nbx.ValidationFailedError, Exception)


@pytest.mark.parametrize("executable, name", [
    ("/usr/bin/python3", "korvanta"), ("/usr/local/bin/python3", "local"),
    ("/home/user/.venvs/analytics/bin/python", "analytics"), ("/opt/envs/Analytics/bin/python", "Analytics"),
    ("", ""), ("python", ""), ("/python", ""),
])
def test_venv_name(nbx, monkeypatch, executable, name):
    monkeypatch.setattr(nbx.sys, "executable", executable)
    assert nbx.notebooks.get_venv_name() == name


@pytest.mark.parametrize("worker, hint", [
    (True, "Please make sure you are using the correct Korvanta AI worker image, and notebook kernel."),
    (False, "Please consider running this code on a Korvanta AI Worker with the correct image and notebook kernel."),
])
def test_validate_venv(nbx, monkeypatch, logs, worker, hint):
    monkeypatch.setattr(nbx.sys, "executable", "/opt/envs/Analytics/bin/python")
    if worker:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "w1")
    else:
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    nbx.notebooks.validate_venv("Analytics")
    with pytest.raises(EnvironmentError) as e:
        nbx.notebooks.validate_venv(venv_name="analytics")
    assert e.value.args == ("Current Python virtual environment 'Analytics' does not match the requested "
                            f"'analytics'. \n{hint}",)
    assert logs.messages() == ["Current Python virtual environment is 'Analytics'"] * 2
    with pytest.raises(TypeError):
        nbx.notebooks.validate_venv(None)
