// What the region session's operations share: the module namespace, late
// imports and small helpers.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

kit::Globals g_names;

}  // namespace

void bind_globals(nb::module_ &m) { g_names.bind(m); }

nb::object global(nb::handle name) { return g_names(name); }

nb::object late_name(const char *module, const char *name) { return kit::import(module).attr(name); }

nb::object strip_scheme(nb::handle text) {
    return nb::str(text)
        .attr("replace")(KIT_NAME("https://"), KIT_NAME(""))
        .attr("replace")(KIT_NAME("http://"), KIT_NAME(""));
}

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void require(bool cond, nb::handle message) {
    if (cond) return;
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    throw nb::python_error();
}

void raise_after(PyObject *type, nb::handle message, nb::handle context, bool as_cause) {
    PyObject *exc = PyObject_CallOneArg(type, message.ptr());
    if (!exc) throw nb::python_error();
    if (as_cause) PyException_SetCause(exc, Py_NewRef(context.ptr()));
    PyException_SetContext(exc, Py_NewRef(context.ptr()));
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

nb::object ordinary_error_in_flight() {
    nb::object exc = kit::exception_in_flight();
    int ordinary = PyObject_IsInstance(exc.ptr(), PyExc_Exception);
    if (ordinary < 0) throw nb::python_error();
    if (!ordinary) throw;
    return exc;
}

void keep_default_after_forget(nb::handle default_before, nb::handle forgotten_keys) {
    nb::object settings = SC_GLOBAL("base_settings_glbl");
    nb::object wanted = contains(forgotten_keys, default_before) ? nb::str("") : nb::borrow(default_before);
    if (!equal(settings.attr("k8s__default_region_key"), wanted))
        nb::setattr(settings, "k8s__default_region_key", wanted);
}

}  // namespace kvt::site_control
