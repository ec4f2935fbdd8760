// Saved regions and connections: the region list with its default region, the
// cloud configuration list and the saved connections.
#include "native/base_settings/base_settings.h"

namespace kvt::base_settings {

namespace {

nb::handle str_type() { return nb::handle((PyObject *)&PyUnicode_Type); }

// An unreadable key reads as the empty text, so assigning "" while no key is stored changes
// nothing in the setter below.
nb::object default_region_key(nb::handle self) {
    try {
        return nb::str(self.attr("_get")("k8s", "default_region_key", str_type()));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return nb::str("");
    }
}

void set_default_region_key(nb::handle self, nb::handle value) {
    kit::require_str(value, "value");
    if (self.attr("k8s__default_region_key").equal(value)) return;
    self.attr("_save_value")("k8s", "default_region_key", value);
}

// Builds a new list at each call; adding or removing entries in it has no effect on the settings
// until it is passed to save_k8s_config_list.
nb::object get_k8s_config_list(nb::handle self) {
    nb::object from_dict = module_attr("K8sConfig").attr("from_dict");
    nb::list result;
    for (nb::handle d : self.attr("_get_section_list")("k8s_config_")) result.append(from_dict(d));
    return result;
}

// Two records are the same region when host_dns and email both match. For records A1, B, A2, where
// A1 and A2 match, the result is A2, B: the newest record in the oldest place.
nb::object unique_k8s_config_list(nb::handle, nb::handle k8s_config_list) {
    kit::require_list(k8s_config_list, "k8s_config_list");
    // A dict keeps the place where a key first appeared when its value is replaced.
    nb::dict by_region;
    for (nb::handle record : k8s_config_list)
        by_region[nb::make_tuple(record.attr("host_dns"), record.attr("email"))] = record;
    return by_region.values();
}

void save_k8s_config_list(nb::handle self, nb::handle k8s_config_list) {
    kit::require_list(k8s_config_list, "k8s_config_list");
    nb::list unique = nb::borrow<nb::list>(
        nb::steal(PySequence_List(self.attr("_get_unique_k8s_config_list")(k8s_config_list).ptr())));
    // All records are converted before the store is touched, so a failing to_dict leaves the saved
    // sections as they were.
    nb::list dicts;
    for (nb::handle record : unique) dicts.append(record.attr("to_dict")());
    self.attr("_save_section_list")("k8s_config_", dicts);
    size_t n = nb::len(unique);
    // The key comes from the list without duplicates: for A1, B, A2 that list is A2, B, so B's key
    // becomes the default. An empty list leaves the default region unchanged.
    if (n > 0) nb::setattr(self, "k8s__default_region_key", unique[n - 1].attr("key"));
    if (n < nb::len(k8s_config_list))
        logger_of(self).attr("info")(
            "While saving region info, some regions appeared multiple times. Saved the last one.");
}

nb::object saved_conn_confs(nb::handle self) {
    nb::object cls = kit::import("korvantacore.settings_model").attr("DefinedConnectionConfigurations");
    nb::object config = config_of(self);
    try {
        // A missing section or option is the normal first-run case, so it is tested beforehand and
        // leads to the empty object at the end, not to an error.
        if (kit::truthy(config.attr("has_section")("connections")) &&
            kit::truthy(config.attr("has_option")("connections", "data"))) {
            nb::object text = self.attr("_get")("connections", "data", str_type());
            // An empty stored text also falls through to the object with no connections.
            if (kit::truthy(text)) return cls.attr("from_base64_str")(text);
        }
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object error =
            nb::handle(PyExc_OSError)(nb::str("Could not read defined connections. ") + nb::str(e.value()));
        // PyException_SetCause and PyException_SetContext each take over one reference, so each
        // gets a newly counted one; e keeps its own.
        PyException_SetCause(error.ptr(), nb::borrow(e.value()).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw nb::python_error();
    }
    return cls("saved_conn_conf_list"_a = nb::list());
}

// Saved connections are saved under the write lock taken before memory
// changes, and a change that does not reach the file is undone and raised
// (after the usual warning): their store reports each change truthfully.
void set_saved_conn_confs(nb::handle self, nb::handle value) {
    // Converted before the lock is taken, so a value that cannot be encoded fails without holding
    // up other writers or changing memory.
    nb::object text = value.attr("to_base64_str")();
    nb::str section("connections"), key("data");
    // Held until the function is left, also by a throw, so the undo below still happens under the
    // lock.
    WriteLock held(self);
    nb::object config = config_of(self);
    bool had_section = kit::truthy(config.attr("has_section")(section));
    // None stands for "no such option", and had_section tells whether the section existed.
    // Together they choose the undo step.
    nb::object previous = had_section && kit::truthy(config.attr("has_option")(section, key))
                              ? config.attr("get")(section, key)
                              : nb::none();
    set_value(self, section, key, text);
    nb::object failure = write_or_warn(self);
    if (failure.is_none()) return;
    // Restores memory exactly one level deep: an old text is put back, a new option in an existing
    // section is removed, and a section that this call created is removed whole.
    if (!previous.is_none())
        config.attr("set")(section, key, previous);
    else if (had_section)
        config.attr("remove_option")(section, key);
    else
        config.attr("remove_section")(section);
    nb::object error = nb::handle(PyExc_OSError)(
        nb::str("Could not save defined connections to the settings file: ") + nb::str(failure));
    // This hands the reference held by failure to the new error and leaves failure empty, so the
    // message using it has to be built first.
    PyException_SetCause(error.ptr(), failure.release().ptr());
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw nb::python_error();
}

}  // namespace

void add_region_ops(kit::ClassBuilder &c) {
    prop_rw(
        c, "cloud_config_list", [](nb::handle self) { return self.attr("_get_section_list")("cloud_config_"); },
        [](nb::handle self, nb::handle value) {
            kit::require_list(value, "value");
            self.attr("_save_section_list")("cloud_config_", value);
        });
    prop_rw(c, "k8s__default_region_key", &default_region_key, &set_default_region_key);
    c.def("get_k8s_config_list", &get_k8s_config_list, "self"_a);
    // None is let through the binding so that require_list is the one to reject it.
    c.def("_get_unique_k8s_config_list", &unique_k8s_config_list, "self"_a, "k8s_config_list"_a.none());
    c.def("save_k8s_config_list", &save_k8s_config_list, "self"_a, "k8s_config_list"_a.none());
    prop_rw(c, "saved_conn_confs", &saved_conn_confs, &set_saved_conn_confs);
}

}  // namespace kvt::base_settings
