// Data processes on a worker: the processes this client started with `load`,
// kept in a list that is replaced, never changed in place, and the socket
// client of a worker process of its own for the task operations.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

nb::object process_list(nb::handle self) { return nb::getattr(self, KIT_NAME("_Worker__proc_list")); }

nb::object copy_of(nb::handle list) {
    nb::object copy = PC_GLOBAL("KvtList")();
    for (nb::handle p : list) copy.attr("append")(p);
    return copy;
}

}  // namespace

nb::object load(nb::handle self, nb::handle conn_conf, nb::handle engine) {
    refuse_terminated(self);
    nb::object node = require_node(self);
    nb::object process = bound_or_import("Process", "korvantacore.job_host")("node"_a = node, "worker"_a = self);
    process.attr("load")("conn_conf"_a = conn_conf, "engine"_a = engine);
    process_list(self).attr("append")(process);
    return process;
}

nb::object proc_list(nb::handle self) { return copy_of(process_list(self)); }

void remove_proc_from_cache(nb::handle self, nb::handle proc_id) {
    kit::require_int(proc_id, "proc_id");
    nb::object kept = PC_GLOBAL("KvtList")();
    for (nb::handle p : process_list(self))
        if (!equal(nb::getattr(p, KIT_NAME("proc_id")), proc_id)) kept.attr("append")(p);
    nb::setattr(self, KIT_NAME("_Worker__proc_list"), kept);
}

void kill_proc(nb::handle self, nb::handle proc_id) {
    kit::require_int(proc_id, "proc_id");
    refuse_terminated(self);
    for (nb::handle p : nb::getattr(self, KIT_NAME("proc_list"))) {
        if (equal(nb::getattr(p, KIT_NAME("proc_id")), proc_id)) {
            p.attr("kill")();
            return;
        }
    }
    worker_logger().attr("info")(concat_str({KIT_NAME("Could not locate process id: "), proc_id}));
}

void kill_all_procs(nb::handle self) {
    refuse_terminated(self);
    nb::object processes = nb::getattr(self, KIT_NAME("proc_list"));
    for (nb::handle p : processes) p.attr("kill")();
    worker_logger().attr("info")(nb::len(processes) ? KIT_NAME("Killed all processes") : KIT_NAME("No process found"));
}

nb::object create_socket_caller(nb::handle node) {
    nb::tuple created = kit::unpack(broker().attr("create_process")(node), 3);
    nb::object result = created[2];
    if (kit::truthy(nb::getattr(result, KIT_NAME("error"))))
        kit::raise(PyExc_ConnectionError, nb::getattr(result, KIT_NAME("msg")));
    if (created[0].is_none()) kit::raise(PyExc_ConnectionError, "Could not create connection. (socket_caller)");
    return created[0];
}

}  // namespace kvt::pod_control
