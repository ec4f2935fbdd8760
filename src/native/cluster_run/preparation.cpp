// Job preparation: the coordinator lays out a fresh run folder and publishes
// the job configuration file (written under a temporary name, then moved into
// place, so an agent that sees it reads it whole); each agent waits for that
// file and announces itself ready; the coordinator waits until every agent
// reads ready; an agent is released once the coordinator runs. Waiting is
// reported by returning false: the pod's runner calls again.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

constexpr const char *kReadme =
    "This folder is used by Korvanta AI to store interactive distributed cluster settings and logs.\n\n"
    "It is only used if you do not explicitly set a job_dir and you can use the contents of it to troubleshoot "
    "issues while the cluster is still up and running.\n\n"
    "Unlike job_dir's that you manually set, the contents of the run directories are cleaned-up after the job is "
    "terminated. \n\n";

bool has_state(nb::handle self) {
    return !nb::getattr(nb::getattr(self, KIT_NAME("executor")), KIT_NAME("state")).is_none();
}

bool is_state(nb::handle value, const char *name) { return !value.is_none() && kit::equals(value, state(name)); }

}  // namespace

nb::object all_agents_are_ready(nb::handle self) {
    for (nb::handle record : nb::getattr(self, KIT_NAME("executors"))) {
        if (kit::equals(nb::getattr(record, KIT_NAME("rank")), nb::int_(0))) continue;
        if (!is_state(nb::getattr(record, KIT_NAME("state")), "ready")) return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object coordinator_is_running(nb::handle self) {
    for (nb::handle record : nb::getattr(self, KIT_NAME("executors"))) {
        if (kit::equals(nb::getattr(record, KIT_NAME("rank")), nb::int_(0)) &&
            is_state(nb::getattr(record, KIT_NAME("state")), "running"))
            return nb::bool_(true);
    }
    return nb::bool_(false);
}

void prepare_run_dir(nb::handle self) {
    nb::object conf_path = nb::getattr(self, KIT_NAME("_run_config_file_path"));
    if (path_exists(conf_path)) return;
    log(self, "debug", "Preparing distributed job run directory");
    nb::object run_dir = nb::getattr(self, KIT_NAME("run_dir"));
    if (path_exists(run_dir))
        kit::raise(PyExc_SystemError,
                   kit::concat_str({KIT_NAME("Distributed job run directory "), run_dir,
                                    KIT_NAME(" already exists and each job must start with a fresh run directory. "
                                             "Please restart a fresh job.")}));
    log(self, "debug", kit::concat_str({KIT_NAME("Creating distributed job run dir: "), run_dir}));
    nb::object os = CR_GLOBAL("os");
    os.attr("makedirs")(run_dir, "exist_ok"_a = false);
    os.attr("mkdir")(path_join({run_dir, defaults("EXECUTOR_LOGS_DIR")}));
    nb::object text = nb::getattr(self, KIT_NAME("cluster_run_conf")).attr("model_dump_json")("exclude_unset"_a = true);
    nb::object temp = kit::concat_str({conf_path, KIT_NAME(".temp")});
    kit::write_text(temp, text);
    os.attr("rename")(temp, conf_path);
}

nb::object prepare_coordinator(nb::handle self) {
    nb::getattr(self, KIT_NAME("_prepare_run_dir"))();
    nb::getattr(self, CR_PRIVATE("refresh_executors_state"))();
    if (!kit::truthy(nb::getattr(self, CR_PRIVATE("all_agents_are_ready"))())) {
        log(self, "debug", "Coordinator preparation waiting: agents are not ready yet.");
        return nb::bool_(false);
    }
    if (!has_state(self)) nb::getattr(self, CR_PRIVATE("set_initial_executor_state"))();
    return nb::bool_(true);
}

nb::object prepare_agent(nb::handle self) {
    if (!path_exists(nb::getattr(self, KIT_NAME("_run_config_file_path")))) {
        log(self, "debug", "Agent preparation waiting: job run directory is not ready yet.");
        return nb::bool_(false);
    }
    nb::getattr(self, CR_PRIVATE("refresh_executors_state"))();
    if (!has_state(self)) nb::getattr(self, CR_PRIVATE("set_initial_executor_state"))();
    nb::object coordinator = nb::getattr(self, KIT_NAME("_coordinator_state"));
    if (is_state(coordinator, "running") || is_state(coordinator, "completed")) return nb::bool_(true);
    if (is_state(coordinator, "failed"))
        kit::raise(PyExc_SystemError, "Agent preparation failed since coordinator failed");
    log(self, "debug", "Agent preparation waiting: coordinator is not running yet.");
    return nb::bool_(false);
}

void prepare_my_drive_for_kvt_managed(nb::handle self) {
    nb::object core_def = CR_GLOBAL("CoreDef");
    if (!path_exists(core_def.attr("MY_DRIVE")))
        kit::raise(PyExc_FileNotFoundError,
                   "You need access to Korvanta AI 'my' drives to use this type of distributed job clusters. Please "
                   "request from your admin");
    nb::object folder = core_def.attr("AUTO_CREATED_CLUSTER_RUN_DIR");
    try {
        CR_GLOBAL("os").attr("makedirs")(folder);
    } catch (...) {
        kit::ordinary_exception_in_flight();
        // Another executor of the job may have made it at the same moment.
        if (!path_exists(folder))
            kit::raise(PyExc_SystemError,
                       kit::concat_str({KIT_NAME("Could not create "), folder, KIT_NAME(" please try again later.")}));
    }
    nb::object readme = path_join({folder, KIT_NAME("readme.txt")});
    try {
        kit::write_text(readme, nb::str(kReadme));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        log(self, "error", kit::concat_str({KIT_NAME("Could not write to "), readme}));
    }
}

nb::object prepare(nb::handle self) {
    nb::object dir = nb::getattr(self, KIT_NAME("job_dir"));
    if (!path_exists(dir)) {
        if (kit::equals(dir, CR_GLOBAL("CoreDef").attr("AUTO_CREATED_CLUSTER_RUN_DIR")))
            nb::getattr(self, KIT_NAME("_prepare_my_drive_for_kvt_managed"))();
        else
            kit::raise(PyExc_FileNotFoundError, kit::concat_str({KIT_NAME("Distributed job directory "), dir,
                                                                 KIT_NAME(" cannot be located.")}));
    }
    if (kit::truthy(nb::getattr(self, KIT_NAME("is_coordinator"))))
        return nb::getattr(self, KIT_NAME("_prepare_coordinator"))();
    return nb::getattr(self, KIT_NAME("_prepare_agent"))();
}

void validate(nb::handle self) {
    nb::object size = nb::getattr(self, KIT_NAME("world_size"));
    int not_positive = PyObject_RichCompareBool(size.ptr(), nb::int_(0).ptr(), Py_LE);
    if (not_positive < 0) throw nb::python_error();
    if (not_positive)
        kit::raise(PyExc_ValueError, "Could not calculate world size.");
}

}  // namespace kvt::cluster_run
