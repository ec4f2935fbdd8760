"""The AI assistant: data-frame code or SQL from a user's request, its cache, and chat clients of language-model endpoints."""
from __future__ import annotations

import logging
from korvantacore.cluster_types import AppMeta
from korvantacore.plane_rest import K8sConsoleClient
from korvantacore.site_control import Region
from korvantacore.wire_base import APISpec
from typing import Any, AsyncGenerator, Union


class LangChainHelper:
    """Blocking client of the platform's own language-model endpoint."""
    logger: Any
    @staticmethod
    def chat(api_url: str, messages: list[dict[Any, Any]], api_key: str, model: str | None = None, max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60) -> str | None:
        """Sends a conversation to the platform's language-model endpoint and returns the answer text."""
    @staticmethod
    def _chat_non_stream(api_url: str, data: dict[Any, Any], headers: dict[Any, Any], timeout_sec: int) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _ChatStream:
    """The pieces of a streamed chat answer, as the server sends them."""
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def __iter__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__iter__(self) -> object"""
    def __next__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__next__(self) -> object"""
    def close(self, /, *args: Any, **kwargs: Any) -> Any:
        """close(self) -> None

        Ends the stream and closes its response.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class _AsyncChatStream:
    """The pieces of a streamed chat answer, as the server sends them (asynchronous)."""
    @staticmethod
    def __new__(*args: Any, **kwargs: Any) -> Any:
        """Create and return a new object.  See help(type) for accurate signature."""
    def __init__(self, /, *args: Any, **kwargs: Any) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def __aiter__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__aiter__(self) -> object"""
    def __anext__(self, /, *args: Any, **kwargs: Any) -> Any:
        """__anext__(self) -> object"""
    def aclose(self, /, *args: Any, **kwargs: Any) -> Any:
        """aclose(self) -> object

        Ends the stream and closes its response and client.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class OpenAIHelper:
    """Client of chat-completion endpoints that speak the OpenAI protocol."""
    logger: Any
    DEFAULT_OPENAI_GPT_COMPLETION_URL: str
    @staticmethod
    def chat(messages: list[dict[Any, Any]], model: str, api_key: str, openai_org: str | None = None, max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60, stream: bool = False, api_url: str | None = None) -> Any:
        """Sends a conversation; returns (content, total tokens, completion id), or an iterator over the answer's pieces when stream is true."""
    @staticmethod
    def _process_response(response_dict: dict[Any, Any]) -> Any: ...
    @staticmethod
    def _chat_non_stream(api_url: str, data: dict[Any, Any], headers: dict[Any, Any], timeout_sec: int) -> Any: ...
    @staticmethod
    def _chat_stream(api_url: str, data: dict[Any, Any], headers: dict[Any, Any], timeout_sec: int) -> Any: ...
    @staticmethod
    async def chat_async(messages: list[dict[str, str]], model: str, api_key: str, openai_org: str | None = None, max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60, stream: bool = False, api_url: str | None = None) -> Union[tuple[str, int, str], AsyncGenerator[str, None]]:
        """Sends a conversation on the event loop; awaited, gives (content, total tokens, completion id), or an asynchronous iterator over the answer's pieces when stream is true."""
    @staticmethod
    async def _chat_async_non_stream(data: dict[str, Any], headers: dict[str, Any], timeout_sec: int, api_url: str | None = None) -> tuple[str, int, str]: ...
    @staticmethod
    def _chat_async_stream(data: dict[str, Any], headers: dict[str, Any], timeout_sec: int, api_url: str | None = None) -> AsyncGenerator[str, None]: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class AIAssistantHelper:
    """Data-frame code or SQL from a user's request, through one of the region's AI assistants."""
    logger: Any
    AI_ASSISTANT_API_TIMEOUT: int
    @staticmethod
    def generate_code(assistant_config: dict[Any, Any], user_query: str, assistant_model: str | None = None, console_client: K8sConsoleClient | None = None, code_language: str = 'python', sql_table_name: str | None = None, sample_data: str | None = None, df: Any = None, api_token: str | None = None) -> tuple[str, str]:
        """Generates code for a request through an AI assistant; returns (code, api_token)."""
    @staticmethod
    def generate_sample_data(df: Any, add_columns: bool = True, add_sample_rows: bool = True) -> str | None:
        """A data frame's first two rows as CSV text, or its column names joined by ', '."""
    @staticmethod
    def _generate_messages(user_query: str, code_language: str = 'python', sample_data: str | None = None) -> Any: ...
    @staticmethod
    def _prepare_ai_assistant_python(ai_assistant_prompt: str, code: str) -> Any: ...
    @staticmethod
    def _prepare_ai_assistant_sql(ai_assistant_prompt: str, code: str, sql_table_name: str | None = None) -> Any: ...
    @staticmethod
    def _get_ai_assistant_final_func(prompt: str, code: str) -> Any: ...
    @staticmethod
    def get_api_endpoint(assistant_config: dict[Any, Any], region: Region | None = None, console_client: K8sConsoleClient | None = None, endpoint: str = 'chat') -> str:
        """The address of an assistant's API: 'base', 'chat' (the default) or 'models'."""
    @staticmethod
    def get_api_token(assistant_config: dict[Any, Any], region: Region | None = None, console_client: K8sConsoleClient | None = None, token: str | None = None) -> str:
        """A bearer token for an assistant's API: the held token while valid, else a new one."""
    @classmethod
    def get_models(cls, assistant_config: dict[Any, Any], region: Region | None = None, console_client: K8sConsoleClient | None = None, token: str | None = None) -> list[str]:
        """The identifiers of the models that an assistant's API offers."""
    @staticmethod
    def _remove_markdown_code_fences(text: str) -> Any:
        """Replaces every fenced code block of the text by its content."""
    @staticmethod
    def _clean_code(code: str, code_language: str) -> Any:
        """Cleans a language model's answer into code of that language; never fails."""
    @staticmethod
    def _basic_ai_assistant_clean(code: str, is_sql: bool = True) -> Any:
        """Removes surrounding quotes and white space and resolves escaped line feeds (and quotes in SQL)."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class AICache:
    """Process-wide cache of the region's AI assistants, their models and tokens, and of the region's apps with the tool descriptions of their endpoints."""
    logger: logging.Logger
    update_interval_sec: int
    _region: Region | None
    _assistant_config_list: list[dict[Any, Any]]
    _assistant_name_list: list[str]
    _assistant_model_list: dict[str, list[str]]
    _assistant_token: dict[str, str]
    _assistant_api_endpoint: dict[str, str]
    _app_list: list[AppMeta]
    _app_endpoints_meta_dict: dict[str, dict[Any, Any]]
    _last_assistant_config_update: float
    _last_model_update: dict[str, float]
    _last_app_list_update: float
    _last_app_endpoints_meta_dict_update: dict[str, float]
    @classmethod
    def get_assistant_config_list(cls) -> list[dict[Any, Any]]:
        """The region's assistant configurations, reloaded when stale."""
    @classmethod
    def get_assistant_name_list(cls) -> list[str]:
        """The names of the region's assistants, reloaded when stale."""
    @classmethod
    def get_assistant_config(cls, assistant_name: str) -> dict[Any, Any] | None:
        """The held configuration of that assistant, or None."""
    @classmethod
    def get_models_for_assistant(cls, assistant_name: str) -> list[str]:
        """The models that assistant serves, reloaded when stale."""
    @classmethod
    def get_default_model_for_assistant(cls, assistant_name: str) -> str | None:
        """The model to use by default for that assistant, or None."""
    @classmethod
    def get_api_token(cls, assistant_config: dict[Any, Any]) -> str:
        """An access token for that assistant, reused while valid."""
    @classmethod
    def _get_region(cls) -> Region | None: ...
    @classmethod
    def _update_assistant_config_list(cls) -> None: ...
    @classmethod
    def _update_models_for_assistant(cls, assistant_name: str) -> None: ...
    @classmethod
    def get_base_url(cls, assistant_config: dict[Any, Any]) -> str:
        """The base address of that assistant's API, remembered until the configurations reload."""
    @classmethod
    def _update_app_list(cls) -> None: ...
    @classmethod
    def get_app_list(cls) -> list[AppMeta]:
        """The region's apps, reloaded when stale."""
    @classmethod
    def get_app_url(cls, app_meta: AppMeta) -> str:
        """The app's address on the cache's region, or '' when no region can be had."""
    @classmethod
    def find_app_url(cls, app_short_url: str) -> str:
        """The address of the first held app whose 'prefix/name' equals the argument, or ''."""
    @classmethod
    def get_app_short_url(cls, app_meta: AppMeta) -> str:
        """The app's prefix key and name joined by '/'."""
    @classmethod
    def _update_app_endpoint_meta(cls, app_url: str) -> None: ...
    @classmethod
    def get_app_endpoints_meta(cls, app_url: str) -> dict[Any, Any]:
        """The tool descriptions of the app at that address, reloaded when stale."""
_SPEC_TIMEOUT_SEC: float

class OpenAPISpecHelper:
    """Turns an app's OpenAPI document into tool descriptions for agents: the document with a 60-second cache, the parts of app API addresses, expanded schema references, request and response metadata, the operations' "x-kvt-" metadata and tool records."""
    logger: Any
    _cache: dict[Any, Any]
    CACHE_EXPIRATION: int
    @staticmethod
    def parse_spec(spec_str: str) -> dict[str, Any] | None:
        """The decoded document text: the object, None for null, {} for anything else."""
    @classmethod
    def load_spec_online(cls, api_url: str, api_token: str | None = None) -> Any:
        """(address structure, the app's OpenAPI document), fetched or from the 60-second cache."""
    @staticmethod
    def parse_api_structure(api_url: str) -> dict[str, str]:
        """The app API address's base_url, prefix, app, api_version and api_name."""
    @staticmethod
    def get_endpoint_from_url(api_url: str) -> str:
        """The endpoint path of an app API address, with a leading and a trailing '/'."""
    @staticmethod
    def normalize_endpoint(endpoint: str) -> str:
        """The endpoint trimmed, with a leading and a trailing '/'."""
    @staticmethod
    def resolve_ref(ref: str, root: dict[Any, Any]) -> dict[Any, Any]:
        """The mapping a local '#/...' reference names inside root."""
    @staticmethod
    def resolve_all_refs(schema: dict[Any, Any] | list[Any], root: dict[Any, Any] | list[Any] | None = None) -> dict[Any, Any] | list[Any]:
        """A new schema with every reference object expanded against root (the schema itself when None)."""
    @staticmethod
    def extract_additional_metadata(schema: dict[Any, Any], root: dict[Any, Any] | None = None) -> dict[Any, Any]:
        """The 'enum' and 'examples' of the schema's top-level properties, by property name."""
    @staticmethod
    def metadata_summary_to_str(metadata: dict[Any, Any]) -> str:
        """The property metadata as plain-text lines."""
    @staticmethod
    def generate_tool_args_metadata(spec: dict[Any, Any], endpoint: str, method: str = 'post') -> dict[Any, Any]:
        """The request schema, name-like summary, description and examples of the endpoint's operation."""
    @staticmethod
    def generate_api_return_meta(spec: dict[Any, Any], endpoint: str, method: str = 'post') -> dict[Any, Any]:
        """The schema, description and examples of the operation's 200 response."""
    @staticmethod
    def generate_full_api_metadata(open_api_spec: dict[Any, Any], endpoint: str, method: str = 'post') -> dict[Any, Any]:
        """The request and response metadata with the summary of the request's property metadata."""
    @staticmethod
    def generate_agent_tool_metadata(structure: dict[Any, Any], open_api_spec: dict[Any, Any], endpoint: str, method: str = 'post') -> tuple[str, str, dict[Any, Any], dict[Any, Any]]:
        """(tool name, tool description, request schema, response schema) of the endpoint."""
    @staticmethod
    def extract_kvt_api_spec_from_open_api_spec(open_api_spec: dict[Any, Any], endpoint: str, method: str = 'post') -> APISpec | None:
        """The operation's "x-kvt-" members as an APISpec, or None when it has none."""
    @classmethod
    def format_tool_description(cls, api_desc: str, resp_schema: dict[Any, Any] | list[Any] | None, include_resp_schema_in_description: bool = False, additional_instructions: str | None = None) -> str:
        """The tool description for an agent: the operation's description, then the response schema and extra instructions when asked for."""
    @staticmethod
    def extract_kvt_app_meta(open_api_spec: dict[Any, Any]) -> dict[Any, Any]:
        """The "x-kvt-" members of the document's info, then its version without a leading 'v'."""
    @classmethod
    def generate_agent_tool_metadata_from_url(cls, api_url: str, api_token: str | None = None, method: str = 'post', additional_instructions: str | None = None, include_resp_schema_in_description: bool = False) -> dict[str, Any]:
        """The tool record of one endpoint address (a partial address is completed from the default region)."""
    @classmethod
    def generate_tools_meta_from_app_url(cls, app_url: str, api_token: str | None = None, method: str = 'post') -> dict[Any, Any]:
        """The tool records of every path of the app at that address, by tool key."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
