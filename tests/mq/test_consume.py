"""Consume loops, retries and test runs on a private RabbitMQ node."""
import asyncio
import collections
import datetime
import decimal
import random

import aio_pika
import pytest

from korvantacore.broker_kit import MQHelper, mq
from korvantacore.wire_base import MQConfig
from mq.broker import (declare_queue, free_ports, mq_lines, queue_size, settled_connections,
                       open_connections, until)


async def put(broker, queue, *bodies, headers=None):
    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        for body in bodies:
            await ch.default_exchange.publish(aio_pika.Message(body.encode(), headers=headers), routing_key=queue)


async def serve(func, config, cond, timeout=10.0):
    """run_consumer as a task until `cond` holds, then cancelled."""
    task = asyncio.create_task(MQHelper.run_consumer(func, config))
    try:
        await until(cond, timeout)
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


def test_messages_acknowledged_and_failures_requeued(broker, name, logs, pauses):
    asyncio.run(declare_queue(broker, name))
    asyncio.run(put(broker, name, "a", "bad", "b"))
    seen = []

    @mq.consumer(MQConfig(conn_str=broker.url, queue=name, prefetch_count=10))
    async def handler(text, raw):
        seen.append(text)
        if text == "bad" and seen.count("bad") == 1:
            raise ValueError("boom")
        assert isinstance(raw, aio_pika.IncomingMessage)

    asyncio.run(serve(handler, handler.__mq_config__, lambda: len(seen) == 4))
    assert sorted(seen) == ["a", "b", "bad", "bad"]
    assert asyncio.run(queue_size(broker, name)) == 0
    assert mq_lines(logs, "ERROR") == [
        "Error in 'handler', retry count 0: boom. Requeued. (msg_id=N/A, corr_id=N/A)"]
    assert mq_lines(logs, "INFO") == [
        f"Obtained queue '{name}' (pre-configured) for consumer (subscriber): 'handler'"]
    assert pauses.asked == []  # cancelled while consuming: closed, no pause


@pytest.mark.parametrize("max_retries, lines", [
    (0, ["Message rejected in 'failing' after 0 retries: no. (msg_id=m-1, corr_id=c-1)"]),
    (3, ["Error in 'failing', retry count 0: no. Requeued. (msg_id=m-1, corr_id=c-1)",
         "Error in 'failing', retry count 1: no. Requeued. (msg_id=m-1, corr_id=c-1)",
         "Error in 'failing', retry count 2: no. Requeued. (msg_id=m-1, corr_id=c-1)",
         "Message rejected in 'failing' after 3 retries: no. (msg_id=m-1, corr_id=c-1)"]),
])
def test_an_always_failing_message_is_rejected_for_good(broker, name, logs, max_retries, lines):
    asyncio.run(declare_queue(broker, name))
    asyncio.run(put(broker, name, "x", headers={"message_id": "m-1", "correlation_id": "c-1"}))
    calls = []

    async def failing(text):
        calls.append(text)
        raise RuntimeError("no")

    cfg = MQConfig(conn_str=broker.url, queue=name, max_retries=max_retries)
    asyncio.run(serve(failing, cfg, lambda: any(m.startswith("Message rejected") for m in mq_lines(logs))))
    assert mq_lines(logs, "ERROR") == lines
    assert len(calls) == max_retries + 1
    assert asyncio.run(queue_size(broker, name)) == 0


def test_retry_counts_never_mix_messages_with_the_same_body(broker, name, logs):
    """Ten messages alike in body and headers, each failing its first delivery only: none is rejected for the
    others' failures, and a message put back keeps its properties and headers."""
    asyncio.run(declare_queue(broker, name))

    async def put_alike():
        conn = await aio_pika.connect(broker.url)
        async with conn:
            ch = await conn.channel()
            for i in range(10):
                await ch.default_exchange.publish(
                    aio_pika.Message(b"refresh", headers={"kind": "cache"}, content_type="text/plain",
                                     app_id=f"a-{i}"), routing_key=name)

    asyncio.run(put_alike())
    failed, done = set(), []

    async def refresh(text, raw):
        assert (text, raw.content_type, raw.headers["kind"]) == ("refresh", "text/plain", "cache")
        if raw.app_id not in failed:
            failed.add(raw.app_id)
            raise RuntimeError("first delivery")
        done.append(raw.app_id)

    cfg = MQConfig(conn_str=broker.url, queue=name, max_retries=3, prefetch_count=10)
    asyncio.run(serve(refresh, cfg, lambda: len(done) == 10))
    assert sorted(done) == sorted(f"a-{i}" for i in range(10))
    errors = mq_lines(logs, "ERROR")
    assert len(errors) == 10 and all(e.startswith("Error in 'refresh', retry count 0: ") for e in errors)
    assert asyncio.run(queue_size(broker, name)) == 0


async def dead_letter_rounds(broker, work, rounds):
    """Sends one message round a real dead-letter cycle `rounds` times: the
    work queue dead-letters rejected messages into a parking queue whose
    expired messages go back to the work queue."""
    conn = await aio_pika.connect(broker.url)
    async with conn:
        ch = await conn.channel()
        await ch.declare_queue(work, arguments={"x-dead-letter-exchange": "",
                                                "x-dead-letter-routing-key": work + "-park"})
        await ch.declare_queue(work + "-park", arguments={"x-message-ttl": 1, "x-dead-letter-exchange": "",
                                                          "x-dead-letter-routing-key": work})
        await ch.default_exchange.publish(aio_pika.Message(b"x"), routing_key=work)
        q = await ch.get_queue(work, ensure=False)
        for _ in range(rounds):
            while (msg := await q.get(fail=False)) is None:
                await asyncio.sleep(0.01)
            await msg.reject(requeue=False)
        while await queue_size(broker, work) == 0:
            await asyncio.sleep(0.01)


@pytest.mark.parametrize("max_retries, line", [
    (3, "Message rejected in 'failing' after 3 retries: no. (msg_id=N/A, corr_id=N/A)"),
    (4, "Error in 'failing', retry count 3: no. Requeued. (msg_id=N/A, corr_id=N/A)"),
])
def test_retry_count_from_x_death(broker, name, logs, max_retries, line):
    asyncio.run(dead_letter_rounds(broker, name, 3))

    async def failing(text):
        raise RuntimeError("no")

    cfg = MQConfig(conn_str=broker.url, queue=name, max_retries=max_retries)
    asyncio.run(serve(failing, cfg, lambda: mq_lines(logs, "ERROR")))
    assert mq_lines(logs, "ERROR")[0] == line


# ---------------------------------------------------------------- retry headers are producer input


async def publish(broker, queue, messages, url=None):
    conn = await aio_pika.connect(url or broker.url)
    async with conn:
        ch = await conn.channel()
        for m in messages:
            await ch.default_exchange.publish(m, routing_key=queue)


def bad_then_good(broker, name, logs, bad, url=None, good=5, timeout=10.0):
    """Queues the `bad` messages (bodies starting "bad"), then `good` plain ones, and serves a consumer that
    fails every bad message (max_retries 3) until each bad one is rejected and each good one is done.
    Returns the calls per body; checks that no message blocked the others or ended a pass."""
    asyncio.run(declare_queue(broker, name))
    goods = [f"good-{i}" for i in range(good)]
    asyncio.run(publish(broker, name, [*bad, *(aio_pika.Message(g.encode()) for g in goods)]))
    calls = collections.Counter()

    async def handler(text):
        calls[text] += 1
        if text.startswith("bad"):
            raise RuntimeError("no")

    def rejected():
        return sum(m.startswith("Message rejected in 'handler'") for m in mq_lines(logs, "ERROR"))

    cfg = MQConfig(conn_str=url or broker.url, queue=name, max_retries=3)
    asyncio.run(serve(handler, cfg, lambda: rejected() == len(bad) and all(calls[g] for g in goods), timeout))
    assert [calls[g] for g in goods] == [1] * good
    assert not [m for m in mq_lines(logs, "ERROR") if m.startswith("Error in MQ loop")]
    assert asyncio.run(queue_size(broker, name)) == 0
    return calls


@pytest.mark.parametrize("headers, calls", [
    ({"x-death": [{"count": 2.5}]}, 4),
    ({"x-death": [{"count": "0"}]}, 4),
    ({"x-death": [{"count": -129}, {"count": 1}]}, 4),
    ({"x-death": [{"count": True}]}, 4),
    ({"x-death": {"count": 1}}, 4),
    ({"x-death": [{"count": 2 ** 62}]}, 1),
    ({"x-kvt-retries": 2.5}, 4),
    ({"x-kvt-retries": "0"}, 4),
    ({"x-kvt-retries": -(2 ** 63)}, 4),
    ({"x-kvt-retries": [3]}, 4),
    ({"x-kvt-retries": 2, "x-death": [{"count": "9"}]}, 2),
])
def test_forged_retry_counts_never_exceed_the_limit_nor_block_the_queue(broker, name, logs, pauses, headers,
                                                                        calls):
    """A count that is not a whole number of at least 0 is ignored: the loop's own count still bounds the
    message, and the messages behind it are consumed."""
    got = bad_then_good(broker, name, logs, [aio_pika.Message(b"bad", headers=headers)])
    assert got["bad"] == calls
    assert pauses.asked == []


def odd_value(rng):
    # What the client library and the broker take: no NaN, infinities, bytes, small negative numbers.
    return rng.choice([
        2.5, 1e30, -0.0, "0", "", "3", "-1", -129, -(2 ** 63), 2 ** 63 - 1, 0, 2, True, False, None, [1], [],
        {"count": 1}, decimal.Decimal("1.5"), datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)])


def odd_headers(rng):
    value = odd_value(rng)
    return rng.choice([
        {"x-death": [{"count": value}]},
        {"x-death": [{"count": value}, {"count": 1}]},
        {"x-death": value},
        {"x-death": [value]},
        {"x-kvt-retries": value},
        {"x-kvt-retries": value, "x-death": [{"count": odd_value(rng)}]},
        {"message_id": value, "correlation_id": odd_value(rng), "x-kvt-retries": odd_value(rng)},
    ])


def test_fuzzed_retry_headers_stay_bounded(broker, name, logs, pauses):
    rng = random.Random(60)
    bad = [aio_pika.Message(f"bad-{i}".encode(), headers=odd_headers(rng)) for i in range(40)]
    got = bad_then_good(broker, name, logs, bad, timeout=60.0)
    assert all(1 <= got[f"bad-{i}"] <= 4 for i in range(40)), got
    assert pauses.asked == []


def near_frame_size(frame_max=131072, spare=10):
    """A message whose content header leaves `spare` bytes of the broker's frame size."""
    import pamqp.header

    def header_size(m):
        return len(pamqp.header.ContentHeader(0, len(m.body), m.properties).marshal())

    def message(pad):
        return aio_pika.Message(b"bad", headers={"pad": "p" * pad}, message_id="m-1")

    return message(frame_max - spare - header_size(message(0)))


@pytest.mark.parametrize("case", ["headers near the frame size", "consumer may read, not write"])
def test_a_copy_that_cannot_be_published_falls_back_to_a_bounded_requeue(broker, name, logs, pauses, reader_url,
                                                                         case):
    if case == "headers near the frame size":
        got = bad_then_good(broker, name, logs, [near_frame_size()])
        ids = "(msg_id=N/A, corr_id=N/A)"
    else:
        got = bad_then_good(broker, name, logs, [aio_pika.Message(b"bad", headers={"message_id": "m-1"})],
                            url=reader_url)
        ids = "(msg_id=m-1, corr_id=N/A)"
    assert got["bad"] == 4
    requeued = [f"Error in 'handler', retry count {n}: no. Requeued. {ids}" for n in range(3)]
    assert mq_lines(logs, "ERROR") == requeued + [f"Message rejected in 'handler' after 3 retries: no. {ids}"]
    assert pauses.asked == []


def test_a_copy_that_costs_the_connection_is_still_counted(broker, name, logs, pauses, monkeypatch):
    """Should a copy reach the broker although it does not fit a frame, the broker closes the connection: the
    message comes back on the next pass, and the count this process kept for it still ends in the rejection."""
    import aiormq.channel

    opened = aiormq.channel.Channel.__init__

    def unbounded(self, *args, **kwargs):  # the client forgets the frame size
        opened(self, *args, **kwargs)
        self.max_content_size = 1 << 30

    monkeypatch.setattr(aiormq.channel.Channel, "__init__", unbounded)
    asyncio.run(declare_queue(broker, name))
    asyncio.run(publish(broker, name, [near_frame_size()]))
    calls = []

    async def handler(text):
        calls.append(text)
        raise RuntimeError("no")

    cfg = MQConfig(conn_str=broker.url, queue=name, max_retries=3)
    asyncio.run(serve(handler, cfg, lambda: any(m.startswith("Message rejected") for m in mq_lines(logs, "ERROR"))))
    assert len(calls) == 4
    lost = [m for m in mq_lines(logs, "ERROR") if m.startswith("Error in MQ loop for 'handler': ")]
    assert len(lost) == 3 and len(pauses.asked) == 3
    assert mq_lines(logs, "ERROR")[-1] == "Message rejected in 'handler' after 3 retries: no. (msg_id=N/A, corr_id=N/A)"
    assert asyncio.run(queue_size(broker, name)) == 0


class FakeConnection:
    def __init__(self, fail_close):
        self.fail_close = fail_close
        self.closed = 0

    async def close(self):
        self.closed += 1
        if self.fail_close:
            raise OSError("close failed")


def test_pauses_grow_after_twenty_failed_passes_and_reset(monkeypatch, logs, pauses):
    passes = []
    conn = FakeConnection(fail_close=True)

    async def consume_messages(func, config):
        passes.append(1)
        if len(passes) == 22:
            return conn, "queue"
        raise RuntimeError("down")

    async def consume_loop(func, config, queue):
        return None

    monkeypatch.setattr(MQHelper, "_consume_messages", staticmethod(consume_messages))
    monkeypatch.setattr(MQHelper, "_consume_loop", staticmethod(consume_loop))

    def stop(n):
        if n == 23:
            raise asyncio.CancelledError

    pauses.on_pause = stop

    async def f(m):
        pass

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(MQHelper.run_consumer(f, MQConfig(conn_str="amqp://x/", queue="q")))
    assert pauses.asked == [10] * 19 + [120, 120, 10, 10]
    errors = mq_lines(logs, "ERROR")
    assert errors.count("Error in MQ loop for 'f': down") == 22
    assert errors[21] == "Error closing connection for 'f': close failed" and conn.closed == 1


def test_failed_set_up_leaks_no_connection(broker, logs, pauses):
    before = open_connections(broker)
    pauses.on_pause = lambda n: None if n < 3 else (_ for _ in ()).throw(asyncio.CancelledError())

    async def f(m):
        pass

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(MQHelper.run_consumer(f, MQConfig(conn_str=broker.url)))
    assert mq_lines(logs, "ERROR") == [
        "Error in MQ loop for 'f': Queue must be specified in MQConfig for consumers (subscribers)."] * 3
    assert settled_connections(broker, before) == before


def test_unreachable_broker_fails_a_pass_with_a_debug_trace(logs, pauses):
    (port,) = free_ports(1)
    pauses.on_pause = lambda n: (_ for _ in ()).throw(asyncio.CancelledError())

    async def f(m):
        pass

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(MQHelper.run_consumer(f, MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", queue="q")))
    debug = [r for r in logs.records if r.getMessage() == "RabbitMQ connection failed while consuming in loop."]
    assert len(debug) == 1 and debug[0].exc_info
    assert mq_lines(logs, "ERROR")[0].startswith("Error in MQ loop for 'f': ")
    assert pauses.asked == [10]


# ---------------------------------------------------------------- test runs


def test_test_consumer_of_an_undecorated_function(logs):
    async def f(m):
        pass

    with pytest.raises(AttributeError):
        asyncio.run(mq.test_consumer(f))
    assert mq_lines(logs) == []


def test_test_consumer_ends_quietly_on_keyboard_interrupt(broker, name, logs):
    asyncio.run(declare_queue(broker, name))
    asyncio.run(put(broker, name, "fails", "stop"))
    before = open_connections(broker)

    @mq.consumer(MQConfig(conn_str=broker.url, queue=name))
    async def f(text):
        if text == "fails":
            raise ValueError("bad")
        raise KeyboardInterrupt

    assert asyncio.run(mq.test_consumer(f)) is None
    assert mq_lines(logs, "INFO")[-1] == "Interrupted by user. Exiting test consumer (subscriber)."
    assert "Error in 'f', retry count 0: bad. Requeued. (msg_id=N/A, corr_id=N/A)" in mq_lines(logs, "ERROR")
    assert settled_connections(broker, before) == before
    assert MQHelper._consumer_tasks == []


def test_test_consumer_cancelled(broker, name, logs):
    asyncio.run(declare_queue(broker, name))
    before = open_connections(broker)

    @mq.consumer(MQConfig(conn_str=broker.url, queue=name))
    async def f(text):
        pass

    async def run():
        task = asyncio.create_task(mq.test_consumer(f))
        await until(lambda: mq_lines(logs, "INFO"))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert "Interrupted by user. Exiting test consumer (subscriber)." not in mq_lines(logs)
    assert settled_connections(broker, before) == before


def test_test_consumer_with_unreachable_broker(logs):
    (port,) = free_ports(1)

    @mq.consumer(MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{port}/", queue="q"))
    async def f(text):
        pass

    with pytest.raises(ConnectionError):
        asyncio.run(mq.test_consumer(f))
    assert [r.getMessage() for r in logs.records if r.name == "korvanta.core.mq"] == [
        "RabbitMQ connection failed while consuming in loop."]


# A consumer stopped by the end of asyncio.run: cancelled and left, or left
# running (asyncio.run cancels it, and the client library's own tasks with it).
STOPPED_AT_EXIT = """
import asyncio
from korvantacore.broker_kit import MQHelper, mq
from korvantacore.wire_base import MQConfig

received = asyncio.Event()

@mq.consumer(MQConfig(conn_str={url!r}, queue={queue!r}))
async def on_order(text: str) -> None:
    received.set()

async def main() -> None:
    async with await mq.connect(on_order.__mq_config__) as conn:
        await mq.publish(conn, "order 1")
    task = asyncio.create_task({start})
    await asyncio.wait_for(received.wait(), 30)
    {stop}

asyncio.run(main())
print("ended")
"""


@pytest.mark.parametrize("start", ["mq.test_consumer(on_order)",
                                   "MQHelper.run_consumer(on_order, on_order.__mq_config__)"])
@pytest.mark.parametrize("stop", ["task.cancel()", "pass"])
def test_a_consumer_stopped_by_the_end_of_the_run_ends_quietly(broker, name, run_py, start, stop):
    asyncio.run(declare_queue(broker, name))
    before = open_connections(broker)
    ran = run_py(STOPPED_AT_EXIT.format(url=broker.url, queue=name, start=start, stop=stop),
                 flags=("-X", "dev"), timeout=90)
    assert (ran.rc, ran.out.splitlines()[-1:]) == (0, ["ended"]), ran.err
    for noise in ("Traceback", "never retrieved", "unhandled exception", "ERROR"):
        assert noise not in ran.err + ran.out
    assert settled_connections(broker, before) == before
    assert asyncio.run(queue_size(broker, name)) == 0
