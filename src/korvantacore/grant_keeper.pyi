"""Access tokens: decoding JWTs and obtaining and caching tokens from credentials or a refresh token."""
from __future__ import annotations

from korvantacore.cluster_types import K8sAuthToken
from typing import Any


class JWTInfo:
    """A decoded access or refresh token: its type, expiry and claims."""
    def __init__(self, token: str, jwt_public_key: str | None = None, min_token_validity_sec: int = 30) -> None: ...
    @property
    def expired(self) -> bool:
        """True when the token expires within its minimum validity (in seconds) from now."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class K8sTokenManager:
    """Access tokens of a region, from a refresh token or credentials, cached in memory."""
    access_token_cache: dict[Any, Any]
    logger: Any
    DEFAULT_TOKEN_VALIDITY_SEC: int
    DEFAULT_MAX_TOKEN_VALIDITY_SEC: int
    def __init__(self, host_url: str, refresh_token: str | None = None, email: str | None = None, password: str | None = None, one_time_password: str | None = None, access_token: str | None = None) -> None: ...
    @property
    def hash(self) -> str:
        """A SHA-256 digest of the console address and sign-in details, the key of the shared token cache."""
    def _update_access_token_cache(self) -> None: ...
    def get_access_token(self, token_validity_sec: int | None = None) -> str:
        """Returns a valid access token, from the cache when it is still valid for at
        least token_validity_sec seconds, else a new one from the refresh token or the
        credentials. Raises when no token can be had.
        """
    def _token_is_valid(self, token: str, token_validity_sec: int | None = None) -> bool: ...
    def _get_api_url(self, api_name: str) -> str: ...
    def _get_new_access_token_with_refresh_token(self) -> None: ...
    def login_with_credentials(self) -> K8sAuthToken:
        """Signs in with the e-mail address and password and keeps the tokens the
        console returns. Raises when the sign-in fails.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
