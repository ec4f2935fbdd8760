// Worker: the client-side record of one worker pod of a region. It keeps the
// pod's node record and reads it at every call; its own state is the
// terminated flag and the data processes this client started. The class is
// assembled here with the operations of every area, in their order.
#include "native/pod_control/pod_control.h"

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

// What help(), inspect and the stubs show of Worker.
void describe_worker(kit::ClassBuilder &c) {
    c.types("__init__", {{"region", "Region"}});
    c.doc("__init__", "A worker of `region`, bound to its node later by `assign_node`.");
    c.doc("assign_node", "Binds the worker to its node record.");
    c.types("get_csv_header", {{"return", "str"}});
    c.doc("get_csv_header", "The header line of the worker's CSV form.");
    for (const char *name : {"service_type", "instance_id", "server_name", "server_addr", "server_addr_fqdn", "image",
                             "image_id", "name", "size"})
        c.types(name, {{"return", "str | None"}});
    c.doc("service_type", "The node's service type (\"cloud_worker\" or \"workspace\").");
    c.doc("instance_id", "The node's instance identifier.");
    c.doc("server_name", "The worker pod's name.");
    c.doc("server_addr", "The worker's in-cluster service name.");
    c.doc("server_addr_fqdn", "The worker's fully qualified in-cluster service name.");
    c.doc("image", "The container image reference of the worker.");
    c.doc("image_id", "The short identifier of the worker's image.");
    c.doc("creation_time", "When the worker was created.");
    c.doc("name", "The worker's name.");
    c.doc("size", "The worker size name.");
    c.doc("total_mem_gb", "The worker's memory in gigabytes.");
    c.doc("cpu", "The worker's CPU cores.");
    c.doc("gpu", "The worker's GPUs.");
    c.doc("status", "The worker's state.");
    c.doc("ready", "Whether the worker is ready.");
    c.doc("job_id", "The distributed job the worker belongs to, if any.");
    c.types("creation_time", {{"return", "datetime | None"}});
    for (const char *name : {"total_mem_gb", "cpu", "gpu"}) c.types(name, {{"return", "float | None"}});
    c.types("status", {{"return", "str | None"}});
    c.types("ready", {{"return", "bool | None"}});
    c.types("job_id", {{"return", "str | None"}});
    c.types("assign_node", {{"node", "CloudNode"}});
    c.types("_get_all_files", {{"files_dir", "str"}, {"return", "list[str]"}});
    c.types("_create_socket_caller", {{"node", "CloudNode"}, {"return", "WebSocketClient"}});
    c.fields({{"region", "Region"}, {"async_op_issue_list", "list"}, {"async_op_issue_history_list", "list"}});
    c.types("terminating", {{"return", "bool"}});
    c.doc("terminating", "Whether the worker is being terminated.");
    c.types("terminate", {{"stop_reason", "str"}, {"return", "None"}});
    c.doc("terminate", "Terminates the worker; the stop reason goes to the console as the audit reason.");
    c.types("load", {{"conn_conf", "dict | str | ConnConf"}, {"return", "Process"}});
    c.doc("load", "Loads the data of `conn_conf` into a new data-processing process on the worker.");
    c.types("upload_files", {{"source", "str"}, {"destination", "str | None"}, {"max_files_to_upload", "int"},
                             {"return", "str"}});
    c.doc("upload_files", "Uploads a local file or folder to the worker; returns the folder it went to.");
    c.types("download_files", {{"source", "str"}, {"destination", "str"}, {"return", "None"}});
    c.doc("download_files", "Downloads a file or folder of the worker to a local folder.");
    c.types("run_task", {{"task_file_path", "str"}, {"capture_task_output", "bool"}, {"python_venv_name", "str | None"},
                         {"return", "str"}});
    c.doc("run_task", "Starts a Python file on the worker as a task; returns the task's identifier.");
    c.types("check_task", {{"task_uuid", "str"}, {"return", "bool"}});
    c.doc("check_task", "Waits for a task to end; true when it succeeded.");
    c.types("proc_list", {{"return", "KvtList[Process]"}});
    c.doc("proc_list", "The data-processing processes of this worker (a copy of the list).");
    c.types("remove_proc_from_cache", {{"proc_id", "int"}, {"return", "None"}});
    c.doc("remove_proc_from_cache", "Forgets a process of the list.");
    c.types("kill_proc", {{"proc_id", "int"}, {"return", "None"}});
    c.doc("kill_proc", "Ends a data-processing process on the worker.");
    c.types("kill_all_procs", {{"return", "None"}});
    c.doc("kill_all_procs", "Ends every data-processing process of this worker.");
    c.types("open_notebook", {{"dark_mode", "bool"}, {"get_url_only", "bool"}, {"return", "str"}});
    c.doc("open_notebook", "Opens the worker's notebook through a local tunnel; returns its address.");
    c.types("open_vscode", {{"dark_mode", "bool"}, {"get_url_only", "bool"}, {"return", "tuple[str, str]"}});
    c.doc("open_vscode", "Opens the worker's code editor through a local tunnel; returns its address and token.");
    c.types("open_workspace", {{"get_url_only", "bool"}, {"return", "str"}});
    c.doc("open_workspace", "Opens the workspace in the browser; returns its address.");
    c.types("get_workspace_credentials", {{"return", "tuple[str, str]"}});
    c.doc("get_workspace_credentials", "The user name and password of the workspace login.");
    c.types("ping", {{"raise_on_error", "bool"}, {"return", "float"}});
    c.doc("ping", "The worker's response time in seconds (ConnectionError, or 0.0, when it does not answer).");
    c.types("wait_until_ready", {{"timeout", "float"}, {"return", "float"}});
    c.doc("wait_until_ready",
          "Waits until the worker answers; returns the last ping time (TimeoutError after `timeout`).");
    c.types("get_logs", {{"log_size_mb", "int"}, {"return", "str | None"}});
    c.doc("get_logs", "The end of the worker's log.");
    c.types("view_logs", {{"log_size_mb", "int"}, {"return", "None"}});
    c.doc("view_logs", "Prints the end of the worker's log.");
}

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
    describe_worker(c);
    c.finish();
}

}  // namespace kvt::pod_control
