"""Fixtures of the local-file tests."""
import logging

import pytest
from core_log import _Records


@pytest.fixture
def lf():
    from korvantacore.host_file import LocalFile

    return LocalFile()


@pytest.fixture
def core_log():
    """LocalFile's class logger opened to every level; .lines: [(levelname, message, has_exc_info)]."""
    from korvantacore.host_file import LocalFile

    logger = LocalFile.logger
    handler = _Records()
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)

    class View:
        @property
        def lines(self):
            return [(r.levelname, r.getMessage(), r.exc_info is not None) for r in handler.records]

    yield View()
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.fixture
def write_rows():
    """write_rows(path, count=1000): id,val then `count` lines of a six-digit row number and 1
    (9007 bytes for 1000 rows). Returns the path as text."""

    def write(path, count=1000):
        path.write_text("id,val\n" + "".join("%06d,1\n" % i for i in range(1, count + 1)))
        return str(path)

    return write


@pytest.fixture
def rows_csv(tmp_path, write_rows):
    return write_rows(tmp_path / "rows.csv")
