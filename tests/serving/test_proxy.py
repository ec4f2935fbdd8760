"""The reverse proxy: upstream paths, stream decision, forwarded headers, and `serve` against the
fake upstream (proxy mode, and the local test server as a child in normal mode)."""
import asyncio
import gc
import json
import os

import httpx
import pytest
from starlette.responses import Response, StreamingResponse

from korvantacore.inference_daemon import ModelServer
from log_capture import collect_logs
from serving_support import UPSTREAM, free_port, make_request

LOGGER = "korvanta.core.inference_daemon"
META = {"model_prefix": "llm", "model_name": "m1", "model_version": 3}


def run(coro):
    return asyncio.run(coro)


async def read_body(response):
    if isinstance(response, StreamingResponse):
        return b"".join([chunk async for chunk in response.body_iterator])
    return response.body


@pytest.mark.parametrize("version, path, expected", [
    (3, "/llm/m1/v3/v1/chat/completions", "/v1/chat/completions"),
    (3, "/llm/m1/v3", ""),
    (3, "/llm/m1/v31/x", "/v31/x"),
    ("3", "/llm/m1/v2/x", "/v2/x"),
    (3, "/llm/m1/prod/x", "/x"),
    (None, "/llm/m1/prod/v1/models", "/v1/models"),
    ("?", "/llm/m1/production/x", "/x"),
    (None, "/llm/m1/staging/x", "/x"),
    ("", "/llm/m1/latest/x", "/x"),
    (None, "/llm/m1/prod", "/prod"),
    (None, "/llm/m1/x/y", "/x/y"),
    (None, "/llm/m1", "/llm/m1"),
    (None, "/other/path", "/other/path"),
])
def test_upstream_path(version, path, expected):
    meta = {"model_prefix": "llm", "model_name": "m1"}
    if version is not None:
        meta["model_version"] = version
    assert ModelServer.extract_upstream_path(http_request=make_request(path, query="a=1"), model_meta=meta, x=1) == expected


def test_upstream_path_errors():
    with pytest.raises(KeyError, match="model_name"):
        ModelServer.extract_upstream_path(make_request(), {"model_prefix": "llm"})
    with pytest.raises(TypeError, match="model_meta"):
        ModelServer.extract_upstream_path(make_request(), None)


@pytest.mark.parametrize("payload, query, accept, expected", [
    ({"stream": True}, "", "", True),
    ({"stream": "TRUE"}, "", "", True),
    ({"stream": "yes"}, "", "", False),
    ({"stream": 1}, "", "", False),
    ({}, "stream=YES", "", True),
    (None, "stream=1", "", True),
    (None, "stream=on", "", False),
    ({"stream": False}, "stream=true", "", True),
    (None, "", "application/json, text/event-stream", True),
    (None, "", "TEXT/EVENT-STREAM", False),
])
def test_stream_decision(payload, query, accept, expected):
    headers = [("accept", accept)] if accept else []
    assert ModelServer.is_streaming_request(http_request=make_request(query=query, headers=headers),
                                            payload_dict=payload) is expected


def test_forward_headers():
    request = make_request(headers=[("Host", "h"), ("Content-Length", "3"), ("Authorization", "Bearer t"),
                                    ("X-Request-Id", "r"), ("Accept", "a/b"), ("Content-Type", "c/d"),
                                    ("Connection", "close")])
    assert ModelServer.build_forward_headers(request) == {"accept": "a/b", "content-type": "c/d"}


@pytest.fixture
def proxy():
    ModelServer._proxy_mode = True


def test_proxy_request_shaping(upstream, proxy):
    ModelServer._overwrite_gateway_requester = True
    payload = {"model": "m", "temperature": 0.9, "user": "client", "metadata": {"trace": "t1"}}
    request = make_request("/llm/m1/v3/echo", query="a=1&a=2&b=3",
                           headers=[("authorization", "Bearer incoming"), ("x-kvt-path", "p"), ("accept", "*/*"),
                                    ("content-encoding", "gzip")])
    meta = dict(META, parameters={"temperature": 0.1, "user": "model-default"})
    requester = {"username": "ann", "admin": True}
    response = run(ModelServer.serve(request, meta, payload, requester, 5, upstream + "//", "tok"))
    assert isinstance(response, Response) and response.status_code == 200
    echo = json.loads(response.body)
    assert (echo["method"], echo["path"], echo["query"]) == ("POST", "/echo", {"a": "2", "b": "3"})
    assert echo["headers"]["authorization"] == "Bearer tok"
    assert "x-kvt-path" not in echo["headers"] and "content-encoding" not in echo["headers"]
    assert echo["json"] == {"model": "m", "temperature": 0.1, "user": "ann",
                            "metadata": {"trace": "t1", "requester": requester}}
    assert payload["metadata"]["requester"] is requester
    # reply headers: upstream ones less hop-by-hop and length
    assert response.headers["x-upstream"] == "fake" and "connection" not in {k for k, _ in response.raw_headers}


def test_raw_body_incoming_authorization_and_no_overwrite(upstream, proxy):
    ModelServer._overwrite_gateway_requester = False
    request = make_request("/llm/m1/v3/echo", headers=[("authorization", "Basic abc")], body=b"raw \x00 bytes")
    response = run(ModelServer.serve(request, META, {}, {"username": "ann"}, proxy_base_url=upstream, proxy_token=""))
    echo = json.loads(response.body)
    assert echo["body"] == "raw \x00 bytes" and echo["headers"]["authorization"] == "Basic abc"
    assert response.media_type == "application/json"


def test_requester_without_username_and_bad_metadata(upstream, proxy):
    ModelServer._overwrite_gateway_requester = True
    response = run(ModelServer.serve(make_request(), META, {"a": 1}, {"id": 1}, proxy_base_url=upstream))
    assert json.loads(response.body)["json"]["user"] == "?"
    with pytest.raises(TypeError, match="metadata"):
        run(ModelServer.serve(make_request(), META, {"metadata": None}, {"id": 1}, proxy_base_url=upstream))


def test_upstream_error_is_relayed_and_logged(upstream, proxy):
    for stream in (False, True):
        with collect_logs(LOGGER) as logs:
            response = run(ModelServer.serve(make_request("/llm/m1/v3/status/404"), META, {"stream": stream},
                                             proxy_base_url=upstream))
        assert type(response) is Response
        assert (response.status_code, response.body) == (404, b"upstream says 404")
        text = logs.texts("ERROR")[0]
        assert text.startswith("Upstream inference service returned error: 404. Details: upstream says 404")
        assert "HTTPStatusError" in text


def test_refused_upstream_is_a_connection_error(proxy):
    url = f"http://127.0.0.1:{free_port()}"
    with collect_logs(LOGGER) as logs, pytest.raises(ConnectionError) as info:
        run(ModelServer.serve(make_request("/llm/m1/x"), META, proxy_base_url=url))
    assert str(info.value) == f"Error communicating with upstream inference service at {url}/x"
    assert isinstance(info.value.__cause__, httpx.ConnectError) and "Traceback" in logs.texts("ERROR")[0]


def test_upstream_time_out_is_a_connection_error(upstream, proxy):
    with pytest.raises(ConnectionError, match="/slow/30$"):
        run(ModelServer.serve(make_request("/llm/m1/slow/30"), META, timeout=0.2, proxy_base_url=upstream))


def test_gzip_reply_is_relayed_decoded(upstream, proxy):
    async def go(payload):
        response = await ModelServer.serve(make_request("/llm/m1/gzip/x"), META, payload, proxy_base_url=upstream)
        return response, await read_body(response)

    for payload in (None, {"stream": True}):
        response, body = run(go(payload))
        assert json.loads(body)["path"] == "/gzip/x"
        assert "content-encoding" not in response.headers
        assert response.headers.get("content-length") in (None, str(len(body)))


@pytest.mark.parametrize("kwargs, error, match", [
    ({"model_meta": None}, TypeError, "model_meta"),
    ({"payload_dict": []}, TypeError, "payload_dict"),
    ({"requester": "ann"}, TypeError, "requester"),
    ({"timeout": None}, TypeError, "timeout"),
    ({"timeout": "5"}, TypeError, "timeout"),
    ({"proxy_base_url": 5}, TypeError, "proxy_base_url"),
    ({"proxy_token": b"t"}, TypeError, "proxy_token"),
])
def test_argument_types_fail_at_the_call(kwargs, error, match):
    args = {"http_request": make_request(), "model_meta": META, **kwargs}
    with pytest.raises(error, match=match):
        ModelServer.serve(**args)
    with pytest.raises(TypeError):
        ModelServer.serve(make_request(), META, None, None, 1.0, None, None, "eighth")


@pytest.mark.parametrize("proxy_mode, kwargs, message", [
    (True, {}, "ModelServer is in proxy mode, but no 'proxy_base_url' was provided to the serve() method."),
    (True, {"proxy_base_url": ""}, "ModelServer is in proxy mode, but no 'proxy_base_url'"),
    (False, {"proxy_token": "t"}, "ModelServer is not in proxy mode, but 'proxy_base_url' or 'proxy_token' was provided."),
])
def test_mode_and_arguments_disagree(proxy_mode, kwargs, message):
    ModelServer._proxy_mode = proxy_mode
    with pytest.raises(ValueError) as info:
        run(ModelServer.serve(make_request(), META, **kwargs))
    assert str(info.value).startswith(message)


def test_stream_is_relayed_as_it_is_produced(upstream, proxy, tmp_path):
    gate = tmp_path / "gate"

    async def go():
        request = make_request("/llm/m1/v3/v1/chat/completions", query=f"gate={gate}")
        response = await ModelServer.serve(request, META, {"stream": True, "messages": []}, proxy_base_url=upstream)
        assert isinstance(response, StreamingResponse) and response.media_type == "text/event-stream"
        relay = response.body_iterator
        first = await asyncio.wait_for(relay.__anext__(), 5)  # the upstream holds the rest back
        assert b"tok0" in first and not gate.exists()
        gate.touch()
        rest = [chunk async for chunk in relay]
        assert b"[DONE]" in rest[-1]
        assert relay._client.is_closed and relay._response.is_closed

    run(go())


def test_early_close_and_dropped_relay_release_stream_and_client(upstream, proxy):
    async def go():
        request = make_request("/llm/m1/sse/50")
        response = await ModelServer.serve(request, META, {"stream": "true"}, proxy_base_url=upstream)
        relay = response.body_iterator
        await relay.__anext__()
        await relay.aclose()
        assert relay._client.is_closed and relay._response.is_closed
        with pytest.raises(StopAsyncIteration):
            await relay.__anext__()

        response = await ModelServer.serve(request, META, {"stream": "true"}, proxy_base_url=upstream)
        client, upstream_reply = response.body_iterator._client, response.body_iterator._response
        del response
        gc.collect()
        deadline = asyncio.get_running_loop().time() + 30
        while not (client.is_closed and upstream_reply.is_closed) and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
        assert client.is_closed and upstream_reply.is_closed

    run(go())


def test_cancelled_relay_releases_stream_and_client(upstream, proxy, tmp_path):
    async def go():
        request = make_request("/llm/m1/v1/chat/completions", query=f"gate={tmp_path / 'never'}")
        response = await ModelServer.serve(request, META, {"stream": True}, proxy_base_url=upstream)
        relay = response.body_iterator
        await relay.__anext__()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(relay.__anext__(), 0.2)
        assert relay._client.is_closed

    run(go())


def test_serve_through_a_starlette_app_in_normal_mode():
    """The local test server as the child; Starlette consumes the relay."""
    from starlette.applications import Starlette
    from starlette.routing import Route

    assert ModelServer.start(model=str(UPSTREAM), options={"port": free_port()}) is True

    async def endpoint(request):
        payload = await request.json()
        return await ModelServer.serve(request, META, payload, {"username": "ann"})

    app = Starlette(routes=[Route("/llm/m1/v3/{rest:path}", endpoint, methods=["POST"])])

    async def go():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            whole = await client.post("/llm/m1/v3/v1/chat/completions", json={"messages": []})
            streamed = await client.post("/llm/m1/v3/v1/chat/completions", json={"stream": True})
        return whole, streamed

    whole, streamed = run(go())
    assert whole.json()["choices"][0]["message"]["content"] == "hello from fake"
    assert whole.json()["echo"]["path"] == "/v1/chat/completions"
    assert streamed.headers["content-type"].startswith("text/event-stream")
    assert streamed.text.count("data: ") == 4 and streamed.text.endswith("data: [DONE]\n\n")
    assert ModelServer.stop() is True


def test_many_concurrent_requests(upstream, proxy):
    async def go():
        replies = await asyncio.gather(*[
            ModelServer.serve(make_request(f"/llm/m1/echo/{i}"), META, {"i": i}, proxy_base_url=upstream)
            for i in range(50)])
        return [json.loads(r.body)["json"]["i"] for r in replies]

    assert run(go()) == list(range(50))
