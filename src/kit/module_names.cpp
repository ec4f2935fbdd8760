/*
 * Copies another module's attributes into a module's namespace, and reads names from the dict that
 * bind() keeps, so bind() must run before get().
 */
#include "kit/module_names.h"

namespace kit {

void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    nb::object src = import(module);
    for (const char *name : names) {
        PyObject *v = PyObject_GetAttrString(src.ptr(), name);
        if (!v) {
            // Only a missing attribute becomes ImportError; any other error goes on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            throw nb::python_error();
        }
        nb::setattr(m, name, nb::steal(v));
    }
}

void ModuleNames::bind(nb::module_ &m) {
    PyObject *d = PyModule_GetDict(m.ptr());
    // The dict is borrowed; owning it before the old one's release makes rebinding the same module
    // harmless.
    Py_INCREF(d);
    Py_XDECREF(dict_);
    dict_ = d;
}

nb::object ModuleNames::get(nb::handle name) const {
    PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
    if (!v) {
        // Null with no error set means an absent key; an unhashable name keeps its TypeError.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

}  // namespace kit
