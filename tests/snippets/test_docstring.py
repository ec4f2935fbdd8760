import pytest

from korvantacore.recipe_kit import DocStringParser, SnippetHelper

WORKED = (
    "\n"
    "    Fill empty cells of one column.\n"
    "\n"
    "    Replaces every missing value in the chosen\n"
    "    column with a constant.\n"
    "\n"
    "    :param df: The frame to change.\n"
    "    :param fill_col: Column whose empty cells\n"
    "        are filled.\n"
    "    :param fill_value: Text written into the empty cells.\n"
    "    :returns: The changed frame,\n"
    "        same shape as the input.\n"
    "    "
)


def test_worked_example():
    parsed = DocStringParser.parse_docstring(WORKED)
    assert list(parsed) == ["short_description", "long_description", "params", "returns"]
    assert parsed == {
        "short_description": "Fill empty cells of one column.",
        "long_description": "Replaces every missing value in the chosen\ncolumn with a constant.",
        "params": [
            {"name": "df", "doc": "The frame to change.\n"},
            {"name": "fill_col", "doc": "Column whose empty cells\nare filled.\n"},
            {"name": "fill_value", "doc": "Text written into the empty cells.\n"},
        ],
        "returns": "The changed frame,\nsame shape as the input.",
    }
    assert SnippetHelper.get_function_param_docs(parsed, "fill_col") == "Column whose empty cells\nare filled."
    assert SnippetHelper.get_function_param_docs(parsed, "nope") is None
    assert SnippetHelper.get_function_param_docs({}, "x") is None


EMPTY = {"short_description": "", "long_description": "", "params": [], "returns": ""}


@pytest.mark.parametrize(
    "doc, expected",
    [
        (None, {}),
        ("", {}),
        ("One line.", {"short_description": "One line."}),
        ("One line.\n   \n\t\n", {"short_description": "One line."}),
        ("Summary over\n    two lines.\n\n    More.", {"short_description": "Summary over",
                                                   "long_description": "two lines.\n\nMore."}),
        ("S.\n    Text :parameters here\n    more", {"short_description": "S.", "long_description": "Text",
                                                  "params": []}),
        ("S.\n    Long.\n    :return: x", {"short_description": "S.", "long_description": "Long.\n:return: x"}),
        ("S.\n    :param a: A.\n    :return: x", {"short_description": "S.", "params": [{"name": "a", "doc": "A.\n"}]}),
        ("S.\n    :returns: R.\n    :raises X: y\n    :param b: B.",
         {"short_description": "S.", "params": [{"name": "b", "doc": "B."}],
          "returns": "R.\n:raises X: y\n:param b: B."}),
        ("S.\n    :param int a: A.\n    :param  b: B.\n    :param c:\n    C.", {"short_description": "S."}),
        ("S.\n    :param a: one\n    :param a: two",
         {"short_description": "S.", "params": [{"name": "a", "doc": "one\n"}, {"name": "a", "doc": "two"}]}),
    ],
)
def test_parse_cases(doc, expected):
    assert DocStringParser.parse_docstring(doc) == {**EMPTY, **expected}


def test_first_of_two_same_named_fields_wins():
    parsed = DocStringParser.parse_docstring("S.\n:param a: one\n:param a: two")
    assert SnippetHelper.get_function_param_docs(parsed, "a") == "one"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  one line  ", "one line"),
        ("\n", ""),
        ("line\n", "line\n"),
        ("a\n\tb\n        c", "a\nb\nc\n"),
        ("first\n    x\n      y\n\n", "first\nx\n  y\n"),
        ("first\n   \n", "first\n"),
        ("", ""),
    ],
)
def test_trim(text, expected):
    assert DocStringParser.trim(text) == expected


def test_reindent_and_refusals():
    assert DocStringParser.reindent("  a\n    b  \n\n c ") == "a\nb\n\nc"
    for fn in (DocStringParser.trim, DocStringParser.reindent):
        with pytest.raises(TypeError):
            fn(None)
    with pytest.raises(TypeError, match="docs_dict"):
        SnippetHelper.get_function_param_docs([], "a")
    with pytest.raises(TypeError, match="param_name"):
        SnippetHelper.get_function_param_docs({}, None)


def test_patterns_are_class_constants():
    import re

    assert isinstance(DocStringParser.PARAM_REGEX, re.Pattern)
    assert DocStringParser.RETURNS_REGEX.flags & re.DOTALL
    assert DocStringParser.PARAM_OR_RETURNS_REGEX.pattern == ":(?:param|returns)"
