"""The tool server's check of a call's arguments beside plain jsonschema, on
schemas whose checks are slow.

For each case: jsonschema alone (Draft202012Validator over an empty registry,
its check_schema first, as a first call does; in a process of its own, ended
after CAP seconds), and korvantacore._argument_checks.ArgumentChecks with its
default bound (10 s) on a running event loop, with the longest the loop went
without running a 10 ms ticker meanwhile (what a ping waits). jsonschema on
the loop holds it for all of its time.

Run: python bench/bench_mcp_argument_checks.py [CAP_SECONDS]
"""
import asyncio
import multiprocessing
import sys
import time

CAP = float(sys.argv[1]) if len(sys.argv) > 1 else 40.0


def nested(n):
    value = {}
    for _ in range(n):
        value = {"a": value}
    return value


def one_of_lists(n):
    return {"type": "object", "properties": {"body": {"oneOf": [
        {"type": "array", "items": {"type": "object", "required": ["k"],
                                    "properties": {"k": {"const": i}, "v": {"type": "string"}}}} for i in range(n)]}}}


FANOUT = {"type": "object", "properties": {"a": {"$ref": "#/$defs/S"}, "pad": {"type": "array"}}, "$defs": {
    "S": {"allOf": [{"$ref": "#/$defs/T"}, {"$ref": "#/$defs/T"}]},
    "T": {"type": "object", "properties": {"a": {"$ref": "#/$defs/S"}}}}}

CASES = {
    "uniqueItems, 3,000 distinct objects": (
        {"type": "object", "properties": {"u": {"uniqueItems": True}}}, {"u": [{"i": i, "of": [i]} for i in range(3000)]}),
    "enum of 10,000 values, 1,000 items": (
        {"type": "object", "properties": {"e": {"type": "array", "items": {"enum": list(range(10_000))}}}},
        {"e": list(range(9000, 10_000))}),
    "5,000 patternProperties, 2,000 keys": (
        {"type": "object", "patternProperties": {f"^k{i}x": {"type": "integer"} for i in range(5000)}},
        {f"k{i}": i for i in range(2000)}),
    "draft-4 enum of 3,000 objects": (
        {"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
         "properties": {"e": {"enum": [{"i": i} for i in range(3000)]}}}, {"e": {"i": 2999}}),
    "anyOf of 12,000 kinds": (
        {"type": "object", "properties": {"x": {"anyOf": [{"const": i} for i in range(12_000)]}}}, {"x": 11_999}),
    "fan-out, 10,000 padding zeros": (FANOUT, {"a": nested(24), "pad": [0] * 10_000}),
    "oneOf of 200 lists, 50 items": (one_of_lists(200), {"body": [{"k": 199, "v": "x"}] * 50}),
    "oneOf of 100 lists, 200 items": (one_of_lists(100), {"body": [{"k": 99, "v": "x"}] * 200}),
    "pattern (a|a)*$, 40 a's and b": (
        {"type": "object", "properties": {"s": {"type": "string", "pattern": "^(a|a)*$"}}}, {"s": "a" * 40 + "b"}),
    "pattern (a|a)*\\1$ (no RE2)": (
        {"type": "object", "properties": {"s": {"type": "string", "pattern": "^(a|a)*\\1$"}}}, {"s": "a" * 40 + "b"}),
}


def plain(name, conn):
    import referencing
    from jsonschema import validators
    from jsonschema.exceptions import best_match

    schema, arguments = CASES[name]
    cls = validators.validator_for(schema, default=validators.Draft202012Validator)
    started = time.perf_counter()
    try:
        cls.check_schema(schema)
        error = best_match(cls(schema, registry=referencing.Registry()).iter_errors(arguments))
        outcome = "passed" if error is None else "refused"
    except Exception as exc:
        outcome = type(exc).__name__
    conn.send((time.perf_counter() - started, outcome))


def plain_time(name):
    receive, send = multiprocessing.Pipe(duplex=False)
    proc = multiprocessing.get_context("spawn").Process(target=plain, args=(name, send))
    proc.start()
    if receive.poll(CAP):
        seconds, outcome = receive.recv()
        proc.join()
        return f"{seconds:8.2f} s {outcome:8}"
    proc.kill()
    proc.join()
    return f"  >{CAP:g} s (ended)"


async def server_time(checks, name):
    stalls = [0.0]
    done = asyncio.Event()

    async def ticker():
        last = time.perf_counter()
        while not done.is_set():
            await asyncio.sleep(0.01)
            now = time.perf_counter()
            stalls[0] = max(stalls[0], now - last - 0.01)
            last = now

    ticking = asyncio.ensure_future(ticker())
    started = time.perf_counter()
    try:
        await checks.check(name, CASES[name][1])
        outcome = "passed"
    except Exception as exc:
        outcome = "too long" if "takes too long" in str(exc) else "refused"
    seconds = time.perf_counter() - started
    done.set()
    await ticking
    return f"{seconds:8.2f} s {outcome:8} loop stalled {stalls[0] * 1000:6.1f} ms"


async def main():
    from korvantacore._argument_checks import ArgumentChecks

    checks = ArgumentChecks(10.0)
    for name, (schema, _) in CASES.items():
        checks.add(name, schema)
    await checks.check(next(iter(CASES)), {})  # the worker started
    print(f"{'case':38} {'jsonschema alone':22} tool server's check")
    for name in CASES:
        print(f"{name:38} {plain_time(name):22} {await server_time(checks, name)}", flush=True)
    await checks.close()


if __name__ == "__main__":
    asyncio.run(main())
