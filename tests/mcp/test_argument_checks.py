"""A call's argument check in its worker process: a pattern searched by RE2
finds what Python's re (jsonschema's) finds, the values uniqueItems and enum
hold equal are those jsonschema's own comparison holds equal, and a worker
that stops answering is replaced."""
import asyncio
import os
import re
import select
import signal
import subprocess
import sys
import time
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jsonschema._utils import equal

from korvantacore import _argument_checks as checks
from korvantacore._argument_checks import ArgumentChecks, too_long_text
from processes import ended

pytest.importorskip("re2")

SETTINGS = settings(max_examples=600, deadline=None, derandomize=bool(os.environ.get("CI")),
                    suppress_health_check=[HealthCheck.too_slow])

ATOMS = ["a", "b", "A", "1", " ", "\\n", ".", "[ab]", "[^a]", "[a-c1]", "\\d", "\\D", "\\w", "\\W", "\\s", "\\S",
         "\\b", "\\B", "^", "$", "\\A", "\\Z", "\\.", "\\x41", "\\t", "[\\d_]", "[[:alpha:]]", "\\1", "(?=a)",
         "é", "\\u00e9", "[é-ü]"]


def patterns():
    atom = st.sampled_from(ATOMS)
    quantified = st.tuples(atom, st.sampled_from(["", "", "*", "+", "?", "*?", "{1,2}", "{,2}", "{2}"])).map("".join)

    def grow(inner):
        seq = st.lists(inner, min_size=1, max_size=4).map("".join)
        return st.one_of(seq, seq.map(lambda p: f"({p})"), seq.map(lambda p: f"(?:{p})*"),
                         st.tuples(seq, seq).map("|".join))

    body = st.recursive(quantified, grow, max_leaves=5)
    return st.tuples(st.sampled_from(["", "", "(?i)", "(?m)", "(?s)"]), body).map("".join)


TEXTS = st.text(alphabet="aAb1 _.\n\t\x0b\x1c\u00e9\u0660\u212a\u017f\ud800", max_size=5)


@SETTINGS
@given(pattern=patterns(), text=TEXTS)
def test_a_pattern_finds_what_python_re_finds(pattern, text):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # "[[:alpha:]]" is a nested set to re
            expected = re.search(pattern, text) is not None
    except re.error:
        return  # the schema's own check refuses such a pattern
    assert (checks._search(pattern, text) is not None) == expected


def compiled(pattern):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            re.compile(pattern)
    except re.error:
        return False
    return True


@settings(SETTINGS, max_examples=200)
@given(patterns=st.lists(patterns().filter(compiled), min_size=1, max_size=6), names=st.lists(TEXTS, max_size=6))
def test_the_patterns_of_pattern_properties_find_what_python_re_finds(patterns, names):
    """Searched for all patterns at once, as "patternProperties" is."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        expected = [[n for n in names if re.search(p, n)] for p in patterns]
    assert checks._PatternSet(patterns).names_by_pattern(names) == expected


@pytest.mark.parametrize("pattern, text", [
    ("a$", "a\n"), ("^\\d$", "\u0660"), ("\\s", "\x0b"), ("\\s", "\x1c"), ("\\w", "\u00e9"), ("\\bx", "\u00e9x"),
    ("^\\B$", ""), ("(?i)k", "\u212a"), ("[[:alpha:]]", ":"), ("a{,2}b", "ab"), ("a.c", "a\ud800c"),
])
def test_where_re2_reads_a_pattern_apart(pattern, text):
    """Texts and patterns that Python's re and RE2 read apart: the search
    finds what re finds."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        expected = re.search(pattern, text) is not None
    assert (checks._search(pattern, text) is not None) == expected


@pytest.mark.parametrize("pattern, text", [
    ("^(a|a)*$", "a" * 60 + "b"),       # backtracks for as long as the text is long
    ("^(a+)+$", "a" * 60 + "!"),
    ("^[a-z0-9]+(-[a-z0-9]+)*$", "a-" * 40 + "!"),
])
def test_a_pattern_that_backtracks_is_read_by_re2(pattern, text):
    assert checks._re2_pattern(pattern) is not None
    assert checks._search(pattern, text) is None


# Short patterns whose automata meet many states: each search of the text
# grows what its compiled pattern holds to megabytes.
# The child's own peak (VmHWM of its image: ru_maxrss would keep the peak of
# the process it was started from, which a busy test worker makes large).
MANY_STATES_CHILD = """
import random
from korvantacore import _argument_checks as checks
rng = random.Random(1)
text = "".join(rng.choice("ab") for _ in range(100_000))
for i in range(200):
    assert checks._search(f"[ab]*a[ab]{{20}}c{i}", text) is None
peak = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(int(peak.split()[1]) >> 10)
"""


def test_the_kept_patterns_hold_a_bounded_memory():
    done = subprocess.run([sys.executable, "-c", MANY_STATES_CHILD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) < 400, f"{done.stdout.strip()} MB"


def json_values():
    scalars = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.sampled_from([0.0, 1.0, -1.0, 0.5, 2 ** 70]),
                        st.integers(2 ** 63, 2 ** 63 + 1), st.floats(allow_nan=True, width=64), st.sampled_from(["", "a", "1"]))
    return st.recursive(scalars, lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.dictionaries(st.sampled_from(["a", "b", "1"]), inner, max_size=3)),
        max_leaves=8)


@SETTINGS
@given(one=json_values(), two=json_values())
def test_values_held_equal_are_those_jsonschema_holds_equal(one, two):
    assert (checks._key(one) == checks._key(two)) == equal(one, two)
    assert checks._key(one) == checks._key(one) or not equal(one, one)


@pytest.mark.parametrize("one, two, same", [
    (1, 1.0, True), (True, 1, False), (False, 0, False), ([1, True], [1.0, True], True),
    ({"a": 1, "b": [0]}, {"b": [0.0], "a": 1}, True), (None, False, False), ("1", 1, False),
    (2 ** 64, float(2 ** 64), True), (2 ** 64 + 1, float(2 ** 64), False),
])
def test_values_held_equal(one, two, same):
    assert (checks._key(one) == checks._key(two)) is same is equal(one, two)


POSITIVE = {"type": "object", "properties": {"n": {"type": "integer", "minimum": 0}}}


async def refusal(checks, name, arguments):
    try:
        await asyncio.wait_for(checks.check(name, arguments), 60)
    except asyncio.TimeoutError:
        raise
    except Exception as exc:
        return str(exc)
    return None


def test_a_worker_that_stops_answering_is_ended_and_replaced():
    """A worker held in one step (here: stopped) is ended once the bound and
    a moment more are up; the next call has a new one, as has a call after
    the worker ended by itself."""
    async def run():
        checks = ArgumentChecks(1.0)
        checks.add("positive", POSITIVE)
        assert await refusal(checks, "positive", {"n": 1}) is None
        [first] = checks._idle
        os.kill(first.process.pid, signal.SIGSTOP)
        assert await refusal(checks, "positive", {"n": 1}) == too_long_text(1.0)
        assert first.process.returncode is not None and checks._idle == []
        assert await refusal(checks, "positive", {"n": -1}) == "Input validation error: -1 is less than the minimum of 0"
        [second] = checks._idle
        second.process.kill()
        await second.process.wait()
        assert await refusal(checks, "positive", {"n": 2}) is None
        [third] = checks._idle
        assert third is not second
        await checks.close()
        assert third.process.returncode is not None

    asyncio.run(run())


def test_calls_are_checked_side_by_side():
    """A call whose check runs for ever holds one worker: the calls beside it
    are checked by another meanwhile; given up, its worker is ended."""
    async def run():
        checks = ArgumentChecks(600.0, most_workers=2)
        checks.add("backtracking", {"type": "object", "properties": {"s": {"pattern": "^(a|a)*\\1$"}}})
        checks.add("positive", POSITIVE)
        slow = asyncio.ensure_future(checks.check("backtracking", {"s": "a" * 40 + "b"}))
        answers = [await refusal(checks, "positive", {"n": n}) for n in (1, -1, 2)]
        assert answers == [None, "Input validation error: -1 is less than the minimum of 0", None]
        assert not slow.done() and len(checks._all) == 2
        slow.cancel()
        with pytest.raises(asyncio.CancelledError):
            await slow
        assert len(checks._all) == 1
        await checks.close()

    asyncio.run(run())


_HOLD_TWO_WORKERS = """
import asyncio, sys
from korvantacore._argument_checks import ArgumentChecks

async def main():
    checks = ArgumentChecks(600.0, most_workers=2)
    checks.add("backtracking", {"type": "object", "properties": {"s": {"pattern": "^(a|a)*\\\\1$"}}})
    checks.add("positive", {"type": "object", "properties": {"n": {"minimum": 0}}})
    slow = asyncio.ensure_future(checks.check("backtracking", {"s": "a" * 40 + "b"}))
    while not checks._all:
        await asyncio.sleep(0.02)
    await checks.check("positive", {"n": 1})  # a second worker, idle after
    await asyncio.sleep(0.5)  # the busy one is inside the pattern's search
    print("workers", *(w.process.pid for w in checks._all), flush=True)
    await slow

asyncio.run(main())
"""


def test_the_workers_end_with_the_server_however_it_ends():
    """A server killed outright (SIGKILL) leaves no worker: neither an idle one nor one held in one step of a
    check (a pattern that backtracks, whose own bound is far off)."""
    script = subprocess.Popen([sys.executable, "-c", _HOLD_TWO_WORKERS], stdout=subprocess.PIPE, text=True)
    workers = []
    try:
        ready, _, _ = select.select([script.stdout], [], [], 120)
        line = script.stdout.readline() if ready else "(nothing within 120 s)"
        assert line.startswith("workers "), line
        workers = [int(pid) for pid in line.split()[1:]]
        assert len(workers) == 2 and not any(map(ended, workers))
        script.kill()
        script.wait(timeout=30)
        deadline = time.monotonic() + 30
        while not all(map(ended, workers)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(map(ended, workers))
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        script.stdout.close()
        for pid in workers:
            if not ended(pid):
                os.kill(pid, signal.SIGKILL)


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


# each member's schema applied twice to the member's own member: 2^depth checks, stopped by the bound
# between two steps, after the values of a long "enum" and a set of patterns are read
KEEPING = {"type": "object", "patternProperties": {f"^p{i}_[a-z]+$": {"type": "integer"} for i in range(300)},
           "properties": {"e": {"enum": list(range(20_000))}, "a": {"$ref": "#/$defs/S"}}, "$defs": {
               "S": {"allOf": [{"$ref": "#/$defs/T"}, {"$ref": "#/$defs/T"}]},
               "T": {"type": "object", "properties": {"a": {"$ref": "#/$defs/S"}}}}}


def test_a_workers_memory_stays_flat_over_timed_out_calls():
    """What a check keeps for a schema goes with it when a call passes its
    bound; the worker stays the same process all the while."""
    deep = {}
    for _ in range(40):
        deep = {"a": deep}

    async def run():
        checks = ArgumentChecks(30.0, most_workers=1)
        checks.add("keeping", KEEPING)
        assert await refusal(checks, "keeping", {"e": 1}) is None  # the schema's own check, once
        checks.seconds = 0.15
        arguments = {"p1_x": 1, "e": 19_999, "a": deep}
        for _ in range(10):
            assert await refusal(checks, "keeping", arguments) == too_long_text(0.15)
        [worker] = checks._all
        before = resident_bytes(worker.process.pid)
        # what a check kept (the enum's values, the pattern set) is megabytes: 90 kept would pass the limit
        for _ in range(90):
            assert await refusal(checks, "keeping", arguments) == too_long_text(0.15)
        assert checks._all == {worker}
        grown = resident_bytes(worker.process.pid) - before
        await checks.close()
        return grown

    assert asyncio.run(run()) < 64 << 20


def test_a_worker_out_of_memory_is_replaced(monkeypatch):
    """A check that runs out of the memory a worker may have refuses its
    call; that worker ends, and the next call has a new one."""
    import resource

    start = asyncio.create_subprocess_exec

    def small(*args, **kwargs):  # workers that may have little memory
        return start(*args, **kwargs, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_AS, (400 << 20, resource.getrlimit(resource.RLIMIT_AS)[1])))

    monkeypatch.setattr(asyncio, "create_subprocess_exec", small)

    async def run():
        checks = ArgumentChecks(60.0, most_workers=1)
        checks.add("positive", POSITIVE)
        checks.add("greedy", {"type": "object", "properties": {"e": {"enum": list(range(3_000_000))}}})
        assert await refusal(checks, "positive", {"n": 1}) is None
        [first] = checks._idle
        assert await refusal(checks, "greedy", {"e": 1}) == (
            "Input validation error: checking these arguments against the tool's input schema takes more memory "
            "than a check may have; the call is not made")
        assert first.process.returncode is not None and checks._idle == []
        assert await refusal(checks, "positive", {"n": -1}) == "Input validation error: -1 is less than the minimum of 0"
        [second] = checks._idle
        assert second is not first
        await checks.close()

    asyncio.run(run())
