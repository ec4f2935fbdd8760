import json
import threading

import pytest

from korvantacore.base_terms import OPResult, OPResultErrorCode

DEFAULT_JSON = (
    '{"process_uuid": null, "user_error": false, "status": "unknown", '
    '"msg": null, "details": null, "error_code": null}'
)


class MyStr(str):
    pass


class AppFailure(Exception):
    pass


@pytest.mark.parametrize(
    "kwargs, status",
    [
        ({}, "unknown"),
        ({"unknown": True}, "unknown"),
        ({"success": True}, "success"),
        ({"warning": True}, "warning"),
        ({"error": True}, "error"),
        ({"still_working": True}, "still_working"),
        ({"success": 1}, "success"),
        # an explicit false success means failure, unless another flag was passed too
        ({"success": False}, "error"),
        ({"success": 0}, "error"),
        ({"success": None}, "unknown"),
        ({"success": False, "error": False}, "unknown"),
        ({"success": False, "warning": True}, "warning"),
        ({"success": False, "still_working": False}, "unknown"),
        ({"unknown": True, "error": True}, "error"),
        # an explicit status silences the flags and exc_info
        ({"status": "warning", "error": True}, "warning"),
        ({"status": "warning", "exc_info": True}, "warning"),
        ({"status": "still_working"}, "still_working"),
        ({"status": "", "success": True}, "success"),
        ({"status": None, "warning": True}, "warning"),
    ],
)
def test_constructor_status(kwargs, status):
    assert OPResult(**kwargs).status == status


def test_defaults_and_positional_order():
    r = OPResult()
    assert vars(r) == {
        "process_uuid": None, "user_error": False, "status": "unknown",
        "msg": None, "details": None, "error_code": None,
    }
    code = OPResultErrorCode.ACCESS_DENIED
    r = OPResult(None, None, None, True, None, None, "m", "d", None, False, code, "uuid-1", True)
    assert list(vars(r).items()) == [
        ("process_uuid", "uuid-1"), ("user_error", True), ("status", "error"),
        ("msg", "m"), ("details", "d"), ("error_code", code),
    ]
    assert r.error_code is code


ASSERTION_CASES = [
    ({"status": "done"}, "done"),
    ({"status": "SUCCESS"}, "SUCCESS"),
    ({"success": True, "error": True}, "error"),
    ({"success": True, "exc_info": True}, "error"),
    ({"warning": True, "still_working": True}, "still_working"),
    ({"success": True, "warning": True, "error": True}, "error"),
]


@pytest.mark.parametrize("kwargs, _", ASSERTION_CASES)
def test_consistency_assertions(kwargs, _):
    with pytest.raises(AssertionError) as ei:
        OPResult(**kwargs)
    assert ei.value.args == ()


def test_assertions_skipped_under_optimize(run_py):
    code = f"""
        from korvantacore.base_terms import OPResult
        for kwargs, _ in {ASSERTION_CASES!r}:
            print("status:", OPResult(**kwargs).status)
    """
    ran = run_py(code, flags=("-O",))
    assert ran.rc == 0, ran.err
    statuses = [line.split()[1] for line in ran.out.splitlines() if line.startswith("status:")]
    assert statuses == [status for _, status in ASSERTION_CASES]
    ran = run_py(code)
    assert ran.rc != 0 and "AssertionError" in ran.err


def _inside_handler(exc, **kwargs):
    try:
        raise exc
    except Exception:
        return OPResult(exc_info=True, **kwargs)


T = "ValueError occurred: bad input"


@pytest.mark.parametrize(
    "kwargs, msg, details_head",
    [
        ({}, T, T + "\n\n"),
        ({"msg": "Upload failed"}, "Upload failed\n\n" + T, T + "\n\n"),
        ({"msg": "Upload failed", "exc_msg_in_details_only": True}, "Upload failed", T + "\n\n"),
        ({"exc_msg_in_details_only": True}, T, T + "\n\n"),
        ({"msg": "", "exc_msg_in_details_only": True}, T, T + "\n\n"),
        ({"details": "d0"}, T, "d0\n\n" + T + "\n\n"),
        ({"details": ""}, T, T + "\n\n"),
        # exc_info makes an error whatever the flags say
        ({"error": False}, T, T + "\n\n"),
    ],
)
def test_exc_info_inside_handler(kwargs, msg, details_head):
    r = _inside_handler(ValueError("bad input"), **kwargs)
    assert r.status == "error"
    assert r.msg == msg
    assert r.details.startswith(details_head + "Traceback (most recent call last):\n")
    assert r.details.endswith("ValueError: bad input\n")
    assert "_inside_handler" in r.details


def test_exc_info_uses_bare_type_name():
    r = _inside_handler(AppFailure("no space"))
    assert r.msg == "AppFailure occurred: no space"
    r = _inside_handler(json.JSONDecodeError("bad", "x", 0))
    assert r.msg.startswith("JSONDecodeError occurred: bad")


def test_exc_info_outside_handler_warns(capsys):
    r = OPResult(exc_info=True, msg="m", details="d")
    assert capsys.readouterr().out == (
        "WARNING: OPResult is requested to read exception info via exc_info=True, "
        "but there is no exception found.\n"
    )
    assert (r.status, r.msg, r.details) == ("error", "m", "d")


def test_exc_info_reads_only_the_calling_threads_exception(capsys):
    handling, built = threading.Event(), threading.Event()

    def handler():
        try:
            raise ValueError("other thread")
        except ValueError:
            handling.set()
            built.wait(10)

    t = threading.Thread(target=handler)
    t.start()
    assert handling.wait(10)
    r = OPResult(exc_info=True)
    built.set()
    t.join()
    assert r.msg is None and r.details is None
    assert "no exception found" in capsys.readouterr().out


@pytest.mark.parametrize("param", ["status", "msg", "details", "process_uuid"])
@pytest.mark.parametrize("value", [MyStr("x"), 1, b"x"])
def test_text_parameters_must_be_exact_str(param, value):
    with pytest.raises(TypeError, match=param):
        OPResult(**{param: value})


def test_unknown_keyword_is_refused():
    with pytest.raises(TypeError, match="bogus"):
        OPResult(bogus=1)


def test_to_json():
    assert OPResult().to_json() == DEFAULT_JSON
    r = OPResult(error=True, msg="Größe", error_code=OPResultErrorCode.UNKNOWN, user_error=True)
    r.extra = [1, 2]
    assert r.to_json() == (
        '{"process_uuid": null, "user_error": true, "status": "error", "msg": "Gr\\u00f6\\u00dfe", '
        '"details": null, "error_code": "UNKNOWN", "extra": [1, 2]}'
    )
    r.extra = object()
    with pytest.raises(TypeError):
        r.to_json()


def test_json_round_trip():
    r = OPResult(warning=True, msg="m", details="d", process_uuid="p-1", user_error=True,
                 error_code=OPResultErrorCode.SSO_ERROR)
    back = OPResult.from_json(r.to_json())
    assert vars(back) == {**vars(r), "error_code": "SSO_ERROR"}
    assert type(back.error_code) is str and back.error_code == OPResultErrorCode.SSO_ERROR
    assert OPResult.from_json("{}").status == "unknown"


@pytest.mark.parametrize(
    "text, error, match",
    [
        ('{"zzz": 1}', TypeError, "zzz"),
        ("null", TypeError, "NoneType"),
        ("[1]", TypeError, "list"),
        ("{", json.JSONDecodeError, None),
        ('{"status": "done"}', AssertionError, None),
        (b"{}", TypeError, "json_str"),
        (None, TypeError, "json_str"),
    ],
)
def test_from_json_errors(text, error, match):
    with pytest.raises(error, match=match):
        OPResult.from_json(text)


@pytest.mark.parametrize(
    "prop, value, status",
    [
        ("success", True, "success"),
        ("success", False, "error"),
        ("warning", True, "warning"),
        ("warning", False, "success"),
        ("error", True, "error"),
        ("error", 0, "success"),
    ],
)
def test_status_setters(prop, value, status):
    r = OPResult(still_working=True)
    setattr(r, prop, value)
    assert r.status == status
    assert [r.success, r.warning, r.error, r.still_working] == [
        status == word for word in ("success", "warning", "error", "still_working")
    ]


def test_still_working_is_read_only_and_status_may_be_anything():
    r = OPResult(still_working=True)
    assert r.still_working
    with pytest.raises(AttributeError):
        r.still_working = False
    r.status = "SUCCESS"
    assert not (r.success or r.warning or r.error or r.still_working)


@pytest.mark.parametrize(
    "msg, details, msgs, text",
    [
        ("m", "d", "m\nDetails: d", "ERROR: m\nDetails:\nd"),
        (None, "d", "None\nDetails: d", "ERROR\nDetails:\nd"),
        ("m", "", "m", "ERROR: m"),
        (None, None, "", "ERROR"),
    ],
)
def test_msgs_and_text_form(msg, details, msgs, text):
    r = OPResult(error=True, msg=msg, details=details)
    assert r.msgs == msgs
    assert str(r) == text
    assert str(OPResult(success=True)) == "SUCCESS"


def test_msgs_and_text_form_need_text():
    r = OPResult(error=True)
    r.msg = 5
    with pytest.raises(TypeError):
        r.msgs
    with pytest.raises(TypeError):
        str(r)
    r.details = "d"
    assert r.msgs == "5\nDetails: d"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"error": True, "error_code": OPResultErrorCode.UNAUTHORIZED_OPERATION}, True),
        ({"warning": True, "error_code": OPResultErrorCode.UNAUTHORIZED_OPERATION}, False),
        ({"error": True, "error_code": OPResultErrorCode.UNKNOWN}, False),
        ({"error": True, "error_code": "UNAUTHORIZED_OPERATION"}, False),
        ({"error": True}, False),
    ],
)
def test_is_unauthorized(kwargs, expected):
    assert OPResult(**kwargs).is_unauthorized is expected


def test_is_unauthorized_after_json_round_trip():
    r = OPResult(error=True, error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION)
    assert not OPResult.from_json(r.to_json()).is_unauthorized


def test_error_codes():
    assert [m.name for m in OPResultErrorCode] == [
        "OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION",
        "ACCESS_DENIED", "SSO_ERROR", "UNKNOWN",
    ]
    assert all(m.value == m.name and m == m.name for m in OPResultErrorCode)
    assert json.dumps(OPResultErrorCode.UNKNOWN) == '"UNKNOWN"'
