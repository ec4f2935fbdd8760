"""Platform records kept in the settings file (a stand-in)."""
from __future__ import annotations

import base64
from typing import Any, List, Optional

from pydantic import BaseModel, field_validator


# Saved connections (settings file section "connections"); the saved form of a defined connection.
class DefinedConnectionConfiguration(BaseModel):
    uuid: str
    conn_conf: Any = None
    key: Optional[str] = None
    cloud: Optional[str] = None
    region_name: Optional[str] = None
    can_write: Any = True
    owner_email: Optional[str] = "?@?.?"
    # The installation the region belongs to; absent in records saved before it existed.
    region_hash_key: Optional[str] = None

    @field_validator("conn_conf", mode="before")
    @classmethod
    def _stored_form(cls, value: Any) -> Any:
        return value.model_dump(mode="json") if isinstance(value, BaseModel) else value

    # The stored configuration keeps its secrets (the settings file is the
    # owner's only); repr() and str(), which log lines use, show them masked.
    def __repr_args__(self):
        for name, value in super().__repr_args__():
            if name == "conn_conf" and isinstance(value, dict):
                secret = _secret_field_names()
                value = {k: ("***" if k in secret and v is not None else v) for k, v in value.items()}
            yield name, value


def _secret_field_names() -> frozenset:
    from korvantacore.wire_base import ConnConfFactory

    return frozenset(n for cls in ConnConfFactory._all_types() for n in cls.SECRET_FIELDS)


class DefinedConnectionConfigurations(BaseModel):
    saved_conn_conf_list: List[DefinedConnectionConfiguration] = []

    def to_base64_str(self) -> str:
        return base64.b64encode(self.model_dump_json().encode("utf-8")).decode("ascii")

    @staticmethod
    def from_base64_str(text: str) -> "DefinedConnectionConfigurations":
        return DefinedConnectionConfigurations.model_validate_json(base64.b64decode(text, validate=True))
