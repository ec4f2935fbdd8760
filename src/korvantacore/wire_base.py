"""Platform stand-in: connection configurations and other shared records."""
from __future__ import annotations

import json
from typing import Optional, Union

from pydantic import BaseModel, ConfigDict


# Connection configurations (steps: LOAD, SAVE and JOIN name one)
class ConnConf(BaseModel):
    """A connection configuration: its kind plus whatever fields that kind needs."""

    model_config = ConfigDict(extra="allow")

    conn_type: Optional[str] = None


class ConnConfFactory:
    """Turns a stored connection configuration back into its record."""

    @staticmethod
    def create_or_get(conn_conf: Union[ConnConf, dict, str]) -> ConnConf:
        if isinstance(conn_conf, ConnConf):
            return conn_conf
        if isinstance(conn_conf, str):
            conn_conf = json.loads(conn_conf)
        if not isinstance(conn_conf, dict):
            raise TypeError(f"Cannot make a connection configuration from {type(conn_conf).__name__}")
        return ConnConf.model_validate(conn_conf)
