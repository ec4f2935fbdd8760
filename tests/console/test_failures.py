"""Unsuccessful console replies turned into error results, from real replies of the fake console."""
import pytest
import requests

PATH = "/console/api/probe/"


@pytest.fixture
def reply(console):
    """The fake console's reply to a GET of PATH after injecting (status, body)."""

    def make(status, body, content_type=None):
        console.inject("GET", PATH, status, body, content_type=content_type)
        return requests.get(console.url + PATH, timeout=5)

    return make


@pytest.fixture
def converter():
    from korvantacore.plane_rest import K8sResponseConverter

    return K8sResponseConverter()


TERMINATE = "Could not terminate Worker."

CASES = [
    # status, body, caller's message, (msg, details, code, user_error)
    (401, {"msg": "Not authenticated"}, TERMINATE,
     (TERMINATE + "\nNot authenticated", '{"msg": "Not authenticated"}', "UNAUTHORIZED_OPERATION", False)),
    (401, "<html><body>Login required</body></html>", TERMINATE,
     ("Connection error 401", "<html><body>Login required</body></html>", "UNAUTHORIZED_OPERATION", False)),
    (500, "Internal Server Error", TERMINATE, ("Connection error 500", "Internal Server Error", "UNKNOWN", False)),
    (400, {"msg": "line one\\nline two", "details": "  trace \n"}, TERMINATE,
     (TERMINATE + "\nline one\nline two", "trace", "UNKNOWN", False)),
    (400, {"msg": "Quota reached"}, "", ("Quota reached", '{"msg": "Quota reached"}', "UNKNOWN", False)),
    (503, {"msg": "CapacityError: no GPU nodes", "details": ""}, "Could not start a new Worker.",
     ("Could not start a new Worker.\nCapacityError: no GPU nodes", "", "UNKNOWN", True)),
    (503, {"msg": "capacityerror: no GPU nodes", "details": ""}, "", ("capacityerror: no GPU nodes", "", "UNKNOWN", False)),
    (503, {"msg": "busy", "details": "CapacityError"}, "", ("busy", "CapacityError", "UNKNOWN", False)),
    (400, {"msg": "bad", "details": {"field": "name"}}, TERMINATE,
     ("Connection error 400", '{"msg": "bad", "details": {"field": "name"}}', "UNKNOWN", False)),
    (400, {"details": ["a", "b"]}, TERMINATE, ("Connection error 400", '{"details": ["a", "b"]}', "UNKNOWN", False)),
    (404, {"details": "no such worker"}, TERMINATE, (TERMINATE, "no such worker", "UNKNOWN", False)),
    (409, {"msg": 42}, "Failed.", ("Failed.\n42", '{"msg": 42}', "UNKNOWN", False)),
    (409, {"msg": None, "details": "x"}, "Failed.", ("Failed.\nnull", "x", "UNKNOWN", False)),
    (400, ["not", "an", "object"], "Failed.", ("Failed.", '["not", "an", "object"]', "UNKNOWN", False)),
]


@pytest.mark.parametrize("status,body,msg,expected", CASES)
def test_failure_conversion(reply, converter, status, body, msg, expected):
    result = converter.get_exception_op_result(reply(status, body), msg=msg)
    assert result.status == "error"
    assert (result.msg, result.details, result.error_code.value, result.user_error) == expected


def test_conversion_log_line(reply, converter, logs):
    response = reply(404, {"msg": "Worker not found"})
    converter.get_exception_op_result(response, msg=TERMINATE)
    assert logs.messages("ERROR") == [
        f"API returned an error. \nMessage: {TERMINATE} \nResponse: " + '{"msg": "Worker not found"}']
    logs.records.clear()
    converter.get_exception_op_result(response, msg=TERMINATE, details="more")
    assert logs.messages("ERROR")[0].startswith(f"API returned an error. \nMessage: {TERMINATE} \nDetails: more")
    logs.records.clear()
    result = converter.get_exception_op_result(response, msg=TERMINATE, log_error=False)
    assert logs.records == [] and result.msg == TERMINATE + "\nWorker not found"


def test_failure_inside_conversion_still_gives_an_error_result(reply, converter, logs, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("cannot read")

    monkeypatch.setattr(converter, "get_response_err_details", broken)
    result = converter.get_exception_op_result(reply(401, "denied"), msg=TERMINATE)
    assert (result.status, result.msg, result.details) == ("error", TERMINATE, "denied\nResponse code:401")
    assert result.error_code.value == "UNAUTHORIZED_OPERATION" and result.user_error is False
    record = [r for r in logs.records if r.getMessage().startswith("Could not parse API error response.")][0]
    assert record.getMessage() == "Could not parse API error response. Response status: 401" and record.exc_info


def test_err_details_of_unreadable_reply():
    from korvantacore.plane_rest import K8sResponseConverter

    assert K8sResponseConverter.get_response_err_details(object(), "m", "d") == ("Unknown connection error.", "")


@pytest.mark.parametrize("kwargs", [{"msg": None}, {"details": 3}])
def test_conversion_refuses_non_text(reply, converter, kwargs):
    with pytest.raises(TypeError):
        converter.get_exception_op_result(reply(500, "x"), **kwargs)
