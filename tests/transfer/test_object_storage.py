"""Copies between buckets and downloads from object storage."""
import os
from collections import defaultdict

import pytest

from transfer_support import MiB, run
from fakes.worker import Reply, response
from korvantacore.copy_routes import CloudToCloudFileTransferHandler, CloudToLocalFileTransferHandler
from korvantacore.wire_base import LocalFileConnConf

rule = CloudToCloudFileTransferHandler._generate_path_for_target


def record_operations(*clients):
    """Operation names each client sends, by client index."""
    sent = defaultdict(list)
    for i, c in enumerate(clients):
        c.meta.events.register("before-call.s3.*", lambda model, i=i, **_: sent[i].append(model.name))
    return sent


def totals(progress):
    out = defaultdict(int)
    for key, n in progress:
        out[key] += n
    return dict(out)


@pytest.mark.parametrize("folder, source, cut, expected", [
    ("backup/", "data/2024/a.csv", "data/", "backup/2024/a.csv"),
    ("backup/", "/a.csv", None, "backup/a.csv"),
    ("backup", "data/2024/a.csv", "data/", "backup/2024/a.csv"),
    ("backup/", "data/x/data/a.csv", "data/", "backup/x/data/a.csv"),
    ("", "data/a.csv", "data/", "a.csv"),
])
def test_target_key_rule(folder, source, cut, expected):
    assert rule(folder, source, cut) == expected


def test_target_listing_uses_the_copy_rule(storage):
    conf = storage.conf()
    h = CloudToCloudFileTransferHandler(None, conf, conf, ["data/2024/", "data/x/data/"], "backup/",
                                        source_path_to_cut="data/")
    assert h.target_path_list == ["backup/2024/", "backup/x/data/"]
    with pytest.raises(AssertionError):
        CloudToCloudFileTransferHandler(None, conf, conf, ["a/"], "b/")


def test_copy_within_one_account(worker, client, storage, progress, core_log):
    storage.client.create_bucket(Bucket="copies")
    storage.put("data/2024/a.csv", b"a" * (MiB + 1), mtime=1_700_000_000.75)
    storage.put("data/2024/sub/b.csv", b"b", mtime=1_600_000_000.0)
    storage.put("other/c.csv", b"c")
    conf = storage.conf()
    h = CloudToCloudFileTransferHandler(client, conf, storage.conf(bucket="copies"), ["data/"], "backup/", progress,
                                        "data/")
    assert h.target_s3_client is h.s3_client
    sent = record_operations(h.s3_client)
    run(h)
    assert storage.keys("copies") == ["backup/2024/a.csv", "backup/2024/sub/b.csv"]
    assert storage.get("backup/2024/a.csv", "copies") == b"a" * (MiB + 1)
    assert "CopyObject" in sent[0] and "PutObject" not in sent[0]
    assert totals(progress) == {"data/2024/a.csv": MiB + 1, "data/2024/sub/b.csv": 1}
    assert h.current_source_key == "data/2024/sub/b.csv"
    assert ("DEBUG", "Saved file backup/2024/a.csv") in core_log

    # The copies keep the source's time: a second run copies nothing.
    progress.clear()
    run(CloudToCloudFileTransferHandler(client, conf, storage.conf(bucket="copies"), ["data/"], "backup/", progress,
                                        "data/"))
    assert progress == []
    assert ("DEBUG", "File not changed, will not be copied. data/2024/a.csv") in core_log


def test_copy_between_accounts_writes_with_the_target_configuration(worker, client, storage, progress):
    storage.client.create_bucket(Bucket="theirs")
    storage.put("in/a.csv", b"abc", mtime=1_600_000_000.5)
    target = storage.conf(bucket="theirs", key="AK2", secret="SK2")
    h = CloudToCloudFileTransferHandler(client, storage.conf(), target, ["in/"], "out/", progress, "in/")
    assert h.target_s3_client is not h.s3_client
    assert h.target_s3_client._request_signer._credentials.access_key == "AK2"
    sent = record_operations(h.s3_client, h.target_s3_client)
    run(h)
    assert storage.get("out/a.csv", "theirs") == b"abc"
    assert "PutObject" not in sent[0] and "CopyObject" not in sent[0]
    assert "PutObject" in sent[1] and "GetObject" not in sent[1]
    assert totals(progress) == {"in/a.csv": 3}
    # Metadata travels with the object, so the copy is seen as unchanged.
    h = run(CloudToCloudFileTransferHandler(client, storage.conf(), target, ["in/"], "out/", None, "in/"))
    assert [(s.file_path, s.file_epoch) for s in h.target_file_status_list] == [("out/a.csv", 1_600_000_000.5)]


def test_copy_stops_at_a_failed_object(worker, client, storage):
    for i in range(5):
        storage.put(f"in/{i}", b"x")
    h = CloudToCloudFileTransferHandler(client, storage.conf(), storage.conf(), ["in/"], "out/", None, "in/")
    run_listing = h.load_source_file_status()
    assert run_listing.success
    storage.client.delete_object(Bucket="data", Key="in/2")
    h.load_target_file_status()
    with pytest.raises(Exception, match="Not Found|NoSuchKey|404"):
        h.transfer()
    assert [k for k in storage.keys() if k.startswith("out/")] == ["out/0", "out/1"]
    assert h.current_source_key == "in/2"


def test_download_from_storage(worker, client, storage, tmp_path, progress):
    storage.put("raw/2024/a.csv", b"a" * (MiB + 3))
    storage.put("raw/2024/b.csv", b"b")
    storage.put("raw/x/raw/c.csv", b"c")
    target = tmp_path / "data" / "in"
    h = run(CloudToLocalFileTransferHandler(client, storage.conf(), LocalFileConnConf(), ["raw/"], str(target),
                                            progress, "raw/"))
    assert h.target_path_list == [str(target) + "/"]
    files = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert files == ["2024/a.csv", "2024/b.csv", "x/raw/c.csv"]
    assert (target / "2024" / "a.csv").read_bytes() == b"a" * (MiB + 3)
    assert totals(progress) == {"raw/2024/a.csv": MiB + 3, "raw/2024/b.csv": 1, "raw/x/raw/c.csv": 1}

    # No unchanged-file test here: every object is fetched again.
    os.utime(target / "2024" / "b.csv", (1, 1))
    run(CloudToLocalFileTransferHandler(client, storage.conf(), LocalFileConnConf(), ["raw/2024/b.csv"], str(target),
                                        None, "raw/"))
    assert os.stat(target / "2024" / "b.csv").st_mtime > 1


def test_download_without_bucket(worker, client, storage, tmp_path):
    storage.put("raw/a/b.csv", b"b")
    h = CloudToLocalFileTransferHandler(client, storage.conf(), LocalFileConnConf(), ["raw/"], str(tmp_path / "t"),
                                        None, "raw/")
    run_result = h.load_source_file_status()
    assert run_result.success
    h.source_conn_conf = storage.conf(bucket=None)
    with pytest.raises(AssertionError):
        h.transfer()
    assert (tmp_path / "t" / "a").is_dir()


@pytest.mark.parametrize("key", ["raw///etc/passwd", "raw/../../escape.txt", "raw/a/../../../escape.txt"])
def test_download_refuses_keys_outside_the_folder(worker, client, storage, tmp_path, key):
    storage.put("raw/ok.txt", b"ok")
    meta = [{"key": "raw/ok.txt", "size": 2}, {"key": key, "size": 4}]
    worker.script("GetObjectStorageMeta", Reply(body=response("GetObjectStorageMeta", meta_list=meta),
                                                op_result="success"))
    target = tmp_path / "in" / "dl"
    h = CloudToLocalFileTransferHandler(client, storage.conf(), LocalFileConnConf(), ["raw/"], str(target), None,
                                        "raw/")
    h.load_source_file_status()
    with pytest.raises(PermissionError, match="outside the target folder"):
        h.transfer()
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["in", "in/dl", "in/dl/ok.txt"]
