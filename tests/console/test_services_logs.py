"""No log record of a connection, secret, assistant or add-on operation holds a secret."""
import pytest

EMAIL = "ann@example.com"
API = "/console/api/"
DB_PASSWORD = "pg-Passw0rd-41"
S3_SECRET = "s3-secret-key-9"
SECRET_VALUE = "vault-value-1"
NEW_SECRET_VALUE = "vault-value-2"
CUSTOM_TOKEN = "assistant-token-1"
ADD_ON_TOKEN = "add-on-token-1"


def pg_conf():
    from korvantacore.wire_base import PostgresqlConnConf

    return PostgresqlConnConf(host="db", database="sales", username="ann", password=DB_PASSWORD)


def s3_conf():
    from korvantacore.wire_base import S3ConnConf

    return S3ConnConf(bucket="b", aws_access_key_id="AKIA", aws_secret_access_key=S3_SECRET)


def refuse(console, verb, path, status=400):
    console.inject(verb, path, status, {"msg": "Refused", "details": "by the test"})


OPERATIONS = {
    "create": lambda c, con, uuid: c.create_connection("pg", pg_conf()),
    "create refused": lambda c, con, uuid: (refuse(con, "POST", API + "conn/connection/"),
                                            c.create_connection("s3", s3_conf())),
    "update": lambda c, con, uuid: c.update_connection(uuid, "pg", pg_conf()),
    "update refused": lambda c, con, uuid: (refuse(con, "PUT", f"{API}conn/connection/{uuid}/", 403),
                                            c.update_connection(uuid, "s3", s3_conf())),
    "listing": lambda c, con, uuid: c.get_connections(),
    "read one": lambda c, con, uuid: c.get_connection_by_uuid(uuid),
    "delete": lambda c, con, uuid: c.delete_connection(uuid),
    "get secret": lambda c, con, uuid: c.get_secret("db"),
    "get shared secret": lambda c, con, uuid: c.get_secret("db", shared=True),
    "get secret refused": lambda c, con, uuid: c.get_secret("unknown"),
    "store secret": lambda c, con, uuid: c.create_or_update_secret("db", NEW_SECRET_VALUE),
    "store secret refused": lambda c, con, uuid: (refuse(con, "POST", API + "conn/secret/create-or-update/"),
                                                  c.create_or_update_secret("db", NEW_SECRET_VALUE)),
    "delete secret": lambda c, con, uuid: c.delete_secret("db"),
    "assistants": lambda c, con, uuid: (c.get_ai_assistants(), c.get_ai_assistants(False)),
    "assistant": lambda c, con, uuid: c.get_ai_assistant_config("helper"),
    "assistant refused": lambda c, con, uuid: (refuse(con, "GET", API + "ml/ai-assistants/helper/", 401),
                                               c.get_ai_assistant_config("helper")),
    "add-ons": lambda c, con, uuid: c.get_external_services(),
    "add-on token": lambda c, con, uuid: c.get_external_service_token("ml-1"),
    "add-on token refused": lambda c, con, uuid: c.get_external_service_token("unknown"),
    "add-on meta": lambda c, con, uuid: c.get_external_service_deployment_meta("ml-1"),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_logs_no_secret(name, client, api, console, token, logs):
    s = api.services
    conn = s.add_connection(EMAIL, "pg", "POSTGRESQL", conn_conf=pg_conf().model_dump())
    s.add_connection(EMAIL, "s3", "S3", conn_conf=s3_conf().model_dump())
    s.add_secret("db", SECRET_VALUE, owner=EMAIL)
    s.add_secret("db", SECRET_VALUE, owner=None)
    s.add_assistant("helper", custom_token=CUSTOM_TOKEN)
    s.add_add_on("ml-1", "MLFLOW", token=ADD_ON_TOKEN, meta={"db_password": DB_PASSWORD},
                 configuration='{"note": "tracking"}')
    OPERATIONS[name](client, console, conn["uuid"])
    # Some of them write no line of their own (update, delete, the assistant reads).
    texts = logs.texts()
    secrets = [token, DB_PASSWORD, S3_SECRET, SECRET_VALUE, NEW_SECRET_VALUE, CUSTOM_TOKEN, ADD_ON_TOKEN]
    assert [(s, t) for s in secrets for t in texts if s in t] == []
