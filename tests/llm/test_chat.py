"""The blocking chat clients against the fake language-model API: requests as
sent on the wire, replies with their fallbacks, failures, and streams."""
import json

import pytest

from fakes.llm_api import HOLD, Reply, Stream, delta, sse

FALLBACK = "Could not locate content in GPT response. Please try again later"


def conversation():
    return [{"role": "system", "content": "Be brief. \u00e9"}, {"role": "human", "content": "hi"},
            {"content": "no role"}, {"role": "", "content": "empty role"}, {"role": "assistant", "content": "ok"}]


def test_openai_request_on_the_wire(lt, llm_api):
    messages = conversation()
    content, tokens, ident = lt.OpenAIHelper.chat(messages, "gpt-4o", "sk-1", api_url=llm_api.chat_url)
    assert (content, tokens, ident) == ("echo: ok", 42, "chatcmpl-fake")
    assert [m["role"] for m in messages] == ["system", "user", "user", "user", "assistant"]
    req = llm_api.requests[-1]
    expected = {"model": "gpt-4o", "messages": messages, "max_tokens": 1000, "temperature": 0.5, "stream": False}
    assert req.raw == json.dumps(expected).encode()
    assert b'"temperature": 0.5' in req.raw and b"\\u00e9" in req.raw
    names = [k for k, _ in req.headers if k in ("Content-Type", "Authorization", "OpenAI-Organization")]
    assert names == ["Content-Type", "Authorization"]
    assert req.header("Authorization") == "Bearer sk-1"


@pytest.mark.parametrize("org, sent", [(None, None), ("", None), ("org-7", "org-7")])
def test_openai_organisation_header(lt, llm_api, org, sent):
    lt.OpenAIHelper.chat([{"role": "user", "content": "x"}], "m", "k", openai_org=org, temperature=1,
                         api_url=llm_api.chat_url)
    req = llm_api.requests[-1]
    assert req.header("OpenAI-Organization") == sent
    assert b'"temperature": 1.0' in req.raw
    if sent:
        names = [k for k, _ in req.headers if k in ("Content-Type", "Authorization", "OpenAI-Organization")]
        assert names == ["Content-Type", "Authorization", "OpenAI-Organization"]


def test_default_url_follows_the_class_attribute(lt, llm_api, monkeypatch):
    monkeypatch.setattr(lt.OpenAIHelper, "DEFAULT_OPENAI_GPT_COMPLETION_URL", llm_api.base + "/other/chat/completions")
    lt.OpenAIHelper.chat([{"role": "user", "content": "x"}], "m", "k", api_url="")
    assert llm_api.requests[-1].path == "/other/chat/completions"


@pytest.mark.parametrize("reply, expected, errors", [
    ({"id": "c1", "choices": [{"message": {"content": "hi"}}]}, ("hi", 1234, "c1"),
     ["Could not locate total tokens in open ai gpt response"]),
    ({"usage": {"total_tokens": "7"}, "choices": [{"message": {"content": "hi"}}]}, ("hi", 7, "?"), []),
    ({"id": 5, "usage": {"total_tokens": 1}, "choices": []}, (FALLBACK, 1, "5"), [FALLBACK]),
    ({"id": "c", "usage": {"total_tokens": 1}, "choices": [{"message": {"content": None}}]}, (None, 1, "c"), []),
])
def test_reply_fields_and_fallbacks(lt, llm_api, logs, reply, expected, errors):
    llm_api.script(Reply(200, reply))
    assert lt.OpenAIHelper.chat([], "m", "k", api_url=llm_api.chat_url) == expected
    assert logs.messages("ERROR") == errors


@pytest.mark.parametrize("reply", [{"usage": None}, {"usage": {"total_tokens": 1}, "choices": None},
                                   {"usage": {"total_tokens": 1}, "choices": [None]}])
def test_null_members_are_type_errors(lt, reply):
    with pytest.raises(TypeError):
        lt.OpenAIHelper._process_response(reply)


def test_refused_and_malformed_replies(lt, llm_api, logs):
    llm_api.script(Reply(401, "bad key"), Reply(200, "not json"), Reply(200, [1]))
    with pytest.raises(ConnectionError) as e:
        lt.OpenAIHelper.chat([], "m", "k", api_url=llm_api.chat_url)
    assert str(e.value) == "Could not call OpenAI API (401)\nbad key"
    with pytest.raises(json.JSONDecodeError):
        lt.OpenAIHelper.chat([], "m", "k", api_url=llm_api.chat_url)
    with pytest.raises(TypeError):
        lt.OpenAIHelper.chat([], "m", "k", api_url=llm_api.chat_url)
    assert logs.messages("ERROR") == []


@pytest.mark.parametrize("kwargs, param", [
    ({"messages": None}, "messages"), ({"model": 1}, "model"), ({"max_tokens": True}, "max_tokens"),
    ({"max_tokens": 10.0}, "max_tokens"), ({"temperature": "warm"}, "temperature"),
    ({"timeout_sec": 1.5}, "timeout_sec"), ({"api_url": b"x"}, "api_url"), ({"openai_org": 3}, "openai_org"),
])
def test_argument_types_checked_before_anything(lt, llm_api, kwargs, param):
    messages = [{"role": "human", "content": "x"}]
    args = {"messages": messages, "model": "m", "api_key": "k", "api_url": llm_api.chat_url, **kwargs}
    with pytest.raises(TypeError, match=param):
        lt.OpenAIHelper.chat(**args)
    assert messages[0]["role"] == "human" and llm_api.requests == []


def test_stream_pieces_and_bad_lines(lt, llm_api, logs):
    llm_api.script(Stream(
        sse(delta(role="assistant")),
        "event: message\n: comment\n",
        'data:{"choices": [{"delta": {"content": "skipped"}}]}\n',
        sse(delta("Hel")), "\r\n",
        sse({"choices": []}, "[DONE]", {"choices": [{}]}, {"choices": [{"delta": {"content": ""}}]}),
        b"data: \xff\xfe\n",
        sse(delta("lo"))))
    stream = lt.OpenAIHelper.chat([{"role": "user", "content": "x"}], "m", "k", stream=True,
                                  api_url=llm_api.chat_url)
    assert llm_api.requests == []
    assert list(stream) == ["Hel", "lo"]
    assert llm_api.requests[-1].json["stream"] is True
    errors = logs.messages("ERROR")
    assert len(errors) == 3
    assert errors[0].startswith("Unexpected error: ")
    assert errors[1].startswith("Failed to decode JSON: ") and errors[1].endswith(". Line content: data: [DONE]")
    assert errors[2].startswith("Unexpected error: ")
    assert next(stream, "end") == "end"


def test_stream_failure_at_first_piece(lt, llm_api):
    llm_api.script(Stream("boom", status=500))
    stream = lt.OpenAIHelper.chat([], "m", "k", stream=True, api_url=llm_api.chat_url)
    with pytest.raises(ConnectionError, match=r"^Could not call OpenAI API \(500\)\nboom$"):
        next(stream)
    assert next(stream, "end") == "end"


def test_stream_without_content_ends_quietly(lt, llm_api, logs):
    llm_api.script(Stream(sse(delta(role="assistant"))))
    assert list(lt.OpenAIHelper.chat([], "m", "k", stream=True, api_url=llm_api.chat_url)) == []
    assert logs.messages("ERROR") == []


def test_closing_a_stream_closes_the_connection(lt, llm_api):
    llm_api.script(Stream(sse(delta("one")), HOLD, sse(delta("two"))))
    stream = lt.OpenAIHelper.chat([], "m", "k", stream=True, api_url=llm_api.chat_url)
    assert next(stream) == "one"
    stream.close()
    assert llm_api.disconnected.wait(5)
    assert next(stream, "end") == "end"


def test_lang_chain_request_and_replies(lt, llm_api, logs):
    messages = conversation()
    assert lt.LangChainHelper.chat(llm_api.platform_url, messages, "tok", None, 10, 1) == "platform answer"
    req = llm_api.requests[-1]
    expected = {"messages": messages, "max_tokens": 10, "temperature": 1.0}
    assert req.raw == json.dumps(expected).encode()
    assert req.header("Authorization") == "Bearer tok" and req.header("OpenAI-Organization") is None
    assert [m["role"] for m in messages] == ["system", "user", "user", "user", "assistant"]
    lt.LangChainHelper.chat(llm_api.platform_url, [], "tok", model="llama")
    assert list(llm_api.requests[-1].json) == ["messages", "max_tokens", "temperature", "lang_model"]
    lt.LangChainHelper.chat(llm_api.platform_url, [], "tok", model="")
    assert "lang_model" not in llm_api.requests[-1].json
    assert logs.messages() == []


@pytest.mark.parametrize("reply, expected", [({"other": 1}, "?"), ({"content": None}, None), ({"content": "a"}, "a")])
def test_lang_chain_answers(lt, llm_api, reply, expected):
    llm_api.script(Reply(200, reply))
    assert lt.LangChainHelper.chat(llm_api.platform_url, [], "tok") == expected


def test_lang_chain_refusals(lt, llm_api):
    llm_api.script(Reply(200, {"content": 3}), Reply(403, "forbidden"))
    with pytest.raises(TypeError, match="int"):
        lt.LangChainHelper.chat(llm_api.platform_url, [], "tok")
    with pytest.raises(ConnectionError) as e:
        lt.LangChainHelper.chat(llm_api.platform_url, [], "tok")
    assert str(e.value) == "Could not call OpenAI API (403)\nforbidden"


SPLIT_PIECES = ['data: {"choices": [{"delta": {"con', 'tent": "a"}}]}\r', '\ndata: {"choices": [{"delta": ',
                '{"content": "b"}}]}\rdata: {"choices": [{"delta": {"content": "c"}}]}', "\r\n",
                'data: {"choices": [{"delta": {"content": "d"}}]}']


def test_stream_lines_across_writes(lt, llm_api, logs):
    """Lines cut between writes, CR, LF and CR LF ends, a last line without an end."""
    llm_api.script(Stream(*SPLIT_PIECES))
    assert list(lt.OpenAIHelper.chat([], "m", "k", stream=True, api_url=llm_api.chat_url)) == ["a", "b", "c", "d"]
    assert logs.messages("ERROR") == []
