"""S3Uploader on moto's S3 server: object keys from local paths, hidden files,
links, failures and the shared transfer configuration."""
import os
import uuid

import boto3
import pytest

from korvantacore.source_link import S3Uploader, connections
from korvantacore.wire_base import UploadS3Conf

SECRET = "super-secret-key"


@pytest.fixture
def s3(s3_server, monkeypatch):
    """A client of the S3 server and a fresh bucket; the uploader's configuration starts unbuilt."""
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setattr(S3Uploader, "config", None)
    client = boto3.client("s3", endpoint_url=s3_server, aws_access_key_id="AK", aws_secret_access_key=SECRET)
    bucket = "b-" + uuid.uuid4().hex[:12]
    client.create_bucket(Bucket=bucket)
    client.endpoint, client.bucket = s3_server, bucket
    return client


def conf(s3, folder_path, **fields):
    values = dict(folder_path=str(folder_path), aws_access_key_id="AK", aws_secret_access_key=SECRET,
                  endpoint_url=s3.endpoint, bucket=s3.bucket)
    values.update(fields)
    return UploadS3Conf(**values)


def keys(s3):
    listed = s3.list_objects_v2(Bucket=s3.bucket).get("Contents", [])
    return sorted(o["Key"] for o in listed)


def tree(base, *files):
    for rel in files:
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)


@pytest.fixture
def home(tmp_path):
    """<tmp>/home/u holding data/a/b.csv and data/project/data/f.csv."""
    base = tmp_path / "home" / "u"
    tree(base, "data/a/b.csv", "data/project/data/f.csv")
    return base


@pytest.mark.parametrize("folder, cut, prefix, expected", [
    ("{home}/data/", None, None, ["data/a/b.csv", "data/project/data/f.csv"]),
    ("{home}/data", "", "", ["data/a/b.csv", "data/project/data/f.csv"]),
    ("{home}/data/", None, "raw", ["raw/data/a/b.csv", "raw/data/project/data/f.csv"]),
    ("{home}/data/", None, "raw/", ["raw/data/a/b.csv", "raw/data/project/data/f.csv"]),
    ("{home}/data", "{home}/data", None, ["a/b.csv", "project/data/f.csv"]),
    ("{home}/data/project", "{home}/data/", None, ["project/data/f.csv"]),
    ("data", None, None, ["data/a/b.csv", "data/project/data/f.csv"]),  # relative: the cut "/" is not met
    ("data/a", "data", "raw", ["raw/a/b.csv"]),
])
def test_object_keys(s3, home, monkeypatch, folder, cut, prefix, expected):
    monkeypatch.chdir(home)
    fill = lambda text: None if text is None else text.format(home=home)  # noqa: E731
    S3Uploader.upload(conf(s3, fill(folder), source_path_to_cut=fill(cut), prefix=prefix))
    assert keys(s3) == expected
    body = s3.get_object(Bucket=s3.bucket, Key=expected[0])["Body"].read()
    assert body.decode().endswith(expected[0].rsplit("/", 1)[-1])


@pytest.mark.parametrize("prefix", [None, "raw"])
def test_a_cut_the_path_lacks_keeps_the_whole_path(s3, home, prefix):
    # a key that begins with "/" also stands in place of the prefix
    connections.upload_to_s3(conf(s3, home / "data" / "a", source_path_to_cut="/elsewhere", prefix=prefix))
    assert keys(s3) == [f"{home}/data/a/b.csv"]


def test_hidden_files_are_skipped_with_one_line_each(s3, tmp_path, logs):
    tree(tmp_path / "d", "keep.txt", ".env", ".DS_Store", ".hidden/x.txt")
    S3Uploader.upload(conf(s3, tmp_path / "d"))
    assert keys(s3) == ["d/.hidden/x.txt", "d/keep.txt"]
    skipped = sorted(m for m in logs.messages("INFO") if m.startswith("\nSkipping"))
    assert skipped == [f"\nSkipping to upload hidden file: {tmp_path}/d/.DS_Store",
                       f"\nSkipping to upload hidden file: {tmp_path}/d/.env"]
    assert f"Uploading {tmp_path}/d/keep.txt started" in logs.messages("INFO")
    assert f"Uploading {tmp_path}/d/keep.txt finished" in logs.messages("INFO")
    assert not any(SECRET in r.getMessage() for r in logs.records if r.name.startswith("korvanta"))


def test_links_to_files_are_uploaded_and_links_to_folders_not_entered(s3, tmp_path):
    tree(tmp_path, "outside/target.txt", "outside/sub/inner.txt", "d/a.txt")
    os.symlink(tmp_path / "outside" / "target.txt", tmp_path / "d" / "link.txt")
    os.symlink(tmp_path / "outside" / "sub", tmp_path / "d" / "folder-link")
    S3Uploader.upload(conf(s3, tmp_path / "d"))
    assert keys(s3) == ["d/a.txt", "d/link.txt"]
    assert s3.get_object(Bucket=s3.bucket, Key="d/link.txt")["Body"].read() == b"outside/target.txt"


@pytest.mark.parametrize("make", [lambda p: p.mkdir(), lambda p: p.write_text("a file")])
def test_empty_folder_or_a_file_uploads_nothing(s3, tmp_path, make):
    make(tmp_path / "x")
    assert S3Uploader.upload(upload_conf=conf(s3, tmp_path / "x")) is None
    assert keys(s3) == []


@pytest.fixture
def sessions(monkeypatch):
    """The storage sessions opened."""
    import boto3.session

    opened = []
    real = boto3.session.Session

    def record(*args, **kwargs):
        opened.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(boto3.session, "Session", record)
    return opened


@pytest.mark.parametrize("folder, message", [("", ""), ("{tmp}/missing", "Path: {tmp}/missing not exists")])
def test_folder_assertions_open_no_session(s3, tmp_path, sessions, folder, message):
    with pytest.raises(AssertionError) as e:
        S3Uploader.upload(conf(s3, folder.format(tmp=tmp_path)))
    assert str(e.value) == message.format(tmp=tmp_path) and sessions == []


def test_empty_endpoint_uploads_nothing(s3, tmp_path, sessions):
    tree(tmp_path / "d", "a.txt")
    with pytest.raises(AssertionError, match="^S3 endpoint URL cannot be none$"):
        S3Uploader.upload(conf(s3, tmp_path / "d", endpoint_url=""))
    assert keys(s3) == []
    assert sessions == [dict(aws_access_key_id="AK", aws_secret_access_key=SECRET, aws_session_token=None)]


def test_a_failed_file_stops_the_upload_and_is_raised(s3, tmp_path, logs):
    tree(tmp_path / "d", "a.txt", "b.txt")
    (tmp_path / "d" / "z").mkdir()
    os.symlink(tmp_path / "nowhere", tmp_path / "d" / "z" / "dangling.txt")  # walked after the folder's own files
    with pytest.raises(Exception) as e:
        S3Uploader.upload(conf(s3, tmp_path / "d"))
    assert keys(s3) == ["d/a.txt", "d/b.txt"]
    errors = [r for r in logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [f"\nFailed to upload from {tmp_path}/d/z/dangling.txt"]
    assert errors[0].exc_info[1] is e.value


@pytest.mark.parametrize("size, multipart", [(25599, False), (25600, True), (300_000, True)])
def test_files_from_25600_bytes_go_multi_part(s3, tmp_path, size, multipart):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f.bin").write_bytes(os.urandom(size))
    S3Uploader.upload(conf(s3, tmp_path / "d"))
    head = s3.head_object(Bucket=s3.bucket, Key="d/f.bin")
    assert head["ContentLength"] == size and ("-" in head["ETag"]) is multipart


def test_transfer_configuration_is_built_once(s3, tmp_path):
    from boto3.s3.transfer import TransferConfig

    tree(tmp_path / "d", "a.txt")
    S3Uploader.upload(conf(s3, tmp_path / "d"))
    built = S3Uploader.config
    S3Uploader.upload(conf(s3, tmp_path / "d"))
    assert S3Uploader.config is built and type(built) is TransferConfig
    assert (built.multipart_threshold, built.max_concurrency, built.multipart_chunksize, built.use_threads) == (
        25600, 10, 25600, True)


def test_upload_conf_keeps_secrets_out_of_its_text():
    text = repr(UploadS3Conf(folder_path="/d", aws_secret_access_key=SECRET, aws_session_token="tok-123"))
    assert SECRET not in text and "tok-123" not in text
