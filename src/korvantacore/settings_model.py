"""Platform records kept in the settings file (a stand-in)."""
from __future__ import annotations

from typing import Any, Optional

from pydantic import BaseModel, field_validator


# Cloud model and settings: the saved form of a defined connection.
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
