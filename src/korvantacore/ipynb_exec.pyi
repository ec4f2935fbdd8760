"""Notebook runs with parameters, output placement, history and validation (the `notebooks` facade)."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from pathlib import Path
from typing import Any

base_runtime_glbl: CoreContext

class ValidationFailedError(Exception):
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
notebooks_logger: Any
HOME_DIR: str

class notebooks:
    """The simple way to run, configure and manage notebooks from code.

    - default output folders for successful and for failed runs;
    - running a notebook with parameters through papermill, keeping the executed copy and handling failures;
    - the history of which runs succeeded and which failed;
    - a check of the execution environment, such as the virtual environment in use.

    Outputs of good and of failed runs go to separate folders, optionally under time-stamped sub-folders. The history lives in this process only.

    Example:
        notebooks.configure(default_output_folder="~/outputs/success",
                            default_failed_output_folder="~/outputs/failed",
                            add_time_stamp_to_output=True, reset_history=True)
        notebooks.execute_notebook("~/nb/report.ipynb", parameters={"day": "2024-05-31"},
                                   raise_on_failure=True)
        notebooks.view_history()
        notebooks.validate_history()
    """
    default_output_folder: str | None
    default_failed_output_folder: str | None
    successful_notebooks: list[str]
    failed_notebooks: list[str]
    def __init__(self) -> None: ...
    @staticmethod
    def configure(default_output_folder: str | None = None, default_failed_output_folder: str | None = None, add_time_stamp_to_output: Any = True, reset_history: Any = True) -> None:
        """Sets the base folders of successful and of failed outputs (a leading "~" is the home folder); with add_time_stamp_to_output a level YYYY-MM-DD/HH-MM-SS is added inside each folder; with reset_history the record of earlier runs is cleared.

        Example:
            notebooks.configure("~/outputs/success", "~/outputs/failed", True, True)
        """
    @staticmethod
    def reset_history() -> None:
        """Clears the record of executed notebooks, successful and failed."""
    @staticmethod
    def view_history() -> None:
        """Logs how many runs succeeded and how many failed (failures as a warning), or that there is no history."""
    @staticmethod
    def validate_history() -> None:
        """Raises ValidationFailedError when any run failed; logs a success message when all succeeded, or that there are no runs."""
    @staticmethod
    def get_venv_name() -> str:
        """The name of the virtual environment running this code."""
    @staticmethod
    def validate_venv(venv_name: str) -> None:
        """Raises EnvironmentError with a hint when this code does not run in the virtual environment `venv_name`."""
    @staticmethod
    def _remove_home_dir(path: Any) -> Any: ...
    @staticmethod
    def _copy_failed(input_path: str, output_path: str, failed_output_path: str | None) -> None: ...
    @staticmethod
    def execute_notebook(input_path: Any, parameters: dict[Any, Any] | None = None, cwd: str | Path | None = None, kernel_name: str | None = None, output_path: Any = None, failed_output_path: Any = None, raise_on_failure: bool = False, **kwargs: Any) -> bool:
        """Runs one notebook through papermill and records the outcome in the history.

        input_path: the notebook (".ipynb" is added when missing; a leading "~" is the home folder).
        parameters: the notebook parameters.
        cwd: working folder of the run; by default the notebook's folder.
        kernel_name: the kernel to run on; by default the one the notebook's metadata names ("kernelspec"), which a notebook without one needs.
        output_path: where the executed notebook goes; by default under the default output folder, else beside the notebook as <name>_output.ipynb.
        failed_output_path: where the output of a failed run is copied; by default under the default failed output folder.
        raise_on_failure: raise the run's error instead of returning False.
        kwargs: handed to papermill.execute_notebook.

        Returns True when the run succeeded, False when it failed. A failed run logs where its output is (and copies it to the failed output folder), or that it failed before writing any (and copies nothing).

        Example:
            notebooks.execute_notebook("~/nb/report.ipynb", parameters={"day": "2024-05-31"},
                                       raise_on_failure=True)
        """
    @staticmethod
    def find_notebooks(start_path: str, exclude: list[str] | None = None) -> list[str]:
        """The notebooks below `start_path`, sorted; `exclude` holds wildcard patterns matched against paths relative to the start folder."""
    @staticmethod
    def execute_notebooks(start_path: str, exclude: list[str] | None = None, notebook_params: dict[Any, Any] | None = None) -> None:
        """Runs every notebook below `start_path` in order; `notebook_params` maps wildcard patterns to parameters (the last match wins). Logs a summary.

        Each output goes where execute_notebook puts it: under the default output folder, else beside its notebook as <name>_output.ipynb. Those outputs are not notebooks of the batch: a <name>_output.ipynb beside a <name>.ipynb and anything under the default output folders is left out, so a second batch over the same folder runs the same notebooks.
        """
