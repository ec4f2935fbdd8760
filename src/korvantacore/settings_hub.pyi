"""The settings centre of the runtime context."""
from __future__ import annotations

from korvantacore.settings_terms import KVTEnvironment
from typing import Any


class ConfigCenter:
    """The settings centre of the runtime context."""
    def __init__(self) -> None: ...
    def _environment(self) -> KVTEnvironment: ...
    def refresh_async(self, wait_before_running_in_secs: int | None = None) -> None:
        """Runs configure again on a new thread, through configure_async. Returns None.
        Raises TypeError when wait_before_running_in_secs is neither an integer nor None.
        """
    def configure_async(self, wait_before_running_in_secs: int | None = None) -> None:
        """Starts a new (non-daemon) thread that runs configure(wait_before_running_in_secs). Returns None.
        Raises TypeError when wait_before_running_in_secs is neither an integer nor None.
        """
    def configure(self, wait_before_running_in_secs: int | None = None) -> None:
        """Applies the configuration; the base does nothing and concrete centres supply their own.
        Returns None. Raises TypeError when wait_before_running_in_secs is neither an integer nor None.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
