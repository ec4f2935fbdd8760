"""The heartbeat, with a shrunk period: sent over an idle client, skipped
while the client has sent something lately or waits for a reply, given up
after too many failures, and ended by a kill."""
import datetime
import logging
import threading
import types

import pytest
from fakes.worker import Reply
from process_support import heartbeat_threads

from korvantacore.base_terms import CoreDef

PERIOD = 0.02


class WatchedLock:
    """A socket client's request lock that counts the heartbeat's tries (it never waits for it)."""

    def __init__(self, lock):
        self.lock = lock
        self.tries = 0
        self.refused = 0
        self.changed = threading.Condition()

    def acquire(self, blocking=True, timeout=-1):
        got = self.lock.acquire(blocking, timeout)
        if not blocking:
            with self.changed:
                self.tries += 1
                self.refused += not got
                self.changed.notify_all()
        return got

    def release(self):
        self.lock.release()

    def wait_for(self, condition, timeout=30.0):
        with self.changed:
            assert self.changed.wait_for(lambda: condition(self), timeout)


@pytest.fixture
def period(monkeypatch):
    monkeypatch.setattr(CoreDef, "PROC_HEART_BEAT_SEC", PERIOD)
    return PERIOD


@pytest.fixture
def started(make_process, on_worker):
    """load() -> (process, its heartbeat thread)."""

    def start():
        before = set(heartbeat_threads())
        proc = make_process()
        proc.load(on_worker)
        (thread,) = set(heartbeat_threads()) - before
        return proc, thread

    return start


def watch(proc):
    caller = proc.foliodesk.socket_caller
    caller.request_lock = WatchedLock(caller.request_lock)
    return caller.request_lock


def heartbeat_requests(worker):
    return [c for c in worker.requests if c.name == "HeartBeat"]


def test_idle_client_gets_heartbeats(period, started, worker):
    proc, thread = started()
    assert thread.daemon
    worker.wait_until(lambda: worker.service.heartbeats >= 2)
    assert proc.alive and proc._heart_beat_failure_count == 0
    assert heartbeat_requests(worker)[0].request == {"meta": {"meta_type": "Request", "meta_name": "HeartBeat"}}


def test_recent_traffic_skips_the_turn(period, started, worker):
    proc, _ = started()
    lock = watch(proc)
    proc.foliodesk.socket_caller.last_request_time = datetime.datetime.now() + datetime.timedelta(hours=1)
    proc._heart_beat_failure_count = 4
    start = lock.tries
    lock.wait_for(lambda w: w.tries >= start + 3)
    assert worker.service.heartbeats == 0 and proc._heart_beat_failure_count == 4


def test_no_heartbeat_inside_a_long_request(period, started, worker):
    proc, _ = started()
    lock = watch(proc)
    worker.service.heartbeat_gate = threading.Event()
    waiter = threading.Thread(target=proc.wait_until_done)
    waiter.start()
    assert worker.service.state_entered.wait(5)
    lock.wait_for(lambda w: w.refused >= 3)  # turns that found the client waiting for its reply
    assert worker.service.heartbeats == 0
    worker.service.heartbeat_gate.set()
    waiter.join(5)
    worker.wait_until(lambda: worker.service.heartbeats >= 1)
    names = [c.name for c in worker.requests]
    assert names.index("HeartBeat") > names.index("GetFolioState")
    assert proc._heart_beat_failure_count == 0


def failing(cause, monkeypatch, worker):
    """Makes every heartbeat fail in the given way."""
    from korvantacore.endpoint_broker import endpoint_broker_glbl

    if cause == "error reply":
        worker.handlers["HeartBeat"] = lambda ctx: Reply(op_result="error", msg="gone")
        return
    original = endpoint_broker_glbl.get_response

    def get_response(request, **kwargs):
        if type(request).__name__ != "HeartBeatRequest":
            return original(request, **kwargs)
        if cause == "no result":
            return types.SimpleNamespace(op_result=None)
        raise ConnectionResetError("link down")

    monkeypatch.setattr(endpoint_broker_glbl, "get_response", get_response)


@pytest.mark.parametrize("cause", ["error reply", "no result", "exception"])
def test_gives_up_after_too_many_failures(period, started, worker, monkeypatch, process_log, cause):
    monkeypatch.setattr(CoreDef, "PROC_HEART_BEAT_STOP_AFTER_FAILS", 2)
    failing(cause, monkeypatch, worker)
    proc, thread = started()
    thread.join(5)
    assert not thread.is_alive() and proc.alive is False and proc._heart_beat_failure_count == 3
    gave_up = "Process heartbeat failed too many times. Quitting heartbeat."
    assert process_log.messages(logging.DEBUG).count(gave_up) == 1
    proc.kill()
    assert process_log.messages()[-1] == "Process is already dead" and worker.processes == {1: 4001}


def test_a_success_resets_the_count(period, started, worker):
    worker.script("HeartBeat", *[Reply(op_result="error")] * 10)
    proc, _ = started()
    lock = watch(proc)
    worker.wait_until(lambda: len(heartbeat_requests(worker)) >= 11)
    start = lock.tries
    lock.wait_for(lambda w: w.tries >= start + 1)  # the turn after the eleventh heartbeat
    assert proc.alive and proc._heart_beat_failure_count == 0


def test_missing_client_fails_every_turn(period, started, monkeypatch):
    monkeypatch.setattr(CoreDef, "PROC_HEART_BEAT_STOP_AFTER_FAILS", 1)
    proc, thread = started()
    client = proc.foliodesk.socket_caller
    client.last_request_time = datetime.datetime.now() + datetime.timedelta(hours=1)  # no heartbeat would be due
    proc.foliodesk.socket_caller = None
    thread.join(5)
    assert proc.alive is False and proc._heart_beat_failure_count == 2
    proc.foliodesk.socket_caller = client


def test_kill_ends_the_heartbeat_at_once(started):
    proc, thread = started()  # the full sixty-second period
    proc.kill()
    thread.join(5)
    assert not thread.is_alive()


def test_a_second_load_replaces_the_heartbeat(started, on_worker):
    proc, first = started()
    before = set(heartbeat_threads())
    proc.load(on_worker)
    (second,) = set(heartbeat_threads()) - before
    first.join(5)
    assert not first.is_alive() and second.is_alive()
