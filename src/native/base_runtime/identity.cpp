// Pod identity: the kind of pod, the user, and the worker's name, image,
// creation time and git settings. Nothing is kept between calls.
#include "native/base_runtime/base_runtime.h"

namespace kvt::base_runtime {

namespace {

// The user name when none can be found.
const char *const kFallbackUsername = "korvanta_ai";

// True for errors under Python's Exception. KeyboardInterrupt and SystemExit derive from
// BaseException alone, so the handlers below rethrow them and an interrupt is not turned into a
// fallback value.
bool is_ordinary(nb::python_error &e) { return e.matches(PyExc_Exception); }

}  // namespace

nb::object k8s_worker_node_instance_id(nb::handle) { return env_get(KIT_NAME("K8S_WORKER_NODE_INSTANCE_ID")); }

// Tests the id for None and not for its content, so whatever else env_get returns counts as a
// worker.
bool is_worker(nb::handle self) { return !k8s_worker_node_instance_id(self).is_none(); }

nb::object worker_name(nb::handle) { return env_or(KIT_NAME("KVT_WORKER_NAME"), KIT_NAME("")); }

nb::object container_image(nb::handle) { return env_or(KIT_NAME("KVT_CONTAINER_IMAGE"), KIT_NAME("")); }

bool running_on_apphost(nb::handle) { return env_has(KIT_NAME("KVT_APP_ID")); }

// Any present text is converted: an empty one fails.
nb::object apphost_app_id(nb::handle) {
    nb::object v = env_get(KIT_NAME("KVT_APP_ID"));
    return v.is_none() ? v : to_int(v);
}

nb::object apphost_app_name(nb::handle) { return env_or(KIT_NAME("KVT_APP_NAME"), KIT_NAME("")); }

nb::object apphost_app_version(nb::handle) { return env_or(KIT_NAME("KVT_APP_VERSION"), KIT_NAME("")); }

nb::object apphost_app_prefix(nb::handle) { return env_or(KIT_NAME("KVT_APP_PREFIX"), KIT_NAME("")); }

bool running_on_modelhost(nb::handle) { return env_has(KIT_NAME("KVT_MODEL_DEPLOYMENT_KEY")); }

// The marker path comes from the instance, and the disk is asked again at every call.
bool is_ec2_ami(nb::handle self) {
    nb::object marker = nb::getattr(self, KIT_NAME("_ec2_ami_marker"));
    return kit::truthy(kit::import("os").attr("path").attr("exists")(marker));
}

// An empty text gives no value, unlike the app id.
nb::object user_id(nb::handle) {
    nb::object v = env_get(KIT_NAME("KVT_USER_ID"));
    return empty_or_none(v) ? nb::none() : to_int(v);
}

// Raises when the variable is missing or empty, and when the text has no "@". username relies on
// these errors to reach its fallback.
nb::object user_email(nb::handle) {
    nb::object v = env_get(KIT_NAME("KVT_USER_EMAIL"));
    kit::check(!empty_or_none(v), KIT_NAME("No user_email found in KVT_USER_EMAIL env variable"));
    if (v.is_none()) return v;
    // The result is 1, 0 or -1, and -1 means a Python error is already set, so it must be told
    // apart before the value is used as a flag.
    int has_at = PySequence_Contains(v.ptr(), KIT_NAME("@").ptr());
    if (has_at < 0) throw nb::python_error();
    // The message is put together inside the branch, so a good address costs no string building.
    if (!has_at) kit::check(false, nb::str("Wrong user_email ") + nb::str(v));
    return v;
}

// Tries three sources in order: KVT_USERNAME, the part of the email before the first "@"
// ("ann@host" gives "ann"), then the fixed fallback. A missing or wrong email is printed, not
// raised.
nb::object username(nb::handle self) {
    try {
        nb::object name = env_get(KIT_NAME("KVT_USERNAME"));
        if (!empty_or_none(name)) return name;
        nb::object email = user_email(self);
        nb::object parts = email.attr("split")(KIT_NAME("@"));
        PyObject *first = PySequence_GetItem(parts.ptr(), 0);
        if (!first) throw nb::python_error();
        // PySequence_GetItem returned a new reference, so it is taken over here without another
        // increment.
        return nb::steal(first);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        print_line(nb::str("Could not get username. ") + nb::str(e.value()), true);
        return nb::str(kFallbackUsername);
    }
}

// A missing, empty or malformed time gives None. The format has no zone field, so the datetime
// returned is naive.
nb::object creation_time(nb::handle) {
    nb::object text = env_get(KIT_NAME("KVT_CREATION_TIME"));
    if (empty_or_none(text)) return nb::none();
    try {
        return kit::import("datetime").attr("datetime").attr("strptime")(text, KIT_NAME("%Y-%m-%d %H:%M:%S"));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        print_line(
            nb::str("ERROR: could not parse creation time ") + nb::str(text) + nb::str(" Error: ") + nb::str(e.value()),
            false);
        return nb::none();
    }
}

// Decoded afresh at every call: a JSON array as a list, null as no value.
nb::object git_configs(nb::handle) {
    nb::object text = env_get(KIT_NAME("KVT_GIT_CONFIGS"));
    if (empty_or_none(text)) return nb::none();
    // No handler surrounds the decoding, so its errors reach the caller, unlike a bad creation
    // time, which ends as None.
    nb::object parsed = decode_b64_json(text);
    if (parsed.is_none() || PyList_Check(parsed.ptr())) return parsed;
    // A JSON object, for example, is reported as "dict". PyErr_Format sets the error and the
    // python_error thrown next picks it up.
    PyErr_Format(PyExc_TypeError, "KVT_GIT_CONFIGS must hold a JSON array, not %s", Py_TYPE(parsed.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace kvt::base_runtime
