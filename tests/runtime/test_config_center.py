import logging
import threading

import pytest

from korvantacore.settings_hub import ConfigCenter
from korvantacore.settings_terms import KVTEnvironment


class NodeCenter(ConfigCenter):
    """A concrete centre written the way users write one."""

    def __init__(self, barrier=None):
        super().__init__()
        self.calls = []
        self.done = threading.Event()
        self.barrier = barrier

    def _environment(self):
        return KVTEnvironment.NODE

    def configure(self, wait_before_running_in_secs=None):
        t = threading.current_thread()
        self.calls.append((wait_before_running_in_secs, t is threading.main_thread(), t.daemon))
        if self.barrier is not None:
            self.barrier.wait()
        self.done.set()


@pytest.fixture
def started_threads(monkeypatch):
    """Every thread the centre starts, in order."""
    started = []

    class Spy(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(threading, "Thread", Spy)
    return started


def test_fields():
    from korvantacore.base_settings import base_settings_glbl

    center = ConfigCenter()
    assert center._base_settings is base_settings_glbl
    assert center.logger is logging.getLogger("korvanta.core")
    assert center._environment() is KVTEnvironment.APP
    assert center.configure(5) is None


@pytest.mark.parametrize("call, arg", [("refresh_async", (5,)), ("configure_async", ()), ("refresh_async", ())])
def test_subclass_configures_on_its_own_thread(started_threads, call, arg):
    center = NodeCenter()
    assert getattr(center, call)(*arg) is None
    assert center.done.wait(5)
    started_threads[0].join(5)
    assert len(started_threads) == 1
    assert center.calls == [(arg[0] if arg else None, False, False)]  # not the main thread, not a daemon
    assert center._environment() is KVTEnvironment.NODE


def test_calls_in_quick_succession_run_side_by_side(started_threads):
    center = NodeCenter(barrier=threading.Barrier(2, timeout=5))
    center.refresh_async()
    center.refresh_async(1)
    for t in started_threads:
        t.join(5)
    assert sorted(c[0] or 0 for c in center.calls) == [0, 1]  # both passed the two-party barrier


def test_error_on_the_thread_does_not_reach_the_caller(started_threads, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))

    class Broken(ConfigCenter):
        def configure(self, wait_before_running_in_secs=None):
            raise RuntimeError("bad configuration")

    Broken().refresh_async(0)
    started_threads[0].join(5)
    assert [str(e) for e in seen] == ["bad configuration"]


@pytest.mark.parametrize("call", ["refresh_async", "configure_async"])
@pytest.mark.parametrize("bad", ["5", 1.5])
def test_wrong_kind_is_refused_before_any_thread(started_threads, call, bad):
    with pytest.raises(TypeError, match="wait_before_running_in_secs"):
        getattr(NodeCenter(), call)(bad)
    assert started_threads == []
