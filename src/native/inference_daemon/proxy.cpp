// The model host's reverse proxy: the upstream path of a published model,
// the forwarded headers, the stream decision, and `serve`, which sends one
// request upstream with its own httpx client and answers with a Starlette
// reply, streamed through a relay that owns the upstream stream and client.
//
// Everything here runs on the web application's event loop; the coroutines
// are C++ (kit/coro.h). The relay releases its stream and client when the
// body ends, fails or is closed, and when it is dropped unread.
#include <string_view>

#include "native/inference_daemon/inference_daemon.h"
#include "kit/extras.h"

namespace kvt::inference_daemon {

namespace {

bool starts_with(nb::handle text, nb::handle prefix) { return kit::truthy(text.attr("startswith")(prefix)); }

nb::object tail(nb::handle text, nb::handle prefix) {
    return text[nb::slice(nb::int_(nb::len(prefix)), nb::none(), nb::none())];
}

void require_dict(nb::handle value, const char *param, bool none_ok) {
    if ((none_ok && value.is_none()) || nb::isinstance<nb::dict>(value)) return;
    kit::raise_type(param, "dict", value, none_ok);
}

nb::object extract_upstream_path(nb::handle cls, nb::handle http_request, nb::handle model_meta, nb::kwargs) {
    (void)cls;
    require_dict(model_meta, "model_meta", false);
    nb::object path = http_request.attr("url").attr("path");
    nb::object prefix = model_meta["model_prefix"], name = model_meta["model_name"];
    nb::object version = model_meta.attr("get")("model_version");
    nb::object base = concat({nb::str("/"), prefix, nb::str("/"), name});
    if (kit::truthy(version) && !kit::equals(version, nb::str("?"))) {
        nb::object versioned = concat({base, nb::str("/v"), version});
        // The version segment ends at "/" or at the path's end: /v31 is not /v3.
        if (starts_with(path, versioned)) {
            nb::object rest = tail(path, versioned);
            if (!kit::truthy(rest) || starts_with(rest, nb::str("/"))) return rest;
        }
    }
    for (const char *stage : {"/prod", "/production", "/staging", "/latest"}) {
        nb::object staged = concat({base, nb::str(stage)});
        if (starts_with(path, concat({staged, nb::str("/")}))) return tail(path, staged);
    }
    if (starts_with(path, concat({base, nb::str("/")}))) return tail(path, base);
    return path;
}

bool is_streaming_request(nb::handle cls, nb::handle http_request, nb::handle payload_dict) {
    (void)cls;
    require_dict(payload_dict, "payload_dict", true);
    if (kit::truthy(payload_dict)) {
        nb::object stream = payload_dict.attr("get")("stream", "false");
        if (kit::equals(nb::str(stream).attr("lower")(), nb::str("true"))) return true;
    }
    nb::object query = http_request.attr("query_params").attr("get")("stream", "").attr("lower")();
    for (const char *yes : {"1", "true", "yes"})
        if (kit::equals(query, nb::str(yes))) return true;
    nb::object accept = http_request.attr("headers").attr("get")("Accept", "");
    return has(accept, "text/event-stream");
}

nb::dict build_forward_headers(nb::handle cls, nb::handle http_request) {
    nb::object ignored = MS_GET(cls, "IGNORED_REQ_HEADERS");
    nb::dict headers;
    for (nb::handle pair : http_request.attr("headers").attr("items")()) {
        nb::object name = pair[0];
        if (starts_with(name, nb::str("x-")) || has(ignored, name.attr("lower")())) continue;
        headers[name] = pair[1];
    }
    return headers;
}

// The upstream reply's headers that go back: hop-by-hop and encoding headers
// are dropped, and so is content-length, since bodies are relayed decoded.
nb::dict reply_headers(nb::handle cls, nb::handle response) {
    nb::object ignored = MS_GET(cls, "IGNORED_RESP_HEADERS");
    nb::dict headers;
    for (nb::handle pair : response.attr("headers").attr("items")()) {
        nb::object lower = pair[0].attr("lower")();
        if (has(ignored, lower) || kit::equals(lower, nb::str("content-length"))) continue;
        headers[pair[0]] = pair[1];
    }
    return headers;
}

// ---------------------------------------------------------------- the relay

// Exits the stream, then closes the client (the inner chunk iterator first).
kit::Coro release(nb::object chunks, nb::object stream_ctx, nb::object client) {
    if (chunks.is_valid() && !chunks.is_none()) {
        try {
            co_await kit::await(chunks.attr("aclose")());
        } catch (nb::python_error &) {
            // The stream's own exit below reports what matters.
        }
    }
    co_await kit::await(stream_ctx.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
    co_await kit::await(client.attr("aclose")());
    co_return nb::none();
}

nb::object take_for_release(nb::handle self) {
    nb::setattr(self, KIT_NAME("_closed"), Py_True);
    return kit::coroutine(release(nb::getattr(self, KIT_NAME("_chunks")), nb::getattr(self, KIT_NAME("_stream_ctx")),
                                  nb::getattr(self, KIT_NAME("_client"))),
                          "body_iterator.release");
}

void relay_init(nb::handle self, nb::handle response, nb::handle stream_ctx, nb::handle client_instance) {
    nb::setattr(self, KIT_NAME("_response"), response);
    nb::setattr(self, KIT_NAME("_stream_ctx"), stream_ctx);
    nb::setattr(self, KIT_NAME("_client"), client_instance);
    nb::setattr(self, KIT_NAME("_chunks"), nb::none());
    nb::setattr(self, KIT_NAME("_closed"), Py_False);
    nb::object loop = nb::none();
    try {
        loop = kit::import("asyncio").attr("get_running_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    nb::setattr(self, KIT_NAME("_loop"), loop);
}

kit::Coro relay_next_body(nb::object self) {
    if (kit::truthy(nb::getattr(self, KIT_NAME("_closed")))) kit::raise(PyExc_StopAsyncIteration, "");
    nb::object chunks = nb::getattr(self, KIT_NAME("_chunks"));
    if (chunks.is_none()) {
        chunks = nb::getattr(self, KIT_NAME("_response")).attr("aiter_bytes")();
        nb::setattr(self, KIT_NAME("_chunks"), chunks);
    }
    nb::object failure;
    try {
        nb::object chunk = co_await kit::await(chunks.attr("__anext__")());
        co_return chunk;
    } catch (...) {
        failure = kit::exception_in_flight();
    }
    // The body ended, failed or was cancelled: release, then pass the end on.
    co_await kit::await(take_for_release(self));
    kit::raise_exception(failure);
}

nb::object relay_next(nb::handle self) { return kit::coroutine(relay_next_body(nb::borrow(self)), "body_iterator.__anext__"); }

kit::Coro relay_close_body(nb::object self) {
    if (!kit::truthy(nb::getattr(self, KIT_NAME("_closed")))) co_await kit::await(take_for_release(self));
    co_return nb::none();
}

nb::object relay_aclose(nb::handle self) { return kit::coroutine(relay_close_body(nb::borrow(self)), "body_iterator.aclose"); }

// Dropped before its end: the release runs as a task of the loop that made it.
void relay_del(nb::handle self) {
    if (kit::truthy(nb::getattr(self, KIT_NAME("_closed"), Py_True))) return;
    nb::object loop = nb::getattr(self, KIT_NAME("_loop"), nb::none());
    if (loop.is_none() || kit::truthy(loop.attr("is_closed")())) return;
    loop.attr("call_soon_threadsafe")(loop.attr("create_task"), take_for_release(self));
}

// ---------------------------------------------------------------- serve

// One verifying TLS context for every upstream client: making one per
// request costs more than the request itself.
nb::object tls_context() {
    static PyObject *context = nullptr;  // kept for the life of the process
    if (!context)
        context = kit::import("ssl")
                      .attr("create_default_context")("cafile"_a = kit::import("certifi").attr("where")())
                      .release()
                      .ptr();
    return nb::borrow(context);
}

// A reply carrying the upstream's error: its body, status and headers.
nb::object error_reply(nb::handle cls, nb::handle response, nb::handle failure) {
    nb::object details = nb::str("");
    try {
        details = response.attr("text");
    } catch (nb::python_error &) {
        details = nb::str("");
    }
    kit::log_with_trace(logger_of(cls), "error",
                        concat({nb::str("Upstream inference service returned error: "), response.attr("status_code"),
                                nb::str(". Details: "), details}),
                        failure);
    nb::object headers = nb::none();
    try {
        headers = reply_headers(cls, response);
    } catch (nb::python_error &) {
        headers = nb::none();
    }
    nb::object content;
    try {
        content = response.attr("content");
    } catch (nb::python_error &) {
        content = nb::bytes("");
    }
    return kit::import_attr("starlette.responses", "Response")(
        "content"_a = content, "status_code"_a = response.attr("status_code"), "headers"_a = headers,
        "media_type"_a = response.attr("headers").attr("get")("content-type"));
}

// The HTTPStatusError of a reply outside 2xx, or an invalid object.
nb::object status_failure(nb::handle response) {
    try {
        response.attr("raise_for_status")();
    } catch (nb::python_error &e) {
        if (!e.matches(kit::import_attr("httpx", "HTTPStatusError"))) throw;
        return nb::borrow(e.value());
    }
    return nb::object();
}

[[noreturn]] void raise_connection_error(nb::handle cls, nb::handle url, nb::handle failure) {
    nb::object message = concat({nb::str("Error communicating with upstream inference service at "), url});
    kit::log_with_trace(logger_of(cls), "error", message, failure);
    kit::raise_from(PyExc_ConnectionError, message, failure);
}

bool is_request_error(nb::handle exc) { return kit::is_instance(exc, kit::import_attr("httpx", "RequestError")); }

kit::Coro serve_body(nb::object cls, nb::object http_request, nb::object model_meta, nb::object payload,
                     nb::object requester, double timeout, nb::object proxy_base_url, nb::object proxy_token) {
    bool proxy = kit::truthy(MS_GET(cls, "_proxy_mode"));
    if (proxy && !kit::truthy(proxy_base_url))
        kit::raise(PyExc_ValueError,
                   "ModelServer is in proxy mode, but no 'proxy_base_url' was provided to the serve() method.");
    if (!proxy && (kit::truthy(proxy_base_url) || kit::truthy(proxy_token)))
        kit::raise(PyExc_ValueError, "ModelServer is not in proxy mode, but 'proxy_base_url' or 'proxy_token' was provided.");
    nb::object upstream_path = cls.attr("extract_upstream_path")("http_request"_a = http_request, "model_meta"_a = model_meta);
    nb::object url = concat({proxy ? proxy_base_url.attr("rstrip")("/") : cls.attr("get_base_url")(), upstream_path});

    bool has_payload = kit::truthy(payload);
    if (kit::truthy(model_meta) && has_payload) {
        nb::object parameters = model_meta.attr("get")("parameters");
        if (kit::truthy(parameters))
            for (nb::handle key : parameters) payload[key] = parameters[key];
    }
    nb::object headers = cls.attr("build_forward_headers")(http_request);
    if (kit::truthy(proxy_token)) {
        headers["authorization"] = concat({nb::str("Bearer "), proxy_token});
    } else {
        nb::object incoming = http_request.attr("headers").attr("get")("authorization");
        if (!incoming.is_none()) headers["authorization"] = incoming;
    }
    if (kit::truthy(MS_GET(cls, "_overwrite_gateway_requester")) && kit::truthy(requester) && has_payload) {
        payload["user"] = requester.attr("get")("username", "?");
        nb::object metadata;
        if (has(payload, "metadata")) {
            metadata = payload["metadata"];
            if (!nb::isinstance<nb::dict>(metadata))
                kit::raise_type("payload_dict['metadata']", "dict", metadata);
        } else {
            metadata = nb::dict();
        }
        metadata["requester"] = requester;
        payload["metadata"] = metadata;
    }

    bool streaming = kit::truthy(cls.attr("is_streaming_request")("http_request"_a = http_request, "payload_dict"_a = payload));
    nb::dict request_args;
    request_args["headers"] = headers;
    request_args["params"] = nb::dict(http_request.attr("query_params"));
    request_args["timeout"] = nb::float_(timeout);
    if (has_payload) {
        request_args["json"] = payload;
        // The payload is sent re-serialised, in no encoding of the client's.
        for (nb::handle name : nb::list(headers))
            if (kit::equals(name.attr("lower")(), nb::str("content-encoding"))) nb::del(headers[name]);
    } else {
        request_args["content"] = co_await kit::await(http_request.attr("body")());
    }
    nb::object method = http_request.attr("method");
    nb::object logger = logger_of(cls);
    nb::object client = kit::import_extra("httpx", "serving")
                            .attr("AsyncClient")("follow_redirects"_a = true, "verify"_a = tls_context());

    nb::object failure, reply;
    if (streaming) {
        logger.attr("debug")(concat({nb::str("Sending request (streaming) to upstream service url: '"), url, nb::str("'")}));
        nb::object stream_ctx, response;
        try {
            stream_ctx = client.attr("stream")(method, url, **request_args);
            response = co_await kit::await(stream_ctx.attr("__aenter__")());
        } catch (...) {
            failure = kit::exception_in_flight();
        }
        if (!failure.is_valid()) {
            nb::object status_error;
            try {
                status_error = status_failure(response);
                if (status_error.is_valid()) {
                    co_await kit::await(response.attr("aread")());
                    reply = error_reply(cls, response, status_error);
                } else {
                    nb::object relay = ID_GLOBAL("_BodyRelay")(response, stream_ctx, client);
                    reply = kit::import_attr("starlette.responses", "StreamingResponse")(
                        "content"_a = relay, "status_code"_a = response.attr("status_code"),
                        "headers"_a = reply_headers(cls, response),
                        "media_type"_a = response.attr("headers").attr("get")("content-type", "text/event-stream"));
                    co_return reply;
                }
            } catch (...) {
                failure = kit::exception_in_flight();
            }
            try {
                co_await kit::await(stream_ctx.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
            } catch (...) {
                if (!failure.is_valid()) failure = kit::exception_in_flight();
            }
        }
    } else {
        logger.attr("debug")(
            concat({nb::str("Sending request (not streaming) to upstream service url: '"), url, nb::str("'")}));
        try {
            nb::object request = client.attr("build_request")(method, url, **request_args);
            nb::object response = co_await kit::await(client.attr("send")(request));
            nb::object status_error = status_failure(response);
            if (status_error.is_valid()) {
                reply = error_reply(cls, response, status_error);
            } else {
                reply = kit::import_attr("starlette.responses", "Response")(
                    "content"_a = response.attr("content"), "status_code"_a = response.attr("status_code"),
                    "headers"_a = reply_headers(cls, response),
                    "media_type"_a = response.attr("headers").attr("get")("content-type", "application/json"));
            }
        } catch (...) {
            failure = kit::exception_in_flight();
        }
    }
    try {
        co_await kit::await(client.attr("aclose")());
    } catch (...) {
        if (!failure.is_valid()) failure = kit::exception_in_flight();
    }
    if (failure.is_valid()) {
        if (is_request_error(failure)) raise_connection_error(cls, url, failure);
        kit::raise_exception(failure);
    }
    co_return reply;
}

double seconds(nb::handle timeout) {
    double value = PyFloat_AsDouble(timeout.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        kit::raise_type("timeout", "float", timeout);
    }
    return value;
}

nb::object serve(nb::handle cls, nb::handle http_request, nb::handle model_meta, nb::handle payload_dict,
                 nb::handle requester, nb::handle timeout, nb::handle proxy_base_url, nb::handle proxy_token, nb::kwargs) {
    require_dict(model_meta, "model_meta", false);
    require_dict(payload_dict, "payload_dict", true);
    require_dict(requester, "requester", true);
    double limit = seconds(timeout);
    if (!proxy_base_url.is_none() && !nb::isinstance<nb::str>(proxy_base_url))
        kit::raise_type("proxy_base_url", "str", proxy_base_url, true);
    if (!proxy_token.is_none() && !nb::isinstance<nb::str>(proxy_token))
        kit::raise_type("proxy_token", "str", proxy_token, true);
    return kit::coroutine(serve_body(nb::borrow(cls), nb::borrow(http_request), nb::borrow(model_meta),
                                     nb::borrow(payload_dict), nb::borrow(requester), limit, nb::borrow(proxy_base_url),
                                     nb::borrow(proxy_token)),
                          "ModelServer.serve");
}

}  // namespace

void add_proxy(kit::ClassBuilder &c) {
    c.def_class("extract_upstream_path", &extract_upstream_path, "cls"_a, "http_request"_a.none(),
                "model_meta"_a.none(), "kwargs"_a,
                "The path to call upstream for a request under the model's published path.");
    c.def_class("is_streaming_request", &is_streaming_request, "cls"_a, "http_request"_a.none(),
                "payload_dict"_a.none(), "Whether the client asked for a streamed answer.");
    c.def_class("build_forward_headers", &build_forward_headers, "cls"_a, "http_request"_a.none(),
                "The request headers that go upstream (no x- headers, no hop-by-hop headers, no authorization).");
    c.def_class("serve", &serve, "cls"_a, "http_request"_a.none(), "model_meta"_a.none(),
                "payload_dict"_a.none() = nb::none(), "requester"_a.none() = nb::none(), "timeout"_a.none() = 600.0,
                "proxy_base_url"_a.none() = nb::none(), "proxy_token"_a.none() = nb::none(), "kwargs"_a,
                "Coroutine: forwards one inference request upstream and answers with its reply, streamed or whole.");
}

void define_body_relay(nb::module_ &m) {
    kit::ClassBuilder c(m, "_BodyRelay");
    c.attr("__doc__", nb::str("The body of a streamed upstream reply, chunk by chunk; it owns the stream and client."));
    c.def("__init__", &relay_init, "self"_a, "response"_a.none(), "stream_ctx"_a.none(), "client_instance"_a.none());
    c.def("__aiter__", [](nb::handle self) { return nb::borrow(self); }, "self"_a);
    c.def("__anext__", &relay_next, "self"_a);
    c.def("aclose", &relay_aclose, "self"_a);
    c.def("__del__", &relay_del, "self"_a);
    for (const char *name : {"__anext__", "aclose"}) c.mark_coroutine(name);
    c.finish();
}

}  // namespace kvt::inference_daemon
