"""Workflows: Airflow DAG and task files from templates, test runs of tasks and the Airflow-side task runner (the `workflows` facade)."""
from __future__ import annotations

from datetime import datetime
from korvantacore.pod_control import Worker
from korvantacore.wire_base import WorkerConfig
from typing import Any


class AirflowHelper:
    """Airflow support: runs DAG tasks on temporary workers, reads their worker
    settings and builds DAG and task files from templates.
    """
    logger: Any
    @staticmethod
    def run_airflow_task(**kwargs: Any) -> None:
        """Runs the task of an Airflow task context on a temporary worker: the task's
        file (<task_id>.sh, else <task_id>.py) in the DAG's folder. Keyword
        arguments only (the Airflow context). Raises TaskError when the task fails.
        """
    @staticmethod
    def set_log_level(log_level: str) -> None:
        """Sets the level of the workflow logger (a level name or number)."""
    @staticmethod
    def get_airflow_params() -> dict[Any, Any]:
        """The run parameters a DAG declares (Airflow Param objects by name), through
        which a run started from the Airflow UI passes worker settings. Needs Airflow.
        """
    @staticmethod
    def _read_cloud_worker_config_from_airflow_global() -> dict[Any, Any]: ...
    @staticmethod
    def _read_cloud_worker_config_from_file(worker_config_json_path: str) -> dict[Any, Any] | None: ...
    @staticmethod
    def _generate_worker_config(dag_folder: str, task_id: str, params: dict[Any, Any] | None = None, runtime_env_variables: dict[Any, Any] | None = None) -> dict[Any, Any]: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DagFlowConverter:
    """Converts a DAG flow between its text form (stages joined by >>, parallel
    tasks in brackets) and a list of stages.
    """
    @staticmethod
    def dag_string_to_list(dag_string: str) -> list[list[str]]:
        """Splits a DAG flow text at ">>" into its list of stages, each a list of task
        names (a bracketed group gives several, run in parallel). Raises TypeError
        when dag_string is not a str.
        """
    @staticmethod
    def list_to_dag_string(dag_list: list[list[str]]) -> str:
        """Writes a list of stages back as a DAG flow text: stages joined by " >> ", a
        stage of several tasks in brackets. Raises TypeError when dag_list is not a list.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
workflows_logger: Any

class workflows:
    """Provides a simplified interface for managing workflows—such as Airflow DAGs—in Korvanta AI.

    The class deploys, generates and tests workflows that define and run data pipelines or machine-learning processes, and hides the integration with Airflow. A workflow is a directed acyclic graph (DAG) of tasks and their dependencies, run by a workflow engine such as Airflow.

    Example:
        import korvantacore as kvt
        # Generate the DAG and task files, with a default worker configuration and a daily schedule
        kvt.workflows.generate_files(dag_key="my_dag",
                                     dag_flow="extract_data >> transform_data >> load_data",
                                     default_worker_config=kvt.WorkerConfig(worker_size="Medium"),
                                     schedule_interval="@daily")
        # Test the tasks on temporary workers that end after success
        kvt.workflows.test_tasks(dag_flow="extract_data >> transform_data >> load_data",
                                 default_worker_config=kvt.WorkerConfig(worker_size="Medium"),
                                 terminate_on_success=True)
        # Deploy the DAG to the current region
        kvt.workflows.deploy(service_key="airflow", dag_key="my_dag")
    """
    def __init__(self) -> None: ...
    @staticmethod
    def deploy(service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250) -> None:
        """Deploys a workflow folder (DAG file, task files, worker configuration files) to a workflow service of the current region, into the folder <user name>/<dag_key> of the service's git repository.

        Args:
            service_key (str): The key of the workflow service (an Airflow installation).
            dag_key (str): The DAG's unique name: letters, numbers and _, not starting with a number.
            files_path (str | None): The folder of the workflow files. Defaults to the current directory.
            max_files_to_upload (int): The most files the deployment may send.

        Example:
            workflows.deploy(service_key="airflow", dag_key="daily_sales", files_path="./daily_sales")
        """
    @staticmethod
    def get_airflow_params() -> dict[Any, Any]:
        """The run parameters a DAG declares (Airflow Param objects by name), through which a run started from the Airflow UI passes worker settings. Needs Airflow.

        Returns:
            dict: parameter name -> airflow.models.Param

        Example:
            with DAG(dag_id, params=workflows.get_airflow_params()) as dag: ...
        """
    @staticmethod
    def run_airflow_task(**kwargs: Any) -> None:
        """Runs the task of an Airflow task context on a temporary worker: the task's file (<task_id>.sh, else <task_id>.py) in the DAG's folder. Keyword arguments only (the Airflow context). Raises TaskError when the task fails.

        Example:
            PythonOperator(task_id="extract", python_callable=workflows.run_airflow_task)
        """
    @staticmethod
    def get_dag_info(dag_file_path: str) -> tuple[str, str]:
        """The DAG key and the user name of a deployed DAG file, from the two folders that hold it (git_repo/<user name>/<dag_key>/<file>).

        Args:
            dag_file_path (str): The DAG file's path, usually __file__.

        Returns:
            tuple[str, str]: (dag_key, user name)

        Example:
            dag_key, username = workflows.get_dag_info(__file__)
        """
    @staticmethod
    def generate_files(dag_key: str, dag_flow: str, files_path: str | None = None, default_worker_config: WorkerConfig | None = None, custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, save_credentials: bool = False, overwrite_existing: bool = False, schedule_interval: str | None = None, start_date: datetime | None = None, retries: int = 0, dag_template: str = 'airflow_dag.j2.py', task_template: str = 'python_task.j2.py') -> None:
        """Generates a workflow folder from a DAG key and a task flow: one task file per task (<task>.py), the worker configuration files and the DAG file (<dag_key>_dag.py), into a folder that exists (it is not created). Existing task and DAG files are kept unless overwrite_existing is true.

        Worker configuration files are written for the configurations given, anew at every call whatever overwrite_existing says: default_worker.json for default_worker_config, <task>_worker.json for each item of custom_worker_configs. Without either none is written, and files of earlier calls stay.

        A flow that Airflow would refuse is refused before any file is written (ValueError): the DAG key and every task name must be Airflow ids (letters, digits, dashes, dots and underscores, at most 250 characters) and usable as file names, no task may be named <dag_key>_dag (the DAG file's name) nor have a custom worker configuration under the name default (the default's file), and a task may appear in one stage only (anything else is a cycle). A failing worker configuration (a bad custom item, a task name there that would leave the folder, a failed log-in where credentials are saved) also leaves the folder untouched. The current region is asked only to save credentials.

        Args:
            dag_key (str): The DAG's unique name.
            dag_flow (str): The task flow, e.g. "extract >> [clean, enrich] >> load" (a bracketed group runs side by side).
            files_path (str | None): The folder that receives the files; it must exist. Defaults to the current directory.
            default_worker_config (WorkerConfig | None): The worker configuration of every task (default_worker.json).
            custom_worker_configs (list[tuple[str, WorkerConfig]] | None): Per-task worker configurations.
            save_credentials (bool): Also store the current user's region, e-mail and refresh token in default_worker.json. The token is then kept in clear text, in the repository as well.
            overwrite_existing (bool): Replace existing task and DAG files.
            schedule_interval (str | None): A cron text or Airflow preset, e.g. "@daily".
            start_date (datetime | None): The first scheduling date. Defaults to now.
            retries (int): Retries of each task.
            dag_template (str): The DAG template's file name.
            task_template (str): The task template's file name.

        Example:
            workflows.generate_files("daily_sales", "extract >> transform >> load",
                                     default_worker_config=WorkerConfig(worker_size="Medium"),
                                     schedule_interval="@daily")
        """
    @staticmethod
    def test_tasks(dag_flow: str | None = None, task_list: list[str] | None = None, files_path: str | None = None, default_worker_config: WorkerConfig | None = None, custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, terminate_on_success: bool = True, terminate_on_failed: bool = False) -> tuple[list[Worker], list[Worker]]:
        """Runs every task of a workflow once, each on a new worker, one after another, and reports the outcome. Give either dag_flow or task_list.

        Args:
            dag_flow (str | None): The task flow; each task is tested once.
            task_list (list[str] | None): The tasks to test, in order.
            files_path (str | None): The folder of the task files. Defaults to the current directory.
            default_worker_config (WorkerConfig): The worker configuration of every run.
            custom_worker_configs (list[tuple[str, WorkerConfig]] | None): Per-task overrides.
            terminate_on_success (bool): Terminate the workers of successful tasks.
            terminate_on_failed (bool): Terminate the workers of failed tasks.

        Returns:
            tuple[list[Worker], list[Worker]]: the workers kept running (successful, failed); terminate them when done.

        Example:
            ok, failed = workflows.test_tasks(dag_flow="extract >> load",
                                              default_worker_config=WorkerConfig(worker_size="Small"))
        """
    @staticmethod
    def _generate_worker_conf(files_path: str | None = None, default_worker_config: WorkerConfig | None = None, custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, save_credentials: bool = False) -> None:
        """Writes default_worker.json (from default_worker_config, with the current user's credentials filled in when save_credentials is true) and <task>_worker.json for each custom configuration.

        Example:
            workflows._generate_worker_conf("./daily_sales", WorkerConfig(worker_size="Small"))
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
