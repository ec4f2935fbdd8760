"""The step model: recorded data-preparation steps, their parameters, validation and descriptions."""
from __future__ import annotations

import enum
from korvantacore.wire_base import ConnConf
from korvantacore.wire_types import ModelConfig
from typing import Any, Union


class StepType(str, enum.Enum):
    """The kinds of recorded data-preparation step."""
    LOAD = 'LOAD'
    SAVE = 'SAVE'
    JOIN = 'JOIN'
    DELETE_COLUMNS = 'DELETE_COLUMNS'
    RENAME_COLUMN = 'RENAME_COLUMN'
    RENAME_COLUMNS = 'RENAME_COLUMNS'
    CHANGE_COLUMN_TYPE = 'CHANGE_COLUMN_TYPE'
    RUN_FILTER = 'RUN_FILTER'
    RUN_FORMULA = 'RUN_FORMULA'
    ONE_HOT = 'ONE_HOT'
    CATEGORICAL_MAP = 'CATEGORICAL_MAP'
    SPLIT_COLUMN = 'SPLIT_COLUMN'
    HANDLE_MISSING = 'HANDLE_MISSING'
    UPDATE_VALUES = 'UPDATE_VALUES'
    RUN_CODE = 'RUN_CODE'
    SORT = 'SORT'
    GROUP_BY = 'GROUP_BY'
    TIME_SAMPLE = 'TIME_SAMPLE'
    PREDICT_API = 'PREDICT_API'
    RUN_SQL = 'RUN_SQL'
    NODE_HANDLE_MISSING_INFER = 'NODE_HANDLE_MISSING_INFER'
    NODE_PREDICT = 'NODE_PREDICT'
    NODE_MODEL_BUILD = 'NODE_MODEL_BUILD'
    NODE_RUN_SQL = 'NODE_RUN_SQL'
    @classmethod
    def from_value(cls, value: Union[str, enum.Enum]) -> enum.Enum:
        """Returns the member whose value matches `value` (or `value.value`), ignoring case.
        Raises ValueError when no member matches.
        """
    @staticmethod
    def is_load_step(step_type: StepType) -> bool:
        """Returns True when `step_type` (a member or its text) is the LOAD step type."""

class StepParam(str, enum.Enum):
    """The names of the parameters a recorded step can carry."""
    CONN_CONF = 'CONN_CONF'
    CONN_CONF_FILE = 'CONN_CONF_FILE'
    NODE_ENG_CONF = 'NODE_ENG_CONF'
    COLUMN_NAME = 'COLUMN_NAME'
    NEW_COLUMN_NAME = 'NEW_COLUMN_NAME'
    COLUMN_LIST = 'COLUMN_LIST'
    MODEL_COLUMN_LIST = 'MODEL_COLUMN_LIST'
    FROM_COLUMN_NAME = 'FROM_COLUMN_NAME'
    TO_COLUMN_NAME = 'TO_COLUMN_NAME'
    COLUMNS_DICT = 'COLUMNS_DICT'
    COLUMN_TYPE = 'COLUMN_TYPE'
    FILTER_EXPRESSION = 'FILTER_EXPRESSION'
    FORMULA_EXPRESSION = 'FORMULA_EXPRESSION'
    FORMULA_RETURN_TYPE = 'FORMULA_RETURN_TYPE'
    COLUMN_PREFIX = 'COLUMN_PREFIX'
    COLUMN_SUFFIX = 'COLUMN_SUFFIX'
    SPLIT_USING = 'SPLIT_USING'
    NUMBER_OF_SPLITS = 'NUMBER_OF_SPLITS'
    HANDLE_MISSING_TECHNIQUE = 'HANDLE_MISSING_TECHNIQUE'
    HANDLE_MISSING_CUSTOM_VALUE = 'HANDLE_MISSING_CUSTOM_VALUE'
    OLD_VALUE = 'OLD_VALUE'
    NEW_VALUE = 'NEW_VALUE'
    CODE_BLOCK = 'CODE_BLOCK'
    TABLE_NAME = 'TABLE_NAME'
    COMPRESSION_ALGO = 'COMPRESSION_ALGO'
    DF_DTYPE_DICT = 'DF_DTYPE_DICT'
    ASCENDING_LIST = 'ASCENDING_LIST'
    GROUP_BY_AGG_DICT = 'GROUP_BY_AGG_DICT'
    SNIPPET_PATH = 'SNIPPET_PATH'
    SNIPPET_PARAMS = 'SNIPPET_PARAMS'
    TIME_SAMPLE_DATE_COL = 'TIME_SAMPLE_DATE_COL'
    TIME_SAMPLE_SUMMARY_COL = 'TIME_SAMPLE_SUMMARY_COL'
    TIME_SAMPLE_AGG_METHOD = 'TIME_SAMPLE_AGG_METHOD'
    TIME_SAMPLE_FREQUENCY = 'TIME_SAMPLE_FREQUENCY'
    PREDICT_API_URL = 'PREDICT_API_URL'
    PREDICT_API_TOKEN = 'PREDICT_API_TOKEN'
    PREDICT_API_BATCH_SIZE = 'PREDICT_API_BATCH_SIZE'
    PREDICT_API_MODEL_ID = 'PREDICT_API_MODEL_ID'
    PREDICT_API_GROUND_TRUTH_COL = 'PREDICT_API_GROUND_TRUTH_COL'
    LEFT_KEY_COLUMN_NAME = 'LEFT_KEY_COLUMN_NAME'
    RIGHT_FOLIO_UUID = 'RIGHT_FOLIO_UUID'
    RIGHT_FOLIO_NAME = 'RIGHT_FOLIO_NAME'
    RIGHT_KEY_COLUMN_NAME = 'RIGHT_KEY_COLUMN_NAME'
    JOIN_TECHNIQUE = 'JOIN_TECHNIQUE'
    JOIN_SUFFIX_FOR_OVERLAP = 'JOIN_SUFFIX_FOR_OVERLAP'
    JOIN_SUMMARY_COLUMN = 'JOIN_SUMMARY_COLUMN'
    NODE_MODEL_MLFLOW_MODEL_URI = 'NODE_MODEL_MLFLOW_MODEL_URI'
    MODEL_CONF = 'MODEL_CONF'
    MODEL_CONF_FILE = 'MODEL_CONF_FILE'
    MODEL_FORECAST_HORIZON = 'MODEL_FORECAST_HORIZON'
    MODEL_PROBLEM_TYPE = 'MODEL_PROBLEM_TYPE'
    @classmethod
    def from_value(cls, value: Union[str, enum.Enum]) -> enum.Enum:
        """Returns the member whose value matches `value` (or `value.value`), ignoring case.
        Raises ValueError when no member matches.
        """

class Step:
    """One recorded data-preparation step: its type and its parameters."""
    step_type: StepType | None
    step_params: dict[StepParam, Any]
    run_on_node: bool | None
    def __init__(self, step_type: StepType | None = None, step_params: dict[StepParam, Any] | None = None, run_on_node: bool | None = None, *args: Any, **kwargs: Any) -> None:
        """A step of `step_type` with `step_params` (validated for the type when a type is given)."""
    @staticmethod
    def create_from_dict(step_dict: dict[str, Any]) -> Step:
        """A step rebuilt and validated from its dictionary."""
    @property
    def will_run_on_node(self) -> bool:
        """Whether the step runs on the worker."""
    def validate_step(self) -> None:
        """Checks the parameters against the step type (AssertionError naming the fault)."""
    @staticmethod
    def remove_code_comments(code: str) -> str:
        """The code without comment lines and without the comment part of other lines."""
    def get_conn_conf(self) -> ConnConf | None:
        """The step's connection configuration, or None."""
    def get_model_conf(self) -> ModelConfig | None:
        """The step's model configuration, or None."""
    def get_friendly_name(self) -> str:
        """A one-line description of the step for people."""
    @staticmethod
    def get_developer_friendly_type(data_type: str) -> str:
        """The developer's name of a column type."""
    @staticmethod
    def rename_col_for_spark(col_name: str) -> str:
        """The column name with "Unnamed: " written as "_c", as Spark names such columns."""
