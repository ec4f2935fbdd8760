// What the workers module's units share.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

kit::Globals g_names;

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void raise_with(PyObject *type, const char *prefix, nb::handle tail) {
    kit::raise(type, concat_str({nb::str(prefix), tail}));
}

nb::object folder_part(nb::handle path) { return PC_GLOBAL("os").attr("path").attr("dirname")(path); }

nb::object image_id_of(nb::handle url, nb::handle logger) {
    if (url.is_none()) return nb::none();
    try {
        nb::object kept = nb::borrow(url);
        if (contains(url, KIT_NAME(":"))) kept = url.attr("split")(KIT_NAME(":"))[0];
        nb::object pieces = kept.attr("split")(KIT_NAME("/"));
        return pieces[nb::len(pieces) - 1];
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", concat_str({KIT_NAME("Could not parse image id from "), url}), exc);
        return nb::none();
    }
}

}  // namespace kvt::pod_control
