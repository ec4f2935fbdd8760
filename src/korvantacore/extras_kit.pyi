"""Add-ons of a region: the `addons` facade."""
from __future__ import annotations

from korvantacore.cluster_types import AddOn
from korvantacore.toolbox import KvtList
from typing import Any


class AddOnHelper:
    """The add-ons (third-party services) of a region."""
    logger: Any
    @staticmethod
    def get_session_token(url: str | None = None, key: str | None = None, addon: AddOn | None = None, token: str | None = None) -> str:
        """A session token for an add-on's API, the add-on given by `addon`, `url` or `key`; a `token` still valid for 30 seconds comes back unchanged."""
    @staticmethod
    def get_list() -> KvtList[AddOn]:
        """The add-ons of the current region that you can access (read-only)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class addons:
    """Helper methods for Korvanta AI Add-ons."""
    @staticmethod
    def get_session_token(url: str | None = None, key: str | None = None, addon: AddOn | None = None, token: str | None = None) -> str:
        """A session token for an add-on's API, the add-on given by `addon`, `url` or `key`; a `token` still valid for 30 seconds comes back unchanged."""
    @staticmethod
    def get_list() -> KvtList[AddOn]:
        """The add-ons of the current region that you can access (read-only)."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
