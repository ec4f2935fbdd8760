"""Transfers the worker carries out itself: upload to object storage, copy
between its own folders."""
import pytest

from fakes.worker import Reply
from korvantacore.copy_routes import NodeToCloudFileTransferHandler, WorkerToSameWorkerFileTransferHandler
from korvantacore.wire_base import LocalFileConnConf, WorkerFileConnConf
from transfer_support import run


@pytest.mark.parametrize("cls", [NodeToCloudFileTransferHandler, WorkerToSameWorkerFileTransferHandler])
@pytest.mark.parametrize("source, cut, folder, expected", [
    ("/home/ubuntu/data/a.csv", "/home/ubuntu/", "backup", "backup/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/home/ubuntu", "/home/ubuntu/backup", "/home/ubuntu/backup/data/a.csv"),
    ("x/in/x/a.csv", "x/", "t/", "t/in/a.csv"),
    ("/data/a.csv", "", "/t", "/t/data/a.csv"),
])
def test_target_paths(cls, source, cut, folder, expected):
    assert cls(None, None, [source], folder, source_path_to_cut=cut).target_path_list == [expected]


@pytest.mark.parametrize("cls", [NodeToCloudFileTransferHandler, WorkerToSameWorkerFileTransferHandler])
def test_a_cut_is_needed_for_source_paths(cls):
    with pytest.raises(AssertionError):
        cls(None, None, ["/a"], "/t")
    assert cls(None, None, [], "/t").target_path_list == []


def test_worker_uploads_to_storage(worker, client, storage, progress, core_log):
    worker.put("/home/u/data/a.csv", b"abc", mtime=1_700_000_000.5)
    worker.put("/home/u/data/sub/b.csv", b"bb")
    h = run(NodeToCloudFileTransferHandler(client, storage.conf(), ["/home/u/data"], "backup", progress,
                                           "/home/u/"))
    assert storage.keys() == ["backup/data/a.csv", "backup/data/sub/b.csv"] and storage.get("backup/data/a.csv") == b"abc"
    assert progress == [("/home/u/data/a.csv", 3), ("/home/u/data/sub/b.csv", 2)]
    request = worker.requests[-1].request
    assert (request["source_path_list"], request["target_dir_path"], request["source_path_to_cut"]) == (
        ["/home/u/data"], "backup", "/home/u/")
    assert "skip_unmodified_files" not in request
    assert ("DEBUG", "Success : True \n Msg : None") in core_log
    # The bucket listing sees the uploaded objects at the target paths.
    h.load_target_file_status()
    assert [s.file_path for s in h.target_file_status_list] == ["backup/data/a.csv", "backup/data/sub/b.csv"]


def test_worker_copies_between_its_folders(worker, client, progress):
    worker.put("/home/ubuntu/data/a.csv", b"abc", mtime=1_700_000_000.5)
    worker.put("/home/ubuntu/data/b.csv", b"b")
    h = run(WorkerToSameWorkerFileTransferHandler(client, WorkerFileConnConf(), ["/home/ubuntu/data"],
                                                  "/home/ubuntu/backup", progress, "/home/ubuntu"))
    assert worker.files["/home/ubuntu/backup/data/a.csv"].data == b"abc"
    assert progress == [("/home/ubuntu/data/a.csv", 3), ("/home/ubuntu/data/b.csv", 1)]
    # Present copies are requested again: the worker decides.
    count = len(worker.requests)
    run(WorkerToSameWorkerFileTransferHandler(client, WorkerFileConnConf(), ["/home/ubuntu/data"],
                                              "/home/ubuntu/backup", None, "/home/ubuntu", max_files_count=1))
    assert [r.name for r in worker.requests[count:]] == ["GetFileStatus", "GetFileStatus", "CopyFiles"]


@pytest.mark.parametrize("make, message", [
    (lambda c, s: NodeToCloudFileTransferHandler(c, s.conf(bucket="missing"), ["/w/a"], "t", None, "/w"),
     "Could not upload files to object storage. "),
    (lambda c, s: WorkerToSameWorkerFileTransferHandler(c, WorkerFileConnConf(), ["/w/none"], "/t", None, "/w"),
     "Could not copy files. No such file"),
])
def test_worker_failure_raises_with_its_message(worker, client, storage, progress, core_log, make, message):
    worker.put("/w/a", b"a")
    h = make(client, storage)
    h.on_file_package_transferred = progress
    h.load_source_file_status()
    with pytest.raises(SystemError, match=f"^{message}"):
        h.transfer()
    assert progress == []
    assert any(line.startswith("Success : False \n Msg : ") for _, line in core_log)


def test_worker_upload_needs_an_s3_target(worker, client):
    h = NodeToCloudFileTransferHandler(client, LocalFileConnConf(), ["/w/a"], "t", None, "/w")
    h.source_file_status_list = []
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.requests == []


def test_exchange_failure_raises(worker, client):
    worker.script("CopyFiles", Reply(op_result="error", msg="worker busy"))
    h = WorkerToSameWorkerFileTransferHandler(client, WorkerFileConnConf(), [], "/t")
    h.source_file_status_list = []
    with pytest.raises(SystemError, match="^Could not copy files. worker busy$"):
        h.transfer()
    assert worker.requests[-1].request["source_path_list"] == []
