"""Compute engines: Spark sessions, Dask and RAPIDS clients and data frame utilities (the `engines` facade)."""
from __future__ import annotations

import pandas as pd
from korvantacore.base_runtime import CoreContext
from korvantacore.base_terms import KVTEng
from korvantacore.wire_base import ConnConf, EngConf
from typing import Any

base_runtime_glbl: CoreContext

class SparkError(RuntimeError):
    """A Spark session could not be made or kept on this worker."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SparkHelper:
    """The worker process's one Spark session: made, kept, labelled and deleted here."""
    logger: Any
    _singleton_session: None
    _executing_in_user_session: bool
    @staticmethod
    def get_or_create_session(conn_conf: ConnConf | None = None, extra_conf_dict: dict[Any, Any] | None = None, user_conf_dict: dict[Any, Any] | None = None, executing_in_user_session: bool = True) -> Any:
        """The held Spark session, or a new one built from the worker's runtime context, an optional S3 connection and the caller's settings (user_conf_dict first, extra_conf_dict last)."""
    @staticmethod
    def is_spark_active_on_worker() -> bool:
        """Whether something on this worker accepts connections on the Spark UI port."""
    @staticmethod
    def _calculate_spark_memory_request(target_total_mb: int) -> int: ...
    @staticmethod
    def generate_secret(length: int = 32) -> str:
        """Random lowercase hexadecimal text of 2 x length digits from the system's secure source."""
    @staticmethod
    def get_hadoop_conf_dict(conn_conf: Any, for_initial_spark_session: Any) -> dict[Any, Any] | None:
        """The S3A settings of an S3 connection (keys prefixed "spark.hadoop." for a session about to be made), or None for any other connection."""
    @staticmethod
    def update_hadoop_conf(conf_dict: dict[Any, Any]) -> Any:
        """Applies settings to the Hadoop configuration of the running session (made when none is held)."""
    @staticmethod
    def update_dist_engine_job_description(desc: str) -> None:
        """Labels the held session's following Spark jobs."""
    @staticmethod
    def delete_session() -> None:
        """Stops and forgets the held Spark session."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DaskHelper:
    """Dask clients on a local cluster of worker processes."""
    logger: Any
    _singleton_client: None
    @staticmethod
    def get_or_create_session(conn_conf: ConnConf | None = None, extra_conf_dict: dict[Any, Any] | None = None, user_conf_dict: dict[Any, Any] | None = None, executing_in_user_session: bool = True) -> Any:
        """A new client, kept as the class's last client. The arguments other than the two setting dictionaries' types are not used."""
    @staticmethod
    def update_dist_engine_job_description(desc: str) -> None:
        """Dask keeps no job description: checks `desc` and returns."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class RapidsDaskHelper:
    """Dask clients on a local CUDA cluster (needs a GPU)."""
    logger: Any
    _singleton_client: None
    @staticmethod
    def get_or_create_session(conn_conf: ConnConf | None = None, extra_conf_dict: dict[Any, Any] | None = None, user_conf_dict: dict[Any, Any] | None = None, executing_in_user_session: bool = True) -> Any:
        """A new client, kept as the class's last client. The arguments other than the two setting dictionaries' types are not used."""
    @staticmethod
    def update_dist_engine_job_description(desc: str) -> None:
        """Dask keeps no job description: checks `desc` and returns."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class EngineHelper:
    """The compute session of an engine configuration, and the process's distributed engine."""
    logger: Any
    _worker_singleton_dist_eng_conf: None
    @staticmethod
    def is_distributed_engine() -> bool:
        """Whether a distributed engine (Spark, Dask, CUDA Dask) was asked for in this process."""
    @staticmethod
    def get_distributed_eng_type() -> KVTEng:
        """The KVTEng of the recorded distributed engine."""
    @staticmethod
    def get_or_create_session(eng_conf: EngConf | None, conn_conf: ConnConf | None = None, extra_conf_dict: dict[Any, Any] | None = None, user_conf_dict: dict[Any, Any] | None = None, executing_in_user_session: bool = True) -> Any:
        """The Spark session or Dask client of the engine configuration; None for the in-process engines."""
    @staticmethod
    def update_dist_engine_job_description(desc: str) -> None:
        """Passes a job description to the distributed engine in use; failures are logged."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DataFrameUtil:
    """Column type dictionaries of data frames (column name to dtype name)."""
    @staticmethod
    def get_df_dtype_dict(df: pd.DataFrame) -> dict[Any, Any]:
        """The column name to dtype name mapping of a data frame, in column order."""
    @staticmethod
    def split_dates(dtype_dict: dict[Any, Any]) -> tuple[dict[Any, Any], list[Any] | None]:
        """Splits a column type dictionary into (non-date entries, date column names or None)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class engines:
    """Data processing engines of the Korvanta AI platform.

    Gets or creates the Spark session of a Korvanta AI Worker, and deletes it again.

    Key concepts:
    - Spark session: the handle to a Spark cluster environment, used to read and
      write data, transform it and run distributed computations.
    - Connection configuration (conn_conf): a dictionary or JSON text (or the path
      of a JSON file) that tells how the session reaches data sources such as S3
      or databases.

    Example (on a Worker):

        from korvantacore.compute_backends import engines

        spark = engines.get_spark_session(conn_conf={
            "conn_type": "S3",
            "aws_access_key_id": "...",
            "aws_secret_access_key": "...",
        })
        df = spark.read.option("header", "true").csv("s3a://my-bucket/data.csv")
        df.show()
        engines.delete_spark_session()

    Spark sessions require a Korvanta AI Worker: elsewhere get_spark_session
    raises SystemError.
    """
    def __init__(self) -> None: ...
    @staticmethod
    def get_spark_session(conn_conf: dict[Any, Any] | str | ConnConf | None = None, extra_spark_conf: dict[Any, Any] | None = None, *args: Any, **kwargs: Any) -> Any:
        """The worker's Spark session, made with the connection (a dictionary, JSON text, the path of a JSON file or a configuration) and extra Spark settings. Further arguments are ignored."""
    @staticmethod
    def delete_spark_session(*args: Any, **kwargs: Any) -> None:
        """Stops and forgets the worker's Spark session. Arguments are ignored."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
