"""Publishing on a private RabbitMQ node: message properties, routing,
reconnecting retries and delivery verification."""
import asyncio
import gc
import itertools
import logging
import re
import threading
import time

import aio_pika
import pydantic
import pytest

from korvantacore.broker_kit import MQConnection, MQHelper, mq
from korvantacore.wire_base import MQConfig
from mq.broker import (declare_queue, drain_queue, free_ports, get_messages, mq_lines, open_connections,
                       settled_connections, started_broker, until)


class Order(pydantic.BaseModel):
    id: int
    item: str


async def declare_exchange(broker, exchange, kind, queue, **bind):
    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        ex = await ch.declare_exchange(exchange, kind)
        q = await ch.declare_queue(queue)
        await q.bind(ex, **bind)


async def publish_once(config, msg, **options):
    async with await mq.connect(config) as conn:
        await mq.publish(conn, msg, **options)


def test_bodies_are_persistent_without_content_type(broker, name, logs):
    asyncio.run(declare_queue(broker, name))
    cfg = MQConfig(conn_str=broker.url, queue=name)
    asyncio.run(publish_once(cfg, "Grüße"))
    asyncio.run(publish_once(cfg, Order(id=1, item="tea")))
    asyncio.run(publish_once(cfg, "mine", message_id="order-1"))
    texts, model, own = asyncio.run(get_messages(broker, name, 3))
    assert texts.body == "Grüße".encode() and model.body == Order(id=1, item="tea").model_dump_json().encode()
    for m in (texts, model, own):
        assert m.delivery_mode == aio_pika.DeliveryMode.PERSISTENT
        assert m.content_type is None and m.content_encoding is None and m.headers == {}
    # a message id of its own per call, or the caller's
    assert re.fullmatch("[0-9a-f]{32}", texts.message_id) and texts.message_id != model.message_id
    assert own.message_id == "order-1"
    assert mq_lines(logs, "ERROR") == []


@pytest.mark.parametrize("msg", [b"bytes", {"a": 1}, None])
def test_other_messages_refused_before_sending(msg, logs):
    conn = MQConnection(MQConfig(conn_str="amqp://guest:guest@127.0.0.1:1/", queue="q"))
    with pytest.raises(TypeError, match=r"^Message must be a str or a Pydantic model instance\.$"):
        asyncio.run(conn.publish(msg))
    assert mq_lines(logs) == []


@pytest.mark.parametrize("options, error, text", [
    ({"message_id": 7}, TypeError, "message_id"),
    ({"message_id": ""}, ValueError, "^message_id must not be empty$"),
    ({"timeout": "5"}, TypeError, "^timeout must be a number of seconds or None, not str$"),
    ({"timeout": True}, TypeError, "^timeout must be a number of seconds or None, not bool$"),
    ({"timeout": 0}, ValueError, "^timeout must be a positive number of seconds, not 0$"),
    ({"timeout": float("nan")}, ValueError, "^timeout must be a positive number of seconds, not nan$"),
])
def test_wrong_message_ids_and_bounds_refused_before_sending(options, error, text, logs):
    conn = MQConnection(MQConfig(conn_str="amqp://guest:guest@127.0.0.1:1/", queue="q"))
    with pytest.raises(error, match=text):
        asyncio.run(conn.publish("x", **options))
    assert mq_lines(logs) == []


def test_direct_queue_publishing_needs_a_queue(logs):
    conn = MQConnection(MQConfig(conn_str="amqp://guest:guest@127.0.0.1:1/", routing_key=""))
    with pytest.raises(ValueError, match=r"^For direct queue publishing, MQConfig\.queue must be provided\.$"):
        asyncio.run(conn.publish("x"))
    assert mq_lines(logs) == []


@pytest.mark.parametrize("kind, exchange_type, headers, bind, expected_headers", [
    ("topic", "topic", None, {"routing_key": "#"}, {}),
    ("headers", "HEADERS", {"kind": "a"}, {"arguments": {"kind": "a"}}, {"kind": "a"}),
    ("fanout", None, {"kind": "a"}, {}, {}),  # no type counts as direct: no headers
])
def test_exchange_routing_and_headers(broker, name, kind, exchange_type, headers, bind, expected_headers):
    asyncio.run(declare_exchange(broker, name + "-x", kind, name, **bind))
    cfg = MQConfig(conn_str=broker.url, exchange=name + "-x", exchange_type=exchange_type, headers=headers)
    asyncio.run(publish_once(cfg, "m"))
    (got,) = asyncio.run(get_messages(broker, name))
    assert got.body == b"m" and got.headers == expected_headers and got.routing_key == ""


def test_routing_key_wins_over_queue_on_the_default_exchange(broker, name):
    asyncio.run(declare_queue(broker, name + "-a"))
    asyncio.run(declare_queue(broker, name + "-b"))
    asyncio.run(publish_once(MQConfig(conn_str=broker.url, queue=name + "-a", routing_key=name + "-b"), "m"))
    assert asyncio.run(get_messages(broker, name + "-a", timeout=0.3)) == []
    assert [m.body for m in asyncio.run(get_messages(broker, name + "-b"))] == [b"m"]


def test_never_connected_publish_connects_on_the_first_retry(broker, name, logs):
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=broker.url, queue=name))

    async def run():
        started = time.monotonic()
        await conn.publish("late")
        took = time.monotonic() - started
        assert conn.connection is not None and not conn.connection.is_closed
        await MQHelper.publish(conn, "again")  # leaves the connection open
        assert not conn.connection.is_closed
        await conn.close()
        assert conn.connection.is_closed and conn.exchange is not None  # kept after close
        return took

    took = asyncio.run(run())
    assert 0.9 < took < 15  # one pause of a second (the one failure logged below: the first retry)
    assert mq_lines(logs, "ERROR") == [
        "Publish failed: No exchange instance available. Cannot publish message.. Attempting to reconnect and retry."]
    assert [m.body for m in asyncio.run(get_messages(broker, name, 2))] == [b"late", b"again"]


@pytest.mark.parametrize("verify", [True, False])
def test_dead_broker(verify, logs, pauses):
    (port,) = free_ports(1)
    conn = MQConnection(MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", queue="q",
                                 verify_delivery=verify))
    if verify:
        with pytest.raises(Exception, match=r"^Message delivery verification failed after retries$") as e:
            asyncio.run(conn.publish("x"))
        assert str(e.value.__cause__) == "No exchange instance available. Cannot publish message."
    else:
        assert asyncio.run(conn.publish("x")) is None
    assert pauses.asked == [1, 1, 1]
    errors = mq_lines(logs, "ERROR")
    assert errors[0].startswith("Publish failed: ")
    assert [e.split(" failed: ")[0] for e in errors[1:4]] == ["Retry 1", "Retry 2", "Retry 3"]
    assert errors[4:] == ([] if verify else
                          ["Message delivery failed but verify_delivery=False; not raising exception. "
                           "Message 1 of this connection, exchange '', routing key 'q'."])
    debug = [r for r in logs.records if r.getMessage() == "RabbitMQ connection failed during MQConnection.connect"]
    assert len(debug) == 3 and all(r.exc_info for r in debug)


@pytest.mark.serial
def test_dead_broker_pauses_are_real_seconds(logs):
    (port,) = free_ports(1)
    conn = MQConnection(MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", queue="q", verify_delivery=False))
    started = time.monotonic()
    asyncio.run(conn.publish("x"))
    assert 2.9 < time.monotonic() - started < 6


def test_unroutable_message_fails_verification_by_default(broker, name, logs, pauses):
    conn = MQConnection(MQConfig(conn_str=broker.url, queue=name + "-nowhere"))

    async def run():
        await conn.connect()
        try:
            await conn.publish("lost")
        finally:
            await conn.close()

    with pytest.raises(Exception, match="^Message delivery verification failed after retries$") as e:
        asyncio.run(run())
    assert isinstance(e.value.__cause__, aio_pika.exceptions.DeliveryError)
    assert len(mq_lines(logs, "ERROR")) == 4


def test_unroutable_message_without_verification_is_dropped_quietly(broker, name, logs):
    asyncio.run(publish_once(MQConfig(conn_str=broker.url, queue=name + "-nowhere", verify_delivery=False), "lost"))
    assert mq_lines(logs, "ERROR") == []


def test_failing_connect_logs_once_and_raises_the_same_error(logs):
    (port,) = free_ports(1)
    with pytest.raises(ConnectionError) as e:
        asyncio.run(mq.connect(MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/")))
    debug = [r for r in logs.records if r.name == "korvanta.core.mq"]
    assert [r.getMessage() for r in debug] == ["RabbitMQ connection failed during MQConnection.connect"]
    assert debug[0].levelname == "DEBUG" and debug[0].exc_info[1] is e.value


def test_context_manager_closes_and_passes_errors(broker, name):
    asyncio.run(declare_queue(broker, name))
    before = open_connections(broker)

    async def run():
        conn = await mq.connect(MQConfig(conn_str=broker.url, queue=name))
        with pytest.raises(RuntimeError, match="inside"):
            async with conn:
                await conn.publish("m")
                raise RuntimeError("inside")
        return conn

    conn = asyncio.run(run())
    assert conn.connection.is_closed
    assert settled_connections(broker, before) == before


def test_concurrent_publishes_after_a_drop_share_one_reconnect(broker, relay, name, logs, pauses):
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name, verify_delivery=True))

    async def run():
        await conn.connect()
        await asyncio.gather(*[conn.publish(f"before-{i}") for i in range(10)])
        lost = conn.connection
        relay.drop()
        await until(lambda: not lost.connected.is_set())
        await asyncio.gather(*[conn.publish(f"after-{i}") for i in range(10)])
        await until(lambda: relay.live() == 1, timeout=5)
        await conn.close()
        await until(lambda: relay.live() == 0, timeout=5)

    asyncio.run(run())
    assert pauses.asked == [1]
    bodies = sorted(m.body.decode() for m in asyncio.run(get_messages(broker, name, 20)))
    assert bodies == sorted([f"before-{i}" for i in range(10)] + [f"after-{i}" for i in range(10)])
    assert len([e for e in mq_lines(logs, "ERROR") if e.startswith("Publish failed: ")]) == 10


def test_connect_closes_the_connection_it_replaces(broker, relay, name):
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name))

    async def run():
        await conn.connect()
        first = conn.connection
        await conn.connect()
        assert first.is_closed and not conn.connection.is_closed
        await conn.close()
        await until(lambda: relay.live() == 0, timeout=5)

    asyncio.run(run())


def test_frozen_broker_publish_is_a_logged_failure_retried_then_refused(broker, relay, name, logs, attempts):
    """The client gives a hung broker up after missed heartbeats (one second here) and cancels the pending
    confirmation: the publish fails, is logged and retried (each reconnect bounded by the connect time-out),
    and ends in the delivery error."""
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url + "?heartbeat=1&timeout=1", queue=name, verify_delivery=True))

    async def run():
        await conn.connect()
        relay.freeze()
        try:
            await asyncio.wait_for(conn.publish("stuck"), 30)
        finally:
            relay.thaw()
            await conn.close()

    with pytest.raises(Exception, match=r"^Message delivery verification failed after retries$") as e:
        asyncio.run(run())
    assert isinstance(e.value.__cause__, ConnectionError)
    errors = mq_lines(logs, "ERROR")
    assert errors[0] == ("Publish failed: Publish cancelled by the broker client: the connection was lost. "
                         "Attempting to reconnect and retry.")
    assert [line.split(" failed:")[0] for line in errors[1:]] == ["Retry 1", "Retry 2", "Retry 3"]
    assert conn.connection.is_closed


@pytest.fixture
def memory_alarm(broker):
    """Sets the node's memory alarm while the test body runs: the broker then
    blocks every publishing connection until it is lifted."""
    def raise_alarm():
        broker.ctl("set_vm_memory_high_watermark", "0.000001")

    yield raise_alarm
    broker.ctl("set_vm_memory_high_watermark", "0.4")


@pytest.mark.parametrize("hold, verify, size, outcome", [
    ("memory alarm", True, 10, "raised"),
    ("frozen link", True, 10, "raised"),
    # written to the connection at once, taken by the broker once the hold ends
    ("memory alarm", False, 10, "returned"),
    # more than the link's buffers hold: the write itself waits
    ("frozen link", False, 32 << 20, "given up"),
])
def test_a_held_back_publish_ends_at_its_bound(broker, relay, name, logs, memory_alarm, hold, verify, size, outcome):
    """A broker that holds publishes back (a memory alarm) or a link that
    carries nothing (the client would see missed heartbeats only after a
    minute): the call ends at its bound, raising the time-out when verified,
    else naming the message in an error line; the connection goes on once
    the hold ends."""
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name, verify_delivery=verify))
    held = "h" * size

    async def run():
        await conn.connect()
        await conn.publish("before")
        memory_alarm() if hold == "memory alarm" else relay.freeze()
        started = time.monotonic()
        try:
            if outcome == "raised":
                with pytest.raises(TimeoutError,
                                   match=r"^Message delivery verification timed out after 0\.5 seconds$"):
                    await conn.publish(held, timeout=0.5)
            else:
                assert await conn.publish(held, timeout=0.5) is None
            took = time.monotonic() - started
        finally:
            if hold == "memory alarm":
                broker.ctl("set_vm_memory_high_watermark", "0.4")
            relay.thaw()
        await conn.publish("after")
        await conn.close()
        return took

    # aiormq's debug lines write out each frame it sends, 32 MB of them here, which on a busy machine takes
    # seconds before the write waits: its lines are left out, the package's own are kept
    client = logging.getLogger("aiormq")
    level = client.level
    client.setLevel(logging.INFO)
    try:
        took = asyncio.run(run())
    finally:
        client.setLevel(level)
    assert took < 5 and (outcome == "returned" or took >= 0.5)
    bodies = [m.body.decode() for m in asyncio.run(drain_queue(broker, name, expect=3))]
    # what was held is still taken by the broker once the hold ends (the caller was told it may be)
    assert bodies == ["before", held, "after"]
    expected = [] if outcome != "given up" else [
        "Message delivery failed but verify_delivery=False; not raising exception. Message 2 of this "
        f"connection, exchange '', routing key '{name}': not delivered within 0.5 seconds."]
    assert mq_lines(logs, "ERROR") == expected


def test_a_publish_cut_while_it_is_written_leaves_no_unread_error(broker, relay, name, logs, pauses):
    """The link is cut while a publish's frames are still being written (more than the link's buffers hold,
    the link frozen): the client library rejects its confirmation, which nobody awaits any more; the publish
    is retried, and the rejected confirmation's error is read, so that it is not reported as never retrieved
    when the future goes (asyncio's flag for that report is what is checked: when the future goes is up to
    the collector)."""
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name))

    async def run():
        await conn.connect()
        underlay = await conn.channel.get_underlay_channel()
        relay.freeze()
        sending = asyncio.ensure_future(conn.publish("b" * (32 << 20)))
        await until(lambda: len(underlay.confirmations) == 1)
        (confirmation,) = underlay.confirmations.values()
        relay.drop()
        relay.thaw()
        await asyncio.wait_for(sending, 30)
        await conn.close()
        await asyncio.sleep(0)  # the done callbacks run
        return confirmation

    confirmation = asyncio.run(run())
    assert confirmation.done() and not confirmation.cancelled()
    assert not confirmation._log_traceback  # read (as exception() below reads it too)
    assert isinstance(confirmation.exception(), aio_pika.exceptions.AMQPConnectionError)
    assert [e.split(":")[0] for e in mq_lines(logs, "ERROR")] == ["Publish failed"]
    assert len(asyncio.run(drain_queue(broker, name, expect=1))) == 1


def test_caller_cancelling_a_hung_publish_is_no_failure(broker, relay, name, logs, attempts):
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name, verify_delivery=True))

    async def run():
        await conn.connect()
        relay.freeze()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(conn.publish("x"), 0.3)
        relay.thaw()
        await conn.close()

    asyncio.run(run())
    assert mq_lines(logs, "ERROR") == []


def test_library_cancellations_end_in_the_delivery_error(broker, name, logs, attempts, monkeypatch):
    class Hung:
        async def publish(self, message, routing_key, mandatory):
            raise asyncio.CancelledError()

    async def setup(channel, config):
        return Hung()

    monkeypatch.setattr(MQConnection, "_setup_exchange", staticmethod(setup))
    conn = MQConnection(MQConfig(conn_str=broker.url, queue=name, verify_delivery=True))

    async def run():
        await conn.connect()
        try:
            await conn.publish("x")
        finally:
            await conn.close()

    with pytest.raises(Exception, match=r"^Message delivery verification failed after retries$") as e:
        asyncio.run(run())
    assert isinstance(e.value.__cause__, ConnectionError)
    assert [line.split(":")[0] for line in mq_lines(logs, "ERROR")] == [
        "Publish failed", "Retry 1 failed", "Retry 2 failed", "Retry 3 failed"]
    assert attempts.asked == [1, 1, 1]


def test_opening_a_connection_is_bounded_by_the_url_timeout(logs):
    """A peer that takes the TCP connection and never answers (a hung broker) ends the opening in time."""
    import socket

    with socket.create_server(("127.0.0.1", 0)) as silent:
        url = f"amqp://guest:guest@127.0.0.1:{silent.getsockname()[1]}/?timeout=0.3"

        async def run():
            opening = asyncio.ensure_future(mq.connect(MQConfig(conn_str=url, queue="q")))
            done, _ = await asyncio.wait({opening}, timeout=10)
            opening.cancel()
            assert done, "still opening"
            with pytest.raises(asyncio.TimeoutError):
                opening.result()

        asyncio.run(run())
    assert [r.getMessage() for r in logs.records if r.name == "korvanta.core.mq"] == [
        "RabbitMQ connection failed during MQConnection.connect"]


def test_no_message_is_lost_while_the_broker_is_killed_and_restarted(logs):
    """Publishes over one connection, with the default configuration, while a
    node of the test's own is killed and started again: every publish that
    returned has its message in the durable queue; the others raised."""
    node = started_broker()
    try:
        asyncio.run(declare_queue(node, "orders"))
        node.restart()
        sent, refused = asyncio.run(publish_through_outage(node, "orders"))
        bodies = [m.body.decode() for m in asyncio.run(drain_queue(node, "orders"))]
    finally:
        node.stop()
    assert any(m.startswith("Publish failed: ") for m in mq_lines(logs, "ERROR"))  # the outage was seen
    assert len(bodies) >= len(sent)
    assert set(sent) <= set(bodies)
    assert set(bodies) <= set(sent) | set(refused)


async def publish_through_outage(node, queue, before=100, after=100, timeout=600):
    """Publishes numbered messages until `after` of them returned once the
    node is back; a thread kills the node after `before` returned and starts
    it again. Gives the bodies that returned and those that raised."""
    halfway, back, failure = threading.Event(), threading.Event(), []

    def outage():
        try:
            halfway.wait(timeout)
            node.kill()
            node.start(timeout=300)  # a busy machine restarts a node slowly
            node.wait_for_queue(queue)
        except BaseException as e:  # reported by the publishing side
            failure.append(e)
        back.set()

    killer = threading.Thread(target=outage, daemon=True)
    killer.start()
    conn = MQConnection(MQConfig(conn_str=node.url, queue=queue))
    await conn.connect()
    sent, refused, since_back = [], [], 0
    deadline = time.monotonic() + timeout
    try:
        for i in itertools.count():
            if failure:  # the node did not come back: told below
                break
            assert time.monotonic() < deadline, "publishing did not get through the outage in time"
            body = f"m{i}"
            returning = back.is_set()
            try:
                await conn.publish(body)
            except Exception:
                refused.append(body)
                continue
            sent.append(body)
            if len(sent) == before:
                halfway.set()
            since_back += returning
            if since_back == after:
                break
    finally:
        halfway.set()
        await conn.close()
    killer.join(timeout)
    assert not failure, failure
    return sent, refused


IN_FLIGHT = 1000


async def publish_all(conn, bodies, on_returned=None):
    """Every body published at once over `conn`, each on a task of its own;
    `on_returned(count)` is called as each one returns."""
    returned = []

    async def one(body):
        await conn.publish(body)
        returned.append(body)
        if on_returned is not None:
            on_returned(len(returned))

    return [asyncio.ensure_future(one(b)) for b in bodies], returned


@pytest.mark.parametrize("verify", [True, False])
def test_publishes_in_flight_when_the_connection_is_cut_all_get_through(broker, relay, name, logs, attempts, verify):
    """A web app's handlers share one connection: the calls still waiting when
    it is cut learn that their attempt failed, and share one reconnect."""
    asyncio.run(declare_queue(broker, name))
    conn = MQConnection(MQConfig(conn_str=relay.url, queue=name, verify_delivery=verify))
    bodies = [f"m{i}" for i in range(IN_FLIGHT)]

    unretrieved = []

    async def run():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: unretrieved.append(context))
        await conn.connect()
        cut = []
        tasks, returned = await publish_all(conn, bodies, lambda n: n == 20 and (cut.append(1), relay.drop()))
        done, pending = await asyncio.wait(tasks, timeout=60)
        for t in pending:
            t.cancel()
        assert not pending, f"{len(pending)} of {IN_FLIGHT} publishes never ended"
        assert cut and all(t.exception() is None for t in done)
        await until(lambda: relay.live() == 1, timeout=5)  # the cut connection is gone, one new one
        await conn.close()
        return returned

    returned = asyncio.run(run())
    gc.collect()  # an error nobody read is reported (to its loop's handler) as its future goes
    assert sorted(returned) == sorted(bodies)
    assert attempts.asked == [1]
    assert [c["message"] for c in unretrieved] == []
    messages = asyncio.run(drain_queue(broker, name, expect=len(bodies) if verify else 0))
    stored = [m.body.decode() for m in messages]
    if verify:  # some may be there twice: stored, then cut before the confirm came
        assert set(stored) == set(bodies)
    else:
        assert set(stored) <= set(bodies)
    # a repeat carries the id of its first copy, and only it does
    ids = {}
    for m in messages:
        ids.setdefault(m.body, set()).add(m.message_id)
    assert all(len(v) == 1 for v in ids.values())
    assert len({m.message_id for m in messages}) == len(ids)
    assert any(e.startswith("Publish failed: ") for e in mq_lines(logs, "ERROR"))


@pytest.mark.serial
@pytest.mark.parametrize("verify", [True, False])
def test_publishes_in_flight_when_the_broker_is_killed_each_end_within_the_retries(logs, verify):
    """A thousand publishes over one connection, the node killed while they
    are under way: each call ends within its three retries one second apart,
    returned (and with verification stored) or raised."""
    node = started_broker()
    try:
        asyncio.run(declare_queue(node, "orders"))
        node.restart()
        bodies = [f"m{i}" for i in range(IN_FLIGHT)]

        async def run():
            conn = MQConnection(MQConfig(conn_str=node.url, queue="orders", verify_delivery=verify))
            await conn.connect()
            loop = asyncio.get_running_loop()
            killed = loop.create_future()

            def kill():
                node.kill()
                return time.monotonic()

            def halfway(n):
                if n == 200 and not killed.done():
                    killed.set_result(loop.run_in_executor(None, kill))

            tasks, returned = await publish_all(conn, bodies, halfway)
            killed_at = await (await killed)
            done, pending = await asyncio.wait(tasks, timeout=30)
            ended = time.monotonic() - killed_at
            for t in pending:
                t.cancel()
            raised = [t for t in done if t.exception() is not None]
            await asyncio.gather(*pending, return_exceptions=True)
            await conn.close()
            return len(pending), ended, returned, raised

        pending, ended, returned, raised = asyncio.run(run())
        node.start(timeout=300)
        node.wait_for_queue("orders")
        stored = [m.body.decode() for m in asyncio.run(drain_queue(node, "orders"))]
    finally:
        node.stop()
    assert pending == 0, f"{pending} of {IN_FLIGHT} publishes never ended"
    # the three pauses of a second, connects refused at once, and a loaded machine's slack
    assert ended < 15
    assert len(returned) + len(raised) == IN_FLIGHT and len(returned) >= 200
    assert len(stored) == len(set(stored)) and set(stored) <= set(bodies)
    if verify:
        assert set(returned) <= set(stored)
        assert all(str(t.exception()) == "Message delivery verification failed after retries" for t in raised)
    else:
        assert not raised
        given_up = [e for e in mq_lines(logs, "ERROR")
                    if e.startswith("Message delivery failed but verify_delivery=False")]
        assert 0 < len(given_up) <= IN_FLIGHT - 200
