"""Consumer discovery in app folders, per-file loading, registration and
shut-down of consumer tasks."""
import asyncio
import sys
import textwrap

import pytest

from korvantacore.broker_kit import MQHelper
from mq.broker import mq_lines

HEAD = """
from korvantacore.broker_kit import mq
from korvantacore.wire_base import MQConfig
CFG = MQConfig(conn_str="amqp://guest:guest@127.0.0.1:1/", queue="q")
"""


def consumers(*names, sync=()):
    body = HEAD
    for n in names:
        kw = "def" if n in sync else "async def"
        body += f"\n@mq.consumer(CFG)\n{kw} {n}(msg):\n    pass\n"
    return body


def write(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))


@pytest.fixture
def tasks():
    """The process-wide task list, emptied around each test."""
    MQHelper._consumer_tasks.clear()
    yield MQHelper._consumer_tasks
    MQHelper._consumer_tasks.clear()


def names(funcs):
    return [f.__name__ for f in funcs]


def test_walk_skips_ignored_and_hidden_folders_and_files(tmp_path, logs):
    write(tmp_path, {
        "app.py": consumers("top"),
        "pages/p.py": consumers("in_pages"),
        "db/d.py": consumers("in_db"),
        ".hidden/h.py": consumers("in_hidden"),
        "sub/db/n.py": consumers("in_nested_db"),
        "Pages/cap.py": consumers("in_capital_pages"),
        "Home.py": consumers("home_root"),
        "sub/Home.py": consumers("home_sub"),
        "sub/home.py": consumers("home_lower"),
        "sub/.dot.py": consumers("dot_file"),
        "sub/upper.PY": consumers("upper_suffix"),
        "sub/more.py.txt": consumers("more_suffix"),
    })
    found = names(MQHelper.load_consumers(str(tmp_path), analyze_only=True))
    assert sorted(found) == ["dot_file", "home_lower", "in_capital_pages", "top"]
    assert found.index("top") == 0  # the root's files before its sub-folders
    debug = [m for m in mq_lines(logs, "DEBUG")]
    assert debug.count("Skipping to analyze Home.py") == 2
    assert not any("upper.PY" in m or "more.py.txt" in m for m in mq_lines(logs))


@pytest.mark.parametrize("folder", ["/no/such/folder", "file"])
def test_walk_of_nothing(tmp_path, folder, logs):
    (tmp_path / "file").write_text("")
    target = folder if folder.startswith("/") else str(tmp_path / folder)
    assert MQHelper.load_consumers(target) == []
    assert mq_lines(logs) == []


@pytest.mark.parametrize("bad", [None, 1, "path"])
def test_folder_and_file_arguments_must_be_text(tmp_path, bad):
    value = tmp_path if bad == "path" else bad
    for op, kw in ((MQHelper.load_consumers, "folder"), (MQHelper._process_py_file, "py_file_path"),
                   (MQHelper.register_consumers, "root_folder")):
        with pytest.raises(TypeError, match=kw):
            op(value)


@pytest.mark.parametrize("analyze", [False, True])
def test_members_in_name_order_and_module_table(tmp_path, logs, analyze, monkeypatch):
    path = tmp_path / "c.py"
    write(tmp_path, {"c.py": consumers("b_handler", "a_handler") + "\nalias = b_handler\n"})
    placed = object()
    monkeypatch.setitem(sys.modules, "consumer_module", placed)
    found = MQHelper._process_py_file(str(path), analyze)
    assert names(found) == ["a_handler", "b_handler", "b_handler"]
    assert found[1] is found[2]
    word = "Located MQ consumer '{}' at '{}'" if analyze else "Registering MQ consumer '{}' from '{}'"
    assert mq_lines(logs, "INFO") == [word.format(n, path) for n in ("a_handler", "alias", "b_handler")]
    assert ("consumer_module" in sys.modules) == (not analyze)


@pytest.mark.parametrize("analyze, text", [
    (False, "MQ Consumer 'c' at '{}' is not an async function."),
    (True, "MQ Consumer 'c' at '{}' must be async. \nDefine using 'async def c():' instead of 'def c:'"),
])
def test_a_plain_function_stops_the_scan(tmp_path, logs, analyze, text, monkeypatch):
    path = tmp_path / "c.py"
    write(tmp_path, {"c.py": consumers("a", "c", "d", sync=("c",))})
    monkeypatch.setitem(sys.modules, "consumer_module", object())
    assert names(MQHelper._process_py_file(py_file_path=str(path), analyze_only=analyze)) == ["a"]
    info = mq_lines(logs, "INFO")
    assert len(info) == 2 and "'a'" in info[0] and "'c'" in info[1]
    (error,) = [r for r in logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == f"MQ consumer search: could not load module from '{path}'."
    assert isinstance(error.exc_info[1], TypeError) and str(error.exc_info[1]) == text.format(path)
    assert "consumer_module" in sys.modules  # the failure skips the clean-up


@pytest.mark.parametrize("source", [
    "def broken(:\n",
    "import no_such_module_here\n",
    "import sys\nsys.exit(3)\n",
    None,  # no file at all
])
def test_files_that_fail_to_load(tmp_path, logs, source):
    path = tmp_path / "f.py"
    if source is not None:
        path.write_text(source)
    assert MQHelper._process_py_file(str(path)) == []
    assert mq_lines(logs, "ERROR") == [f"MQ consumer search: could not load module from '{path}'."]


def test_keyboard_interrupt_of_a_file_is_not_swallowed(tmp_path):
    (tmp_path / "f.py").write_text("raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        MQHelper._process_py_file(str(tmp_path / "f.py"))


def test_what_counts_as_a_consumer(tmp_path, logs):
    write(tmp_path, {
        "lib.py": consumers("imported"),
        "agen.py": HEAD + "\n@mq.consumer(CFG)\nasync def agen(m):\n    yield m\n",
        "c.py": HEAD + """
from lib import imported
if __name__ == "__main__":
    raise SystemExit("main block ran")

async def falsy(m):
    pass
falsy.__mq_config__ = ""

@mq.consumer(None)
async def none_marked(m):
    pass

class Holder:
    @mq.consumer(CFG)
    async def method(self, m):
        pass
""",
    })
    sys.path.insert(0, str(tmp_path))
    try:
        found = MQHelper._process_py_file(str(tmp_path / "c.py"), analyze_only="yes")
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("lib", None)
    assert names(found) == ["imported"]
    assert mq_lines(logs, "INFO") == [f"Located MQ consumer 'imported' at '{tmp_path / 'c.py'}'"]
    assert MQHelper._process_py_file(str(tmp_path / "agen.py"), 0) == []  # not a coroutine function
    assert len(mq_lines(logs, "ERROR")) == 1


def test_register_and_shutdown_on_a_running_loop(tmp_path, logs, tasks, pauses):
    write(tmp_path, {"a.py": consumers("first"), "sub/b.py": consumers("second")})
    pauses.on_pause = None

    async def run():
        text = MQHelper.register_consumers(str(tmp_path))
        again = MQHelper.register_consumers(str(tmp_path))
        await asyncio.sleep(0)
        await MQHelper.shutdown_consumers()
        after = MQHelper.register_consumers(str(tmp_path))
        await MQHelper.shutdown_consumers()
        return text, again, after

    text, again, after = asyncio.run(run())
    assert text == ("Registered MQ consumer (subscriber) 'first'\n"
                    "Registered MQ consumer (subscriber) 'second'\n"
                    "Total registered MQ consumer (subscriber) tasks: 2\n")
    assert again.endswith("tasks: 4\n") and after.endswith("tasks: 6\n")
    assert len(tasks) == 6 and all(t.done() for t in tasks)
    assert mq_lines(logs, "INFO").count("All consumer (subscriber) tasks have been shut down.") == 2


def test_register_without_consumers_or_loop(tmp_path, logs, tasks):
    assert MQHelper.register_consumers(str(tmp_path / "missing")) is None
    assert mq_lines(logs, "DEBUG")[-1] == f"Skipping MQ registration; folder '{tmp_path / 'missing'}' does not exist."
    (tmp_path / "empty.py").write_text("x = 1\n")
    assert MQHelper.register_consumers(str(tmp_path)) is None
    assert mq_lines(logs, "DEBUG")[-1] == "No MQ consumers (subscribers) located."
    write(tmp_path, {"c.py": consumers("one")})
    assert MQHelper.register_consumers(str(tmp_path)) is None  # no running event loop
    (error,) = [r for r in logs.records if r.levelname == "ERROR"]
    assert error.getMessage() == "Could not register consumers (subscribers)." and error.exc_info
    assert tasks == []
    assert asyncio.run(MQHelper.shutdown_consumers()) is None
    assert "All consumer (subscriber) tasks have been shut down." not in mq_lines(logs)
