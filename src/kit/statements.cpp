/*
 * Turns Python's unpacking, exception and logging statements into C API calls that report failure
 * by throwing nb::python_error. A Python error must be pending before each such throw, because the
 * new exception object takes it over from the interpreter.
 */
#include "kit/statements.h"

namespace kit {

using namespace nb::literals;

nb::tuple unpack(nb::handle iterable, Py_ssize_t n) {
    // A list or tuple comes back as itself, while another iterable is read to its end, so the
    // count is known before either check.
    nb::object seq = nb::steal(PySequence_Fast(iterable.ptr(), "cannot unpack non-iterable object"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.ptr());
    if (got > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw nb::python_error();
    }
    if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
        throw nb::python_error();
    }
    PyObject *t = PySequence_Tuple(seq.ptr());
    if (!t) throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}

nb::object ordinary_exception_in_flight() {
    nb::object exc = exception_in_flight();
    int ordinary = PyObject_IsInstance(exc.ptr(), PyExc_Exception);
    if (ordinary < 0) throw nb::python_error();
    if (!ordinary) throw;
    return exc;
}

void raise_from(PyObject *type, nb::handle message, nb::handle cause) {
    PyObject *exc = PyObject_CallOneArg(type, message.ptr());
    if (!exc) throw nb::python_error();
    // Both setters steal a reference, so each is given its own.
    PyException_SetCause(exc, Py_NewRef(cause.ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.ptr()));
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

void reword(nb::python_error &e, nb::handle text) {
    PyObject *told = PyObject_CallOneArg(e.type().ptr(), text.ptr());
    if (!told) {
        // The failure to build the new error is dropped, so the caller sees e itself.
        PyErr_Clear();
        throw e;
    }
    PyException_SetCause(told, e.value().inc_ref().ptr());
    PyErr_SetObject(e.type().ptr(), told);
    Py_DECREF(told);
    throw nb::python_error();
}

nb::tuple exit_args(nb::handle error) {
    if (!error.is_valid()) return nb::make_tuple(nb::none(), nb::none(), nb::none());
    // A new reference, or null for an error never raised, which becomes None.
    PyObject *tb = PyException_GetTraceback(error.ptr());
    return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(error.ptr())), error,
                          tb ? nb::steal(tb) : nb::none());
}

void log_with_trace(nb::handle logger, const char *level, nb::handle message, nb::handle exc) {
    // With exc_info=True the logger looks up the error being handled, so this guard must outlive
    // the call.
    HandledException handled(exc);
    logger.attr(level)(message, "exc_info"_a = true);
}

}  // namespace kit
