"""ApiErrorConverter of both host client modules: a failed host reply into an error OPResult."""
import json

import pytest


@pytest.fixture(params=["serving_link", "applet_uplink"])
def converter(request):
    module = __import__(f"korvantacore.{request.param}", fromlist=["ApiErrorConverter"])
    return module.ApiErrorConverter()


BODY_MSG_ONLY = json.dumps({"msg": "bad", "x": 1}).encode()


@pytest.mark.parametrize(
    "status, body, msg, expected_msg, expected_details, code",
    [
        (401, {"msg": "T", "details": "D"}, "M", "M\nT", "D", "UNAUTHORIZED_OPERATION"),
        (404, b"B is not json", "M", "Connection error 404", "B is not json", "UNKNOWN"),
        (500, {"msg": "line1\\nline2 ", "details": " D \n"}, "M", "M\nline1\nline2", "D", "UNKNOWN"),
        (400, BODY_MSG_ONLY, "M", "M\nbad", BODY_MSG_ONLY.decode(), "UNKNOWN"),
        (400, {"details": "only"}, "M", "M", "only", "UNKNOWN"),
        (400, {"details": 3}, "M", "Connection error 400", '{"details": 3}', "UNKNOWN"),
        (400, {"details": {"a": 1}}, "M", "Connection error 400", '{"details": {"a": 1}}', "UNKNOWN"),
        (400, {"details": None}, "M", "Connection error 400", '{"details": null}', "UNKNOWN"),
        (502, b"", "M", "Connection error 502", "", "UNKNOWN"),
        (200, {"msg": "T", "details": "D"}, "M", "M\nT", "D", "UNKNOWN"),
        (409, {"msg": 3, "details": ""}, "", "3", "", "UNKNOWN"),
        (409, ["a", "b"], "M", "M", '["a", "b"]', "UNKNOWN"),
    ],
)
def test_conversion_table(converter, reply, status, body, msg, expected_msg, expected_details, code):
    result = converter.get_exception_op_result(reply(status, body), msg=msg)
    assert (result.status, result.msg, result.details, result.error_code.value) == (
        "error", expected_msg, expected_details, code)
    assert not result.user_error


def test_details_start_and_trimming(converter, reply):
    r = reply(404, {"msg": "T \n", "details": "D  "})
    assert converter.get_response_err_details(r) == ("\nT \n", "D  ")
    assert converter.get_response_err_details(r, msg="a", details="b") == ("a\nT \n", "bD  ")
    result = converter.get_exception_op_result(r)
    assert (result.msg, result.details) == ("T", "D")


@pytest.mark.parametrize("kwargs, param", [({"msg": None}, "msg"), ({"details": None}, "details"),
                                           ({"msg": b"x"}, "msg")])
def test_texts_must_be_str(converter, reply, kwargs, param):
    for call in (converter.get_exception_op_result, converter.get_response_err_details):
        with pytest.raises(TypeError, match=param):
            call(reply(400, b""), **kwargs)


def test_unreadable_reply_is_unknown_connection_error(converter):
    assert converter.get_response_err_details(object(), msg="M") == ("Unknown connection error.", "")


def test_second_fallback_keeps_texts_and_logs(converter, reply, logs):
    # A details reader that fails: the result keeps the texts of the moment,
    # untrimmed, with the body and status code added to the details.
    def broken(**kwargs):
        raise RuntimeError("cannot read")

    converter.get_response_err_details = broken
    result = converter.get_exception_op_result(reply(401, b"body"), msg=" M ", details="D")
    assert (result.status, result.msg, result.details, result.error_code.value) == (
        "error", " M ", "Dbody\nResponse code:401", "UNAUTHORIZED_OPERATION")
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not parse API error response. Response status: 401"
    assert record.exc_info[0] is RuntimeError


def test_reply_without_status_code_raises(converter):
    class NoStatus:
        text = "x"

        def json(self):
            return {}

    with pytest.raises(AttributeError, match="status_code"):
        converter.get_exception_op_result(NoStatus(), msg="M")


def test_class_shape():
    from korvantacore import applet_uplink, serving_link

    for module in (applet_uplink, serving_link):
        cls = module.ApiErrorConverter
        assert cls.__module__ == module.__name__ and cls.__bases__ == (object,)
        assert cls.logger.name == "korvanta.core"
    assert applet_uplink.ApiErrorConverter is not serving_link.ApiErrorConverter
