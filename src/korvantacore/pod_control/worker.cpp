// Worker: the client-side record of one worker pod of a region. It keeps the
// pod's node record and reads it at every call; its own state is the
// terminated flag and the data processes this client started. The class is
// assembled here with the operations of every area, in their order.
#include "korvantacore/pod_control/pod_control.h"

#include "kit/hosts.h"

namespace kvt::pod_control {

namespace {

const char *const kWorkerHeader =
    "name,service_type,size,total_mem_gb,cpu,gpu,instance_id,job_id,image_id,image,creation_time,status,ready";

void worker_init(nb::handle self, nb::handle region) {
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("_node"), nb::none());
    nb::setattr(self, KIT_NAME("_Worker__proc_list"), PC_GLOBAL("KvtList")());
    nb::setattr(self, KIT_NAME("create_model_response"), nb::none());
    nb::setattr(self, KIT_NAME("async_op_issue_list"), nb::list());
    nb::setattr(self, KIT_NAME("async_op_issue_history_list"), nb::list());
    nb::setattr(self, KIT_NAME("_Worker__terminated"), nb::bool_(false));
}

// A field of the bound node record, None while unbound.
nb::object node_field(nb::handle self, nb::handle name) {
    nb::object node = node_of(self);
    return node.is_none() ? nb::none() : nb::getattr(node, name);
}

template <const char *Field>
nb::object node_value(nb::handle self) {
    return node_field(self, KIT_NAME(Field));
}

constexpr char kServiceType[] = "service_type", kInstanceId[] = "instance_id", kCreationTime[] = "creation_time",
               kName[] = "name", kTotalMem[] = "total_mem_gb", kCpu[] = "cpu_cores", kGpu[] = "gpu_cores",
               kReady[] = "ready", kJobId[] = "job_id";

// "<prefix><instance id>", None without an instance id.
nb::object service_name(nb::handle self, nb::handle prefix) {
    nb::object id = node_field(self, KIT_NAME("instance_id"));
    if (!has_value(id)) return nb::none();
    PyObject *name = PyUnicode_Concat(prefix.ptr(), nb::str(id).ptr());
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

nb::object server_addr_fqdn(nb::handle self) {
    nb::object name = service_name(self, KIT_NAME("kvt-svc-wn-"));
    if (name.is_none()) return name;
    nb::object runtime = PC_GLOBAL("base_runtime_glbl");
    nb::object ns = runtime.attr("k8s_namespace");
    return concat_str({name, KIT_NAME("."), ns, KIT_NAME("."), kit::cluster_service_domain(runtime)});
}

nb::object image(nb::handle self) {
    nb::object config = node_field(self, KIT_NAME("instance_config"));
    if (config.is_none()) return nb::none();
    nb::object tmpl = nb::getattr(config, KIT_NAME("instance_template"));
    return tmpl.is_none() ? nb::none() : nb::getattr(tmpl, KIT_NAME("instance_template_id"));
}

nb::object image_id(nb::handle self) {
    return image_id_of(nb::getattr(self, KIT_NAME("image")), nb::getattr(self, KIT_NAME("logger")));
}

nb::object size(nb::handle self) {
    nb::object type_def = node_field(self, KIT_NAME("instance_type_def"));
    return type_def.is_none() ? nb::none() : nb::getattr(type_def, KIT_NAME("instance_type"));
}

nb::object status(nb::handle self) {
    nb::object state = node_field(self, KIT_NAME("state"));
    return state.is_none() ? nb::none() : nb::object(nb::str(state));
}

bool terminating(nb::handle self) {
    nb::object node = require_node(self);
    if (kit::truthy(nb::getattr(self, KIT_NAME("_Worker__terminated")))) return true;
    nb::object state = nb::getattr(node, KIT_NAME("state"));
    nb::object states = PC_GLOBAL("NodeState");
    return equal(state, states.attr("SHUTTING_DOWN")) || equal(state, states.attr("TERMINATED"));
}

void exit_context(nb::handle self, nb::args) { nb::getattr(self, KIT_NAME("terminate"))(); }

}  // namespace

nb::object require_node(nb::handle self) {
    nb::object node = node_of(self);
    kit::check(!node.is_none(), KIT_NAME("No Worker internal object located"));
    return node;
}

void refuse_terminated(nb::handle self, const char *message) {
    if (kit::truthy(nb::getattr(self, KIT_NAME("terminating")))) kit::raise(PyExc_ConnectionError, message);
}

void define_worker(nb::module_ &m) {
    kit::ClassBuilder c(m, "Worker");
    c.doc("One worker pod: readiness, tasks and their logs, files, services through tunnels, termination.");
    c.attr("logger", PC_GLOBAL("get_logger")(PC_GLOBAL("Log").attr("WORKER")));
    auto none = nb::none();

    c.def("__init__", &worker_init, "self"_a, "region"_a.none());
    c.def("__enter__", [](nb::handle self) { return nb::borrow(self); }, "self"_a);
    c.def("__exit__", &exit_context, "self"_a, "args"_a);
    c.def("get_csv_header", [](nb::handle) { return nb::str(kWorkerHeader); }, "self"_a);
    c.def("__str__", [](nb::handle self) { return csv_row(self, kWorkerHeader); }, "self"_a);

    c.def_prop_ro("service_type", &node_value<kServiceType>);
    c.def_prop_ro("instance_id", &node_value<kInstanceId>);
    c.def_prop_ro("server_name", [](nb::handle self) { return service_name(self, KIT_NAME("kvt-pod-wn-")); });
    c.def_prop_ro("server_addr", [](nb::handle self) { return service_name(self, KIT_NAME("kvt-svc-wn-")); });
    c.def_prop_ro("server_addr_fqdn", &server_addr_fqdn);
    c.def_prop_ro("image", &image);
    c.def_prop_ro("image_id", &image_id);
    c.def_prop_ro("creation_time", &node_value<kCreationTime>);
    c.def_prop_ro("name", &node_value<kName>);
    c.def_prop_ro("size", &size);
    c.def_prop_ro("total_mem_gb", &node_value<kTotalMem>);
    c.def_prop_ro("cpu", &node_value<kCpu>);
    c.def_prop_ro("gpu", &node_value<kGpu>);
    c.def_prop_ro("status", &status);
    c.def_prop_ro("ready", &node_value<kReady>);
    c.def_prop_ro("job_id", &node_value<kJobId>);
    c.def_prop_ro("terminating", &terminating);

    c.def("__repr__", [](nb::handle self) { return csv_listing(self, "Worker"); }, "self"_a);
    c.def(
        "assign_node", [](nb::handle self, nb::handle node) { nb::setattr(self, KIT_NAME("_node"), node); }, "self"_a,
        "node"_a.none());
    c.def("terminate", &terminate, "self"_a, "stop_reason"_a.none() = "sdk requested");
    c.def("load", &load, "self"_a, "conn_conf"_a.none(), "engine"_a.none() = "AUTO");
    c.def("upload_files", &upload_files, "self"_a, "source"_a.none(), "destination"_a.none() = none,
          "max_files_to_upload"_a.none() = 1000);
    c.def("download_files", &download_files, "self"_a, "source"_a.none(), "destination"_a.none());
    c.def_static("_get_all_files", &get_all_files, "files_dir"_a.none());
    c.def_static("_create_socket_caller", &create_socket_caller, "node"_a.none());
    c.def("run_task", &run_task, "self"_a, "task_file_path"_a.none(), "capture_task_output"_a.none() = true,
          "python_venv_name"_a.none() = none);
    c.def("check_task", &check_task, "self"_a, "task_uuid"_a.none());
    c.def_prop_ro("proc_list", &proc_list);
    c.def("remove_proc_from_cache", &remove_proc_from_cache, "self"_a, "proc_id"_a.none());
    c.def("kill_proc", &kill_proc, "self"_a, "proc_id"_a.none());
    c.def("kill_all_procs", &kill_all_procs, "self"_a);
    c.def("open_notebook", &open_notebook, "self"_a, "dark_mode"_a.none() = true, "get_url_only"_a.none() = false);
    c.def("open_vscode", &open_vscode, "self"_a, "dark_mode"_a.none() = true, "get_url_only"_a.none() = false);
    c.def("open_workspace", &open_workspace, "self"_a, "get_url_only"_a.none() = false);
    c.def("get_workspace_credentials", &get_workspace_credentials, "self"_a);
    c.def("ping", &ping, "self"_a, "raise_on_error"_a.none() = true);
    c.def("wait_until_ready", &wait_until_ready, "self"_a, "timeout"_a.none() = 60);
    c.def("get_logs", &get_logs, "self"_a, "log_size_mb"_a.none() = 1);
    c.def("view_logs", &view_logs, "self"_a, "log_size_mb"_a.none() = 1);
    c.finish();
}

}  // namespace kvt::pod_control
