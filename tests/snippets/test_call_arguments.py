import datetime

import pytest

from korvantacore.recipe_kit import SnippetHelper, SnippetMeta, SnippetParam


def snippet(*params):
    made = [SnippetParam(name=n, optional=False, param_type=t, is_list=lst, default_value=None, enum_values=None,
                         docs=None) for n, t, lst in params]
    return SnippetMeta("snips/fill.py", True, "X", "", "", made)


WORKED = snippet(("cols", "str", True), ("limit", "int", False), ("method", "FillMethod", False),
                 ("start", "date", False), ("strict", "bool", False))


def test_worked_example_in_both_spacing_modes():
    values = {"cols": ["price", "qty"], "limit": 5, "method": "mean"}
    text = SnippetHelper.get_snippet_params_assigner(values, WORKED, 4, False, True)
    assert text == (
        "    cols=['price', 'qty', ], \n"
        "    limit=5, \n"
        "    method='mean', \n"
        "    start=None, \n"
        "    strict=None, \n"
    )
    assert list(values.items())[3:] == [("start", None), ("strict", None)]

    values = {"cols": ["price", "qty"], "limit": 5, "method": "mean"}
    text = SnippetHelper.get_snippet_params_assigner(params_dict=values, snippet_meta=WORKED, indent_count=0,
                                                     space_around_equals=True, add_comma_to_end=False)
    assert text.splitlines() == ["cols = ['price', 'qty', ]", "limit = 5", "method = 'mean'", "start = None",
                                 "strict = None"]
    assert text.endswith("\n")


def call_text(param_type, value, is_list=False):
    meta = snippet(("v", param_type, is_list))
    return SnippetHelper.get_snippet_params_assigner({"v": value}, meta, -2)[2:-3]


@pytest.mark.parametrize(
    "param_type, value, is_list, expected",
    [
        # Text reaches the function exactly as given; it never becomes code.
        ("str", "O'Brien", False, '"O\'Brien"'),
        ("str", "C:\\new", False, "'C:\\\\new'"),
        ("str", "__import__('os')", False, '"__import__(\'os\')"'),
        ("str", "a', b='x", False, '"a\', b=\'x"'),
        ("FillMethod", "mean", False, "'mean'"),
        (None, 5, False, "'5'"),
        ("date", datetime.date(2024, 1, 31), False, "'2024-01-31'"),
        ("str", "a", True, "['a', ]"),
        ("str", [], True, "[]"),
        ("str", None, True, "None"),
        ("int", [1, "2"], True, "[1, 2, ]"),
        ("int", " 7 ", False, "7"),
        ("int", 3.0, False, "3"),
        ("float", "2.5", False, "2.5"),
        ("float", 1e-05, False, "1e-05"),
        ("float", 3, False, "3.0"),
        ("float", float("nan"), False, "float('nan')"),
        ("float", "-inf", False, "float('-inf')"),
        ("bool", True, False, "True"),
        ("bool", "yes", False, "True"),
        ("bool", "False", False, "False"),
        ("bool", 0, False, "False"),
    ],
)
def test_values_are_literals_of_their_type(param_type, value, is_list, expected):
    text = call_text(param_type, value, is_list)
    assert text == expected
    if value is not None and param_type in ("str", "FillMethod", "date", None) and not is_list:
        assert eval(text) == str(value)


@pytest.mark.parametrize(
    "param_type, value",
    [("int", "5; import os"), ("int", 2.5), ("int", True), ("int", "abc"), ("float", "1+1"), ("float", False),
     ("bool", "maybe"), ("bool", 2), ("int", ["x"])],
)
def test_values_that_are_not_of_their_type_are_refused(param_type, value):
    with pytest.raises(ValueError, match="Snippet parameter v expects a value of type"):
        call_text(param_type, value, is_list=isinstance(value, list))


@pytest.mark.parametrize(
    "key, message",
    [("other", "'other' is not a parameter of snippet fill"), ("v=1, w", "is not a valid identifier"),
     ("class", "is not a valid identifier"), (3, "is not a valid identifier")],
)
def test_keys_must_be_parameters_of_the_snippet(key, message):
    values = {key: 1}
    with pytest.raises(ValueError, match=message):
        SnippetHelper.get_snippet_params_assigner(values, snippet(("v", "int", False)), 4)
    assert values == {key: 1}


def test_empty_map_and_argument_checks():
    assert SnippetHelper.get_snippet_params_assigner({}, snippet(), 4) == ""
    with pytest.raises(TypeError, match="params_dict"):
        SnippetHelper.get_snippet_params_assigner(None, snippet(), 4)
    with pytest.raises(TypeError, match="indent_count"):
        SnippetHelper.get_snippet_params_assigner({}, snippet(), True)


@pytest.mark.parametrize(
    "param_type, value, expected",
    [("int", 5, "5"), ("float", 2.5, "2.5"), ("bool", True, "True"), ("str", "a'b", '"a\'b"'),
     ("", 1, "'1'"), (None, [1, "a"], "\"[1, 'a']\""), ("int", None, "None")],
)
def test_val_assignment_str(param_type, value, expected):
    assert SnippetHelper.get_val_assignment_str(param_type, value) == expected


def test_val_assignment_str_refusals():
    with pytest.raises(TypeError, match="param_type"):
        SnippetHelper.get_val_assignment_str(5, 1)
    with pytest.raises(ValueError, match="'x' is not a valid int value"):
        SnippetHelper.get_val_assignment_str("int", "x")


def test_generated_call_passes_values_unchanged():
    def fill(df, cols, limit, method, start, strict):
        return {"cols": cols, "limit": limit, "method": method, "start": start, "strict": strict}

    values = {"cols": ["O'Brien", 'say "hi"', "C:\\new\\table"], "limit": "12", "method": "__import__('os')",
              "start": "2024-01-31\n) or exit(", "strict": "true"}
    text = SnippetHelper.get_snippet_params_assigner(dict(values), WORKED, 4)
    got = eval("fill(None,\n" + text + ")", {"__builtins__": {}}, {"fill": fill})
    assert got == {**values, "limit": 12, "strict": True}
