"""Secrets of a region: the `vault` facade."""
from __future__ import annotations

from typing import Any


class vault:
    """Provides high-level methods for managing secrets in a secure vault: create or update, retrieve and delete secrets as needed throughout your application lifecycle.

    vault.create_or_update_secret("db_password", "s3cr3t")
    value, age_days = vault.get_secret("db_password")
    vault.delete_secret("db_password")
    """
    @staticmethod
    def get_secret(name: str, shared: bool | None = None) -> tuple[str, int]:
        """The pair (value, age in days) of a personal secret, or with shared=True of a secret an administrator shared with you."""
    @staticmethod
    def create_or_update_secret(name: str, key: str) -> None:
        """Creates the personal secret `name` with the value `key`, or updates it."""
    @staticmethod
    def delete_secret(name: str) -> None:
        """Deletes the personal secret `name`."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
