// Page security: the page configuration, the sign-in of a page's user from
// the request's origin and refresh-token cookie, the check of the app access
// token, and the app path the log-in page returns to.
#include "native/applet_kit/applet_kit.h"
#include "kit/extras.h"

namespace kvt::applet_kit {

namespace {

nb::object logger() { return nb::getattr(AK_GLOBAL("StHelper"), KIT_NAME("logger")); }
nb::object S(const char *s) { return nb::str(s); }

nb::object reject(const char *reason) {
    return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none(), S(reason), false);
}

// A claim that must be exactly text, or null.
nb::object text_claim(nb::handle claims, const char *key) {
    nb::object v = claims[key];
    if (!v.is_none() && Py_TYPE(v.ptr()) != &PyUnicode_Type)
        PyErr_Format(PyExc_TypeError, "Claim '%s' must be str, got %s", key, Py_TYPE(v.ptr())->tp_name),
            throw nb::python_error();
    return v;
}

// int(value), as the interpreter converts it.
nb::object to_int(nb::handle v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A path of this host only: "/" then a character that is neither "/" nor a
// backslash ("//host" and "/\host" name another host to a browser), and no
// control character anywhere (browsers drop tabs and line breaks before they
// parse, so "/<tab>/host" would become "//host" too).
bool own_path(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject *s = value.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n < 2) return false;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_UCS4 second = PyUnicode_READ(kind, data, 1);
    if (PyUnicode_READ(kind, data, 0) != '/' || second == '/' || second == '\\') return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

bool has(nb::handle d, const char *key) { return PySequence_Contains(d.ptr(), nb::str(key).ptr()) == 1; }

// An origin counts only when its host (with the port it names) is a console host.
bool known_origin(nb::handle value) {
    if (value.is_none() || !kit::truthy(value)) return false;
    nb::object netloc = kit::import("urllib.parse").attr("urlsplit")(value).attr("netloc").attr("lower")();
    return PySequence_Contains(runtime().attr("k8s_host_list").ptr(), netloc.ptr()) == 1;
}

// A tuple of interned keyword names, kept for the life of the process.
nb::handle kw_names(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(kit::intern(n)));
    return t;
}

// fn(name=value, ...) with the names of `kwnames` (a tuple kept by the call site).
nb::object call_kw(nb::handle fn, nb::handle kwnames, std::initializer_list<nb::handle> values) {
    PyObject *argv[8];
    size_t n = 0;
    for (nb::handle v : values) argv[n++] = v.ptr();
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, 0, kwnames.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The About text of the page menu; made again only when the version or the
// build stamp is another object than at the last call.
nb::object about_text(nb::handle version, nb::handle date) {
    static PyObject *last_version = nullptr, *last_date = nullptr, *last_text = nullptr;
    if (version.ptr() == last_version && date.ptr() == last_date) return nb::borrow(last_text);
    nb::object text = kit::concat_str(
        {S("Served on [Korvanta AI](https://korvanta.ai) v"), version, S(" ("), date,
         S(")\n using [open source Streamlit libraries](https://github.com/streamlit/streamlit).")});
    // Kept for the life of the process, as the class constants they come from.
    Py_XSETREF(last_version, Py_NewRef(version.ptr()));
    Py_XSETREF(last_date, Py_NewRef(date.ptr()));
    Py_XSETREF(last_text, Py_NewRef(text.ptr()));
    return text;
}

}  // namespace

nb::object validate_access_token(nb::handle token) {
    kit::check_arg(token, &PyUnicode_Type, "token");
    nb::object jwt = kit::import("jwt");
    nb::object rt = runtime();
    nb::object key = rt.attr("jwt_public_key");
    kit::check(!key.is_none() && kit::truthy(key), S("JWT public key not found on env variable"));
    nb::list algs;
    algs.append("RS256");
    nb::object claims = jwt.attr("decode")(token, rt.attr("jwt_public_key"), "algorithms"_a = algs);
    nb::object log = logger();
    if (!has(claims, "iss")) {
        log.attr("critical")("SECURITY ISSUE! JWT token does not have iss");
        return reject("API access JWT token does not have issuer (iss)");
    }
    if (!kit::equals(kit::str(claims["iss"]), rt.attr("jwt_issuer"))) {
        log.attr("critical")("SECURITY ISSUE! JWT token has wrong iss");
        return reject("API access JWT token has wrong issuer (iss)");
    }
    if (!has(claims, "exp")) return reject("API access JWT token does not have expiry date (exp)");
    nb::object dt = kit::import_attr("datetime", "datetime");
    nb::object expiry = dt.attr("fromtimestamp")(to_int(claims["exp"]));
    if (kit::truthy(expiry.attr("__lt__")(dt.attr("now")())))
        return reject("Token is expired. Please validate system clock is accurate.");
    nb::object user_id = nb::none(), username = nb::none(), email = nb::none();
    if (has(claims, "user_id")) {
        try {
            user_id = to_int(claims["user_id"]);
        } catch (nb::python_error &e) {
            kit::HandledException h(e.value());
            log.attr("error")("Could not read user_id from jwt token", "exc_info"_a = true);
        }
    } else {
        log.attr("warning")("Could not locate user_id in jwt token");
    }
    if (has(claims, "username")) username = text_claim(claims, "username");
    else log.attr("warning")("Could not locate username in jwt token");
    if (has(claims, "sub")) email = text_claim(claims, "sub");
    else log.attr("warning")("Could not locate sub (email) in jwt token");
    if (!has(claims, "app_id")) return reject("Access token does not have app_id in it");
    nb::object app_id = to_int(claims["app_id"]);
    kit::check(!rt.attr("apphost_app_id").is_none(), S("App key not found in env"));
    if (!kit::equals(app_id, to_int(rt.attr("apphost_app_id"))))
        return reject("Access token gives permission to another app");
    bool admin = has(claims, "admin") && kit::equals(kit::str(claims["admin"]).attr("lower")(), S("true"));
    return nb::make_tuple(user_id, username, email, expiry, nb::none(), admin);
}

nb::object get_app_path(nb::handle headers) {
    kit::check(!headers.is_none(), S("Must provide app headers"));
    nb::object value = nb::none();
    if (!headers.is_none()) {
        for (nb::handle name : headers)
            if (kit::equals(kit::str(name).attr("lower")(), S("x-kvt-path"))) {
                value = headers[name];
                break;
            }
    }
    // Only a path of this host counts: anything else could send the user elsewhere.
    if (own_path(value)) {
        nb::object log = logger();
        if (debug_on(log)) log.attr("debug")(kit::concat({S("x-kvt-path: "), value, S(" found in header")}));
        return value;
    }
    nb::object rt = runtime();
    nb::object prefix = rt.attr("apphost_app_prefix"), name = rt.attr("apphost_app_name"),
               version = rt.attr("apphost_app_version");
    kit::check(kit::truthy(prefix), S("x-kvt-path not found in header and apphost_app_prefix is not defined"));
    kit::check(kit::truthy(name), S("x-kvt-path not found in header and apphost_app_name is not defined"));
    kit::check(kit::truthy(version), S("x-kvt-path not found in header and apphost_app_version is not defined"));
    nb::object path = kit::truthy(version)
                          ? kit::concat_str({S("/"), prefix, S("/"), name, S("/v"), version, S("/")})
                          : kit::concat_str({S("/"), prefix, S("/"), name, S("/")});
    logger().attr("warning")(kit::concat({S("x-kvt-path not found in header, will use: "), path}));
    return path;
}

void authenticate(nb::handle must_be_admin) {
    nb::object st = streamlit();
    nb::object helper = AK_GLOBAL("StHelper");
    nb::object log = nb::getattr(helper, KIT_NAME("logger"));
    const bool debug = debug_on(log);
    nb::handle debug_name = KIT_NAME("debug");
    if (debug) log.attr(debug_name)(KIT_NAME("Starting user authentication."));
    bool authenticated = false, admin = false;
    nb::object state = nb::getattr(st, KIT_NAME("session_state"));
    nb::handle key = KIT_NAME("kvt_session");
    int present = PySequence_Contains(state.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (present) {
        nb::object s = state[key];
        nb::object expiry = nb::getattr(s, KIT_NAME("expiry_date"));
        nb::object now = nb::getattr(AK_GLOBAL("datetime"), KIT_NAME("now"))();
        int valid = PyObject_RichCompareBool(expiry.ptr(), now.ptr(), Py_GE);
        if (valid < 0) throw nb::python_error();
        if (valid) {
            admin = kit::truthy(nb::getattr(s, KIT_NAME("is_admin")));
            if (debug)
                log.attr(debug_name)(kit::concat_str({S("Session token is present: .."), S(" valid until "), expiry,
                                                      S(". User is "), S(admin ? "admin" : "not admin"), S(".")}));
            authenticated = true;
        } else if (debug) {
            log.attr(debug_name)(kit::concat_str({S("Session token .."), S(" expired on "), expiry, S(". Will refresh.")}));
        }
    } else if (debug) {
        log.attr(debug_name)(KIT_NAME("No session token found."));
    }
    if (!authenticated) {
        nb::object headers = st.attr("context").attr("headers");
        nb::object origin = nb::none();
        for (nb::handle name : headers) {
            if (!kit::equals(kit::str(name).attr("lower")(), S("origin"))) continue;
            nb::object v = headers[name];
            if (known_origin(v)) {
                origin = v;
                break;
            }
        }
        nb::object cookies = st.attr("context").attr("cookies");
        for (nb::handle name : cookies) {
            if (!kit::truthy(kit::str(name).attr("strip")().attr("startswith")("refresh_token"))) continue;
            nb::object refresh = cookies[name];
            if (debug) log.attr(debug_name)(KIT_NAME("Refresh token present: .."));
            if (origin.is_none())
                kit::raise(PyExc_SystemError, "Could not locate web socket origin. Please re-install the app.");
            nb::object region = AK_GLOBAL("Region")("url"_a = origin, "refresh_token"_a = refresh);
            nb::object token = region.attr("get_app_api_session_token")("app_id"_a = runtime().attr("apphost_app_id"));
            if (token.is_none() || !kit::truthy(token)) {
                helper.attr("error_and_stop")(
                    "error"_a = "You do not have permission to use this application. Please contact your admin to "
                                "request.");
                kit::check(false, S("Could not get access token"));
            }
            if (debug) log.attr(debug_name)(KIT_NAME("Received access token: ..."));
            nb::object r = helper.attr("_validate_access_token")(token);
            nb::object reason = r[4];
            if (kit::truthy(reason)) {
                log.attr("warning")(reason);
                kit::raise(PyExc_ConnectionError,
                           kit::concat_str({S("Could not get security access token for the app: "), reason}));
            }
            kit::check(!r[3].is_none(), S("Could not get expiry date"));
            session_state()[KIT_NAME("kvt_session")] = AK_GLOBAL("KvtStSession")(
                "user_id"_a = r[0], "username"_a = r[1], "email"_a = r[2], "access_token"_a = token,
                "expiry_date"_a = r[3], "is_admin"_a = r[5]);
            admin = kit::truthy(r[5]);
            authenticated = true;
            break;
        }
        if (!authenticated) {
            kit::check(!headers.is_none() && kit::truthy(headers), S("App headers not present"));
            // The path goes into the query as one percent-encoded value ("/" kept).
            nb::object path = helper.attr("_get_app_path")(headers);
            nb::object next = kit::import("urllib.parse").attr("quote")(path, "safe"_a = "/");
            helper.attr("_instant_navigate_to")(
                kit::concat_str({AK_GLOBAL("CoreDef").attr("CONSOLE_LOGIN_URL"), S("?next="), next}));
            return;
        }
    }
    if (kit::truthy(must_be_admin) && !admin)
        helper.attr("error_and_stop")("error"_a = "You must have administrative permissions to view this page.",
                                      "error_details"_a = nb::none());
}

void secure_page(nb::handle page_title, nb::handle layout, nb::handle sidebar, nb::handle menu_items,
                 nb::handle disable_authentication, nb::handle must_be_admin) {
    kit::check_arg(page_title, &PyUnicode_Type, "page_title", true);
    nb::object st;
    try {
        st = kit::import("streamlit");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        nb::object err = nb::handle(PyExc_SystemError)(kit::with_extra(
            kit::concat_str(
                {S("Please install Streamlit to use apps with UI, or use the correct virtual environment. "), cause}),
            "apps"));
        PyException_SetCause(err.ptr(), cause.release().ptr());
        PyErr_SetObject(PyExc_SystemError, err.ptr());
        throw nb::python_error();
    }
    nb::object core = AK_GLOBAL("CoreDef");
    nb::object icon = nb::getattr(core, kit::truthy(nb::getattr(runtime(), KIT_NAME("running_on_apphost")))
                                            ? KIT_NAME("APPHOST_KVT_ICON")
                                            : KIT_NAME("WORKER_KVT_ICON"));
    nb::object title = (!page_title.is_none() && kit::truthy(page_title))
                           ? kit::concat({page_title, KIT_NAME(" | Korvanta AI")})
                           : nb::borrow(KIT_NAME("Korvanta AI"));
    nb::object menu = menu_items.is_none() ? nb::object(nb::dict()) : nb::borrow(menu_items);
    nb::object about = about_text(nb::getattr(core, KIT_NAME("CORE_VERSION")), nb::getattr(core, KIT_NAME("BUILD_DATE")));
    if (PyObject_SetItem(menu.ptr(), KIT_NAME("About").ptr(), about.ptr()) < 0) throw nb::python_error();
    static nb::handle config_names = kw_names({"page_title", "page_icon", "layout", "initial_sidebar_state",
                                                  "menu_items"});
    call_kw(nb::getattr(st, KIT_NAME("set_page_config")), config_names, {title, icon, layout, sidebar, menu});
    if (!kit::truthy(disable_authentication) && !nb::getattr(runtime(), KIT_NAME("apphost_app_id")).is_none()) {
        static nb::handle auth_names = kw_names({"must_be_admin"});
        call_kw(nb::getattr(AK_GLOBAL("StHelper"), KIT_NAME("_authenticate")), auth_names, {must_be_admin});
    }
}

}  // namespace kvt::applet_kit
