// The page session of a UI app (KvtStSession) and StHelper: app and user
// information in both modes, cookies, page navigation and the error stop.
#include "native/applet_kit/applet_kit.h"
#include "kit/statements.h"

namespace kvt::applet_kit {

namespace {

const char *const SESSION_TEXT = "Korvanta AI session instance, do not remove from Streamlit session.";

nb::object logger() { return nb::getattr(AK_GLOBAL("StHelper"), KIT_NAME("logger")); }

bool development_mode() { return !kit::truthy(runtime().attr("running_on_apphost")); }

// The signed-in session of this browser session, or an invalid handle.
nb::object page_session() {
    if (!in_state(KIT_NAME("kvt_session"))) return nb::object();
    return session_state()[KIT_NAME("kvt_session")];
}

// A getter's result must be of the declared kind.
nb::object of_kind(nb::object v, PyTypeObject *type, const char *what) {
    if (v.is_none() || Py_TYPE(v.ptr()) == type || PyObject_TypeCheck(v.ptr(), type)) return v;
    PyErr_Format(PyExc_TypeError, "%s must be %s or None, got %s", what, type->tp_name, Py_TYPE(v.ptr())->tp_name);
    throw nb::python_error();
}

nb::object app_text(const char *runtime_attr, const char *what) {
    return of_kind(runtime().attr(runtime_attr), &PyUnicode_Type, what);
}

nb::object user_value(const char *runtime_attr, const char *session_attr, nb::handle absent, PyTypeObject *type) {
    if (development_mode()) return of_kind(runtime().attr(runtime_attr), type, runtime_attr);
    nb::object s = page_session();
    if (!s.is_valid()) return nb::borrow(absent);
    return of_kind(s.attr(session_attr), type, session_attr);
}

// Escapes for the inside of a double-quoted JavaScript string in a <script>.
nb::object js_escape(nb::handle text) {
    // Kept for the life of the process (never released at interpreter exit).
    static nb::handle table = [] {
        nb::dict t;
        t[nb::int_((int)'\\')] = nb::str("\\\\");
        t[nb::int_((int)'"')] = nb::str("\\\"");
        t[nb::int_((int)'\n')] = nb::str("\\n");
        t[nb::int_((int)'\r')] = nb::str("\\r");
        t[nb::int_(0x2028)] = nb::str("\\u2028");
        t[nb::int_(0x2029)] = nb::str("\\u2029");
        t[nb::int_((int)'<')] = nb::str("\\x3C");
        return t.release();
    }();
    return text.attr("translate")(table);
}

nb::object get_user_groups(nb::handle reload) {
    nb::object st = streamlit();
    nb::handle key = KIT_NAME("kvt_user_groups");
    if (in_state(key) && !kit::truthy(reload)) return of_kind(session_state()[key], &PyList_Type, "kvt_user_groups");
    nb::object url, token;
    if (development_mode()) {
        logger().attr("debug")("Accessing user groups from development mode");
        url = runtime().attr("default_k8s_host_url");
        token = runtime().attr("refresh_token");
    } else {
        nb::object headers = st.attr("context").attr("headers");
        nb::object origin = nb::none();
        for (nb::handle name : headers) {
            if (kit::equals(kit::str(name).attr("lower")(), nb::str("origin"))) {
                nb::object v = headers[name];
                if (!v.is_none() && !PyUnicode_Check(v.ptr()))
                    kit::raise(PyExc_TypeError, "The origin header must be text");
                origin = v;
            }
            if (!origin.is_none() && nb::len(origin) > 0) break;
        }
        bool found = !origin.is_none() && nb::len(origin) > 0;
        if (found) {
            // Only a console host of the platform may name the console address.
            nb::object parts = origin.attr("split")("://", 1);
            nb::object rest = nb::len(parts) == 2 ? nb::object(parts[1]) : nb::object(parts[0]);
            nb::object host = kit::import("re").attr("split")("[:/]", rest, 1)[0].attr("lower")();
            bool known = false;
            for (nb::handle h : runtime().attr("k8s_host_list"))
                if (kit::equals(kit::str(h).attr("lower")(), host)) known = true;
            found = known && nb::len(host) > 0;
        }
        if (!found) kit::raise(PyExc_AssertionError, "Could not get origin");
        url = origin;
        token = nb::none();
        nb::object cookies = st.attr("context").attr("cookies");
        for (nb::handle name : cookies) {
            if (kit::truthy(kit::str(name).attr("strip")().attr("startswith")("refresh_token"))) {
                token = cookies[name];
                break;
            }
        }
    }
    kit::check(!token.is_none() && kit::truthy(token), nb::str("Must have refresh_token"));
    nb::object region = AK_GLOBAL("Region")("url"_a = url, "refresh_token"_a = token);
    nb::object groups = region.attr("get_groups")();
    session_state()[key] = groups;
    return of_kind(session_state()[key], &PyList_Type, "kvt_user_groups");
}

void set_cookie(nb::handle name, nb::handle value, nb::handle max_age, nb::handle path) {
    kit::check_arg(name, &PyUnicode_Type, "name");
    kit::check_arg(value, &PyUnicode_Type, "value");
    kit::check_arg(max_age, &PyLong_Type, "max_age", true);
    kit::check_arg(path, &PyUnicode_Type, "path", true);
    streamlit();
    nb::object components = kit::import("streamlit.components.v1");
    nb::object age = max_age.is_none() ? nb::object(nb::int_(2592000)) : nb::borrow(max_age);
    nb::object p = (path.is_none() || nb::len(path) == 0) ? nb::object(nb::str("/")) : nb::borrow(path);
    nb::object script = kit::concat({nb::str("<script>document.cookie=\""), js_escape(name), nb::str("="),
                                     js_escape(value), nb::str(";max-age="), kit::str(age), nb::str(";path="),
                                     js_escape(p), nb::str("\";</script>")});
    components.attr("html")(script, "width"_a = 0, "height"_a = 0);
    bool keep = nb::cast<long long>(age) > 0;
    session_state()[kit::concat({nb::str("__kvt_cookie_"), name})] = keep ? nb::borrow(value) : nb::none();
    // The value stays out of the log: cookies carry tokens.
    logger().attr("debug")(kit::concat_str({nb::str("Setting cookie name: "), name, nb::str(" max_age: "), age,
                                            nb::str(" path: "), p}));
}

nb::object get_cookie(nb::handle name) {
    kit::check_arg(name, &PyUnicode_Type, "name");
    nb::object st = streamlit();
    nb::object key = kit::concat({nb::str("__kvt_cookie_"), name});
    if (in_state(key)) return session_state()[key];
    nb::object cookies = st.attr("context").attr("cookies");
    for (nb::handle n : cookies)
        if (kit::equals(kit::str(n).attr("strip")(), name)) return cookies[n];
    return nb::none();
}

void error_and_stop(nb::handle error, nb::handle details) {
    kit::check_arg(error, &PyUnicode_Type, "error");
    kit::check_arg(details, &PyUnicode_Type, "error_details", true);
    nb::object st = streamlit();
    st.attr("error")(error);
    if (!details.is_none() && nb::len(details) > 0) {
        kit::within(st.attr("expander")("Error Details"), [&](nb::handle) { return st.attr("error")(details); });
    }
    st.attr("stop")();
    kit::raise(PyExc_SystemError, "App has failed to stop, and circuit breaker activated.");
}

void instant_navigate_to(nb::handle url) {
    kit::check_arg(url, &PyUnicode_Type, "url");
    nb::object st = streamlit();
    nb::object safe = kit::import("html").attr("escape")(url, "quote"_a = true);
    st.attr("write")(kit::concat({nb::str("<meta http-equiv=\"refresh\" content=\"0; url='"), safe, nb::str("'\">")}),
                     "unsafe_allow_html"_a = true);
    st.attr("write")("Forwarding to login page..");
    st.attr("stop")();
}

}  // namespace

void define_session(nb::module_ &m) {
    kit::ClassBuilder b(m, "KvtStSession");
    b.def(
        "__init__",
        [](nb::handle self, nb::handle user_id, nb::handle username, nb::handle email, nb::handle access_token,
           nb::handle expiry_date, nb::handle is_admin) {
            kit::check_arg(user_id, &PyLong_Type, "user_id", true);
            kit::check_arg(username, &PyUnicode_Type, "username", true);
            kit::check_arg(email, &PyUnicode_Type, "email", true);
            kit::check_arg(access_token, &PyUnicode_Type, "access_token");
            nb::setattr(self, KIT_NAME("user_id"), user_id);
            nb::setattr(self, KIT_NAME("username"), username);
            nb::setattr(self, KIT_NAME("email"), email);
            nb::setattr(self, KIT_NAME("access_token"), access_token);
            nb::setattr(self, KIT_NAME("expiry_date"), expiry_date);
            nb::setattr(self, KIT_NAME("is_admin"), is_admin);
        },
        "self"_a, "user_id"_a.none(), "username"_a.none(), "email"_a.none(), "access_token"_a.none(),
        "expiry_date"_a.none(), "is_admin"_a.none() = false);
    b.def("__str__", [](nb::handle) { return nb::str(SESSION_TEXT); }, "self"_a);
    b.types("__init__", {{"user_id", "int | None"},
                         {"username", "str | None"},
                         {"email", "str | None"},
                         {"access_token", "str"},
                         {"expiry_date", "datetime"},
                         {"is_admin", "bool"},
                         {"return", "None"}});
    b.fields({{"user_id", "int | None"},
              {"username", "str | None"},
              {"email", "str | None"},
              {"access_token", "str"},
              {"expiry_date", "datetime"},
              {"is_admin", "bool"}});
    b.finish();
}

void define_st_helper(nb::module_ &m) {
    kit::ClassBuilder b(m, "StHelper");
    b.attr("logger", m.attr("get_logger")(m.attr("Log").attr("APPS")));
    b.def_static("secure_page", &secure_page, "page_title"_a.none() = nb::none(), "layout"_a.none() = "centered",
                 "initial_sidebar_state"_a.none() = "auto", "menu_items"_a.none() = nb::none(),
                 "disable_authentication"_a.none() = false, "must_be_admin"_a.none() = false);
    b.def_static("get_user_id", [] { return user_value("user_id", "user_id", nb::none(), &PyLong_Type); });
    b.def_static("get_username", [] { return user_value("username", "username", nb::str(""), &PyUnicode_Type); });
    b.def_static("get_user_email", [] { return user_value("user_email", "email", nb::str(""), &PyUnicode_Type); });
    b.def_static("get_access_token", []() -> nb::object {
        streamlit();
        nb::object s = page_session();
        return s.is_valid() ? of_kind(s.attr("access_token"), &PyUnicode_Type, "access_token") : nb::str("");
    });
    b.def_static("get_user_groups", &get_user_groups, "reload"_a.none() = false);
    b.def_static("get_app_id", [] { return of_kind(runtime().attr("apphost_app_id"), &PyLong_Type, "app id"); });
    b.def_static("get_app_prefix", [] { return app_text("apphost_app_prefix", "app prefix"); });
    b.def_static("get_app_name", [] { return app_text("apphost_app_name", "app name"); });
    b.def_static("get_app_version", [] { return app_text("apphost_app_version", "app version"); });
    b.def_static("development_mode", [] { return development_mode(); });
    b.def_static("user_is_admin", []() -> nb::object {
        streamlit();
        nb::object s = page_session();
        return s.is_valid() ? nb::object(s.attr("is_admin")) : nb::object(nb::bool_(false));
    });
    b.def_static("_instant_navigate_to", &instant_navigate_to, "url"_a.none());
    b.def_static("_get_app_path", &get_app_path, "headers"_a.none());
    b.def_static("error_and_stop", &error_and_stop, "error"_a.none(), "error_details"_a.none() = nb::none());
    b.def_static("_authenticate", &authenticate, "must_be_admin"_a.none() = false);
    b.def_static("_validate_access_token", &validate_access_token, "token"_a.none());
    b.def_static(
        "_get_cookie_session_obj_name",
        [](nb::handle name) {
            kit::check_arg(name, &PyUnicode_Type, "name");
            return kit::concat({nb::str("__kvt_cookie_"), name});
        },
        "name"_a.none());
    b.def_static("set_cookie", &set_cookie, "name"_a.none(), "value"_a.none(), "max_age"_a.none() = 2592000,
                 "path"_a.none() = "/");
    b.def_static("get_cookie", &get_cookie, "name"_a.none());
    b.def_static(
        "delete_cookie",
        [](nb::handle name) {
            kit::check_arg(name, &PyUnicode_Type, "name");
            logger().attr("debug")(kit::concat({nb::str("Deleting cookie "), name}));
            nb::getattr(AK_GLOBAL("StHelper"), "set_cookie")("name"_a = name, "value"_a = "", "max_age"_a = 0);
        },
        "name"_a.none());
    b.types("secure_page", {{"page_title", "str | None"},
                            {"layout", "Layout"},
                            {"initial_sidebar_state", "InitialSideBarState"},
                            {"menu_items", "Optional['MenuItems']"},
                            {"disable_authentication", "bool"},
                            {"must_be_admin", "bool"}});
    b.types("get_user_id", {{"return", "int | None"}});
    b.types("get_access_token", {{"return", "str"}});
    b.types("_get_cookie_session_obj_name", {{"name", "str"}, {"return", "str"}});
    b.types("_instant_navigate_to", {{"url", "str"}});
    b.types("get_username", {{"return", "str"}});
    b.types("get_user_email", {{"return", "str"}});
    b.types("get_user_groups", {{"return", "list[str]"}});
    b.types("user_is_admin", {{"return", "bool"}});
    b.types("get_app_id", {{"return", "int | None"}});
    b.types("get_app_prefix", {{"return", "str"}});
    b.types("get_app_name", {{"return", "str"}});
    b.types("get_app_version", {{"return", "str"}});
    b.types("development_mode", {{"return", "bool"}});
    b.types("_get_app_path", {{"headers", "'StreamlitHeaders'"}, {"return", "str"}});
    b.types("error_and_stop", {{"error", "str"}, {"error_details", "str | None"}});
    b.types("_authenticate", {{"must_be_admin", "bool"}});
    b.types("_validate_access_token",
            {{"token", "str"},
             {"return", "tuple[int | None, str | None, str | None, datetime | None, str | None, bool]"}});
    b.types("set_cookie", {{"name", "str"}, {"value", "str"}, {"max_age", "int | None"}, {"path", "str | None"}});
    b.types("get_cookie", {{"name", "str"}, {"return", "str | None"}});
    b.types("delete_cookie", {{"name", "str"}});
    nb::object cls = b.finish();
    // Declared without a result type.
    for (const char *name : {"secure_page", "_authenticate"})
        kit::import_attr("korvantacore._callables", "without_result_annotation")(nb::getattr(cls, name));
}

}  // namespace kvt::applet_kit
