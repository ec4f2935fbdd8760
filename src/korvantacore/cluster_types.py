"""Platform records of Kubernetes installations (a stand-in)."""
from __future__ import annotations

import hashlib
from typing import Optional

from pydantic import BaseModel, ConfigDict


# Cloud model: the saved log-in configuration of one installation.
class K8sConfig(BaseModel):
    model_config = ConfigDict(extra="ignore")

    host_url: str = ""
    email: Optional[str] = None
    username: Optional[str] = None
    refresh_token: Optional[str] = None
    access_token: Optional[str] = None
    region_name: Optional[str] = None
    cluster_name: Optional[str] = None

    @property
    def host_dns(self) -> str:
        return self.host_url.replace("https://", "").replace("http://", "")

    @property
    def key(self) -> str:
        return f"{self.username}@{self.host_dns}"

    @property
    def hash_text(self) -> str:
        # One user on one installation: the region's identity in tables.
        return f"k8s-{self.key}"

    @property
    def hash_key(self) -> str:
        return hashlib.md5(self.hash_text.encode("utf-8")).hexdigest()

    def to_dict(self) -> dict:
        return {k: v for k, v in self.model_dump().items() if v is not None}

    @classmethod
    def from_dict(cls, d: dict) -> "K8sConfig":
        return cls(**{str(k).lower(): v for k, v in d.items()})
