"""The queue example of the README, run on the tests' private RabbitMQ node."""
import asyncio

import docs_examples as docs
from mq.broker import queue_size


def test_the_readme_example_publishes_and_consumes(broker, name, run_py):
    _, printed, _ = docs.examples()["mq-publish-consume"]
    ran = run_py(docs.example("mq-publish-consume", URL=broker.url, QUEUE=name), timeout=90)
    assert ran.rc == 0, ran.out + ran.err
    assert docs.shows(printed.replace("'orders'", f"'{name}'"), ran.out), ran.out
    assert "received id=1 item='tea'" in ran.out.splitlines()
    assert asyncio.run(queue_size(broker, name)) == 0  # acknowledged
