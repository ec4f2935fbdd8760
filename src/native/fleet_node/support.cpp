// What the registry's units share: the module namespace, the timed lock, deep
// copies and the error-to-result conversion.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

kit::Globals g_names;

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

TimedLock::TimedLock(nb::handle lock) {
    nb::object acquired = lock.attr("acquire")("timeout"_a = FN_GLOBAL("_LOCK_TIMEOUT_SEC"));
    if (!kit::truthy(acquired)) {
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
    lock_ = nb::borrow(lock);
}

TimedLock::~TimedLock() {
    // Runs also while an error unwinds: the error is held by its python_error,
    // so the interpreter's error indicator is free here.
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

nb::object deep_copy(nb::handle obj) { return FN_GLOBAL("copy").attr("deepcopy")(obj); }

nb::object error_result(nb::handle message, nb::handle exc) {
    kit::HandledException handled(exc);
    return FN_GLOBAL("OPResult")("error"_a = true, "msg"_a = message, "exc_info"_a = true);
}

void add_abstract(kit::ClassBuilder &c, const char *name, nb::handle fn) {
    c.method_function(name, fn);
    nb::object f = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
    if (!f.is_valid()) throw nb::python_error();
    FN_GLOBAL("abstractmethod")(f);
}

}  // namespace kvt::fleet_node
