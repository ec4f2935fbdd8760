"""Personal and shared secrets through the console."""
import pytest
import requests

from fakes.console_api import NOT_GIVEN

EMAIL = "ann@example.com"
API = "/console/api/"
RETRIEVE = API + "conn/secret/retrieve/"
STORE = API + "conn/secret/create-or-update/"
DELETE = API + "conn/secret/delete/"
MISSING_VALUE = "Could not receive decrypted_key from server. Please retry, if the error persists, recreate key."


@pytest.fixture
def services(api):
    api.services.add_secret("db", "personal-value", owner=EMAIL, age=3)
    api.services.add_secret("db", "shared-value", owner=None, age=NOT_GIVEN)
    return api.services


@pytest.mark.parametrize("shared, form, value, age, word", [
    (None, [("name", "db")], "personal-value", 3, "personal"),
    (False, [("name", "db"), ("shared", "False")], "personal-value", 3, "personal"),
    (True, [("name", "db"), ("shared", "True")], "shared-value", -1, "shared"),
])
def test_get_secret(client, services, console, logs, shared, form, value, age, word):
    got = client.get_secret("db", shared=shared)
    assert got[:2] == (value, age) and got[2].success
    assert console.last("POST", RETRIEVE).form == form
    assert f"Getting {word} secret 'db'" in logs.messages("DEBUG")


@pytest.mark.parametrize("body, age", [({"decrypted_key": "v"}, -1), ({"decrypted_key": "v", "age": 3}, 3),
                                       ({"decrypted_key": "v", "age": None}, None)])
def test_secret_age(client, console, body, age):
    console.inject("POST", RETRIEVE, 200, body)
    assert client.get_secret("db")[:2] == ("v", age)


@pytest.mark.parametrize("body, error", [
    ({"age": 1}, ValueError), ({"decrypted_key": None}, ValueError), ({"decrypted_key": ""}, ValueError),
    ({"decrypted_key": 5}, TypeError), ({"decrypted_key": "v", "age": "3"}, TypeError),
    ({"decrypted_key": "v", "age": True}, TypeError), (["v"], TypeError),
])
def test_unusable_success_reply_raises(client, console, body, error):
    console.inject("POST", RETRIEVE, 200, body)
    with pytest.raises(error) as e:
        client.get_secret("db")
    if error is ValueError:
        assert str(e.value) == MISSING_VALUE


@pytest.mark.parametrize("shared, word", [(None, "personal"), (True, "shared")])
def test_refused_get_secret_writes_no_error_line(client, services, console, logs, shared, word):
    value, age, result = client.get_secret("nope", shared=shared)
    assert (value, age, result.status) == (None, -1, "error")
    assert result.msg == f"Could not get {word} secret.\nSecret not found"
    assert logs.messages("ERROR") == []
    assert f"Getting {word} secret 'nope'" in logs.messages("DEBUG")


def test_unauthorised_get_secret(client, console):
    console.inject("POST", RETRIEVE, 401, {"msg": "Not authenticated"})
    assert client.get_secret("db")[2].error_code == "UNAUTHORIZED_OPERATION"


def test_create_update_and_delete(client, services, console, logs):
    detail, result = client.create_or_update_secret("token", "v1")
    assert (detail, result.success) == ("Secret 'token' created", True)
    assert client.create_or_update_secret("token", "v2")[0] == "Secret 'token' updated"
    assert console.last("POST", STORE).form == [("name", "token"), ("key", "v2")]
    assert client.get_secret("token")[0] == "v2"
    assert client.delete_secret("token").success
    assert console.last("POST", DELETE).form == [("name", "token")]
    assert client.get_secret("token")[2].status == "error"
    debug = logs.messages("DEBUG")
    assert "Creating or updating personal secret 'token'" in debug and "Deleting personal secret 'token'" in debug


def test_detail_missing_reads_question_mark(client, console):
    console.inject("POST", STORE, 200, {})
    assert client.create_or_update_secret("n", "v")[0] == "?"


@pytest.mark.parametrize("call, msg", [
    (lambda c: c.create_or_update_secret("", "v"), "Could not create or update personal secret."),
    (lambda c: c.delete_secret("unknown"), "Could not delete personal secret."),
])
def test_refused_writes_are_logged(client, services, logs, call, msg):
    out = call(client)
    result = out[-1] if isinstance(out, tuple) else out
    assert result.status == "error" and result.msg.startswith(msg + "\n")
    if isinstance(out, tuple):
        assert out[0] is None
    assert [m for m in logs.messages("ERROR") if m.startswith("API returned an error.")]


def test_delete_204_with_empty_body(client, console):
    console.inject("POST", DELETE, 204, None)
    assert client.delete_secret("x").success


def test_transport_failure_raises_without_a_debug_line(unreachable_client, logs):
    for call in (lambda: unreachable_client.get_secret("db"), lambda: unreachable_client.delete_secret("db"),
                 lambda: unreachable_client.create_or_update_secret("db", "v")):
        with pytest.raises(requests.exceptions.ConnectionError):
            call()
    assert not [m for m in logs.messages("DEBUG") if "secret '" in m]


class Name(str):
    pass


@pytest.mark.parametrize("call, param", [
    (lambda c: c.get_secret(None), "name"),
    (lambda c: c.get_secret(5), "name"),
    (lambda c: c.get_secret(Name("db")), "name"),
    (lambda c: c.create_or_update_secret("n", None), "key"),
    (lambda c: c.create_or_update_secret(None, "v"), "name"),
    (lambda c: c.create_or_update_secret("n", 7), "key"),
    (lambda c: c.delete_secret(None), "name"),
])
def test_text_arguments_are_refused_before_anything_is_sent(client, console, call, param):
    console.clear()
    with pytest.raises(TypeError, match=f"'{param}'"):
        call(client)
    assert console.requests == []
