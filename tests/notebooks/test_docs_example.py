"""The notebook example of the README, on a real kernel."""
import docs_examples as docs

# Kernels talk over Unix sockets here, as in the other tests of real kernels
# (a TCP port found free may be taken before the kernel binds it).
OVER_LOCAL_SOCKETS = """
import os, tempfile, uuid
from jupyter_client.manager import KernelManager
_made = KernelManager.__init__
def _init(self, *args, **kwargs):
    kwargs.setdefault("transport", "ipc")
    kwargs.setdefault("ip", os.path.join(tempfile.gettempdir(), f"kvt-kernel-{uuid.uuid4().hex[:16]}"))
    _made(self, *args, **kwargs)
KernelManager.__init__ = _init
"""


def test_the_readme_example_runs_a_notebook_with_its_parameters(run_py, tmp_path):
    _, printed, _ = docs.examples()["notebook-run"]
    ran = run_py(OVER_LOCAL_SOCKETS + docs.example("notebook-run"), cwd=str(tmp_path), timeout=180)
    assert ran.rc == 0, ran.out + ran.err
    assert docs.shows(printed, ran.out), ran.out
    assert ran.out.endswith("True\n40\n")
    assert (tmp_path / "report_output.ipynb").is_file()
