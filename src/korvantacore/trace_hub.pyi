"""Logging: the package's named loggers, their configuration and the JSON line formatter."""
from __future__ import annotations

import enum
import logging
from typing import Any


def disable_file_logging() -> bool:
    """Returns True when logging to the log file is switched off (environment variable
    KVT_DISABLE_FILE_LOGGING).
    """

def disable_stdio_logging() -> bool:
    """Returns True when console logging is switched off (environment variable KVT_DISABLE_STDIO_LOGGING);
    always False while file logging is off, so the two are never both off.
    """

class RequestContext:
    """The user, request and trace of the work in progress, for log lines."""
    current_username: Any
    request_id: Any
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
running_on_apphost_or_modelhost: bool
tracing_enabled: bool
tracing_sampling_enabled: bool

class JsonFormatter(logging.Formatter):
    """Formats log records as JSON lines with user, request and trace context."""
    def format(self, record: logging.LogRecord) -> str:
        """Returns the log record as one JSON line: time, level, logger name and message (with the
        exception's traceback), plus the user, request and trace context when known.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class Log(enum.Enum):
    """The package's named loggers."""
    CORE = 'korvanta.core'
    SDK = 'korvanta.core.sdk'
    REGION = 'korvanta.core.region'
    WORKER = 'korvanta.core.worker'
    PROCESS = 'korvanta.core.process'
    CLI = 'korvanta.core.cli'
    WEB_SOCKET = 'korvanta.core.websocket'
    ENGINES = 'korvanta.core.engines'
    AIRFLOW = 'korvanta.core.airflow'
    APPS = 'korvanta.core.apps'
    LLM_TOOLS = 'korvanta.core.llm_tools'
    TEST = 'korvanta.core.test'
    NOTEBOOKS = 'korvanta.core.notebooks'
    DISTRIBUTED = 'korvanta.core.distributed'
    CONTAINERS = 'korvanta.core.containers'
    GIT = 'korvanta.core.git'
    MQ = 'korvanta.core.mq'
    NOTIFY = 'korvanta.core.notify'
    DB = 'korvanta.core.db'
    ADDONS = 'korvanta.core.addon'
    INFERENCE_DAEMON = 'korvanta.core.inference_daemon'
    MCP_SERVER = 'korvanta.core.mcp_server'
    SQL = 'korvanta.core.sql'
    METADATA = 'korvanta.core.metadata'
    USER = 'korvanta.core.user'

class LogManager:
    """The logging configuration: console and rotating file handlers and levels."""
    LOG_LEVELS: list[Any]
    _sys_modules: list[Any]
    _config_dir: str
    _default_log_level_file: str
    _modules_log_level_file: str
    _log_dir: str
    _on_k8s: bool
    _interactive: bool
    _default_formatter: str
    @staticmethod
    def get_default_log_level() -> str:
        """Returns the default log level: KVT_LOG_LEVEL, else the level file's text, else "INFO"."""
    @staticmethod
    def get_modules_log_level() -> str:
        """Returns the per-module level rules: KVT_MODULES_LOG_LEVEL, else the level file's text, else ""."""
    @staticmethod
    def set_default_log_level(log_level: str, write_host_file: bool = False) -> None:
        """Sets KVT_LOG_LEVEL to `log_level` and writes the level file when it exists or write_host_file is
        true. Returns None; raises TypeError when log_level is not text.
        """
    @staticmethod
    def set_modules_log_level(modules_log_level: str, write_host_file: bool = False) -> None:
        """Sets KVT_MODULES_LOG_LEVEL to `modules_log_level` and writes the level file when it exists or
        write_host_file is true. Returns None; raises TypeError when the rules are not text.
        """
    @staticmethod
    def parse_modules_custom_log_levels(modules_custom_log_levels_str: str | None, current_sys_modules: list[str]) -> tuple[dict[str, str], list[str]]:
        """Parses comma-separated "module:LEVEL" rules (the stored rules when None is given). Returns the
        pair (rules by module name, names not in current_sys_modules); unreadable rules are reported and skipped.
        """
    @staticmethod
    def _get_log_level(log_name: str, custom_log_levels: dict[str, str], default_log_level: str | None, is_system_module: bool) -> str: ...
    @staticmethod
    def configure_global_logger(log_conf_base_dict: dict[Any, Any] | None = None, default_log_level: str | None = None, additional_sys_logs: list[str] | None = None, additional_log_enum: type[enum.Enum] | None = None, modules_custom_log_levels_str: str | None = None, force_json_formatter: bool = False, disable_global_config_cache: bool = False) -> None:
        """Configures the process's logging from generate_log_conf_dict with these arguments, dropping a file
        handler whose file cannot be opened. Does nothing when skip_configuring() is true. Returns None.
        """
    @staticmethod
    def skip_configuring() -> bool:
        """Returns True when logging is left to the host (under Airflow), else False."""
    @staticmethod
    def generate_log_conf_dict(log_conf_base_dict: dict[Any, Any] | None, default_log_level: str | None, additional_sys_logs: list[str] | None, additional_log_enum: type[enum.Enum] | None, modules_custom_log_levels_str: str | None, force_json_formatter: bool = False, disable_global_config_cache: bool = False) -> dict[Any, Any]:
        """Returns a logging configuration dictionary: the base dictionary with the levels of the package's
        loggers, extra system loggers and per-module rules applied; JSON lines when force_json_formatter.
        """
    @classmethod
    def get_log_conf_base_dict(cls) -> dict[Any, Any]:
        """Returns a new base logging configuration: formatters, the console and rotating file handlers (each
        unless switched off) and an empty logger table.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

def get_logger(log: Log) -> logging.Logger:
    """Returns the standard logging logger named by the Log member `log`."""

def set_logging_level(log_level: str | None = None, modules_log_level: str = '') -> None:
    """Change the logging levels of this process at run time.

    :param log_level: the global level, one of DEBUG, INFO, WARNING, ERROR, CRITICAL; None leaves the global
        level unchanged.
    :param modules_log_level: a comma-separated list of module rules such as "korvanta:DEBUG",
        "urllib3:INFO" or "*:DEBUG" (DEBUG for all modules); rules can be combined, as in
        "korvanta:DEBUG,urllib3:INFO".
    """
