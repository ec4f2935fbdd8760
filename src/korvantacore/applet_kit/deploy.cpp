// App deployment: thin fronts over the operations of the current region.
#include "korvantacore/applet_kit/applet_kit.h"

namespace kvt::applet_kit {

namespace {

// Asks for the region anew on every call and keeps nothing here. None becomes a ConnectionError,
// so callers use the result without testing it.
nb::object current_region() {
    nb::object region = AK_GLOBAL("regions").attr("current_region")();
    if (region.is_none()) kit::raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// Hands v back unchanged if it is a tuple or None. PyErr_Format and the throw are joined by a
// comma so that both belong to the if without braces; with a semicolon between them the throw
// would run for valid results too. A list from deploy_app gives "deploy_app must return a tuple or
// None, got list".
nb::object tuple_or_none(nb::object v, const char *what) {
    if (!v.is_none() && !PyTuple_Check(v.ptr()))
        PyErr_Format(PyExc_TypeError, "%s must return a tuple or None, got %s", what, Py_TYPE(v.ptr())->tp_name),
            throw nb::python_error();
    return v;
}

// Only the list itself is checked, not its elements. The final true goes with parameters that
// default to None and lets None pass.
void check_str_list(nb::handle h, const char *param) { kit::check_arg(h, &PyList_Type, param, true); }

// Every check comes before the region lookup, so an argument of the wrong type raises before the
// region is asked for anything. Extra positional and keyword arguments are accepted but not
// forwarded.
nb::object deploy(nb::handle key, nb::handle prefix, nb::handle app_name, nb::handle app_dir, nb::handle visible_name,
                  nb::handle description, nb::handle startup_script, nb::handle env_variables,
                  nb::handle personal_secrets, nb::handle shared_secrets, nb::handle icon, nb::args, nb::kwargs) {
    // The binding lets None through for every named parameter, so it is these checks, which lack
    // the final true, that make the first three required. The text given is the Python keyword,
    // not the C++ name, so that an error names what the caller wrote.
    kit::check_arg(key, &PyUnicode_Type, "deployment_setting_key");
    kit::check_arg(prefix, &PyUnicode_Type, "prefix");
    kit::check_arg(app_name, &PyUnicode_Type, "app_name");
    kit::check_arg(app_dir, &PyUnicode_Type, "app_dir", true);
    kit::check_arg(visible_name, &PyUnicode_Type, "visible_name", true);
    kit::check_arg(description, &PyUnicode_Type, "description", true);
    kit::check_arg(startup_script, &PyUnicode_Type, "startup_script", true);
    kit::check_arg(env_variables, &PyDict_Type, "env_variables", true);
    check_str_list(personal_secrets, "personal_secrets");
    check_str_list(shared_secrets, "shared_secrets");
    kit::check_arg(icon, &PyUnicode_Type, "icon", true);
    nb::object region = current_region();
    // None means the working directory of the process at the time of the call. An empty string is
    // not None and goes on as given.
    nb::object dir = app_dir.is_none() ? nb::object(kit::import("os").attr("getcwd")()) : nb::borrow(app_dir);
    // The result is checked after deploy_app has returned, so a TypeError from here does not mean
    // that nothing was deployed.
    return tuple_or_none(
        region.attr("deploy_app")("deployment_setting_key"_a = key, "prefix"_a = prefix, "app_name"_a = app_name,
                                  "app_dir"_a = dir, "visible_name"_a = visible_name, "description"_a = description,
                                  "startup_script"_a = startup_script, "env_variables"_a = env_variables,
                                  "personal_secrets"_a = personal_secrets, "shared_secrets"_a = shared_secrets,
                                  "icon"_a = icon),
        "deploy_app");
}

// for_upload is the one named argument forwarded without a type check.
nb::object get_session_token(nb::handle api_url, nb::handle app_id, nb::handle for_upload, nb::handle token,
                             nb::handle retry, nb::args, nb::kwargs) {
    kit::check_arg(api_url, &PyUnicode_Type, "api_url", true);
    kit::check_arg(app_id, &PyLong_Type, "app_id", true);
    kit::check_arg(token, &PyUnicode_Type, "token", true);
    kit::check_arg(retry, &PyLong_Type, "retry");
    nb::object region = current_region();
    nb::object t = region.attr("get_app_api_session_token")("api_url"_a = api_url, "app_id"_a = app_id,
                                                            "for_upload"_a = for_upload, "token"_a = token,
                                                            "retry"_a = retry);
    // The type is settled before the length is taken below, so a result such as an int is reported
    // by its type name. None passes here and fails in the next check.
    if (!t.is_none() && !PyUnicode_Check(t.ptr()))
        PyErr_Format(PyExc_TypeError, "get_app_api_session_token must return str or None, got %s",
                     Py_TYPE(t.ptr())->tp_name),
            throw nb::python_error();
    // None and an empty string both count as no token. The None test must stay first, as it keeps
    // nb::len from being called on None.
    kit::check(!t.is_none() && nb::len(t) > 0, nb::str("Could not get token"));
    return t;
}

// Shared by prepare_db and remove_db, which need all three. The key comes last here but first in
// deploy; all are handles, so a swapped order would still compile and blame the wrong parameter.
void check_db_args(nb::handle prefix, nb::handle app_name, nb::handle key) {
    kit::check_arg(prefix, &PyUnicode_Type, "prefix");
    kit::check_arg(app_name, &PyUnicode_Type, "app_name");
    kit::check_arg(key, &PyUnicode_Type, "deployment_setting_key");
}

}  // namespace

// The methods are static and hold no state between calls. Names in each def_static are matched to
// the C++ parameters by position, so both lists must change together.
void define_deployment(nb::module_ &m) {
    kit::ClassBuilder b(m, "AppDeploymentHelper");
    b.def_static("deploy", &deploy, "deployment_setting_key"_a.none(), "prefix"_a.none(), "app_name"_a.none(),
                 "app_dir"_a.none() = nb::none(), "visible_name"_a.none() = nb::none(),
                 "description"_a.none() = nb::none(), "startup_script"_a.none() = nb::none(),
                 "env_variables"_a.none() = nb::none(), "personal_secrets"_a.none() = nb::none(),
                 "shared_secrets"_a.none() = nb::none(), "icon"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    b.def_static("get_session_token", &get_session_token, "api_url"_a.none() = nb::none(),
                 "app_id"_a.none() = nb::none(), "for_upload"_a.none() = false, "token"_a.none() = nb::none(),
                 "retry"_a.none() = 3, "args"_a, "kwargs"_a);
    // The return type is spelled out because the body only raises, and without a return statement
    // it would be deduced as void.
    b.def_static(
        "_find_first_py",
        [](nb::handle) -> nb::object {
            kit::raise(PyExc_NotImplementedError, "_find_first_py is not available in this build");
        },
        "directory"_a.none());
    b.def_static(
        "test_app",
        [](nb::handle, nb::handle) -> nb::object {
            kit::raise(PyExc_NotImplementedError, "test_app is not available in this build");
        },
        "app_dir"_a.none() = nb::none(), "kill_existing_app"_a.none() = true);
    // All three selectors may be None, and which combinations are enough is not checked here; the
    // region gets them as they are.
    b.def_static(
        "delete",
        [](nb::handle app_id, nb::handle prefix, nb::handle app_name) {
            kit::check_arg(app_id, &PyLong_Type, "app_id", true);
            kit::check_arg(prefix, &PyUnicode_Type, "prefix", true);
            kit::check_arg(app_name, &PyUnicode_Type, "app_name", true);
            return current_region().attr("delete_app")("app_id"_a = app_id, "prefix"_a = prefix,
                                                       "app_name"_a = app_name);
        },
        "app_id"_a.none() = nb::none(), "prefix"_a.none() = nb::none(), "app_name"_a.none() = nb::none());
    // version has no default and no type check. The lambda returns nothing, so Python gets None
    // whatever delete_app_version gives.
    b.def_static(
        "delete_version",
        [](nb::handle version, nb::handle app_id, nb::handle prefix, nb::handle app_name) {
            kit::check_arg(app_id, &PyLong_Type, "app_id", true);
            kit::check_arg(prefix, &PyUnicode_Type, "prefix", true);
            kit::check_arg(app_name, &PyUnicode_Type, "app_name", true);
            current_region().attr("delete_app_version")("version"_a = version, "app_id"_a = app_id,
                                                        "prefix"_a = prefix, "app_name"_a = app_name);
        },
        "version"_a.none(), "app_id"_a.none() = nb::none(), "prefix"_a.none() = nb::none(),
        "app_name"_a.none() = nb::none());
    b.def_static("get_list", [] { return current_region().attr("app_list"); });
    b.def_static("get_deployment_setting_list", [] { return current_region().attr("app_deployment_setting_list"); });
    b.def_static("get_prefix_list", [] { return current_region().attr("app_prefix_list"); });
    b.def_static(
        "prepare_db",
        [](nb::handle prefix, nb::handle app_name, nb::handle key) {
            check_db_args(prefix, app_name, key);
            return tuple_or_none(current_region().attr("prepare_app_db")("prefix"_a = prefix, "app_name"_a = app_name,
                                                                         "deployment_setting_key"_a = key),
                                 "prepare_app_db");
        },
        "prefix"_a.none(), "app_name"_a.none(), "deployment_setting_key"_a.none());
    // Unlike prepare_db, the region's result is dropped, so a caller learns of a failure only
    // through an exception.
    b.def_static(
        "remove_db",
        [](nb::handle prefix, nb::handle app_name, nb::handle key) {
            check_db_args(prefix, app_name, key);
            current_region().attr("remove_app_db")("prefix"_a = prefix, "app_name"_a = app_name,
                                                   "deployment_setting_key"_a = key);
        },
        "prefix"_a.none(), "app_name"_a.none(), "deployment_setting_key"_a.none());
    // Comes after every definition; a new method goes above it.
    b.finish();
}

}  // namespace kvt::applet_kit
