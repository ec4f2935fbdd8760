// What the worker API manager's units share.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

kit::Globals g_names;

nb::object success_result(nb::handle msg) {
    if (msg.is_valid()) return EB_GLOBAL("OPResult")("success"_a = true, "msg"_a = msg);
    return EB_GLOBAL("OPResult")("success"_a = true);
}

bool succeeded(nb::handle result) { return kit::truthy(nb::getattr(result, KIT_NAME("success"))); }

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void start_thread(nb::handle target, nb::handle args) {
    // Not a daemon even when started from one: an orderly exit waits for it.
    EB_GLOBAL("threading").attr("Thread")("target"_a = target, "args"_a = args, "daemon"_a = false).attr("start")();
}

}  // namespace kvt::endpoint_broker
