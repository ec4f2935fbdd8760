"""The core logger's records for a test (fixture `core_log`)."""
import logging

import pytest


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def at(self, level):
        return [r for r in self.records if r.levelno == level]


@pytest.fixture
def core_log():
    """Records of the core logger, whatever its handlers and propagation."""
    logger = logging.getLogger("korvanta.core")
    handler = _Records()
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
