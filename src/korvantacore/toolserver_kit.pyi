"""An MCP server over standard input and output that offers configured app API endpoints as tools."""
from __future__ import annotations

from typing import Any

mcp_logger: Any

class APIMeta:
    """Holds configuration and metadata for API tool endpoints that will be exposed as MCP tools."""
    url: str
    token: str | None
    requires_auth: bool
    generate_token: bool
    logger: Any
    def __init__(self, url: str, token: str | None = None, requires_auth: Any = True) -> None: ...

class MCPHelper:
    """Helper class for MCP server operations."""
    logger: Any
    @staticmethod
    def get_or_update_token(api_meta: Any) -> None:
        """For a tool that needs one, a session token from the apps facade, stored as its token; only for an address on the default region's own hosts."""
    @classmethod
    async def call_api(cls, api_meta: Any, payload: dict[Any, Any]) -> Any:
        """Posts the payload as JSON to the tool's endpoint (a coroutine); the parsed JSON reply or its text.

        A reply with an error status (4xx, 5xx) or a redirect (3xx, never followed: the token would go with it) raises, naming the status and, for a redirect, its Location; but 303 See Other, the answer of a call the app ran, is a result that says so and names its Location.
        """
    @staticmethod
    def load_api_tools_from_file(file_path: str) -> list[Any]:
        """The tool entries of an MCP configuration file: the objects of its "api_tools" that have a "url"; an empty list when the file cannot be read."""
    @staticmethod
    def create_mcp_server(server_name: str, tool_config_list: list[Any]) -> Any:
        """Builds the MCP server of these tool entries; returns the runner that serves it over standard input and output."""
    @staticmethod
    def run_mcp_server(server_name: str | None = None, config_file_path: str | None = None, tool_config_list: list[Any] | None = None) -> None:
        """Runs the MCP tool server over standard input and output until the client closes it: the given tool entries, else those of the configuration file (given, or at the worker's or the user's default location)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _MCPServerLifespan:
    """The tool server's lifespan: logs the start and the end of a run."""
    def __init__(self, server_name: Any) -> None: ...
    async def __aenter__(self) -> Any: ...
    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

def main(config_file: str | None = None) -> int:
    """The korvanta-mcp-server command after its options: the MCP server of the configuration file (given, else at the worker's or the user's default location); its exit status."""
