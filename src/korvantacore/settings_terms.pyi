"""The configuration-type enumerations of the runtime context."""
from __future__ import annotations

import enum


class ConfType(enum.Enum):
    """The kinds of configuration."""
    APP = 0
    CORE = 1
    NODE = 2
    def name_to_lower(self) -> str:
        """Returns the member's name in lower case."""

class KVTEnvironment(enum.Enum):
    """The kinds of environment a process runs in."""
    APP = 0
    NODE = 1
    def name_to_lower(self) -> str:
        """Returns the member's name in lower case."""
    def supported_conf_types(self) -> list[ConfType]:
        """Returns the list of configuration kinds this environment takes: its own kind, then CORE."""
