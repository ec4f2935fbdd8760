"""The asynchronous chat client under asyncio.run against the fake API."""
import asyncio
import pytest

from fakes.llm_api import HOLD, Reply, Stream, delta, sse


def run(coro):
    return asyncio.run(coro)


def test_non_stream_request_and_reply(lt, llm_api):
    messages = [{"role": "human", "content": "hi"}, {"role": None, "content": "x"}, {"role": "system", "content": "s"}]
    result = run(lt.OpenAIHelper.chat_async(messages, "gpt-4o", "sk-1", openai_org="org", temperature=1,
                                            api_url=llm_api.chat_url))
    assert result == ("echo: s", 42, "chatcmpl-fake")
    assert [m["role"] for m in messages] == ["user", "user", "system"]
    req = llm_api.requests[-1]
    assert req.json == {"model": "gpt-4o", "messages": messages, "max_tokens": 1000, "temperature": 1.0,
                        "stream": False}
    assert isinstance(req.json["temperature"], float)
    assert (req.header("Authorization"), req.header("OpenAI-Organization")) == ("Bearer sk-1", "org")


def test_default_url_resolved_in_the_transport(lt, llm_api, monkeypatch):
    monkeypatch.setattr(lt.OpenAIHelper, "DEFAULT_OPENAI_GPT_COMPLETION_URL", llm_api.chat_url)
    run(lt.OpenAIHelper._chat_async_non_stream({"model": "m", "messages": []}, {}, 5))
    assert llm_api.requests[-1].path == "/v1/chat/completions"
    assert llm_api.requests[-1].header("OpenAI-Organization") is None


@pytest.mark.parametrize("status", [201, 401])
def test_only_200_is_success(lt, llm_api, status):
    llm_api.script(Reply(status, "nope"))
    with pytest.raises(ConnectionError) as e:
        run(lt.OpenAIHelper.chat_async([], "m", "k", api_url=llm_api.chat_url))
    assert str(e.value) == f"Could not call OpenAI API ({status})\nnope"


class Str(str):
    pass


@pytest.mark.parametrize("kwargs, param", [({"model": Str("m")}, "model"), ({"max_tokens": 1000.0}, "max_tokens"),
                                           ({"max_tokens": True}, "max_tokens"), ({"messages": None}, "messages"),
                                           ({"temperature": object()}, "temperature")])
def test_argument_types_checked_at_call(lt, llm_api, kwargs, param):
    args = {"messages": [], "model": "m", "api_key": "k", **kwargs}
    with pytest.raises(TypeError, match=param):
        lt.OpenAIHelper.chat_async(**args)
    assert llm_api.requests == []


def test_declared_annotations(lt):
    ann = lt.OpenAIHelper.chat_async.__annotations__
    assert ann["messages"] == "list[dict[str, str]]" and ann["openai_org"] == "str | None"
    assert ann["return"] == "Union[tuple[str, int, str], AsyncGenerator[str, None]]"
    assert lt.OpenAIHelper._chat_async_stream.__annotations__["return"] == "AsyncGenerator[str, None]"


async def collect(stream):
    return [piece async for piece in stream]


def test_stream_is_lazy_and_skips_bad_lines(lt, llm_api, logs):
    llm_api.script(Stream(sse(delta(role="assistant")), ": keep-alive\n", "event: x\n",
                          'data:{"choices": [{"delta": {"content": "no"}}]}\n',
                          sse(delta("wo"), {"choices": []}, {"choices": [{"delta": {"content": None}}]}, "[DONE]",
                              delta("rd"))))

    async def main():
        stream = await lt.OpenAIHelper.chat_async([], "m", "k", stream=True, api_url=llm_api.chat_url)
        await asyncio.sleep(0.05)
        assert llm_api.requests == []
        return await collect(stream)

    assert run(main()) == ["wo", "rd"]
    assert llm_api.requests[-1].json["stream"] is True
    errors = logs.messages("ERROR")
    assert len(errors) == 2
    assert errors[0] == "Unexpected error: list index out of range"
    assert errors[1].startswith("Failed to decode JSON: ") and errors[1].endswith(". Line content: data: [DONE]")


def test_streamed_refusal_at_first_step(lt, llm_api):
    llm_api.script(Stream('{"error": "bad key"}', status=401))

    async def main():
        stream = await lt.OpenAIHelper.chat_async([], "m", "k", stream=True, api_url=llm_api.chat_url)
        with pytest.raises(ConnectionError) as e:
            await stream.__anext__()
        assert str(e.value) == 'Could not call OpenAI API (401)\n{"error": "bad key"}'
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    run(main())


def test_aclose_closes_the_connection(lt, llm_api, logs):
    llm_api.script(Stream(sse(delta("one")), HOLD, sse(delta("two"))))

    async def main():
        stream = await lt.OpenAIHelper.chat_async([], "m", "k", stream=True, api_url=llm_api.chat_url)
        async for piece in stream:
            assert piece == "one"
            break
        await stream.aclose()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    run(main())
    assert llm_api.disconnected.wait(5)
    assert logs.messages("ERROR") == []


def test_cancellation_closes_the_connection(lt, llm_api):
    llm_api.script(Stream(sse(delta("one")), HOLD))

    async def main():
        stream = lt.OpenAIHelper._chat_async_stream({"stream": True}, {}, 30, llm_api.chat_url)
        assert await stream.__anext__() == "one"
        task = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert llm_api.disconnected.wait(5)


def test_a_never_iterated_stream_sends_nothing(lt, llm_api):
    async def main():
        stream = await lt.OpenAIHelper.chat_async([], "m", "k", stream=True, api_url=llm_api.chat_url)
        await stream.aclose()

    run(main())
    assert llm_api.requests == []


def test_stream_lines_across_writes(lt, llm_api, logs):
    from test_chat import SPLIT_PIECES

    llm_api.script(Stream(*SPLIT_PIECES, "\u2028" + sse(delta("\u00e9"))))

    async def main():
        return await collect(lt.OpenAIHelper._chat_async_stream({}, {}, 5, llm_api.chat_url))

    assert run(main()) == ["a", "b", "c", "d", "\u00e9"]
    assert logs.messages("ERROR") == []
