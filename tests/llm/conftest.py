import sys
from pathlib import Path

import pytest

from fakes.console import console  # noqa: F401
from fakes.llm_api import LLMAPI
from log_capture import collect_logs

sys.path.insert(0, str(Path(__file__).parent))

LOGGER = "korvanta.core.llm_tools"


@pytest.fixture(scope="session")
def llm_server():
    with LLMAPI() as api:
        yield api


@pytest.fixture
def llm_api(llm_server):
    """The session's fake language-model API, with its script, records and settings reset."""
    llm_server.reset()
    yield llm_server
    llm_server.reset()


@pytest.fixture
def lt():
    import korvantacore.llm_tools as lt

    return lt


@pytest.fixture
def logs():
    with collect_logs(LOGGER) as handler:
        yield handler
