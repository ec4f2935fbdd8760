// The worksheet's JSON document: the trimmed copy that is written, the hook
// that writes what JSON cannot, and the rebuilding of a worksheet from the
// parsed document.
#include "native/folio/folio.h"

namespace kvt::folio {

namespace {

bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool type_text_has(nb::handle lowered, const char *word) {
    Py_ssize_t at = PyUnicode_Find(lowered.ptr(), nb::str(word).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

// A record's fields by name, in the order they were first set. A pydantic
// record keeps its undeclared fields apart; they are part of it all the same.
nb::object fields(nb::handle o) {
    PyObject *d = PyObject_GetAttr(o.ptr(), KIT_NAME("__dict__").ptr());
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", Py_TYPE(o.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object own = nb::steal(d);
    nb::object extra = nb::getattr(o, KIT_NAME("__pydantic_extra__"), nb::none());
    if (!PyDict_Check(extra.ptr()) || PyDict_GET_SIZE(extra.ptr()) == 0) return own;
    nb::dict merged;
    merged.update(own);
    merged.update(extra);
    return merged;
}

// A step as written: its fields, with its parameters on a copy on which every
// connection configuration is in its secured form and the prediction token is
// blank. Configuration objects are secured when the writer meets them (below);
// here the dictionary and JSON-text forms are.
nb::object written_step(nb::handle step) {
    nb::dict out;
    out.update(fields(step));
    nb::object params = out.contains(KIT_NAME("step_params")) ? nb::object(out[KIT_NAME("step_params")]) : nb::none();
    if (!PyDict_Check(params.ptr())) return out;
    nb::handle conn_key = FOLIO_STEP_PARAM(CONN_CONF), token_key = FOLIO_STEP_PARAM(PREDICT_API_TOKEN);
    nb::dict copy;
    for (auto [key, value] : nb::borrow<nb::dict>(params)) {
        nb::object written = nb::borrow(value);
        if (equals(key, conn_key) && (PyDict_Check(value.ptr()) || PyUnicode_Check(value.ptr())))
            written = module_attr("ConnConfFactory").attr("create_or_get")(value).attr("copy_secure")();
        else if (equals(key, token_key) && !value.is_none())
            written = nb::str("");
        copy[key] = written;
    }
    out[KIT_NAME("step_params")] = copy;
    return out;
}

nb::object decimal_value(nb::handle d) {
    nb::object exponent = d.attr("as_tuple")().attr("exponent");
    bool integral = PyLong_Check(exponent.ptr()) && nb::cast<long long>(exponent) >= 0;
    PyObject *r = integral ? PyNumber_Long(d.ptr()) : PyNumber_Float(d.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object set_items(nb::handle s) {
    PyObject *sorted = PySequence_List(s.ptr());
    if (!sorted) throw nb::python_error();
    nb::object items = nb::steal(sorted);
    if (PyList_Sort(items.ptr()) < 0) {
        // Items without an order are written in the set's own order.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        items = nb::steal(PySequence_List(s.ptr()));
        if (!items.is_valid()) throw nb::python_error();
    }
    return items;
}

nb::object posix_time(nb::handle dt) {
    // Not-a-time values (pandas' NaT) are written as null.
    PyObject *eq = PyObject_RichCompare(dt.ptr(), dt.ptr(), Py_EQ);
    if (!eq) throw nb::python_error();
    bool self_equal = kit::truthy(nb::steal(eq));
    if (!self_equal) return nb::none();
    // The zone-less time is read as local time, also for pandas' Timestamp.
    static PyObject *timestamp = nb::getattr(kit::import_attr("datetime", "datetime"), "timestamp").release().ptr();
    return nb::handle(timestamp)(dt);
}

// Values that data naturally holds and JSON cannot write: written as their
// plain JSON equivalents. Returns an invalid object when `o` is none of them.
nb::object plain_value(nb::handle o) {
    nb::object np = kit::import("numpy");
    if (is_instance(o, np.attr("datetime64"))) return kit::import_attr("pandas", "Timestamp")(o);
    if (is_instance(o, np.attr("generic"))) return o.attr("item")();
    if (is_instance(o, np.attr("ndarray"))) return o.attr("tolist")();
    nb::object pd = kit::import("pandas");
    if (is_instance(o, pd.attr("Series")) || is_instance(o, pd.attr("Index"))) return o.attr("tolist")();
    nb::object dt = kit::import("datetime");
    if (is_instance(o, dt.attr("date")) || is_instance(o, dt.attr("time"))) return o.attr("isoformat")();
    if (is_instance(o, kit::import_attr("decimal", "Decimal"))) return decimal_value(o);
    if (PyAnySet_Check(o.ptr())) return set_items(o);
    return nb::object();
}

// Rebuilds one saved step; a step that cannot be rebuilt fails the whole
// restore with an error naming it.
nb::object rebuild_step(nb::handle saved, nb::handle where) {
    try {
        return module_attr("Step").attr("create_from_dict")(saved);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object type_text = nb::str("unknown type");
        if (PyDict_Check(saved.ptr())) {
            PyObject *t = PyDict_GetItemWithError(saved.ptr(), KIT_NAME("step_type").ptr());
            if (t && t != Py_None) type_text = nb::str(nb::handle(t));
            PyErr_Clear();
        }
        nb::object cause = nb::borrow(e.value());
        nb::object msg =
            nb::str("Cannot restore {} ({}): {}: {}")
                .format(where, type_text, nb::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__"), cause);
        nb::object err = nb::handle(PyExc_ValueError)(msg);
        PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, err.ptr());
        throw nb::python_error();
    }
}

void restore_steps(nb::handle ws, nb::handle folio_dict, nb::handle key, bool is_list) {
    PyObject *saved = PyDict_GetItemWithError(folio_dict.ptr(), key.ptr());
    if (!saved && PyErr_Occurred()) throw nb::python_error();
    if (!saved || saved == Py_None) {
        // Missing or null: nothing to rebuild, reported as for any other field.
        module_attr("KvtDeserializer").attr("deserialize")(ws, folio_dict, key);
        return;
    }
    nb::handle value(saved);
    if (!is_list) {
        nb::setattr(ws, key, rebuild_step(value, key));
        return;
    }
    if (!PyList_Check(saved)) {
        PyErr_Format(PyExc_TypeError, "%U must be a list of steps, not %s", key.ptr(), Py_TYPE(saved)->tp_name);
        throw nb::python_error();
    }
    nb::list steps;
    nb::object items = nb::steal(PySequence_List(saved));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object where = nb::str("step {} of {}").format(i + 1, key);
        steps.append(rebuild_step(PyList_GET_ITEM(items.ptr(), i), where));
    }
    nb::setattr(ws, key, steps);
}

}  // namespace

nb::object get_trimmed_folio_for_json(nb::handle self) {
    // The worksheet's own steps keep their configurations: they are secured
    // where they are written (json_converter), on copies.
    nb::object copy = new_worksheet();
    for (nb::handle name :
         {KIT_NAME("folio_uuid"), KIT_NAME("folio_name"), KIT_NAME("keep_original_df"), KIT_NAME("step_list"),
          KIT_NAME("activity_log_list"), KIT_NAME("export_data_step"), KIT_NAME("build_model_step"),
          KIT_NAME("col_view_stat_list"), KIT_NAME("sampling_settings")})
        nb::setattr(copy, name, nb::getattr(self, name));
    for (nb::handle name :
         {KIT_NAME("df"), KIT_NAME("original_df"), KIT_NAME("busy_internal"), KIT_NAME("busy_internal_lock")})
        nb::setattr(copy, name, nb::none());
    return copy;
}

nb::object json_converter(nb::handle, nb::handle o) {
    static PyObject *datetime_cls = kit::import_attr("datetime", "datetime").release().ptr();
    if (is_instance(o, datetime_cls)) return posix_time(o);

    nb::object type_text = nb::str(nb::handle((PyObject *)Py_TYPE(o.ptr()))).attr("lower")();
    for (const char *word : {"dataframe", "thread", "logging"})
        if (type_text_has(type_text, word)) return nb::str("");

    if (is_instance(o, module_attr("Step"))) return written_step(o);
    if (is_instance(o, module_attr("ConnConf")) || is_instance(o, module_attr("EngConf")))
        return fields(o.attr("copy_secure")());

    nb::object plain = plain_value(o);
    if (plain.is_valid()) return plain;
    return fields(o);
}

nb::object create_from_dict(nb::handle folio_dict) {
    kit::require_dict(folio_dict, "folio_dict");
    nb::object ws = new_worksheet();
    nb::object deserialize = module_attr("KvtDeserializer").attr("deserialize");
    nb::handle d = folio_dict;
    deserialize(ws, d, KIT_NAME("folio_uuid"));
    deserialize(ws, d, KIT_NAME("folio_name"));
    deserialize(ws, d, KIT_NAME("keep_original_df"));
    restore_steps(ws, d, KIT_NAME("step_list"), true);
    restore_steps(ws, d, KIT_NAME("export_data_step"), false);
    restore_steps(ws, d, KIT_NAME("build_model_step"), false);
    deserialize(ws, d, KIT_NAME("sampling_settings"), "child_class"_a = module_attr("SamplingSettings"));
    deserialize(ws, d, KIT_NAME("activity_log_list"), "child_class"_a = module_attr("ActivityLog"), "is_list"_a = true);
    deserialize(ws, d, KIT_NAME("col_view_stat_list"), "child_class"_a = module_attr("ColViewStat"),
                "is_list"_a = true);
    nb::setattr(ws, KIT_NAME("original_df"), nb::none());
    nb::setattr(ws, KIT_NAME("df"), nb::none());
    return ws;
}

}  // namespace kvt::folio
