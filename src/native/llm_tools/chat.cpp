// The blocking chat clients: OpenAIHelper (OpenAI chat-completions protocol,
// whole answers or a stream of pieces) and LangChainHelper (the platform's own
// language-model endpoint). Both send the body as ASCII JSON text through
// requests, with the time-out on the connection and on each read.
//
// A streamed answer is a lazy iterator (_ChatStream): nothing is sent before
// the first piece is asked for; the response stays open while it runs and is
// closed when the lines run out, on a failure, or by close().
#include "native/llm_tools/llm_tools.h"

#include <string>
#include <utility>

namespace kvt::llm_tools {

// Finds the class by name and then its logger on each call, so a logger assigned to the class
// later is used from then on.
void log(const char *cls, const char *level, nb::handle text) {
    g_names(kit::intern(cls)).attr("logger").attr(level)(text);
}

// Edits the caller's own message dictionaries. A missing role, an empty or None role and "human"
// become "user"; other roles such as "system" or "assistant" are left alone.
void normalise_roles(nb::handle messages) {
    nb::handle role_key = KIT_NAME("role");
    for (nb::handle message : nb::borrow<nb::list>(messages)) {
        nb::object role;
        int has = PySequence_Contains(message.ptr(), role_key.ptr());
        // A negative result means the lookup itself raised. The pending Python error must be
        // thrown before further calls are made.
        if (has < 0) throw nb::python_error();
        if (has) role = message[role_key];
        if (!has || !kit::truthy(role) || kit::equals(role, KIT_NAME("human"))) message[role_key] = KIT_NAME("user");
    }
}

// Accepts what Python's float() accepts, so 1 becomes 1.0 and "0.5" becomes 0.5. An exact float is
// returned as it is.
nb::object as_float(nb::handle value, const char *param) {
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        // Only the two errors that mean "not a number" are turned into a type error naming the
        // parameter. Others, such as the overflow from a huge integer, pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        kit::raise_type(param, "float", value);
    }
    return nb::steal(f);
}

// Returns the temperature as a float, and callers must send that value, not the argument they
// passed in. The parameters are all plain handles, so the compiler won't notice two swapped ones;
// api_url comes last here, straight after timeout_sec.
nb::object check_chat_args(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                           nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec, nb::handle api_url) {
    kit::require_list(messages, "messages");
    kit::require_str(model, "model");
    kit::require_str(api_key, "api_key");
    kit::require_str(openai_org, "openai_org", true);
    kit::require_int(max_tokens, "max_tokens");
    nb::object temp = as_float(temperature, "temperature");
    kit::require_int(timeout_sec, "timeout_sec");
    kit::require_str(api_url, "api_url", true);
    return temp;
}

nb::dict chat_headers(nb::handle api_key, nb::handle openai_org) {
    nb::dict headers;
    headers[KIT_NAME("Content-Type")] = KIT_NAME("application/json");
    headers[KIT_NAME("Authorization")] = kit::concat({KIT_NAME("Bearer "), api_key});
    // The header is left out for None or "", which is also how lang_chain_chat, passing None, gets
    // headers without it.
    if (non_empty_str(openai_org)) headers[KIT_NAME("OpenAI-Organization")] = openai_org;
    return headers;
}

// Holds the messages list itself, not a copy, so roles must be normalised before the body is
// turned into text, and later changes to the list show in the body.
nb::dict chat_body(nb::handle model, nb::handle messages, nb::handle max_tokens, nb::handle temperature,
                   nb::handle stream) {
    nb::dict data;
    data[KIT_NAME("model")] = model;
    data[KIT_NAME("messages")] = messages;
    data[KIT_NAME("max_tokens")] = max_tokens;
    data[KIT_NAME("temperature")] = temperature;
    data[KIT_NAME("stream")] = stream;
    return data;
}

// Status 429 with body "busy" gives "Could not call OpenAI API (429)", a line break and "busy".
// LangChainHelper uses the same wording.
nb::object failure_message(nb::handle status, nb::handle body) {
    return kit::concat_str({KIT_NAME("Could not call OpenAI API ("), status, KIT_NAME(")\n"), body});
}

namespace {

// For calls that return a new reference: null means a Python error is pending, and anything else
// is taken over. A borrowed reference must not go through here, as it would be released once too
// often.
nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// json.loads and its decoding error, looked up once: a stream calls them per line.
nb::handle json_loads() {
    // release() gives up ownership on purpose: the reference lives as long as the process, and no
    // destructor touches Python after the interpreter has shut down.
    static PyObject *f = kit::import_attr("json", "loads").release().ptr();
    return f;
}
nb::handle json_decode_error() {
    static PyObject *e = kit::import_attr("json", "JSONDecodeError").release().ptr();
    return e;
}

// mapping.get(key, fallback), by the dictionary's own lookup when it is one.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // Exact dictionaries only, since a subclass may define its own get.
    if (PyDict_CheckExact(mapping.ptr())) {
        // Yields a borrowed reference, hence the borrow below. Null stands for both a missing key
        // and a failed lookup, and PyErr_Occurred tells them apart. A key that holds None returns
        // None, not the fallback.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return mapping.attr(KIT_NAME("get"))(key, fallback);
}

}  // namespace

// Turns one line of the stream into its text, or an invalid object when it has none. A line such
// as data: {"choices": [{"delta": {"content": "Hi"}}]} gives "Hi". Errors are logged and the line
// dropped, so one bad line does not end the answer.
nb::object stream_piece(nb::handle line) {
    try {
        nb::object text = PyUnicode_Check(line.ptr())
                              ? nb::borrow(line)
                              : checked(PyUnicode_FromEncodedObject(line.ptr(), "utf-8", "strict"));
        // Stripping comes before the prefix test, so an event with no payload, "data: ", shrinks
        // to "data:" and is passed over without reaching the JSON decoder.
        text = checked(PyObject_CallMethodNoArgs(text.ptr(), KIT_NAME("strip").ptr()));
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        // Direction -1 tests the start of the text. The prefix is six characters long including
        // its space, which is the 6 in the slice below; changing one means changing the other.
        if (PyUnicode_Tailmatch(text.ptr(), KIT_NAME("data: ").ptr(), 0, n, -1) != 1) return nb::object();
        nb::object chunk;
        PyObject *decoded = PyObject_CallOneArg(json_loads().ptr(), slice_of(text, 6).ptr());
        if (!decoded) {
            nb::python_error e;
            // Text that is not JSON is logged along with the line. The closing "data: [DONE]" also
            // takes this path and gives no piece; the stream ends with the body, not with that
            // line. Other errors go on to the handler at the bottom.
            if (!e.matches(json_decode_error())) throw std::move(e);
            log("OpenAIHelper", "error",
                kit::concat_str({KIT_NAME("Failed to decode JSON: "), e.value(), KIT_NAME(". Line content: "), text}));
            return nb::object();
        }
        chunk = nb::steal(decoded);
        int has = PySequence_Contains(chunk.ptr(), KIT_NAME("choices").ptr());
        if (has < 0) throw nb::python_error();
        if (!has) return nb::object();
        nb::object choices = checked(PyObject_GetItem(chunk.ptr(), KIT_NAME("choices").ptr()));
        static PyObject *zero = PyLong_FromLong(0);
        // An empty choices list raises IndexError here, which the handler below logs, and the line
        // gives no piece.
        nb::object first = checked(PyObject_GetItem(choices.ptr(), zero));
        nb::object delta = get_or(first, KIT_NAME("delta"), nb::dict());
        nb::object content = get_or(delta, KIT_NAME("content"), nb::none());
        // Drops None and "", as in an opening chunk that carries just a role, so that callers
        // receive only pieces with text in them.
        if (!kit::truthy(content)) return nb::object();
        return content;
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        log("OpenAIHelper", "error", kit::concat_str({KIT_NAME("Unexpected error: "), error}));
        return nb::object();
    }
}

namespace {

nb::object json_text(nb::handle data) { return LT_GLOBAL("json").attr("dumps")(data); }

long status_of(nb::handle response) { return nb::cast<long>(response.attr("status_code")); }

// requests does not raise for an error status, so callers test it themselves. With stream true the
// call returns once the headers are in, and the response must then be closed by the caller;
// otherwise the whole body is read first.
nb::object post(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec, bool stream) {
    return LT_GLOBAL("requests")
        .attr("post")(api_url, "data"_a = json_text(data), "headers"_a = headers, "timeout"_a = timeout_sec,
                      "stream"_a = stream);
}

// The transports are also exposed to Python and can be called directly, so they check their
// arguments even though chat has already checked its own.
void check_transport_args(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    kit::require_str(api_url, "api_url");
    kit::require_dict(data, "data");
    kit::require_dict(headers, "headers");
    kit::require_int(timeout_sec, "timeout_sec");
}

// ---------------------------------------------------------------- the streamed answer

// Body pieces as the HTTP client reads them: each chunk of a chunked body as it
// arrives (up to 64 KiB), else 512 bytes at a time, as requests' own line
// reader does.
nb::object body_pieces(nb::handle response) {
    // A raw object without a chunked attribute counts as not chunked. Reading a plain body can
    // wait for the full amount asked for, so a large size there would hold back short pieces.
    bool chunked = kit::truthy(nb::getattr(response.attr("raw"), "chunked", nb::bool_(false)));
    return nb::iter(response.attr("iter_content")("chunk_size"_a = chunked ? 65536 : 512));
}

// One request and its answer. The state moves from created to running at the first next(), and to
// finished at the end, on failure or on close(); nothing leads back, so an object cannot be used
// for a second request.
struct ChatStream {
    enum State { created, running, finished };
    nb::object api_url, data, headers, timeout_sec;
    nb::object response, pieces;
    State state = created;
    // Bytes read but not yet handed out as lines; lines end at LF, CR or CR LF.
    std::string buffer;
    // First byte of buffer not yet handed out; everything before it is spent and is erased before
    // the next read.
    std::size_t pos = 0;
    // Tells a line still waiting for its end from a last line that has no line break.
    bool body_done = false;

    // May be called in any state and more than once. Closing before the first piece means the
    // request is not sent, because next() tests for finished first.
    void close() {
        state = finished;
        pieces = nb::object();
        buffer.clear();
        pos = 0;
        if (response.is_valid()) {
            // Moving the response out empties the member before Python code runs, so a repeated or
            // nested close() finds nothing to close, even if this one raises.
            nb::object r = std::move(response);
            r.attr("close")();
        }
    }

    // The next non-empty line of the body, or an invalid object at its end. A
    // CR LF counts as two breaks with an empty line between, which is skipped.
    nb::object next_line() {
        // The pieces "data: a\r" and "\ndata: b\n" show the path: the first gives "data: a" and is
        // used up, then the LF that opens the second makes an empty line, which is skipped, and
        // "data: b" follows. A CR LF split between two reads therefore needs no special case.
        for (;;) {
            std::size_t end = buffer.find_first_of("\r\n", pos);
            if (end != std::string::npos) {
                // Moves pos past the line break and keeps the old position as the start of the
                // line.
                std::size_t start = std::exchange(pos, end + 1);
                if (end > start) return nb::steal(PyBytes_FromStringAndSize(buffer.data() + start, end - start));
                continue;
            }
            if (body_done) {
                // What remains after the last break is returned once as a final line; the call
                // after that finds pos at the end and reports the end of the body.
                if (pos >= buffer.size()) return nb::object();
                std::size_t start = std::exchange(pos, buffer.size());
                return nb::steal(PyBytes_FromStringAndSize(buffer.data() + start, buffer.size() - start));
            }
            // Only the unfinished line is kept, so the buffer does not grow with the length of the
            // answer.
            buffer.erase(0, pos);
            pos = 0;
            PyObject *raw = PyIter_Next(pieces.ptr());
            if (!raw) {
                // Null without a pending error is the normal end. The loop then runs once more, to
                // hand out a last line without a break.
                if (PyErr_Occurred()) throw nb::python_error();
                body_done = true;
                continue;
            }
            nb::object piece = nb::steal(raw);
            char *bytes;
            Py_ssize_t size;
            if (PyBytes_AsStringAndSize(piece.ptr(), &bytes, &size) < 0) throw nb::python_error();
            // The bytes pointer belongs to piece, so its contents are copied before piece goes out
            // of scope. The explicit size keeps zero bytes intact.
            buffer.append(bytes, static_cast<std::size_t>(size));
        }
    }

    // Sends the request on the first call, then reads on until a line yields text, so one call may
    // consume several lines. It blocks while waiting for the server.
    nb::object next() {
        if (state == finished) throw nb::stop_iteration();
        try {
            if (state == created) {
                // Set before posting; if the request fails, the handler closes the stream, and a
                // later call stops at once without sending again.
                state = running;
                response = post(api_url, data, headers, timeout_sec, true);
                // The error text is read from the response here, before the handler below closes
                // it.
                if (status_of(response) >= 400)
                    kit::raise(PyExc_ConnectionError,
                               failure_message(response.attr("status_code"), response.attr("text")));
                pieces = body_pieces(response);
            }
            for (;;) {
                nb::object line = next_line();
                if (!line.is_valid()) break;
                nb::object piece = stream_piece(line);
                if (piece.is_valid()) return piece;
            }
        } catch (...) {
            // Releases the connection before the error reaches the caller, who may not call
            // close() after a failure.
            close();
            throw;
        }
        close();
        throw nb::stop_iteration();
    }
};

// ---------------------------------------------------------------- OpenAIHelper

nb::object process_response(nb::handle response_dict) {
    // Builds (content, total tokens, completion id) and tolerates gaps: a missing id becomes "?",
    // and a missing token count or content is logged without failing the call. A reply with id
    // "x", total_tokens 12 and content "Hi" gives ("Hi", 12, "x").
    kit::require_dict(response_dict, "response_dict");
    nb::dict reply = nb::borrow<nb::dict>(response_dict);
    nb::object completion_id = reply.contains(KIT_NAME("id")) ? kit::str(reply[KIT_NAME("id")]) : nb::str("?");
    nb::object total_tokens;
    nb::object usage = reply.contains(KIT_NAME("usage")) ? nb::object(reply[KIT_NAME("usage")]) : nb::object();
    int has_total = 0;
    if (usage.is_valid()) {
        has_total = PySequence_Contains(usage.ptr(), KIT_NAME("total_tokens").ptr());
        if (has_total < 0) throw nb::python_error();
    }
    if (has_total) {
        // Converts as int() does, so a count sent as the text "12" also becomes 12.
        total_tokens = nb::steal(PyNumber_Long(nb::object(usage[KIT_NAME("total_tokens")]).ptr()));
        if (!total_tokens.is_valid()) throw nb::python_error();
    } else {
        log("OpenAIHelper", "error", KIT_NAME("Could not locate total tokens in open ai gpt response"));
        total_tokens = nb::int_(1234);
    }
    nb::object content;
    if (reply.contains(KIT_NAME("choices"))) {
        nb::object choices = reply[KIT_NAME("choices")];
        // A length of 0 and a failed length call (-1) both land in the else branch, where the
        // pending error tells them apart.
        if (PyObject_Length(choices.ptr()) > 0) {
            nb::object choice = choices[nb::int_(0)];
            int has_message = PySequence_Contains(choice.ptr(), KIT_NAME("message").ptr());
            if (has_message < 0) throw nb::python_error();
            if (has_message) {
                nb::object message = choice[KIT_NAME("message")];
                int has_content = PySequence_Contains(message.ptr(), KIT_NAME("content").ptr());
                if (has_content < 0) throw nb::python_error();
                // A content of null counts as found and is returned as None; the text below is for
                // replies that have no content entry at all.
                if (has_content) content = message[KIT_NAME("content")];
            }
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    if (!content.is_valid()) {
        content = nb::str("Could not locate content in GPT response. Please try again later");
        log("OpenAIHelper", "error", content);
    }
    return nb::make_tuple(content, total_tokens, completion_id);
}

nb::object openai_chat_non_stream(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    check_transport_args(api_url, data, headers, timeout_sec);
    nb::object response = post(api_url, data, headers, timeout_sec, false);
    // Tested before decoding, since the body of an error answer need not be JSON.
    if (status_of(response) >= 400)
        kit::raise(PyExc_ConnectionError, failure_message(response.attr("status_code"), response.attr("text")));
    nb::object reply = LT_GLOBAL("json").attr("loads")(response.attr("text"));
    return LT_GLOBAL("OpenAIHelper").attr("_process_response")(reply);
}

// Checks the arguments at once but sends nothing, so a refused connection or an error status shows
// up at the first piece, not here. The body is encoded at that point too, from the same data
// object, so changes made to it in between are sent.
nb::object openai_chat_stream(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    check_transport_args(api_url, data, headers, timeout_sec);
    auto *stream = new ChatStream();
    stream->api_url = nb::borrow(api_url);
    stream->data = nb::borrow(data);
    stream->headers = nb::borrow(headers);
    stream->timeout_sec = nb::borrow(timeout_sec);
    // Hands the new object to Python, which deletes it when its last reference goes.
    return nb::cast(stream, nb::rv_policy::take_ownership);
}

nb::object openai_chat(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                       nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec, nb::handle stream,
                       nb::handle api_url) {
    // Comes before normalise_roles, so a call with bad arguments leaves the caller's messages
    // unchanged.
    nb::object temp =
        check_chat_args(messages, model, api_key, openai_org, max_tokens, temperature, timeout_sec, api_url);
    nb::dict headers = chat_headers(api_key, openai_org);
    normalise_roles(messages);
    nb::dict data = chat_body(model, messages, max_tokens, temp, stream);
    nb::object helper = LT_GLOBAL("OpenAIHelper");
    // None and "" both select the default address, which is read from the class on each call.
    nb::object url = kit::truthy(api_url) ? nb::borrow(api_url) : helper.attr("DEFAULT_OPENAI_GPT_COMPLETION_URL");
    // The truth of stream decides both the transport and the kind of result: a lazy iterator or a
    // finished tuple. Both transports take the same keyword names, which must match those bound in
    // define_openai_helper.
    nb::object transport = helper.attr(kit::truthy(stream) ? "_chat_stream" : "_chat_non_stream");
    return transport("api_url"_a = url, "data"_a = data, "headers"_a = headers, "timeout_sec"_a = timeout_sec);
}

// ---------------------------------------------------------------- LangChainHelper

nb::object lang_chain_chat_non_stream(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    check_transport_args(api_url, data, headers, timeout_sec);
    nb::object response = post(api_url, data, headers, timeout_sec, false);
    if (status_of(response) >= 400)
        kit::raise(PyExc_ConnectionError, failure_message(response.attr("status_code"), response.attr("text")));
    nb::object reply = LT_GLOBAL("json").attr("loads")(response.attr("text"));
    // A reply without content gives "?", while an explicit null is returned as None. Other types
    // are refused below, so callers get text or None.
    nb::object content = reply.attr("get")(KIT_NAME("content"), KIT_NAME("?"));
    if (!content.is_none() && !PyUnicode_Check(content.ptr()))
        kit::raise(PyExc_TypeError, kit::concat_str({KIT_NAME("Language model answer must be str or None, not "),
                                                     nb::str(Py_TYPE(content.ptr())->tp_name)}));
    return content;
}

// Unlike openai_chat it requires an address, has no streaming and returns the bare text without
// token count or id.
nb::object lang_chain_chat(nb::handle api_url, nb::handle messages, nb::handle api_key, nb::handle model,
                           nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec) {
    kit::require_str(api_url, "api_url");
    kit::require_list(messages, "messages");
    kit::require_str(api_key, "api_key");
    kit::require_str(model, "model", true);
    kit::require_int(max_tokens, "max_tokens");
    nb::object temp = as_float(temperature, "temperature");
    kit::require_int(timeout_sec, "timeout_sec");

    nb::dict headers = chat_headers(api_key, nb::none());
    normalise_roles(messages);
    nb::dict data;
    data[KIT_NAME("messages")] = messages;
    data[KIT_NAME("max_tokens")] = max_tokens;
    data[KIT_NAME("temperature")] = temp;
    // The body is built here rather than by chat_body because the field names differ: the model
    // travels as lang_model, and is left out altogether when none is given.
    if (non_empty_str(model)) data[KIT_NAME("lang_model")] = model;
    return LT_GLOBAL("LangChainHelper")
        .attr("_chat_non_stream")("api_url"_a = api_url, "data"_a = data, "headers"_a = headers,
                                  "timeout_sec"_a = timeout_sec);
}

// The public OpenAI chat-completion address; a deployment may assign another.
const char *const kDefaultCompletionUrl = "https://api.openai.com/v1/chat/completions";

}  // namespace

void define_lang_chain_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "LangChainHelper");
    c.attr("__doc__", nb::str("Blocking client of the platform's own language-model endpoint."));
    c.attr("logger", LT_GLOBAL("get_logger")(LT_GLOBAL("Log").attr("LLM_TOOLS")));
    c.def_static("chat", &lang_chain_chat, "api_url"_a.none(), "messages"_a.none(), "api_key"_a.none(),
                 "model"_a.none() = nb::none(), "max_tokens"_a.none() = 1000, "temperature"_a.none() = 0.5,
                 "timeout_sec"_a.none() = 60,
                 "Sends a conversation to the platform's language-model endpoint and returns the answer text.");
    c.def_static("_chat_non_stream", &lang_chain_chat_non_stream, "api_url"_a.none(), "data"_a.none(),
                 "headers"_a.none(), "timeout_sec"_a.none());
    c.types("chat", {{"api_url", "str"},
                     {"messages", "list[dict]"},
                     {"api_key", "str"},
                     {"model", "str | None"},
                     {"max_tokens", "int"},
                     {"temperature", "float"},
                     {"timeout_sec", "int"},
                     {"return", "str | None"}});
    c.types("_chat_non_stream", {{"api_url", "str"}, {"data", "dict"}, {"headers", "dict"}, {"timeout_sec", "int"}});
    c.finish();
}

void define_openai_helper(nb::module_ &m) {
    // Registered so that openai_chat_stream can hand its object to Python. No constructor is
    // bound, so Python code gets one only through _chat_stream.
    nb::class_<ChatStream>(m, "_ChatStream", "The pieces of a streamed chat answer, as the server sends them.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &ChatStream::next)
        .def("close", &ChatStream::close, "Ends the stream and closes its response.");

    kit::ClassBuilder c(m, "OpenAIHelper");
    c.attr("__doc__", nb::str("Client of chat-completion endpoints that speak the OpenAI protocol."));
    c.attr("logger", LT_GLOBAL("get_logger")(LT_GLOBAL("Log").attr("LLM_TOOLS")));
    c.attr("DEFAULT_OPENAI_GPT_COMPLETION_URL", nb::str(kDefaultCompletionUrl));
    c.def_static("chat", &openai_chat, "messages"_a.none(), "model"_a.none(), "api_key"_a.none(),
                 "openai_org"_a.none() = nb::none(), "max_tokens"_a.none() = 1000, "temperature"_a.none() = 0.5,
                 "timeout_sec"_a.none() = 60, "stream"_a.none() = false, "api_url"_a.none() = nb::none(),
                 "Sends a conversation; returns (content, total tokens, completion id), or an iterator over the "
                 "answer's pieces when stream is true.");
    c.def_static("_process_response", &process_response, "response_dict"_a.none());
    c.def_static("_chat_non_stream", &openai_chat_non_stream, "api_url"_a.none(), "data"_a.none(), "headers"_a.none(),
                 "timeout_sec"_a.none());
    c.def_static("_chat_stream", &openai_chat_stream, "api_url"_a.none(), "data"_a.none(), "headers"_a.none(),
                 "timeout_sec"_a.none());
    add_async_chat(m, c);
    c.types("chat", {{"messages", "list[dict]"},
                     {"model", "str"},
                     {"api_key", "str"},
                     {"openai_org", "str | None"},
                     {"max_tokens", "int"},
                     {"temperature", "float"},
                     {"timeout_sec", "int"},
                     {"stream", "bool"},
                     {"api_url", "str | None"}});
    c.types("_process_response", {{"response_dict", "dict"}});
    for (const char *name : {"_chat_non_stream", "_chat_stream"})
        c.types(name, {{"api_url", "str"}, {"data", "dict"}, {"headers", "dict"}, {"timeout_sec", "int"}});
    // Comes after add_async_chat has been given the builder, since no def_static above defines
    // these two names.
    for (const char *name : {"chat_async", "_chat_async_non_stream"}) c.mark_coroutine(name);
    c.finish();
}

}  // namespace kvt::llm_tools
