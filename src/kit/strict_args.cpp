/*
 * Compares exact types first, so an accepted argument returns before any text is built, and makes
 * the TypeError as an object because the note has to be attached before it is raised.
 */
#include "kit/strict_args.h"

namespace kit {

void require_exact_noted(nb::handle h, PyTypeObject *type, const char *param, bool none_ok) {
    if (Py_TYPE(h.ptr()) == type || (none_ok && h.is_none())) return;
    const char *given = Py_TYPE(h.ptr())->tp_name;
    nb::object text = nb::steal(PyUnicode_FromFormat("argument '%s' must be %s%s, not %s", param, type->tp_name,
                                                     none_ok ? " or None" : "", given));
    if (!text.is_valid()) throw nb::python_error();
    nb::object exc = nb::handle(PyExc_TypeError)(text);
    // add_note exists from Python 3.11 on; older interpreters get the message alone.
    if (PyObject_TypeCheck(h.ptr(), type) && nb::hasattr(exc, "add_note")) {
        // An exact match has already returned, so this is a true subclass: True given for int adds
        // "bool is a subclass of int, but exactly int is required".
        nb::object note = nb::steal(PyUnicode_FromFormat("%s is a subclass of %s, but exactly %s is required", given,
                                                         type->tp_name, type->tp_name));
        if (!note.is_valid()) throw nb::python_error();
        exc.attr("add_note")(note);
    }
    PyErr_SetObject(PyExc_TypeError, exc.ptr());
    throw nb::python_error();
}

}  // namespace kit
