"""Settings records (stand-in): only what korvantacore's modules use of them."""
import base64
from typing import Any, List, Optional

from pydantic import BaseModel


# Saved connections (settings file section "connections")
class DefinedConnectionConfiguration(BaseModel):
    uuid: str
    conn_conf: Any = None
    key: Optional[str] = None
    cloud: Optional[str] = None
    region_name: Optional[str] = None
    can_write: bool = True
    owner_email: Optional[str] = None


class DefinedConnectionConfigurations(BaseModel):
    saved_conn_conf_list: List[DefinedConnectionConfiguration] = []

    def to_base64_str(self) -> str:
        return base64.b64encode(self.model_dump_json().encode("utf-8")).decode("ascii")

    @staticmethod
    def from_base64_str(text: str) -> "DefinedConnectionConfigurations":
        return DefinedConnectionConfigurations.model_validate_json(base64.b64decode(text, validate=True))
