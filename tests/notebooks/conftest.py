import os
import sys
import tempfile
import types
import uuid

import pytest
from log_capture import collect_logs


@pytest.fixture
def nbx(tmp_path, monkeypatch):
    """The notebooks module with a fresh facade state and HOME_DIR at tmp/home, put back afterwards."""
    import korvantacore.ipynb_exec as mod

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(mod, "HOME_DIR", str(home))
    for name, value in [("default_output_folder", None), ("default_failed_output_folder", None),
                        ("successful_notebooks", []), ("failed_notebooks", [])]:
        monkeypatch.setattr(mod.notebooks, name, value)
    mod.home = home
    return mod


@pytest.fixture
def logs():
    with collect_logs("korvanta.core", "korvanta.core.notebooks") as handler:
        yield handler


class StubPapermill(types.ModuleType):
    """Stands in for papermill: records each call, writes the output file, fails for names in `failing`."""

    def __init__(self):
        super().__init__("papermill")
        self.calls, self.failing, self.error = [], set(), None

    def execute_notebook(self, **kwargs):
        self.calls.append(kwargs)
        with open(kwargs["output_path"], "w") as f:
            f.write("executed " + str(kwargs["input_path"]))
        if str(kwargs["input_path"]).rsplit("/", 1)[-1] in self.failing:
            raise self.error or RuntimeError("cell failed")


@pytest.fixture
def pm(monkeypatch):
    stub = StubPapermill()
    monkeypatch.setitem(sys.modules, "papermill", stub)
    return stub


@pytest.fixture(autouse=True)
def kernels_over_local_sockets(monkeypatch):
    """Kernels the tests start talk over Unix sockets: a TCP port the kernel
    manager found free may be taken by any process of the machine before the
    kernel binds it, and the kernel then dies at its start."""
    try:
        from jupyter_client.manager import KernelManager
    except ImportError:
        return
    made = KernelManager.__init__

    def init(self, *args, **kwargs):
        kwargs.setdefault("transport", "ipc")
        # the sockets' own names, the same to both ends whatever folder each runs in
        kwargs.setdefault("ip", os.path.join(tempfile.gettempdir(), f"kvt-kernel-{uuid.uuid4().hex[:16]}"))
        made(self, *args, **kwargs)

    monkeypatch.setattr(KernelManager, "__init__", init)
