"""Download of worker files into a local folder over a worker-to-app stream."""
import os

import pytest

from transfer_support import MiB, run
from fakes.worker import Reply
from korvantacore.copy_routes import NodeToLocalFileTransferHandler


def tree(root):
    return {str(p.relative_to(root)): (p.read_bytes(), p.stat().st_mtime) for p in root.rglob("*") if p.is_file()}


def test_download(worker, client, tmp_path, progress, core_log):
    sizes = {"exact.bin": 2 * MiB, "plus.bin": MiB + 1, "empty.bin": 0, "sub/deeper/x.csv": 5}
    for name, size in sizes.items():
        worker.put(f"/home/u/data/{name}", bytes([len(name)]) * size, mtime=1_700_000_000.25)
    target = tmp_path / "dl"
    h = run(NodeToLocalFileTransferHandler(client, ["/home/u/data"], str(target), progress, "/home/u"))

    got = tree(target)
    # An empty file has no part to carry it: it does not arrive, and the rest still does.
    assert set(got) == {"data/exact.bin", "data/plus.bin", "data/sub/deeper/x.csv"}
    for name in ("exact.bin", "plus.bin", "sub/deeper/x.csv"):
        assert got[f"data/{name}"] == (bytes([len(name)]) * sizes[name], 1_700_000_000.25)
    assert progress == [("/home/u/data/exact.bin", MiB), ("/home/u/data/exact.bin", MiB),
                        ("/home/u/data/plus.bin", MiB), ("/home/u/data/plus.bin", 1),
                        ("/home/u/data/sub/deeper/x.csv", 5)]
    request = worker.requests[-1].request
    assert (request["node_path_list"], request["recursive"]) == (list(worker.files), True)
    assert ("DEBUG", f"Saved file {target}/data/plus.bin file op: ab") in core_log

    # A second run finds the local copies unchanged and asks only for the missing empty file.
    run(NodeToLocalFileTransferHandler(client, ["/home/u/data"], str(target), None, "/home/u"))
    assert worker.requests[-1].request["node_path_list"] == ["/home/u/data/empty.bin"]

    # A local copy whose time differs is fetched again; without skipping everything is.
    os.utime(target / "data" / "plus.bin", (5, 5))
    run(NodeToLocalFileTransferHandler(client, ["/home/u/data"], str(target), None, "/home/u"))
    assert worker.requests[-1].request["node_path_list"] == ["/home/u/data/plus.bin", "/home/u/data/empty.bin"]
    h = NodeToLocalFileTransferHandler(client, ["/home/u/data", "/x"], str(target), None, "/home/u",
                                       skip_unmodified_files=False, max_files_count=0)
    h.transfer()
    assert worker.requests[-1].request["node_path_list"] == ["/home/u/data", "/x"]


def test_local_path_and_skip_rules(worker, client, tmp_path, core_log):
    from korvantacore.wire_types import FileStatus

    h = NodeToLocalFileTransferHandler(client, ["/data/a.csv"], str(tmp_path))
    assert h.target_path_list == [str(tmp_path / "data" / "a.csv")]
    local = str(tmp_path / "data" / "a.csv")
    h.source_file_status_list = [FileStatus(file_path="/data/a.csv", file_size=3, file_epoch=0.0)]
    for size, epoch, asked in [(3, 0.00005, False), (3, 0.0001, True), (2, 0.0, True)]:
        h.target_file_status_list = [FileStatus(file_path=local, file_size=size, file_epoch=epoch),
                                     FileStatus(file_path=local, file_size=3, file_epoch=0.0)]
        before = len(worker.requests)
        h.transfer()
        assert (len(worker.requests) > before) is asked
        assert (("DEBUG", "Have no files to download") in core_log) is not asked
        core_log.clear()


def stream(*parts):
    return [*parts, Reply(op_result="success", footer={"STOP_MULTI_PART_NODE_TO_APP": True})]


def part(body, path="/w/f.bin", **footer):
    return Reply(body=body, footer={"NODE_PATH": path, **footer})


def test_parts_are_saved_as_their_footers_say(worker, client, tmp_path, progress):
    (tmp_path / "f.bin").write_bytes(b"old and longer content")
    worker.script("DownloadFiles", stream(
        part(b"one", FILE_MODIFIED_EPOCH=1_600_000_000.0), part(b"two", FILE_CHUNK=True),
        part(b"3", FILE_CHUNK=True, FILE_MODIFIED_EPOCH=1_600_000_100.5),
        part(b"reset", "/w/g.bin", FILE_CHUNK=1), part(b"again", "/w/g.bin", FILE_CHUNK="true"),
        part(b"z", "/w/h.bin", FILE_MODIFIED_EPOCH=0), part(b"n", "/w/n.bin", FILE_MODIFIED_EPOCH=-4)))
    before = os.stat(tmp_path).st_mtime
    h = NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), progress, "/w", skip_unmodified_files=False)
    h.transfer()
    assert (tmp_path / "f.bin").read_bytes() == b"onetwo3"
    assert os.stat(tmp_path / "f.bin").st_mtime == 1_600_000_100.5
    assert (tmp_path / "g.bin").read_bytes() == b"again"
    assert all(os.stat(tmp_path / n).st_mtime >= before - 1 for n in ("g.bin", "h.bin", "n.bin"))
    assert progress[:3] == [("/w/f.bin", 3), ("/w/f.bin", 3), ("/w/f.bin", 1)]
    assert not client.multi_part_node_to_app


@pytest.mark.parametrize("node_path", ["/w//etc/passwd", "/w/../../escape.txt", "/w/a/../../../escape.txt"])
def test_paths_outside_the_target_are_refused(worker, client, tmp_path, node_path):
    target = tmp_path / "in" / "dl"
    target.mkdir(parents=True)
    worker.script("DownloadFiles", stream(part(b"ok", "/w/ok.txt"), part(b"evil", node_path)))
    h = NodeToLocalFileTransferHandler(client, ["/w"], str(target), None, "/w", skip_unmodified_files=False)
    with pytest.raises(PermissionError, match="outside the target folder"):
        h.transfer()
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["in", "in/dl", "in/dl/ok.txt"]
    assert not client.multi_part_node_to_app and not client.webs.connected


@pytest.mark.parametrize("parts, error, match", [
    ([Reply(op_result="error", msg="disk gone", footer={"STOP_MULTI_PART_NODE_TO_APP": True})],
     SystemError, "^Cloud not download files. disk gone$"),
    ([Reply(body=b"x", footer={"FILE_CHUNK": True}), Reply(op_result="success")], AssertionError, "^$"),
])
def test_failed_streams(worker, client, tmp_path, parts, error, match):
    worker.script("DownloadFiles", parts)
    h = NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), skip_unmodified_files=False)
    with pytest.raises(error, match=match):
        h.transfer()


def test_links_that_lead_out_of_the_target_are_refused(worker, client, tmp_path):
    target, outside = tmp_path / "dl", tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    (target / "out").symlink_to(outside, target_is_directory=True)
    worker.script("DownloadFiles", stream(part(b"ok", "/w/ok.txt"), part(b"evil", "/w/out/evil.txt")))
    h = NodeToLocalFileTransferHandler(client, ["/w"], str(target), None, "/w", skip_unmodified_files=False)
    with pytest.raises(PermissionError, match="outside the target folder"):
        h.transfer()
    assert (target / "ok.txt").read_bytes() == b"ok" and list(outside.iterdir()) == []


def test_relative_target_folder(worker, client, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    worker.script("DownloadFiles", stream(part(b"ok", "/w/sub/ok.txt")))
    NodeToLocalFileTransferHandler(client, ["/w"], "./", None, "/w", skip_unmodified_files=False).transfer()
    assert (tmp_path / "sub" / "ok.txt").read_bytes() == b"ok"
