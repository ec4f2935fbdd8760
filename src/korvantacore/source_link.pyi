"""Connections: the defined-connection providers and the `connections` helpers with an S3 uploader."""
from __future__ import annotations

import botocore
import botocore.client
import korvantacore
import korvantacore.wire_base
from korvantacore.toolbox import KvtList
from korvantacore.wire_base import ConnConf, UploadS3Conf
from typing import Any


class Connection:
    """A read-only view of one saved connection of a region: its uuid, name, type, write flag, owner and configuration, read live from the saved connection."""
    logger: Any
    def __init__(self, saved_conn: Any) -> None: ...
    def get_csv_header(self) -> str:
        """The CSV header of a connection row: "name,conn_type,can_write,owner,uuid"."""
    def __str__(self) -> Any: ...
    def __repr__(self) -> Any: ...
    @property
    def uuid(self) -> str | None:
        """The connection's unique identifier."""
    @property
    def name(self) -> str:
        """The connection's name."""
    @property
    def conn_type(self) -> str:
        """The connection's type (the kind of data source)."""
    @property
    def can_write(self) -> bool:
        """Whether the connection may be written to."""
    @property
    def owner(self) -> str | None:
        """The user who owns the connection."""
    @property
    def conn_conf(self) -> ConnConf | None:
        """The connection's configuration record."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class S3Uploader:
    """Uploads the files of a local folder, with its subfolders, to a bucket of S3-compatible storage; hidden files are skipped."""
    logger: Any
    config: None
    @staticmethod
    def upload(upload_conf: UploadS3Conf) -> None:
        """Uploads every file of `upload_conf.folder_path` that is not hidden to `upload_conf.bucket`; each key is the file's path below `source_path_to_cut` (default: the folder's parent), under `prefix`."""
    @staticmethod
    def _create_s3_client(upload_conf: UploadS3Conf) -> botocore.client.BaseClient:
        """A boto3 S3 client for the record's credentials and endpoint."""
    @staticmethod
    def _init_config() -> None:
        """Builds the shared transfer configuration once."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ConnectionsHelper:
    """The connection operations of the current region, behind the `connections` facade."""
    @staticmethod
    def get_all() -> KvtList[Connection]:
        """The current region's connections, sorted by name (read-only list)."""
    @staticmethod
    def get(uuid_or_name: str) -> Connection | None:
        """The connection with this uuid or name (any letter case), or None."""
    @staticmethod
    def create(name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> str:
        """Saves a new connection in the current region, under the folder path `tree_path`; returns its uuid."""
    @staticmethod
    def update(conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> None:
        """Replaces the name, configuration, folder path and write flag of the connection `conn_uuid`."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class connections:
    """Saved connections of the current Korvanta AI region, and the configuration types to build them.

    A connection configuration holds the credentials, endpoints and parameters needed to reach a database,
    a storage service or another data system; the region keeps connections centrally, so code finds them
    by name or uuid instead of repeating credentials.

    Example:
        for conn in connections.get_all():
            print(conn.name, conn.conn_type)
        uuid = connections.create("sales", connections.S3ConnConf(bucket="sales"), tree_path="team")
        connections.update(uuid, "sales", connections.S3ConnConf(bucket="sales-2"))
        conn = connections.get("team/sales")
        connections.upload_to_s3(connections.UploadS3Conf(folder_path="/home/me/data", bucket="raw",
                                                          endpoint_url="https://s3.example.com"))
    """
    UploadS3Conf = korvantacore.wire_base.UploadS3Conf
    ConnConfFactory = korvantacore.wire_base.ConnConfFactory
    ConnConf = korvantacore.wire_base.ConnConf
    S3ConnConf = korvantacore.wire_base.S3ConnConf
    SqLiteConnConf = korvantacore.wire_base.SqLiteConnConf
    MYSQLConnConf = korvantacore.wire_base.MYSQLConnConf
    PostgreSQLConnConf = korvantacore.wire_base.PostgreSQLConnConf
    RedshiftConnConf = korvantacore.wire_base.RedshiftConnConf
    SnowflakeConnConf = korvantacore.wire_base.SnowflakeConnConf
    MSSQLConnConf = korvantacore.wire_base.MSSQLConnConf
    OracleConnConf = korvantacore.wire_base.OracleConnConf
    HiveConnConf = korvantacore.wire_base.HiveConnConf
    ClouderaConnConf = korvantacore.wire_base.ClouderaConnConf
    AthenaConnConf = korvantacore.wire_base.AthenaConnConf
    ElasticSearchConnConf = korvantacore.wire_base.ElasticSearchConnConf
    OpenSearchConnConf = korvantacore.wire_base.OpenSearchConnConf
    TrinoConnConf = korvantacore.wire_base.TrinoConnConf
    DremioConnConf = korvantacore.wire_base.DremioConnConf
    HanaConnConf = korvantacore.wire_base.HanaConnConf
    TeradataConnConf = korvantacore.wire_base.TeradataConnConf
    Db2ConnConf = korvantacore.wire_base.Db2ConnConf
    DynamoDBConnConf = korvantacore.wire_base.DynamoDBConnConf
    CockroachDBConnConf = korvantacore.wire_base.CockroachDBConnConf
    CustomDBConnConf = korvantacore.wire_base.CustomDBConnConf
    @staticmethod
    def upload_to_s3(upload_conf: UploadS3Conf) -> None:
        """Uploads every file of `upload_conf.folder_path` that is not hidden to `upload_conf.bucket`; each key is the file's path below `source_path_to_cut` (default: the folder's parent), under `prefix`."""
    @staticmethod
    def get_all() -> KvtList[Connection]:
        """The current region's connections, sorted by name (read-only list)."""
    @staticmethod
    def get(uuid_or_name: str) -> Connection | None:
        """The connection with this uuid or name (any letter case), or None."""
    @staticmethod
    def create(name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> str:
        """Saves a new connection in the current region, under the folder path `tree_path`; returns its uuid."""
    @staticmethod
    def update(conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> None:
        """Replaces the name, configuration, folder path and write flag of the connection `conn_uuid`."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
