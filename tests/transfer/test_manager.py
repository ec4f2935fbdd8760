"""The transfer manager (handler choice, states, worker processes) and its
factory of single-file transfers."""
import os

import pytest

import korvantacore.copy_routes as routes
from transfer_support import make_node
from fakes.worker import Reply
from korvantacore.base_terms import OPResult
from korvantacore.copy_director import (FileTransferDef, FileTransferManager, FileTransferManagerFactory,
                                        FileTransferStatus, FileTransferType)
from korvantacore.wire_base import LocalFileConnConf, S3ConnConf, WorkerFileConnConf

S = FileTransferStatus


def definition(kind, node, s3=None, **kw):
    local, worker = LocalFileConnConf(), WorkerFileConnConf()
    s3 = s3 or S3ConnConf()
    ends = {
        "LOCAL_TO_NODE": (local, None, worker, node), "NODE_TO_LOCAL": (worker, node, local, None),
        "LOCAL_TO_LOCAL": (local, None, local, None), "LOCAL_TO_CLOUD": (local, None, s3, node),
        "CLOUD_TO_CLOUD": (s3, node, s3, None), "CLOUD_TO_LOCAL": (s3, node, local, None),
        "NODE_TO_SAME_NODE": (worker, node, worker, node), "NODE_TO_CLOUD": (worker, node, s3, None),
    }[kind]
    return FileTransferDef(*ends, kw.pop("paths", ["/s/"]), kw.pop("target", "/t/"),
                           source_path_to_cut=kw.pop("cut", "/s/"), **kw)


@pytest.mark.parametrize("kind, cls, own", [
    ("LOCAL_TO_NODE", "LocalToWorkerFileTransferHandler", {}),
    ("NODE_TO_LOCAL", "NodeToLocalFileTransferHandler", {}),
    ("LOCAL_TO_LOCAL", "LocalToLocalFileTransferHandler", {}),
    ("LOCAL_TO_CLOUD", "LocalToCloudFileTransferHandler", {"target_conn_conf"}),
    ("CLOUD_TO_CLOUD", "CloudToCloudFileTransferHandler", {"source_conn_conf", "target_conn_conf"}),
    ("CLOUD_TO_LOCAL", "CloudToLocalFileTransferHandler", {"source_conn_conf", "target_conn_conf"}),
    ("NODE_TO_SAME_NODE", "WorkerToSameWorkerFileTransferHandler", {"source_conn_conf"}),
    ("NODE_TO_CLOUD", "NodeToCloudFileTransferHandler", {"target_conn_conf"}),
])
def test_handler_table(broker, node, storage, kind, cls, own, progress):
    d = definition(kind, node, storage.conf(), skip_unmodified_files=False, max_files_count=7)
    m = FileTransferManager(d, progress)
    assert (m.status, m.handler, broker.created) == (S.INITIAL, None, [])
    h = m._get_handler()
    assert type(h) is getattr(routes, cls)
    assert (h.source_path_list, h.target_dir_path, h.source_path_to_cut) == (["/s/"], "/t/", "/s/")
    assert (h.on_file_package_transferred, h.skip_unmodified_files, h.max_files_count) == (progress, False, 7)
    for name in own:
        assert getattr(h, name) is getattr(d, name)
    if kind == "LOCAL_TO_LOCAL":
        assert broker.created == [] and not hasattr(h, "socket_caller")
    else:
        assert [n for n, _ in broker.created] == [node] and h.socket_caller.process_id == 1


def test_handler_checks(broker, node, storage):
    other = make_node(node.port, "i-2")
    d = definition("NODE_TO_SAME_NODE", node)
    d.target_node = other
    with pytest.raises(AssertionError):
        FileTransferManager(d).get_ready()
    assert broker.created == []

    d = definition("CLOUD_TO_CLOUD", node, storage.conf())
    d.target_conn_conf = LocalFileConnConf()
    m = FileTransferManager(d)
    with pytest.raises(AssertionError):
        m.get_ready()
    # The client obtained before the check is not left with a live worker process.
    assert len(broker.created) == 1 and [k[1] for k in broker.killed] == [1]
    assert (m.status, m.handler) == (S.INITIAL, None)

    d = definition("LOCAL_TO_NODE", node)
    d.target_node = None
    with pytest.raises(AssertionError):
        FileTransferManager(d).get_ready()

    d.file_transfer_type = 99
    with pytest.raises(NotImplementedError, match=r"^File transfer type: 99 not supported\.$"):
        FileTransferManager(d).get_ready()


@pytest.mark.parametrize("reply, text", [
    ((None, 0, OPResult(error=True, msg="no capacity")), "no capacity"),
    ((None, 0, OPResult(success=True)), "Could not create connection. (socket_caller)"),
])
def test_broker_failures(broker, node, reply, text):
    broker.next_result = reply
    with pytest.raises(ConnectionError) as e:
        FileTransferManager(definition("NODE_TO_LOCAL", node)).get_ready()
    assert str(e.value) == text


class StubHandler:
    """A handler whose listings and transfer do what a test says."""

    def __init__(self, source=True, target=True, error=None):
        self.results = [OPResult(success=True, msg="src") if source else OPResult(error=True, msg="src failed"),
                        OPResult(success=True, msg="tgt") if target else OPResult(error=True, msg="tgt failed")]
        self.error, self.runs = error, 0

    def load_source_file_status(self):
        return self.results[0]

    def load_target_file_status(self):
        return self.results[1]

    def transfer(self):
        self.runs += 1
        if self.error:
            raise self.error
        return "ignored"


def managed(*handlers):
    m = FileTransferManager(definition("LOCAL_TO_LOCAL", None))
    queue = list(handlers)
    m._get_handler = lambda: queue.pop(0)
    return m


@pytest.mark.parametrize("failing, msg", [(dict(source=False), "src failed"), (dict(target=False), "tgt failed")])
def test_failed_preparation(failing, msg):
    stub = StubHandler(**failing)
    m = managed(stub, StubHandler(**failing))
    result = m.get_ready()
    assert (result.msg, m.status, m.handler) == (msg, S.INITIAL, stub)
    result = m.transfer()
    assert (result.error, result.msg, m.status) == (True, "Couldn't start transfer. FileTransfer is not ready.",
                                                    S.INITIAL)


def test_states(core_log):
    first, second, third = StubHandler(), StubHandler(error=RuntimeError("boom")), StubHandler(target=False)
    m = managed(first, second, third)
    assert m.get_ready().msg == "tgt" and m.status is S.READY
    result = m.transfer()
    assert (result.success, result.msg, m.status, first.runs) == (True, "Transfer finished successfully",
                                                                  S.FINISHED, 1)
    assert m.transfer().success and first.runs == 2  # the same handler, no new preparation

    m.get_ready()
    result = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR and result.error
    assert result.msg.startswith("Transfer stopped with error") and "RuntimeError occurred: boom" in result.msg
    assert "Traceback" in result.details
    assert ("ERROR", "Transfer stopped with error") in core_log
    m.transfer()
    assert second.runs == 2 and m.status is S.STOPPED_WITH_ERROR

    # A failed preparation after READY keeps the state and replaces the handler.
    m.status = S.READY
    assert m.get_ready().error and (m.status, m.handler) == (S.READY, third)


def test_preparation_that_raises_leaves_initial():
    m = FileTransferManager(definition("LOCAL_TO_LOCAL", None))

    def broken():
        raise OSError("disk")

    m._get_handler = broken
    with pytest.raises(OSError):
        m.transfer()
    assert (m.status, m.handler) == (S.INITIAL, None)


# ------------------------------------------------------------------ end to end


def test_worker_processes_end_with_the_transfer(broker, node, worker, tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_bytes(b"abc")
    d = definition("LOCAL_TO_NODE", node, paths=[str(tmp_path / "in")], target="/home/ubuntu/up",
                   cut=str(tmp_path))
    m = FileTransferManager(d)
    assert m.transfer().success and m.status is S.FINISHED
    worker.wait_stream_end()
    assert bytes(worker.files["/home/ubuntu/up/in/a.csv"].data) == b"abc"
    assert [(n, pid, kill_async) for n, pid, kill_async in broker.killed] == [(node, 1, True)]
    assert [s.file_path for s in m.handler.target_file_status_list] == ["/home/ubuntu/up/in"]

    # Running again obtains a new process for the same handler and ends it too.
    assert m.transfer().success
    assert [pid for _, pid in broker.created] == [1, 2] and [pid for _, pid, _ in broker.killed] == [1, 2]

    # A preparation that fails ends the process it obtained.
    worker.script("GetFileStatus", Reply(op_result="error", msg="x"))
    m = FileTransferManager(definition("NODE_TO_LOCAL", node, target=str(tmp_path / "dl")))
    assert m.transfer().msg == "Couldn't start transfer. FileTransfer is not ready."
    assert [pid for _, pid, _ in broker.killed] == [1, 2, 3]


def test_worker_failure_stops_the_transfer(broker, node, worker, storage):
    d = definition("NODE_TO_CLOUD", node, storage.conf(), paths=["/w/gone"], cut="/w")
    m = FileTransferManager(d)
    result = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR
    assert result.msg.startswith("Transfer stopped with error")
    assert "SystemError occurred: Could not upload files to object storage. No such file" in result.msg


# ------------------------------------------------------------------ factory


def test_factory_download(broker, node, worker, tmp_path):
    worker.put("/home/ubuntu/data/sheet.dat", b"sheet", mtime=1_700_000_000.5)
    m = FileTransferManagerFactory.create_download_from_worker_file_transfer_manager(
        "/home/ubuntu/data/sheet.dat", str(tmp_path / "sync"), node)
    d = m.file_transfer_def
    assert (d.file_transfer_type, d.source_path_list, d.source_path_to_cut, d.target_dir_path) == (
        FileTransferType.NODE_TO_LOCAL, ["/home/ubuntu/data/sheet.dat"], "/home/ubuntu/data", str(tmp_path / "sync"))
    assert (d.skip_unmodified_files, d.max_files_count, d.source_node, d.target_node) == (False, 10000, node, None)
    assert (m.status, m.handler, m.on_file_package_transferred) == (S.INITIAL, None, None)
    assert m.get_ready().success and m.transfer().success
    assert (tmp_path / "sync" / "sheet.dat").read_bytes() == b"sheet"
    assert os.stat(tmp_path / "sync" / "sheet.dat").st_mtime == 1_700_000_000.5


@pytest.mark.parametrize("local, expected_cut, expected", [
    ("out/sheet.dat", "out", "/home/ubuntu/data/sheet.dat"),
    ("sheet.dat", "", "/home/ubuntu/data/sheet.dat"),
])
def test_factory_upload(broker, node, worker, tmp_path, monkeypatch, local, expected_cut, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    (tmp_path / local).write_bytes(b"sheet")
    m = FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager(local, "/home/ubuntu/data", node)
    d = m.file_transfer_def
    assert (d.file_transfer_type, d.source_path_to_cut, d.source_node, d.target_node) == (
        FileTransferType.LOCAL_TO_NODE, expected_cut, None, node)
    assert m.get_ready().success and m.transfer().success
    worker.wait_stream_end()
    assert list(worker.files) == [expected]


def test_factory_root_file_and_argument_types(node):
    m = FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager("/sheet.dat", "/home/ubuntu/data",
                                                                                 node)
    assert m.file_transfer_def.source_path_to_cut == "/"
    assert routes.UploadFileTransferHandler._generate_path_for_target(
        "/home/ubuntu/data", "/sheet.dat", "/") == "/home/ubuntu/data/sheet.dat"
    with pytest.raises(TypeError, match="argument 'target_dir_path'"):
        FileTransferManagerFactory.create_download_from_worker_file_transfer_manager("/a", None, node)
