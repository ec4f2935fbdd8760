"""The C++ coroutines of the model server seen from Python: protocol, values, errors, time-outs,
cancellation and many at once."""
import asyncio
import collections.abc
import time

import pytest

from korvantacore.inference_daemon import ModelServer
from serving_support import make_request

CACHED = {"input_tokens_per_sec": 1.0, "output_tokens_per_sec": None, "avg_time_to_first_token_sec": None,
          "avg_latency_sec": None}


@pytest.fixture
def cached():
    ModelServer._gateway_cached_stats["m"] = CACHED
    ModelServer._gateway_last_stats_check["m"] = time.time()


def test_protocol(cached):
    coro = ModelServer.gateway_stats("m")
    assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
    assert coro.__qualname__ == "ModelServer.gateway_stats" and "gateway_stats" in repr(coro)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value is CACHED
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    coro = ModelServer.gateway_stats("m")
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    coro = ModelServer.gateway_stats("m")
    coro.close()
    coro.close()
    with pytest.raises(RuntimeError):
        next(coro.__await__())


def test_awaited_from_python_and_gathered(cached):
    async def go():
        inner = await ModelServer.gateway_stats("m")
        many = await asyncio.gather(*[ModelServer.gateway_stats("m") for _ in range(1000)])
        tasks = [asyncio.ensure_future(ModelServer.gateway_stats("m")) for _ in range(3)]
        return inner, many, [await t for t in tasks]

    inner, many, tasks = asyncio.run(go())
    assert inner is CACHED and len(many) == 1000 and all(m is CACHED for m in many) and tasks == [CACHED] * 3


def test_errors_time_outs_and_cancellation(upstream):
    ModelServer._proxy_mode = True
    meta = {"model_prefix": "llm", "model_name": "m1"}

    async def go():
        with pytest.raises(KeyError):
            await ModelServer.serve(make_request(), {"model_prefix": "llm"}, proxy_base_url=upstream)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ModelServer.serve(make_request("/llm/m1/slow/60"), meta, proxy_base_url=upstream),
                                   0.2)
        task = asyncio.ensure_future(ModelServer.serve(make_request("/llm/m1/slow/60"), meta, proxy_base_url=upstream))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return await ModelServer.serve(make_request("/llm/m1/echo"), meta, proxy_base_url=upstream)

    start = time.time()
    assert asyncio.run(go()).status_code == 200
    assert time.time() - start < 30  # far less than the slow replies take
