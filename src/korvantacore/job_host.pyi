"""Worker processes: a data-processing process on a worker driven over the worker protocol."""
from __future__ import annotations

import pandas as pd
from korvantacore.base_terms import KVTEng, OPResult
from korvantacore.endpoint_broker import APIManager
from korvantacore.fleet_model import CloudNode, K8sCloudNode, K8sRegion
from korvantacore.foliodesk import WorksheetManager
from korvantacore.pod_control import Worker
from korvantacore.steps import Step
from korvantacore.wire_base import ConnConf, EngConf
from korvantacore.wire_types import ModelConfig, ModelSearchResults
from typing import Any

TYPE_CHECKING: bool
endpoint_broker_glbl: APIManager
_WAIT_PAUSE_SEC: int
_MODEL_STATUS_CHECK_SEC: int
_FIRST_WAIT_FOR_FREE_SEC: float
_LATER_WAIT_FOR_FREE_SEC: float
_MODEL_STATUS_RETRIES: int

class Process:
    """A data-processing process on a worker: an operating-system process in the worker's environment that
    can load and change data, run transformations, code snippets and SQL, and take part in model building
    and prediction. It is killed automatically when it leaves a with block.

    Typical use:

        with worker.load(conn_conf) as proc:
            proc.filter("amount > 100")
            proc.sort_column(["amount"], [False])
            df = proc.get_df_copy()
    """
    worker: Worker
    foliodesk: WorksheetManager
    async_op_issue_list: list[OPResult]
    alive: bool
    _heart_beat_failure_count: int
    logger: Any
    def __init__(self, node: CloudNode, worker: Worker) -> None: ...
    def __enter__(self) -> Any: ...
    def __exit__(self, *args: Any) -> None: ...
    def __del__(self) -> None: ...
    def get_csv_header(self) -> str:
        """The header line of the process's CSV form."""
    def __str__(self) -> str: ...
    def __repr__(self) -> Any: ...
    @property
    def proc_id(self) -> int:
        """The process's identifier on its worker, or -1 when it has none."""
    @property
    def os_pid(self) -> int:
        """The operating-system process identifier of the process on its worker, or None."""
    @property
    def conn_conf(self) -> ConnConf | None:
        """The connection settings of the data that the process loaded."""
    @property
    def conn_info(self) -> str:
        """A short description of the loaded data's connection, or None."""
    @property
    def worker_name(self) -> str:
        """The name of the worker that runs the process, or None."""
    def _refresh_node_folio_state(self, wait_for_free_sec: float = 600.0) -> Any: ...
    def run_step(self, step: Step, record_step: Any = True) -> None:
        """Runs `step` on the worker and, with `record_step`, adds it to the recorded steps.

        Raises SystemError with the worker's message when the step fails.
        """
    @staticmethod
    def get_eng(df: Any) -> KVTEng:
        """The compute engine of data frame `df`."""
    def show_recorded_steps(self) -> None:
        """Prints the recorded steps, numbered from 1."""
    def delete_recorded_steps(self, *args: Any) -> None:
        """Removes the recorded steps with the given numbers (counted from 1).

        Raises AttributeError when a number is not between 1 and the number of steps.
        """
    def reset_recorded_steps(self) -> None:
        """Removes all recorded steps."""
    def run_recorded_steps(self) -> None:
        """Resets the worker to its loaded data and runs the recorded steps again, in order.

        Raises when the worker cannot be reset or a step fails.
        """
    def save_folio(self, file_path: str, sampling_method: str | None = 'TOP', sample_size: int | None = 1000) -> None:
        """Saves the worksheet to the local file `file_path`, its data sampled by `sampling_method`
        and `sample_size`. Raises SystemError when saving fails.
        """
    def get_folio_activity_log(self) -> str:
        """The worksheet's activity log as text, one line per entry."""
    def show_logs(self, raise_error_on_issues: Any = True) -> None:
        """Logs every entry of the worksheet's activity log at the level of its outcome, then shows
        the issues (see `show_issues`).
        """
    def show_issues(self, raise_error_on_issues: Any = True) -> None:
        """Logs the issues of the process's asynchronous operations.

        Raises ProcessExecutionError when there are issues and `raise_error_on_issues` is set.
        """
    @property
    def my_k8s_worker(self) -> K8sCloudNode:
        """The Kubernetes worker node that runs the process.

        Raises when the process does not run on a Kubernetes worker.
        """
    @property
    def my_k8s_region(self) -> K8sRegion:
        """The Kubernetes region of the worker that runs the process.

        Raises when the process does not run in a Kubernetes region.
        """
    def get_model_api_session_token(self, api_url: str, for_upload: Any = False, token: str | None = None, retry: Any = 3) -> str | None:
        """A session token for the model API at `api_url` (for uploads with `for_upload`),
        obtained through the worker with up to `retry` attempts; None when there is none.
        """
    def _load_from_node(self, conn_conf: ConnConf | None, node_eng_conf: EngConf | None = None, encoding: str | None = 'utf-8', estimated_row_count: Any = 0, pool: Any = True) -> None: ...
    def _save_on_node(self, conn_conf: ConnConf) -> None: ...
    @staticmethod
    def get_file_path_in_caller_stack(file_name_or_sub_path: str | None) -> str:
        """The path of `file_name_or_sub_path` as given when it exists, else beside the
        calling script when it exists there.
        """
    def show_head(self) -> None:
        """Prints the first rows of the worksheet's data frame; logs a warning when there is none."""
    def load(self, conn_conf: dict[Any, Any] | str | ConnConf, engine: Any = 'AUTO') -> None:
        """Loads the data of `conn_conf` (a ConnConf, a dictionary, JSON text or the path of a JSON file)
        into the process on the worker, using compute engine `engine`.

        Raises ConnectionError without a worker and ValueError for connection settings of another kind.
        """
    def save(self, connection: dict[Any, Any] | str, timeout_min: Any = 600) -> None:
        """Saves the process's data to `connection`, waiting up to `timeout_min` minutes for the worker.

        Raises SystemError when saving fails.
        """
    def delete_columns(self, column_list: list[str]) -> None:
        """Removes the columns (each builder records its step and runs it on the worker)."""
    def rename_column(self, from_column_name: str, to_column_name: str) -> None:
        """Renames one column."""
    def rename_columns(self, columns_dict: dict[Any, Any]) -> None:
        """Renames columns, each current name to its new name."""
    def change_column_type(self, column_name: str, column_type: str) -> None:
        """Converts a column to a data type."""
    def filter(self, filter_expression: str) -> None:
        """Keeps the rows for which the expression holds."""
    def one_hot(self, column_name: str, column_prefix: str) -> None:
        """One-hot encodes a categorical column."""
    def categorical_map(self, column_name: str, column_suffix: str) -> None:
        """Maps a column's categories to codes."""
    def split_column(self, column_name: str, split_using: str) -> None:
        """Splits a column's values at a delimiter."""
    def handle_missing(self, technique: str, custom_value: str, column_list: list[str] | None = None) -> None:
        """Treats missing values with a technique, in some columns or all."""
    def sort_column(self, column_list: list[str], ascending: list[bool] | None = None) -> None:
        """Sorts the rows by columns."""
    def group_by_column(self, columns: list[str], aggregation: dict[Any, Any]) -> None:
        """Groups the rows and summarises them."""
    def time_sample(self, date_column: str, summary_column: str, summary_method: str, frequency: str) -> None:
        """Resamples the rows in time on a date column."""
    def update_values(self, column_name: str, old_value: str, new_value: str) -> None:
        """Replaces a value by another in a column."""
    def run_formula(self, new_column_name: str, formula_expression: str) -> None:
        """Creates a column from a formula over existing columns."""
    def run_custom_code(self, custom_function: Any) -> None:
        """Runs the source of function `custom_function` over the data as a RUN_CODE step."""
    def _load_snippet(self, snippet_name: str) -> tuple['SnippetMeta', str]: ...
    def run_snippet(self, snippet_name: str, **kwargs: Any) -> None:
        """Runs the snippet `snippet_name` over the data as a RUN_CODE step, with the keyword arguments
        as the snippet's parameters.
        """
    def run_custom_sql(self, custom_sql: str, sql_table_name: str) -> None:
        """Runs the SQL query `custom_sql` over the data, which the query names `sql_table_name`."""
    @staticmethod
    def _get_custom_function_code(custom_function: Any) -> str: ...
    def build_model(self, model_config: dict[Any, Any] | str, timeout_min: Any = 300) -> ModelConfig | None:
        """Builds an AI model on the worker from `model_config` (a dictionary, JSON text or the path of a
        JSON file) and waits up to `timeout_min` minutes for it.

        Returns the built model's configuration. Raises ValueError for a wrong configuration,
        TimeoutError when the build does not finish in time and SystemError when it fails.
        """
    def register_model(self) -> None:
        """Registers the model of the latest successful build.

        Raises SystemError when there is no such build or registration fails.
        """
    def find_model(self, model_text: str) -> ModelSearchResults | None:
        """The models whose search matches `model_text`, or None when the search fails."""
    def predict(self, api_url: str, api_token: str | None = None, column_names: list[str] | None = None, new_column_name: str | None = None, ground_truth_col: str | None = None, model_id: int | None = None, batch_size: int | None = None, compression_algo: str | None = None) -> None:
        """Adds a column of predictions made by the model API at `api_url` for the rows of the data."""
    def predict_with_offline_model(self, column_names: list[str] | None = None, new_column_name: str | None = None, future_horizon: int | None = None, mlflow_model_uri: str | None = None, model_conf_path: str | None = None, model_conf: str | None = None, problem_type: str | None = None) -> None:
        """Adds a column of predictions made on the worker by a model that is not served
        (an MLflow model or a model configuration).
        """
    def join(self, conn_conf: str | dict[Any, Any], left_key_col_name: str, right_key_col_name: str, right_folio_name: Any = None, join_technique: Any = 'Left', suffix_for_overlap: Any = '_right', summary_column: Any = False) -> None:
        """Joins the data with the data of `conn_conf` on the given key columns.

        Raises ValueError when `conn_conf` is missing or of the wrong kind.
        """
    def _get_df_from_node(self) -> pd.DataFrame: ...
    def wait_until_done(self, timeout_min: Any = 600) -> None:
        """Waits until the worker has finished the process's steps.

        Raises TimeoutError after `timeout_min` minutes.
        """
    def get_df_copy(self, timeout_min: Any = 600) -> pd.DataFrame:
        """Waits until the worker is done (see `wait_until_done`) and returns a copy of its data frame."""
    def kill(self, kill_async: Any = False) -> None:
        """Ends the process on the worker (without waiting with `kill_async`); failures are logged."""
    def _start_heartbeat(self) -> None: ...
    def _heartbeat(self, stop_event: Any = None) -> None: ...
