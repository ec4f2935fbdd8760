from core_log import core_log  # noqa: F401
