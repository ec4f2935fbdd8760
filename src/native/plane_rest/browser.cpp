// The console's browser session: a sign-in through the web login form (not
// the REST API), with the page's anti-forgery token, giving the cookies of the
// signed-in session.
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

const char *const kOperation = "K8sConsoleClient.get_console_browser_session_cookies.<locals>.";

PyObject *g_hidden_input_parser = nullptr;
PyObject *g_login_form_parser = nullptr;

// The attribute map of a start tag; a repeated attribute keeps its last value.
nb::dict attribute_map(nb::handle attrs) {
    nb::dict map;
    for (nb::handle pair : attrs) map[item(pair, nb::int_(0))] = item(pair, nb::int_(1));
    return map;
}

// The "type" attribute of an input (None when absent or written without a
// value), or an invalid object for any other tag; `map` gets the attributes.
nb::object input_type(nb::handle tag, nb::handle attrs, nb::dict &map) {
    if (!nb::borrow(tag).equal(KIT_NAME("input"))) return nb::object();
    map = attribute_map(attrs);
    PyObject *type = PyDict_GetItemWithError(map.ptr(), KIT_NAME("type").ptr());
    if (!type && PyErr_Occurred()) throw nb::python_error();
    return type ? nb::borrow(type) : nb::none();
}

void parser_base_init(nb::handle self) { kit::import("html.parser").attr("HTMLParser").attr("__init__")(self); }

// A parser class local to the sign-in, derived from the standard HTML parser.
nb::object local_parser_class(const char *name, void (*init)(nb::handle),
                              void (*on_start)(nb::handle, nb::handle, nb::handle)) {
    nb::object scope = kit::import("types").attr("SimpleNamespace")("__name__"_a = "korvantacore.plane_rest");
    kit::ClassBuilder c(scope, name, {kit::import("html.parser").attr("HTMLParser")});
    c.attr("__qualname__", nb::str(kOperation) + nb::str(name));
    c.def("__init__", init, "self"_a);
    c.def("handle_starttag", on_start, "self"_a, "tag"_a.none(), "attrs"_a.none());
    return c.finish();
}

// HiddenInputParser: the attribute maps of the page's hidden inputs, in order.
nb::object hidden_input_parser() {
    if (!g_hidden_input_parser) {
        nb::object cls = local_parser_class(
            "HiddenInputParser",
            [](nb::handle self) {
                parser_base_init(self);
                nb::setattr(self, KIT_NAME("hidden_inputs"), nb::list());
            },
            [](nb::handle self, nb::handle tag, nb::handle attrs) {
                nb::dict map;
                nb::object type = input_type(tag, attrs, map);
                if (type.is_valid() && type.equal(KIT_NAME("hidden")))
                    nb::getattr(self, KIT_NAME("hidden_inputs")).attr("append")(map);
            });
        g_hidden_input_parser = cls.release().ptr();
    }
    return nb::borrow(g_hidden_input_parser);
}

// Tells a page that holds a password input: the login form shown again.
nb::object login_form_parser() {
    if (!g_login_form_parser) {
        nb::object cls = local_parser_class(
            "LoginFormParser",
            [](nb::handle self) {
                parser_base_init(self);
                nb::setattr(self, KIT_NAME("has_password_input"), nb::bool_(false));
            },
            [](nb::handle self, nb::handle tag, nb::handle attrs) {
                nb::dict map;
                nb::object type = input_type(tag, attrs, map);
                if (type.is_valid() && PyUnicode_Check(type.ptr()) && type.attr("lower")().equal(KIT_NAME("password")))
                    nb::setattr(self, KIT_NAME("has_password_input"), nb::bool_(true));
            });
        g_login_form_parser = cls.release().ptr();
    }
    return nb::borrow(g_login_form_parser);
}

nb::object csrf_token_of_page(nb::handle page) {
    nb::object parser = hidden_input_parser()();
    parser.attr("feed")(body_text(page));
    for (nb::handle input : nb::getattr(parser, KIT_NAME("hidden_inputs")))
        if (item(input, KIT_NAME("name")).equal(KIT_NAME("csrfmiddlewaretoken"))) return item(input, KIT_NAME("value"));
    return nb::none();
}

bool shows_login_form(nb::handle reply) {
    nb::object parser = login_form_parser()();
    parser.attr("feed")(body_text(reply));
    return kit::truthy(nb::getattr(parser, KIT_NAME("has_password_input")));
}

nb::object sign_in(nb::handle self, nb::handle session, nb::handle url) {
    nb::object logger = logger_of(self);
    nb::object timeout = timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT"));
    nb::object page = session.attr("get")(url, "timeout"_a = timeout);
    nb::object token = csrf_token_of_page(page);
    if (token.is_none()) {
        logger.attr("error")(KIT_NAME("Could not find csrf token in admin console login page?"));
        nb::object cookies = nb::getattr(page, KIT_NAME("cookies"));
        if (!contains(cookies, KIT_NAME("csrftoken"))) {
            logger.attr("error")(KIT_NAME("Could not find csrf token in admin console cookies??"));
            return nb::none();
        }
        token = item(cookies, KIT_NAME("csrftoken"));
    }

    nb::object token_manager = nb::getattr(self, KIT_NAME("k8s_token_manager"));
    // Fields whose value is None are left out of the body by requests.
    nb::dict form;
    form[KIT_NAME("username")] = nb::getattr(token_manager, KIT_NAME("email"));
    form[KIT_NAME("password")] = nb::getattr(token_manager, KIT_NAME("password"));
    form[KIT_NAME("csrfmiddlewaretoken")] = token;
    nb::dict headers;
    headers[KIT_NAME("Referer")] = url;
    nb::object reply = session.attr("post")(url, "data"_a = form, "headers"_a = headers, "timeout"_a = timeout);

    long status = status_of(reply);
    if (status >= 400 && status <= 599) {
        logger.attr("error")(nb::str("Could not get session cookies for console admin page: Error ") +
                             nb::str(nb::int_(status)));
        logger.attr("debug")(nb::str("Session cookies error response: ") + body_text(reply));
        return nb::none();
    }
    // Refused credentials come back as the login form itself, often with status 200.
    if (shows_login_form(reply)) {
        logger.attr("error")(
            KIT_NAME("Could not get session cookies for console admin page: the console showed the login form again"));
        return nb::none();
    }
    return nb::getattr(session, KIT_NAME("cookies")).attr("get_dict")();
}

}  // namespace

nb::object get_console_browser_session_cookies(nb::handle self) {
    try {
        nb::object url = nb::getattr(self, KIT_NAME("get_full_url"))(KIT_NAME("authx/accounts/login/"));
        nb::object session = PR_GLOBAL("requests").attr("Session")();
        nb::object result;
        try {
            result = sign_in(self, session, url);
        } catch (...) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
        return result;
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        log_with_trace(logger_of(self), "error", KIT_NAME("Could not generate session cookie for service"), exc);
        return nb::none();
    }
}

}  // namespace kvt::plane_rest
