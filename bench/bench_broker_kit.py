"""Message-queue throughput on a private RabbitMQ node, beside a plain
aio-pika loop doing the same work on the same broker.

- publish: N persistent messages, one at a time, over one connection
  (MQConnection.publish vs exchange.publish), verified (the default: the
  broker confirms each message; the plain loop on a channel with confirms)
  and with verify_delivery=False (no confirms on either side);
- consume: N messages through the consume loop with acknowledgement, a text
  consumer and a pydantic-model consumer, prefetch 100 (MQHelper._consume_loop
  vs `async for message in queue.iterator()` that decodes, calls the consumer
  and acks; the kit also reads the consumer's signature for every message).

Run: python bench/bench_broker_kit.py [N]   (needs rabbitmq-server installed)
"""
import asyncio
import sys
import time
from pathlib import Path

import aio_pika
import pydantic

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from mq.broker import Broker  # noqa: E402

from korvantacore.broker_kit import MQConnection, MQHelper  # noqa: E402
from korvantacore.wire_base import MQConfig  # noqa: E402


class Order(pydantic.BaseModel):
    id: int
    item: str
    qty: int


BODY = Order(id=1, item="tea", qty=3)


async def reset(url, queue):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        await ch.queue_delete(queue)
        # A transient queue: persistent messages on a durable queue wait for the
        # broker's disk on every confirm, which would measure the disk, not the client.
        await ch.declare_queue(queue, durable=False)


async def kit_publish(url, queue, n, verify):
    conn = MQConnection(MQConfig(conn_str=url, queue=queue, verify_delivery=verify))
    await conn.connect()
    start = time.perf_counter()
    for _ in range(n):
        await conn.publish(BODY)
    took = time.perf_counter() - start
    await conn.close()
    return took


async def plain_publish(url, queue, n, confirms=True):
    conn = await aio_pika.connect(url)
    ch = await conn.channel(publisher_confirms=confirms)
    start = time.perf_counter()
    for _ in range(n):
        msg = aio_pika.Message(BODY.model_dump_json().encode(), delivery_mode=aio_pika.DeliveryMode.PERSISTENT)
        await ch.default_exchange.publish(msg, routing_key=queue)
    took = time.perf_counter() - start
    await conn.close()
    return took


async def kit_consume(url, queue, n, consumer):
    done = asyncio.Event()
    count = 0

    async def counted(*args):
        nonlocal count
        await consumer(*args)
        count += 1
        if count == n:
            done.set()

    counted.__signature__ = __import__("inspect").signature(consumer)
    cfg = MQConfig(conn_str=url, queue=queue, prefetch_count=100)
    conn, q = await MQHelper._consume_messages(counted, cfg)
    start = time.perf_counter()
    task = asyncio.create_task(MQHelper._consume_loop(counted, cfg, q))
    await done.wait()
    took = time.perf_counter() - start
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    await conn.close()
    return took


async def plain_consume(url, queue, n, consumer, model):
    conn = await aio_pika.connect(url)
    ch = await conn.channel()
    await ch.set_qos(prefetch_count=100)
    q = await ch.get_queue(queue, ensure=False)
    count = 0
    start = time.perf_counter()
    async with q.iterator() as it:
        async for message in it:
            text = message.body.decode("utf-8")
            await consumer(Order.model_validate_json(text) if model else text)
            await message.ack()
            count += 1
            if count == n:
                break
    took = time.perf_counter() - start
    await conn.close()
    return took


async def text_consumer(text: str):
    pass


async def model_consumer(order: Order):
    pass


async def main(n):
    broker = Broker().start()
    try:
        url, queue = broker.url, "bench"
        rows = []
        for label, verify in (("publish, verified", True), ("publish, verify_delivery=False", False)):
            await reset(url, queue)
            kit = await kit_publish(url, queue, n, verify)
            await reset(url, queue)
            plain = await plain_publish(url, queue, n, confirms=verify)
            rows.append((label, kit, plain))
        for label, consumer, model in (("consume text", text_consumer, False),
                                       ("consume model", model_consumer, True)):
            await reset(url, queue)
            await plain_publish(url, queue, n)
            kit = await kit_consume(url, queue, n, consumer)
            await reset(url, queue)
            await plain_publish(url, queue, n)
            plain = await plain_consume(url, queue, n, consumer, model)
            rows.append((label, kit, plain))
        print(f"{n} messages each                 broker_kit msg/s   aio-pika msg/s   ratio (kit/plain)")
        for label, kit, plain in rows:
            print(f"{label:<33}{n / kit:>16,.0f}{n / plain:>17,.0f}{plain / kit:>12.2f}")
    finally:
        broker.stop()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 50_000))
