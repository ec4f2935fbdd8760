"""Stand-in for the platform's cluster_types module: records of Kubernetes installations."""
from typing import Optional

from pydantic import BaseModel, Field

# ---- access tokens (grant_keeper): a log-in's token pair


class K8sAuthToken(BaseModel):
    """The token pair of a log-in, with the user name the console reported.

    The tokens are left out of the record's text form, so logging a record
    never writes a token.
    """

    refresh_token: str = Field(repr=False)
    access_token: str = Field(repr=False)
    username: Optional[str] = None
