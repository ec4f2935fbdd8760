"""The data processes a worker started, with a stand-in data process."""
import pytest

from korvantacore.fleet_model import NodeState
from korvantacore.pod_control import Worker
from worker_support import make_node

TERMINATED = "^This worker is terminated. Please create a new worker.$"


@pytest.fixture
def w(processes):
    worker = Worker(None)
    worker.assign_node(make_node())
    return worker


def ids(worker):
    return [p.proc_id for p in worker.proc_list]


def test_load_starts_a_new_process_each_time(w):
    first = w.load({"conn_type": "LOCAL_FILE"})
    second = w.load('{"conn_type": "S3"}', engine="PANDAS")
    assert w.proc_list == [first, second] and first is not second
    assert (first.node, first.worker, first.loaded) == (w._node, w, ({"conn_type": "LOCAL_FILE"}, "AUTO"))
    assert second.loaded == ('{"conn_type": "S3"}', "PANDAS")


def test_failed_load_is_not_listed(w):
    w.load({})
    with pytest.raises(SystemError, match="Couldn't load data"):
        w.load("unloadable")
    assert len(w.proc_list) == 1


def test_proc_list_is_a_copy(w):
    w.load({})
    copy = w.proc_list
    copy.append("other")
    assert len(w.proc_list) == 1 and type(copy).__name__ == "KvtList"


def test_kill_proc(w, logs):
    a, b = w.load({}), w.load({})
    w.kill_proc(7)
    assert logs.messages("INFO") == ["Could not locate process id: 7"] and ids(w) == [a.proc_id, b.proc_id]
    w.kill_proc(a.proc_id)
    assert ids(w) == [b.proc_id] and a.kills == 1 and not a.alive


def test_kill_all_procs(w, logs):
    w.kill_all_procs()
    a, b, dead = w.load({}), w.load({}), w.load({})
    dead.alive = False
    w.kill_all_procs()
    assert (a.kills, b.kills, dead.kills) == (1, 1, 1)
    assert w.proc_list == [dead]
    assert logs.messages("INFO", "korvanta.core.worker") == ["No process found", "Killed all processes"]


def test_remove_proc_from_cache(w):
    a, b, c = w.load({}), w.load({}), w.load({})
    c.proc_id = a.proc_id
    held = w.proc_list
    w.remove_proc_from_cache(a.proc_id)
    assert w.proc_list == [b] and len(held) == 3
    w.remove_proc_from_cache(999)
    assert w.proc_list == [b]
    with pytest.raises(TypeError):
        w.remove_proc_from_cache(str(b.proc_id))


def test_terminated_worker_refuses(w):
    w.load({})
    w._node.state = NodeState.TERMINATED
    for call in (lambda: w.load({}), lambda: w.kill_proc(1), w.kill_all_procs):
        with pytest.raises(ConnectionError, match=TERMINATED):
            call()
    assert len(w.proc_list) == 1
    with pytest.raises(TypeError):
        w.kill_proc(None)
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        Worker(None).load({})


def test_data_processes_are_those_of_the_process_module():
    job_host = pytest.importorskip("korvantacore.job_host")
    from korvantacore import pod_control

    assert pod_control.Process is job_host.Process
