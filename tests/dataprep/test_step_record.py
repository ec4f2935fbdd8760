import json
import logging

import pytest

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wire_types import ModelConfig


def dict_form(step):
    return json.loads(json.dumps(step.__dict__))


def test_constructor_fields_and_ownership():
    empty = Step()
    assert list(empty.__dict__) == ["step_type", "step_params", "run_on_node"]
    assert empty.__dict__ == {"step_type": None, "step_params": {}, "run_on_node": None}
    assert Step().step_params is not Step().step_params

    params = {StepParam.COLUMN_LIST: ["a"]}
    step = Step(StepType.DELETE_COLUMNS, params, None, "ignored", extra=1)
    params[StepParam.COLUMN_LIST].append("b")
    assert step.step_params is params

    infer = Step(StepType.NODE_HANDLE_MISSING_INFER)
    assert infer.step_params == {} and infer.run_on_node is None

    with pytest.raises(AssertionError):
        Step(StepType.LOAD)
    with pytest.raises(TypeError, match="step_params"):
        Step(StepType.DELETE_COLUMNS, [StepParam.COLUMN_LIST])


def test_dictionary_round_trip_keeps_order_and_values():
    step = Step(StepType.LOAD, {StepParam.CONN_CONF: {"conn_type": "S3"}, StepParam.DF_DTYPE_DICT: {"a": "int64"}})
    form = dict_form(step)
    assert list(form) == ["step_type", "step_params", "run_on_node"]
    assert form == {"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_type": "S3"},
                                                          "DF_DTYPE_DICT": {"a": "int64"}}, "run_on_node": None}

    back = Step.create_from_dict(form)
    assert back.step_type is StepType.LOAD
    assert list(back.__dict__) == ["step_type", "step_params", "run_on_node"]
    assert dict_form(back) == form
    assert back.step_params[StepParam.CONN_CONF] == {"conn_type": "S3"}


def test_restoring_logs_missing_keys_and_skips_nulls(core_log):
    step = Step.create_from_dict({"step_type": "node_handle_missing_infer", "step_params": None, "other": 1})
    assert step.step_type is StepType.NODE_HANDLE_MISSING_INFER
    assert step.step_params == {} and step.run_on_node is None
    warnings = core_log.at(logging.WARNING)
    assert len(warnings) == 1 and "run_on_node" in warnings[0].getMessage()

    with pytest.raises(AssertionError, match="COLUMN_LIST is missing"):
        Step.create_from_dict({"step_type": "DELETE_COLUMNS", "step_params": None, "run_on_node": None})


def test_restoring_an_unknown_type_logs_one_error_and_raises(core_log):
    with pytest.raises(AttributeError) as err:
        Step.create_from_dict({"step_type": "NOPE", "step_params": {}, "run_on_node": False})
    assert str(err.value) == "Unknown step type None"
    errors = core_log.at(logging.ERROR)
    assert len(errors) == 1 and errors[0].exc_info is not None

    with pytest.raises(AttributeError, match="Unknown step type None"):
        Step.create_from_dict({"step_params": {}, "run_on_node": None})


@pytest.mark.parametrize("step_dict", [None, [], "LOAD"])
def test_restoring_needs_a_map(step_dict):
    with pytest.raises(TypeError, match="step_dict"):
        Step.create_from_dict(step_dict)


def test_restoring_a_parameter_entry_that_is_no_map_fails():
    with pytest.raises(TypeError):
        Step.create_from_dict({"step_type": "RUN_CODE", "step_params": ["CODE_BLOCK"], "run_on_node": None})


def test_will_run_on_node():
    predict = Step(StepType.NODE_PREDICT, {StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: ["a"]})
    assert predict.run_on_node is None
    assert predict.will_run_on_node is True
    assert predict.run_on_node is True and dict_form(predict)["run_on_node"] is True

    delete = Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["a"]})
    assert delete.will_run_on_node is False and delete.run_on_node is None
    assert Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["a"]}, True).will_run_on_node is True

    restored = Step.create_from_dict({"step_type": "NODE_RUN_SQL", "step_params": {"CODE_BLOCK": "", "TABLE_NAME": "t"},
                                      "run_on_node": False})
    assert restored.will_run_on_node is True
    assert Step().will_run_on_node is False


@pytest.mark.parametrize(
    "code, expected",
    [
        ("x = 1  # note\n", "x = 1  \n"),
        ("# only\n    # indented only\ny = 2", "y = 2\n"),
        ("    if a:\n        b()\n", "if a:\nb()\n"),
        ("a = 1\n\nb = 2\n", "a = 1\n\nb = 2\n"),
        ("", ""),
        ("a\r\nb\rc", "a\nb\nc\n"),
        # A "#" inside a string literal is text, not a comment.
        ("s = 'O#Brien'  # who\n", "s = 'O#Brien'  \n"),
        ('url = "http://h/#frag"\n', 'url = "http://h/#frag"\n'),
        ('t = """\n# not a comment\n"""  # one\n', 't = """\n# not a comment\n"""  \n'),
        ("f = f'{x}#{y}'\n", "f = f'{x}#{y}'\n"),
        # Indentation that does not line up does not stop the comment search.
        ("if a:\n    b = 1\n  c = '#'  # d\n", "if a:\nb = 1\nc = '#'  \n"),
        # Text the tokenizer cannot finish is still read to its end.
        ("s = '''open # text\nmore", "s = '''open # text\nmore\n"),
        ("x = (1,  # open\n", "x = (1,  \n"),
    ],
)
def test_remove_code_comments(code, expected):
    assert Step.remove_code_comments(code) == expected


def test_static_conversions():
    assert Step.rename_col_for_spark("Unnamed: 3") == "_c3"
    assert Step.rename_col_for_spark("Unnamed: ") == "_c"
    assert Step.rename_col_for_spark("x Unnamed: 3") == "x Unnamed: 3"
    with pytest.raises(Exception):
        Step.rename_col_for_spark(3)
    table = {"Text": "String", "Decimal": "Double", "Date Time": "DateTime", "text": "text", "Integer": "Integer"}
    for given, expected in table.items():
        assert Step.get_developer_friendly_type(given) == expected
    for fn in (Step.remove_code_comments, Step.get_developer_friendly_type):
        with pytest.raises(TypeError):
            fn(None)


CONF = {"conn_type": "S3", "bucket": "b"}


@pytest.fixture
def factory(monkeypatch):
    """The connection-configuration factory, recording what the step hands it."""
    import korvantacore.steps as steps

    calls = []

    class Factory:
        @staticmethod
        def create_or_get(value):
            calls.append(value)
            return ("conf", value)

    monkeypatch.setattr(steps, "ConnConfFactory", Factory)
    return calls


def test_conn_conf_lookup(tmp_path, monkeypatch, factory):
    monkeypatch.setenv("HOME", str(tmp_path))
    text = json.dumps(CONF)
    (tmp_path / "conn.json").write_text(text)
    inline = Step(StepType.LOAD, {StepParam.CONN_CONF: CONF, StepParam.CONN_CONF_FILE: str(tmp_path / "conn.json")})
    assert inline.get_conn_conf() == ("conf", CONF) and factory[-1] is CONF

    join_keys = {"LEFT_KEY_COLUMN_NAME": 1, "RIGHT_KEY_COLUMN_NAME": 1, "JOIN_TECHNIQUE": 1,
                 "JOIN_SUFFIX_FOR_OVERLAP": 1, "JOIN_SUMMARY_COLUMN": 1}
    assert Step(StepType.JOIN, {"CONN_CONF_FILE": "~/conn.json", **join_keys}).get_conn_conf() == ("conf", text)
    absolute = Step(StepType.SAVE, {StepParam.CONN_CONF_FILE: str(tmp_path / "conn.json")})
    assert absolute.get_conn_conf() == ("conf", text)
    # A "~" further on is part of the name.
    odd = tmp_path / "a~b.json"
    odd.write_text("{}")
    assert Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: str(odd)}).get_conn_conf() == ("conf", "{}")

    calls = len(factory)
    assert Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: "~/missing.json"}).get_conn_conf() is None
    assert Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "a"}).get_conn_conf() is None
    assert len(factory) == calls


def test_conn_conf_through_the_platform_factory():
    from korvantacore.wire_base import ConnConf, ConnConfFactory

    record = ConnConfFactory.create_or_get(ConnConf().model_dump())
    step = Step(StepType.LOAD, {StepParam.CONN_CONF: record.model_dump()})
    assert isinstance(step.get_conn_conf(), ConnConf)


def test_model_conf_lookup(tmp_path):
    conf = {"name": "m", "target": "y"}
    build = Step(StepType.NODE_MODEL_BUILD, {StepParam.MODEL_CONF: json.dumps(conf)})
    assert isinstance(build.get_model_conf(), ModelConfig) and build.get_model_conf().name == "m"
    path = tmp_path / "model.json"
    path.write_text(json.dumps(conf))
    assert Step(StepType.NODE_MODEL_BUILD, {StepParam.MODEL_CONF_FILE: str(path)}).get_model_conf().target == "y"
    predict = Step(StepType.NODE_PREDICT, {StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: [],
                                           StepParam.MODEL_CONF: conf})
    assert predict.get_model_conf() is None
    with pytest.raises(IsADirectoryError):
        Step(StepType.NODE_MODEL_BUILD, {StepParam.MODEL_CONF_FILE: str(tmp_path)}).get_model_conf()
