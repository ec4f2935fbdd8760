// KvtDeserializer: restores a saved object property by property. Mismatches
// between the saved dictionary and the new object are warnings; every other
// failure is logged with its traceback and swallowed.
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

PyObject *g_deserializer_cls = nullptr;

// Logs on the CORE logger of trace_hub, fetched at each report so the module
// loads without it; any failure of logging falls back to a plain line on
// standard error.
void report(nb::handle level, nb::handle msg, nb::handle exc_info) {
    kit::require_str(msg, "msg");
    try {
        nb::object get_logger = kit::import_from("korvantacore.trace_hub", "get_logger");
        nb::object log = kit::import_from("korvantacore.trace_hub", "Log");
        nb::object logger = get_logger(log.attr("CORE"));
        nb::dict kw;
        kw[KIT_NAME("exc_info")] = exc_info;
        nb::getattr(logger, level)(msg, **kw);
    } catch (nb::python_error &) {
        print_to(Stream::err, {msg});
    }
}

void report_error(nb::handle msg, nb::handle exc_info) { report(KIT_NAME("error"), msg, exc_info); }
void report_warning(nb::handle msg, nb::handle exc_info) { report(KIT_NAME("warning"), msg, exc_info); }

// Reports go through the class, so a replaced reporting operation is the one used.
void warn(nb::handle msg) { nb::getattr(nb::handle(g_deserializer_cls), KIT_NAME("report_warning"))(msg); }
void error(nb::handle msg, bool exc_info) {
    nb::dict kw;
    kw[KIT_NAME("exc_info")] = nb::bool_(exc_info);
    nb::getattr(nb::handle(g_deserializer_cls), KIT_NAME("report_error"))(msg, **kw);
}

nb::object class_name_or_unknown(nb::handle cls) {
    PyObject *name = PyObject_GetAttr(cls.ptr(), KIT_NAME("__name__").ptr());
    if (name) return text_of(nb::steal(name));
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::str("Unknown");
}

void restore(nb::handle obj, nb::handle saved, nb::handle prop, nb::handle child_class, nb::handle is_list,
             nb::handle enum_class, nb::handle is_date) {
    if (saved.is_none()) return warn(nb::str("Potential deserialization issue: serialized_dict is none"));
    PyObject *value_ptr = PyDict_GetItemWithError(saved.ptr(), prop.ptr());
    if (!value_ptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return warn(nb::str("Potential deserialization issue: ") + prop +
                    nb::str(" is not in serialized_dict\nAre you using a newer version of the App to load .kvt file?"));
    }
    nb::object value = nb::borrow(value_ptr);
    if (value.is_none()) return;
    if (!has_attr(obj, prop)) {
        nb::object cls = nb::getattr(obj, KIT_NAME("__class__"));
        return warn(nb::str("Potential deserialization issue: Cannot find ") + prop + nb::str(" in ") +
                    text_of(nb::getattr(cls, KIT_NAME("__name__"))) +
                    nb::str("\nAre you using an older App version to load a newer .kvt file?"));
    }
    const bool has_child = !child_class.is_none(), has_enum = !enum_class.is_none();
    if (has_child) {
        kit::check(!has_enum, KIT_NAME("Cannot use both child_class and enum_class"));
        if (!has_attr(child_class, KIT_NAME("create_from_dict")))
            return error(nb::str("Deserialization failed for ") + class_name_or_unknown(child_class) +
                             nb::str(" since it did not implement create_from_dict"),
                         false);
    }
    if (has_enum) {
        kit::check(!has_child, KIT_NAME("Cannot use both child_class and enum_class"));
        if (kit::truthy(is_list)) return error(nb::str("Enum lists are not implemented"), false);
        if (!has_attr(enum_class, KIT_NAME("from_value")))
            return error(nb::str("Deserialization failed for ") + class_name_or_unknown(enum_class) +
                             nb::str(" enum since it did not implement from_value"),
                         false);
    }
    // Read again: the checks above may have run code that changed the dictionary.
    value = saved[prop];

    if (kit::truthy(is_list)) {
        nb::list restored;
        nb::object create = has_child ? nb::getattr(child_class, KIT_NAME("create_from_dict")) : nb::object();
        for (nb::handle item : value) restored.append(has_child ? create(item) : nb::borrow(item));
        nb::setattr(obj, prop, restored);
    } else if (has_child) {
        nb::setattr(obj, prop, nb::getattr(child_class, KIT_NAME("create_from_dict"))(value));
    } else if (has_enum) {
        nb::setattr(obj, prop, nb::getattr(enum_class, KIT_NAME("from_value"))(value));
    } else if (kit::truthy(is_date)) {
        nb::object date_util = kit::import_from("korvantacore.toolbox", "KVTDateUtil");
        nb::object date = date_util.attr("parse")(value);
        if (!date.is_none())
            nb::setattr(obj, prop, date);
        else
            error(nb::str("Couldn't convert date value : ") + text_of(value), false);
    } else {
        nb::setattr(obj, prop, value);
    }
}

void deserialize(nb::handle new_instance, nb::handle serialized_dict, nb::handle property_name,
                 nb::handle child_class, nb::handle is_list, nb::handle enum_class, nb::handle is_date, nb::args,
                 nb::kwargs) {
    kit::require_dict(serialized_dict, "serialized_dict", true);
    kit::require_str(property_name, "property_name");
    try {
        restore(new_instance, serialized_dict, property_name, child_class, is_list, enum_class, is_date);
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        kit::HandledException handled(exc);
        error(nb::str("Could not deserialize ") + property_name, true);
    }
}

}  // namespace

void define_deserializer(nb::module_ &m) {
    kit::ClassBuilder c(m, "KvtDeserializer");
    c.doc("Restores saved objects of the package from their dictionaries.");
    c.def_static("report_error", &report_error, "msg"_a.none(), "exc_info"_a.none() = true);
    c.def_static("report_warning", &report_warning, "msg"_a.none(), "exc_info"_a.none() = false);
    c.def_static("deserialize", &deserialize, "new_instance"_a.none(), "serialized_dict"_a.none(),
                 "property_name"_a.none(), "child_class"_a.none() = nb::none(), "is_list"_a.none() = false,
                 "enum_class"_a.none() = nb::none(), "is_date"_a.none() = false, "args"_a, "kwargs"_a);
    c.types("report_error", {{"msg", "str"}, {"return", "None"}});
    c.types("report_warning", {{"msg", "str"}, {"return", "None"}});
    c.types("deserialize", {{"serialized_dict", "dict | None"}, {"property_name", "str"}, {"return", "None"}});
    c.doc("report_error", "Logs `msg` as an error (with the current traceback when exc_info is true). Returns None.");
    c.doc("report_warning", "Logs `msg` as a warning (with the current traceback when exc_info is true). Returns None.");
    c.doc("deserialize",
          "Sets the attribute `property_name` of `new_instance` from `serialized_dict`: as a child object or\n"
          "list of them (child_class), an enumeration member (enum_class) or a date (is_date). Failures are\n"
          "reported, not raised; TypeError when serialized_dict is not a dictionary or property_name not text.\n"
          "Returns None.");
    g_deserializer_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::base_terms
