"""The strategy base: construction, the local path rule, progress reports and
the S3 client; the file-count limit of every strategy that has one."""
import pytest

import korvantacore.copy_routes as routes
from korvantacore import toolbox
from korvantacore.copy_routes import FileTransferHandler, LocalToLocalFileTransferHandler
from korvantacore.wire_base import LocalFileConnConf

rule = FileTransferHandler._generate_path_for_local


@pytest.mark.parametrize("kwargs, name", [
    (dict(source_path_list=("a",)), "source_path_list"),
    (dict(target_dir_path=None), "target_dir_path"),
    (dict(source_path_to_cut=3), "source_path_to_cut"),
    (dict(max_files_count=True), "max_files_count"),
])
def test_constructor_argument_types(kwargs, name):
    args = dict(source_path_list=[], target_dir_path="/t", source_path_to_cut="/s")
    args.update(kwargs)
    with pytest.raises(TypeError, match=f"argument '{name}' must be"):
        LocalToLocalFileTransferHandler(**args)


def test_construction_state():
    paths = ["/data/in/a.csv", "/data/in/b"]
    h = LocalToLocalFileTransferHandler(paths, "/backup", source_path_to_cut="/data/in/")
    assert h.source_path_list is paths
    assert h.target_path_list == ["/backup/a.csv", "/backup/b"]
    assert (h.source_file_status_list, h.target_file_status_list, h.max_files_count) == (None, None, 10000)
    assert h.skip_unmodified_files is True and h.on_file_package_transferred is None
    with pytest.raises(TypeError):
        FileTransferHandler([], "/t")


@pytest.mark.parametrize("node_path, folder, cut, expected", [
    ("/home/ubuntu/data/a.csv", "/tmp/dl", "/home/ubuntu", "/tmp/dl/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/tmp/dl", None, "/tmp/dl/home/ubuntu/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/tmp/dl", "", "/tmp/dl/home/ubuntu/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/tmp/dl", "/data", "/tmp/dl/home/ubuntu/a.csv"),
    ("/home/ubuntu", "/tmp/dl", "/home/ubuntu", "/tmp/dl/"),
    ("raw/x/raw/a.csv", "/data/in", "raw/", "/data/in/x/raw/a.csv"),
])
def test_local_path_rule(node_path, folder, cut, expected):
    assert rule(node_path, folder, cut) == expected


def test_local_path_rule_on_windows(monkeypatch):
    import ntpath

    monkeypatch.setattr(toolbox.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr("os.path.join", ntpath.join)
    assert rule("/home/u/d/a.csv", "C:\\dl", "/home/u") == "C:\\dl\\d\\a.csv"


def test_progress_reports(progress):
    h = LocalToLocalFileTransferHandler([], "/t")
    h._send_file_transfer_info("/a", 5)  # no callback: nothing happens
    h.on_file_package_transferred = progress
    h._send_file_transfer_info("/a", 5)
    h._send_file_transfer_info("/a", 1)
    assert progress == [("/a", 5), ("/a", 1)]
    with pytest.raises(TypeError, match="'transferred_length'"):
        h._send_file_transfer_info("/a", 1.0)


class RecordingSession:
    made = []

    def client(self, service, **kwargs):
        RecordingSession.made.append((service, kwargs))
        return object()


@pytest.mark.parametrize("bypass, proxy", [(False, False), (True, True)])
def test_s3_client_settings(settings, monkeypatch, bypass, proxy):
    import boto3

    settings.network__bypass_ssl_verification = bypass
    settings.proxy_enabled = proxy
    settings.get_proxy_conf_tuple = lambda: ("http://p:1", "http://p:2")
    RecordingSession.made = []
    monkeypatch.setattr(boto3, "Session", RecordingSession)
    h = LocalToLocalFileTransferHandler([], "/t")
    conf = type("Conf", (), dict(endpoint_url=None, aws_access_key_id="AK", aws_secret_access_key="SK"))()
    assert h._create_s3_client(conf) is not h._create_s3_client(conf)
    service, kwargs = RecordingSession.made[0]
    assert service == "s3" and kwargs["verify"] is (not bypass)
    assert (kwargs["endpoint_url"], kwargs["aws_access_key_id"], kwargs["aws_secret_access_key"]) == (None, "AK", "SK")
    if proxy:
        assert kwargs["config"].proxies == {"http": "http://p:1", "https": "http://p:2"}
    else:
        assert kwargs["config"] is None


def test_s3_client_default_endpoint(settings, monkeypatch):
    from korvantacore.wire_base import S3ConnConf

    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    h = LocalToLocalFileTransferHandler([], "/t")
    made = h._create_s3_client(S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK"))
    assert made.meta.endpoint_url.endswith("amazonaws.com")


# ------------------------------------------------------------------ the file-count limit


def strategies(client, storage):
    """Every strategy with a file-count limit, over three listed source files."""
    s3, local = storage.conf(), LocalFileConnConf()
    return {
        "upload": lambda **kw: routes.LocalToWorkerFileTransferHandler(client, ["/s"], "/t", **kw),
        "to cloud": lambda **kw: routes.LocalToCloudFileTransferHandler(client, s3, ["/s"], "/t", **kw),
        "download": lambda **kw: routes.NodeToLocalFileTransferHandler(client, ["/s"], "/t", **kw),
        "worker to cloud": lambda **kw: routes.NodeToCloudFileTransferHandler(client, s3, ["/s"], "t",
                                                                              source_path_to_cut="/", **kw),
        "bucket to bucket": lambda **kw: routes.CloudToCloudFileTransferHandler(client, s3, s3, ["s/"], "t/",
                                                                                  source_path_to_cut="", **kw),
        "download from storage": lambda **kw: routes.CloudToLocalFileTransferHandler(client, s3, local, ["s/"], "/t",
                                                                                       **kw),
    }


@pytest.mark.parametrize("name", ["upload", "to cloud", "download", "worker to cloud", "bucket to bucket",
                                  "download from storage"])
def test_file_count_limit_is_checked_before_anything_is_sent(worker, client, storage, name):
    from korvantacore.wire_types import FileStatus

    worker.put("/s/a", b"x")
    make = strategies(client, storage)[name]
    h = make(max_files_count=2)
    with pytest.raises(AssertionError):
        h.transfer()
    h.source_file_status_list = [FileStatus(file_path=f"/s/{i}", file_size=1, file_epoch=1.0) for i in range(3)]
    h.target_file_status_list = []
    with pytest.raises(ValueError) as e:
        h.transfer()
    assert str(e.value) == ("Total number of files to transfer 3 exceeds the current maximum 2. "
                            "Please decrease file count or increase maximum.")
    assert worker.requests == []

    h = make(max_files_count=0)
    h.source_file_status_list, h.target_file_status_list = [], []
    h.transfer()  # nothing to move, nothing refused
