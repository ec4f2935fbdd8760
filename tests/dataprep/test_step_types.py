import pytest

from korvantacore.steps import StepParam, StepType

STEP_TYPES = (
    "LOAD SAVE JOIN DELETE_COLUMNS RENAME_COLUMN RENAME_COLUMNS CHANGE_COLUMN_TYPE RUN_FILTER RUN_FORMULA ONE_HOT "
    "CATEGORICAL_MAP SPLIT_COLUMN HANDLE_MISSING UPDATE_VALUES RUN_CODE SORT GROUP_BY TIME_SAMPLE PREDICT_API "
    "RUN_SQL NODE_HANDLE_MISSING_INFER NODE_PREDICT NODE_MODEL_BUILD NODE_RUN_SQL"
).split()

STEP_PARAMS = (
    "CONN_CONF CONN_CONF_FILE NODE_ENG_CONF COLUMN_NAME NEW_COLUMN_NAME COLUMN_LIST MODEL_COLUMN_LIST "
    "FROM_COLUMN_NAME TO_COLUMN_NAME COLUMNS_DICT COLUMN_TYPE FILTER_EXPRESSION FORMULA_EXPRESSION "
    "FORMULA_RETURN_TYPE COLUMN_PREFIX COLUMN_SUFFIX SPLIT_USING NUMBER_OF_SPLITS HANDLE_MISSING_TECHNIQUE "
    "HANDLE_MISSING_CUSTOM_VALUE OLD_VALUE NEW_VALUE CODE_BLOCK TABLE_NAME COMPRESSION_ALGO DF_DTYPE_DICT "
    "ASCENDING_LIST GROUP_BY_AGG_DICT SNIPPET_PATH SNIPPET_PARAMS TIME_SAMPLE_DATE_COL TIME_SAMPLE_SUMMARY_COL "
    "TIME_SAMPLE_AGG_METHOD TIME_SAMPLE_FREQUENCY PREDICT_API_URL PREDICT_API_TOKEN PREDICT_API_BATCH_SIZE "
    "PREDICT_API_MODEL_ID PREDICT_API_GROUND_TRUTH_COL LEFT_KEY_COLUMN_NAME RIGHT_FOLIO_UUID RIGHT_FOLIO_NAME "
    "RIGHT_KEY_COLUMN_NAME JOIN_TECHNIQUE JOIN_SUFFIX_FOR_OVERLAP JOIN_SUMMARY_COLUMN NODE_MODEL_MLFLOW_MODEL_URI "
    "MODEL_CONF MODEL_CONF_FILE MODEL_FORECAST_HORIZON MODEL_PROBLEM_TYPE"
).split()


@pytest.mark.parametrize("cls, names", [(StepType, STEP_TYPES), (StepParam, STEP_PARAMS)])
def test_members_in_table_order_and_interchangeable_with_text(cls, names):
    assert [m.name for m in cls] == names
    for m in cls:
        assert m.value == m.name == str(m)
        assert m == m.name and hash(m) == hash(m.name)
        assert isinstance(m, str)
    assert cls.__module__ == "korvantacore.steps"


def test_maps_keyed_by_text_or_member_answer_both():
    by_text = {"CONN_CONF": 1}
    by_member = {StepParam.CONN_CONF: 2}
    assert by_text[StepParam.CONN_CONF] == 1
    assert by_member["CONN_CONF"] == 2
    assert StepType.LOAD == "LOAD" and "LOAD" == StepType.LOAD


@pytest.mark.parametrize(
    "cls, value, expected",
    [
        (StepType, "load", StepType.LOAD),
        (StepType, "Load", StepType.LOAD),
        (StepType, "LOAD", StepType.LOAD),
        (StepType, StepType.LOAD, StepType.LOAD),
        (StepType, "node_run_sql", StepType.NODE_RUN_SQL),
        (StepParam, "conn_conf", StepParam.CONN_CONF),
    ],
)
def test_from_value_finds_members_regardless_of_case(cls, value, expected):
    assert cls.from_value(value) is expected


@pytest.mark.parametrize(
    "cls, value, text",
    [
        (StepType, " LOAD", " LOAD is not a valid <enum 'StepType'>"),
        (StepType, StepParam.CONN_CONF, "CONN_CONF is not a valid <enum 'StepType'>"),
        (StepParam, StepType.LOAD, "LOAD is not a valid <enum 'StepParam'>"),
        (StepType, None, "None is not a valid <enum 'StepType'>"),
        (StepType, 5, "5 is not a valid <enum 'StepType'>"),
    ],
)
def test_from_value_error_texts(cls, value, text):
    with pytest.raises(ValueError) as err:
        cls.from_value(value)
    assert str(err.value) == text


@pytest.mark.parametrize(
    "value, expected",
    [(StepType.LOAD, True), ("LOAD", True), ("load", False), (None, False), (StepType.SAVE, False),
     (StepType.NODE_RUN_SQL, False), (StepParam.CONN_CONF, False)],
)
def test_is_load_step(value, expected):
    assert StepType.is_load_step(value) is expected


def test_declared_types():
    assert StepType.is_load_step.__annotations__ == {"step_type": "StepType", "return": bool}
    assert set(StepParam.from_value.__annotations__) == {"value", "return"}
