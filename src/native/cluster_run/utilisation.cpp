// Utilisation sampling: while the executor runs, a thread of its own samples
// the pod's RAM and GPU memory once per interval, keeps the figures and their
// peaks in the executor's record and rewrites the state file when a figure
// changed. The first failure ends the sampler; the job is not affected.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

// Bytes to megabytes of 1048576 bytes, to the nearest whole number (a half
// goes to the even neighbour).
nb::object megabytes(nb::handle bytes) {
    if (!PyLong_Check(bytes.ptr()) || PyBool_Check(bytes.ptr()))
        kit::raise_type("memory statistics", "int", bytes);
    nb::object mb = nb::steal(PyNumber_TrueDivide(bytes.ptr(), nb::int_(1048576).ptr()));
    if (!mb.is_valid()) throw nb::python_error();
    return kit::import_attr("builtins", "round")(mb);
}

// A GPU figure: the decimal text of a whole number, or a whole number.
nb::object whole(nb::handle item) {
    if (PyLong_Check(item.ptr()) && !PyBool_Check(item.ptr())) return nb::borrow(item);
    if (!PyUnicode_Check(item.ptr())) kit::raise_type("GPU statistics", "str", item);
    return nb::int_(item);
}

bool is_empty(nb::handle v) { return v.is_none() || kit::equals(v, nb::int_(0)); }

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Stores `value` in the record's `field` when the field is empty or differs
// (for a peak: is lower); true when it did.
bool update(nb::handle record, const char *field, nb::handle value, bool peak) {
    nb::object stored = nb::getattr(record, field);
    bool write = is_empty(stored) || (peak ? less(stored, value) : !kit::equals(stored, value));
    if (write) nb::setattr(record, field, value);
    return write;
}

}  // namespace

nb::object measure_utilization(nb::handle self) {
    nb::object flag = conf_field(self, "measure_utilization");
    if (!flag.is_none()) return flag;
    nb::object file = conf_field(self, "py_file");
    return nb::bool_(!file.is_none() && !kit::equals(file, KIT_NAME("")));
}

nb::object measure_utilization_interval(nb::handle self) {
    nb::object interval = conf_field(self, "measure_utilization_interval");
    if (interval.is_none()) return defaults("measure_utilization_interval");
    kit::check(!less(interval, nb::int_(1)), nb::str("measure_utilization_interval must be >= 1"));
    return interval;
}

nb::object get_gpu_stats_for_nvidia(nb::handle) { return CR_GLOBAL("Stats").attr("get_gpu_stats_for_nvidia")(); }

nb::object get_gpu_stats(nb::handle self) { return nb::getattr(self, KIT_NAME("_get_gpu_stats_for_nvidia"))(); }

void measure_utilization_loop(nb::handle self) {
    try {
        log(self, "info", "Starting to measure utilization (RAM, VRAM etc.)");
        nb::object running = state("running");
        while (kit::equals(nb::getattr(self, KIT_NAME("state")), running)) {
            nb::object used_vram = nb::int_(0), reserved_vram = nb::int_(0), total_vram = nb::int_(0);
            nb::tuple memory = kit::unpack(CR_GLOBAL("Stats").attr("get_memory_stats")(), 2);
            nb::object total_ram = megabytes(memory[0]);
            nb::object used_ram = megabytes(memory[1]);
            if (less(nb::int_(0), nb::getattr(self, KIT_NAME("gpus")))) {
                nb::object stats = nb::getattr(self, KIT_NAME("_get_gpu_stats"))();
                if (!PyList_Check(stats.ptr())) kit::raise_type("GPU statistics", "list", stats);
                Py_ssize_t index = 0;
                for (nb::handle entry : stats) {
                    nb::tuple items = kit::unpack(entry, 3);
                    log(self, "debug",
                        kit::concat_str({KIT_NAME("Reporting GPU usage for gpu: "), nb::int_(index), KIT_NAME(" used: "),
                                         items[0], KIT_NAME(" reserved: "), items[1], KIT_NAME(" total: "),
                                         items[2]}));
                    used_vram = used_vram + whole(items[0]);
                    reserved_vram = reserved_vram + whole(items[1]);
                    total_vram = total_vram + whole(items[2]);
                    ++index;
                }
            }
            {
                kit::HeldLock locked(record_lock(self));
                nb::object record = nb::getattr(self, KIT_NAME("executor"));
                bool changed = false;
                changed |= update(record, "used_ram", used_ram, false);
                changed |= update(record, "peak_ram", used_ram, true);
                changed |= update(record, "total_ram", total_ram, false);
                changed |= update(record, "used_vram", used_vram, false);
                changed |= update(record, "peak_vram", used_vram, true);
                changed |= update(record, "reserved_vram", reserved_vram, false);
                changed |= update(record, "total_vram", total_vram, false);
                if (changed) nb::getattr(self, CR_PRIVATE("persist_executor_file"))();
            }
            CR_GLOBAL("time").attr("sleep")(nb::getattr(self, KIT_NAME("measure_utilization_interval")));
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        log(self, "error", kit::concat_str({KIT_NAME("Could not update GPU usage. "), exc}));
    }
}

}  // namespace kvt::cluster_run
