"""The task-flow grammar: text to stages and back."""
import pytest

from korvantacore.dag_builder import DagFlowConverter

parse = DagFlowConverter.dag_string_to_list
write = DagFlowConverter.list_to_dag_string


@pytest.mark.parametrize("text, stages", [
    ("extract >> transform >> load", [["extract"], ["transform"], ["load"]]),
    ("a >> [b, c] >> d", [["a"], ["b", " c"], ["d"]]),
    ("a>>[b,c]>>d", [["a"], ["b", "c"], ["d"]]),
    ("  a  ", [["a"]]),
    ("", [[""]]),
    ("a >>", [["a"], [""]]),
    ("a >> >> b", [["a"], [""], ["b"]]),
    ("a>>>b", [["a"], [">b"]]),
    ("[b]", [["b"]]),
    ("[]", [[""]]),
    ("[a,,b]", [["a", "", "b"]]),
    ("[[a, b]]", [["a", " b"]]),
    ("[a],[b]", [["a]", "[b"]]),
    ("x [y] z", [["x [y] z"]]),
    ("[a, b", [["[a, b"]]),
    (" \t\n\u2003", [[""]]),
])
def test_parse(text, stages):
    assert parse(text) == stages


@pytest.mark.parametrize("stages, text", [
    ([["a"], ["b", "c"], ["d"]], "a >> [b, c] >> d"),
    ([["a"], ["b", " c"], ["d"]], "a >> [b,  c] >> d"),
    ([["b"]], "b"),
    ([], ""),
])
def test_write(stages, text):
    assert write(stages) == text


def test_round_trip_keeps_stages_up_to_whitespace():
    assert parse(write([["a"], ["b", "c"]])) == [["a"], ["b", " c"]]
    assert write(parse("[b]")) == "b"


@pytest.mark.parametrize("stages, error", [([[]], IndexError), ([["a"], 5], TypeError), ([["a", 1]], TypeError)])
def test_write_errors(stages, error):
    with pytest.raises(error):
        write(stages)


@pytest.mark.parametrize("call, param", [
    (lambda: parse(None), "dag_string"),
    (lambda: parse(b"a >> b"), "dag_string"),
    (lambda: write((["a"],)), "dag_list"),
    (lambda: write(None), "dag_list"),
])
def test_argument_types(call, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        call()
