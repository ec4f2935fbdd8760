"""The message-queue tests: one private RabbitMQ node for the whole run, the
records of the queue logger and unique names per test."""
import uuid

import pytest

from log_capture import collect_logs
from mq.broker import MQ_LOGGER, Relay, available, started_broker


@pytest.fixture(scope="session")
def broker():
    if not available():
        pytest.fail("rabbitmq-server is not installed: run scripts/setup.sh")
    node = started_broker()
    yield node
    node.stop()


@pytest.fixture(scope="session")
def reader_url(broker):
    """The URL of an account that may read every queue of the node but write to none."""
    broker.ctl("add_user", "reader", "reader-pw")
    broker.ctl("set_permissions", "-p", "/", "reader", "", "", ".*")
    return f"amqp://reader:reader-pw@127.0.0.1:{broker.port}/"


@pytest.fixture
def relay(broker):
    """A relay of this test's own in front of the node."""
    r = Relay(broker)
    yield r
    r.close()


@pytest.fixture
def logs():
    with collect_logs(MQ_LOGGER) as handler:
        yield handler


@pytest.fixture
def name():
    """A name of its own for each test's queues and exchanges."""
    return "t-" + uuid.uuid4().hex[:12]


class _Pauses:
    """Stands for the asyncio module inside broker_kit: records the pauses
    asked for and yields once instead of sleeping; everything else is asyncio."""

    def __init__(self, real):
        self._real = real
        self.asked = []
        self.on_pause = None  # called with the pause count, may raise

    def __getattr__(self, attr):
        return getattr(self._real, attr)

    async def sleep(self, seconds, result=None):
        self.asked.append(seconds)
        if self.on_pause is not None:
            self.on_pause(len(self.asked))
        await self._real.sleep(0)
        return result


@pytest.fixture
def pauses(monkeypatch):
    import asyncio

    import korvantacore.broker_kit as bk

    fake = _Pauses(asyncio)
    monkeypatch.setattr(bk, "asyncio", fake)
    return fake


@pytest.fixture(params=["in the caller's task", "on a task of its own"])
def attempts(request, pauses):
    """The pauses, with publish attempts run in the caller's task, or on a task
    of their own (as on Python 3.10, where a task cannot tell its caller's
    cancellation from the client library's)."""
    if request.param == "on a task of its own":
        pauses.current_task = lambda: None
    return pauses
