import os

import pytest

from fakes.console import console  # noqa: F401


@pytest.fixture(scope="module")
def tk():
    """korvantacore.toolserver_kit, loaded in this process; loading it turns
    standard-output logging off for the process, which is undone afterwards."""
    saved = os.environ.get("KVT_DISABLE_STDIO_LOGGING")
    import korvantacore.toolserver_kit as tk

    yield tk
    if saved is None:
        os.environ.pop("KVT_DISABLE_STDIO_LOGGING", None)
    else:
        os.environ["KVT_DISABLE_STDIO_LOGGING"] = saved
    from korvantacore.trace_hub import LogManager

    LogManager.configure_global_logger(disable_global_config_cache=True)
