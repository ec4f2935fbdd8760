"""Cluster records (stand-in): only what korvantacore's modules use of them."""
from typing import Optional

from pydantic import BaseModel, Field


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


# Access tokens (token manager): a log-in's token pair
class K8sAuthToken(BaseModel):
    """The token pair of a log-in, with the user name the console reported.

    The tokens are left out of the record's text form, so logging a record
    never writes a token.
    """

    refresh_token: str = Field(repr=False)
    access_token: str = Field(repr=False)
    username: Optional[str] = None
