// Notifications through the platform's notification app: NotifyHelper.send
// completes the message (recipients, an error report of the exception being
// handled), settles the access token (the caller's while it stays valid, else
// a new one from the region) and posts the JSON, logging and swallowing
// failures unless asked to raise. No state is kept between calls; no log line
// carries a token. Interruptions (KeyboardInterrupt, SystemExit) always pass.
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::alert_kit {

namespace {

kit::Globals g_names;
#define AK_GLOBAL(s) g_names(KIT_NAME(s))

const char *const kDefaultPath = "/apps/sys/notify/api/send/";
const char *const kSuffixVar = "KVT_CUSTOM_NOTIFY_APP_SUFFIX";
const char *const kPrepareError = "Error while preparing for the notification";
const char *const kCallError = "Error calling notification API. Is Korvanta AI notify app installed and functional?";
// The post's time-out, seconds: a notification must not hold the caller up.
const int kPostTimeout = 3;
// Titles taken from an error are cut to this many characters (plus "..").
const Py_ssize_t kTitleLimit = 100;

void log(const char *level, nb::handle text) { AK_GLOBAL("NotifyHelper").attr("logger").attr(level)(text); }

// logger.error(text) with `error` as the exception being handled (its traceback shown).
void log_failure(const char *text, nb::handle error) {
    kit::HandledException handled(error);
    AK_GLOBAL("NotifyHelper").attr("logger").attr("error")(text, "exc_info"_a = true);
}

bool is_interruption(nb::python_error &e) { return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit); }

bool present(nb::handle v) { return !v.is_none() && kit::truthy(v); }

nb::object escape(nb::handle text) { return kit::import("html").attr("escape")(nb::str(text), "quote"_a = false); }

// Host lines of the error report: where the failing code ran.
nb::object host_information() {
    nb::object rt = AK_GLOBAL("base_runtime_glbl");
    nb::list lines;
    auto value = [](nb::handle v) { return present(v) ? escape(v) : nb::str(""); };
    nb::object system = rt.attr("default_k8s_host_url");
    if (present(system)) lines.append(kit::concat({nb::str("System: "), value(system), nb::str("<br/>\n")}));
    nb::object instance = rt.attr("k8s_worker_node_instance_id");
    if (present(instance)) {
        lines.append(kit::concat({nb::str("Host: "), value(rt.attr("worker_name")), nb::str(" (id: "), value(instance),
                                  nb::str(")<br/>\n")}));
    } else {
        nb::object app_id = rt.attr("apphost_app_id");
        if (present(app_id))
            lines.append(
                kit::concat({nb::str("Host: "), value(rt.attr("apphost_app_prefix")), nb::str("/"),
                             value(rt.attr("apphost_app_name")), nb::str(" v"), value(rt.attr("apphost_app_version")),
                             nb::str(" (id: "), value(app_id), nb::str(")<br/>\n")}));
    }
    nb::object image = rt.attr("container_image");
    if (present(image)) lines.append(kit::concat({nb::str("Image: "), value(image), nb::str("<br/>\n")}));
    return nb::str("").attr("join")(lines);
}

// Appends the report of the exception being handled to body; sets level and,
// when none is given, the title. Without such an exception: a warning on stdout.
void add_error_report(nb::object &title, nb::object &body, nb::object &level) {
    nb::object exc = kit::import("sys").attr("exc_info")()[1];
    if (exc.is_none()) {
        nb::module_::import_("builtins")
            .attr("print")(
                "WARNING: notify.send is requested to read exception info via exc_info=True, but there "
                "is no exception found.");
        return;
    }
    body = present(body) ? kit::concat({body, nb::str("<br/>\n\n")}) : nb::str("");
    if (!present(level)) level = nb::str("error");
    nb::object trace = nb::str("").attr("join")(kit::import("traceback").attr("format_exception")(exc));
    nb::object hosts = host_information();
    nb::object error_title =
        kit::concat({nb::str(nb::type_name(exc.type())).attr("rsplit")(".", 1)[-1], nb::str(": "), nb::str(exc)});
    nb::object header = nb::str("");
    if (present(title)) {
        header = kit::concat({escape(error_title), nb::str("<hr/>")});
    } else {
        title = nb::len(error_title) > (size_t)kTitleLimit
                    ? kit::concat({nb::steal(PyUnicode_Substring(error_title.ptr(), 0, kTitleLimit)), nb::str("..")})
                    : error_title;
    }
    body = kit::concat({body, nb::str("\n"), header, nb::str("                    \n<pre>\n"), escape(trace),
                        nb::str("\n</pre>\n"), hosts, nb::str("\n")});
}

// The notification app's address in `region`.
nb::object endpoint(nb::handle region) {
    nb::object suffix = kit::import("os").attr("environ").attr("get")(kSuffixVar);
    nb::object path = nb::str(kDefaultPath);
    if (present(suffix)) {
        log("debug", kit::concat({nb::str("Using custom notify app suffix "), suffix,
                                  nb::str(" as defined in OS env variable "), nb::str(kSuffixVar)}));
        path = suffix;
        if (!kit::truthy(path.attr("startswith")("/"))) path = kit::concat({nb::str("/"), path});
        if (!kit::truthy(path.attr("endswith")("/"))) path = kit::concat({path, nb::str("/")});
    }
    return kit::concat({region.attr("url"), path});
}

// Whether `token` must be replaced; logs the reason without any of its characters.
bool needs_new_token(nb::handle token) {
    if (!present(token)) return true;
    try {
        nb::object info = AK_GLOBAL("JWTInfo")("token"_a = token);
        if (kit::truthy(info.attr("expired"))) {
            log("debug", nb::str("Existing token .. expired, will get a new one."));
            return true;
        }
        log("debug", nb::str("Reusing existing token .. since it is not expired."));
        return false;
    } catch (nb::python_error &e) {
        if (is_interruption(e)) throw;
        log("error", nb::str("Error parsing existing JWT token: ... Will get a new one."));
        return true;
    }
}

nb::object send(nb::handle recipients_in, nb::handle title_in, nb::handle body_in, nb::handle preheader,
                nb::handle level_in, nb::handle category, nb::handle urgency, nb::handle send_plain_text,
                nb::handle ignore_template, nb::handle additional_params, nb::handle exc_info,
                nb::handle raise_on_error, nb::handle region_in, nb::handle token_in) {
    kit::require_str(title_in, "title", true);
    kit::require_str(body_in, "body", true);
    kit::require_str(preheader, "preheader", true);
    kit::require_str(level_in, "level", true);
    kit::require_str(category, "category", true);
    kit::require_str(urgency, "urgency", true);
    kit::require_str(token_in, "token", true);
    kit::require_dict(additional_params, "additional_params", true);
    bool raising = kit::truthy(raise_on_error);

    nb::object region, address, payload;
    try {
        nb::object recipients = nb::borrow(recipients_in);
        if (!kit::truthy(recipients)) {
            try {
                recipients = AK_GLOBAL("base_runtime_glbl").attr("user_email");
            } catch (nb::python_error &e) {
                if (is_interruption(e)) throw;
                log("warning", nb::str("No recipients provided and could not get current user email. Server will "
                                       "use API requester email address."));
            }
        }
        nb::object title = nb::borrow(title_in), body = nb::borrow(body_in), level = nb::borrow(level_in);
        if (kit::truthy(exc_info)) add_error_report(title, body, level);
        nb::object record = AK_GLOBAL("Notification")(
            "recipients"_a = recipients, "title"_a = title, "body"_a = body, "preheader"_a = preheader,
            "level"_a = level, "category"_a = category, "urgency"_a = urgency, "send_plain_text"_a = send_plain_text,
            "ignore_template"_a = ignore_template, "additional_params"_a = additional_params);
        region = region_in.is_none() ? AK_GLOBAL("regions").attr("get_default_region")() : nb::borrow(region_in);
        address = endpoint(region);
        payload = record.attr("model_dump_json")("exclude_none"_a = true);
        log("debug",
            kit::concat({nb::str("Sending notification to API: "), address, nb::str(" \nNotification:\n"), payload}));
    } catch (nb::python_error &e) {
        if (is_interruption(e)) throw;
        log_failure(kPrepareError, e.value());
        if (raising) throw;
        return nb::none();
    }

    nb::object token = nb::borrow(token_in);
    bool renew = needs_new_token(token);

    try {
        if (renew) {
            nb::object fresh = region.attr("get_app_api_session_token")("api_url"_a = address);
            if (!fresh.is_none() && !PyUnicode_Check(fresh.ptr()))
                kit::raise(PyExc_TypeError, kit::concat({nb::str("The app token must be a str, not "),
                                                         nb::str(nb::type_name(fresh.type()))}));
            token = fresh;
        }
        if (!present(token)) kit::raise(PyExc_RuntimeError, "No access token acquired for notification app");
        nb::dict headers;
        headers["Authorization"] = kit::concat({nb::str("Bearer "), token});
        headers["Content-Type"] = "application/json";
        nb::object network = AK_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")();
        // The JSON text as UTF-8: requests would send a str body as Latin-1.
        nb::object reply =
            AK_GLOBAL("requests")
                .attr("post")(address, "data"_a = payload.attr("encode")("utf-8"), "headers"_a = headers,
                              "proxies"_a = network[0], "verify"_a = network[1], "timeout"_a = kPostTimeout);
        if (nb::cast<long>(reply.attr("status_code")) >= 400) reply.attr("raise_for_status")();
        log("info", nb::str("Notification queued successfully."));
        return token;
    } catch (nb::python_error &e) {
        if (is_interruption(e)) throw;
        log_failure(kCallError, e.value());
        if (raising) kit::raise_from(PyExc_ConnectionError, nb::str(kCallError), e.value());
        return token;
    }
}

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "NotifyHelper");
    c.attr("__doc__", nb::str("Sends notifications through the platform's notification app."));
    c.attr("logger", AK_GLOBAL("notify_logger"));
    nb::object none = nb::none();
    c.def_static("send", &send, "recipients"_a.none() = none, "title"_a.none() = none, "body"_a.none() = none,
                 "preheader"_a.none() = none, "level"_a.none() = none, "category"_a.none() = none,
                 "urgency"_a.none() = none, "send_plain_text"_a.none() = none, "ignore_template"_a.none() = none,
                 "additional_params"_a.none() = none, "exc_info"_a.none() = none, "raise_on_error"_a.none() = false,
                 "region"_a.none() = none, "token"_a.none() = none,
                 "Sends a notification (your own address when no recipient is given; with exc_info=True, a report "
                 "of the exception being handled) and returns the access token used, for the next call. Failures "
                 "are logged, and raised only with raise_on_error=True.");
    c.types("send", {{"recipients", "list[str] | str | None"},
                     {"title", "str | None"},
                     {"body", "str | None"},
                     {"preheader", "str | None"},
                     {"level", "str | None"},
                     {"category", "str | None"},
                     {"urgency", "str | None"},
                     {"send_plain_text", "bool | None"},
                     {"ignore_template", "bool | None"},
                     {"additional_params", "dict | None"},
                     {"exc_info", "bool | None"},
                     {"raise_on_error", "bool"},
                     {"region", "Region | None"},
                     {"token", "str | None"},
                     {"return", "str | None"}});
    c.finish();
}

void define_notify(nb::module_ &m) {
    kit::ClassBuilder c(m, "notify");
    c.attr("__doc__", nb::str("Notifications through the platform's notification app: notify.send(...)."));
    c.attr("Notification", AK_GLOBAL("Notification"));
    c.static_method("send", AK_GLOBAL("NotifyHelper").attr("send"));
    c.facade_use_methods();
    c.finish();
}

}  // namespace

}  // namespace kvt::alert_kit

KIT_MODULE(alert_kit, m) {
    m.doc() = "Notifications through the platform's notification app: the `notify` facade.";
    using namespace kvt::alert_kit;
    g_names.bind(m);
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.site_control", {"Region", "regions"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.grant_keeper", {"JWTInfo"});
    kit::from_import(m, "korvantacore.wire_base", {"Notification"});
    nb::setattr(m, "requests", kit::import("requests"));
    nb::setattr(m, "notify_logger", AK_GLOBAL("get_logger")(AK_GLOBAL("Log").attr("NOTIFY")));
    define_helper(m);  // NotifyHelper
    define_notify(m);  // notify
}
