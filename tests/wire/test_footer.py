"""The worker message footer (generate / locate) and the system command keys."""
import json

import pytest

from korvantacore.socket_frames import APIFooter, SysCmd

TAG = "<)(>"
OK_FOOTER = TAG + '{"OP_RESULT": "success"}' + TAG


@pytest.mark.parametrize(
    "footer",
    [
        {},
        {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"},
        {"OP_RESULT": "error", "OP_RESULT_MSG": "é ünïcode ☃ 😀", "OP_RESULT_DETAILS": None},
        {"FILE_MODIFIED_EPOCH": 1700000000.123456, "x": 1e-7, "y": float("inf"), "z": -0.0, "n": 10**20},
        {"CUSTOM_RESPONSE_DICT": {"DF_META": {"DF_DTYPE": {"a": "int64"}, "DF_TOTAL_ROWS": 3}}, "l": [1, [2, {}]]},
    ],
)
def test_generate_is_json_dumps_between_tags(footer):
    text = APIFooter.generate(footer)
    assert text == TAG + json.dumps(footer) + TAG
    assert text.isascii()
    assert APIFooter.locate("body" + text) == (json.loads(json.dumps(footer)), 4)


def test_generate_known_lengths_and_errors():
    assert APIFooter.generate({}) == "<)(>{}<)(>"
    assert len(APIFooter.generate({"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"})) == 65
    assert APIFooter.generate(footer_dict={"OP_RESULT": "success"}) == OK_FOOTER and len(OK_FOOTER) == 32
    assert "\\u00e9" in APIFooter.generate({"m": "é"})
    with pytest.raises(TypeError):
        APIFooter.generate({"bad": object()})


def _as(kind, text):
    return {"str": text, "bytes": text.encode(), "bytearray": bytearray(text.encode())}[kind]


KINDS = ["str", "bytes", "bytearray"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "message, expected",
    [
        ("abc" + OK_FOOTER, ({"OP_RESULT": "success"}, 3)),
        (OK_FOOTER, ({"OP_RESULT": "success"}, 0)),
        ("abc", (None, None)),
        ("", (None, None)),
        ("abc<)(", (None, None)),
        # the tag inside the body: the scan stops at the footer's own opening tag
        ("x<)(>y<)(>z" + OK_FOOTER, ({"OP_RESULT": "success"}, 11)),
        ("<)(>" + TAG + "{}" + TAG, ({}, 4)),
        ("é" * 3 + TAG + '{"m": "\\u00e9"}' + TAG, ({"m": "é"}, 3)),
    ],
)
def test_locate(kind, message, expected):
    footer, index = expected
    if kind != "str" and index is not None:
        index = len(message[:index].encode())  # the index counts bytes in a byte message
    expected = (footer, index)
    assert APIFooter.locate(message=_as(kind, message)) == expected


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "message, error",
    [
        (TAG, SystemError),  # the tag alone
        ("abc" + TAG, SystemError),  # 4 to 7 elements ending with the tag
        (TAG * 2, json.JSONDecodeError),  # an empty footer text is not a mapping
        ("abc" + TAG + "not json" + TAG, json.JSONDecodeError),
        ("b" + TAG + '{"m": "a' + TAG + 'b"}' + TAG, json.JSONDecodeError),  # the tag inside the footer
        ("no opening tag here {}" + TAG, SystemError),
    ],
)
def test_locate_malformed(kind, message, error):
    with pytest.raises(error) as info:
        APIFooter.locate(_as(kind, message))
    if error is SystemError:
        assert str(info.value) == "Could not get message footer. Found the end tag but not the opening tag"


@pytest.mark.parametrize("kind", KINDS)
def test_locate_footer_length_limit(kind):
    body = "x" * 100 + TAG
    longest = '{"k": "' + "v" * (49999 - 9) + '"}'
    assert len(longest) == 49999
    assert APIFooter.locate(_as(kind, body + longest + TAG)) == (json.loads(longest), 100)
    too_long = '{"k": "' + "v" * (50000 - 9) + '"}'
    with pytest.raises(SystemError):
        APIFooter.locate(_as(kind, body + too_long + TAG))


def test_locate_reads_wide_strings_and_refuses_other_types():
    wide = "😀" * 5 + "€" + OK_FOOTER
    assert APIFooter.locate(wide) == ({"OP_RESULT": "success"}, 6)
    assert APIFooter.locate(memoryview(b"ab" + OK_FOOTER.encode())) == ({"OP_RESULT": "success"}, 2)
    with pytest.raises(TypeError):
        APIFooter.locate(None)
    with pytest.raises(UnicodeDecodeError):
        APIFooter.locate(b"a" + TAG.encode() + b'{"a": "\xff"}' + TAG.encode())


def test_key_tables():
    keys = ["COMPRESSION", "IS_STR_BEFORE_COMPRESSION", "START_MULTI_PART_APP_TO_NODE", "STOP_MULTI_PART_APP_TO_NODE",
            "START_MULTI_PART_NODE_TO_APP", "STOP_MULTI_PART_NODE_TO_APP", "OP_RESULT", "OP_RESULT_MSG",
            "OP_RESULT_DETAILS", "NODE_PATH", "CLOUD_PATH", "CLIENT_PATH", "FILE_OPERATION", "FILE_CHUNK",
            "FILE_MODIFIED_EPOCH", "CUSTOM_RESPONSE_DICT", "DF_META", "DF_DTYPE", "DF_WORKER_ROWS", "DF_TOTAL_ROWS",
            "DF_TOTAL_ROWS_IS_ESTIMATED"]
    assert [k for k in vars(APIFooter) if k.isupper()] == ["NO_BODY"] + keys
    assert all(getattr(APIFooter, k) == k for k in keys)
    assert APIFooter.NO_BODY == ")NO_BODY(" and APIFooter.__module__ == "korvantacore.socket_frames"
    assert SysCmd.CREATE_EXT_SVC_NAME == "EXT_SVC_NAME" and SysCmd.EXT_SVC_PORT == "EXT_SVC_PORT"
    assert (SysCmd.SYS_PROCESS_COUNT, SysCmd.MAX_SYS_DICT_SIZE, SysCmd.INTERNAL_PORT_RANGE_BEGIN) == (1, 10000, 50000)
    assert SysCmd.DISK_FREE == "DISK_FREE" and SysCmd.PROCESS_MEMORY_LIST == "PROCESS_MEMORY_LIST"
