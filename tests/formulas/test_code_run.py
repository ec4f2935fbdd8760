"""RUN_CODE steps: inline code and snippets, the checks of the last function,
what user code sees, and how its result becomes the new frame."""
import base64
import textwrap
import warnings
from types import SimpleNamespace

import pandas as pd
import pytest

from korvantacore.steps import Step, StepParam, StepType


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def code(text):
    """An inline RUN_CODE step of that source."""
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: b64(textwrap.dedent(text))})


def snippet(path, text, params):
    return Step(
        StepType.RUN_CODE,
        {StepParam.CODE_BLOCK: b64(textwrap.dedent(text)), StepParam.SNIPPET_PATH: path, StepParam.SNIPPET_PARAMS: params},
    )


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3]}, index=[5, 6, 7])


def chained_assignment_option():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pd.get_option("mode.chained_assignment")


# ---------------------------------------------------------------- inline code


def test_inline_code_sees_its_helpers_imports_and_the_module_names(engine, frame):
    step = code(
        """
        import math
        FACTOR = 10

        def helper(x):
            return x * FACTOR

        def my_operation(df):
            df["b"] = helper(df["a"]) + math.floor(1.5)
            df["c"] = pd.Series(["x"] * len(df), index=df.index) + os.sep + str(sys.maxsize > 0)
            return df
        """
    )
    out = engine.run_step(frame, step)
    assert out.to_dict("list") == {"a": [1, 2, 3], "b": [11, 21, 31], "c": ["x/True"] * 3}
    assert list(out.index) == [0, 1, 2]


def test_indented_code_runs_like_code_at_column_0(engine, frame):
    text = "    def f(df):\n        df['b'] = df['a'] * 2\n        return df\n"
    step = Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: b64(text)})
    assert engine.run_step(frame, step)["b"].tolist() == [2, 4, 6]


@pytest.mark.parametrize(
    "signature,message",
    [
        ("data", "The last function in your code f() must take a param named df. Current param name is data. "
                 "E.g. def my_operation(df): ..."),
        ("df, n=1", "The last function in your code f() must take only one parameter named df. It takes 2 "
                    "parameters. E.g. def my_operation(df): ..."),
        ("", "The last function in your code f() must take only one parameter named df. It takes 0 parameters. "
             "E.g. def my_operation(df): ..."),
        ("df, /", "The last function in your code f() must take only one parameter named df. It takes 0 "
                  "parameters. E.g. def my_operation(df): ..."),
    ],
)
def test_the_last_function_takes_df(engine, frame, signature, message):
    step = code(f"def g(df, x):\n    return df\n\ndef f({signature}):\n    return 1\n")
    with pytest.raises(AttributeError) as info:
        engine.run_step(frame, step)
    assert str(info.value) == message


@pytest.mark.parametrize("signature", ["df, *, k=1", "df, *args, **kwargs"])
def test_only_regular_positional_parameters_count(engine, frame, signature):
    assert engine.run_step(frame, code(f"def f({signature}):\n    return df\n"))["a"].tolist() == [1, 2, 3]


def test_code_without_a_function(engine, frame):
    with pytest.raises(ValueError, match="defines no function"):
        engine.run_step(frame, code("x = 1\n"))


def test_star_import_fails_inside_the_wrapper(engine, frame):
    with pytest.raises(SyntaxError):
        engine.run_step(frame, code("from math import *\ndef f(df):\n    return df\n"))


def test_the_wrapper_program(engine, frame, WC, monkeypatch):
    seen = []
    monkeypatch.setattr(WC, "_exec_code", staticmethod(lambda df, code_block, primary_function_name: seen.append(
        (df, code_block, primary_function_name)) or "done"))
    assert engine.run_step(frame, code("def my_operation(df):\n    return df\n")) == "done"
    assert seen == [
        (
            frame,
            "def __wrap_my_operation(__wrap_df):\n"
            "    def my_operation(df):\n"
            "        return df\n"
            "    \n"
            "    \n"
            "    __wrap_df = my_operation(__wrap_df)\n"
            "    \n"
            "\n"
            "    return __wrap_df\n"
            "\n",
            "__wrap_my_operation",
        )
    ]


def test_user_errors_pass_through_and_in_place_changes_stay(engine, frame):
    step = code("def f(df):\n    df['b'] = 1\n    raise LookupError('mine')\n")
    with pytest.raises(LookupError, match="mine"):
        engine.run_step(frame, step)
    assert frame["b"].tolist() == [1, 1, 1]


def test_each_run_executes_the_top_level_again(engine, frame, monkeypatch):
    import korvantacore.wrangle

    monkeypatch.setattr(korvantacore.wrangle, "RUNS", [], raising=False)
    step = code("RUNS.append(1)\ndef f(df):\n    return df\n")
    engine.run_step(frame, step)
    engine.run_step(frame, step)
    assert korvantacore.wrangle.RUNS == [1, 1]


def test_pandas_chained_assignment_warning_is_off_for_the_run_only(engine, frame, monkeypatch):
    import korvantacore.wrangle

    seen = []
    monkeypatch.setattr(korvantacore.wrangle, "seen", seen, raising=False)
    before = chained_assignment_option()
    step = code(
        """
        import warnings
        def f(df):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                seen.append(pd.get_option("mode.chained_assignment"))
            return df
        """
    )
    engine.run_step(frame, step)
    assert seen == [None] and chained_assignment_option() == before
    with pytest.raises(ZeroDivisionError):
        engine.run_step(frame, code("def f(df):\n    return 1 / 0\n"))
    assert chained_assignment_option() == before


# ---------------------------------------------------------------- results


@pytest.mark.parametrize(
    "returned,expected",
    [
        ("None", pd.DataFrame({"result": [None]})),
        ("[1, 2]", pd.DataFrame({"result": [[1, 2]]})),
        ("5", pd.DataFrame({"result": [5]})),
        ("pd.Series([1, 2], index=['x', 'y'])", pd.DataFrame({"index": ["x", "y"], "result": [1, 2]})),
        (
            "pd.DataFrame({'v': [1]}, index=pd.MultiIndex.from_tuples([(1, 'k')], names=['i', 'j']))",
            pd.DataFrame({"i": [1], "j": ["k"], "v": [1]}),
        ),
        ("df.set_index('a', drop=False)", pd.DataFrame({"a": [1, 2, 3]})),
        ("df.iloc[::-1]", pd.DataFrame({"a": [3, 2, 1]})),
    ],
)
def test_results_become_frames_with_a_fresh_index(engine, frame, returned, expected):
    out = engine.run_step(frame, code(f"def f(df):\n    return {returned}\n"))
    pd.testing.assert_frame_equal(out, expected, check_index_type=False)


def test_results_that_cannot_become_frames(engine, frame, capsys):
    class_text = (
        "class MySequence:\n"  # 'sequence' in its type: made a frame column, which fails
        "    pass\n"
        "class NotADataFrame:\n"  # 'dataframe' in its type: kept, but it has no index
        "    pass\n"
    )
    out = engine.run_step(frame, code(class_text + "def f(df):\n    return MySequence()\n"))
    assert type(out).__name__ == "MySequence"
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("The result is not a dataframe and could not turn it into one ")
    assert err[1].startswith("Could not reset index. ")

    out = engine.run_step(frame, code(class_text + "def f(df):\n    return NotADataFrame()\n"))
    assert type(out).__name__ == "NotADataFrame"
    assert capsys.readouterr().err.startswith("Could not reset index. ")


def test_a_dask_result_is_kept_as_a_frame(engine, frame):
    import dask

    dask.config.set(scheduler="synchronous")
    out = engine.run_step(
        frame, code("import dask.dataframe as dd\ndef f(df):\n    return dd.from_pandas(df['a'], npartitions=1)\n")
    )
    assert "dask" in type(out).__module__ and out.compute().tolist() == [1, 2, 3]


# ---------------------------------------------------------------- _exec_code


def test_exec_code_checks_and_registration(WC, frame):
    assert WC._exec_code(frame, "    def g(df):\n        return df\n", "g")["a"].tolist() == [1, 2, 3]
    with pytest.raises(TypeError, match="code_block"):
        WC._exec_code(frame, b"def g(df): return df", "g")
    with pytest.raises(TypeError, match="primary_function_name"):
        WC._exec_code(frame, "def g(df): return df", None)
    with pytest.raises(SystemError) as info:
        WC._exec_code(frame, "__func_registry.append(1)\ndef g(df):\n    return df\n", "g")
    assert str(info.value) == "Could not register function g(). Please try again"


# ---------------------------------------------------------------- snippets

SCALE = """
def scale(df, column: str, note: str = None):
    df[column + "_x"] = df[column] * 2
    df["note"] = str(note)
    return df
"""


def test_snippet_gets_its_parameters(engine, frame):
    params = {"column": "a"}
    out = engine.run_step(frame, snippet("/snippets/scale.py", SCALE, params))
    assert out.to_dict("list") == {"a": [1, 2, 3], "a_x": [2, 4, 6], "note": ["None"] * 3}
    assert params == {"column": "a", "note": None}  # missing parameters were added to the step's own dict


def test_snippet_without_parameters(engine, frame, WC, monkeypatch):
    text = "def tidy(df):\n    return df.iloc[:2]\n"
    assert engine.run_step(frame, snippet("C:\\snips\\tidy.py", text, {}))["a"].tolist() == [1, 2]
    seen = []
    monkeypatch.setattr(WC, "_exec_code", staticmethod(lambda df, code_block, primary_function_name: seen.append(
        code_block)))
    engine.run_step(frame, snippet("/s/tidy.py", text, {}))
    assert "    __wrap_df = tidy(\n        __wrap_df,\n    )\n" in seen[0]


@pytest.mark.parametrize(
    "path,params,error",
    [
        ("/s/my-scale.py", {}, SyntaxError),  # not an identifier
        ("/s/scale.py", ["column"], TypeError),
        ("/s/scale.py", None, TypeError),
        ("/s/scale.py", "absent", KeyError),
    ],
)
def test_snippet_failures(engine, frame, path, params, error):
    step_params = {StepParam.CODE_BLOCK: b64(SCALE), StepParam.SNIPPET_PATH: path}
    if params != "absent":
        step_params[StepParam.SNIPPET_PARAMS] = params
    with pytest.raises(error):
        engine.run_step(frame, SimpleNamespace(step_type=StepType.RUN_CODE, step_params=step_params))
