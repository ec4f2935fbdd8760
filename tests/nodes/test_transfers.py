"""File transfers: each on a process of its own, killed afterwards, also when the transfer fails."""
import decimal
import os

import pytest

from fakes.worker import NEVER, Reply
from korvantacore.socket_caller import WebSocketClient

NO_WORKER = "^If no socket_caller is provided Worker must be provided$"
STOP = b'{"STOP_MULTI_PART_APP_TO_NODE": true}'


def names(worker):
    return [(ctx.name, ctx.path.rsplit("/", 2)[-2]) for ctx in worker.requests if ctx.name != "GetSystemStat"]


def stop_sent(worker):
    return any(f.payload.endswith(STOP + b"<)(>") for f in worker.sent("in"))


@pytest.fixture
def node(node_of, worker):
    n = node_of()
    worker.requests.clear()
    return n


def test_upload_on_a_process_of_its_own(broker, node, worker, threads, tmp_path, monkeypatch):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a.csv").write_bytes(b"1,2\n")
    # The stop and the kill go out on two connections, so the order the client
    # sends them in is taken here, not from the order the worker receives them.
    sent = []
    stop, kill = WebSocketClient.api_stop_multipart_app_to_node, broker._kill_process_sync
    monkeypatch.setattr(WebSocketClient, "api_stop_multipart_app_to_node",
                        lambda self: (stop(self), sent.append("stop"))[0])
    monkeypatch.setattr(broker, "_kill_process_sync", lambda *args, **kw: (sent.append("kill"), kill(*args, **kw))[1])
    given = broker.api_get_socket_caller(node, 77)
    broker.upload_files([str(tmp_path / "data" / "a.csv")], "/work", str(tmp_path), socket_caller=given)
    assert worker.files["/work/data/a.csv"].data == b"1,2\n"  # read back before the call returned
    threads.join()
    worker.wait_stream_end(1)  # the stop marker may be handled after the stored file was read back
    assert names(worker).count(("CreateProcess", "w0")) == 2  # the process, and the pool's refill
    # The worker's file status: before the upload (unchanged files), then until the files are stored.
    done = [n for n in names(worker) if n[0] != "CreateProcess"]
    assert done[:2] == [("GetFileStatus", "w1"), ("UploadFiles", "w1")] and done[-1] == ("KillProcess", "w1")
    assert set(done[2:-1]) == {("GetFileStatus", "w1")}
    assert given.webs is None and sorted(worker.processes) == [2]  # the refill's process stays for the next caller
    assert sent == ["stop", "kill"] and stop_sent(worker)


def test_download_on_a_process_of_its_own(broker, node, worker, threads, tmp_path):
    worker.put("/work/b.csv", b"x,y\n")
    broker.download_files(["/work/b.csv"], str(tmp_path), "/work", node=node)
    threads.join()
    assert (tmp_path / "b.csv").read_bytes() == b"x,y\n" and not stop_sent(worker)
    assert [n for n in names(worker) if n[0] != "CreateProcess"] == [
        ("GetFileStatus", "w1"), ("DownloadFiles", "w1"), ("KillProcess", "w1")]


@pytest.fixture
def folder(tmp_path):
    """A folder of two files, one in a sub-folder."""
    (tmp_path / "up" / "sub").mkdir(parents=True)
    (tmp_path / "up" / "a.csv").write_bytes(b"1,2\n")
    (tmp_path / "up" / "sub" / "big.bin").write_bytes(bytes(range(256)) * 900)
    return tmp_path / "up"


def test_upload_returns_once_a_late_worker_has_stored_it(broker, node, worker, threads, folder):
    worker.store_lag = 0.4
    broker.upload_files([str(folder)], "/work", str(folder.parent), recursive=True, node=node)
    assert {p: len(f.data) for p, f in worker.files.items()} == {"/work/up/a.csv": 4, "/work/up/sub/big.bin": 230400}
    assert sum(1 for n in names(worker) if n[0] == "GetFileStatus") >= 3  # before, and until stored
    threads.join()
    assert ("KillProcess", "w1") in names(worker)


@pytest.mark.parametrize("kept, reply, error, match", [
    # A file the worker never stores (or stores only in part) is named once the wait is over.
    (lambda path: not path.endswith("big.bin"), None, TimeoutError,
     r"^Uploaded files were not stored on the worker within 0.3 s: /work/up/sub/big.bin$"),
    (lambda path: True, Reply(op_result="error", msg="disk gone"), SystemError,
     r"^Could not read back the uploaded files. disk gone$"),
])
def test_upload_not_stored_fails_and_kills_its_process(broker, node, worker, threads, folder, monkeypatch,
                                                       kept, reply, error, match):
    worker.store_lag = 0
    monkeypatch.setattr(WebSocketClient, "_store_wait_sec", 0.3)
    store = type(worker)._store_part
    monkeypatch.setattr(type(worker), "_store_part",
                        lambda self, body, footer: store(self, body, footer) if kept(footer["NODE_PATH"]) else None)
    if reply is not None:
        worker.script("GetFileStatus", worker.handlers["GetFileStatus"], reply)
    with pytest.raises(error, match=match):
        broker.upload_files([str(folder)], "/work", str(folder.parent), recursive=True, node=node)
    threads.join()
    assert names(worker)[-1] == ("KillProcess", "w1") and 1 not in worker.processes


ROUTES = ["manager", "handler"]


def upload_by(route, broker, node, folder, then=lambda: None, client=None):
    """Uploads `folder` to /work/up through the worker API manager, or through a local-to-worker
    transfer handler (the road of Worker.upload_files) on `client` (a new one by default).
    `then()` runs after the worker has been asked what it holds already, before anything is sent."""
    from korvantacore.copy_routes import LocalToWorkerFileTransferHandler

    if route == "manager":
        then()
        broker.upload_files([str(folder)], "/work", str(folder.parent), recursive=True, skip_unmodified_files=False,
                            node=node)
        return
    client = client or broker.api_get_socket_caller(node, 77)
    h = LocalToWorkerFileTransferHandler(client, [str(folder)], "/work", None, str(folder.parent))
    assert h.load_source_file_status().success and h.load_target_file_status().success
    then()
    h.transfer()


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("step, rounding", [(1, decimal.ROUND_FLOOR), (1, decimal.ROUND_HALF_UP),
                                            (0.001, decimal.ROUND_FLOOR), (2, decimal.ROUND_FLOOR),
                                            (2, decimal.ROUND_CEILING)])
def test_upload_found_at_the_workers_time_precision(broker, node, worker, threads, folder, route, step, rounding):
    """A worker that keeps file times in 2-second steps (FAT), whole seconds or milliseconds
    reports them so: the upload is found stored all the same."""
    os.utime(folder / "a.csv", (1_650_000_000.7, 1_650_000_000.7))
    os.utime(folder / "sub" / "big.bin", (1_650_000_000.123456, 1_650_000_000.123456))
    worker.time_step, worker.time_rounding = step, rounding
    upload_by(route, broker, node, folder)
    assert {p: len(f.data) for p, f in worker.files.items()} == {"/work/up/a.csv": 4, "/work/up/sub/big.bin": 230400}
    threads.join()


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("apart", [2, -2, 3])
def test_upload_at_another_time_is_not_found_stored(broker, node, worker, threads, folder, monkeypatch, route, apart):
    """A time without decimals 2 s or more away from the one sent is another file's, whatever its size."""
    os.utime(folder / "a.csv", (1_650_000_000, 1_650_000_000))
    os.utime(folder / "sub" / "big.bin", (1_650_000_001, 1_650_000_001))
    monkeypatch.setattr(WebSocketClient, "_store_wait_sec", 0.3)
    monkeypatch.setattr(type(worker), "_reported_time", lambda self, mtime: int(mtime) + apart if mtime > 0 else mtime)
    with pytest.raises(TimeoutError, match=r"^Uploaded files were not stored on the worker within 0.3 s: "
                                           r"/work/up/a.csv, /work/up/sub/big.bin$"):
        upload_by(route, broker, node, folder)
    threads.join()


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("delay", [NEVER, 3.0], ids=["never", "slow"])
def test_read_back_ends_within_its_bound(broker, node, worker, threads, folder, monkeypatch, route, delay):
    """A worker that never answers a status read, or answers only after the bound, ends the wait
    at the bound with the files it has not shown; a late answer reaches no later request."""
    from korvantacore.wire_types import GetFileStatusRequest

    monkeypatch.setattr(WebSocketClient, "_store_wait_sec", 0.3)
    client = broker.api_get_socket_caller(node, 77)
    with pytest.raises(TimeoutError, match=r"^Uploaded files were not stored on the worker within 0.3 s \(the worker "
                                           r"answered no file status read in time\): "
                                           r"/work/up/a.csv, /work/up/sub/big.bin$"):
        upload_by(route, broker, node, folder, then=lambda: setattr(worker, "status_delay", delay), client=client)
    threads.join()
    if route == "manager":
        assert names(worker)[-1] == ("KillProcess", "w1") and 1 not in worker.processes
        return
    worker.status_delay = None
    worker.wait_stream_end()  # the worker may store the files after the stream has ended
    answer = client.api_get_response(GetFileStatusRequest(node_path_list=["/work/up/a.csv"]), reconnect=False)
    assert [(f.file_path, f.file_size) for f in answer.file_status_list] == [("/work/up/a.csv", 4)]


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_a_failed_transfer_still_kills_its_process(broker, node, worker, threads, tmp_path, direction):
    (tmp_path / "a.csv").write_bytes(b"1")
    if direction == "upload":
        worker.script("UploadFiles", Reply(op_result="error", msg="disk full"))
        with pytest.raises(AssertionError):
            broker.upload_files([str(tmp_path / "a.csv")], "/work", node=node)
    else:
        worker.put("/work/b.csv", b"x")
        worker.script("DownloadFiles", Reply(op_result="error", msg="nope"))
        with pytest.raises(SystemError, match="^Cloud not download files. nope$"):
            broker.download_files(["/work/b.csv"], str(tmp_path), node=node)
    kills = [t for t in threads.started if t.name.endswith("(_kill_process_sync)")]
    assert len(kills) == 1  # started before the error reached us
    threads.join()
    assert ("KillProcess", "w1") in names(worker) and 1 not in worker.processes


@pytest.mark.parametrize("direction, message", [
    ("upload", "^Could not create process for upload operation$"),
    ("download", "^Could not create process for download operation$"),
])
def test_failed_process_creation(broker, node, worker, threads, direction, message):
    worker.script("CreateProcess", Reply(op_result="error", msg="full"), Reply(op_result="error", msg="full"))
    with pytest.raises(RuntimeError, match=message):
        if direction == "upload":
            broker.upload_files(["/a"], "/work", node=node)
        else:
            broker.download_files(["/a"], "/tmp", node=node)
    threads.join()
    assert not any(n[0] == "KillProcess" for n in names(worker))


@pytest.mark.parametrize("call, error, match", [
    (lambda b: b.upload_files(["/a"], "/work"), AssertionError, NO_WORKER),
    (lambda b: b.download_files(["/a"], "/tmp"), AssertionError, NO_WORKER),
    (lambda b: b.upload_files("/a", "/work"), TypeError, "client_path_list"),
    (lambda b: b.upload_files(["/a"], None), TypeError, "node_path"),
    (lambda b: b.upload_files(["/a"], "/w", client_path_to_cut=1), TypeError, "client_path_to_cut"),
    (lambda b: b.download_files(("/a",), "/tmp"), TypeError, "node_path_list"),
    (lambda b: b.download_files(["/a"], 3), TypeError, "client_dir_path"),
    (lambda b: b.download_files(["/a"], "/tmp", node_path_to_cut=b"/"), TypeError, "node_path_to_cut"),
])
def test_refused_before_any_process(broker, worker, threads, call, error, match):
    with pytest.raises(error, match=match):
        call(broker)
    assert worker.requests == [] and threads.started == []


def test_defaults_passed_on(broker, node, threads, monkeypatch):
    seen = []
    monkeypatch.setattr(WebSocketClient, "api_upload_files", lambda self, *args: seen.append(("up", args)))
    monkeypatch.setattr(WebSocketClient, "api_stop_multipart_app_to_node", lambda self: seen.append(("stop",)))
    monkeypatch.setattr(WebSocketClient, "api_download_files", lambda self, *args: seen.append(("down", args)))
    broker.upload_files(["/a"], "/work", node=node)
    broker.download_files(["/b"], "/tmp", node=node)
    threads.join()
    assert seen == [("up", (["/a"], "/work", None, False, True)), ("stop",),
                    ("down", (["/b"], "/tmp", None, False, True))]
