#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

PyObject *g_module_dict = nullptr;  // borrowed: the module lives as long as the process

// `from module import names`, except that a deliverable which cannot be
// imported now (not installed yet, or in the middle of loading this one, as
// the data-process module which loads this one) leaves the names unbound;
// bound_or_import() fetches them when used.
void import_if_available(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    try {
        kit::from_import(m, module, names);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace

nb::object bound_or_import(const char *name, const char *module) {
    PyObject *bound = PyDict_GetItemString(g_module_dict, name);
    if (bound) return nb::borrow(bound);
    return kit::import_from(module, name);
}

// The tunnel classes (port_bridge) and the browser opener (toolbox) are looked
// up by the browser operations when they run.
void define_imports(nb::module_ &m) {
    g_module_dict = PyModule_GetDict(m.ptr());
    for (const char *name : {"base64", "os", "time", "uuid"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef", "OPResult"});
    kit::from_import(m, "korvantacore.copy_director", {"FileTransferDef", "FileTransferManager"});
    kit::from_import(m, "korvantacore.endpoint_broker", {"endpoint_broker_glbl"});
    kit::from_import(m, "korvantacore.fleet_model",
                     {"CloudNode", "NodeState", "CloudInstanceTypeDef", "InstanceTemplate"});
    import_if_available(m, "korvantacore.job_host", {"Process"});
    kit::from_import(m, "korvantacore.socket_caller", {"WebSocketClient"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.toolbox", {"KvtList"});
    kit::from_import(m, "korvantacore.wire_base",
                     {"ConnConf", "LocalFileConnConf", "WorkerFileConnConf", "EmptyResponse"});
    kit::from_import(m, "korvantacore.wire_types",
                     {"RunTaskRequest", "CheckTaskStateRequest", "CheckTaskStateResponse", "TaskState", "FileStatus"});
}

}  // namespace kvt::pod_control

KIT_MODULE(pod_control, m) {
    m.doc() = "Workers: one worker pod's readiness, tasks, files, services and termination.";
    using namespace kvt::pod_control;
    g_names.bind(m);
    define_imports(m);
    define_worker_size(m);   // WorkerSize
    define_worker_image(m);  // WorkerImage
    define_worker(m);        // Worker
}
