"""Core definitions: package constants, the OPResult record, error helpers, engine and connection enumerations and saved-object restoring."""
from __future__ import annotations

import enum
from typing import Any


class CoreDef:
    """The package-wide constants: versions, folders, ports, time-outs, retry counts and sizes."""
    CORE_VERSION: str
    BUILD_DATE: str
    CONFIG_DIR: str
    CONFIG_PATH: str
    WORKING_DIR: str
    DATA_PROFILE_DIR: str
    APP_FILE_TYPE: str
    TEMP_FOLDER: str
    TASKS_PATH: str
    AUTOSAVE_PATH: str
    SYNC_IGNORED_FILE_TYPES: list[Any]
    SYNC_IGNORE_UNIX_HIDDEN_FILES: bool
    SYNC_DOWNLOAD_FOLDER_IN_LOCAL: str
    SYNC_UPLOAD_FOLDER_IN_LOCAL: str
    NODE_HOME_PATH: str
    IS_FLEET_NODE: bool
    NODE_MODEL_CACHE_PATH: str
    UPLOAD_FOLDER_IN_NODE: str
    EXCEL_CACHE_ON_NODE: str
    MY_DRIVE: str
    AUTO_CREATED_CLUSTER_RUN_DIR: str
    PERSONAL_STARTUP_SCRIPT_FOLDER: str
    PERSONAL_STARTUP_SCRIPT_PATH: str
    K8S_CERTIFICATES_LOCATION: str
    RUNTIME_HOME: str
    RUNTIME_APP_HOME: str
    APPHOST_KVT_ICON: str
    WORKER_KVT_ICON: str
    LITELLM_CONFIG_YAML_PATH: str
    LITELLM_CONFIG_JSON_PATH: str
    GW_HOOKS_TEMPLATE_PATH: str
    GW_HOOKS_PATH: str
    UPSTREAM_METRIC_AUTH_TOKEN_OS_ENV: str
    API_AUTO_COMPRESS_SIZE: int
    API_MAX_MESSAGE_FOOTER_LEN: int
    API_DEFAULT_TIMEOUT_SEC: int
    REQUESTS_TO_SKIP_LOGGING: list[Any]
    RETRY_AFTER_CONNECTION_REFUSED: int
    RETRY_SEC_AFTER_CONNECTION_REFUSED: float
    API_WAIT_BETWEEN_PING_MSEC: int
    PROC_HEART_BEAT_SEC: int
    PROC_HEART_BEAT_STOP_AFTER_FAILS: int
    TEST_TUNNEL_CONNECTION_SEC: int
    TRY_RECONNECTING_FOR_SEC: int
    TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME: int
    PORT_BRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC: int
    LOCK_DEFAULT_TIMEOUT_SEC: int
    EXT_SVC_DEFAULT_PORTS: dict[Any, Any]
    EXT_SVC_READINESS_CHECK_SLEEP_SEC: int
    EXT_SVC_READINESS_MAX_CHECK: int
    DEFAULT_CONTAINER_PROCESS_COUNT: int
    LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT: int
    LAUNCHING_NODE_PING_CHECK_MAX_COUNT: int
    LAUNCHING_NODE_PING_SLEEP_SEC: int
    LAUNCHING_NODE_INITIAL_SLEEP_SEC: int
    STARTING_NODE_INITIAL_SLEEP_SEC: int
    RESETTING_NODE_CHECK_AFTER_SEC: int
    START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS: int
    TIMEOUT_NODE_CONNECTION_SECS: int
    TRY_LAUNCH_DEFAULT_DISK_SIZE: int
    LOW_DISK_WARNING_LEVEL_PERCENTAGE: float
    LOW_MEMORY_WARNING_LEVEL_PERCENTAGE: float
    CLOUD_SECURITY_TOKEN_VALID_DURATION_SECS: int
    TERMINATE_WORKER_STOP_REASON_MAX_CHAR: int
    SDK_RELOAD_ADDONS_SEC: int
    SDK_RELOAD_WORKERS_SEC: int
    SDK_RELOAD_MODEL_PREFIXES_SEC: int
    SDK_RELOAD_MODEL_DEPLOYMENTS_SEC: int
    SDK_RELOAD_MODEL_LIST_SEC: int
    SDK_RELOAD_APP_PREFIXES_SEC: int
    SDK_RELOAD_APP_LIST_SEC: int
    SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC: int
    SDK_RELOAD_CONNECTIONS_SEC: int
    SDK_RELOAD_WORKER_SIZE_SEC: int
    SDK_RELOAD_WORKER_IMAGE_SEC: int
    FOLIO_FILE_PREVIEW_TOP_ROWS: int
    KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS: int
    MAX_EXCEL_ROWS: int
    LIMIT_SAMPLE_SIZE: int
    LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD: int
    LIMIT_SAMPLING_METHOD: str
    SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER: float
    SAMPLING_SQL_DB_API: str
    SAMPLING_SQL_SQL_ALCHEMY: str
    SAMPLING_SIZE_DEFAULT_WORKER: int
    SAMPLING_SIZE_DEFAULT_APP: int
    SAMPLING_SIZE_DEFAULT_FOR_DIST_ENGINES: int
    EXPORT_DATA_RELATIONAL_ROW_CHUNK_SIZE_DEFAULT: int
    DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER: float
    PLOT_HOST_PORT: int
    SPARKUI_PORT: int
    SPARK_EXECUTOR_OVERHEAD: float
    SPARK_EXECUTOR_OVERHEAD_MIN_MB: int
    MODELS_DIR: str
    MODEL_EXPERIMENT_DIR: str
    MODEL_LOG_FILE: str
    FULL_MODEL_NAME: str
    MODEL_CONF_JSON_FILE_NAME: str
    MODEL_ZIP: str
    MODEL_FILES: list[Any]
    MODEL_NOTEBOOK_NAME: str
    MODEL_STATE_BUILDING: str
    MODEL_STATE_COMPLETED: str
    MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE: int
    MODEL_BUILD_DEFAULT_NUM_CLUSTERS: int
    MODEL_REGRESSION_ALGO_LIST: list[Any]
    MODEL_CLASSIFICATION_ALGO_LIST: list[Any]
    MODEL_ANOMALY_DETECTION_ALGO_LIST: list[Any]
    MODEL_CLUSTERING_ALGO_LIST: list[Any]
    MODEL_TIME_SERIES_ALGO_LIST: list[Any]
    MODEL_UPLOAD_INITIAL_WAIT_SEC: int
    MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC: int
    MODEL_UPLOAD_RETRY_COUNT: int
    MODEL_GET_META_QUERY_STRING: str
    PREDICT_API_DEFAULT_BATCH_SIZE: int
    RETRY_API_FAILURE: int
    PREDICT_API_COMPRESSION_ALGOS: list[Any]
    DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN: int
    PREDICT_API_REQUEST_TIMEOUT_SEC: int
    MLFLOW_DEFAULT_DB: str
    MLFLOW_DEFAULT_CONN_STR: str
    MLFLOW_DEFAULT_ARTIFACTS_DIR: str
    CONSOLE_LOGIN_URL: str
    APP_UPLOAD_MAX_WAIT_FOR_READY_MIN: int
    APP_UPLOAD_INITIAL_WAIT_SEC: int
    APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC: int
    APP_UPLOAD_RETRY_COUNT: int
    GIT_PUSH_TIME_OUT_SECONDS: int
    CONTAINER_BUILDER_PORT: int
    CONTAINER_BUILDER_INTERNAL_ADDR: str
    CONTAINER_BUILDER_DIR: str
    CONTAINER_BUILDER_DOCKER_FILE_PATH: str
    CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH: str
    CONTAINER_BUILDER_LOG_FILE: str
    CONTAINER_BUILDER_LOG_FILE_PATH: str
    TEST_SNIPPET_FUNC_NAME: str
    GPT_API_TIMEOUT_SEC: int
    API_SPEC_NOTES_HEADER: str
    SAAS_START_TRIAL_URL: str
    SAAS_START_TRIAL_PREVIEW_URL: str
    CONTACT_US_PAGE_URL: str
    SAAS_MANAGE_CLOUD_URL: str
    SAAS_MANAGE_CLOUD_PREVIEW_URL: str
    SAAS_SERVICE_URL: str
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class Err:
    """Helpers for error texts and tracebacks."""
    @staticmethod
    def get_err_traceback() -> str:
        """Returns the traceback of the exception being handled as text, or a short failure note when it
        cannot be read.
        """
    @staticmethod
    def get_ex_details(ex: Any) -> str:
        """Returns the class name and text of `ex` followed by the current traceback, or a short failure note
        when the details cannot be read.
        """
    @staticmethod
    def print_err(m: Any, e: Any = None) -> None:
        """Writes "Error: " and `m` to standard error, with the current traceback when `e` is given.
        Returns None.
        """
    @staticmethod
    def print_warning(m: Any) -> None:
        """Writes `m` to standard error. Returns None."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class KVTCoreType:
    """The package's column type names, mapped from Python type names."""
    @staticmethod
    def python_to_kvt_type(python_type: str) -> str:
        """Returns the column type name for a Python type name ("int" gives "Integer", "str" gives
        "Text", ...), or "Any" for an unknown name. Raises TypeError when python_type is not text.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class KVTEng(str, enum.Enum):
    """The data frame engines a worksheet can run on."""
    AUTO = 'AUTO'
    PANDAS = 'PANDAS'
    DASK = 'DASK'
    RAPIDS = 'RAPIDS'
    RAPIDS_DASK = 'RAPIDS_DASK'
    SPARK = 'SPARK'
    @classmethod
    def from_value(cls, value: str | enum.Enum) -> KVTEng:
        """Returns the member whose value matches `value` (or `value.value`), ignoring case.
        Raises ValueError when no member matches.
        """
    @staticmethod
    def full_class_name(o: Any) -> str:
        """Returns the module-qualified class name of `o` (the bare name for built-in types)."""
    @staticmethod
    def get_eng(df: Any) -> KVTEng:
        """Returns the engine of the data frame `df` (pandas, Dask, RAPIDS, RAPIDS with Dask or Spark).
        Raises AttributeError for an object that is not a known data frame.
        """

class KVTFunction:
    """One function of the formula language, named from a row of the catalogue `WrangleC2.arr_fn`."""
    category: str
    name: str
    description: str
    example: str
    help_url: str
    keywords: str
    arr_param: list[list[str]]
    return_type: str
    def __init__(self, function_def: list[Any]) -> None: ...

class KVTConn(str, enum.Enum):
    """The kinds of data connection."""
    HOST_FILE = 'HOST_FILE'
    WORKER_FILE = 'WORKER_FILE'
    S3 = 'S3'
    REDSHIFT = 'REDSHIFT'
    ATHENA = 'ATHENA'
    SNOWFLAKE = 'SNOWFLAKE'
    HIVE = 'HIVE'
    POSTGRESQL = 'POSTGRESQL'
    MYSQL = 'MYSQL'
    SQLITE = 'SQLITE'
    MSSQL = 'MSSQL'
    ORACLE = 'ORACLE'
    ELASTICSEARCH = 'ELASTICSEARCH'
    OPENSEARCH = 'OPENSEARCH'
    TRINO = 'TRINO'
    DREMIO = 'DREMIO'
    HANA = 'HANA'
    TERADATA = 'TERADATA'
    DB2 = 'DB2'
    DYNAMODB = 'DYNAMODB'
    COCKROACHDB = 'COCKROACHDB'
    CLOUDERA = 'CLOUDERA'
    CUSTOM_DB = 'CUSTOM_DB'
    IN_MEMORY = 'IN_MEMORY'
    @classmethod
    def from_value(cls, value: str | enum.Enum) -> KVTConn:
        """Returns the member whose value matches `value` (or `value.value`), ignoring case.
        Raises ValueError when no member matches.
        """
    @property
    def is_relational(self) -> bool:
        """Whether this connection kind is a relational database."""
    @property
    def is_extension(self) -> bool:
        """Whether this connection kind is provided by an extension."""
    @property
    def extension_name(self) -> str:
        """The connection kind's name in lower case, as an extension names it."""

class KVTConnNames:
    """Display names of the connection kinds."""
    name_list: list[Any]
    @classmethod
    def get_name(cls, conn_type: KVTConn) -> str:
        """Returns the display name of the connection kind `conn_type`. Raises ValueError for an unknown kind."""
    @classmethod
    def get_name_with_str(cls, conn_type_str: str) -> str:
        """Returns the display name of the connection kind named by the text `conn_type_str`, ignoring case.
        Raises TypeError for a non-text argument and ValueError for an unknown kind.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class KVTConnIcons:
    """Icon paths of the connection kinds."""
    icon_path: list[Any]
    @classmethod
    def get_icon_path(cls, conn_type: KVTConn) -> str:
        """Returns the icon resource path of the connection kind `conn_type`. Raises ValueError for an unknown kind."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class OPResultErrorCode(str, enum.Enum):
    """Machine-readable error codes an OPResult may carry."""
    OPT_IN_REQUIRED = 'OPT_IN_REQUIRED'
    DRY_RUN_OPERATION = 'DRY_RUN_OPERATION'
    UNAUTHORIZED_OPERATION = 'UNAUTHORIZED_OPERATION'
    ACCESS_DENIED = 'ACCESS_DENIED'
    SSO_ERROR = 'SSO_ERROR'
    UNKNOWN = 'UNKNOWN'

class OPResult:
    """The outcome of an operation: a status ("unknown", "success", "warning", "error" or
    "still_working"), a message, details and an error code.
    """
    process_uuid: str | None
    user_error: bool
    status: str
    msg: str | None
    details: str | None
    error_code: OPResultErrorCode | str | None
    def __init__(self, unknown: bool | None = None, success: bool | None = None, warning: bool | None = None, error: bool | None = None, still_working: bool | None = None, status: str | None = None, msg: str | None = None, details: str | None = None, exc_info: bool | None = None, exc_msg_in_details_only: bool = False, error_code: OPResultErrorCode | None = None, process_uuid: str | None = None, user_error: bool = False) -> None:
        """The status comes from `status` when given, else from the first flag set; with
        `exc_info`, the exception being handled becomes an error's message and details.
        """
    def to_json(self) -> str:
        """The record as a JSON object of its fields."""
    @staticmethod
    def from_json(json_str: str) -> OPResult:
        """A record rebuilt from its JSON text."""
    @property
    def success(self) -> bool:
        """Whether the status is "success"; assigning sets "success" or "error"."""
    @success.setter
    def success(self, value: bool) -> None: ...
    @property
    def warning(self) -> bool:
        """Whether the status is "warning"; assigning sets "warning" or "success"."""
    @warning.setter
    def warning(self, value: bool) -> None: ...
    @property
    def error(self) -> bool:
        """Whether the status is "error"; assigning sets "error" or "success"."""
    @error.setter
    def error(self, value: bool) -> None: ...
    @property
    def still_working(self) -> bool:
        """Whether the status is "still_working"."""
    @property
    def msgs(self) -> str:
        """The message and the details as one text."""
    @property
    def is_unauthorized(self) -> bool:
        """Whether this is an error for want of authorisation."""
    def __str__(self) -> str: ...

class ResourceAddress:
    """The address of a resource in a cloud provider."""
    def __init__(self, cloud: str, bucket: str, key: str) -> None: ...
    def __str__(self) -> str: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class AWSResourceAddress(ResourceAddress):
    """The address of an AWS resource."""
    def __init__(self, bucket: str, key: str) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class KVTDocsPageUrl:
    """Addresses of the documentation pages."""
    BASE_URL: str
    DISPLAY_TUTORIAL_IN_BROWSER: bool
    TUTORIAL: str
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class KVTFileType(str, enum.Enum):
    """The kinds of data file the package reads."""
    CSV = 'CSV'
    PART = 'PART'
    PARQUET = 'PARQUET'
    @staticmethod
    def from_path(path: str) -> KVTFileType | None:
        """Returns the file type given by the ending of `path` (.csv, .part, .parquet, any case), or None.
        Raises TypeError when path is not text.
        """

class KvtDeserializer:
    """Restores saved objects of the package from their dictionaries."""
    @staticmethod
    def report_error(msg: str, exc_info: Any = True) -> None:
        """Logs `msg` as an error (with the current traceback when exc_info is true). Returns None."""
    @staticmethod
    def report_warning(msg: str, exc_info: Any = False) -> None:
        """Logs `msg` as a warning (with the current traceback when exc_info is true). Returns None."""
    @staticmethod
    def deserialize(new_instance: Any, serialized_dict: dict[Any, Any] | None, property_name: str, child_class: Any = None, is_list: Any = False, enum_class: Any = None, is_date: Any = False, *args: Any, **kwargs: Any) -> None:
        """Sets the attribute `property_name` of `new_instance` from `serialized_dict`: as a child object or
        list of them (child_class), an enumeration member (enum_class) or a date (is_date). Failures are
        reported, not raised; TypeError when serialized_dict is not a dictionary or property_name not text.
        Returns None.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ModelType(enum.Enum):
    """The kinds of machine-learning model."""
    CLASSIFICATION = 'CLASSIFICATION'
    REGRESSION = 'REGRESSION'
    ANOMALY = 'ANOMALY'
    CLUSTERING = 'CLUSTERING'
    TIME_SERIES = 'TIME_SERIES'
    @classmethod
    def get_from_str(cls, str_val: str) -> ModelType:
        """Returns the model type named in the text `str_val` (for instance "regression" or "time series"),
        ignoring case. Raises NotImplementedError for an unknown model type.
        """

class ModelAlgorithm:
    """The model algorithms offered per model type."""
    def __init__(self, short_name: str, long_name: str) -> None: ...
    @staticmethod
    def find(short_name: str, model_type: ModelType) -> ModelAlgorithm | None:
        """Returns the ModelAlgorithm whose short code equals `short_name` (ignoring case) among the
        algorithms of `model_type`, or None. Raises TypeError for an unknown model type.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
