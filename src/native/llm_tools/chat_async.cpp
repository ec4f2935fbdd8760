// OpenAIHelper's asynchronous chat over httpx: chat_async, the one-reply
// transport and the streamed transport. A streamed body is read as the
// client's decoded text and split into lines here, at the line breaks the
// client's own line reader uses. Every call opens one AsyncClient of
// its own and closes it on every path. The streamed answer is an asynchronous
// iterator (_AsyncChatStream): its first step sends the request; ending the
// body, a failure, aclose() or the cancellation of the awaiting task closes
// the line reader, the response and the client.
//
// Closing needs awaiting, which C++ does not allow inside a catch block: the
// error is kept, the closing awaited, then the error raised again.
#include "native/llm_tools/llm_tools.h"

#include <string>
#include <tuple>
#include <utility>
#include "kit/extras.h"

namespace kvt::llm_tools {

namespace {

nb::object resolve_url(nb::handle api_url) {
    if (!api_url.is_none() && kit::truthy(api_url)) return nb::borrow(api_url);
    return LT_GLOBAL("OpenAIHelper").attr("DEFAULT_OPENAI_GPT_COMPLETION_URL");
}

nb::object new_client(nb::handle timeout_sec) {
    return kit::import_extra("httpx", "llm").attr("AsyncClient")("timeout"_a = timeout_sec);
}

void check_transport_args(nb::handle data, nb::handle headers, nb::handle timeout_sec, nb::handle api_url) {
    kit::require_dict(data, "data");
    kit::require_dict(headers, "headers");
    kit::require_int(timeout_sec, "timeout_sec");
    kit::require_str(api_url, "api_url", true);
}

// ---------------------------------------------------------------- one reply

kit::Coro non_stream(nb::object data, nb::object headers, nb::object timeout_sec, nb::object api_url) {
    nb::object url = resolve_url(api_url);
    nb::object client = new_client(timeout_sec);
    nb::object result, error;
    nb::object pending = client.attr("post")(url, "headers"_a = headers, "json"_a = data);
    try {
        nb::object response = co_await kit::await(pending);
        if (nb::cast<long>(response.attr("status_code")) != 200)
            kit::raise(PyExc_ConnectionError, failure_message(response.attr("status_code"), response.attr("text")));
        result = LT_GLOBAL("OpenAIHelper").attr("_process_response")(response.attr("json")());
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::object closing = client.attr("aclose")();
    co_await kit::await(closing);
    if (error.is_valid()) kit::raise_exception(error);
    co_return result;
}

// ---------------------------------------------------------------- the streamed answer

struct AsyncChatStream {
    enum State { created, reading, busy, finished };
    nb::object data, headers, timeout_sec, api_url;
    nb::object client, response, texts, next_text;
    State state = created;
    // The decoded body is split into lines here: the text being read, the
    // position in it, and the start of a line that the next text continues.
    nb::object text, partial;
    Py_ssize_t pos = 0;
    bool body_done = false;

    // The next non-empty line held, or an invalid object when more text is
    // needed (or the body has ended). A CR LF gives an empty line, skipped.
    nb::object take_line() {
        while (text.is_valid()) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
            int kind = PyUnicode_KIND(text.ptr());
            const void *chars = PyUnicode_DATA(text.ptr());
            Py_ssize_t end = pos;
            while (end < n && !kit::is_line_break(PyUnicode_READ(kind, chars, end))) ++end;
            nb::object line = nb::steal(PyUnicode_Substring(text.ptr(), pos, end));
            if (!line.is_valid()) throw nb::python_error();
            if (partial.is_valid()) line = kit::concat({std::exchange(partial, nb::object()), line});
            if (end == n) {
                text = nb::object();
                if (PyUnicode_GET_LENGTH(line.ptr()) > 0) partial = std::move(line);
                break;
            }
            pos = end + 1;
            if (PyUnicode_GET_LENGTH(line.ptr()) > 0) return line;
        }
        if (body_done && partial.is_valid()) return std::exchange(partial, nb::object());
        return nb::object();
    }
};

AsyncChatStream &stream_of(nb::handle self) { return nb::cast<AsyncChatStream &>(self); }

// Closes whatever is open: the line reader, the response, the client.
kit::Coro close_all(nb::object self) {
    AsyncChatStream &s = stream_of(self);
    s.state = AsyncChatStream::finished;
    s.next_text = nb::object();
    s.text = s.partial = nb::object();
    nb::object lines = std::move(s.texts), response = std::move(s.response), client = std::move(s.client);
    nb::object error;
    for (nb::handle target : {lines, response, client}) {
        if (!target.is_valid()) continue;
        try {
            nb::object closing = target.attr("aclose")();
            co_await kit::await(closing);
        } catch (...) {
            if (!error.is_valid()) error = kit::exception_in_flight();
        }
    }
    if (error.is_valid()) kit::raise_exception(error);
    co_return nb::none();
}

kit::Coro step(nb::object self) {
    AsyncChatStream &s = stream_of(self);
    if (s.state == AsyncChatStream::finished) kit::raise(PyExc_StopAsyncIteration, nb::none());
    if (s.state == AsyncChatStream::busy)
        kit::raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
    bool opening = s.state == AsyncChatStream::created;
    s.state = AsyncChatStream::busy;
    nb::object error, piece;
    bool ended = false;
    try {
        if (opening) {
            nb::object url = resolve_url(s.api_url);
            s.client = new_client(s.timeout_sec);
            nb::object pending = s.client.attr("send")(
                s.client.attr("build_request")(KIT_NAME("POST"), url, "headers"_a = s.headers, "json"_a = s.data),
                "stream"_a = true);
            s.response = co_await kit::await(pending);
            if (nb::cast<long>(s.response.attr("status_code")) != 200) {
                nb::object reading = s.response.attr("aread")();
                co_await kit::await(reading);
                kit::raise(PyExc_ConnectionError,
                           failure_message(s.response.attr("status_code"), s.response.attr("text")));
            }
            s.texts = s.response.attr("aiter_text")();
            s.next_text = s.texts.attr(KIT_NAME("__anext__"));
        }
        for (;;) {
            nb::object line = s.take_line();
            if (line.is_valid()) {
                piece = stream_piece(line);
                if (piece.is_valid()) break;
                continue;
            }
            if (s.body_done) {
                ended = true;
                break;
            }
            nb::object pending = s.next_text();
            try {
                s.text = co_await kit::await(pending);
                s.pos = 0;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_StopAsyncIteration)) throw;
                s.body_done = true;
            }
        }
    } catch (...) {
        error = kit::exception_in_flight();
    }
    if (error.is_valid() || ended) {
        nb::object closing = kit::coroutine(close_all(self), "_AsyncChatStream.aclose");
        co_await kit::await(closing);
        if (error.is_valid()) kit::raise_exception(error);
        kit::raise(PyExc_StopAsyncIteration, nb::none());
    }
    s.state = AsyncChatStream::reading;
    co_return piece;
}

nb::object stream_anext(nb::handle self) {
    return kit::coroutine(step(nb::borrow(self)), "_AsyncChatStream.__anext__");
}

nb::object stream_aclose(nb::handle self) {
    return kit::coroutine(close_all(nb::borrow(self)), "_AsyncChatStream.aclose");
}

nb::object chat_async_stream(nb::handle data, nb::handle headers, nb::handle timeout_sec, nb::handle api_url) {
    check_transport_args(data, headers, timeout_sec, api_url);
    auto *stream = new AsyncChatStream();
    stream->data = nb::borrow(data);
    stream->headers = nb::borrow(headers);
    stream->timeout_sec = nb::borrow(timeout_sec);
    stream->api_url = nb::borrow(api_url);
    return nb::cast(stream, nb::rv_policy::take_ownership);
}

nb::object chat_async_non_stream(nb::handle data, nb::handle headers, nb::handle timeout_sec, nb::handle api_url) {
    check_transport_args(data, headers, timeout_sec, api_url);
    return kit::coroutine(
        non_stream(nb::borrow(data), nb::borrow(headers), nb::borrow(timeout_sec), nb::borrow(api_url)),
        "OpenAIHelper._chat_async_non_stream");
}

// ---------------------------------------------------------------- the entry

kit::Coro chat_async_body(nb::object messages, nb::object model, nb::object api_key, nb::object openai_org,
                          nb::object max_tokens, nb::object temperature, nb::object timeout_sec, nb::object stream,
                          nb::object api_url) {
    nb::dict headers = chat_headers(api_key, openai_org);
    normalise_roles(messages);
    nb::dict data = chat_body(model, messages, max_tokens, temperature, stream);
    nb::object helper = LT_GLOBAL("OpenAIHelper");
    if (kit::truthy(stream)) co_return helper.attr("_chat_async_stream")(data, headers, timeout_sec, api_url);
    nb::object pending = helper.attr("_chat_async_non_stream")(data, headers, timeout_sec, api_url);
    nb::object result = co_await kit::await(pending);
    co_return result;
}

nb::object chat_async(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                      nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec, nb::handle stream,
                      nb::handle api_url) {
    nb::object temp =
        check_chat_args(messages, model, api_key, openai_org, max_tokens, temperature, timeout_sec, api_url);
    return kit::coroutine(
        chat_async_body(nb::borrow(messages), nb::borrow(model), nb::borrow(api_key), nb::borrow(openai_org),
                        nb::borrow(max_tokens), temp, nb::borrow(timeout_sec), nb::borrow(stream), nb::borrow(api_url)),
        "OpenAIHelper.chat_async");
}

// A static method whose function object carries the declared annotations.
void annotated_static(kit::ClassBuilder &c, const char *name, nb::object fn, const char *doc,
                      std::initializer_list<std::pair<const char *, const char *>> annotations) {
    std::string qualname = std::string("OpenAIHelper.") + name;
    nb::object f = kit::function(fn, name, qualname.c_str(), "korvantacore.llm_tools");
    nb::dict ann;
    for (auto &[param, text] : annotations) ann[param] = nb::str(text);
    nb::setattr(f, "__annotations__", ann);
    if (doc) nb::setattr(f, "__doc__", nb::str(doc));
    c.static_method(name, f);
}

}  // namespace

void add_async_chat(nb::module_ &m, kit::ClassBuilder &c) {
    nb::class_<AsyncChatStream>(m, "_AsyncChatStream",
                                "The pieces of a streamed chat answer, as the server sends them (asynchronous).")
        .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__anext__", &stream_anext)
        .def("aclose", &stream_aclose, "Ends the stream and closes its response and client.");

    auto none = nb::none();
    annotated_static(
        c, "chat_async",
        nb::cpp_function(&chat_async, nb::name("chat_async"), "messages"_a.none(), "model"_a.none(), "api_key"_a.none(),
                         "openai_org"_a.none() = none, "max_tokens"_a.none() = 1000, "temperature"_a.none() = 0.5,
                         "timeout_sec"_a.none() = 60, "stream"_a.none() = false, "api_url"_a.none() = none),
        "Sends a conversation on the event loop; awaited, gives (content, total tokens, completion id), or an "
        "asynchronous iterator over the answer's pieces when stream is true.",
        {{"messages", "list[dict[str, str]]"},
         {"model", "str"},
         {"api_key", "str"},
         {"openai_org", "str | None"},
         {"max_tokens", "int"},
         {"temperature", "float"},
         {"timeout_sec", "int"},
         {"stream", "bool"},
         {"api_url", "str | None"},
         {"return", "Union[tuple[str, int, str], AsyncGenerator[str, None]]"}});
    for (auto [name, fn, result] :
         {std::tuple{"_chat_async_non_stream", &chat_async_non_stream, "tuple[str, int, str]"},
          std::tuple{"_chat_async_stream", &chat_async_stream, "AsyncGenerator[str, None]"}})
        annotated_static(c, name,
                         nb::cpp_function(fn, nb::name(name), "data"_a.none(), "headers"_a.none(),
                                          "timeout_sec"_a.none(), "api_url"_a.none() = none),
                         nullptr,
                         {{"data", "dict[str, Any]"},
                          {"headers", "dict[str, Any]"},
                          {"timeout_sec", "int"},
                          {"api_url", "str | None"},
                          {"return", result}});
}

}  // namespace kvt::llm_tools
