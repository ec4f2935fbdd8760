"""Model serving beside the obvious alternatives, in one run:

- the proxy: uvicorn + Starlette awaiting ModelServer.serve beside httpx straight to the upstream,
  for a stream of 10,000 SSE chunks of 1 KiB (first chunk, total, the proxy loop's worst lag)
  and for 200 concurrent 1 KiB requests;
- OutputBuffer: 4 threads x 250,000 add_line beside deque(maxlen) + Lock;
- the gateway metrics parse of a 50,000-line page beside a `re` loop.

Run: python bench/bench_serving.py
"""
import asyncio
import collections
import contextlib
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import uvicorn
from starlette.applications import Starlette
from starlette.routing import Route

from korvantacore.inference_daemon import ModelServer, OutputBuffer, _parse_gateway_metrics

UPSTREAM = Path(__file__).resolve().parents[1] / "tests" / "fakes" / "llm_upstream.py"
META = {"model_prefix": "llm", "model_name": "m1"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(port)


class Lag:
    """The proxy loop's worst lateness of a 5 ms ticker."""

    def __init__(self):
        self.worst = 0.0

    async def tick(self):
        while True:
            t = time.perf_counter()
            await asyncio.sleep(0.005)
            self.worst = max(self.worst, time.perf_counter() - t - 0.005)


def proxy_app(upstream, lag):
    async def endpoint(request):
        body = await request.body()
        payload = None
        if body:
            import json
            payload = json.loads(body)
        return await ModelServer.serve(request, META, payload, proxy_base_url=upstream)

    @contextlib.asynccontextmanager
    async def lifespan(app):
        ticker = asyncio.get_running_loop().create_task(lag.tick())
        yield
        ticker.cancel()

    return Starlette(routes=[Route("/llm/m1/{rest:path}", endpoint, methods=["GET", "POST"])], lifespan=lifespan)


async def stream(url):
    async with httpx.AsyncClient(timeout=60) as client:
        start = time.perf_counter()
        first, size = None, 0
        async with client.stream("GET", url, headers={"accept": "text/event-stream"}) as reply:
            async for chunk in reply.aiter_raw():
                if first is None:
                    first = time.perf_counter() - start
                size += len(chunk)
        return first, time.perf_counter() - start, size


async def concurrent(url, n=200):
    body = {"text": "x" * 1000}
    limits = httpx.Limits(max_connections=n)
    async with httpx.AsyncClient(timeout=60, limits=limits) as client:
        start = time.perf_counter()
        replies = await asyncio.gather(*[client.post(url, json=body) for _ in range(n)])
        assert all(r.status_code == 200 for r in replies)
        return time.perf_counter() - start


def bench_proxy():
    up_port, proxy_port = free_port(), free_port()
    upstream = subprocess.Popen([sys.executable, str(UPSTREAM), "--port", str(up_port)], stdout=subprocess.DEVNULL)
    try:
        run_proxy(up_port, proxy_port)
    finally:
        upstream.terminate()
        upstream.wait(10)


def run_proxy(up_port, proxy_port):
    wait_port(up_port)
    up = f"http://127.0.0.1:{up_port}"
    ModelServer._proxy_mode = True
    lag = Lag()
    server = uvicorn.Server(uvicorn.Config(proxy_app(up, lag), host="127.0.0.1", port=proxy_port, log_level="warning"))
    threading.Thread(target=server.run, daemon=True).start()
    wait_port(proxy_port)
    proxy = f"http://127.0.0.1:{proxy_port}/llm/m1"
    try:
        asyncio.run(stream(f"{up}/sse/10"))  # warm-up
        asyncio.run(stream(f"{proxy}/sse/10"))
        d_first, d_total, d_size = asyncio.run(stream(f"{up}/sse/10000"))
        lag.worst = 0.0
        p_first, p_total, p_size = asyncio.run(stream(f"{proxy}/sse/10000"))
        stream_lag = lag.worst
        print(f"SSE 10,000 x 1 KiB  direct: first {d_first * 1e3:7.2f} ms, total {d_total:6.3f} s ({d_size} B)")
        print(f"                    proxy : first {p_first * 1e3:7.2f} ms, total {p_total:6.3f} s ({p_size} B), "
              f"worst loop lag {stream_lag * 1e3:.1f} ms")
        print(f"                    proxy/direct total: {p_total / d_total:.2f}x")
        d_conc = asyncio.run(concurrent(f"{up}/echo"))
        lag.worst = 0.0
        p_conc = asyncio.run(concurrent(f"{proxy}/echo"))
        print(f"200 concurrent 1 KiB direct: {d_conc:6.3f} s; proxy: {p_conc:6.3f} s "
              f"(proxy/direct {p_conc / d_conc:.2f}x, worst loop lag {lag.worst * 1e3:.1f} ms)")
    finally:
        server.should_exit = True


def bench_output_buffer(threads=4, adds=250_000):
    def run(add):
        workers = [threading.Thread(target=lambda: [add("line %d" % i) for i in range(adds)]) for _ in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - start

    buf = OutputBuffer(1000)
    ours = run(buf.add_line)
    lines, lock = collections.deque(maxlen=1000), threading.Lock()

    def add(line):
        with lock:
            lines.append(line)

    twin = run(add)
    print(f"OutputBuffer {threads} x {adds:,} adds: {ours:6.3f} s; deque(maxlen)+Lock: {twin:6.3f} s "
          f"(ratio {twin / ours:.2f}x)")


def bench_metrics(lines=50_000):
    names = ["korvanta_llm_model_input_tokens_per_second", "korvanta_llm_model_output_tokens_per_second",
             "korvanta_llm_model_avg_time_to_first_token_seconds", "korvanta_llm_model_avg_latency_seconds",
             "litellm_requests_total"]
    rows = []
    for i in range(lines):
        if i % 10 == 0:
            rows.append(f"# HELP {names[i % 5]} figure")
        rows.append(f'{names[i % 5]}{{model="m{i % 50}"}} {i * 0.37:.4f}')
    text = "\n".join(rows)
    pattern = re.compile(r'(\w+){.*?model="([^"]+)"}.*?\s+([\d\.]+)')
    keys = dict(zip(names[:4], ["input_tokens_per_sec", "output_tokens_per_sec", "avg_time_to_first_token_sec",
                                "avg_latency_sec"]))

    def with_re(model):
        result = dict.fromkeys(keys.values())
        for line in text.strip().split("\n"):
            if line.startswith("#"):
                continue
            m = pattern.match(line)
            if m and m.group(2) == model and m.group(1) in keys:
                result[keys[m.group(1)]] = round(float(m.group(3)), 3)
        return result

    assert _parse_gateway_metrics(text, "m7") == with_re("m7")
    best = {}
    for name, fn in (("ours", lambda: _parse_gateway_metrics(text, "m7")), ("re", lambda: with_re("m7"))):
        times = []
        for _ in range(5):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        best[name] = min(times)
    print(f"metrics parse {len(rows):,} lines: {best['ours'] * 1e3:7.2f} ms; re loop: {best['re'] * 1e3:7.2f} ms "
          f"(ratio {best['re'] / best['ours']:.1f}x)")


if __name__ == "__main__":
    bench_metrics()
    bench_output_buffer()
    bench_proxy()
