"""Cluster records (stand-in): only what korvantacore's modules use of them."""
from typing import Optional

from pydantic import BaseModel


# Region log-in configuration (saved region list of the settings file)
class K8sConfig(BaseModel):
    host_dns: str
    email: Optional[str] = None
    region_name: Optional[str] = None

    @property
    def key(self) -> str:
        return f"{self.email}@{self.host_dns}"

    def to_dict(self) -> dict:
        return self.model_dump(exclude_none=True)

    @staticmethod
    def from_dict(d: dict) -> "K8sConfig":
        return K8sConfig(**d)
