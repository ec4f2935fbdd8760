"""The worksheet model: a data tab's frame, steps, column statistics and activity log, and their JSON form."""
from __future__ import annotations

import datetime
import enum
import korvantacore
import korvantacore.steps
import korvantacore.wire_base
import pandas
from datetime import datetime
from korvantacore.sampling import SamplingSettings
from korvantacore.steps import Step
from typing import Any, Mapping, Optional

_BUSY_LOCK_TIMEOUT_SEC: int

class ActivityType(str, enum.Enum):
    """The kind of an activity log entry: a system log line or a user comment."""
    SYS_LOG = 'SYS_LOG'
    COMMENT = 'COMMENT'
    @classmethod
    def from_value(cls, value: str) -> ActivityType:
        """The member whose value matches `value` (or its value), ignoring case.

        Raises ValueError when no member matches.
        """

class ActivityState(str, enum.Enum):
    """The outcome of an activity log entry: in progress, successful, warning or error."""
    IN_PROGRESS = 'IN_PROGRESS'
    SUCCESSFUL = 'SUCCESSFUL'
    WARNING = 'WARNING'
    ERROR = 'ERROR'
    @classmethod
    def from_value(cls, value: str) -> ActivityState:
        """The member whose value matches `value` (or its value), ignoring case.

        Raises ValueError when no member matches.
        """

class ActivityLog:
    """One entry of a worksheet's activity log."""
    log_time: datetime.datetime
    activity_state: ActivityState
    activity_text: str | None
    activity_type: ActivityType | None
    activity_username: str | None
    def __init__(self, activity_state: Any = ..., activity_text: str | None = None, activity_type: Any = ..., username: str | None = None, *args: Any, **kwargs: Any) -> None: ...
    @staticmethod
    def create_from_dict(activity_log_dict: dict[str, Any]) -> ActivityLog:
        """An ActivityLog rebuilt from its dictionary form `activity_log_dict`."""
    def belongs_to(self, username: str) -> bool:
        """Whether the entry was written by `username`."""
    @property
    def is_comment(self) -> bool:
        """Whether the entry is a user comment."""
    @property
    def is_sys_log(self) -> bool:
        """Whether the entry is a system log line."""

class ColStats:
    """Summary statistics and a histogram of one column."""
    col_name: str
    is_boolean_field: bool
    def __init__(self, col_name: str, stats: Any, hist_values: Any, hist_labels: Any, is_boolean_field: Any = False) -> None: ...

class ColViewStat:
    """One column of a worksheet's column view list."""
    col_name: str | None
    view_index: int | None
    width: int
    select_order: int
    def __init__(self, col_name: str | None = None, view_index: int | None = None, is_hidden: Any = False, is_selected: Any = False, width: int = -1, select_order: int = -1, *args: Any, **kwargs: Any) -> None: ...
    @staticmethod
    def create_from_dict(col_view_stat_dict: dict[str, Any]) -> ColViewStat:
        """A ColViewStat rebuilt from its dictionary form `col_view_stat_dict`."""

class Worksheet:
    """One data tab: its data frame, recorded steps, column view list and activity log."""
    folio_uuid: str
    folio_name: str | None
    activity_log_list: list[ActivityLog]
    df: pandas.DataFrame | None
    original_df: pandas.DataFrame | None
    keep_original_df: bool
    step_list: list[Step]
    col_view_stat_list: list[ColViewStat]
    export_data_step: Step | None
    build_model_step: Step | None
    busy_internal: bool | None
    busy_internal_lock: Any
    sampling_settings: SamplingSettings
    def __init__(self, folio_name: str | None = None, keep_original_df: Any = True, *args: Any, **kwargs: Any) -> None: ...
    @staticmethod
    def create_from_dict(folio_dict: Mapping[str, Any]) -> Worksheet:
        """A Worksheet rebuilt from its dictionary form `folio_dict`."""
    def get_trimmed_folio_for_json(self) -> Worksheet:
        """A new worksheet with this one's fields but no data frames or busy state, for its JSON form."""
    @property
    def load_step(self) -> Optional[korvantacore.steps.Step]:
        """The step that loads the worksheet's data, or None when it has none."""
    @property
    def steps_without_load_step(self) -> list[korvantacore.steps.Step]:
        """The recorded steps after the load step."""
    @property
    def load_step_conn_conf(self) -> korvantacore.wire_base.ConnConf | None:
        """The connection settings of the load step."""
    def secure_load_step(self) -> None:
        """Replaces the load step's connection settings with a copy that holds no secrets."""
    def change_load_step(self, conn_conf: korvantacore.wire_base.ConnConf | None = None, eng_conf: Optional[korvantacore.wire_base.EngConf] = None) -> None:
        """Replaces the load step's connection settings and, when given, its engine settings."""
    @classmethod
    def json_converter(cls, o: Any) -> float | str | dict[str, Any]:
        """The JSON-ready form of `o`, a value that JSON cannot hold as it is: dates as POSIX times,
        steps and settings without secrets, data frames, threads and loggers as empty text.
        """
    @property
    def busy(self) -> bool:
        """Whether the worksheet is busy running a step."""
    @busy.setter
    def busy(self, value: bool) -> None: ...
    @property
    def row_count(self) -> int:
        """The number of rows of the worksheet's data frame."""
    def load_df(self, df: pandas.DataFrame, load_step: Optional[korvantacore.steps.Step] = None) -> None:
        """Sets `df` as the worksheet's data frame (and a deep copy as the original when kept).

        When `load_step` is given, it gets the frame's column types and is appended to the steps.
        """
    def delete(self) -> None:
        """Empties the worksheet's data frame and its original data frame."""
    def update_col_view_stat_list_for_new_columns(self) -> None:
        """Adds a column view entry for every column of the data frame that the view list lacks."""
    def get_all_custom_code_to_review(self) -> str:
        """The code of the RUN_CODE steps as one text, each distinct code once, for review."""
    def get_activity_text(self) -> str:
        """The worksheet's activity log as text, one dated line per entry; errors are marked "ERROR: "."""
    def get_all_steps_dict_list(self) -> list[dict[str, Any]]:
        """The dictionary forms of all recorded steps, in order."""
