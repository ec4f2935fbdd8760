"""Transfer definitions: direction from the kinds of both ends, display texts."""
import pytest

from transfer_support import make_node
from korvantacore.copy_director import FileTransferDef, FileTransferStatus, FileTransferType
from korvantacore.wire_base import (LocalFileConnConf, PostgresqlConnConf, S3ConnConf, WorkerFileConnConf)

T = FileTransferType
N1, N1_AGAIN, N2 = make_node(443, "i-1", "w1.test"), make_node(443, "i-1", "w1b.test"), make_node(443, "i-2", "w2")


class MyLocal(LocalFileConnConf):
    pass


def define(source, target, source_node=None, target_node=None, **kw):
    return FileTransferDef(source, source_node, target, target_node, kw.pop("paths", ["/a"]), "/t", **kw)


def test_enumerations():
    assert [(m.name, m.value) for m in FileTransferType] == [
        ("NODE_TO_LOCAL", 1), ("LOCAL_TO_NODE", 2), ("LOCAL_TO_LOCAL", 3), ("LOCAL_TO_CLOUD", 4),
        ("CLOUD_TO_CLOUD", 5), ("CLOUD_TO_LOCAL", 6), ("NODE_TO_SAME_NODE", 7), ("NODE_TO_CLOUD", 8)]
    assert [m.value for m in FileTransferStatus] == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("source, target, nodes, expected", [
    (LocalFileConnConf(), LocalFileConnConf(), (N1, N2), T.LOCAL_TO_LOCAL),
    (MyLocal(), WorkerFileConnConf(), (None, N1), T.LOCAL_TO_NODE),
    (WorkerFileConnConf(), LocalFileConnConf(), (N1, None), T.NODE_TO_LOCAL),
    (LocalFileConnConf(), S3ConnConf(), (None, N1), T.LOCAL_TO_CLOUD),
    (S3ConnConf(), S3ConnConf(), (N1, None), T.CLOUD_TO_CLOUD),
    (S3ConnConf(), LocalFileConnConf(), (N1, None), T.CLOUD_TO_LOCAL),
    (WorkerFileConnConf(), WorkerFileConnConf(), (N1, N1_AGAIN), T.NODE_TO_SAME_NODE),
    (WorkerFileConnConf(), WorkerFileConnConf(), (None, None), T.NODE_TO_SAME_NODE),
    (WorkerFileConnConf(), S3ConnConf(), (N1, None), T.NODE_TO_CLOUD),
])
def test_direction(source, target, nodes, expected):
    assert define(source, target, *nodes).file_transfer_type is expected


@pytest.mark.parametrize("source, target, nodes, text", [
    (S3ConnConf(), WorkerFileConnConf(), (N1, N1), "Transfer from S3 to WORKER_FILE is not supported"),
    (WorkerFileConnConf(), WorkerFileConnConf(), (N1, N2), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
    (WorkerFileConnConf(), WorkerFileConnConf(), (N1, None), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
    (PostgresqlConnConf(), LocalFileConnConf(), (None, None), "Transfer from POSTGRESQL to HOST_FILE is not supported"),
])
def test_unsupported_pairs(source, target, nodes, text):
    with pytest.raises(SystemError) as e:
        define(source, target, *nodes)
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs, name", [
    (dict(source_path_list=("a",)), "source_path_list"), (dict(max_files_count=True), "max_files_count"),
    (dict(target_dir_path=None), "target_dir_path"), (dict(source_path_to_cut=b"x"), "source_path_to_cut"),
])
def test_argument_types(kwargs, name):
    args = dict(source_conn_conf=LocalFileConnConf(), source_node=None, target_conn_conf=LocalFileConnConf(),
                target_node=None, source_path_list=["/a"], target_dir_path="/t")
    args.update(kwargs)
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        FileTransferDef(**args)


def test_fields_and_defaults():
    paths, conf = ["/a"], LocalFileConnConf()
    d = FileTransferDef(conf, N1, conf, None, paths, "/t")
    assert d.source_path_list is paths and d.source_node is N1 and d.source_conn_conf is conf
    assert (d.source_path_to_cut, d.skip_unmodified_files, d.max_files_count) == (None, True, 10000)
    assert list(vars(d)) == ["source_conn_conf", "source_node", "target_conn_conf", "target_node", "source_path_list",
                             "target_dir_path", "source_path_to_cut", "skip_unmodified_files", "max_files_count",
                             "file_transfer_type"]


@pytest.mark.parametrize("source, target, nodes, source_text, target_text", [
    (LocalFileConnConf(), WorkerFileConnConf(), (None, N1), "Local : /c", "w1.test : /t"),
    (WorkerFileConnConf(), LocalFileConnConf(), (N1, None), "w1.test : /c", "Local : /t"),
    (LocalFileConnConf(), LocalFileConnConf(), (None, None), "Local : /c", "Local : /t"),
    (LocalFileConnConf(), S3ConnConf(), (None, N1), "Local : /c", "Cloud : /t"),
    (S3ConnConf(), S3ConnConf(), (N1, None), "Cloud : /c", "Cloud : /t"),
    (S3ConnConf(), LocalFileConnConf(), (N1, None), "w1.test : /c", "Local : /t"),
    (WorkerFileConnConf(), WorkerFileConnConf(), (N1, N1), "w1.test : /c", "Local : /t"),
    (WorkerFileConnConf(), S3ConnConf(), (N1, None), "w1.test : /c", "Cloud : /t"),
])
def test_display_texts(source, target, nodes, source_text, target_text):
    d = define(source, target, *nodes, source_path_to_cut="/c")
    assert (d.source_text, d.target_text) == (source_text, target_text)


def test_display_texts_need_their_nodes():
    assert define(LocalFileConnConf(), LocalFileConnConf()).source_text == "Local : None"
    with pytest.raises(AssertionError):
        define(S3ConnConf(), LocalFileConnConf()).source_text
    with pytest.raises(AssertionError):
        define(LocalFileConnConf(), WorkerFileConnConf()).target_text
