"""Code texts of RUN_CODE steps: indentation, decoding, captured function
source and snippet names shared by two files."""
import base64
import binascii
from types import SimpleNamespace

import pytest

from korvantacore.steps import StepParam, StepType


def code_step(code_block, step_type=StepType.RUN_CODE, **params):
    """A step as the engine reads it (no validation of its parameters)."""
    step_params = {StepParam[k]: v for k, v in params.items()}
    if code_block is not None:
        step_params[StepParam.CODE_BLOCK] = code_block
    return SimpleNamespace(step_type=step_type, step_params=step_params)


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


@pytest.mark.parametrize(
    "code,expected",
    [
        ("", ""),
        ("    a = 1\n    b = 2", "a = 1\nb = 2\n"),
        ("x = 1\n    y = 2", "x = 1\n    y = 2"),  # first line at column 0: unchanged
        ("\n\n    a", "\n\na\n"),
        ("  \n    a\n      b", "  \na\n  b\n"),
        ("    a\r\n    b", "a\nb\n"),
        ("\tif x:\n\t\ty()", "if x:\n\ty()\n"),
        ("    if x:\n\ty()", "if x:\n\ty()\n"),  # a tab is no blank
        ("  \n \n", "  \n \n"),  # only blank lines: unchanged
        # only a leading indent goes: text inside a line stays as it is
        ("    x = 1\nt = 'a    b'", "x = 1\nt = 'a    b'\n"),
        ("    s = '''\n    a    b'''", "s = '''\na    b'''\n"),
        ("        deep()\n    shallow()", "deep()\n    shallow()\n"),
    ],
)
def test_remove_indents(WC, code, expected):
    assert WC.remove_indents(code) == expected


def test_remove_indents_returns_unchanged_text_itself(WC):
    code = "x = 1\n    y"
    assert WC.remove_indents(code=code) is code
    with pytest.raises(TypeError, match="code"):
        WC.remove_indents(b"x")


def test_get_custom_code_block_decodes_and_dedents(WC):
    step = code_step(b64("    def f(df):\n        return df"))
    assert WC.get_custom_code_block(step) == "def f(df):\n    return df\n"
    assert WC.get_custom_code_block(code_step(b64("def g(df):\n    return 'é'\n"))) == "def g(df):\n    return 'é'\n"


@pytest.mark.parametrize(
    "step,error",
    [
        (code_step(None), KeyError),
        (code_step("abc"), binascii.Error),  # incomplete last group
        (code_step("YWJj\u00e9"), ValueError),  # non-ASCII text
        (code_step(base64.b64encode(b"\xff\xfe").decode()), UnicodeDecodeError),
        (code_step(b64("x = 1"), step_type=StepType.RUN_FORMULA), AssertionError),
    ],
)
def test_get_custom_code_block_failures(WC, step, error):
    with pytest.raises(error):
        WC.get_custom_code_block(step)


def sample_function(df):
    return df


def test_custom_function_code(WC, capsys):
    assert WC._get_custom_function_code(sample_function) == "def sample_function(df):\n    return df\n"
    assert WC._get_custom_function_code(5) == ""
    assert capsys.readouterr().out == ""
    assert WC._get_custom_function_code(custom_function=len) == ""
    out = capsys.readouterr().out
    assert out.startswith(
        "Could not capture code, and therefore cannot create a step. Code execution completed as usual. "
    )
    assert out.endswith("\n") and out.count("\n") == 1 and "builtin_function_or_method" in out


@pytest.mark.parametrize(
    "paths,names",
    [
        (["/a/clean.py", "/b/clean.py", "/a/clean.py", "/c/other.py"], ["clean"]),
        (["/a/clean.py", "/a/clean.py"], []),
        (["/a/clean.py", "/b/clean.txt"], ["clean"]),
        (["/a/x.py", "/b/y.py", "/c/y.py", "/d/x.py", "/e/x.py"], ["y", "x"]),
        (["/a/Clean.py", "/b/clean.py"], []),
    ],
)
def test_duplicate_snippets(WC, paths, names):
    steps = [code_step("", SNIPPET_PATH=p) for p in paths]
    steps.insert(1, code_step("", step_type=StepType.RUN_FORMULA, SNIPPET_PATH=paths[0].replace("/a/", "/z/")))
    steps.insert(1, code_step(""))  # RUN_CODE without a snippet
    assert WC.get_duplicate_snippets(steps) == names


@pytest.mark.parametrize("steps", [None, (), "x"])
def test_duplicate_snippets_wants_a_list(WC, steps):
    with pytest.raises(TypeError, match="steps_list"):
        WC.get_duplicate_snippets(steps)
