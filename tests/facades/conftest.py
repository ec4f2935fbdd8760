import pytest

from facades.standins import StandInRegions


@pytest.fixture
def regions():
    return StandInRegions()
