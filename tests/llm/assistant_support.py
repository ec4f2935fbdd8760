"""Stand-ins of the console client and a JWT maker for the assistant tests."""
import time

import jwt


def make_token(lifetime: float, kind: str = "access") -> str:
    """An access token of the platform's form that expires `lifetime` seconds from now."""
    now = time.time()
    claims = {"token_type": kind, "exp": now + lifetime, "iat": now, "user_id": 7, "iss": "console",
              "sub": "ann@example.com", "username": "ann"}
    return jwt.encode(claims, "a test secret of thirty-two bytes or more", algorithm="HS256")


class Result:
    """The two members of an OPResult that the token resolution reads."""

    def __init__(self, success: bool, msgs: str = ""):
        self.success, self.msgs = success, msgs


class ConsoleClient:
    """A region's console client: its host address and the model and app tokens it hands out.

    `model_tokens` / `app_tokens` map an integer id to a token; an unknown id is
    refused with the console's messages. Every token call is recorded in `calls`.
    """

    def __init__(self, host: str):
        self.host = host
        self.model_tokens: dict = {}
        self.app_tokens: dict = {}
        self.calls: list = []

    def get_full_url(self, url_part: str) -> str:
        assert type(url_part) is str
        if url_part.startswith("/"):
            url_part = url_part[1:]
        if not url_part.endswith("/"):
            url_part += "/"
        return f"{self.host}/{url_part}"

    def get_model_token(self, model_id, upload):
        self.calls.append(("model", model_id, upload))
        token = self.model_tokens.get(model_id)
        return (token, Result(True)) if token is not None else (None, Result(False, "Could not get model auth token"))

    def get_app_token(self, app_id, upload):
        self.calls.append(("app", app_id, upload))
        token = self.app_tokens.get(app_id)
        return (token, Result(True)) if token is not None else (None, Result(False, "Could not get app auth token."))


class Region:
    """A logged-in region as the assistant reads it: its address and console client."""

    def __init__(self, client: ConsoleClient, url: str = "https://region.example.com"):
        self.console_client = client
        self.url = url


class CacheRegion(Region):
    """A region as the cache reads it: its assistants (Region.get_ai_assistants)
    and its app list (Region.reload_app_list / app_list), with failure switches
    and call counts."""

    def __init__(self, client: ConsoleClient, url: str = "https://region.example.com", assistants=(), apps=()):
        super().__init__(client, url)
        self.assistants = list(assistants)
        self.apps = list(apps)
        self.assistant_error: Exception | None = None
        self.reload_error: Exception | None = None
        self.assistant_calls = 0
        self.reloads = 0
        self._loaded: list = []

    def get_ai_assistants(self, include_custom_tokens=True):
        self.assistant_calls += 1
        if self.assistant_error is not None:
            raise self.assistant_error
        return list(self.assistants)

    def reload_app_list(self):
        self.reloads += 1
        if self.reload_error is not None:
            raise self.reload_error
        self._loaded = list(self.apps)

    @property
    def app_list(self):
        return list(self._loaded)


class Clock:
    """time.time of the cache, moved by the test."""

    def __init__(self, now: float = 1_000_000.0):
        self.now = now

    def time(self) -> float:
        return self.now


class Regions:
    """regions.current_region: the region given, or the refusal of a process not logged in."""

    def __init__(self, region=None):
        self.region = region
        self.calls = 0

    def current_region(self):
        self.calls += 1
        if self.region is None:
            raise ConnectionError("Please log in to a region first")
        return self.region
