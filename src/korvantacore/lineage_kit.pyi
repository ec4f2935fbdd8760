"""Metadata: an OpenMetadata client with caches (the `metadata` facade)."""
from __future__ import annotations

from korvantacore.wire_base import TableMeta, UserMeta
from typing import Any

logger: Any
_closing: set[Any]

class MetadataError(Exception):
    """The common base of the metadata client's errors."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ResourceNotFound(MetadataError):
    """The OpenMetadata server does not know the table or user."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class APIError(MetadataError):
    """A request to the OpenMetadata server failed: an error reply or no reply."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class ConfigurationError(MetadataError):
    """The configuration does not allow a lookup: no host or token, or no service for a catalog."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _MetadataCache:
    """A small cache of metadata records: each entry valid for `ttl` seconds after it was stored, at most `max_size` entries, the earliest stored key given up first. Off while either limit is 0 or less."""
    ttl: int
    max_size: int
    _cache: dict[str, tuple[Any, float]]
    logger: Any
    def __init__(self, ttl_seconds: int, max_size: int) -> None: ...
    def configure(self, ttl_seconds: int, max_size: int) -> None: ...
    def get(self, key: str) -> Any: ...
    def set(self, key: str, value: Any) -> None: ...

class _MetadataHelper:
    """The OpenMetadata client's configuration, HTTP client, caches and lookups (class-level state; never instantiated)."""
    host: str | None
    token: str | None
    _table_cache: _MetadataCache
    _user_cache: _MetadataCache
    timeout: float
    catalog_service_map: dict[str, str]
    logger: Any
    client: None
    _client_loop: None
    @staticmethod
    def _get_catalog_service_map() -> dict[str, str]: ...
    @classmethod
    def _get_client(cls) -> Any: ...
    @classmethod
    async def get_table_async(cls, table_name: str, get_column_meta: Any = True) -> TableMeta:
        """The TableMeta of 'catalog.schema.table' or 'service.catalog.schema.table' (awaitable; cached)."""
    @classmethod
    async def get_user_async(cls, username: str) -> UserMeta:
        """The UserMeta of a user name (awaitable; cached)."""

class metadata:
    """A thin entry point to the OpenMetadata server: asynchronous table and user lookups, with the client's configuration and caching handled here."""
    logger: Any
    @staticmethod
    async def get_table_async(table_name: str, get_column_meta: Any = True) -> TableMeta:
        """The TableMeta of 'catalog.schema.table' or 'service.catalog.schema.table' (awaitable; cached)."""
    @staticmethod
    async def get_user_async(username: str) -> UserMeta:
        """The UserMeta of a user name (awaitable; cached)."""
    initialized: bool
    @staticmethod
    def initialize(host: str | None = None, token: str | None = None, catalog_service_map: dict[str, str] | None = None, timeout: float = 5.0, table_cache_ttl_seconds: int = 60, table_cache_max_size: int = 1000, user_cache_ttl_seconds: int = 60, user_cache_max_size: int = 1000) -> None:
        """Sets the server address, token, catalog service map and time-out (empty values keep the current ones), resets both caches and drops the HTTP client."""
    @staticmethod
    def configure_cache(target: str, ttl_seconds: int, max_size: int) -> None:
        """Sets the limits of the 'table' or 'user' cache and empties it."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
