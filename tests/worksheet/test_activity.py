import logging
from datetime import datetime

import pytest

from korvantacore.folio import ActivityLog, ActivityState, ActivityType


@pytest.mark.parametrize(
    "enum, value, member",
    [
        (ActivityState, "warning", ActivityState.WARNING),
        (ActivityState, "Warning", ActivityState.WARNING),
        (ActivityState, "WARNING", ActivityState.WARNING),
        (ActivityState, ActivityState.ERROR, ActivityState.ERROR),
        (ActivityType, "sys_log", ActivityType.SYS_LOG),
        (ActivityType, "COMMENT", ActivityType.COMMENT),
    ],
)
def test_from_value_finds_members_whatever_the_case(enum, value, member):
    assert enum.from_value(value) is member


@pytest.mark.parametrize(
    "enum, value, message",
    [
        (ActivityState, ActivityType.COMMENT, "COMMENT is not a valid <enum 'ActivityState'>"),
        (ActivityType, "SYSLOG", "SYSLOG is not a valid <enum 'ActivityType'>"),
        (ActivityType, "sys-log", "sys-log is not a valid <enum 'ActivityType'>"),
        (ActivityType, " SYS_LOG", " SYS_LOG is not a valid <enum 'ActivityType'>"),
    ],
)
def test_from_value_refuses_what_names_no_member(enum, value, message):
    with pytest.raises(ValueError) as err:
        enum.from_value(value)
    assert str(err.value) == message


def test_members_are_their_texts():
    assert [m.value for m in ActivityState] == ["IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"]
    assert [m.value for m in ActivityType] == ["SYS_LOG", "COMMENT"]
    assert str(ActivityState.IN_PROGRESS) == "IN_PROGRESS" and f"{ActivityState.ERROR}" == "ERROR"
    assert ActivityType.COMMENT == "COMMENT" and ActivityType.COMMENT != "comment"


def test_new_line_defaults():
    before = datetime.now()
    line = ActivityLog()
    assert before <= line.log_time <= datetime.now() and line.log_time.tzinfo is None
    assert list(line.__dict__) == ["log_time", "activity_state", "activity_text", "activity_type", "activity_username"]
    assert line.activity_state is ActivityState.SUCCESSFUL and line.activity_type is ActivityType.SYS_LOG
    assert line.activity_text is None and line.activity_username is None
    assert line.is_sys_log and not line.is_comment


def test_explicit_nulls_and_ownership():
    comment = ActivityLog(None, "looks odd", ActivityType.COMMENT, "ann", "ignored", extra=1)
    assert comment.activity_state is ActivityState.WARNING
    assert comment.is_comment and not comment.is_sys_log
    assert comment.belongs_to("ann") and not comment.belongs_to("Ann")

    untyped = ActivityLog(ActivityState.ERROR, "failed", None, None)
    assert untyped.activity_type is None
    assert not untyped.is_comment and not untyped.is_sys_log and not untyped.belongs_to("ann")

    text_typed = ActivityLog(activity_type="SYS_LOG")
    assert text_typed.is_sys_log
    assert not ActivityLog(activity_type="sys_log").is_sys_log


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"activity_text": 3}, "activity_text"),
        ({"activity_text": ActivityState.ERROR}, "activity_text"),
        ({"username": b"ann"}, "username"),
    ],
)
def test_constructor_refuses_non_text(kwargs, name):
    with pytest.raises(TypeError, match=name):
        ActivityLog(**kwargs)


def test_belongs_to_takes_text_only():
    with pytest.raises(TypeError, match="username"):
        ActivityLog().belongs_to(None)


def test_restore_from_an_empty_dictionary_keeps_defaults(core_log):
    line = ActivityLog.create_from_dict({})
    assert line.activity_state is ActivityState.SUCCESSFUL and line.activity_type is ActivityType.SYS_LOG
    assert line.activity_text is None and line.activity_username is None
    assert (datetime.now() - line.log_time).total_seconds() < 60
    assert len(core_log.at(logging.WARNING)) == 5


@pytest.mark.parametrize(
    "saved_state, restored, errors",
    [("error", ActivityState.ERROR, 0), ("bogus", ActivityState.SUCCESSFUL, 1), (None, ActivityState.SUCCESSFUL, 0)],
)
def test_restore_state(core_log, saved_state, restored, errors):
    saved = {"log_time": None, "activity_state": saved_state, "activity_text": "t", "activity_type": "comment",
             "activity_username": "bo"}
    line = ActivityLog.create_from_dict(saved)
    assert line.activity_state is restored
    assert line.activity_type is ActivityType.COMMENT and line.activity_username == "bo"
    assert len(core_log.at(logging.ERROR)) == errors


def test_restored_time_from_number_and_text():
    when = datetime(2024, 3, 5, 15, 4, 5, 123456)
    assert ActivityLog.create_from_dict({"log_time": when.timestamp()}).log_time == when
    assert ActivityLog.create_from_dict({"log_time": "2024-03-05 15:04:05.123456"}).log_time == when


@pytest.mark.parametrize("arg", [None, [], "x"])
def test_restore_needs_a_dictionary(arg):
    with pytest.raises(TypeError, match="activity_log_dict"):
        ActivityLog.create_from_dict(arg)
