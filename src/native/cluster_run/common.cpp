#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

nb::object defaults(const char *name) { return nb::getattr(CR_GLOBAL("DistJobDefaults"), name); }

nb::object state(const char *name) { return nb::getattr(CR_GLOBAL("DistJobExecutorState"), name); }

nb::object job_helper(const char *name) { return nb::getattr(CR_GLOBAL("DistJobHelper"), name); }

bool is_empty_text(nb::handle v) {
    return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0);
}

nb::object os_path() { return CR_GLOBAL("os").attr("path"); }

bool path_exists(nb::handle path) { return kit::truthy(os_path().attr("exists")(path)); }

nb::object path_join(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return os_path().attr("join")(*nb::tuple(items));
}

nb::object conf_field(nb::handle self, const char *field) {
    return nb::getattr(nb::getattr(self, KIT_NAME("cluster_run_conf")), field);
}

nb::object record_lock(nb::handle self) {
    nb::object d = nb::getattr(self, KIT_NAME("__dict__"));
    PyObject *lock = PyDict_GetItemWithError(d.ptr(), CR_PRIVATE("record_lock").ptr());
    if (lock) return nb::borrow(lock);
    if (PyErr_Occurred()) throw nb::python_error();
    // setdefault keeps the first lock when two threads get here at once.
    return d.attr("setdefault")(CR_PRIVATE("record_lock"), kit::import_attr("threading", "RLock")());
}

void log(nb::handle self, const char *level, nb::handle text) {
    std::string op = std::string("log_") + level;
    nb::getattr(self, op.c_str())(text);
}

void log(nb::handle self, const char *level, const char *text) { log(self, level, nb::str(text)); }

}  // namespace kvt::cluster_run
