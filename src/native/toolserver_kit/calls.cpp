// A tool call: one JSON POST to the tool's app API endpoint over a new httpx
// client, with the session token step before it. Session tokens go only to
// the default region's own hosts: a tool that names any other host would
// otherwise receive the user's token. Redirects are not followed, and a
// redirect is a failed call.
//
// Closing the client needs awaiting, which C++ does not allow inside a catch
// block: the error is kept, the client closed, then the failure raised.
#include "native/toolserver_kit/toolserver_kit.h"

namespace kvt::toolserver_kit {

namespace {

// The port an address reaches, written or by its scheme.
nb::object effective_port(nb::handle parts) {
    nb::object port = parts.attr("port");
    if (!port.is_none()) return port;
    return nb::int_(kit::equals(parts.attr("scheme"), KIT_NAME("https")) ? 443 : 80);
}

// Whether `url` lies on the region's scheme and host, or on a sub-domain of it.
bool on_region(nb::handle url, nb::handle region_url) {
    nb::object split = kit::import("urllib.parse").attr("urlsplit");
    nb::object a = split(url), r = split(region_url);
    nb::object host = a.attr("hostname"), region_host = r.attr("hostname");
    if (host.is_none() || region_host.is_none()) return false;
    if (!kit::equals(a.attr("scheme").attr("lower")(), r.attr("scheme").attr("lower")())) return false;
    if (!kit::equals(effective_port(a), effective_port(r))) return false;
    if (kit::equals(host, region_host)) return true;
    return kit::truthy(host.attr("endswith")(kit::concat({KIT_NAME("."), region_host})));
}

// The default region. The settings are read once per process, so a log-in
// saved by another process after this one started (the user's, once the
// agent is running) is read in from the settings file when there is none.
nb::object default_region() {
    nb::object root = TK_GLOBAL("korvantacore");
    try {
        return root.attr("get_default_region")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    nb::object settings = kit::import("korvantacore.base_settings").attr("base_settings_glbl");
    try {
        settings.attr("config").attr("read")(settings.attr("get_config_file_path")(), "encoding"_a = "utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;  // a file half written: the lookup below tells
    }
    return root.attr("get_default_region")();
}

nb::object get_or_update_token(nb::handle api_meta) {
    if (!kit::truthy(nb::getattr(api_meta, KIT_NAME("generate_token")))) return nb::none();
    nb::object url = nb::getattr(api_meta, KIT_NAME("url"));
    require_region_host(url);
    nb::object token = TK_GLOBAL("korvantacore").attr("apps").attr("get_session_token")(
        "api_url"_a = url, "token"_a = nb::getattr(api_meta, KIT_NAME("token")));
    nb::setattr(api_meta, KIT_NAME("token"), token);
    return nb::none();
}

// " redirect to '/api/orders'" (or " redirect without a Location").
nb::object redirect_where(nb::handle response) {
    nb::object location = response.attr("headers").attr("get")(KIT_NAME("location"));
    return location.is_none() ? nb::str(" redirect without a Location")
                              : kit::concat_str({nb::str(" redirect to "), nb::repr(location)});
}

// "307 redirect to '/api/orders', not followed: the app did not run the
// call. ..." for a 3xx reply.
nb::object redirect_text(nb::handle response) {
    return kit::concat_str({response.attr("status_code"), redirect_where(response),
                            nb::str(", not followed: the app did not run the call. Write the tool's url as the app "
                                    "serves it (with a trailing slash only where its route has one).")});
}

// 303 See Other is the answer of a call the app ran: the tool's result says so,
// and an agent has no failure to try again.
constexpr long kSeeOther = 303;

nb::object see_other_text(nb::handle response) {
    return kit::concat_str({nb::str("303 See Other: the app ran the call and answered with a"),
                            redirect_where(response), nb::str(", not followed.")});
}

// The reply's JSON when its content type says so, else its text.
nb::object read_reply(nb::handle response, nb::handle url, nb::handle log, bool debug) {
    nb::object type = response.attr("headers").attr("get")(KIT_NAME("content-type"), KIT_NAME(""));
    nb::object head;
    if (debug) head = kit::concat_str({nb::str("Returning response for API '"), url, nb::str("' Response: \n")});
    if (kit::truthy(type.attr("startswith")(KIT_NAME("application/json")))) {
        nb::object result = response.attr("json")();
        if (debug) log.attr("debug")(kit::concat_str({head, result}));
        return result;
    }
    nb::object result = response.attr("text");
    if (debug)
        log.attr("debug")(kit::concat_str({head, result, nb::str("\n** Response was not application/json. **")}));
    return result;
}

struct CallFailure {
    nb::object error;
    bool with_trace = true;
};

kit::Coro call_api_coro(nb::object cls, nb::object api_meta, nb::object payload) {
    nb::object url = nb::getattr(api_meta, KIT_NAME("url"));
    nb::object log = nb::getattr(cls, KIT_NAME("logger"));
    nb::object client, result;
    CallFailure failure;
    try {
        client = TK_GLOBAL("httpx").attr("AsyncClient")();
        nb::dict headers;
        if (kit::truthy(nb::getattr(api_meta, KIT_NAME("requires_auth")))) {
            TK_GLOBAL("MCPHelper").attr("get_or_update_token")(api_meta);
            nb::object token = nb::getattr(api_meta, KIT_NAME("token"));
            if (!token.is_none() && kit::truthy(token))
                headers[KIT_NAME("Authorization")] = kit::concat_str({KIT_NAME("Bearer "), token});
        }
        // Debug texts are made only when they are logged: a payload's or a reply's text can be large.
        const bool debug = kit::debug_on(log);
        if (debug)
            log.attr("debug")(kit::concat_str({nb::str("Calling API '"), url, nb::str("' with payload:\n"), payload}));
        nb::object posting = client.attr("post")(url, "json"_a = payload, "headers"_a = headers);
        // The client's time-out bounds the whole exchange, not only each
        // read: a reply trickled a byte at a time ends by it too.
        nb::object limit = client.attr("timeout").attr("read");
        nb::object bounded = TK_GLOBAL("asyncio").attr("wait_for")(posting, limit);
        nb::object response;
        try {
            response = co_await kit::await(bounded);
        } catch (nb::python_error &e) {
            if (!e.matches(TK_GLOBAL("asyncio").attr("TimeoutError"))) throw;
            kit::raise(PyExc_TimeoutError, kit::concat_str({nb::str("no complete reply within "), limit,
                                                            nb::str(" seconds")}));
        }
        long status = nb::cast<long>(response.attr("status_code"));
        if (status >= 400 && status <= 599) {
            failure.with_trace = false;
            kit::raise(PyExc_Exception,
                       kit::concat_str({response.attr("status_code"), KIT_NAME(": "), response.attr("text")}));
        }
        // A redirect is not followed (the token would go with it), so its
        // reply is not the endpoint's: the app never ran the call, but for 303.
        if (status == kSeeOther) {
            result = see_other_text(response);
            if (debug)
                log.attr("debug")(kit::concat_str(
                    {nb::str("Returning response for API '"), url, nb::str("' Response: \n"), result}));
        } else if (status >= 300 && status <= 399) {
            failure.with_trace = false;
            kit::raise(PyExc_Exception, redirect_text(response));
        } else {
            result = read_reply(response, url, log, debug);
        }
    } catch (...) {
        failure.error = kit::exception_in_flight();
    }
    if (client.is_valid()) {
        try {
            nb::object closing = client.attr("aclose")();
            co_await kit::await(closing);
        } catch (...) {
            if (!failure.error.is_valid()) failure.error = kit::exception_in_flight();
        }
    }
    if (failure.error.is_valid()) {
        // A cancellation or an interrupt passes on as it is.
        if (!kit::is_instance(failure.error, nb::handle(PyExc_Exception))) kit::raise_exception(failure.error);
        nb::object message = kit::concat_str({nb::str("Failed to call API '"), url, KIT_NAME("': "),
                                              reason_of(failure.error)});
        if (failure.with_trace)
            kit::log_with_trace(log, "error", message, failure.error);
        else
            log.attr("error")(message);
        kit::raise(PyExc_Exception, message);
    }
    co_return result;
}

nb::object call_api(nb::handle cls, nb::handle api_meta, nb::handle payload) {
    if (!PyDict_Check(payload.ptr())) kit::raise_type("payload", "dict", payload);
    return post_body(cls, api_meta, payload);
}

}  // namespace

void require_region_host(nb::handle url) {
    nb::object region_url = default_region().attr("url");
    if (!on_region(url, region_url))
        kit::raise(PyExc_PermissionError,
                   kit::concat_str({nb::str("A session token is only sent to the region's own hosts; '"), url,
                                    nb::str("' is not on '"), region_url, KIT_NAME("'")}));
}

nb::object reason_of(nb::handle error) {
    nb::object text = kit::str(error);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return text;
    return nb::getattr(nb::handle((PyObject *)Py_TYPE(error.ptr())), KIT_NAME("__name__"));
}

nb::object post_body(nb::handle cls, nb::handle api_meta, nb::handle body) {
    return kit::coroutine(call_api_coro(nb::borrow(cls), nb::borrow(api_meta), nb::borrow(body)),
                          "MCPHelper.call_api");
}

void add_call_ops(kit::ClassBuilder &c) {
    c.def_static("get_or_update_token", &get_or_update_token, "api_meta"_a.none(),
                 "For a tool that needs one, a session token from the apps facade, stored as its token; only "
                 "for an address on the default region's own hosts.");
    c.def_class("call_api", &call_api, "cls"_a, "api_meta"_a.none(), "payload"_a.none(),
                "Posts the payload as JSON to the tool's endpoint (a coroutine); the parsed JSON reply or its text.\n\n"
                "A reply with an error status (4xx, 5xx) or a redirect (3xx, never followed: the token would go "
                "with it) raises, naming the status and, for a redirect, its Location; but 303 See Other, the "
                "answer of a call the app ran, is a result that says so and names its Location.");
}

}  // namespace kvt::toolserver_kit
