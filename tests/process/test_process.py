"""The process object: construction, identity and text forms, the Kubernetes
checks, and ending a process (kill, with block, finaliser)."""
import logging

import pandas as pd
import pytest

from korvantacore.job_host import Process


class Client:
    """A socket client's identity fields."""

    def __init__(self, process_id=7, os_pid=4007):
        self.process_id = process_id
        self.os_pid = os_pid


def bare(cls, **attrs):
    obj = cls.__new__(cls)
    obj.__dict__.update(attrs)
    return obj


def test_a_new_process(make_process, node, parent, worker):
    proc = make_process()
    assert vars(proc) == {
        "worker": parent,
        "foliodesk": proc.foliodesk,
        "async_op_issue_list": [],
        "alive": False,
        "_heart_beat_failure_count": 0,
        "_Process__create_model_response": None,
    }
    assert proc.foliodesk.node is node and proc.foliodesk.socket_caller is None
    other = make_process()
    assert other.foliodesk is not proc.foliodesk and other.foliodesk.folio is not proc.foliodesk.folio
    assert other.async_op_issue_list is not proc.async_op_issue_list
    assert worker.requests == []
    assert Process.logger is logging.getLogger("korvanta.core.process")


def test_constructor_arguments(node, parent):
    with pytest.raises(TypeError):
        Process(node)
    with pytest.raises(TypeError):
        Process(node, parent, None)
    assert Process(worker=parent, node=node).worker is parent


def test_text_forms_before_loading(make_process):
    proc = make_process()
    assert proc.get_csv_header() == "proc_id,os_pid,alive,conn_info,worker_name"
    assert str(proc) == "-1,-1,False,,w9"
    assert repr(proc) == "proc_id: -1\nos_pid: -1\nalive: False\nconn_info: \nworker_name: w9"
    assert (proc.proc_id, proc.os_pid, proc.conn_conf, proc.conn_info) == (-1, -1, None, "")


@pytest.mark.parametrize(
    "process_id, os_pid, text",
    [(7, 4007, "7,4007,False,,w9"), (0, 4007, "-1,4007,False,,w9"), (None, None, "-1,None,False,,w9")],
)
def test_ids_from_the_socket_client(make_process, process_id, os_pid, text):
    proc = make_process()
    proc.foliodesk.socket_caller = Client(process_id, os_pid)
    assert str(proc) == text


@pytest.mark.parametrize("field, value", [("process_id", "7"), ("os_pid", 4.5)])
def test_ids_of_the_wrong_type(make_process, field, value):
    proc = make_process()
    proc.foliodesk.socket_caller = Client(**{field: value})
    with pytest.raises(TypeError, match="str|float"):
        str(proc)


def test_loaded_identity(loaded, on_worker):
    assert loaded.proc_id == 1 and loaded.os_pid == 4001
    assert loaded.conn_conf.file_path == on_worker["file_path"]
    assert str(loaded) == f"1,4001,True,worker file {on_worker['file_path']},w9"
    assert repr(loaded).splitlines()[3] == f"conn_info: worker file {on_worker['file_path']}"


def test_repr_falls_back_when_a_field_has_a_comma(make_process, process_log, monkeypatch):
    proc = make_process()
    proc.foliodesk.node.name = "w9,eu"
    assert repr(proc) == str(proc) == "-1,-1,False,,w9,eu"
    warnings = [r.getMessage() for r in process_log.at(logging.WARNING)]
    assert warnings == ["Header items do not match string items for Process. Will return a simpler representation."]


def test_worker_name_without_a_node(make_process):
    assert make_process(on_node=False).worker_name == ""


def test_kubernetes_checks(make_process):
    from korvantacore.fleet_model import K8sCloudNode, K8sRegion

    proc = make_process()
    for prop in ("my_k8s_worker", "my_k8s_region"):
        with pytest.raises(AssertionError, match="^Only Kubernetes Workers are supported$"):
            getattr(proc, prop)
    proc.foliodesk.node = bare(K8sCloudNode, region=object())
    assert proc.my_k8s_worker is proc.foliodesk.node
    with pytest.raises(AssertionError, match="^Only Kubernetes regions are supported$"):
        proc.my_k8s_region
    region = bare(K8sRegion)
    proc.foliodesk.node.region = region
    assert proc.my_k8s_region is region
    proc.foliodesk.node = None
    with pytest.raises(AssertionError, match=r"^FOLIO manager has no worker\?$"):
        proc.my_k8s_worker


def test_kubernetes_checks_skipped_without_assertions(run_py):
    ran = run_py(
        """
        from korvantacore.job_host import Process
        proc = Process(node="plain", worker=None)
        print(proc.my_k8s_worker)
        """,
        flags=("-O",),
    )
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines()[0] == "plain"


def test_engine_of_a_frame():
    from korvantacore.base_terms import KVTEng

    assert Process.get_eng(pd.DataFrame()) is KVTEng.PANDAS
    with pytest.raises(AttributeError, match="^DataFrame type list unknown"):
        Process.get_eng([])


def test_static_operations_on_the_class():
    assert Process._get_custom_function_code(test_engine_of_a_frame).startswith("def test_engine_of_a_frame")
    assert Process.get_file_path_in_caller_stack(__file__) == __file__


# ---------------------------------------------------------------- ending a process


def test_kill(loaded, worker, parent, process_log):
    assert worker.processes == {1: 4001}
    loaded.kill()
    assert loaded.alive is False and worker.processes == {} and parent.removed == [1]
    assert [r.getMessage() for r in process_log.at(logging.INFO)][-1] == "Killed worker process id: 1 (OS pid: 4001)"
    loaded.kill()
    assert process_log.records[-1].getMessage() == "Process is already dead" and parent.removed == [1]
    assert [c.name for c in worker.requests].count("KillProcess") == 1


def test_asynchronous_kill_logs_the_request(loaded, worker, parent, process_log):
    loaded.kill(kill_async=True)
    assert loaded.alive is False and parent.removed == [1]
    assert process_log.records[-1].getMessage() == "Requested kill of worker process id: 1 (OS pid: 4001)"
    worker.wait_until(lambda: worker.processes == {})


def test_kill_refused_by_the_worker(loaded, worker, parent, process_log):
    from fakes.worker import Reply

    worker.script("KillProcess", Reply(op_result="error", msg="busy", details="try later"))
    loaded.kill()
    assert loaded.alive is False and parent.removed == [1]
    assert process_log.at(logging.WARNING)[-1].getMessage() == (
        "Could not kill worker process id: 1. busy\nDetails: try later"
    )


def test_kill_that_raises(loaded, parent, process_log, monkeypatch):
    from korvantacore.endpoint_broker import endpoint_broker_glbl

    def fail(**kwargs):
        raise OSError("link down")

    monkeypatch.setattr(endpoint_broker_glbl, "kill_process", fail)
    loaded.kill()
    record = process_log.at(logging.WARNING)[-1]
    assert record.getMessage() == "Could not kill worker process id: 1" and record.exc_info[0] is OSError
    assert loaded.alive is False and parent.removed == [1]


def test_kill_without_a_socket_client(make_process, parent, process_log):
    proc = make_process()
    proc.alive = True
    proc.kill()
    assert process_log.messages(logging.WARNING) == ["Could not kill worker process id: -1. Have missing params"]
    assert proc.alive is False and parent.removed == [-1]


def test_kill_of_a_process_never_loaded(make_process, parent, process_log):
    make_process().kill()
    assert [r.getMessage() for r in process_log.records] == ["Process is already dead"] and parent.removed == []


def test_with_block_kills_also_on_error(loaded, worker):
    with pytest.raises(KeyError, match="boom"):
        with loaded as proc:
            assert proc is loaded
            raise KeyError("boom")
    assert loaded.alive is False and worker.processes == {}


def test_finaliser_of_a_dead_process(make_process, process_log):
    import gc

    proc = make_process()
    proc.kill()
    process_log.records.clear()
    proc.__del__()
    assert [r.getMessage() for r in process_log.records] == ["Process is already dead"]
    del proc
    gc.collect()


def test_failed_construction_propagates(node, parent, monkeypatch):
    from korvantacore import job_host

    def refuse(**kwargs):
        raise RuntimeError("no manager")

    monkeypatch.setattr(job_host, "WorksheetManager", refuse)
    with pytest.raises(RuntimeError, match="no manager"):
        Process(node=node, worker=parent)


def test_load_order(run_py):
    """Neither the workers' module nor the snippets' module is loaded for the process module itself."""
    ran = run_py(
        """
        import sys
        for name in ("base_terms", "endpoint_broker", "fleet_model", "folio", "foliodesk", "socket_frames",
                     "steps", "trace_hub"):
            __import__("korvantacore." + name)
        before = set(sys.modules)
        import korvantacore.job_host
        print(sorted(set(sys.modules) - before), "korvantacore.pod_control" in sys.modules)
        """
    )
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines()[0] == "['korvantacore.job_host'] False"


def test_worker_load_and_kill(node, on_worker, worker):
    """The road through a Worker: its load makes a live process, and killing it drops it from the list."""
    from korvantacore.pod_control import Worker

    parent = Worker(None)
    parent._node = node
    proc = parent.load(on_worker)
    assert isinstance(proc, Process) and proc.worker is parent and proc.alive
    assert list(parent.proc_list) == [proc]
    parent.kill_proc(proc.proc_id)
    assert proc.alive is False and list(parent.proc_list) == [] and worker.processes == {}
