// Who and where a process is: its ids, connection and worker, read afresh
// from the worksheet manager on every call, and its one-line and labelled
// text forms. Nothing here talks to the worker.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

constexpr const char *kCsvHeader = "proc_id,os_pid,alive,conn_info,worker_name";

nb::object split_commas(nb::handle text) { return nb::borrow(text).attr("split")(","); }

}  // namespace

nb::object get_csv_header(nb::handle) { return nb::str(kCsvHeader); }

nb::object proc_id(nb::handle self) {
    nb::object caller = socket_caller_of(self);
    if (caller.is_none()) return nb::int_(-1);
    nb::object id = get(caller, KIT_NAME("process_id"));
    returned_int(id, "proc_id", true);
    if (id.is_none() || !kit::truthy(id)) return nb::int_(-1);
    return id;
}

nb::object os_pid(nb::handle self) {
    nb::object caller = socket_caller_of(self);
    if (caller.is_none()) return nb::int_(-1);
    nb::object pid = get(caller, KIT_NAME("os_pid"));
    returned_int(pid, "os_pid", true);
    return pid;
}

nb::object conn_conf(nb::handle self) { return get(folio_of(self), KIT_NAME("load_step_conn_conf")); }

nb::object conn_info(nb::handle self) {
    if (conn_conf(self).is_none()) return nb::str("");
    nb::object desc = get(conn_conf(self), KIT_NAME("friendly_long_desc"));
    returned_str(desc, "conn_info", true);
    return desc;
}

nb::object worker_name(nb::handle self) {
    nb::object node = get(desk(self), KIT_NAME("node"));
    if (node.is_none()) return nb::str("");
    nb::object name = get(node, KIT_NAME("name"));
    returned_str(name, "worker_name", true);
    return name;
}

nb::object my_k8s_worker(nb::handle self) {
    nb::object node = get(desk(self), KIT_NAME("node"));
    kit::check(!node.is_none(), nb::str("FOLIO manager has no worker?"));
    kit::check(is_a(node, JH_GLOBAL("K8sCloudNode")), nb::str("Only Kubernetes Workers are supported"));
    return node;
}

nb::object my_k8s_region(nb::handle self) {
    kit::check(is_a(get(my_k8s_worker(self), KIT_NAME("region")), JH_GLOBAL("K8sRegion")),
               nb::str("Only Kubernetes regions are supported"));
    return get(my_k8s_worker(self), KIT_NAME("region"));
}

nb::object get_eng(nb::handle df) { return JH_GLOBAL("KVTEng").attr("get_eng")(df); }

nb::object to_str(nb::handle self) {
    nb::list texts;
    for (nb::handle name :
         {KIT_NAME("proc_id"), KIT_NAME("os_pid"), KIT_NAME("alive"), KIT_NAME("conn_info"), KIT_NAME("worker_name")})
        texts.append(kit::str(get(self, name)));
    return nb::str(",").attr("join")(texts);
}

nb::object to_repr(nb::handle self) {
    nb::object header = split_commas(self.attr("get_csv_header")());
    nb::object row = split_commas(kit::str(self));
    Py_ssize_t n = PyList_GET_SIZE(header.ptr());
    if (n != PyList_GET_SIZE(row.ptr())) {
        log(self, "warning",
            "Header items do not match string items for Process. Will return a simpler representation.");
        return kit::str(self);
    }
    nb::list lines;
    for (Py_ssize_t i = 0; i < n; ++i)
        lines.append(cat(
            {nb::handle(PyList_GET_ITEM(header.ptr(), i)), nb::str(": "), nb::handle(PyList_GET_ITEM(row.ptr(), i))}));
    return nb::str("\n").attr("join")(lines);
}

}  // namespace kvt::job_host
