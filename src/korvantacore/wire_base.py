"""Base records of the platform's wire protocols (stand-in for the platform module)."""
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, computed_field


# ---- worker protocol: request and reply bases


def _record_name(cls: type, suffix: str) -> str:
    name = cls.__name__
    return name[: -len(suffix)] if name.endswith(suffix) else name


class KVTRequest(BaseModel):
    """Base of every worker request; the JSON form carries its kind in "meta"."""

    model_config = ConfigDict(extra="ignore")

    @property
    def name(self) -> str:
        return _record_name(type(self), "Request")

    @computed_field
    @property
    def meta(self) -> dict:
        return {"meta_type": "Request", "meta_name": self.name}


class KVTResponse(BaseModel):
    """Base of every worker reply; `op_result` is set by the client, never sent."""

    model_config = ConfigDict(extra="ignore", arbitrary_types_allowed=True)

    op_result: Any = Field(default=None, exclude=True)

    @property
    def name(self) -> str:
        return _record_name(type(self), "Response")

    @computed_field
    @property
    def meta(self) -> dict:
        return {"meta_type": "Response", "meta_name": self.name}


class EmptyResponse(KVTResponse):
    """A reply without content: only its `op_result`."""
