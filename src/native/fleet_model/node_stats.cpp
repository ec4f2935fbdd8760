// The readers of a node's figures: the system statistics its worker reported
// (keys of SysCmd) and the size it was launched with.
//
// A statistic is unknown only when the node has no statistics, the key is
// absent or its value is None or empty text; a reported 0 (a full disk, no
// free memory, no running process) is a value like any other.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

// Computes a node's memory, disk, process and size figures on demand, as read-only Python
// properties and one method. Raw statistics pass through one lookup that separates unknown from
// zero, and the derived figures then read the basic ones back through the node's Python
// attributes. Unknown inputs travel along as None, so a percentage is None as soon as one of its
// parts is. Nothing is cached, so a new `system_stat` shows in the next read.
constexpr long long kBytesPerGiB = 1073741824;

nb::object sys_key(nb::handle name) { return attr(FM_GLOBAL("SysCmd"), name); }

// The reported value under the SysCmd key `name`; an invalid object when unknown.
nb::object stat(nb::handle self, nb::handle name) {
    nb::object stats = attr(self, KIT_NAME("system_stat"));
    if (stats.is_none()) return {};
    nb::object key = sys_key(name);
    // Testing for the key first makes a missing statistic unknown instead of a KeyError.
    if (!contains(stats, key)) return {};
    nb::object value = stats[key];
    // Emptiness is tested for text only. An empty process list therefore counts as reported, and
    // processes_count gives 0 for it, not None.
    if (value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0)) return {};
    return value;
}

// int(value): integers as they are, fractions cut toward zero, decimal texts parsed.
nb::object to_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The common path for whole-number statistics: a reported "2048" becomes 2048 and an unknown one
// None, while text that is no integer raises from to_int.
nb::object int_stat(nb::handle self, nb::handle name) {
    nb::object value = stat(self, name);
    return value.is_valid() ? to_int(value) : nb::none();
}

// `op` is a C API number function that returns a new reference, or null with a Python error set.
// The result is therefore stolen, and null is turned into a C++ exception.
nb::object binary(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Uses Python's round, which settles exact ties toward the even digit.
nb::object round_to(nb::handle value, int digits) { return kit::import("builtins").attr("round")(value, digits); }

nb::object processes_count(nb::handle self) {
    nb::object processes = stat(self, KIT_NAME("PROCESS_MEMORY_LIST"));
    if (!processes.is_valid()) return nb::none();
    Py_ssize_t n = PyObject_Length(processes.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

// Both counts must be known: a maximum of 8 with 3 running gives 5, and None on either side gives
// None.
nb::object free_process_count(nb::handle self) {
    nb::object most = attr(self, KIT_NAME("max_process_count"));
    nb::object running = attr(self, KIT_NAME("processes_count"));
    if (most.is_none() || running.is_none()) return nb::none();
    return binary(PyNumber_Subtract, most, running);
}

// Returns the pair (id, used memory) of the first entry with this id, or (None, None) when no
// entry matches.
nb::object process_stat(nb::handle self, nb::handle process_id) {
    kit::require_int(process_id, "process_id");
    nb::object processes = stat(self, KIT_NAME("PROCESS_MEMORY_LIST"));
    if (processes.is_valid()) {
        for (nb::handle entry : processes) {
            // Entries without an id are passed over, so they do not stop the search.
            if (!contains(entry, KIT_NAME("process_id"))) continue;
            nb::object id = entry[KIT_NAME("process_id")];
            if (!equal(id, process_id)) continue;
            nb::object used = nb::none();
            if (contains(entry, KIT_NAME("used_memory"))) {
                nb::object value = entry[KIT_NAME("used_memory")];
                if (!value.is_none()) used = to_int(value);
            }
            // The id is converted as well, so an entry that holds 4711.0 matches 4711 and is
            // returned as the integer. The memory half stays None when the entry has no figure for
            // it.
            return nb::make_tuple(to_int(id), used);
        }
    }
    return nb::make_tuple(nb::none(), nb::none());
}

nb::object free_mem_gb(nb::handle self) {
    nb::object bytes = attr(self, KIT_NAME("free_mem_bytes"));
    if (bytes.is_none()) return nb::none();
    // For example, 1610612736 bytes / 1073741824 = 1.5.
    return round_to(binary(PyNumber_TrueDivide, bytes, nb::int_(kBytesPerGiB)), 1);
}

// A figure of the node's size; None when the node has no size.
nb::object size_figure(nb::handle self, nb::handle name) {
    nb::object type_def = attr(self, KIT_NAME("instance_type_def"));
    if (type_def.is_none()) return nb::none();
    return attr(type_def, name);
}

nb::object free_mem_percentage(nb::handle self) {
    nb::object total = attr(self, KIT_NAME("total_mem_gb"));
    if (total.is_none()) return nb::none();
    // A total of zero or less yields None, which also keeps the division below from failing.
    int positive = PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    if (!positive) return nb::none();
    nb::object free = attr(self, KIT_NAME("free_mem_gb"));
    if (free.is_none()) return nb::none();
    nb::object percent = binary(PyNumber_TrueDivide, binary(PyNumber_Multiply, free, nb::int_(100)), total);
    // Starts from the already rounded free_mem_gb and rounds again to a whole percent, then
    // returns it as a float: 3.2 free of 16 gives 320 / 16 = 20.0.
    return nb::float_(kit::import("builtins").attr("round")(percent));
}

nb::object disk_free_percentage(nb::handle self) {
    nb::object free = attr(self, KIT_NAME("disk_free"));
    nb::object total = attr(self, KIT_NAME("disk_total"));
    // Only the total is tested for zero, since it is the divisor. A full disk has 0 free and gives
    // 0.0; 25 free of 200 gives 12.5, unrounded.
    if (free.is_none() || total.is_none() || !kit::truthy(total)) return nb::none();
    return binary(PyNumber_TrueDivide, binary(PyNumber_Multiply, free, nb::int_(100)), total);
}

}  // namespace

// Must be called before the builder is finished. `short_desc` is passed in because its code lives
// with the node class, not here.
void add_node_stats(kit::ClassBuilder &c, nb::object (*short_desc)(nb::handle)) {
    c.def_prop_ro("processes_count", &processes_count);
    c.def_prop_ro("max_process_count", [](nb::handle self) { return int_stat(self, KIT_NAME("MAX_PROCESS_COUNT")); });
    c.def_prop_ro("free_process_count", &free_process_count);
    c.def_prop_ro("short_desc", short_desc);
    c.def("get_process_stat", &process_stat, "self"_a, "process_id"_a.none());
    c.def_prop_ro("free_mem_bytes", [](nb::handle self) { return int_stat(self, KIT_NAME("FREE_MEMORY")); });
    c.def_prop_ro("free_mem_gb", &free_mem_gb);
    // Comes from the size the node was launched with, not from the worker's report, so
    // free_mem_percentage sets a reported figure against a nominal one.
    c.def_prop_ro("total_mem_gb", [](nb::handle self) { return size_figure(self, KIT_NAME("memory_gb")); });
    c.def_prop_ro("cpu_cores", [](nb::handle self) { return size_figure(self, KIT_NAME("cpu_cores")); });
    c.def_prop_ro("gpu_cores", [](nb::handle self) {
        nb::object gpus = size_figure(self, KIT_NAME("gpu_cores"));
        // None is handed on as it is, because it cannot be converted to a float.
        return gpus.is_none() ? gpus : nb::object(nb::float_(gpus));
    });
    c.def_prop_ro("free_mem_percentage", &free_mem_percentage);
    c.def_prop_ro("disk_total", [](nb::handle self) { return int_stat(self, KIT_NAME("DISK_TOTAL")); });
    c.def_prop_ro("disk_free", [](nb::handle self) { return int_stat(self, KIT_NAME("DISK_FREE")); });
    c.def_prop_ro("disk_free_percentage", &disk_free_percentage);
}

}  // namespace kvt::fleet_model
