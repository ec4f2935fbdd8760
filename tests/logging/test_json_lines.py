import asyncio
import datetime
import json
import logging
import re
import sys
import threading

import pytest
from opentelemetry import trace
from opentelemetry.trace import NonRecordingSpan, SpanContext, TraceFlags

from korvantacore import trace_hub
from korvantacore.trace_hub import JsonFormatter, RequestContext


def make_record(msg="hello %s", args=("world",), exc_info=None, name="korvanta.core.sdk"):
    return logging.LogRecord(name, logging.INFO, __file__, 1, msg, args, exc_info)


@pytest.fixture
def host(monkeypatch):
    """Sets the three module flags as loading would on an app or model host."""

    def set_(app=True, tracing=False, sampling=False):
        monkeypatch.setattr(trace_hub, "running_on_apphost_or_modelhost", app)
        monkeypatch.setattr(trace_hub, "tracing_enabled", tracing)
        monkeypatch.setattr(trace_hub, "tracing_sampling_enabled", sampling)

    return set_


def active_span(trace_id=1, span_id=2, sampled=True):
    ctx = SpanContext(trace_id=trace_id, span_id=span_id, is_remote=False,
                      trace_flags=TraceFlags(TraceFlags.SAMPLED if sampled else TraceFlags.DEFAULT))
    return trace.use_span(NonRecordingSpan(ctx))


def fmt(record=None):
    text = JsonFormatter().format(record or make_record())
    assert "\n" not in text
    return text, json.loads(text)


def test_is_a_logging_formatter():
    assert issubclass(JsonFormatter, logging.Formatter)
    assert "format" in JsonFormatter.__dict__ and "__init__" not in JsonFormatter.__dict__


def test_plain_process_writes_four_members(host, capsys):
    host(app=False, tracing=True, sampling=True)
    token = RequestContext.request_id.set("r1")
    try:
        with active_span():
            text, line = fmt()
    finally:
        RequestContext.request_id.reset(token)
    assert list(line) == ["time", "level", "name", "message"]
    assert line["level"] == "INFO" and line["name"] == "korvanta.core.sdk" and line["message"] == "hello world"
    assert text.startswith('{"time": "') and ', "level": "INFO", ' in text
    assert capsys.readouterr().out == ""


def test_time_is_the_utc_moment_of_formatting():
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    _, line = fmt(make_record())
    after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", line["time"])
    assert before <= datetime.datetime.strptime(line["time"], "%Y-%m-%dT%H:%M:%S.%fZ") <= after


def test_exception_text_follows_the_message():
    try:
        raise KeyError("lost")
    except KeyError:
        record = make_record("failed %d", (3,), exc_info=sys.exc_info())
    _, line = fmt(record)
    head, tb = line["message"].split("\n", 1)
    assert head == "failed 3"
    assert tb.startswith("Traceback (most recent call last):") and tb.endswith("KeyError: 'lost'")


@pytest.mark.parametrize(
    "message",
    ["é and ü", "two\nlines\r\tand \b\f", 'quote " back \\ slash /', "\x00\x1f\x7f", "emoji 😀 \ud800", "日本"],
)
def test_strings_are_escaped_as_json_dumps_does(message):
    text, line = fmt(make_record(message, ()))
    assert line["message"] == message
    assert text == json.dumps(line)
    assert text.isascii()


@pytest.mark.parametrize(
    "username, request_id, members",
    [("", "r1", ["request_id"]), (None, None, []), ("ann", "r2", ["username", "request_id"])],
)
def test_request_context_on_app_host(host, capsys, username, request_id, members):
    host()
    tokens = [RequestContext.current_username.set(username), RequestContext.request_id.set(request_id)]
    try:
        _, line = fmt()
    finally:
        RequestContext.current_username.reset(tokens[0])
        RequestContext.request_id.reset(tokens[1])
    assert list(line)[4:] == members
    assert capsys.readouterr().out == ""


def test_each_thread_and_task_sees_its_own_context(host):
    host()
    barrier = threading.Barrier(2)
    lines = {}

    def serve(user):
        RequestContext.current_username.set(user)
        RequestContext.request_id.set("req-" + user)
        barrier.wait()
        lines[user] = fmt()[1]

    threads = [threading.Thread(target=serve, args=(u,)) for u in ("t1", "t2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    async def handle(user, started, other_started):
        RequestContext.current_username.set(user)
        RequestContext.request_id.set("req-" + user)
        started.set()
        await other_started.wait()
        lines[user] = fmt()[1]

    async def main():
        a, b = asyncio.Event(), asyncio.Event()
        await asyncio.gather(handle("a1", a, b), handle("a2", b, a))

    asyncio.run(main())
    for user in ("t1", "t2", "a1", "a2"):
        assert (lines[user]["username"], lines[user]["request_id"]) == (user, "req-" + user)
    assert RequestContext.current_username.get() is None


@pytest.mark.parametrize(
    "sampling, sampled, expected",
    [(False, True, None), (True, True, True), (True, False, False)],
)
def test_trace_members_on_model_host(host, sampling, sampled, expected):
    host(tracing=True, sampling=sampling)
    with active_span(trace_id=1, span_id=0xABC, sampled=sampled):
        text, line = fmt()
    assert line["trace_id"] == "0" * 31 + "1"
    assert line["span_id"] == "0000000000000abc"
    assert line.get("trace_sampled") is expected
    assert list(line)[4:6] == ["trace_id", "span_id"]
    if expected is not None:
        assert text.endswith(f'"trace_sampled": {json.dumps(expected)}}}')


def test_no_active_span_adds_nothing(host, capsys):
    host(tracing=True, sampling=True)
    _, line = fmt()
    assert list(line) == ["time", "level", "name", "message"]
    assert capsys.readouterr().out == ""


class Broken:
    def get(self):
        raise RuntimeError("context gone")


def test_failed_steps_are_reported_and_the_line_still_written(host, monkeypatch, capsys):
    host(tracing=True)
    monkeypatch.setattr(RequestContext, "request_id", Broken())

    def no_span():
        raise RuntimeError("tracer gone")

    monkeypatch.setattr(trace, "get_current_span", no_span)
    token = RequestContext.current_username.set("ann")
    try:
        _, line = fmt()
    finally:
        RequestContext.current_username.reset(token)
    assert list(line)[4:] == ["username"]
    assert capsys.readouterr().out.splitlines() == [
        "ERROR: Could not add username, request id to logs. context gone",
        "ERROR: Could not add tracing info to logs. tracer gone",
    ]


def test_record_errors_reach_the_handler():
    with pytest.raises(TypeError):
        JsonFormatter().format(make_record("%d", ("x",)))


# ------------------------------------------------ flags computed at load


@pytest.mark.parametrize(
    "env, flags",
    [
        ({}, [False, False, False]),
        ({"KVT_APP_ID": ""}, [True, False, False]),
        ({"KVT_MODEL_DEPLOYMENT_KEY": "m"}, [True, False, False]),
        ({"OTEL_SERVICE_NAME": "svc"}, [False, True, False]),
        ({"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": "0.5"}, [False, True, True]),
        ({"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": "1"}, [False, True, False]),
        ({"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": " 0 "}, [False, True, True]),
        ({"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": "NaN"}, [False, True, False]),
        ({"OTEL_SERVICE_NAME": "svc", "OTEL_TRACES_SAMPLER_ARG": "-Infinity"}, [False, True, True]),
        ({"OTEL_TRACES_SAMPLER_ARG": "junk"}, [False, False, False]),
    ],
)
def test_flags_from_environment(run_py, env, flags):
    code = """
    from korvantacore import trace_hub as th
    print(th.running_on_apphost_or_modelhost, th.tracing_enabled, th.tracing_sampling_enabled)
    """
    base = {"KVT_APP_ID": None, "KVT_MODEL_DEPLOYMENT_KEY": None, "OTEL_SERVICE_NAME": None,
            "OTEL_TRACES_SAMPLER_ARG": None}
    r = run_py(code, env={**base, **env})
    assert r.rc == 0 and r.err == "", r.err
    assert r.out.split() == [str(f) for f in flags]


def test_tracing_without_opentelemetry(run_py):
    code = """
    import sys
    sys.modules["opentelemetry"] = None
    import logging
    from korvantacore import trace_hub as th
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(th.JsonFormatter())
    log = logging.getLogger("probe")
    log.addHandler(handler)
    log.propagate = False
    log.warning("one")
    log.warning("two")
    """
    r = run_py(code, env={"KVT_APP_ID": "app", "OTEL_SERVICE_NAME": "svc"})
    assert r.rc == 0, r.err
    out = r.out.splitlines()
    assert len(out) == 2 and all(line.startswith("ERROR: Could not add tracing info to logs. ") for line in out)
    assert [json.loads(line)["message"] for line in r.err.splitlines()] == ["one", "two"]
