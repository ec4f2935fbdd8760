"""Multi-part streams, path conversions, chunked upload and download."""
import os

import pytest

from fakes.worker import Reply
from korvantacore import toolbox
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import KVTRequest
from korvantacore.wire_types import UploadFilesRequest

MiB = 1024 * 1024
STOP = ')NO_BODY(<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>'


class StreamRequest(KVTRequest):
    pass


# ------------------------------------------------------------------ streams


def test_app_to_worker_stream(worker, client):
    assert client.api_start_multipart_app_to_node(UploadFilesRequest()).success
    assert worker.sent("in")[0].payload.endswith(b'<)(>{"START_MULTI_PART_APP_TO_NODE": true}<)(>')
    assert client.multi_part_app_to_node is True
    small, large = {"NODE_PATH": "/p"}, {"NODE_PATH": "/p"}
    client.api_send_multipart_app_to_node(b"x" * 10240, small)
    client.api_send_multipart_app_to_node(b"x" * 10241, large)
    client.api_send_multipart_app_to_node(b"abc")
    client.api_stop_multipart_app_to_node()
    frames = worker.wait_frames(5)[1:]
    assert frames[0].opcode == 2 and frames[0].payload == b"x" * 10240 + b'<)(>{"NODE_PATH": "/p"}<)(>'
    assert small == {"NODE_PATH": "/p"} and large == {"NODE_PATH": "/p", "COMPRESSION": "lz4"}
    assert frames[1].opcode == 2 and frames[1].payload.endswith(b'<)(>{"NODE_PATH": "/p", "COMPRESSION": "lz4"}<)(>')
    assert (frames[2].opcode, frames[2].payload) == (2, b"abc")
    assert (frames[3].opcode, frames[3].text) == (1, STOP) and len(STOP) == 54
    assert not client.webs.connected and client.multi_part_app_to_node is True
    assert [p.body for p in worker.parts[:3]] == [b"x" * 10240, b"x" * 10241, b"abc"]


def test_stop_without_stream_and_part_checks(worker, client):
    client.connect()
    client.api_stop_multipart_app_to_node()
    assert worker.wait_frames(1)[0].text == STOP
    with pytest.raises(TypeError, match="footer_dict"):
        client.api_send_multipart_app_to_node(b"x", type("D", (dict,), {})())
    with pytest.raises(AssertionError):
        WebSocketClient(client.node).api_send_multipart_app_to_node(b"x")


def test_start_reply_error_is_returned(worker, client):
    worker.script("UploadFiles", Reply(op_result="error", msg="disk full"))
    result = client.api_start_multipart_app_to_node(UploadFilesRequest())
    assert result.error and result.msg == "disk full"


def test_worker_to_app_stream(worker, client):
    worker.handlers["Stream"] = lambda ctx: [
        Reply(body="one", footer={"n": 1}),
        Reply(body=b"two" * 5000, op_result="warning", msg="w", custom={"seen": True}),
        Reply(body=b"three", compress=False),
        Reply(body=None, op_result="success", msg="done", footer={"STOP_MULTI_PART_NODE_TO_APP": True}),
    ]
    got = []
    client.multi_part_node_to_app_receive_handler = lambda m, r, f: got.append((m, r and r.status, f))
    client._local_dir_to_download_files = "/somewhere"
    assert client._api_primitive(StreamRequest(), start_multi_part_node_to_app=True)[1] == {"seen": True}
    assert worker.sent("in")[0].payload.endswith(b'<)(>{"START_MULTI_PART_NODE_TO_APP": true}<)(>')
    assert [g[0] for g in got] == ["one", b"two" * 5000, b"three"]
    assert [g[1] for g in got] == [None, "warning", None]
    assert got[0][2] == {"n": 1} and got[2][2] is None
    assert (client.multi_part_node_to_app, client.multi_part_node_to_app_receive_handler,
            client._local_dir_to_download_files) == (False, None, None)
    got.clear()
    client.multi_part_node_to_app_receive_handler = lambda m, r, f: got.append(m)
    result = client.api_start_multipart_node_to_app(StreamRequest())
    assert result.success and result.msg == "done" and len(got) == 3


def test_worker_to_app_stream_edges(worker, client):
    worker.handlers["Stream"] = lambda ctx: [Reply(body="part")]
    with pytest.raises(AssertionError, match="^Started multi_part_receive but not provided handler in init\\(\\)$"):
        client.api_start_multipart_node_to_app(StreamRequest())
    assert client.multi_part_node_to_app is True
    # an empty body without the stop key ends the exchange and leaves the stream open
    worker.handlers["Stream"] = lambda ctx: [Reply(body="p1"), Reply(body=None, op_result="success")]
    got = []
    client.multi_part_node_to_app_receive_handler = lambda m, r, f: got.append(m)
    assert client.api_start_multipart_node_to_app(StreamRequest()).success
    assert got == ["p1"] and client.multi_part_node_to_app is True
    worker.script("Stream", [Reply(body="p2"), Reply(body="", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    client.api_get_op_result(StreamRequest())  # the next exchange still routes parts to the handler
    assert got == ["p1", "p2"] and client.multi_part_node_to_app is False


# ------------------------------------------------------------------ paths


@pytest.mark.parametrize(
    "node_path, client_path, cut, expected",
    [
        ("/data/in", "C:\\work\\data\\a.csv", "C:\\work", "/data/in/data/a.csv"),
        ("/data/in", "C:\\work\\data\\a.csv", None, "/data/in/C/work/data/a.csv"),
        ("/data/in/", "/tmp/a.csv", None, "/data/in/tmp/a.csv"),
        ("/data/in", "/x/cut/y.csv", "cut", "/data/in/x/y.csv"),
        ("/data:in", "a.csv", "", "/data/in/a.csv"),
        ("/n", "a///b", None, "/n/a/b"),  # one pass leaves "//", the second joins it
    ],
)
def test_path_for_node(node_path, client_path, cut, expected):
    assert WebSocketClient._generate_path_for_node(node_path, client_path, cut) == expected


@pytest.mark.parametrize(
    "node_path, client_path, cut, windows, expected",
    [
        ("/data/out/r/a.csv", "/tmp/dl", "/data/out", False, "/tmp/dl/r/a.csv"),
        ("/data/out/r/a.csv", "/tmp/dl", None, False, "/tmp/dl/data/out/r/a.csv"),
        ("/elsewhere/a.csv", "/tmp/dl/", "/data/out", False, "/tmp/dl/elsewhere/a.csv"),
        ("//etc/x", "/tmp/dl", None, False, "/etc/x"),
        ("/data/out/r/a.csv", "/tmp/dl", "/data/out", True, "/tmp/dl/r\\a.csv"),
    ],
)
def test_path_for_local(monkeypatch, node_path, client_path, cut, windows, expected):
    monkeypatch.setattr(toolbox.OSHelper, "is_windows", staticmethod(lambda: windows))
    assert WebSocketClient._generate_path_for_local(node_path, client_path, cut) == expected


@pytest.mark.parametrize("args, param", [((1, "a"), "node_path"), (("a", None), "client_path"),
                                         (("a", "b", 3), "_to_cut")])
def test_path_argument_types(args, param):
    for fn in (WebSocketClient._generate_path_for_node, WebSocketClient._generate_path_for_local):
        with pytest.raises(TypeError, match=param):
            fn(*args)


# ------------------------------------------------------------------ upload


@pytest.fixture
def local_tree(tmp_path):
    root = tmp_path / "src"
    (root / "sub").mkdir(parents=True)
    files = {"two.bin": 2 * MiB, "one_plus.bin": MiB + 1, "empty.bin": 0, "sub/small.txt": 5}
    for rel, size in files.items():
        (root / rel).write_bytes(os.urandom(size))
        os.utime(root / rel, (1_600_000_000.25, 1_600_000_000.25))
    return root


def upload(client, root, **kw):
    worker = kw.pop("worker")
    streams = worker.streams_ended
    client.api_upload_files([str(root)], "/up", client_path_to_cut=str(root), recursive=True, **kw)
    client.api_stop_multipart_app_to_node()
    worker.wait_stream_end(streams + 1)  # the stream ends without an answer, and is stored after that


def test_upload_chunks(worker, client, local_tree, ws_log):
    upload(client, local_tree, worker=worker)
    parts = [p for p in worker.parts if p.footer and "NODE_PATH" in p.footer]
    by_file = {}
    for p in parts:
        by_file.setdefault(p.footer["NODE_PATH"], []).append(p)
    assert {k: [len(p.body) for p in v] for k, v in by_file.items()} == {
        "/up/two.bin": [MiB, MiB], "/up/one_plus.bin": [MiB, 1], "/up/empty.bin": [0], "/up/sub/small.txt": [5]}
    for ps in by_file.values():
        assert "FILE_CHUNK" not in ps[0].footer and all(p.footer["FILE_CHUNK"] is True for p in ps[1:])
        assert all(p.footer["FILE_MODIFIED_EPOCH"] == 1_600_000_000.25 for p in ps)
    for rel in ("two.bin", "one_plus.bin", "empty.bin", "sub/small.txt"):
        assert worker.files["/up/" + rel].data == (local_tree / rel).read_bytes()
    assert sorted(line for line in ws_log if line.startswith("Sent file: ")) == sorted(
        "Sent file: " + str(local_tree / rel) for rel in ("two.bin", "one_plus.bin", "empty.bin", "sub/small.txt"))
    assert f"Sending file {local_tree / 'two.bin'} " in ws_log
    assert f"Sending file {local_tree / 'two.bin'}  additional chunk" in ws_log
    assert client.multi_part_app_to_node is False


def test_upload_skips_unchanged_files(worker, client, local_tree, ws_log):
    upload(client, local_tree, worker=worker)
    sent_before = len(worker.parts)
    ws_log.clear()
    upload(client, local_tree, worker=worker)
    status = [r for r in worker.requests if r.name == "GetFileStatus"][-1]
    assert status.request["node_path_list"] == ["/up/"] and status.request["recursive"] is True
    assert len(worker.parts) == sent_before + 1  # the stop only
    assert sum(line.startswith("File not changed, will not be sent. ") for line in ws_log) == 4
    # another time or another size: sent again
    os.utime(local_tree / "sub/small.txt", (1_600_000_000.2502, 1_600_000_000.2502))
    os.utime(local_tree / "two.bin", (1_600_000_000.25005, 1_600_000_000.25005))  # within 0.0001 s: unchanged
    (local_tree / "empty.bin").write_bytes(b"now")
    os.utime(local_tree / "empty.bin", (1_600_000_000.25, 1_600_000_000.25))
    ws_log.clear()
    upload(client, local_tree, worker=worker)
    assert sorted(line for line in ws_log if line.startswith("Sent file: ")) == [
        "Sent file: " + str(local_tree / "empty.bin"), "Sent file: " + str(local_tree / "sub/small.txt")]


def test_upload_without_status_or_with_failed_status(worker, client, local_tree, ws_log):
    upload(client, local_tree, worker=worker, skip_unmodified_files=False)
    assert not any(r.name == "GetFileStatus" for r in worker.requests)
    worker.script("GetFileStatus", Reply(op_result="error", msg="no"))
    ws_log.clear()
    upload(client, local_tree, worker=worker)
    assert sum(line.startswith("Sent file: ") for line in ws_log) == 4


def test_upload_empty_list_and_errors(worker, client, tmp_path):
    client.api_upload_files([], "/up")
    assert worker.requests[-2].request["node_path_list"] == [] and worker.requests[-1].name == "UploadFiles"
    assert client.multi_part_app_to_node is False
    with pytest.raises(TypeError, match="modified_epoch"):
        client._send_file_in_chunks(str(tmp_path / "missing"), "/x", 5)
    with pytest.raises(TypeError, match="client_path_list"):
        client.api_upload_files((), "/up")
    worker.script("UploadFiles", Reply(op_result="error"))
    with pytest.raises(AssertionError):
        client.api_upload_files([], "/up")


# ------------------------------------------------------------------ stored uploads


@pytest.mark.parametrize("sent, reported, stored", [
    # No decimals: whole seconds or a 2-second step (FAT), so within 2 s
    # either way, never further.
    (1_650_000_000.7, 1_650_000_000, True),
    (1_650_000_000.7, 1_650_000_001, True),
    (1_650_000_000.99, 1_650_000_000.0, True),
    (1_650_000_000.7, 1_649_999_999, True),
    (1_650_000_000.0, 1_650_000_001, True),
    (1_650_000_000.7, 1_649_999_998, False),
    (1_650_000_000.0, 1_650_000_002, False),
    # Milliseconds and tenths, told apart exactly at a step's edge (in floats
    # .124 - .123 is a little less than 0.001).
    (1_650_000_000.123456, 1_650_000_000.123, True),
    (1_650_000_000.1239998, 1_650_000_000.123, True),
    (1_650_000_000.124, 1_650_000_000.123, False),
    (1_650_000_000.123456, 1_650_000_000.122, False),
    (1_650_000_000.76, 1_650_000_000.7, True),
    (1_650_000_000.76, 1_650_000_000.6, False),
    # Four decimals or more: unchanged within 0.0001 s, as everywhere else.
    (1_650_000_000.123456, 1_650_000_000.123456, True),
    (1_650_000_000.123456, 1_650_000_000.1234, True),
    (1_650_000_000.5, 1_650_000_000.5001, False),
    (1_650_000_000.123456, 1_650_000_000.12356, False),
])
def test_stored_times_compare_at_the_workers_precision(worker, client, monkeypatch, sent, reported, stored):
    from korvantacore.wire_types import FileStatus

    monkeypatch.setattr(WebSocketClient, "_store_wait_sec", 1.0)
    worker.put("/up/a.csv", b"abc", mtime=reported)
    wanted = [FileStatus(file_path="/up/a.csv", file_size=3, file_epoch=sent)]
    if stored:
        client._wait_until_stored(wanted)
    else:
        with pytest.raises(TimeoutError, match="^Uploaded files were not stored on the worker within 1.0 s: /up/a.csv$"):
            client._wait_until_stored(wanted)
    assert not client.webs.connected


# ------------------------------------------------------------------ download


@pytest.fixture
def worker_files(worker):
    worker.download_chunk_size = 4
    worker.put("/data/out/r/a.csv", b"0123456789", mtime=1_650_000_000.5)
    worker.put("/data/out/b.txt", b"bee", mtime=1_650_000_001.0)
    return worker


def download(client, dest, **kw):
    client.api_download_files(["/data/out"], str(dest), node_path_to_cut="/data/out", recursive=True, **kw)


def test_download_writes_parts_and_times(worker_files, client, tmp_path, ws_log):
    dest = tmp_path / "dl"
    download(client, dest)
    assert (dest / "r" / "a.csv").read_bytes() == b"0123456789"
    assert os.stat(dest / "r" / "a.csv").st_mtime == 1_650_000_000.5
    assert (dest / "b.txt").read_bytes() == b"bee"
    ops = [line.rsplit(" ", 1)[1] for line in ws_log if line.startswith("Saved file ")]
    assert ops == ["wb", "ab", "ab", "wb"]
    assert (client.multi_part_node_to_app, client._local_dir_to_download_files) == (False, None)
    requests = len(worker_files.requests)
    ws_log.clear()
    download(client, dest)  # everything unchanged
    assert "Have no files to download" in ws_log and len(worker_files.requests) == requests + 1
    os.utime(dest / "b.txt", (1_650_000_001.0002, 1_650_000_001.0002))
    os.utime(dest / "r" / "a.csv", (1_650_000_000.50005, 1_650_000_000.50005))  # within 0.0001 s
    download(client, dest)
    assert worker_files.requests[-1].request["node_path_list"] == ["/data/out/b.txt"]


def test_download_without_status(worker_files, client, tmp_path, ws_log):
    client.api_download_files([], str(tmp_path), skip_unmodified_files=False)
    assert ws_log[-1] == "Have no files to download" and worker_files.requests == []
    client.api_download_files([], str(tmp_path))
    assert ws_log[-1] == "Have no files to download" and worker_files.requests[-1].request["node_path_list"] == []
    worker_files.requests.clear()
    download(client, tmp_path / "dl", skip_unmodified_files=False)
    assert [r.name for r in worker_files.requests] == ["DownloadFiles"]
    assert worker_files.requests[0].request["node_path_list"] == ["/data/out"]


@pytest.mark.parametrize("worker_path, cut", [("//etc/evil", None), ("/data/out/../../evil", "/data/out"),
                                              ("/abs/evil", "/abs/evil")])
def test_download_refuses_paths_outside_the_folder(worker, client, tmp_path, worker_path, cut):
    worker.put(worker_path, b"x")
    dest = tmp_path / "a" / "dl"
    with pytest.raises(PermissionError, match="outside the download folder"):
        client.api_download_files([worker_path], str(dest), node_path_to_cut=cut, skip_unmodified_files=False)
    assert not (tmp_path / "evil").exists() and not os.path.exists("/etc/evil")


def test_download_failures(worker_files, client, tmp_path):
    worker_files.script("GetFileStatus", Reply(op_result="error", msg="no disk", details="gone"))
    with pytest.raises(SystemError, match="^Could not get the status of the files to download. no disk\nDetails: gone$"):
        download(client, tmp_path)
    worker_files.handlers["DownloadFiles"] = lambda ctx: [
        Reply(op_result="error", msg="broken", footer={"STOP_MULTI_PART_NODE_TO_APP": True})]
    with pytest.raises(SystemError, match="^Cloud not download files. broken$"):
        download(client, tmp_path)


def test_download_handler_rules(client, tmp_path):
    client._local_dir_to_download_files = str(tmp_path)
    handler = client._api_download_files_request_handler
    handler(b"old-content", None, {"NODE_PATH": "/f.bin", "FILE_MODIFIED_EPOCH": 1_000_000.0})
    assert os.stat(tmp_path / "f.bin").st_mtime == 1_000_000.0
    for chunk in (1, "yes", False):  # only the boolean true appends
        handler(b"new", None, {"NODE_PATH": "/f.bin", "FILE_CHUNK": chunk, "FILE_MODIFIED_EPOCH": 0})
        assert (tmp_path / "f.bin").read_bytes() == b"new"
    assert os.stat(tmp_path / "f.bin").st_mtime != 1_000_000.0
    handler(b"+", None, {"NODE_PATH": "/f.bin", "FILE_CHUNK": True})
    assert (tmp_path / "f.bin").read_bytes() == b"new+"
    with pytest.raises(AssertionError):
        handler(b"x", None, None)
    with pytest.raises(AssertionError):
        handler(b"x", None, {"OTHER": 1})
    with pytest.raises(TypeError, match="footer_dict"):
        handler(b"x", None, [1])
    with pytest.raises(TypeError):
        handler("text", None, {"NODE_PATH": "/g.bin"})


# ---------------------------------------------------------------- links and relative download folders


@pytest.fixture
def linked_dest(tmp_path):
    """A download folder holding a link to a folder outside it, and a dangling link that leads out."""
    dest, outside = tmp_path / "dl", tmp_path / "outside"
    dest.mkdir()
    outside.mkdir()
    (dest / "out").symlink_to(outside, target_is_directory=True)
    (dest / "dangling").symlink_to(tmp_path / "made-outside.txt")
    return dest


@pytest.mark.parametrize("node_path", ["/data/out/out/evil.txt", "/data/out/out/sub/evil.txt",
                                       "/data/out/dangling"])
def test_download_refuses_links_that_lead_out(worker, client, linked_dest, tmp_path, node_path):
    worker.put(node_path, b"x")
    with pytest.raises(PermissionError, match="outside the download folder"):
        client.api_download_files([node_path], str(linked_dest), node_path_to_cut="/data/out",
                                  skip_unmodified_files=False)
    assert list((tmp_path / "outside").iterdir()) == [] and not (tmp_path / "made-outside.txt").exists()


@pytest.mark.parametrize("folder", [".", "./", "dl/../dl", "./dl/"])
def test_download_into_a_relative_folder(worker, client, tmp_path, monkeypatch, folder):
    (tmp_path / "dl").mkdir()
    monkeypatch.chdir(tmp_path)
    worker.put("/data/out/sub/a.txt", b"a")
    client.api_download_files(["/data/out/sub/a.txt"], folder, node_path_to_cut="/data/out",
                              skip_unmodified_files=False)
    assert (tmp_path / folder / "sub" / "a.txt").read_bytes() == b"a"


def test_generated_worker_paths_stay_inside(client, linked_dest, tmp_path):
    """Worker paths made of names, dot segments, links and empty segments: each is written inside the
    download folder or refused; bounded in time."""
    import random
    import time

    (linked_dest / "inner").mkdir()
    (linked_dest / "up").symlink_to(linked_dest / "inner", target_is_directory=True)  # a link that stays inside
    client._local_dir_to_download_files = str(linked_dest)
    handler = client._api_download_files_request_handler
    rng, segments = random.Random(7), ["a", "b", "..", ".", "", "out", "dangling", "up", "inner", "x.txt"]
    root = os.path.realpath(linked_dest)
    deadline, written = time.monotonic() + 1, 0
    while time.monotonic() < deadline:
        node_path = "/" + "/".join(rng.choice(segments) for _ in range(rng.randint(1, 6))) + "/f.bin"
        try:
            handler(b"x", None, {"NODE_PATH": node_path})
            written += 1
        except PermissionError:
            continue
        except OSError:  # a file and a folder of one name, made by earlier paths
            continue
    assert written and list((tmp_path / "outside").iterdir()) == [] and not (tmp_path / "made-outside.txt").exists()
    for path in linked_dest.rglob("*"):
        assert os.path.realpath(path).startswith(root + os.sep) or path.is_symlink()
