"""Distributed jobs: the job runtime, the adaptors of each job kind, monitoring and the `distributed` facade."""
from __future__ import annotations

import abc
import korvantacore
import korvantacore.wire_base
from korvantacore.base_runtime import CoreContext
from korvantacore.wire_base import ConnConf, DistJobConfig, DistJobExecutor, DistJobExecutorState, DistJobType
from typing import Any

base_runtime_glbl: CoreContext

class DistJobDefaults:
    JOB_RUN_DIR: str
    JOB_CONF_FILE_NAME: str
    EXECUTOR_LOGS_DIR: str
    HOME_DIR_ERROR_FILE: str
    EXECUTOR_STATE_FILE_PREFIX: str
    KILL_JOB_GRACE_SEC: int
    job_start_timeout_seconds: int
    retries: int
    retries_for_interactive: int
    sleep_between_retries: int
    sleep_between_retries_for_interactive: int
    log_in_run_dir: bool
    measure_utilization_interval: int
    SPARK_WEB_UI_PORT: int
    DASK_WEB_UI_PORT: int
    RAY_DASHBOARD_PORT: int
    RAY_CLIENT_SERVER_PORT: int
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DistJobAdaptor(abc.ABC):
    logger: Any
    def __init__(self, cluster_run_conf: DistJobConfig, **kwargs: Any) -> None: ...
    @property
    def executors(self) -> list[DistJobExecutor]: ...
    @property
    def executor(self) -> DistJobExecutor: ...
    @property
    def state(self) -> DistJobExecutorState: ...
    @state.setter
    def state(self, value: DistJobExecutorState) -> None: ...
    @property
    def gpus(self) -> int: ...
    def _DistJobAdaptor__persist_executor_file(self) -> Any: ...
    def _DistJobAdaptor__load_coordinator_cluster_run_conf(self) -> Any: ...
    def _DistJobAdaptor__refresh_executors_state(self) -> Any: ...
    def _DistJobAdaptor__all_agents_are_ready(self) -> bool: ...
    @property
    def _coordinator_state(self) -> DistJobExecutorState: ...
    def _coordinator_is_running(self) -> bool: ...
    @property
    def job_start_timeout_seconds(self) -> int: ...
    @property
    def retries(self) -> int: ...
    @property
    def sleep_between_retries(self) -> int: ...
    @property
    def log_in_run_dir(self) -> bool: ...
    @property
    def measure_utilization(self) -> bool: ...
    @property
    def measure_utilization_interval(self) -> int: ...
    @property
    def py_venv_name(self) -> str | None: ...
    @staticmethod
    def log_error_to_home_dir(log_text: str, exc_info: bool = True) -> Any: ...
    def log_to_run_dir(self, log_text: str, append_date: bool = False) -> Any: ...
    def log_debug(self, log_text: str) -> Any: ...
    def log_stdout(self, log_text: str) -> Any: ...
    def log_stderr(self, log_text: str) -> Any: ...
    def log_info(self, log_text: str, append_date: bool = True) -> Any: ...
    def log_warning(self, log_text: str, exc_info: bool = True, append_date: bool = True) -> Any: ...
    def log_error(self, log_text: str, exc_info: bool = True, append_date: bool = True) -> Any: ...
    @property
    def job_dir(self) -> str: ...
    @property
    def run_dir(self) -> str: ...
    @property
    def _run_config_file_path(self) -> str: ...
    @property
    def python_path(self) -> str: ...
    @property
    def py_file(self) -> str | None: ...
    @property
    def instance_id(self) -> str | None: ...
    @property
    def world_size(self) -> int: ...
    @property
    def coordinator_instance_id(self) -> str | None: ...
    @property
    def coordinator_address(self) -> str | None: ...
    @property
    def coordinator_port(self) -> int | None: ...
    @property
    def host_address(self) -> str: ...
    @property
    def host_address_fqdn(self) -> str: ...
    @property
    def is_coordinator(self) -> bool: ...
    @property
    def is_agent(self) -> bool: ...
    @property
    def job_type(self) -> DistJobType: ...
    def _get_gpu_stats_for_nvidia(self) -> list[list[str]]: ...
    def _get_gpu_stats(self) -> list[list[str]]: ...
    def _measure_utilization(self) -> Any: ...
    def get_os_env_variables(self) -> dict[Any, Any]: ...
    @property
    def capture_script_output(self) -> bool: ...
    @property
    def terminate_on_completion(self) -> bool: ...
    def get_job_script(self) -> str: ...
    def _prepare_run_dir(self) -> Any: ...
    def _DistJobAdaptor__set_initial_executor_state(self) -> Any: ...
    def _prepare_coordinator(self) -> bool: ...
    def _prepare_agent(self) -> bool: ...
    def _prepare_my_drive_for_kvt_managed(self) -> Any: ...
    def prepare(self) -> bool:
        """Prepares this executor: true once it may run, false while it waits for the other executors."""
    def validate(self) -> None:
        """Checks the job before it runs."""
    def _stream_task_output(self, stream: Any, log_function: Any) -> Any: ...
    @property
    def start_cluster_before_job(self) -> bool: ...
    def run_cluster_coordinator(self) -> int: ...
    def run_cluster_agent(self) -> int: ...
    @property
    def coordinator_is_worker(self) -> bool: ...
    @property
    def coordinator_needs_to_run_agent_command_if_also_an_agent(self) -> bool: ...
    def wait_for_agents_to_join(self) -> Any: ...
    def run(self) -> Any:
        """Runs the job script of this executor and records its outcome; blocks until the job ends. Run in the main thread, it takes SIGINT and SIGTERM meanwhile as kill requests (the job ends as kill_job ends it and is recorded as killed), then hands the signal on to the executor's own handler."""
    def kill_job(self) -> None:
        """Stops the running job (terminate, a grace period, then kill) and records it as killed."""
    def cleanup(self) -> Any:
        """Ends the coordinator's own worker after the job, unless terminate_on_completion is False."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class PythonAdaptor(DistJobAdaptor):
    @property
    def py_file(self) -> str: ...
    @property
    def py_file_path(self) -> str: ...
    @property
    def measure_utilization(self) -> bool: ...
    def get_job_script(self) -> str: ...
    def validate(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class InteractiveClusterAdaptor(DistJobAdaptor, abc.ABC):
    """Abstract base of the job kinds whose job is a long-running cluster (Spark or Dask, for example) to which
    work is submitted separately.
    """
    def __init__(self, cluster_run_conf: DistJobConfig, **kwargs: Any) -> None: ...
    @property
    def py_file_path(self) -> str | None: ...
    def get_job_script(self) -> str: ...
    @property
    def sleep_between_retries(self) -> int: ...
    @property
    def retries(self) -> int: ...
    @property
    def world_size(self) -> int: ...
    @property
    def _run_cluster_coordinator_command(self) -> str: ...
    @property
    def _run_cluster_agent_command(self) -> str: ...
    @property
    def _sleep_between_commands_if_coordinator_is_also_agent(self) -> int: ...
    @property
    def _coordinator_needs_agent_command_if_also_an_agent(self) -> bool: ...
    def _get_active_agent_count(self, client: object | None) -> tuple[object | None, int]:
        """The client to ask and the number of agents that have joined the cluster."""
    @property
    def start_cluster_before_job(self) -> bool: ...
    def run_cluster_coordinator(self) -> int: ...
    def run_cluster_agent(self) -> int: ...
    def wait_for_agents_to_join(self) -> Any:
        """Waits until the agents of the cluster have joined the coordinator."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DaskAdaptor(InteractiveClusterAdaptor):
    def get_os_env_variables(self) -> dict[Any, Any]:
        """The job's environment variables: every key and every value must be a string."""
    @property
    def _dask_scheduler_tcp_address(self) -> str: ...
    @property
    def _run_cluster_coordinator_command(self) -> str: ...
    @property
    def _run_cluster_agent_command(self) -> str: ...
    def _get_active_agent_count(self, client: object | None) -> tuple[object | None, int]: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SparkAdaptor(InteractiveClusterAdaptor):
    def get_os_env_variables(self) -> dict[Any, Any]:
        """The job's environment variables: every key and every value must be a string."""
    @property
    def _spark_master_url(self) -> str: ...
    @property
    def _run_cluster_coordinator_command(self) -> str: ...
    @property
    def _run_cluster_agent_command(self) -> str: ...
    def _get_active_agent_count(self, client: object | None) -> tuple[object | None, int]: ...
    def _get_active_worker_count_with_spark_session(self, client: object | None) -> tuple[object | None, int]: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class RayAdaptor(InteractiveClusterAdaptor):
    def get_os_env_variables(self) -> dict[str, str]:
        """The job's environment variables: every key and every value must be a string."""
    @property
    def _ray_head_address(self) -> str: ...
    @property
    def _run_cluster_coordinator_command(self) -> str: ...
    @property
    def coordinator_needs_to_run_agent_command_if_also_an_agent(self) -> bool: ...
    @property
    def _run_cluster_agent_command(self) -> str: ...
    def _get_active_agent_count(self, client: object | None) -> tuple[object | None, int]:
        """The client to ask and the number of Ray nodes that have joined, the head excluded."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DistributedTorchAdaptor(PythonAdaptor):
    @property
    def py_file(self) -> str: ...
    def get_os_env_variables(self) -> dict[Any, Any]:
        """The job's environment variables: every key and every value must be a string."""
    def validate(self) -> None: ...
    def get_job_script(self) -> str: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class FairScaleAdaptor(DistributedTorchAdaptor):
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class HorovodAdaptor(DistributedTorchAdaptor):
    def get_job_script(self) -> str: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DeepSpeedAdaptor(DistributedTorchAdaptor):
    def __init__(self, ds_config_file_name: str = 'ds_config.json', **kwargs: Any) -> None: ...
    def _create_deepspeed_hostfile(self) -> Any: ...
    def _prepare_for_deepspeed(self) -> bool: ...
    def prepare(self) -> Any: ...
    def validate(self) -> None: ...
    def get_job_script(self) -> str: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DistJobHelper:
    logger: Any
    MUST_BE_A_JOB_WORKER_ERR: str
    MUST_BE_COORDINATOR_ERR: str
    @staticmethod
    def _load_custom_adaptor_class(cluster_run_conf: DistJobConfig) -> type[DistJobAdaptor]: ...
    @staticmethod
    def job_adaptor_factory(cluster_run_conf: DistJobConfig) -> DistJobAdaptor:
        """Makes the adaptor of this executor for the job's kind.

        **Parameters:**
        - cluster_run_conf (DistJobConfig): the job configuration.

        **Returns:**
        The adaptor of the job kind (DistJobAdaptor).

        **Example:**
        ```python
        adaptor = DistJobHelper.job_adaptor_factory(conf)
        ```
        """
    @staticmethod
    def get_default_ports(job_type: DistJobType) -> tuple[int, list[int] | None]:
        """The default coordinator port and additional ports of a job kind.

        **Parameters:**
        - job_type (DistJobType): the job kind.

        **Returns:**
        The coordinator port and the list of additional ports, or None.

        **Example:**
        ```python
        port, extra = DistJobHelper.get_default_ports(DistJobType.dask)
        ```
        """
    @staticmethod
    def prepare_cluster_run_config_or_get_none(cluster_run_conf: DistJobConfig) -> DistJobConfig | None:
        """A copy of the job configuration with the job kind's defaults filled in, or None when nothing changes.

        **Parameters:**
        - cluster_run_conf (DistJobConfig): the job configuration.

        **Returns:**
        The prepared configuration, or None.

        **Example:**
        ```python
        prepared = DistJobHelper.prepare_cluster_run_config_or_get_none(conf)
        ```
        """
    @staticmethod
    def wait_for_start(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3, log_state: Any = True) -> Any:
        """Waits until every executor of the job has started.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - timeout (int): the seconds to wait at most.
        - sleep_between_refresh (int): the seconds between two looks.
        - log_state: whether to log the executors' states while waiting.

        **Example:**
        ```python
        distributed.wait_for_start(timeout=300)
        ```
        """
    @staticmethod
    def wait_for_running(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3) -> Any:
        """Waits until every executor of the job is running.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - timeout (int): the seconds to wait at most.
        - sleep_between_refresh (int): the seconds between two looks.

        **Example:**
        ```python
        distributed.wait_for_running()
        ```
        """
    @staticmethod
    def view_log(job_dir: str | None = None, job_id: str | None = None, rank: int | None = None) -> None:
        """Shows the log of one executor of the job.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - rank (int | None): the executor's rank; the coordinator's when None.

        **Example:**
        ```python
        distributed.view_log(rank=1)
        ```
        """
    @staticmethod
    def live_view(job_dir: str | None = None, job_id: str | None = None, max_rows: int = 10, sleep_between_refresh: int = 3) -> None:
        """Shows the executors of the job and their utilisation, refreshed until interrupted.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - max_rows (int): the executors shown at most.
        - sleep_between_refresh (int): the seconds between two refreshes.

        **Example:**
        ```python
        distributed.live_view()
        ```
        """
    @staticmethod
    def _live_view(job_dir: str, job_id: str, max_rows: int, sleep_between_refresh: int) -> Any: ...
    @staticmethod
    def to_user_friendly_dir(path: str) -> str:
        """The path with the home folder written as "~".

        **Parameters:**
        - path (str): a path.

        **Returns:**
        The path as a user writes it.

        **Example:**
        ```python
        DistJobHelper.to_user_friendly_dir('/home/ubuntu/jobs')
        ```
        """
    @staticmethod
    def from_user_friendly_dir(path: str) -> str:
        """The path with a leading "~" replaced by the home folder.

        **Parameters:**
        - path (str): a path.

        **Returns:**
        The full path.

        **Example:**
        ```python
        DistJobHelper.from_user_friendly_dir('~/jobs')
        ```
        """
    @staticmethod
    def _read_coordinator_info_from_disk(job_dir: str, job_id: str) -> DistJobConfig: ...
    @staticmethod
    def get_dask_worker_info(client: Any) -> tuple[int, int]:
        """The workers of a Dask cluster.

        **Parameters:**
        - client: a Dask client.

        **Returns:**
        The number of workers and of their threads.

        **Example:**
        ```python
        workers, threads = DistJobHelper.get_dask_worker_info(client)
        ```
        """
    @staticmethod
    def get_ray_worker_info(client: Any) -> int:
        """The nodes of a Ray cluster.

        **Parameters:**
        - client: a Ray client context.

        **Returns:**
        The number of nodes.

        **Example:**
        ```python
        nodes = DistJobHelper.get_ray_worker_info(client)
        ```
        """
    @staticmethod
    def _get_dask_client(coordinator_instance_id: str, coordinator_port: int, config_dict: dict[Any, Any] | None) -> Any: ...
    @staticmethod
    def _get_spark_client(coordinator_instance_id: str, coordinator_port: int, conn_conf: ConnConf | None = None, config_dict: dict[Any, Any] | None = None) -> Any: ...
    @staticmethod
    def _get_ray_client(coordinator_instance_id: str, config_dict: dict[Any, Any] | None = None) -> Any: ...
    @staticmethod
    def _get_dask_dashboard_url(coordinator_instance_id: str) -> Any: ...
    @staticmethod
    def _get_ray_dashboard_url(coordinator_instance_id: str) -> Any: ...
    @staticmethod
    def _get_spark_dashboard_url(coordinator_instance_id: str) -> Any: ...
    @staticmethod
    def get_client(job_dir: str | None = None, job_id: str | None = None, conn_conf: ConnConf | None = None, config_dict: dict[Any, Any] | None = None) -> Any:
        """A client of the job's interactive cluster (Spark, Dask or Ray).

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - conn_conf (ConnConf | None): a connection configuration for the Spark session.
        - config_dict (dict | None): further settings of the client.

        **Returns:**
        The client.

        **Example:**
        ```python
        client = distributed.get_client()
        ```
        """
    @staticmethod
    def _generate_coordinator_info(job_dir: str | None = None, job_id: str | None = None, if_on_a_cluster_must_be_coordinator: Any = True) -> tuple[str, DistJobConfig]: ...
    @staticmethod
    def open_dashboard(job_dir: str | None = None, job_id: str | None = None, get_url_only: Any = False) -> str:
        """Opens the dashboard of the job's interactive cluster.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - get_url_only: only return the address, without opening it.

        **Returns:**
        The dashboard's address.

        **Example:**
        ```python
        url = distributed.open_dashboard(get_url_only=True)
        ```
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class distributed:
    """The simplified interface for managing distributed compute jobs on Korvanta AI: methods and aliases on top
    of DistJobHelper to inspect and use multi-worker or multi-GPU jobs.

    A distributed job is a set of workers run together for one parallel task. The coordinator has rank 0;
    the agents have rank 1 and above.

    **Example:**
    ```python
    if distributed.running_on_a_cluster():
        job_id = distributed.get_job_id()
        gpus = distributed.get_gpu_count()
        if distributed.is_coordinator():
            ...  # work of the coordinator
        else:
            ...  # work of an agent
    ```
    """
    JobType = korvantacore.wire_base.DistJobType
    JobConfig = korvantacore.wire_base.DistJobConfig
    @staticmethod
    def wait_for_start(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3, log_state: Any = True) -> Any:
        """Waits until every executor of the job has started.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - timeout (int): the seconds to wait at most.
        - sleep_between_refresh (int): the seconds between two looks.
        - log_state: whether to log the executors' states while waiting.

        **Example:**
        ```python
        distributed.wait_for_start(timeout=300)
        ```
        """
    @staticmethod
    def wait_for_running(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3) -> Any:
        """Waits until every executor of the job is running.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - timeout (int): the seconds to wait at most.
        - sleep_between_refresh (int): the seconds between two looks.

        **Example:**
        ```python
        distributed.wait_for_running()
        ```
        """
    @staticmethod
    def live_view(job_dir: str | None = None, job_id: str | None = None, max_rows: int = 10, sleep_between_refresh: int = 3) -> None:
        """Shows the executors of the job and their utilisation, refreshed until interrupted.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - max_rows (int): the executors shown at most.
        - sleep_between_refresh (int): the seconds between two refreshes.

        **Example:**
        ```python
        distributed.live_view()
        ```
        """
    @staticmethod
    def view_log(job_dir: str | None = None, job_id: str | None = None, rank: int | None = None) -> None:
        """Shows the log of one executor of the job.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - rank (int | None): the executor's rank; the coordinator's when None.

        **Example:**
        ```python
        distributed.view_log(rank=1)
        ```
        """
    @staticmethod
    def get_client(job_dir: str | None = None, job_id: str | None = None, conn_conf: ConnConf | None = None, config_dict: dict[Any, Any] | None = None) -> Any:
        """A client of the job's interactive cluster (Spark, Dask or Ray).

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - conn_conf (ConnConf | None): a connection configuration for the Spark session.
        - config_dict (dict | None): further settings of the client.

        **Returns:**
        The client.

        **Example:**
        ```python
        client = distributed.get_client()
        ```
        """
    @staticmethod
    def open_dashboard(job_dir: str | None = None, job_id: str | None = None, get_url_only: Any = False) -> str:
        """Opens the dashboard of the job's interactive cluster.

        **Parameters:**
        - job_dir (str | None): the job folder; this job's folder when run on one of its workers.
        - job_id (str | None): the job id; this job's id when run on one of its workers.
        - get_url_only: only return the address, without opening it.

        **Returns:**
        The dashboard's address.

        **Example:**
        ```python
        url = distributed.open_dashboard(get_url_only=True)
        ```
        """
    @staticmethod
    def get_job_id() -> int | None:
        """The id of the distributed job this code runs in.

        **Returns:**
        The job id, or None off a job.

        **Example:**
        ```python
        job_id = distributed.get_job_id()
        ```
        """
    @staticmethod
    def get_job_rank() -> int | None:
        """The rank of this worker in its job: 0 for the coordinator.

        **Returns:**
        The rank, or None off a job.

        **Example:**
        ```python
        rank = distributed.get_job_rank()
        ```
        """
    @staticmethod
    def get_gpu_count() -> int:
        """The GPUs of this worker.

        **Returns:**
        The number of GPUs.

        **Example:**
        ```python
        gpus = distributed.get_gpu_count()
        ```
        """
    @staticmethod
    def running_on_a_cluster() -> bool:
        """Whether this code runs on a worker of a distributed job.

        **Returns:**
        True on a job's worker.

        **Example:**
        ```python
        if distributed.running_on_a_cluster(): ...
        ```
        """
    @staticmethod
    def is_coordinator() -> bool:
        """Whether this worker is the job's coordinator (rank 0).

        **Returns:**
        True on the coordinator.

        **Example:**
        ```python
        if distributed.is_coordinator(): ...
        ```
        """
    @staticmethod
    def is_agent() -> bool:
        """Whether this worker is an agent of the job (rank 1 and above).

        **Returns:**
        True on an agent.

        **Example:**
        ```python
        if distributed.is_agent(): ...
        ```
        """
    @staticmethod
    def validate_job_dir(job_dir: str) -> None:
        """Checks that a job folder can be used by a distributed job.

        **Parameters:**
        - job_dir (str): the job folder.

        **Example:**
        ```python
        distributed.validate_job_dir('~/jobs/train')
        ```
        """
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
