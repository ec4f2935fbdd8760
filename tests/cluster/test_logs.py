"""Executor logs: the logger, the executor log file and the home error log."""
import re
from pathlib import Path

import pytest

from cluster_support import LOGGER, read_log

DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: "
HEADER = ("The below error occurred during distributed job and the run directory is not ready yet. "
          "Please view details in standard system logs.")


def records(logs):
    return [(r.levelname, r.getMessage()) for r in logs.records if r.name == LOGGER]


def test_routing(prepared, logs):
    a = prepared()
    assert not Path(a.run_dir, "logs", "rank_0.log").exists()  # preparation logs at debug only
    logs.records.clear()
    a.log_debug("dbg")
    a.log_stdout("  out ")
    a.log_stdout("")
    a.log_stderr("boom")
    a.log_info("")
    a.log_info("hello")
    a.log_warning("disk low")
    a.log_error("bad", append_date=False)
    a.log_to_run_dir("plain")
    a.log_to_run_dir("dated", True)
    a.log_info("two\nlines")
    assert records(logs) == [
        ("DEBUG", "dbg"), ("INFO", "  out "), ("INFO", ""), ("INFO", "E>: boom"), ("INFO", ""), ("INFO", "hello"),
        ("WARNING", "disk low"), ("ERROR", "bad"), ("INFO", "two\nlines")]
    text = read_log(a)
    assert re.fullmatch(
        f"  out \n\nE>: boom\n{DATE}\n{DATE}hello\n{DATE}WARNING: disk low\nERROR: bad\nplain\n{DATE}dated\n"
        f"{DATE}two\nlines\n", text), text
    assert len(re.match(DATE, text.splitlines()[3]).group(0)) == 21


def test_warning_carries_the_failure_being_handled(prepared, logs):
    a = prepared()
    try:
        raise KeyError("k")
    except KeyError:
        a.log_warning("w")
        a.log_error("e", exc_info=False)
    a.log_error("no failure")
    rec = {r.getMessage(): r for r in logs.records}
    assert rec["w"].exc_info[0] is KeyError and not rec["e"].exc_info and not rec["no failure"].exc_info


@pytest.mark.parametrize("conf", [{"log_in_run_dir": False}, {}])
def test_entries_dropped_silently(adaptor, logs, isolated, conf):
    a = adaptor(**conf)  # no run folder yet (not prepared) or logging to it switched off
    a.log_info("x")
    a.log_error("y")
    assert records(logs) == [("INFO", "x"), ("ERROR", "y")]
    assert not (isolated / "distributed_job_error.log").exists()


def test_unlocatable_run_folder_goes_to_the_home_log(adaptor, logs, isolated):
    a = adaptor(job_dir=None)
    a.log_warning("disk low")
    a.log_stdout("out")
    assert [m for _, m in records(logs)] == [
        "disk low", "Could not log to distributed job run dir.", "WARNING: disk low",
        "out", "Could not log to distributed job run dir.", "out"]
    assert logs.records[1].exc_info[0] is AssertionError
    text = (isolated / "distributed_job_error.log").read_text()
    assert re.fullmatch(f"{DATE}{HEADER}\n\nWARNING: disk low\n{DATE}out\n", text), text


def test_home_log_header_comes_back_after_removal(cr, isolated, logs):
    cr.DistJobAdaptor.log_error_to_home_dir("first")
    cr.DistJobAdaptor.log_error_to_home_dir("second", False)
    path = isolated / "distributed_job_error.log"
    assert re.fullmatch(f"{DATE}{HEADER}\n\nfirst\n{DATE}second\n", path.read_text())
    path.unlink()
    cr.DistJobAdaptor.log_error_to_home_dir("third")
    assert re.fullmatch(f"{DATE}{HEADER}\n\nthird\n", path.read_text())
    assert records(logs) == [("ERROR", "first"), ("ERROR", "second"), ("ERROR", "third")]


def test_unwritable_home(cr, isolated, logs):
    (isolated / "distributed_job_error.log").mkdir()  # a path that cannot be opened for appending
    cr.DistJobAdaptor.log_error_to_home_dir("lost")
    assert [m for _, m in records(logs)] == ["lost", "Could not log to home dir."]


@pytest.mark.parametrize("call", [
    lambda a: a.log_info(1), lambda a: a.log_stdout(None), lambda a: a.log_debug(b"x"),
    lambda a: a.log_to_run_dir(), lambda a: a.log_info("x", True, 3),
])
def test_bad_arguments_are_refused_before_logging(adaptor, logs, call):
    with pytest.raises(TypeError):
        call(adaptor())
    assert records(logs) == []
