import traceback

import pytest

from korvantacore.base_terms import Err

NO_EXC = traceback.format_exc()  # what format_exc gives outside any handler


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_traceback_of_the_handled_exception():
    try:
        raise ValueError("bad")
    except ValueError:
        expected = traceback.format_exc()
        text = Err.get_err_traceback()
        details = Err.get_ex_details(ValueError("bad"))
        details_none = Err.get_ex_details(None)
    assert text == expected and text.endswith("ValueError: bad\n")
    assert details == "ValueError: bad\n" + expected
    assert details_none == "\n" + expected
    assert Err.get_err_traceback() == NO_EXC


@pytest.mark.parametrize(
    "ex, head",
    [
        (ValueError(""), "ValueError: \n"),
        ("boom", "str: boom\n"),
        (0, "int: 0\n"),
        (False, "bool: False\n"),
    ],
)
def test_ex_details_outside_handler(ex, head):
    assert Err.get_ex_details(ex) == head + NO_EXC


def test_ex_details_failure_becomes_text():
    assert Err.get_ex_details(Unprintable()) == "Could not receive error details. no text"


def test_failure_outside_exception_family_passes(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(traceback, "format_exc", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Err.get_err_traceback()
    monkeypatch.setattr(traceback, "format_exc", lambda: 1 / 0)
    assert Err.get_err_traceback() == "Could not receive error details. division by zero"


def test_print_err(capsys):
    Err.print_err("x")
    assert capsys.readouterr() == ("", "Error:  x\n")
    for e in (ValueError("v"), False, ""):
        try:
            raise KeyError("k")
        except KeyError:
            expected_tb = traceback.format_exc()
            Err.print_err("x", e)
        assert capsys.readouterr() == ("", "Error: x\n" + expected_tb + "\n")


def test_print_err_falls_back_to_standard_output(capsys, monkeypatch):
    class Broken:
        def write(self, _):
            raise OSError("closed")

    monkeypatch.setattr("sys.stderr", Broken())
    Err.print_err("x")
    Err.print_err("y", 7)
    assert capsys.readouterr().out == "x None\ny 7\n"


def test_print_err_with_unprintable_message_raises(capsys):
    with pytest.raises(RuntimeError, match="no text"):
        Err.print_err(Unprintable())


def test_print_warning_uses_the_current_stream(capsys):
    Err.print_warning("careful")
    Err.print_warning(42)
    assert capsys.readouterr() == ("", "careful\n42\n")


@pytest.mark.parametrize(
    "call",
    [lambda: Err.print_err(), lambda: Err.print_warning("a", "b"), lambda: Err.get_ex_details(ex=1, other=2)],
)
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()
