"""What marking a compiled operation as a coroutine function costs its calls.

Before Python 3.12, ``inspect.iscoroutinefunction`` reads the flags of a
function-like object's ``__code__``. The kit gives a compiled coroutine
operation a code object in its ``__dict__`` for that; the call itself never
touches it. The obvious alternative is a thin ``async def`` that awaits the
compiled operation: a real coroutine function, at the price of a second
coroutine and a frame per call. This benchmark runs one compiled operation
(``MQConnection.close`` on a connection never opened: it completes at its
first step), awaited to completion three ways, side by side in one run: marked,
with the marker taken off, and through the thin wrapper.

Run: python bench/bench_coroutine_marker.py [N]
"""
import inspect
import os
import sys
import tempfile

os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="kvt-bench-home-"))

from _timing import best_of  # noqa: E402

from korvantacore.broker_kit import MQConfig, MQConnection  # noqa: E402

MARKER = ("__code__", "__defaults__", "__kwdefaults__")


def drive(make, n):
    """Awaits `n` calls of `make` inside one coroutine, as a task awaits them."""

    async def run():
        for _ in range(n):
            await make()

    try:
        run().send(None)
    except StopIteration:
        pass


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    conn = MQConnection(MQConfig(conn_str="amqp://127.0.0.1:1/"))
    fn = MQConnection.close
    close = conn.close

    async def wrapped():
        return await close()

    marked = best_of(lambda: drive(close, n))
    saved = {name: fn.__dict__.pop(name) for name in MARKER if name in fn.__dict__}
    try:
        assert not inspect.iscoroutinefunction(close) or sys.version_info >= (3, 12)
        unmarked = best_of(lambda: drive(close, n))
    finally:
        fn.__dict__.update(saved)
    assert inspect.iscoroutinefunction(close)
    wrapper = best_of(lambda: drive(wrapped, n))
    print(f"{n} calls, each awaited to completion (best of 5)")
    print(f"  marked (code object in __dict__) {marked:.3f} s")
    print(f"  unmarked                         {unmarked:.3f} s   marked/unmarked {marked / unmarked:.2f}x")
    print(f"  thin async def wrapper           {wrapper:.3f} s   wrapper/unmarked {wrapper / unmarked:.2f}x")


if __name__ == "__main__":
    main()
