"""File status loaders: local disk, worker, object storage through a worker."""
import os
from datetime import datetime, timezone

import pytest

from fakes.worker import Reply, response
from korvantacore.copy_routes import (CloudFileStatusLoader, FileStatusLoader, LocalFileStatusLoader,
                                      WorkerFileStatusLoader)
from korvantacore.wire_types import ObjectStorageMeta


def listed(pair):
    result, statuses = pair
    return result.success, [(s.file_path, s.file_size) for s in statuses]


class SubList(list):
    pass


@pytest.mark.parametrize("make", [LocalFileStatusLoader, lambda: WorkerFileStatusLoader(None),
                                  lambda: CloudFileStatusLoader(None, None)])
@pytest.mark.parametrize("bad", [("a",), None, SubList(["a"])])
def test_path_list_must_be_a_list(make, bad):
    with pytest.raises(TypeError, match="argument 'path_list' must be list, not") as e:
        make().load(bad)
    assert bool(getattr(e.value, "__notes__", None)) == isinstance(bad, list)


def test_base_loader_is_abstract():
    with pytest.raises(TypeError):
        FileStatusLoader()


# ------------------------------------------------------------------ local


def test_local_listing(tmp_path):
    (tmp_path / "d" / ".git").mkdir(parents=True)
    (tmp_path / "d" / ".git" / "config").write_text("x")
    for name, text in [("a.csv", "aa"), (".env", "e"), ("b.pyc", "b"), ("lib.so", "s")]:
        (tmp_path / "d" / name).write_text(text)
    for name in ["b", "a", "C"]:
        (tmp_path / "o" / name).mkdir(parents=True)
        (tmp_path / "o" / name / "f").write_text("1")
    f = tmp_path / "d" / "a.csv"
    os.utime(f, (1_600_000_000.25, 1_600_000_000.25))
    missing = str(tmp_path / "missing")

    assert listed(LocalFileStatusLoader().load([])) == (True, [])
    assert listed(LocalFileStatusLoader().load([str(tmp_path / "d")])) == (
        True, [(str(tmp_path / "d" / ".env"), 1), (str(f), 2)])
    # A missing path is one record of size -1; a folder and a file in it list the file twice.
    result, statuses = LocalFileStatusLoader().load([missing, str(f), str(tmp_path / "d")])
    assert [(s.file_path, s.file_size, s.file_epoch) for s in statuses][:2] == [
        (missing, -1, -1.0), (str(f), 2, 1_600_000_000.25)]
    assert [s.file_path for s in statuses].count(str(f)) == 2
    # Names sorted by code point at each level.
    assert [s.file_path[len(str(tmp_path)) + 3:] for s in LocalFileStatusLoader().load([str(tmp_path / "o")])[1]] == [
        "C/f", "a/f", "b/f"]


def test_local_hidden_folder_named_directly(tmp_path, monkeypatch):
    (tmp_path / ".cache").mkdir()
    (tmp_path / ".cache" / "x").write_text("1")
    (tmp_path / "y").write_text("1")
    monkeypatch.chdir(tmp_path)
    assert LocalFileStatusLoader().load([str(tmp_path / ".cache"), "."])[1] == []
    assert [s.file_path for s in LocalFileStatusLoader().load(["./"])[1]] == ["./y"]


# ------------------------------------------------------------------ worker


def test_worker_listing(worker, client):
    worker.put("/w/in/a.csv", b"abc", mtime=1_700_000_000.5)
    worker.put("/w/in/sub/b.csv", b"bb")
    result, statuses = WorkerFileStatusLoader(client).load(["/w/in", "/w/none"])
    assert result.success
    assert [(s.file_path, s.file_size, s.file_epoch) for s in statuses] == [
        ("/w/in/a.csv", 3, 1_700_000_000.5), ("/w/in/sub/b.csv", 2, 1_700_000_000.5), ("/w/none", -1, -1.0)]
    request = worker.requests[-1].request
    assert (request["node_path_list"], request["recursive"]) == (["/w/in", "/w/none"], True)
    assert client.webs.connected  # left open for the strategy

    WorkerFileStatusLoader(client).load([])
    assert worker.requests[-1].request["node_path_list"] == []


@pytest.mark.parametrize("reply, expected", [
    (Reply(op_result="error", msg="no disk"), (False, "no disk")),
    (Reply(body=response("GetFileStatus", file_status_list=None), op_result="success"), (True, None)),
])
def test_worker_listing_without_records(worker, client, reply, expected):
    worker.script("GetFileStatus", reply)
    result, statuses = WorkerFileStatusLoader(client).load(["/x"])
    assert (result.success, result.msg) == expected and statuses == []


# ------------------------------------------------------------------ object storage


def meta_reply(*meta):
    body = response("GetObjectStorageMeta", meta_list=[m.model_dump(mode="json") for m in meta])
    return Reply(body=body, op_result="success")


def test_cloud_listing_flattens_trees(worker, client, storage):
    stamp = datetime(2024, 5, 1, 12, 0, 0, 250000, tzinfo=timezone.utc)
    tree = ObjectStorageMeta(key="d", is_folder=True, children=[
        ObjectStorageMeta(key="d/x", size=3, last_modified=stamp),
        ObjectStorageMeta(key="d/e", is_folder=True, children=[ObjectStorageMeta(key="d/e/y", size=1)]),
        ObjectStorageMeta(key="d/empty", is_folder=True, children=[]),
        ObjectStorageMeta(key="d/unread", is_folder=True),
    ])
    worker.script("GetObjectStorageMeta", meta_reply(tree, ObjectStorageMeta()))
    conf = storage.conf()
    result, statuses = CloudFileStatusLoader(client, conf).load(["d"])
    assert result.success and result.msg is None
    assert [(s.file_path, s.file_size, s.file_epoch) for s in statuses] == [
        ("d/x", 3, stamp.timestamp()), ("d/e/y", 1, 0.0), ("?", 0, 0.0)]
    sent = worker.requests[-1].request
    assert (sent["prefix"], sent["conn_conf"]["aws_secret_access_key"]) == ("d", "SK")


def test_cloud_listing_stops_at_a_failed_prefix(worker, client, storage):
    worker.script("GetObjectStorageMeta", meta_reply(ObjectStorageMeta(key="p1/a", size=1)),
                  Reply(op_result="error", msg="denied"))
    result, statuses = CloudFileStatusLoader(client, storage.conf()).load(["p1", "p2", "p3"])
    assert (result.error, result.msg, [s.file_path for s in statuses]) == (True, "denied", ["p1/a"])
    assert [r.request["prefix"] for r in worker.requests] == ["p1", "p2"]


def test_cloud_listing_of_real_storage(worker, client, storage):
    storage.put("in/a.csv", b"abc", mtime=1_700_000_000.125)
    storage.put("in/sub/b.csv", b"b")
    storage.put("other/c.csv", b"c")
    result, statuses = CloudFileStatusLoader(client, storage.conf()).load(["in/", "nothing/"])
    assert result.success
    assert [(s.file_path, s.file_size) for s in statuses] == [("in/a.csv", 3), ("in/sub/b.csv", 1)]
    assert statuses[0].file_epoch == 1_700_000_000.125
    assert not CloudFileStatusLoader(client, storage.conf(bucket="nope")).load(["in/"])[0].success


def test_cloud_listing_reply_checks(worker, client, storage):
    worker.script("GetObjectStorageMeta", Reply(body=response("GetObjectStorageMeta", meta_list=None),
                                                op_result="success"))
    with pytest.raises(AssertionError):
        CloudFileStatusLoader(client, storage.conf()).load(["x"])
    folder = ObjectStorageMeta(key="d", is_folder=True, children=[ObjectStorageMeta(key="d/x")])
    folder.children = tuple(folder.children)
    with pytest.raises(TypeError, match="'meta_list'"):
        CloudFileStatusLoader(client, None)._convert_recursive([folder])
