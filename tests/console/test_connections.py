"""Saved connections: the console object into a DefinedConnection, and the five console operations."""
import json

import pytest
import requests

EMAIL = "ann@example.com"
OTHER = "bob@example.com"
API = "/console/api/"
CONNS = API + "conn/connection/"


@pytest.fixture
def region():
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import K8sRegion

    return K8sRegion(k8s_config=K8sConfig(host_url="https://console.example.com", email=EMAIL))


def convert(conn_dict, region, key_prefix="Connections"):
    from korvantacore.plane_rest import K8sResponseConverter

    return K8sResponseConverter.convert_conn_dict_to_saved_connection(conn_dict, region, key_prefix)


def conn(**members):
    d = {"name": "sales", "connection_type": "S3", "uuid": "u-1"}
    d.update(members)
    return {k: v for k, v in d.items() if v is not ...}


# ---------------------------------------------------------------- conversion


@pytest.mark.parametrize("members, prefix, key", [
    ({}, "Connections", "Connections/sales"),
    ({"tree_path": "finance/reports"}, "Connections", "Connections/finance/reports/sales"),
    ({"tree_path": "finance/reports/"}, "Connections", "Connections/finance/reports/sales"),
    ({"tree_path": ""}, "Connections", "Connections/sales"),
    ({"tree_path": None}, "Connections", "Connections/sales"),
    ({"tree_path": "Connections"}, "Connections", "Connections/sales"),
    ({"tree_path": "Connections/x"}, "Connections", "Connections/x/sales"),
    ({"name": "Connections/sales"}, "Connections", "Connections/sales"),
    ({"tree_path": "/a//b"}, "Connections", "Connections//a//b/sales"),
    ({"tree_path": "finance"}, None, "finance/sales"),
    ({"tree_path": "finance"}, "", "finance/sales"),
    ({}, None, "sales"),
])
def test_key_building(region, members, prefix, key):
    record = convert(conn(**members), region, prefix)
    assert record.key == key
    assert record.name == key.rsplit("/", 1)[-1]


@pytest.mark.parametrize("value, expected", [
    (True, True), ("True", True), ("TRUE", True), ("true", True),
    (False, False), ("yes", False), ("no", False), (1, False), (None, False), (..., False),
])
def test_can_write(region, value, expected):
    assert convert(conn(can_write=value), region).can_write is expected


@pytest.mark.parametrize("conn_type, cls_name", [("s3", "S3ConnConf"), ("S3", "S3ConnConf"),
                                                 ("postgresql", "PostgresqlConnConf")])
def test_connection_type_ignores_letter_case(region, conn_type, cls_name):
    import korvantacore.wire_base as wb

    record = convert(conn(connection_type=conn_type), region)
    assert type(record.conn_conf) is getattr(wb, cls_name)


def test_configuration_keeps_declared_fields_and_the_records_uuid(region):
    record = convert(conn(uuid=42, connection_type="POSTGRESQL",
                          conn_conf={"host": "db", "port": 6543, "colour": "red", "uuid": "other"}), region)
    conf = record.conn_conf
    assert record.uuid == conf.uuid == "42"
    assert (conf.host, conf.port, conf.conn_type) == ("db", 6543, "POSTGRESQL")
    assert not hasattr(conf, "colour")


def test_without_configuration_only_the_uuid_is_set(region):
    from korvantacore.wire_base import S3ConnConf

    conf = convert(conn(), region).conn_conf
    assert conf == S3ConnConf(uuid="u-1")


@pytest.mark.parametrize("members, owner, editable", [
    ({}, "?@?.?", False),
    ({"owner_email": EMAIL}, EMAIL, True),
    ({"owner_email": EMAIL.upper()}, EMAIL.upper(), False),
    ({"owner_email": OTHER}, OTHER, False),
])
def test_owner_and_editable(region, members, owner, editable):
    record = convert(conn(**members), region)
    assert (record.owner_email, record.editable) == (owner, editable)
    assert record.ready is True and record.node_instance_id is None and record.region is region


@pytest.mark.parametrize("conn_dict, error, text", [
    (conn(name=...), KeyError, "name"),
    (conn(connection_type=...), KeyError, "connection_type"),
    (conn(uuid=...), KeyError, "uuid"),
    (conn(connection_type="FTP"), ValueError, "FTP is not a valid"),
    (conn(connection_type="HOST_FILE"), ValueError, "No connection configuration class"),
    (conn(conn_conf=None), TypeError, "conn_conf"),
    (conn(connection_type="POSTGRESQL", conn_conf={"port": "not a port"}), ValueError, "port"),
])
def test_conversion_errors(region, conn_dict, error, text):
    with pytest.raises(error, match=text):
        convert(conn_dict, region)


def test_argument_types(region):
    with pytest.raises(TypeError, match="conn_dict"):
        convert([("name", "x")], region)
    with pytest.raises(TypeError, match="key_prefix"):
        convert(conn(), region, key_prefix=5)


def test_conf_class_lookup_goes_through_the_factory(region, monkeypatch):
    from korvantacore.base_terms import KVTConn
    from korvantacore.plane_rest import K8sResponseConverter
    from korvantacore.wire_base import ConnConfClassFactory, S3ConnConf

    assert K8sResponseConverter._get_conn_conf_class(KVTConn.S3) is S3ConnConf
    seen = []
    monkeypatch.setattr(ConnConfClassFactory, "get_conn_conf_class",
                        staticmethod(lambda t: seen.append(t) or S3ConnConf))
    assert type(convert(conn(connection_type="postgresql"), region).conn_conf) is S3ConnConf
    assert seen == [KVTConn.POSTGRESQL]


# ---------------------------------------------------------------- operations


@pytest.fixture
def services(api):
    return api.services


def s3_conf(**fields):
    from korvantacore.wire_base import S3ConnConf

    return S3ConnConf(bucket="sales", aws_access_key_id="AKIA1", aws_secret_access_key="s3-secret", **fields)


def test_listing_converts_in_order(client, services, console, logs):
    services.add_connection(EMAIL, "a", conn_conf={"bucket": "one"}, tree_path="team")
    services.add_connection(OTHER, "b", connection_type="postgresql", conn_conf={"host": "db"}, shared=True,
                            can_write="false")
    services.add_connection(OTHER, "hidden")
    records, result = client.get_connections()
    assert result.success
    assert [(r.key, r.editable, r.can_write) for r in records] == [
        ("Connections/team/a", True, True), ("Connections/b", False, False)]
    assert records[0].conn_conf.bucket == "one" and records[1].conn_conf.host == "db"
    assert "Getting connections for region k8s" in logs.messages("DEBUG")


def test_empty_listing_still_logs(client, logs):
    records, result = client.get_connections()
    assert records == [] and result.success
    assert "Getting connections for region k8s" in logs.messages("DEBUG")


def test_create_then_read_update_delete(client, services, console):
    uuid, result = client.create_connection("lake", s3_conf(), tree_path="raw", can_write=False)
    assert result.success and uuid in services.connections
    create = console.last("POST", CONNS)
    assert create.form_names == ["name", "connection_type", "connection_configuration", "can_write", "tree_path"]
    form = create.form_dict
    assert (form["name"], form["connection_type"], form["can_write"], form["tree_path"]) == (
        "lake", "S3", "False", "raw")
    assert json.loads(form["connection_configuration"]) == s3_conf().model_dump()
    assert list(json.loads(form["connection_configuration"])) == list(s3_conf().model_dump())

    record, result = client.get_connection_by_uuid(uuid)
    assert result.success
    assert (record.key, record.uuid, record.conn_conf.uuid, record.editable, record.can_write) == (
        "Connections/raw/lake", uuid, uuid, True, False)
    assert record.conn_conf.aws_secret_access_key == "s3-secret"

    assert client.update_connection(uuid, "lake2", s3_conf()).success
    update = console.last("PUT", f"{CONNS}{uuid}/")
    assert update.form_names == ["name", "connection_configuration", "can_write"]
    assert update.form_dict["can_write"] == "True"
    assert client.get_connection_by_uuid(uuid)[0].key == "Connections/raw/lake2"

    assert client.delete_connection(uuid).success
    assert console.last("DELETE", f"{CONNS}{uuid}/").body == b""
    record, result = client.get_connection_by_uuid(uuid)
    assert record is None and result.status == "error"


@pytest.mark.parametrize("tree_path, names", [
    (None, ["name", "connection_type", "connection_configuration", "can_write"]),
    ("", ["name", "connection_type", "connection_configuration", "can_write", "tree_path"]),
])
def test_tree_path_field(client, console, tree_path, names):
    client.create_connection("lake", s3_conf(), tree_path=tree_path)
    req = console.last("POST", CONNS)
    assert req.form_names == names and req.form_dict.get("tree_path", "") == ""


@pytest.mark.parametrize("reply, uuid", [({"uuid": 17}, "17"), ({}, None), ({"uuid": "abc"}, "abc")])
def test_create_reply_uuid(client, console, reply, uuid):
    console.inject("POST", CONNS, 201, reply)
    got, result = client.create_connection("lake", s3_conf())
    assert got == uuid and result.success


def test_numeric_uuid_from_the_console(client, services):
    services.new_uuid = lambda: 17
    uuid, result = client.create_connection("lake", s3_conf())
    assert uuid == "17" and client.get_connection_by_uuid("17")[0].uuid == "17"


@pytest.mark.parametrize("call, verb, path", [
    (lambda c: c.update_connection("abc", "n", s3_conf()), "PUT", CONNS + "abc/"),
    (lambda c: c.delete_connection("abc"), "DELETE", CONNS + "abc/"),
])
def test_204_is_success(client, console, call, verb, path):
    console.inject(verb, path, 204, None)
    result = call(client)
    assert result.success and console.last(verb, path) is not None


@pytest.mark.parametrize("call, msg", [
    (lambda c: c.get_connections(), "Could not get defined connections."),
    (lambda c: c.get_connection_by_uuid("u"), "Could not get defined connection."),
    (lambda c: c.create_connection("n", s3_conf()), "Could not create connection"),
    (lambda c: c.update_connection("u", "n", s3_conf()), "Could not update connection"),
    (lambda c: c.delete_connection("u"), "Could not delete connection."),
])
def test_refusals(client, console, logs, call, msg):
    for verb, path in [("GET", CONNS), ("GET", CONNS + "u/"), ("POST", CONNS), ("PUT", CONNS + "u/"),
                       ("DELETE", CONNS + "u/")]:
        console.inject(verb, path, 401, {"msg": "Not authenticated"})
    out = call(client)
    result = out[-1] if isinstance(out, tuple) else out
    assert result.status == "error" and result.msg == msg + "\nNot authenticated"
    assert result.error_code == "UNAUTHORIZED_OPERATION"
    if isinstance(out, tuple):
        assert out[0] in (None, [])
    assert any(m.startswith("API returned an error. ") for m in logs.messages("ERROR"))


def test_not_found(client):
    record, result = client.get_connection_by_uuid("missing")
    assert record is None and result.error_code == "UNKNOWN"
    assert result.msg == "Could not get defined connection."


def test_missing_uuid_is_refused_before_sending(client, console):
    for call, action in [(lambda: client.update_connection("", "n", s3_conf()), "update"),
                         (lambda: client.get_connection_by_uuid(""), "get"),
                         (lambda: client.delete_connection(""), "delete")]:
        with pytest.raises(AssertionError, match=f"^conn_uuid must be provided to {action}$"):
            call()
    assert console.requests == []


def test_uuid_is_one_path_segment(client, console):
    client.delete_connection("../secret/delete")
    client.get_connection_by_uuid("a/b?c")
    assert [r.path for r in console.requests] == [CONNS + "..%2Fsecret%2Fdelete/", CONNS + "a%2Fb%3Fc/"]
    for dots in (".", ".."):
        with pytest.raises(ValueError):
            client.delete_connection(dots)
    assert len(console.requests) == 2


@pytest.mark.parametrize("call, name", [
    (lambda c: c.create_connection(5, s3_conf()), "name"),
    (lambda c: c.create_connection("n", s3_conf(), tree_path=3), "tree_path"),
    (lambda c: c.update_connection(None, "n", s3_conf()), "conn_uuid"),
    (lambda c: c.get_connection_by_uuid(7), "conn_uuid"),
    (lambda c: c.delete_connection(None), "conn_uuid"),
])
def test_argument_types_are_checked_first(client, console, call, name):
    with pytest.raises(TypeError, match=name):
        call(client)
    assert console.requests == []


def test_configuration_without_json_form_fails_before_sending(client, console):
    import pandas as pd
    from korvantacore.wire_base import InMemoryConnConf

    with pytest.raises(TypeError):
        client.create_connection("frame", InMemoryConnConf(df=pd.DataFrame({"a": [1]})))
    assert console.requests == []


def test_debug_line_after_reply_only(client, console, unreachable_client, logs):
    console.inject("POST", CONNS, 500, "<h1>Server Error</h1>")
    client.create_connection("lake", s3_conf())
    assert "Creating connection lake" in logs.messages("DEBUG")
    logs.records.clear()
    with pytest.raises(requests.exceptions.ConnectionError):
        unreachable_client.create_connection("lake", s3_conf())
    with pytest.raises(requests.exceptions.ConnectionError):
        unreachable_client.get_connections()
    assert not [m for m in logs.messages("DEBUG") if m.startswith(("Creating connection", "Getting connections"))]


def test_one_bad_object_fails_the_listing(client, services):
    services.add_connection(EMAIL, "good")
    services.add_connection(EMAIL, "bad", connection_type="FTP")
    with pytest.raises(ValueError, match="FTP"):
        client.get_connections()
