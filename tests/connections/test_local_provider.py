"""Saved connections in the settings file (DefinedConnectionLocalReaderWriter)
and the local provider: regions kept apart, order, duplicates, keys, uuids,
and results that tell whether a change reached the settings file."""
import base64
import os
import re
import stat

import pytest

from korvantacore.fleet_model import DefinedConnection, LocalRegion
from korvantacore.saved_conn import (DefinedConnectionLocalReaderWriter, DefinedConnectionType,
                                     LocalSavedDefinedConnectionProvider)
from korvantacore.settings_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations
from korvantacore.wire_base import PostgreSQLConnConf, S3ConnConf

T = DefinedConnectionType
PASSWORD = "pg-Secret-9"


def conn(region, uuid="u-1", key="lake", **fields):
    return DefinedConnection(uuid=uuid, key=key, region=region,
                             conn_conf=fields.pop("conn_conf", S3ConnConf(bucket=key)), **fields)


def saved(settings):
    """(uuid, cloud, region name, key) of every saved record, in stored order."""
    return [(r.uuid, r.cloud, r.region_name, r.key) for r in settings.saved_conn_confs.saved_conn_conf_list]


def conf_file(settings):
    return settings.home / ".korvanta" / "core.conf"


@pytest.fixture
def store():
    return DefinedConnectionLocalReaderWriter()


@pytest.fixture
def others(settings):
    """Two records of other regions: same name on another cloud, same cloud with another name."""
    settings.saved_conn_confs = DefinedConnectionConfigurations(saved_conn_conf_list=[
        DefinedConnectionConfiguration(uuid="o-1", conn_conf={"conn_type": "S3"}, key="x", cloud="local",
                                       region_name="other"),
        DefinedConnectionConfiguration(uuid="o-2", conn_conf={"conn_type": "S3"}, key="y", cloud="gcp",
                                       region_name="local"),
    ])
    return [("o-1", "local", "other", "x"), ("o-2", "gcp", "local", "y")]


# ---------------------------------------------------------------- the store


def test_empty_settings_then_a_first_addition(settings, store):
    region = LocalRegion()
    assert store.get_connections(region) == [] and not conf_file(settings).exists()
    store.add_connection(conn(region))
    assert "[connections]\ndata = " in conf_file(settings).read_text()
    [got] = store.get_connections(region)
    assert (type(got), got.uuid, got.key, got.conn_conf, got.region) == (
        DefinedConnection, "u-1", "lake", S3ConnConf(bucket="lake"), region)


def test_other_regions_survive_every_change(settings, store, others):
    region = LocalRegion()
    store.add_connection(conn(region, "u-1"))
    store.add_connection(conn(region, "u-2", "river"))
    assert store.update_connection(conn(region, "u-1", "lake2")) is True
    store.delete_connection("u-2")
    store.delete_connection("nobody")
    assert saved(settings) == others + [("u-1", "local", "local", "lake2")]
    assert [c.uuid for c in store.get_connections(region)] == ["u-1"]


def test_duplicates_and_positions(settings, store):
    region = LocalRegion()
    for uuid, key in [("u-1", "a"), ("u-2", "b"), ("u-1", "a")]:
        store.add_connection(conn(region, uuid, key))
    assert [c.uuid for c in store.get_connections(region)] == ["u-1", "u-2", "u-1"]
    store.update_connection(conn(region, "u-1", "first"))
    store.update_connection(conn(region, "u-2", "second"))
    assert [k for *_, k in saved(settings)] == ["first", "second", "a"]
    store.delete_connection("u-1")
    assert [k for *_, k in saved(settings)] == ["second", "a"]


def test_update_moves_a_record_to_the_connections_region(settings, store, others):
    store.update_connection(conn(LocalRegion(), "o-2", "mine"))
    assert saved(settings)[1] == ("o-2", "local", "local", "mine")


@pytest.mark.parametrize("op, text", [("add_connection", "Can not add None connection!"),
                                      ("update_connection", "Can not update None connection!")])
def test_none_connections_warn_and_write_nothing(settings, store, logs, op, text):
    getattr(store, op)(None)
    assert logs.messages("WARNING") == [text] and not conf_file(settings).exists()


def test_unreadable_entry_fails_every_operation(settings, store):
    settings.config.add_section("connections")
    settings.config.set("connections", "data", base64.b64encode(b"not json").decode())
    for call in (lambda: store.get_connections(LocalRegion()), lambda: store.add_connection(conn(LocalRegion())),
                 lambda: store.delete_connection("u-1")):
        with pytest.raises(OSError, match="^Could not read defined connections. "):
            call()


def test_delete_needs_a_text_uuid(store):
    with pytest.raises(TypeError, match="conn_uuid"):
        store.delete_connection(None)


def test_saved_credentials_stay_in_the_owner_only_file(settings, store, logs):
    region = LocalRegion()
    store.add_connection(conn(region, conn_conf=PostgreSQLConnConf(host="db", password=PASSWORD)))
    path = conf_file(settings)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700
    assert os.listdir(path.parent) == ["core.conf"]  # written through a temporary file, renamed into place
    assert PASSWORD not in path.read_text()  # kept in the entry's base64 form
    [got] = store.get_connections(region)
    assert got.conn_conf.password == PASSWORD
    record = settings.saved_conn_confs.saved_conn_conf_list[0]
    for text in (repr(got.conn_conf), str(got.conn_conf), repr(record), str(record)):
        assert PASSWORD not in text
    assert not any(PASSWORD in t for t in logs.texts())


# ---------------------------------------------------------------- the local provider


@pytest.fixture
def local():
    return LocalSavedDefinedConnectionProvider(LocalRegion())


@pytest.mark.parametrize("tree_path, key", [
    (None, "lake"), ("a/b", "a/b/lake"), ("/a/b/", "a/b/lake"), ("//a//", "a/lake"), ("", "/lake"), ("///", "/lake"),
])
def test_keys_from_tree_path_and_name(local, tree_path, key):
    uuid, result = local.create("lake", S3ConnConf(), tree_path)
    assert result.success
    assert [c.key for c in local.get_conn_list()] == [key]


def test_create_saves_a_new_uuid_each_time(local, settings):
    first, _ = local.create("lake", S3ConnConf(), "t", can_write=False)
    second, _ = local.create("lake", S3ConnConf(), "t", can_write=False)
    for uuid in (first, second):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", uuid)
    assert first != second
    listed = local.get_conn_list(T.DATA_CONNECTION)
    assert [(c.uuid, c.can_write, c.region) for c in listed] == [(first, False, local.region),
                                                                 (second, False, local.region)]
    found, result = local.get_conn(second)
    assert result.success and found.uuid == second


def test_listing_of_a_kubernetes_region(k8s_region, seed_nodes, settings, monkeypatch):
    provider = LocalSavedDefinedConnectionProvider(k8s_region)
    seed_nodes(k8s_region, [("b", False, "STOPPED"), ("a", True, "RUNNING"), ("c", False, "TERMINATED"),
                            ("d", False, "FAILED")])
    seed_nodes(k8s_region, [("w", True, "RUNNING")], service_type="workspace")  # not a worker
    uuid, _ = provider.create("lake", S3ConnConf())
    assert [c.key for c in provider.get_conn_list()] == ["a Files", "b - Stopped", "d - Failed", "lake"]

    node_conn, result = provider.get_conn("u-a")
    assert result.success and node_conn.key == "a Files"
    missing, result = provider.get_conn("u-c")  # the terminated node's
    assert missing is None and not result.success and result.msg == "Connection with uuid: u-c not found"

    monkeypatch.setattr(settings, "config", None)  # the settings are not read for worker files
    assert len(provider.get_conn_list(T.WN_FILE)) == 3
    monkeypatch.setattr(provider, "cloud_manager", None)  # nor the node registry for other kinds
    for kind in (T.MODEL, T.WORKFLOW, T.EXPERIMENT, T.OBSERVABILITY, T.APP, 1):
        assert provider.get_conn_list(kind) == []


def test_a_region_without_nodes_lists_its_saved_connections(local):
    uuid, _ = local.create("lake", S3ConnConf())
    assert [c.uuid for c in local.get_conn_list()] == [uuid]
    assert local.get_conn_list(T.WN_FILE) == []


def test_update_and_delete(local, settings, others):
    uuid, _ = local.create("lake", S3ConnConf(bucket="a"), "t")
    assert local.update(uuid, "river", S3ConnConf(bucket="b")).success
    [got] = local.get_conn_list()
    assert (got.key, got.conn_conf.bucket, got.can_write) == ("river", "b", True)
    assert local.delete_conn(uuid).success and local.delete_conn("nobody").success
    assert saved(settings) == others


@pytest.mark.parametrize("unknown", ["nobody", "u-a"])
def test_update_of_an_unknown_uuid_is_an_error_and_writes_nothing(local, settings, unknown):
    local.create("lake", S3ConnConf())
    before = conf_file(settings).read_bytes(), os.stat(conf_file(settings)).st_mtime_ns
    result = local.update(unknown, "river", S3ConnConf())
    assert not result.success and result.msg.startswith("Couldn't update conn: river \n")
    assert f"LookupError occurred: No saved connection with uuid: {unknown}" in result.msg
    assert (conf_file(settings).read_bytes(), os.stat(conf_file(settings)).st_mtime_ns) == before


def test_create_without_configuration_saves_nothing(local, settings):
    uuid, result = local.create("lake", None)
    assert uuid is None and not result.success
    assert result.msg.startswith("Couldn't write conn: lake to conf file.") and "AssertionError occurred" in result.msg
    assert saved(settings) == []


def test_a_change_without_the_write_lock_is_an_error_and_changes_nothing(local, settings, monkeypatch):
    import korvantacore.base_settings as base_settings

    kept, _ = local.create("kept", S3ConnConf())
    monkeypatch.setattr(base_settings, "_SAVE_LOCK_TIMEOUT_SEC", 0.05)
    with settings.write_lock:
        uuid, created = local.create("lake", S3ConnConf())
        updated = local.update(kept, "renamed", S3ConnConf())
        deleted = local.delete_conn(kept)
    assert uuid is None and created.msg.startswith("Couldn't write conn: lake to conf file.")
    assert "TimeoutError occurred" in created.msg
    assert updated.msg.startswith("Couldn't update conn: renamed ") and not updated.success
    assert deleted.msg.startswith(f"Couldn't delete conn with uuid: {kept} ") and not deleted.success
    assert [c.key for c in local.get_conn_list()] == ["kept"]


def test_a_failed_file_write_is_an_error_and_is_undone(local, settings, logs):
    kept, _ = local.create("kept", S3ConnConf())
    path = conf_file(settings)
    path.unlink()
    path.mkdir()  # the settings file cannot be replaced now
    uuid, result = local.create("lake", S3ConnConf())
    assert uuid is None and result.msg.startswith("Couldn't write conn: lake to conf file.")
    assert "Could not save to core config file. Setting will not be preserved." in logs.messages("WARNING")
    assert [c.key for c in local.get_conn_list()] == ["kept"]
    assert not local.delete_conn(kept).success and [c.uuid for c in local.get_conn_list()] == [kept]


@pytest.mark.parametrize("call, param", [
    (lambda p: p.create(None, S3ConnConf()), "name"),
    (lambda p: p.create("n", S3ConnConf(), b"t"), "tree_path"),
    (lambda p: p.update(None, "n", S3ConnConf()), "conn_uuid"),
    (lambda p: p.update("u", None, S3ConnConf()), "name"),
    (lambda p: p.get_conn(1), "conn_uuid"),
    (lambda p: p.delete_conn(None), "conn_uuid"),
])
def test_text_arguments_are_type_errors(local, settings, call, param):
    with pytest.raises(TypeError, match=param):
        call(local)
    assert not conf_file(settings).exists()
