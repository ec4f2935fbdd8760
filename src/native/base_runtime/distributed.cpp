// Distributed-job context: the job's id, this member's rank and GPUs, and the
// job's configuration, decoded from the environment and kept once non-empty.
#include "native/base_runtime/base_runtime.h"

namespace kvt::base_runtime {

namespace {

[[noreturn]] void wrong_conf_kind(nb::handle value) {
    PyErr_Format(PyExc_TypeError, "KVT_DISTRIBUTED_CONF must hold a JSON object, not %s",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace

// A non-empty map, once decoded, is served as it is for the life of the
// instance. The parsed value's kind is checked before it is kept, so one bad
// value does not break every later read.
nb::object distributed_conf_dict(nb::handle self) {
    nb::object held = nb::getattr(self, KIT_NAME("_distributed_conf_dict"));
    if (!kit::truthy(held)) {
        nb::object text = env_get(KIT_NAME("KVT_DISTRIBUTED_CONF"));
        if (empty_or_none(text)) return nb::none();
        nb::object parsed = decode_b64_json(text);
        if (!parsed.is_none() && !PyDict_Check(parsed.ptr())) wrong_conf_kind(parsed);
        nb::setattr(self, KIT_NAME("_distributed_conf_dict"), parsed);
        held = parsed;
    }
    if (held.is_none() || PyDict_Check(held.ptr())) return held;
    wrong_conf_kind(held);
}

bool distributed_worker(nb::handle self) { return !distributed_conf_dict(self).is_none(); }

// JSON true, or a string reading "true" in any letter case.
bool auto_distributed_worker(nb::handle self) {
    nb::object conf = distributed_conf_dict(self);
    if (conf.is_none()) return false;
    PyObject *v = PyDict_GetItemWithError(conf.ptr(), KIT_NAME("auto_distributed").ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    return nb::str(nb::handle(v)).attr("lower")().equal(KIT_NAME("true"));
}

nb::object job_id(nb::handle) { return env_get(KIT_NAME("KVT_JOB_ID")); }

nb::object job_rank(nb::handle) {
    nb::object v = env_get(KIT_NAME("KVT_JOB_RANK"));
    return v.is_none() ? v : to_int(v);
}

nb::object gpu_count(nb::handle) { return to_int(env_or(KIT_NAME("KVT_GPU_COUNT"), KIT_NAME("0"))); }

}  // namespace kvt::base_runtime
