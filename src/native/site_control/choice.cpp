// Which region a call works on: the saved region list, the region lookup by
// key with the process's last selected region, the default and current
// region, the default-region choice and the region of a worker configuration.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

const char *const kNoDefault =
    "Unable to retrieve the default Korvanta AI region. It appears that no valid login credentials are saved, and an "
    "automatic login via OS environment variables also failed. Please explicitly log in using 'kvt.auth.login()' to "
    "troubleshoot.\nError details: ";

nb::object facade() { return SC_GLOBAL("regions"); }

nb::object last_region() { return facade().attr("_regions__last_region"); }

// The first listed region whose key is the normalised key, or whose host is
// the key when it names no user; None when none matches.
nb::object find_region(nb::handle regions_list, nb::handle normalised) {
    nb::object host = contains(normalised, KIT_NAME("@")) ? nb::str("") : nb::borrow(normalised);
    for (nb::handle region : regions_list) {
        if (equal(nb::getattr(region, KIT_NAME("key")), normalised) ||
            equal(nb::getattr(region, KIT_NAME("host_dns")), host))
            return nb::borrow(region);
    }
    return nb::none();
}

// A value of the worker configuration in text form; None when the key is
// missing or holds None.
nb::object entry(nb::handle config, const char *key) {
    PyObject *v = PyDict_GetItemString(config.ptr(), key);
    if (!v || v == Py_None) return nb::none();
    return nb::str(nb::handle(v));
}

}  // namespace

nb::object get_region_list() {
    nb::object result = SC_GLOBAL("KvtList")();
    nb::object region_cls = SC_GLOBAL("Region");
    nb::object logger = region_logger();
    for (nb::handle config : SC_GLOBAL("base_settings_glbl").attr("get_k8s_config_list")()) {
        nb::object refresh_token = nb::getattr(config, KIT_NAME("refresh_token"));
        if (!has_value(refresh_token)) {
            logger.attr("warning")(nb::str("Could not locate refresh token for region: ") +
                                   nb::str(nb::getattr(config, KIT_NAME("key"))));
            continue;
        }
        result.attr("append")(region_cls(
            "url"_a = nb::getattr(config, KIT_NAME("host_url")), "email"_a = nb::getattr(config, KIT_NAME("email")),
            "username"_a = nb::getattr(config, KIT_NAME("username")), "refresh_token"_a = refresh_token));
    }
    nb::setattr(result, "read_only", nb::bool_(true));
    return result;
}

nb::object get_region(nb::handle region_key, nb::args, nb::kwargs) {
    kit::require_str(region_key, "region_key", true);
    nb::object last = last_region();
    nb::object key = nb::borrow(region_key);
    if (!has_value(key)) {
        if (!last.is_none()) return last;
        key = SC_GLOBAL("base_settings_glbl").attr("k8s__default_region_key");
        if (!has_value(key))
            kit::raise(PyExc_SystemError,
                       "No region key provided and the default cannot be located. Please consider reconfiguring");
    }
    nb::object normalised = strip_scheme(key);
    nb::object found = find_region(facade().attr("get_region_list")(), normalised);
    if (found.is_none())
        kit::raise(PyExc_ConnectionError,
                   nb::str("Could not locate region: ") + normalised +
                       nb::str(". Please verify. If the problem persists, try logging out from all regions and "
                               "re-login to reset region configuration."));
    // The object already in use keeps its console client and cached lists.
    if (!last.is_none() && equal(last, found)) return last;
    nb::setattr(facade(), "_regions__last_region", found);
    return found;
}

nb::object get_default_region(nb::args, nb::kwargs) {
    nb::object key = SC_GLOBAL("base_settings_glbl").attr("k8s__default_region_key");
    if (has_value(key)) {
        // Asking for the default (the token and account shortcuts do) does not
        // change the region that this process has selected.
        nb::object selected = last_region();
        nb::object found = facade().attr("get_region")(key);
        if (!selected.is_none()) nb::setattr(facade(), "_regions__last_region", selected);
        return found;
    }
    try {
        return facade().attr("login")();
    } catch (...) {
        nb::object err = ordinary_error_in_flight();
        raise_after(PyExc_ConnectionError, nb::str(kNoDefault) + nb::str(err), err, false);
    }
}

nb::object current_region(nb::args, nb::kwargs) {
    nb::object last = last_region();
    if (!last.is_none()) return last;
    return facade().attr("get_default_region")();
}

bool set_default_region(nb::handle region_key, nb::args, nb::kwargs) {
    kit::require_str(region_key, "region_key");
    nb::object listed = facade().attr("get_region_list")();
    nb::object normalised = strip_scheme(region_key);
    nb::object found = find_region(listed, normalised);
    if (found.is_none()) {
        region_logger().attr("error")(nb::str("Could not locate region: ") + normalised);
        return false;
    }
    nb::setattr(SC_GLOBAL("base_settings_glbl"), "k8s__default_region_key", nb::getattr(found, KIT_NAME("key")));
    return true;
}

nb::object region_factory(nb::handle worker_config) {
    int is_record = PyObject_IsInstance(worker_config.ptr(), SC_GLOBAL("WorkerConfig").ptr());
    if (is_record < 0) throw nb::python_error();
    if (!has_value(worker_config) || is_record) return facade().attr("current_region")();

    nb::object config = SC_GLOBAL("JsonLoader").attr("load_json")(worker_config);
    if (!PyDict_Check(config.ptr())) {
        PyErr_Format(PyExc_TypeError, "worker configuration must be a dict, not %s", Py_TYPE(config.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object address = entry(config, "url");
    if (address.is_none()) address = entry(config, "service_url");
    if (address.is_none()) {
        region_logger().attr("debug")(
            KIT_NAME("No url located in worker configuration. Will use current or default region."));
        return facade().attr("current_region")();
    }
    nb::object username = entry(config, "username");
    nb::object email = entry(config, "email");
    if (!email.is_none()) {
        kit::check(has_value(email), KIT_NAME("No email located"));
        if (!has_value(username)) {
            if (!contains(email, KIT_NAME("@"))) kit::raise(PyExc_ValueError, nb::str("Invalid email ") + email);
            username = email.attr("split")(KIT_NAME("@"), 1)[0];
        }
    }
    nb::object refresh_token = entry(config, "refresh_token");
    if (!refresh_token.is_none()) {
        if (!has_value(email))
            kit::raise(PyExc_ValueError, "If a refresh token is provided, email must also be provided.");
        kit::check(has_value(username), KIT_NAME("No username located"));
        return SC_GLOBAL("Region")("url"_a = address, "email"_a = email, "username"_a = username,
                                   "refresh_token"_a = refresh_token);
    }
    nb::object key = strip_scheme(address);
    if (has_value(username)) key = nb::str(username) + nb::str("@") + key;
    return facade().attr("get_region")(key);
}

}  // namespace kvt::site_control
