"""Streamed chat answers and answer clean-up beside the obvious Python ways.

- 100,000 streamed chunks from the fake language-model API (run in a process
  of its own, so the CPU figures are the client's): OpenAIHelper.chat with
  stream=True beside a requests iter_lines + json.loads loop, and the
  asynchronous stream beside an httpx aiter_lines loop.
- AIAssistantHelper._clean_code on a 1 MB fenced answer beside the same steps
  written with re.sub and str methods.

Run: python bench/bench_llm_tools.py [CHUNKS]
"""
import asyncio
import json
import multiprocessing
import re
import sys
import time
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

CHUNKS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
PER_WRITE = 1000


def serve(conn, chunks):
    from fakes.llm_api import LLMAPI, Stream, delta, sse

    line = sse(delta("tok")).encode()
    blocks = [line * PER_WRITE] * (chunks // PER_WRITE) + [line * (chunks % PER_WRITE)]
    api = LLMAPI().start()
    api._answer = lambda req: Stream(blocks)
    conn.send(api.chat_url)
    conn.recv()
    api.stop()


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    n = fn()
    return n, time.perf_counter() - wall, time.process_time() - cpu


def py_stream(url):
    import requests

    response = requests.post(url, data=json.dumps({"stream": True}), headers={"Content-Type": "application/json"},
                             timeout=60, stream=True)
    n = 0
    for raw in response.iter_lines():
        if not raw:
            continue
        text = raw.decode("utf-8").strip()
        if text.startswith("data: "):
            chunk = json.loads(text[6:])
            if "choices" in chunk and chunk["choices"][0].get("delta", {}).get("content"):
                n += 1
    response.close()
    return n


async def py_async_stream(url):
    import httpx

    n = 0
    async with httpx.AsyncClient(timeout=60) as client:
        async with client.stream("POST", url, json={"stream": True}) as response:
            async for text in response.aiter_lines():
                if not text:
                    continue
                text = text.strip()
                if text.startswith("data: "):
                    chunk = json.loads(text[6:])
                    if "choices" in chunk and chunk["choices"][0].get("delta", {}).get("content"):
                        n += 1
    return n


async def kvt_async_stream(helper, url):
    stream = await helper.chat_async([], "m", "k", stream=True, api_url=url)
    n = 0
    async for _ in stream:
        n += 1
    return n


FENCE = re.compile("```(?:[^\n]*)\n(.*?)```", re.DOTALL)


def py_clean(code):
    code = FENCE.sub(r"\1", code)
    if "```" in code:
        start, end = code.find("```"), code.rfind("```")
        if end > start + 3:
            code = code[start + 3:end]
    if " = " not in code:
        code = "df = " + code
    if "np." in code:
        code = "import numpy as np\n" + code
    if code.lower().startswith("python"):
        code = code[6:]
    if code.lower().startswith("sql"):
        code = code[3:]
    return code.replace('"', "'")


def best(fn, rounds=3):
    """The run with the least CPU of `rounds` (the machine may be shared)."""
    return min((timed(fn) for _ in range(rounds)), key=lambda r: r[2])


def report(name, kvt, py):
    (n1, w1, c1), (n2, w2, c2) = kvt, py
    assert n1 == n2, (n1, n2)
    print(f"{name}: korvantacore {n1 / w1:,.0f} chunks/s, CPU {c1:.2f} s | Python {n2 / w2:,.0f} chunks/s, "
          f"CPU {c2:.2f} s | CPU ratio {c2 / c1:.2f}x")


def main():
    import logging

    logging.disable(logging.CRITICAL)
    import httpx

    from korvantacore.llm_tools import AIAssistantHelper, OpenAIHelper

    # Both sides open a client per call; the first one also pays for loading
    # the library and the certificate store, which is kept out of the figures.
    asyncio.run(httpx.AsyncClient().aclose())

    parent, child = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(child, CHUNKS), daemon=True)
    server.start()
    url = parent.recv()
    try:
        kvt = best(lambda: sum(1 for _ in OpenAIHelper.chat([], "m", "k", stream=True, api_url=url)))
        report(f"stream, {CHUNKS:,} chunks", kvt, best(lambda: py_stream(url)))
        kvt = best(lambda: asyncio.run(kvt_async_stream(OpenAIHelper, url)))
        report(f"async stream, {CHUNKS:,} chunks", kvt, best(lambda: asyncio.run(py_async_stream(url))))
    finally:
        parent.send("stop")
        server.join(5)

    answer = "```python\n" + "df = df[df[\"a\"] > np.log(2)]\n" * 37_000 + "```"
    assert AIAssistantHelper._clean_code(answer, "python") == py_clean(answer)
    w1 = min(timeit.repeat(lambda: AIAssistantHelper._clean_code(answer, "python"), number=5, repeat=5)) / 5
    w2 = min(timeit.repeat(lambda: py_clean(answer), number=5, repeat=5)) / 5
    print(f"_clean_code, {len(answer) / 1e6:.1f} MB answer: korvantacore {w1 * 1e3:.1f} ms | "
          f"re.sub {w2 * 1e3:.1f} ms | ratio {w2 / w1:.2f}x")


if __name__ == "__main__":
    main()
