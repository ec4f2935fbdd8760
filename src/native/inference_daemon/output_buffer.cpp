// OutputBuffer: the most recent lines of a process's output, bounded by
// `max_lines`. Every operation holds the instance's re-entrant `_lock` (a
// threading.RLock, so Python code may hold it across several calls) and
// calls nothing else while holding it; readers get copies.
#include "native/inference_daemon/inference_daemon.h"

namespace kvt::inference_daemon {

namespace {

// Uses the default attribute lookup directly, so a `__getattribute__` or `__getattr__` written in
// a Python subclass is not consulted. The call returns a new reference, which steal takes over; a
// missing attribute is thrown as a Python error.
nb::object attr_of(nb::handle self, nb::handle name) {
    PyObject *v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void init(nb::handle self, nb::handle max_lines) {
    kit::require_int(max_lines, "max_lines");
    nb::setattr(self, KIT_NAME("max_lines"), max_lines);
    nb::setattr(self, KIT_NAME("_buffer"), nb::list());
    nb::setattr(self, KIT_NAME("_lock"), ID_GLOBAL("threading").attr("RLock")());
}

void add_line(nb::handle self, nb::handle line) {
    kit::require_str(line, "line");
    nb::object buffer = attr_of(self, KIT_NAME("_buffer"));
    nb::object lock = attr_of(self, KIT_NAME("_lock"));
    kit::HeldLock held(lock);
    nb::object limit = attr_of(self, KIT_NAME("max_lines"));
    Py_ssize_t held_lines = PyList_GET_SIZE(buffer.ptr());
    // With a limit of 3 and lines a, b, c, adding d drops a and leaves b, c, d. One line at most
    // goes per call, so lowering `max_lines` later does not shrink the list. The test for a
    // non-empty list means a limit of 0 still keeps the newest line.
    if (PyObject_RichCompareBool(nb::int_(held_lines).ptr(), limit.ptr(), Py_GE) == 1 && held_lines > 0) {
        if (PyList_SetSlice(buffer.ptr(), 0, 1, nullptr) < 0) throw nb::python_error();
    }
    if (PyList_Append(buffer.ptr(), line.ptr()) < 0) throw nb::python_error();
}

nb::object get_lines(nb::handle self, nb::handle max_lines) {
    kit::require_int(max_lines, "max_lines", true);
    nb::object buffer = attr_of(self, KIT_NAME("_buffer"));
    nb::object lock = attr_of(self, KIT_NAME("_lock"));
    kit::HeldLock held(lock);
    Py_ssize_t size = PyList_GET_SIZE(buffer.ptr());
    Py_ssize_t from = 0;
    if (!max_lines.is_none()) {
        // A negative count gives no lines.
        long long wanted = PyLong_AsLongLong(max_lines.ptr());
        // -1 is both a legal count and the error marker, so the pending error tells them apart. A
        // count too large for long long becomes 0 if negative and the full size if positive.
        if (wanted == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            wanted = PyObject_RichCompareBool(max_lines.ptr(), nb::int_(0).ptr(), Py_LT) == 1 ? 0 : size;
        }
        if (wanted < 0) wanted = 0;
        // With 5 lines and 2 wanted, the slice starts at 3; 0 wanted starts at 5 and gives an
        // empty list.
        if (wanted < size) from = size - static_cast<Py_ssize_t>(wanted);
    }
    PyObject *copy = PyList_GetSlice(buffer.ptr(), from, size);
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

void clear(nb::handle self) {
    nb::object buffer = attr_of(self, KIT_NAME("_buffer"));
    nb::object lock = attr_of(self, KIT_NAME("_lock"));
    kit::HeldLock held(lock);
    // Empties the list in place. The other methods fetch `_buffer` before they take the lock, so
    // swapping in a new list could leave them working on the old one.
    if (PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()), nullptr) < 0) throw nb::python_error();
}

}  // namespace

void define_output_buffer(nb::module_ &m) {
    kit::ClassBuilder c(m, "OutputBuffer");
    c.attr("__doc__",
           nb::str("A thread-safe buffer for capturing and storing process output with a maximum capacity."));
    // None is let through the binding here so that the check inside the function deals with it.
    c.def("__init__", &init, "self"_a, "max_lines"_a.none() = 1000);
    c.def("add_line", &add_line, "self"_a, "line"_a.none(),
          "Adds a line; when the buffer is full the oldest line makes room.");
    c.def("get_lines", &get_lines, "self"_a, "max_lines"_a.none() = nb::none(),
          "A copy of the newest `max_lines` lines (all when None), oldest first.");
    c.def("clear", &clear, "self"_a, "Removes every line; the capacity stays.");
    c.types("__init__", {{"max_lines", "int"}, {"return", "None"}});
    c.types("add_line", {{"line", "str"}, {"return", "None"}});
    c.types("get_lines", {{"max_lines", "int | None"}, {"return", "list[str]"}});
    c.types("clear", {{"return", "None"}});
    c.finish();
}

}  // namespace kvt::inference_daemon
