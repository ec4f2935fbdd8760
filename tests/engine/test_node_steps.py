"""Which step lists need a worker, and what a changed list must rerun."""
import base64

import pandas as pd
import pytest


def b64(text):
    return base64.b64encode(text.encode()).decode()


CODE = "def transform(df):\n    return df\n"
WORKER_CODE = "WORKER_REQUIRED = True\n\ndef transform(df):\n    return df\n"


@pytest.fixture
def steps(step):
    from korvantacore.wire_base import InMemoryConnConf

    join = dict(LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k", JOIN_TECHNIQUE="inner",
                JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    return {
        "rename": lambda: step("RENAME_COLUMN", FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b"),
        "node_build": lambda: step("NODE_MODEL_BUILD", MODEL_CONF={}),
        "node_predict": lambda: step("NODE_PREDICT", NEW_COLUMN_NAME="p", COLUMN_LIST=["a"]),
        "join_memory": lambda: step("JOIN", CONN_CONF=InMemoryConnConf(df=pd.DataFrame()), **join),
        "join_file": lambda: step("JOIN", CONN_CONF={"conn_type": "HOST_FILE", "file_path": "/d.csv"}, **join),
        "code": lambda: step("RUN_CODE", CODE_BLOCK=b64("    " + CODE.replace("\n    ", "\n        "))),
        "code_worker": lambda: step("RUN_CODE", CODE_BLOCK=b64(WORKER_CODE)),
        "snippet": lambda: step("RUN_CODE", CODE_BLOCK=b64(CODE), SNIPPET_PATH="/s/transform.py",
                                SNIPPET_PARAMS={}),
        "snippet_worker": lambda: step("RUN_CODE", CODE_BLOCK=b64(WORKER_CODE), SNIPPET_PATH="/s/transform.py",
                                       SNIPPET_PARAMS={}),
    }


@pytest.mark.parametrize(
    "names,expected",
    [
        ([], False),
        (["rename", "join_memory", "code", "snippet"], False),
        (["rename", "node_build"], True),
        (["join_file"], True),
        (["code", "code_worker"], True),
        (["snippet_worker"], True),
    ],
)
def test_has_node_only_step(W, steps, names, expected):
    assert W.has_node_only_step([steps[n]() for n in names]) is expected


def test_marked_steps_need_a_worker_and_the_walk_stops_at_the_first(W, steps):
    marked = steps["rename"]()
    marked.run_on_node = True
    assert W.has_node_only_step([marked]) is True

    first, later = steps["node_build"](), steps["node_predict"]()
    assert W.has_node_only_step([first, later]) is True
    assert first.run_on_node is True and later.run_on_node is None


@pytest.mark.parametrize("value", [None, (), type("L", (list,), {})()])
def test_step_lists_must_be_lists(W, value):
    with pytest.raises(TypeError, match="step_list"):
        W.has_node_only_step(value)
    with pytest.raises(TypeError, match="new_steps_list"):
        W.analyze_node_sync_steps([], value)


@pytest.mark.parametrize(
    "current,new,expected",
    [
        ([], [], (False, False, False)),
        (["rename"] * 3, ["rename"] * 3 + ["node_predict"], (True, True, False)),
        (["rename"] * 3, ["rename"] * 3 + ["join_file"], (True, False, False)),
        (["rename"] * 3, ["rename"] * 3, (False, False, False)),
        (["rename", "join_file"], ["rename", "join_file"], (True, False, False)),
        (["rename"] * 3, ["rename"] * 2, (False, False, True)),
        (["rename", "join_memory"], ["rename", "join_file"], (True, True, True)),
        (["rename", "code"], ["join_memory", "code"], (False, False, True)),
    ],
)
def test_analyze_node_sync_steps(W, steps, current, new, expected):
    result = W.analyze_node_sync_steps([steps[n]() for n in current], [steps[n]() for n in new])
    assert result == expected


def test_marking_by_the_analysis_makes_an_unmarked_worker_step_differ(W, steps):
    old, new = steps["node_predict"](), steps["node_predict"]()
    assert W.analyze_node_sync_steps([old], [new]) == (True, True, True)
    old.run_on_node = True
    assert W.analyze_node_sync_steps([old], [steps["node_predict"]()]) == (True, False, False)


def test_ai_missing_values_need_a_worker(W, step):
    with pytest.raises(SystemError, match=r"^Handling missing values using AI \(infer\) requires a Worker$"):
        W._step_node_handle_missing_infer(pd.DataFrame(), step("NODE_HANDLE_MISSING_INFER"))
