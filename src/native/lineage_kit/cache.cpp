// _MetadataCache: entries keyed by a string, each valid for `ttl` seconds
// after it was stored, at most `max_size` of them, evicted first in, first out
// by the time a key was first stored. State lives in the instance __dict__
// (`ttl`, `max_size`, `_cache`: an OrderedDict key -> (value, expiry), whose
// oldest key goes in constant time, where a dict's first live entry lies
// behind the slots of every key removed since it last grew); the clock is the
// module's `monotonic`, read at each call so tests can steer it. No locks:
// every operation is synchronous and short.
#include <algorithm>
#include <climits>

#include "native/lineage_kit/lineage_kit.h"

namespace kvt::lineage_kit {

namespace {

// An int limit as a C integer, saturated at the ends (limits beyond any
// clock or memory mean "no limit" all the same).
long long clamped(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// The store of a cache that is on, or null when either limit is <= 0.
PyObject *active_store(nb::handle self, Py_ssize_t *max_size) {
    nb::object ttl = nb::getattr(self, KIT_NAME("ttl"));
    nb::object size = nb::getattr(self, KIT_NAME("max_size"));
    long long t = clamped(ttl), s = clamped(size);
    if (t <= 0 || s <= 0) return nullptr;
    *max_size = (Py_ssize_t)std::min<long long>(s, PY_SSIZE_T_MAX);
    nb::object store = nb::getattr(self, KIT_NAME("_cache"));
    return store.ptr();  // kept alive by the instance __dict__
}

double clock_now() {
    double now = PyFloat_AsDouble(LK_GLOBAL("monotonic")().ptr());
    if (now == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return now;
}

void configure(nb::handle self, nb::handle ttl_seconds, nb::handle max_size) {
    kit::require_int(ttl_seconds, "ttl_seconds");
    kit::require_int(max_size, "max_size");
    nb::setattr(self, KIT_NAME("ttl"), ttl_seconds);
    nb::setattr(self, KIT_NAME("max_size"), max_size);
    nb::setattr(self, KIT_NAME("_cache"), LK_GLOBAL("OrderedDict")());
}

nb::object get(nb::handle self, nb::handle key) {
    kit::require_str(key, "key");
    Py_ssize_t limit = 0;
    PyObject *store = active_store(self, &limit);
    if (!store) return nb::none();
    PyObject *entry = PyDict_GetItemWithError(store, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    nb::object held = nb::borrow(entry);
    double expiry = PyFloat_AsDouble(PyTuple_GET_ITEM(entry, 1));
    if (expiry == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (clock_now() < expiry) return nb::borrow(PyTuple_GET_ITEM(entry, 0));
    if (PyObject_DelItem(store, key.ptr()) < 0) throw nb::python_error();
    return nb::none();
}

void set(nb::handle self, nb::handle key, nb::handle value) {
    kit::require_str(key, "key");
    Py_ssize_t limit = 0;
    PyObject *store = active_store(self, &limit);
    if (!store) return;
    int present = PyDict_Contains(store, key.ptr());
    if (present < 0) throw nb::python_error();
    if (!present && PyDict_GET_SIZE(store) >= limit) {
        // The first entry in insertion order: the key stored earliest.
        nb::object keys = nb::steal(PyObject_GetIter(store));
        if (!keys.is_valid()) throw nb::python_error();
        nb::object first = nb::steal(PyIter_Next(keys.ptr()));
        if (first.is_valid()) {
            keys.reset();
            if (PyObject_DelItem(store, first.ptr()) < 0) throw nb::python_error();
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    double ttl = (double)clamped(nb::getattr(self, KIT_NAME("ttl")));
    nb::object expiry = nb::steal(PyFloat_FromDouble(clock_now() + ttl));
    if (!expiry.is_valid()) throw nb::python_error();
    nb::object entry = nb::steal(PyTuple_Pack(2, value.ptr(), expiry.ptr()));
    if (!entry.is_valid()) throw nb::python_error();
    if (PyObject_SetItem(store, key.ptr(), entry.ptr()) < 0) throw nb::python_error();
}

}  // namespace

void define_cache(nb::module_ &m) {
    kit::ClassBuilder c(m, "_MetadataCache");
    c.attr("__doc__", nb::str("A small cache of metadata records: each entry valid for `ttl` seconds after it was "
                              "stored, at most `max_size` entries, the earliest stored key given up first. Off "
                              "while either limit is 0 or less."));
    c.attr("logger", LK_GLOBAL("logger"));
    c.def("__init__", &configure, "self"_a, "ttl_seconds"_a.none(), "max_size"_a.none());
    c.def("configure", &configure, "self"_a, "ttl_seconds"_a.none(), "max_size"_a.none());
    c.def("get", &get, "self"_a, "key"_a.none());
    c.def("set", &set, "self"_a, "key"_a.none(), "value"_a.none());
    c.fields({{"ttl", "int"}, {"max_size", "int"}, {"_cache", "dict[str, tuple[Any, float]]"}});
    c.types("__init__", {{"ttl_seconds", "int"}, {"max_size", "int"}, {"return", "None"}});
    c.types("configure", {{"ttl_seconds", "int"}, {"max_size", "int"}, {"return", "None"}});
    c.types("get", {{"key", "str"}});
    c.types("set", {{"key", "str"}, {"return", "None"}});
    c.finish();
}

}  // namespace kvt::lineage_kit
