"""The worksheet manager: one data tab's loading, steps, statistics, files and exports."""
from __future__ import annotations

from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import CloudNode
from korvantacore.folio import ColStats, Worksheet
from korvantacore.host_file import LocalFile
from korvantacore.sampling import SamplingSettings
from korvantacore.socket_caller import WebSocketClient
from korvantacore.steps import Step
from korvantacore.toolbox import KVTTimer
from korvantacore.wire_base import ConnConf, EngConf
from korvantacore.wrangle import WrangleC
from typing import Any

base_settings_glbl: CoreConf
_MISSING_DF_WAIT_SEC: int

class WorksheetManager:
    """The controller of one worksheet (one data tab): loads data locally or on a worker,
    runs and records steps, keeps column statistics and the activity log, saves and
    loads worksheet files and exports the data.
    """
    running_on_node: bool
    folio: Worksheet
    node: CloudNode | None
    socket_caller: WebSocketClient | None
    host_file: LocalFile
    df_meta: dict[str, Any] | None
    timer: KVTTimer
    process_uuid: str | None
    tab_name: str | None
    logger: Any
    def __init__(self, folio: Worksheet | None = None, node: CloudNode | None = None, running_on_node: bool = False, sampling_settings: SamplingSettings | None = None) -> None:
        """A manager of `folio` (a new worksheet when none is given) for `node`."""
    @staticmethod
    def create_worksheet() -> Worksheet:
        """A new, empty worksheet."""
    def success(self, msg: str | None = None, details: str | None = None) -> OPResult:
        """Records `msg` (and `details`) as a successful entry of the activity log;
        returns a success result with them.
        """
    def error(self, msg: str | None = None, details: str | None = None) -> OPResult:
        """Records `msg` (and `details`) as an error entry of the activity log;
        returns an error result with them.
        """
    def get_code_friendly_folio_name(self) -> str:
        """The tab name cleaned into a valid module name ("Sheet" when none results)."""
    def delete(self) -> None:
        """Releases the worksheet's data frames; steps and activity log stay."""
    @property
    def _current_username(self) -> str: ...
    @property
    def has_others_comment_in_activities(self) -> bool:
        """Whether another user has commented in the activity log."""
    def add_sys_log_loading_success(self, success_log_message: str) -> None:
        """Adds a successful load entry to the activity log."""
    def add_sys_log_success(self, success_log_message: str) -> None:
        """Adds a successful system entry to the activity log."""
    def add_sys_log_err(self, err_log_message: str) -> None:
        """Adds an error system entry to the activity log."""
    def add_comment(self, comment_text: str) -> None:
        """Adds the current user's comment to the activity log."""
    def _append_latency_activity_log(self, socket_caller: WebSocketClient) -> None: ...
    def load_df(self, df: Any, load_step: Step | None = None) -> None:
        """Makes a copy of `df` the worksheet's data (and its original data); `df` itself stays as it is."""
    def update_df(self, df: Any, df_meta: dict[str, Any] | None = None) -> None:
        """Replaces the worksheet's data frame, with the load metadata when given."""
    def _update_df_meta_total_rows(self) -> None: ...
    def update_df_meta(self) -> None:
        """Applies the load metadata (row counts) to the worksheet's sampling state."""
    def load(self, conn_conf: ConnConf | None, node_eng_conf: EngConf | None = None, encoding: str | None = 'utf-8', estimated_row_count: int = 0, pool: bool = True) -> OPResult:
        """Loads the data that `conn_conf` names (a local file, a worksheet file, a frame
        or a source the worker reads) and records it as the LOAD step.
        """
    @staticmethod
    def _conn_conf_is_kvt_file(conn_conf: Any) -> bool: ...
    def _load_from_local(self, load_step: Step, encoding: str | None, estimated_row_count: int) -> OPResult: ...
    def _load_from_node(self, load_step: Step, pool: Any = True) -> OPResult: ...
    def _create_socket_caller_if_needed(self, pool: Any = True) -> OPResult | None: ...
    def run_step(self, step: Step, dpc: WrangleC | None = None, record_step: bool = True) -> OPResult:
        """Applies `step` to the worksheet's data; when `record_step` is true, records it."""
    def run_step_list(self, step_list: list[Step], dpc: WrangleC | None = None, reset_steps: bool = False, record_step: bool = True) -> list[OPResult]:
        """Runs the steps in order (after going back to the loaded data when `reset_steps`);
        one result per step run, and an error result when the walk stops on an exception.
        """
    def run_step_list_on_node(self, step_list: list[Step], reset_steps: bool = False) -> OPResult:
        """Sends the steps to the worker process, which runs them; returns its answer."""
    @staticmethod
    def has_node_only_step(step_list: list[Step]) -> bool:
        """Whether a step of the list can only run on a worker."""
    @staticmethod
    def _handle_auth(step: Step) -> tuple[Step, OPResult]: ...
    def _filter_auth_from_steps(self) -> None: ...
    def reset_steps(self) -> None:
        """Brings the worksheet back to its loaded data, keeping only the LOAD step."""
    def update_steps(self, new_step_list: list[Step]) -> None:
        """Replaces the recorded step list."""
    def get_steps_dict(self) -> list[dict[str, Any]]:
        """The recorded steps as dictionaries, in order."""
    def get_steps_from_dict(self, step_dict_list: list[dict[str, Any]]) -> list[Step]:
        """Steps rebuilt (and validated) from their dictionaries."""
    def clean_and_migrate_steps(self) -> None:
        """Renames outdated step types of the recorded steps."""
    def _upload_model_files(self, model_conf_path: str) -> OPResult: ...
    def get_unique_values(self, col_name: str, rows_to_return: int) -> Any:
        """The first `rows_to_return` distinct values of a column, in order of appearance."""
    def get_unique_values_count(self, col_name: str) -> int:
        """The number of distinct values of a column (missing values not counted)."""
    def get_col_stats(self, col_name: str) -> ColStats | None:
        """Summary statistics and a 10-bin histogram of a column; None when they cannot be made."""
    def reset_col_view_stat_list(self) -> None:
        """Rebuilds the column view list from the data frame's columns."""
    def refresh_col_view_stat(self) -> None:
        """Brings the column view list in line with the data frame's columns."""
    def reorder_col_view_index(self) -> None:
        """Renumbers the column view list in the data frame's column order."""
    def create_profile(self, socket_caller: WebSocketClient, profile_uuid: str, profile_title: str, compare_to_original: bool = False) -> OPResult:
        """Asks the worker process for a data profile report of the worksheet's data."""
    def _replace_home_dir(self) -> None: ...
    def save_folio(self, dest_conn_conf: ConnConf, include_data: bool = True) -> OPResult:
        """Saves the worksheet file (steps, activity log and, when `include_data`, the data)
        to a local or worker destination.
        """
    def save_folio_to_local_path(self, file_path: str, sampling_method: str | None = None, sample_size: int | None = None, include_data: bool = True) -> OPResult:
        """Saves the worksheet file to a local path."""
    def load_folio(self, source_conn_conf: ConnConf) -> OPResult:
        """Loads a worksheet file, replacing the worksheet; never raises."""
    def export_to_csv(self, file_path: str) -> OPResult:
        """Writes the worksheet's data to a CSV file."""
    def export_to_json(self, file_path: str) -> OPResult:
        """Writes the worksheet's data to a JSON file."""
    def export_to_xl(self, export_file_path: str, sampling_method: str | None = 'ALL', sample_size: int | None = 50000, for_xl_prep: bool = True) -> OPResult:
        """Writes the worksheet's data (all rows, or a TOP, RANDOM or BOTTOM sample) to an
        .xlsx workbook. With for_xl_prep (the default) the workbook is made for editing and
        re-import: hidden sheets keep the exported rows and the kind of each column.
        Texts are stored as texts (never as formulas) and blanks as empty cells. Data
        past a sheet's last row (CoreDef.MAX_EXCEL_ROWS, the header rows included) or column
        (16384, the row numbers included) is refused before anything is written.
        """
    def import_from_xl(self, import_file_path: str) -> tuple[str | None, str | None, OPResult]:
        """Uploads a spreadsheet edited after `export_to_xl` to the manager's worker and asks
        its import service to read it: returns the command script of the edits (for
        `process_dp_commands`), the service's errors and warnings, and the result.
        Needs a manager that drives a worker.
        """
    @staticmethod
    def process_dp_commands(dp_content: str) -> tuple[list[Step], str]:
        """The steps of a spreadsheet command script, and a message."""
