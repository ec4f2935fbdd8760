"""Uploads to and downloads from a worker, through the file transfer manager and the fake worker's disk."""
import os

import pytest

from fakes.worker import Reply
from korvantacore.pod_control import Worker

U = "/home/ubuntu/korvanta/upload"


@pytest.fixture
def w(pod):
    return pod()


@pytest.fixture
def data(tmp_path):
    """data/in holding a.csv, b.csv, a hidden .env and a subfolder sub."""
    folder = tmp_path / "data" / "in"
    (folder / "sub").mkdir(parents=True)
    for name, text in [("a.csv", "1,2"), ("b.csv", "3,4"), (".env", "TOKEN=x"), ("sub/x.csv", "5")]:
        (folder / name).write_text(text)
    return folder


def stored(service, uploads=1):
    """The worker's files once it has handled `uploads` uploads (an upload ends without an answer)."""
    service.wait_stream_end(uploads)
    return sorted(service.files)


def test_upload_a_folder(w, worker_service, data, logs):
    assert w.upload_files(str(data)) == f"{U}/in"
    assert stored(worker_service) == [f"{U}/in/a.csv", f"{U}/in/b.csv"]
    assert worker_service.files[f"{U}/in/a.csv"].data == b"1,2"
    [line] = [m for m in logs.messages("DEBUG", "korvanta.core.worker") if m.startswith("Upload files form folder")]
    assert line.startswith(f"Upload files form folder : {data} to node  ({U}/in/") and line.endswith(") finished.")


def test_upload_a_folder_with_trailing_separator(w, worker_service, data):
    assert w.upload_files(str(data) + "/") == U
    assert stored(worker_service) == [f"{U}/a.csv", f"{U}/b.csv"]


def test_upload_a_single_file(w, worker_service, data):
    assert w.upload_files(str(data / "a.csv"), "/tmp/x") == "/tmp/x"
    assert stored(worker_service) == ["/tmp/x/a.csv"]


def test_upload_relative_paths(w, worker_service, data, monkeypatch):
    monkeypatch.chdir(data.parent)
    (data.parent / "my file.csv").write_text("z")
    assert w.upload_files("in", destination=None) == f"{U}/in"
    assert w.upload_files("my file.csv") == U
    monkeypatch.chdir(data)
    assert w.upload_files("a.csv,b.csv", "/work/") == "/work"
    assert stored(worker_service, 3) == [f"{U}/in/a.csv", f"{U}/in/b.csv", f"{U}/my_file.csv", "/work/a.csv",
                                         "/work/b.csv"]


@pytest.mark.parametrize("source", ["empty", "missing", "hidden-only"])
def test_nothing_to_upload(w, worker_service, tmp_path, source):
    folder = tmp_path / source
    if source != "missing":
        folder.mkdir()
    if source == "hidden-only":
        (folder / ".secret").write_text("x")
        (folder / "sub").mkdir()
    with pytest.raises(AssertionError, match="^Source path list is empty. No files to upload.$"):
        w.upload_files(str(folder))
    assert worker_service.requests == []


@pytest.mark.parametrize("count, limit, ok", [(1000, None, True), (1001, None, False), (1001, 2000, True)])
def test_upload_file_limit(w, worker_service, tmp_path, count, limit, ok):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(count):
        (folder / f"f{i:04d}.txt").write_text("x")
    kwargs = {} if limit is None else {"max_files_to_upload": limit}
    if ok:
        assert w.upload_files(str(folder), "/dst", **kwargs) == "/dst/many"
        assert len(stored(worker_service)) == count
    else:
        with pytest.raises(RuntimeError) as e:
            w.upload_files(str(folder), "/dst", **kwargs)
        assert str(e.value).startswith("Error occurred while upload. op_result: ")
        assert "Total number of files to transfer 1001 exceeds the current maximum 1000." in str(e.value)
        assert worker_service.files == {}


def test_upload_that_cannot_be_prepared(w, worker_service, data):
    worker_service.script("GetFileStatus", Reply(op_result="error", msg="disk unavailable"))
    with pytest.raises(RuntimeError, match="^Error occurred while upload. op_result: .*disk unavailable"):
        w.upload_files(str(data / "a.csv"))
    assert worker_service.files == {}


def test_upload_checks(w, worker_service, data):
    with pytest.raises(TypeError):
        w.upload_files(None)
    with pytest.raises(TypeError):
        w.upload_files(str(data), 5)
    with pytest.raises(TypeError):
        w.upload_files(str(data), None, "10")
    w._Worker__terminated = True
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        w.upload_files(str(data))
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        Worker(None).upload_files(str(data))
    assert worker_service.requests == []


def test_get_all_files(tmp_path):
    (tmp_path / ".hidden").write_text("h")
    (tmp_path / "x.txt").write_text("x")
    (tmp_path / "folder").mkdir()
    assert Worker._get_all_files(str(tmp_path)) == [os.path.join(str(tmp_path), "x.txt")]
    assert Worker._get_all_files(str(tmp_path) + "/") == [str(tmp_path) + "/x.txt"]
    assert Worker._get_all_files(str(tmp_path / "x.txt")) == []
    assert Worker._get_all_files(str(tmp_path / "nowhere")) == []


# ---------------------------------------------------------------- downloads


def test_download(w, worker_service, tmp_path):
    worker_service.put("/home/ubuntu/out/r.csv", b"r")
    worker_service.put("/home/ubuntu/out/deep/s.csv", b"s")
    local = tmp_path / "local_results"
    local.mkdir()
    w.download_files("/home/ubuntu/out/r.csv", str(local))
    assert (local / "r.csv").read_bytes() == b"r"
    w.download_files("/home/ubuntu/out", str(local))
    assert (local / "out" / "r.csv").read_bytes() == b"r" and (local / "out" / "deep" / "s.csv").read_bytes() == b"s"
    w.download_files("/home/ubuntu/out/r.csv,/home/ubuntu/out/deep/s.csv", str(tmp_path / "two"))
    assert sorted(os.listdir(tmp_path / "two")) == ["deep", "r.csv"]


def test_download_that_cannot_be_prepared_raises(w, worker_service, tmp_path):
    worker_service.script("GetFileStatus", Reply(op_result="error", msg="no such folder"))
    with pytest.raises(RuntimeError, match="^Error occurred while download. op_result: .*no such folder"):
        w.download_files("/home/ubuntu/missing", str(tmp_path))
    assert not [r for r in worker_service.requests if r.name == "DownloadFiles"]


def test_failed_download(w, worker_service, tmp_path):
    worker_service.put("/home/ubuntu/out/r.csv", b"r")
    worker_service.script("DownloadFiles", Reply(op_result="error", msg="stream broke"))
    with pytest.raises(RuntimeError, match="^Error occurred while download. op_result: "):
        w.download_files("/home/ubuntu/out/r.csv", str(tmp_path))
    with pytest.raises(TypeError):
        w.download_files("/x", None)
