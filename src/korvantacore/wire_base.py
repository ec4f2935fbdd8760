"""Platform records: requests, responses and connection configurations (a stand-in)."""
from __future__ import annotations

import json
from enum import Enum
from typing import Any, ClassVar, Optional, Union

from pydantic import BaseModel, ConfigDict, Field, computed_field, field_validator, model_validator


# Cloud model: connection configurations held by defined connections.
class ConnConf(BaseModel):
    """Base of every connection configuration; `conn_type` is a `KVTConn` member."""

    model_config = ConfigDict(validate_default=True)

    conn_type: Any = ""
    # Worker processes: rows a load shows here, and the name of the worksheet it makes
    sample_size_app: Optional[int] = None
    folio_name: Optional[str] = None
    # Console connections: the saved connection a configuration belongs to
    uuid: Optional[str] = None

    # Worksheets: fields that never leave the process in a saved worksheet
    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ()

    @property
    def friendly_long_desc(self) -> str:
        return self.conn_type

    # Worksheet manager: the short text users see for a source or destination
    @property
    def friendly_desc(self) -> str:
        return self.friendly_long_desc

    @field_validator("conn_type", mode="before")
    @classmethod
    def _conn_type_member(cls, value: Any) -> Any:
        # The base record (no kind yet) keeps its empty text.
        if value is None or value == "":
            return value
        from korvantacore.base_terms import KVTConn

        return KVTConn.from_value(value)

    # Secrets show masked in repr() and str(), which log lines use.
    def __repr_args__(self):
        for name, value in super().__repr_args__():
            if name in self.SECRET_FIELDS and value is not None:
                value = "***"
            yield name, value

    def copy_secure(self) -> "ConnConf":
        """A copy without secrets, fit to be written to a file."""
        return self.model_copy(update={name: None for name in self.SECRET_FIELDS})


# Worksheet manager: files on this machine or on a worker, and frames held in memory
class _FileConnConf(ConnConf):
    file_path: Optional[str] = None
    sampling_method: Optional[str] = None
    sample_size: Optional[int] = None

    # Keywords users put on a configuration that belong to the call reading it
    _CALL_KEYWORDS: ClassVar[dict[str, str]] = {
        "encoding": "a load's encoding is named in load(..., encoding=...)",
        "estimated_row_count": "it is named in load(..., estimated_row_count=...)",
        "include_data": "it is named in save_folio(..., include_data=...)",
    }

    def __init__(self, /, **data: Any) -> None:
        # A keyword no field takes would be dropped without a word (a
        # configuration read from a dictionary, ConnConfFactory.create_or_get,
        # still ignores the keys other releases may write).
        unknown = [name for name in data if name not in type(self).model_fields]
        if unknown:
            import difflib

            name = unknown[0]
            where = self._CALL_KEYWORDS.get(name)
            close = difflib.get_close_matches(name, list(type(self).model_fields), n=1)
            hint = where or (f"did you mean {close[0]!r}?" if close else
                             f"its fields: {', '.join(type(self).model_fields)}")
            raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {name!r}; {hint}")
        super().__init__(**data)

    @property
    def is_kvt_file(self) -> bool:
        """Whether the file is a worksheet file (by its extension)."""
        from korvantacore.base_terms import CoreDef

        return bool(self.file_path) and self.file_path.endswith(CoreDef.APP_FILE_TYPE)

    _KIND_TEXT: ClassVar[str] = "file"

    @property
    def friendly_long_desc(self) -> str:
        return f"{self._KIND_TEXT} {self.file_path}"

    @property
    def friendly_desc(self) -> str:
        return str(self.file_path)


class WorkerFileConnConf(_FileConnConf):
    conn_type: Any = "WORKER_FILE"
    _KIND_TEXT: ClassVar[str] = "worker file"


class LocalFileConnConf(_FileConnConf):
    conn_type: Any = "HOST_FILE"
    _KIND_TEXT: ClassVar[str] = "local file"


class InMemoryConnConf(ConnConf):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    conn_type: Any = "IN_MEMORY"
    df: Any = None

    @property
    def friendly_long_desc(self) -> str:
        return "in-memory data frame"


# Step engine and file transfers: S3-compatible object storage (files on this
# machine and frames in memory are above)
class S3ConnConf(ConnConf):
    """Object storage; the secret key travels to workers but never shows in repr/str or logs."""

    conn_type: Any = "S3"
    bucket: str = ""
    key: str = ""
    # file transfers: the storage endpoint, its credentials and the bucket of a transfer end
    endpoint_url: Optional[str] = None
    aws_access_key_id: Optional[str] = None
    aws_secret_access_key: Optional[str] = None
    # compute engines: temporary credentials handed on to Spark's S3A layer
    aws_session_token: Optional[str] = None
    s3_bucket: Optional[str] = None

    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ("aws_secret_access_key", "aws_session_token")

    @property
    def friendly_long_desc(self) -> str:
        return f"S3 {self.s3_bucket or self.bucket}".rstrip()


# Connections: the data sources a saved connection points to. Databases
# reached at a host and port share one record shape; passwords stay out of
# saved worksheets and show masked.
class _DatabaseConnConf(ConnConf):
    host: str = ""
    port: Optional[int] = None
    database: str = ""
    username: Optional[str] = None
    password: Optional[str] = None

    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ("password",)
    _TITLE: ClassVar[str] = "Database"

    @property
    def friendly_long_desc(self) -> str:
        where = f"{self.host}:{self.port}" if self.port is not None else self.host
        return f"{self._TITLE} {self.database} on {where}"


class PostgreSQLConnConf(_DatabaseConnConf):
    conn_type: Any = "POSTGRESQL"
    port: Optional[int] = 5432
    _TITLE: ClassVar[str] = "PostgreSQL"


# The older spelling of the same record.
PostgresqlConnConf = PostgreSQLConnConf


class SqLiteConnConf(ConnConf):
    conn_type: Any = "SQLITE"
    database: str = ""


class MYSQLConnConf(_DatabaseConnConf):
    conn_type: Any = "MYSQL"
    port: Optional[int] = 3306
    _TITLE: ClassVar[str] = "MySQL"


class RedshiftConnConf(_DatabaseConnConf):
    conn_type: Any = "REDSHIFT"
    port: Optional[int] = 5439
    _TITLE: ClassVar[str] = "Redshift"


class SnowflakeConnConf(_DatabaseConnConf):
    conn_type: Any = "SNOWFLAKE"
    account: Optional[str] = None
    warehouse: Optional[str] = None
    role: Optional[str] = None
    _TITLE: ClassVar[str] = "Snowflake"


class MSSQLConnConf(_DatabaseConnConf):
    conn_type: Any = "MSSQL"
    port: Optional[int] = 1433
    _TITLE: ClassVar[str] = "SQL Server"


class OracleConnConf(_DatabaseConnConf):
    conn_type: Any = "ORACLE"
    port: Optional[int] = 1521
    _TITLE: ClassVar[str] = "Oracle"


class HiveConnConf(_DatabaseConnConf):
    conn_type: Any = "HIVE"
    port: Optional[int] = 10000
    _TITLE: ClassVar[str] = "Hive"


class ClouderaConnConf(_DatabaseConnConf):
    conn_type: Any = "CLOUDERA"
    port: Optional[int] = 21050
    _TITLE: ClassVar[str] = "Cloudera"


class ElasticSearchConnConf(_DatabaseConnConf):
    conn_type: Any = "ELASTICSEARCH"
    port: Optional[int] = 9200
    _TITLE: ClassVar[str] = "ElasticSearch"


class OpenSearchConnConf(_DatabaseConnConf):
    conn_type: Any = "OPENSEARCH"
    port: Optional[int] = 9200
    _TITLE: ClassVar[str] = "OpenSearch"


class TrinoConnConf(_DatabaseConnConf):
    conn_type: Any = "TRINO"
    port: Optional[int] = 8080
    catalog: Optional[str] = None
    _TITLE: ClassVar[str] = "Trino"


class DremioConnConf(_DatabaseConnConf):
    conn_type: Any = "DREMIO"
    port: Optional[int] = 31010
    _TITLE: ClassVar[str] = "Dremio"


class HanaConnConf(_DatabaseConnConf):
    conn_type: Any = "HANA"
    port: Optional[int] = 30015
    _TITLE: ClassVar[str] = "SAP HANA"


class TeradataConnConf(_DatabaseConnConf):
    conn_type: Any = "TERADATA"
    port: Optional[int] = 1025
    _TITLE: ClassVar[str] = "Teradata"


class Db2ConnConf(_DatabaseConnConf):
    conn_type: Any = "DB2"
    port: Optional[int] = 50000
    _TITLE: ClassVar[str] = "IBM DB2"


class CockroachDBConnConf(_DatabaseConnConf):
    conn_type: Any = "COCKROACHDB"
    port: Optional[int] = 26257
    _TITLE: ClassVar[str] = "CockroachDB"


# Amazon services reached with an access key rather than a host and password.
class _AwsServiceConnConf(ConnConf):
    aws_access_key_id: Optional[str] = None
    aws_secret_access_key: Optional[str] = None
    aws_session_token: Optional[str] = None
    region_name: Optional[str] = None

    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ("aws_secret_access_key", "aws_session_token")


class AthenaConnConf(_AwsServiceConnConf):
    conn_type: Any = "ATHENA"
    s3_staging_dir: Optional[str] = None
    database: str = ""


class DynamoDBConnConf(_AwsServiceConnConf):
    conn_type: Any = "DYNAMODB"
    endpoint_url: Optional[str] = None


# Any other database, reached through a connection string (which may hold a password).
class CustomDBConnConf(ConnConf):
    conn_type: Any = "CUSTOM_DB"
    conn_str: Optional[str] = None

    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ("conn_str",)


# Connections: what `connections.upload_to_s3` uploads where; read only.
class UploadS3Conf(BaseModel):
    """A local folder to upload to a bucket of S3-compatible storage, with the key cut and prefix."""

    model_config = ConfigDict(frozen=True)

    folder_path: str
    aws_access_key_id: Optional[str] = None
    aws_secret_access_key: Optional[str] = Field(default=None, repr=False)
    aws_session_token: Optional[str] = Field(default=None, repr=False)
    endpoint_url: str = ""
    source_path_to_cut: Optional[str] = None
    prefix: Optional[str] = None
    bucket: str = ""


# Worksheets and compute engines: the engine configuration a load step carries
class EngConf(BaseModel):
    """The compute engine of a load: `eng_type` is a `KVTEng` member or None."""

    eng_type: Any = Field(default="AUTO", validate_default=True)
    # A local file loaded on this machine as a Dask frame: its partitions
    # (None: one per worker of the default Dask client, else one per core)
    npartitions: Optional[int] = None

    @model_validator(mode="before")
    @classmethod
    def _older_engine_key(cls, data: Any) -> Any:
        # Records written before `eng_type` named the engine "engine".
        if isinstance(data, dict) and "engine" in data and "eng_type" not in data:
            data = {("eng_type" if k == "engine" else k): v for k, v in data.items()}
        return data

    @field_validator("eng_type", mode="before")
    @classmethod
    def _engine_member(cls, value: Any) -> Any:
        if value is None:
            return None
        from korvantacore.base_terms import KVTEng

        return KVTEng.from_value(value)

    def copy_secure(self) -> "EngConf":
        return self.model_copy()


# Compute engines: the engine configuration the `engines` facade asks for
class SparkEngConf(EngConf):
    eng_type: Any = Field(default="SPARK", validate_default=True)


# Worker processes: the engine configuration of a load, from an engine name
class EngConfFactory:
    @staticmethod
    def create_or_get(value: Any) -> EngConf:
        """The configuration object itself, or one for an engine name ("AUTO", "PANDAS", ...)."""
        if isinstance(value, EngConf):
            return value
        from korvantacore.base_terms import KVTEng

        return EngConf(eng_type=KVTEng.from_value(value))


class ConnConfFactory:
    @staticmethod
    def _all_types() -> list[type[ConnConf]]:
        found, pending = [], [ConnConf]
        while pending:
            cls = pending.pop()
            found.append(cls)
            pending.extend(cls.__subclasses__())
        return found

    @staticmethod
    def _types() -> dict[str, type[ConnConf]]:
        found: dict[str, type[ConnConf]] = {}
        for cls in ConnConfFactory._all_types():
            found.setdefault(cls.model_fields["conn_type"].default, cls)
        return found

    @staticmethod
    def create_or_get(value: Any) -> ConnConf:
        """A configuration object from a dictionary, its JSON text or the object itself."""
        if isinstance(value, ConnConf):
            return value
        if isinstance(value, str):
            value = json.loads(value)
        if not isinstance(value, dict):
            raise TypeError(f"Cannot make a connection configuration of {type(value).__name__}")
        conn_type = value.get("conn_type", "")
        cls = ConnConfFactory._types().get(conn_type)
        if cls is None:
            raise ValueError(f"Unknown connection type {conn_type!r}")
        if issubclass(cls, _FileConnConf):  # (whose keyword constructor refuses other keys)
            value = {k: v for k, v in value.items() if k in cls.model_fields}
        return cls.model_validate(value)


# Console connections: the configuration class of each connection type the
# console keeps (object storage and databases; files on this machine or on a
# worker and in-memory frames are never saved there).
class ConnConfClassFactory:
    _LOCAL_KINDS: ClassVar[tuple[str, ...]] = ("HOST_FILE", "WORKER_FILE", "IN_MEMORY")

    @staticmethod
    def get_conn_conf_class(conn_type: Any) -> type[ConnConf]:
        """The configuration class of a connection type (a `KVTConn`); ValueError for a type without one."""
        kind = str(getattr(conn_type, "value", conn_type)).upper()
        cls = None if kind in ConnConfClassFactory._LOCAL_KINDS else ConnConfFactory._types().get(kind)
        if cls is None:
            raise ValueError(f"No connection configuration class for connection type {kind}")
        return cls


# ---- worker protocol: request and reply bases


def _record_name(cls: type, suffix: str) -> str:
    name = cls.__name__
    return name[: -len(suffix)] if name.endswith(suffix) else name


class KVTRequest(BaseModel):
    """Base of every worker request; the JSON form carries its kind in "meta"."""

    model_config = ConfigDict(extra="ignore")

    @property
    def name(self) -> str:
        return _record_name(type(self), "Request")

    @computed_field
    @property
    def meta(self) -> dict:
        return {"meta_type": "Request", "meta_name": self.name}


class KVTResponse(BaseModel):
    """Base of every worker reply; `op_result` is set by the client, never sent."""

    model_config = ConfigDict(extra="ignore", arbitrary_types_allowed=True)

    op_result: Any = Field(default=None, exclude=True)

    @property
    def name(self) -> str:
        return _record_name(type(self), "Response")

    @computed_field
    @property
    def meta(self) -> dict:
        return {"meta_type": "Response", "meta_name": self.name}


class EmptyResponse(KVTResponse):
    """A reply without content: only its `op_result`."""


# Distributed jobs (cluster_run): the job kinds, the executor states and one executor's record.
class DistJobType(str, Enum):
    python = "python"
    custom = "custom"
    spark = "spark"
    dask = "dask"
    ray = "ray"
    torch = "torch"
    deepspeed = "deepspeed"
    fairscale = "fairscale"
    horovod = "horovod"


class DistJobExecutorState(str, Enum):
    pending = "pending"
    ready = "ready"
    running = "running"
    completed = "completed"
    failed = "failed"
    killed = "killed"


class DistJobExecutor(BaseModel):
    """One executor of a distributed job: its identity, state and memory figures (whole megabytes)."""

    rank: int
    instance_id: Optional[str] = None
    state: Optional[DistJobExecutorState] = None
    gpus: Optional[int] = None
    used_ram: Optional[int] = None
    peak_ram: Optional[int] = None
    total_ram: Optional[int] = None
    used_vram: Optional[int] = None
    peak_vram: Optional[int] = None
    reserved_vram: Optional[int] = None
    total_vram: Optional[int] = None


# Worker operations (site_control) and distributed jobs (cluster_run): a distributed job's settings,
# also the content of the job configuration file of a run.
class DistJobConfig(BaseModel):
    job_type: Optional[DistJobType] = None
    auto_distributed: bool = False
    py_file: Optional[str] = None
    job_dir: Optional[str] = None
    coordinator_port: Optional[int] = None
    additional_ports: Optional[list[int]] = None
    py_venv_name: Optional[str] = None
    executors: Optional[list[DistJobExecutor]] = None
    retries: Optional[int] = None
    sleep_between_retries: Optional[int] = None
    job_start_timeout_seconds: Optional[int] = None
    measure_utilization_interval: Optional[int] = None
    log_in_run_dir: Optional[bool] = None
    capture_script_output: Optional[bool] = None
    terminate_on_completion: Optional[bool] = None
    coordinator_is_worker: Optional[bool] = None
    measure_utilization: Optional[bool] = None
    processes: Optional[int] = None
    threads: Optional[int] = None
    memory_gb: Optional[int | float] = None  # an int stays an int: "--memory 4g"
    custom_adaptor: Optional[str] = None


# Region session and worker operations (site_control): the settings of a worker to create.
class WorkerConfig(BaseModel):
    service_type: Optional[str] = None
    worker_image: Optional[str] = None
    worker_size: Optional[str] = None
    network_protocol: Optional[str] = None
    additional_params: Optional[str] = None
    distributed_config: Optional[DistJobConfig] = None
    # Workflows (dag_builder): the region and user a workflow's workers are created as
    service_url: Optional[str] = None
    email: Optional[str] = None
    refresh_token: Optional[str] = None


# SQL: what the statement guard learns of one statement
class SQLTable(BaseModel):
    name: str
    columns: list[str] = Field(default_factory=list)


class SQLMeta(BaseModel):
    limit: Optional[int] = None
    tables: list[SQLTable] = Field(default_factory=list)
    # Whether the statement returns rows (a query), so that a LIMIT can be added
    is_query: Optional[bool] = None
    # Whether the query ends in a row clause of its own (LIMIT, FETCH), a count or not: none can be added
    row_clause: Optional[bool] = None


# Model serving (inference_daemon): the LiteLLM gateway's configuration record.
class GatewayGuardrail(BaseModel):
    """A guardrail of the gateway, run by the hooks module's guardrail class."""

    name: str
    mode: str = "pre_call"
    default_on: bool = False


class GatewayModel(BaseModel):
    """One model the gateway serves: its LiteLLM name, upstream, key, limits and hooks."""

    name: Optional[str] = None
    model: Optional[str] = None
    api_key_os_env: Optional[str] = None
    api_key: Optional[str] = None
    wire_base: Optional[str] = None
    max_tokens: Optional[int] = None
    max_input_tokens: Optional[int] = None
    max_output_tokens: Optional[int] = None
    input_cost_per_token: Optional[float] = None
    output_cost_per_token: Optional[float] = None
    mode: Optional[str] = None
    # Names of functions of the gateway's custom code module.
    pre_call: Optional[str] = None
    post_call_success: Optional[str] = None
    post_call_failure: Optional[str] = None
    router: Optional[str] = None
    pre_guards: Optional[list[str]] = None
    post_guards: Optional[list[str]] = None


class GatewayConfig(BaseModel):
    """The gateway's configuration: models, guardrails, database logging, an override and the custom code path."""

    models: list[GatewayModel] = Field(default_factory=list)
    guardrails: list[GatewayGuardrail] = Field(default_factory=list)
    database_url: Optional[str] = None
    custom_conf: Optional[str] = None
    module: Optional[str] = None


# Message queues (broker_kit): one queue endpoint and its topology.
class MQConfig(BaseModel):
    """A RabbitMQ endpoint: connection, exchange, queue, binding and broker user."""

    conn_str: str
    exchange: Optional[str] = None
    exchange_type: Optional[str] = None
    queue: Optional[str] = None
    routing_key: Optional[str] = None
    headers: Optional[dict[str, Any]] = None
    queue_ttl: Optional[int] = None
    dead_letter_exchange: Optional[str] = None
    dead_letter_routing_key: Optional[str] = None
    user_name: Optional[str] = None
    password: Optional[str] = Field(default=None, repr=False)
    vhost: Optional[str] = None
    verify_delivery: bool = True
    prefetch_count: Optional[int] = None
    max_retries: Optional[int] = None


# ---- git (repo_kit) and workflow deployment (dag_deployer): one repository's settings


class GitConfig(BaseModel):
    """The settings of one git repository; the access token stays in the
    environment variable named by `secret_name`, never in the record."""

    remote_url: Optional[str] = None
    secret_name: Optional[str] = None
    username: Optional[str] = None
    save_secret: Optional[bool] = None
    local_path: Optional[str] = None
    branch: Optional[str] = None
    sparse_checkout_folders: Optional[list[str]] = None
    fetch_depth: Optional[int] = None




class APIExecutionTarget(str, Enum):
    """Where an app endpoint's work runs."""

    SERVER = "server"
    WORKER = "worker"
    CLIENT = "client"


class APIScope(str, Enum):
    """What an app endpoint may touch."""

    READ = "read"
    WRITE = "write"
    ADMIN = "admin"


class APIRiskProfile(str, Enum):
    """How much harm a wrong call of an app endpoint can do."""

    LOW = "low"
    MEDIUM = "medium"
    HIGH = "high"


class APISpec(BaseModel):
    """How an app's API endpoint is offered: `interactive` ones are offered to
    agents as tools; the other fields are the operation metadata an app's
    OpenAPI document declares in its "x-kvt-" members."""

    interactive: bool = False
    description: Optional[str] = None
    execution_target: Optional[APIExecutionTarget] = None
    read_only: bool = False
    scope: Optional[APIScope] = None
    risk_profile: Optional[APIRiskProfile] = None
    human_gated: bool = False
    deterministic: bool = False
    idempotent: bool = False
    stateful: bool = False
    asynchronous: bool = False
    maturity_level: Optional[int] = None
    disable_authentication: bool = False
    sensitive_data: bool = False
    custom_attributes: Optional[dict[str, Any]] = None


# OpenMetadata records (lineage_kit): built from the server's JSON replies,
# which carry many more members than these; all are kept.
class TableMeta(BaseModel):
    """The metadata of one table as the OpenMetadata server describes it."""

    model_config = ConfigDict(extra="allow")

    id: Optional[str] = None
    name: Optional[str] = None
    fullyQualifiedName: Optional[str] = None
    description: Optional[str] = None
    columns: list[dict[str, Any]] = Field(default_factory=list)
    tags: list[dict[str, Any]] = Field(default_factory=list)


class UserMeta(BaseModel):
    """The metadata of one user as the OpenMetadata server describes it."""

    model_config = ConfigDict(extra="allow")

    id: Optional[str] = None
    name: Optional[str] = None
    email: Optional[str] = None
    displayName: Optional[str] = None
    teams: list[dict[str, Any]] = Field(default_factory=list)
    roles: list[dict[str, Any]] = Field(default_factory=list)


# The notification app's message (alert_kit).
class Notification(BaseModel):
    """One message for the platform's notification app."""

    recipients: Optional[Union[list[str], str]] = None
    title: Optional[str] = None
    body: Optional[str] = None
    preheader: Optional[str] = None
    level: Optional[str] = None
    category: Optional[str] = None
    urgency: Optional[str] = None
    send_plain_text: Optional[bool] = None
    ignore_template: Optional[bool] = None
    additional_params: Optional[dict[str, Any]] = None
