"""The tree of local drives, folders and files."""
from __future__ import annotations

import datetime
from datetime import datetime
from korvantacore.wire_types import ObjectStorageMeta
from typing import Any


class LocalFileMetaTree:
    """The tree of local drives, folders and files."""
    max_level: int
    time_zone: datetime.tzinfo
    def __init__(self, max_level: int = 1, get_dates_in_utc: bool = True) -> None: ...
    def get_tree(self, prefix: str | None = None) -> list[ObjectStorageMeta]:
        """Lists the drives, folders and files under `prefix` (the roots or the home folder
        when none) down to the tree's depth. Returns the list of entry records.
        """
    def _get_windows_root_tree(self) -> list[ObjectStorageMeta]: ...
    def _get_home_folder_tree(self) -> ObjectStorageMeta: ...
    def _get_unix_root_tree(self) -> list[ObjectStorageMeta]: ...
    def _get_tree_internal(self, path: Any, level: int = 0) -> list[ObjectStorageMeta]: ...
    def _get_last_modified(self, full_path: str) -> datetime.datetime | None: ...
    @staticmethod
    def _get_size(full_path: str) -> int | None: ...
    @staticmethod
    def has_hidden_attribute(filepath: str) -> bool:
        """Whether the file system marks `filepath` as hidden (Windows only; false elsewhere)."""
    @staticmethod
    def _is_hidden(path: Any) -> bool: ...
    @staticmethod
    def _create_file_meta(name: str, prefix: str, level: int, size: int, last_modified_utc: datetime.datetime | None) -> ObjectStorageMeta: ...
    @staticmethod
    def _create_folder_meta(name: str, prefix: str, level: int) -> ObjectStorageMeta: ...
