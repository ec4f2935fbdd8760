"""Defined connections from a region's console or from the settings file."""
from __future__ import annotations

import abc
import enum
from korvantacore.base_settings import CoreConf
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import CloudRegion, DefinedConnection, K8sRegion
from korvantacore.fleet_node import CloudManager
from korvantacore.wire_base import ConnConf
from typing import Any

base_settings_glbl: CoreConf
cloud_manager_glbl: CloudManager

class DefinedConnectionType(enum.Enum):
    """The kinds of defined connection a provider lists (the filter of `get_conn_list`)."""
    DATA_CONNECTION = 1
    WN_FILE = 2
    MODEL = 3
    WORKFLOW = 4
    EXPERIMENT = 5
    OBSERVABILITY = 6
    APP = 7

class DefinedConnectionLocalReaderWriter:
    """The data connections saved in the per-user settings file, by region."""
    def __init__(self) -> None: ...
    def get_connections(self, region: CloudRegion) -> list[DefinedConnection]:
        """The saved connections of `region`, in the order they were first saved."""
    def add_connection(self, saved_conn: DefinedConnection | None) -> None:
        """Appends the connection to the saved connections and writes the settings file."""
    def update_connection(self, saved_conn: DefinedConnection | None) -> bool:
        """Replaces the first saved connection with the same uuid (any region) in place and writes the settings file; returns whether one was found."""
    def delete_connection(self, conn_uuid: str) -> None:
        """Removes the first saved connection with this uuid (any region) and writes the settings file."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DefinedConnectionProvider(metaclass=abc.ABCMeta):
    """The interface of a region's defined-connection providers: list, read, create, update and delete connections."""
    def __init__(self, region: CloudRegion) -> None: ...
    def get_conn_list(self, saved_conn_type: DefinedConnectionType | None = None) -> list[DefinedConnection]:
        """The region's connections, of one kind when `saved_conn_type` is given."""
    def create(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> tuple[str | None, OPResult]:
        """Creates a connection; (its uuid or None, OPResult)."""
    def update(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> OPResult:
        """Updates the connection `conn_uuid`; OPResult."""
    def get_conn(self, conn_uuid: str) -> tuple[DefinedConnection | None, OPResult]:
        """The connection `conn_uuid`; (the connection or None, OPResult)."""
    def delete_conn(self, conn_uuid: str) -> OPResult:
        """Deletes the connection `conn_uuid`; OPResult."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class K8sDefinedConnectionProvider(DefinedConnectionProvider):
    """The defined connections of a Kubernetes region: worker files, models, apps, add-on services and the data connections its console keeps."""
    def __init__(self, region: K8sRegion) -> None: ...
    def get_conn_list(self, saved_conn_type: DefinedConnectionType | None = None) -> list[DefinedConnection]:
        """Worker files (ready nodes first), models, apps, workflow, experiment and observability services, then saved data connections; only one kind when `saved_conn_type` is given."""
    def create(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> tuple[str | None, OPResult]:
        """Creates a data connection in the console; (its uuid or None, OPResult)."""
    def update(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> OPResult:
        """Updates the data connection `conn_uuid` in the console; OPResult."""
    def get_conn(self, conn_uuid: str) -> tuple[DefinedConnection | None, OPResult]:
        """The console's connection `conn_uuid`; (the connection or None, OPResult)."""
    def delete_conn(self, conn_uuid: str) -> OPResult:
        """Deletes the data connection `conn_uuid` in the console; OPResult."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class DefinedConnectionProviderFactory:
    """Makes the defined-connection provider of a region (Kubernetes regions only)."""
    @staticmethod
    def get_saved_conn_provider(region: CloudRegion) -> DefinedConnectionProvider:
        """A new console provider for a Kubernetes region; NotImplementedError for any other region."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class LocalSavedDefinedConnectionProvider(DefinedConnectionProvider):
    """A region's worker-file connections and the data connections saved in the per-user settings file."""
    def get_conn_list(self, saved_conn_type: DefinedConnectionType | None = None) -> list[DefinedConnection]:
        """Worker files of the region's live nodes, then the saved data connections; only one kind when `saved_conn_type` is given."""
    def create(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> tuple[str | None, OPResult]:
        """Saves a new data connection; (its new uuid or None, OPResult)."""
    def update(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write: bool = True) -> OPResult:
        """Replaces the saved data connection `conn_uuid`; OPResult."""
    def get_conn(self, conn_uuid: str) -> tuple[DefinedConnection | None, OPResult]:
        """The connection `conn_uuid` among all listed; (the connection or None, OPResult)."""
    def delete_conn(self, conn_uuid: str) -> OPResult:
        """Deletes the saved data connection `conn_uuid` (success also when none has it); OPResult."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
