"""The Connection view: live properties, the CSV row and the multi-line form."""
import types

import pytest

from korvantacore.source_link import Connection
from korvantacore.wire_base import S3ConnConf, SnowflakeConnConf


def saved(key="Connections/teamA/sales", conn_conf=None, uuid="u-1", owner_email="ann@example.com", can_write=True):
    """A stand-in for a DefinedConnection: only the fields the view reads."""
    return types.SimpleNamespace(uuid=uuid, key=key, conn_conf=S3ConnConf() if conn_conf is None else conn_conf,
                                 can_write=can_write, owner_email=owner_email)


@pytest.mark.parametrize("key, name", [
    ("Connections/teamA/sales", "teamA/sales"),
    ("teamA/sales", "teamA/sales"),
    ("connections/x", "connections/x"),
    ("Connections/", ""),
    ("Connections/Connections/x", "Connections/x"),
])
def test_name_drops_the_console_folder_once(key, name):
    assert Connection(saved(key=key)).name == name


@pytest.mark.parametrize("fields, row", [
    ({}, "teamA/sales,S3,True,ann@example.com,u-1"),
    ({"key": "Connections/a,b,c"}, "a b c,S3,True,ann@example.com,u-1"),
    ({"key": "Connections/"}, ",S3,True,ann@example.com,u-1"),
    ({"key": "line\nfeed\rreturn"}, "line feed return,S3,True,ann@example.com,u-1"),
    ({"conn_conf": SnowflakeConnConf(), "can_write": False, "owner_email": None, "uuid": None},
     "teamA/sales,SNOWFLAKE,False,None,None"),
])
def test_csv_row(fields, row):
    assert str(Connection(saved(**fields))) == row


def test_no_configuration_gives_an_empty_type_column():
    conn = saved()
    conn.conn_conf = None
    view = Connection(saved_conn=conn)
    assert (view.conn_type, str(view)) == ("", "teamA/sales,,True,ann@example.com,u-1")
    assert repr(view).split("\n")[1] == "conn_type: "


def test_name_keeps_commas_and_line_breaks_that_the_row_replaces():
    view = Connection(saved(key="Connections/a,b\nc"))
    assert view.name == "a,b\nc"
    assert repr(view) == "name: a b c\nconn_type: S3\ncan_write: True\nowner: ann@example.com\nuuid: u-1"


def test_repr_pairs_each_column_with_its_value(logs):
    view = Connection(saved())
    assert repr(view) == "name: teamA/sales\nconn_type: S3\ncan_write: True\nowner: ann@example.com\nuuid: u-1"
    assert view.get_csv_header() == "name,conn_type,can_write,owner,uuid"
    assert logs.messages("WARNING") == []


def test_owner_with_a_comma_falls_back_to_the_row_with_one_warning(logs):
    view = Connection(saved(owner_email="ann,bob@example.com"))
    assert repr(view) == "teamA/sales,S3,True,ann,bob@example.com,u-1"
    warnings = [r for r in logs.records if r.levelname == "WARNING"]
    assert len(warnings) == 1 and warnings[0].name == "korvanta.core.sdk"


def test_properties_read_the_saved_connection_live():
    conf = S3ConnConf(bucket="b")
    conn = saved(conn_conf=conf)
    view = Connection(conn)
    assert view.conn_conf is conf and view.saved_conn is conn
    conn.key, conn.can_write, conn.owner_email, conn.uuid = "Connections/new", False, "bob@example.com", "u-2"
    assert (view.name, view.can_write, view.owner, view.uuid) == ("new", False, "bob@example.com", "u-2")
    assert str(view) == "new,S3,False,bob@example.com,u-2"


@pytest.mark.parametrize("field, prop", [("uuid", "uuid"), ("owner_email", "owner")])
def test_non_text_uuid_or_owner_is_a_type_error(field, prop):
    view = Connection(saved(**{field: 42}))
    with pytest.raises(TypeError, match="int"):
        getattr(view, prop)


def test_view_of_a_real_defined_connection():
    from korvantacore.fleet_model import DefinedConnection, LocalRegion

    conn = DefinedConnection(uuid="u-9", key="Connections/x/y", region=LocalRegion(), conn_conf=S3ConnConf(),
                             can_write=False)
    assert str(Connection(conn)) == "x/y,S3,False,?@?.?,u-9"
