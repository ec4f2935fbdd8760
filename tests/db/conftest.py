import json
import os
import sys
import textwrap

import pytest

from log_capture import collect_logs


@pytest.fixture
def sk():
    import korvantacore.store_kit as sk

    return sk


@pytest.fixture
def app(tmp_path, monkeypatch):
    """An app's folder as the working directory."""
    folder = tmp_path / "app"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.db") as handler:
        yield handler


@pytest.fixture
def recording_python(tmp_path, monkeypatch):
    """An interpreter stand-in that records its arguments and exits with a chosen status.

    Returns the list of argument vectors it was started with (read after the call).
    """
    record = tmp_path / "argv.jsonl"
    script = tmp_path / "python-rec"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, os, sys
        with open({str(record)!r}, "a") as f:
            f.write(json.dumps(sys.argv[1:]) + "\\n")
        sys.exit(int(os.environ.get("REC_EXIT", "0")))
    """))
    script.chmod(0o755)
    import korvantacore.toolbox as toolbox

    monkeypatch.setattr(toolbox.VirtualEnvHelper, "get_python_path", staticmethod(lambda *a: str(script)))

    class Calls(list):
        def read(self):
            self[:] = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
            return self

    return Calls()


@pytest.fixture
def conn_str(monkeypatch):
    def set_(value):
        if value is None:
            monkeypatch.delenv("KVT_DB_CONN_STR", raising=False)
        else:
            monkeypatch.setenv("KVT_DB_CONN_STR", value)

    return set_
