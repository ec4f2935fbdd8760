"""Chunked uploads of local files to a worker's disk and to object storage."""
import logging
import os

import pytest

from transfer_support import MiB, run
from fakes.worker import Reply
from korvantacore.copy_routes import (LocalToCloudFileTransferHandler, LocalToWorkerFileTransferHandler,
                                      UploadFileTransferHandler)
from korvantacore.wire_base import LocalFileConnConf

rule = UploadFileTransferHandler._generate_path_for_target


def write(path, data, mtime=1_650_000_000.123456):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))
    return str(path)


@pytest.mark.parametrize("folder, source, cut, expected", [
    ("/srv/in", "/work/u/docs/q1 report.csv", "/work/u", "/srv/in/docs/q1_report.csv"),
    ("/srv/in/", "/docs/a.csv", None, "/srv/in/docs/a.csv"),
    ("/srv/in", "/docs/a.csv", "/docs/", "/srv/in/a.csv"),
    ("/srv/in", "C:\\Data\\sales\\a.csv", "C:\\Data", "/srv/in/sales/a.csv"),
    ("/srv/in", "C:\\Data\\sales\\a.csv", None, "/srv/in/C/Data/sales/a.csv"),
    ("/srv/in", "/x/data/y/data/a.csv", "data", "/srv/in/x/y/data/a.csv"),
    ("/srv/my in", "/a.csv", "", "/srv/my_in/a.csv"),
    ("/home/ubuntu/data", "/sheet.dat", "/", "/home/ubuntu/data/sheet.dat"),
    ("exports/2024", "/work/u/a.csv", "/work/u", "exports/2024/a.csv"),
    ("", "/a.csv", None, "/a.csv"),
])
def test_target_path_rule(folder, source, cut, expected):
    assert rule(folder, source, cut) == expected


def test_upload_to_worker(worker, client, tmp_path, progress, core_log):
    src = tmp_path / "work"
    a = write(src / "a.csv", b"a" * (MiB + 1))
    write(src / "sub" / "b.bin", b"b" * MiB, mtime=1_600_000_000.5)
    empty = write(src / "sub" / "empty.txt", b"", mtime=1_600_000_001.0)
    h = run(LocalToWorkerFileTransferHandler(client, [str(src)], "/data/in", progress, str(src)), worker)

    [upload] = [r for r in worker.requests if r.name == "UploadFiles"]
    assert set(upload.request) == {"meta"}
    assert worker.requests[-1].name == "GetFileStatus"  # what was sent, read back once stored
    assert {p: (len(f.data), f.mtime) for p, f in worker.files.items()} == {
        "/data/in/a.csv": (MiB + 1, 1_650_000_000.123456), "/data/in/sub/b.bin": (MiB, 1_600_000_000.5),
        "/data/in/sub/empty.txt": (0, 1_600_000_001.0)}
    assert worker.files["/data/in/a.csv"].data == b"a" * (MiB + 1)
    footers = [p.footer for p in worker.parts]
    assert footers[0] == {"NODE_PATH": "/data/in/a.csv", "FILE_MODIFIED_EPOCH": 1_650_000_000.123456,
                          "COMPRESSION": "lz4"}
    assert footers[1]["FILE_CHUNK"] is True and len(worker.parts[1].body) == 1
    assert "FILE_CHUNK" not in footers[2]
    # An empty file is one empty part, so that it exists on the worker too.
    assert footers[3]["NODE_PATH"] == "/data/in/sub/empty.txt" and worker.parts[3].body == b""
    assert footers[4] == {"STOP_MULTI_PART_APP_TO_NODE": True}
    assert progress == [(a, MiB), (a, 1), (str(src / "sub" / "b.bin"), MiB), (empty, 0)]
    assert ("DEBUG", f"Sent file: {src / 'sub' / 'empty.txt'}") in core_log
    assert not client.multi_part_app_to_node and not client.webs.connected

    # Unchanged files are not sent again; another time is a change.
    worker.parts.clear()
    run(LocalToWorkerFileTransferHandler(client, [str(src)], "/data/in", None, str(src)), worker)
    assert [p.footer for p in worker.parts] == [{"STOP_MULTI_PART_APP_TO_NODE": True}]
    assert ("DEBUG", f"File not changed, will not be sent. {a}") in core_log
    worker.files["/data/in/a.csv"].mtime += 0.001
    worker.parts.clear()
    run(LocalToWorkerFileTransferHandler(client, [str(src)], "/data/in", None, str(src)), worker)
    assert {p.footer.get("NODE_PATH") for p in worker.parts} == {"/data/in/a.csv", None}


def test_skip_rule_bounds(worker, client, tmp_path):
    from korvantacore.wire_types import FileStatus

    path = write(tmp_path / "f", b"xyz", mtime=0)
    h = LocalToWorkerFileTransferHandler(client, [path], "/t", source_path_to_cut=str(tmp_path))
    h.load_source_file_status()
    cases = [(3, 0.00005, False), (3, 0.0001, True), (4, 0.0, True)]
    for size, epoch, sent in cases:
        worker.parts.clear()
        h.target_file_status_list = [FileStatus(file_path="/t/f", file_size=size, file_epoch=epoch),
                                     FileStatus(file_path="/t/f", file_size=3, file_epoch=0.0)]
        h.transfer()
        worker.wait_stream_end()
        assert (len(worker.parts) == 2) is sent, (size, epoch)
    h.skip_unmodified_files, h.target_file_status_list = False, None
    worker.parts.clear()
    h.transfer()
    worker.wait_stream_end()
    assert len(worker.parts) == 2


def test_home_folder_paths(worker, client, tmp_path, monkeypatch, progress):
    monkeypatch.setenv("HOME", str(tmp_path))
    write(tmp_path / "data" / "a.csv", b"abc")
    h = LocalToWorkerFileTransferHandler(client, [], "/t", progress)
    client.api_start_multipart_app_to_node(h.create_api_request())
    h._send_file_in_chunks("~/data/a.csv", "/t/a.csv", None)
    assert progress == [(str(tmp_path / "data" / "a.csv"), 3)]
    worker.wait_until(lambda: len(worker.parts) == 1)
    assert worker.parts[0].footer == {"NODE_PATH": "/t/a.csv"}
    with pytest.raises(TypeError, match="'modified_epoch'"):
        h._send_file_in_chunks("~/data/a.csv", "/t/a.csv", 5)


@pytest.mark.parametrize("failure", ["refused", "file gone", "callback"])
def test_failed_upload_leaves_no_stream(worker, client, tmp_path, failure):
    a = write(tmp_path / "a", b"a" * 10)
    b = write(tmp_path / "b", b"b" * 10)

    def callback(path, length):
        if failure == "callback" and path == b:
            raise RuntimeError("stop")

    h = LocalToWorkerFileTransferHandler(client, [a, b], "/t", callback, str(tmp_path))
    h.load_source_file_status()
    h.load_target_file_status()
    if failure == "refused":
        worker.script("UploadFiles", Reply(op_result="error", msg="disk full"))
    if failure == "file gone":
        os.remove(b)
    with pytest.raises({"refused": AssertionError, "file gone": FileNotFoundError, "callback": RuntimeError}[failure]):
        h.transfer()
    assert not client.multi_part_app_to_node and not client.webs.connected
    if failure != "refused":
        worker.wait_stream_end()
        assert bytes(worker.files["/t/a"].data) == b"a" * 10
    else:
        assert worker.parts == [] and worker.files == {}


def test_upload_to_object_storage(worker, client, storage, tmp_path, progress):
    src = tmp_path / "work" / "u"
    a = write(src / "a.csv", b"x" * (2 * MiB))
    write(src / "n" / "b.csv", b"b", mtime=1_600_000_000.0)
    conf = storage.conf()
    h = run(LocalToCloudFileTransferHandler(client, conf, [str(src)], "exports/2024", progress, str(src)), worker)
    request = worker.requests[-1]
    assert request.name == "UploadFilesToCloud" and request.request["conn_conf"]["s3_bucket"] == "data"
    assert {p.footer.get("CLOUD_PATH") for p in worker.parts} == {"exports/2024/a.csv", "exports/2024/n/b.csv", None}
    assert storage.keys() == ["exports/2024/a.csv", "exports/2024/n/b.csv"]
    assert storage.get("exports/2024/a.csv") == b"x" * (2 * MiB)
    assert progress == [(a, MiB), (a, MiB), (str(src / "n" / "b.csv"), 1)]
    assert h.target_file_status_list == []

    worker.parts.clear()
    h = run(LocalToCloudFileTransferHandler(client, conf, [str(src)], "exports/2024", None, str(src)), worker)
    assert [s.file_path for s in h.target_file_status_list] == ["exports/2024/a.csv", "exports/2024/n/b.csv"]
    assert [p.footer for p in worker.parts] == [{"STOP_MULTI_PART_APP_TO_NODE": True}]


def test_upload_to_storage_needs_an_s3_configuration(worker, client, tmp_path):
    path = write(tmp_path / "a", b"a")
    h = LocalToCloudFileTransferHandler(client, LocalFileConnConf(), [path], "t", source_path_to_cut=str(tmp_path))
    h.load_source_file_status()
    h.target_file_status_list = []
    with pytest.raises(AssertionError):
        h.transfer()
    assert not any(r.name == "UploadFilesToCloud" for r in worker.requests)


def test_secret_key_stays_out_of_records_and_logs(worker, client, storage, tmp_path, caplog):
    from korvantacore.wire_types import UploadFilesToCloudRequest

    secret = "s3cr3t-Value-42"
    conf = storage.conf(secret=secret)
    request = UploadFilesToCloudRequest(conn_conf=conf)
    for shown in (repr(conf), str(conf), f"{conf}", repr(request), str(request)):
        assert secret not in shown and "aws_secret_access_key='***'" in shown
    assert secret in request.model_dump_json()  # the worker needs it to reach the storage

    path = write(tmp_path / "a.csv", b"abc")
    caplog.set_level(logging.DEBUG)
    worker.script("UploadFilesToCloud", Reply(op_result="error", msg="denied"))
    h = LocalToCloudFileTransferHandler(client, conf, [path], "t", None, str(tmp_path))
    h.load_source_file_status()
    h.load_target_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    run(LocalToCloudFileTransferHandler(client, conf, [path], "t", None, str(tmp_path)), worker)
    assert storage.get("t/a.csv") == b"abc"
    lines = [r.getMessage() for r in caplog.records]
    assert lines and not any(secret in line for line in lines)
