// Typed settings values: _get with its fallback to the defaults and its
// repairs, _convert_key_value, _get_list and _save_value.
#include "native/base_settings/base_settings.h"

namespace kvt::base_settings {

namespace {

bool is_type(nb::handle key_type, PyTypeObject *t) {
    int r = PyObject_RichCompareBool(key_type.ptr(), (PyObject *)t, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object defaults_value(nb::handle self, nb::handle section, nb::handle key) {
    return nb::getattr(self, KIT_NAME("default_config"))[section][key];
}

nb::str text(nb::handle h) { return nb::str(h); }

nb::object file_name(nb::handle self) { return self.attr("get_conf_file_name")(); }

// Step 1 of a typed read: the stored text, copying a missing key's default
// into the user's settings.
nb::object stored_value(nb::handle self, nb::handle section, nb::handle key) {
    nb::object config = config_of(self);
    try {
        return config[section][key];
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) {
            logger_of(self).attr("debug")(nb::str("[{}][{}] could not be read").format(section, key));
            throw;
        }
    }
    try {
        nb::object fallback = defaults_value(self, section, key);
        logger_of(self).attr("debug")(nb::str("[{}][{}] was not found in {} file, using default value = {}")
                                          .format(section, key, file_name(self), fallback));
        if (!kit::truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
        config.attr("set")(section, key, fallback);
        self.attr("_save")();
        return fallback;
    } catch (nb::python_error &) {
        logger_of(self).attr("debug")(nb::str("Could not find default value for [{}][{}]").format(section, key));
        throw;
    }
}

// Step 2: the value converted, or the converted default when it cannot be.
nb::object converted_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value, nb::handle key_type) {
    try {
        return convert_key_value(value, key_type);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object error_text = text(e.value());
        nb::object fallback = defaults_value(self, section, key);
        logger_of(self).attr("warning")(
            nb::str("Configuration error occurred while reading [{}] {} = {} from {}. Type needs to be {}. \n"
                    "Using default value {}. \nError msg: {}")
                .format(section, key, value, file_name(self), key_type, fallback, error_text));
        nb::object result = convert_key_value(fallback, key_type);
        config_of(self).attr("set")(section, key, text(result));
        return result;
    }
}

nb::object conf_get(nb::handle self, nb::handle section, nb::handle key, nb::handle key_type, nb::args pairs) {
    kit::require_str(section, "section");
    kit::require_str(key, "key");
    nb::object value = stored_value(self, section, key);
    value = converted_value(self, section, key, value, key_type);

    for (nb::handle pair : pairs) {
        nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        if (nb::len(items) != 2) kit::raise(PyExc_ValueError, "a validation pair holds a check and a message");
        nb::object check = items[0], message = items[1];
        if (kit::truthy(check(value))) continue;

        nb::object validation_text = nb::str("[{}] {} value {} is not valid. {}").format(section, key, value, message);
        nb::object fallback = convert_key_value(defaults_value(self, section, key), key_type);
        if (kit::assertions_enabled() && !kit::truthy(check(fallback)))
            kit::raise(PyExc_AssertionError,
                       nb::str("Default configuration value fails validation: {}. \nPlease re-install Korvanta AI to "
                               "ensure configuration file integrity")
                           .format(validation_text));
        logger_of(self).attr("warning")(validation_text);
        value = convert_key_value(fallback, key_type);
        config_of(self).attr("set")(section, key, text(value));
        nb::setattr(self, KIT_NAME("validation_error"), message);
        if (kit::truthy(nb::getattr(self, KIT_NAME("raise_validation_error")))) {
            nb::setattr(self, KIT_NAME("raise_validation_error"), nb::bool_(false));
            kit::raise(PyExc_ValueError, message);
        }
        self.attr("_save")();
        return value;
    }
    return value;
}

nb::object get_list(nb::handle section_dict, nb::handle key_format) {
    kit::require_dict(section_dict, "section_dict");
    kit::require_str(key_format, "key_format");
    nb::dict values = nb::borrow<nb::dict>(section_dict);
    nb::list result;
    nb::set seen;
    for (Py_ssize_t index = 0;; ++index) {
        nb::object key = key_format.attr("format")(index);
        if (!values.contains(key)) return result;
        // A format without the index would find the same key for ever.
        if (seen.contains(key))
            kit::raise(PyExc_ValueError,
                       nb::str("key_format {!r} gives the same key for every index").format(key_format));
        seen.add(key);
        result.append(values[key]);
    }
}

void save_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value) {
    kit::require_str(section, "section");
    kit::require_str(key, "key");
    set_value(self, section, key, text(value));
    self.attr("_save")();
}

}  // namespace

nb::object convert_key_value(nb::handle key_value, nb::handle key_type) {
    if (is_type(key_type, &PyUnicode_Type)) return nb::borrow(key_value);
    if (is_type(key_type, &PyLong_Type)) return nb::handle((PyObject *)&PyLong_Type)(key_value);
    if (is_type(key_type, &PyFloat_Type)) return nb::handle((PyObject *)&PyFloat_Type)(key_value);
    if (is_type(key_type, &PyBool_Type)) {
        nb::object folded = text(key_value).attr("lower")().attr("strip")();
        return nb::bool_(PyUnicode_CompareWithASCIIString(folded.ptr(), "true") == 0);
    }
    kit::raise(PyExc_SystemError, nb::str("Unsupported key_type: {}").format(key_type));
}

void add_value_ops(kit::ClassBuilder &c) {
    c.def_static("_convert_key_value", &convert_key_value, "key_value"_a.none(), "key_type"_a.none());
    c.def("_get", &conf_get, "self"_a, "section"_a.none(), "key"_a.none(),
          "key_type"_a.none() = nb::handle((PyObject *)&PyUnicode_Type), "validation_tuples"_a);
    c.def_static("_get_list", &get_list, "section_dict"_a.none(), "key_format"_a.none());
}

void add_save_value(kit::ClassBuilder &c) {
    c.def("_save_value", &save_value, "self"_a, "section"_a.none(), "key"_a.none(), "value"_a.none());
}

}  // namespace kvt::base_settings
