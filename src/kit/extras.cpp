#include "kit/extras.h"

namespace kit {

namespace {

nb::object hints() { return import("korvantacore._extras"); }

}  // namespace

void raise_with_extra(nb::python_error &e, const char *extra) {
    nb::object again = hints().attr("import_error")(nb::borrow(e.value()), extra);
    PyErr_SetObject((PyObject *)Py_TYPE(again.ptr()), again.ptr());
    throw nb::python_error();
}

nb::object import_extra(const char *module, const char *extra) {
    PyObject *m = PyImport_ImportModule(module);
    if (m) return nb::steal(m);
    nb::python_error e;
    if (!e.matches(PyExc_ImportError)) throw e;
    raise_with_extra(e, extra);
}

nb::object with_extra(nb::handle text, const char *extra) { return hints().attr("with_extra")(text, extra); }

nb::object install_hint(const char *extra) { return hints().attr("install_hint")(extra); }

}  // namespace kit
