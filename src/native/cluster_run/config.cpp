// Construction and configuration of an executor's adaptor: identity (job id,
// rank, role), the coordinator's and its own service addresses, the settings
// with their fallbacks and the folders of the job. Every property is computed
// from the current job configuration and the runtime context on each access.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

// The in-cluster DNS suffix of the services of a namespace.
constexpr const char *kServiceDomain = "svc.cluster.local";

// The prefix of the in-cluster service of a worker pod.
constexpr const char *kWorkerServicePrefix = "kvt-svc-wn-";

nb::object runtime(const char *name) { return nb::getattr(CR_GLOBAL("base_runtime_glbl"), name); }

// A setting: the configuration's value, or the fallback when it is absent
// (0 and false are values).
nb::object setting(nb::handle self, const char *field, nb::handle fallback) {
    nb::object v = conf_field(self, field);
    return v.is_none() ? nb::borrow(fallback) : v;
}

nb::object class_name(nb::handle self) { return nb::getattr(nb::handle((PyObject *)Py_TYPE(self.ptr())), "__name__"); }

}  // namespace

void init(nb::handle self, nb::handle cluster_run_conf, nb::kwargs) {
    nb::setattr(self, KIT_NAME("cluster_run_conf"), cluster_run_conf);
    nb::object job_id = runtime("job_id");
    kit::check(!is_empty_text(job_id),
               kit::concat({class_name(self), KIT_NAME(" class cannot be instantiated if no job id defined.")}));
    nb::setattr(self, KIT_NAME("job_id"), job_id);
    nb::object rank = runtime("job_rank");
    kit::check(!rank.is_none(),
               kit::concat({class_name(self), KIT_NAME(" class cannot be instantiated if no job rank defined.")}));
    nb::setattr(self, KIT_NAME("rank"), rank);
    nb::setattr(self, KIT_NAME("job_child_process"), nb::none());
    nb::setattr(self, KIT_NAME("stdout_thread"), nb::none());
    nb::setattr(self, KIT_NAME("stderr_thread"), nb::none());
    nb::setattr(self, KIT_NAME("agents_awaited"), nb::bool_(false));
}

nb::object executors(nb::handle self) {
    nb::object list = conf_field(self, "executors");
    return list.is_none() ? nb::object(nb::list()) : list;
}

nb::object executor(nb::handle self) {
    for (nb::handle record : nb::getattr(self, KIT_NAME("executors"))) {
        if (kit::equals(nb::getattr(record, KIT_NAME("instance_id")), nb::getattr(self, KIT_NAME("instance_id"))))
            return nb::borrow(record);
    }
    kit::raise(PyExc_SystemError, "Could not locate executor info. Is this worker part of a distributed job?");
}

nb::object gpus(nb::handle) { return runtime("gpu_count"); }

nb::object job_start_timeout_seconds(nb::handle self) {
    return setting(self, "job_start_timeout_seconds", defaults("job_start_timeout_seconds"));
}
nb::object retries(nb::handle self) { return setting(self, "retries", defaults("retries")); }
nb::object sleep_between_retries(nb::handle self) {
    return setting(self, "sleep_between_retries", defaults("sleep_between_retries"));
}
nb::object log_in_run_dir(nb::handle self) { return setting(self, "log_in_run_dir", defaults("log_in_run_dir")); }
nb::object py_venv_name(nb::handle self) { return conf_field(self, "py_venv_name"); }
nb::object py_file(nb::handle self) { return conf_field(self, "py_file"); }
nb::object capture_script_output(nb::handle self) { return setting(self, "capture_script_output", Py_True); }
nb::object terminate_on_completion(nb::handle self) { return setting(self, "terminate_on_completion", Py_True); }
nb::object coordinator_is_worker(nb::handle self) { return setting(self, "coordinator_is_worker", Py_True); }

// Only a leading "~" stands for the home folder; any other "~" is part of a name.
nb::object job_dir(nb::handle self) {
    nb::object dir = conf_field(self, "job_dir");
    kit::check(!is_empty_text(dir), nb::str("Distributed job config job_dir param is not set."));
    nb::str text = nb::str(dir);
    if (PyUnicode_Tailmatch(text.ptr(), KIT_NAME("~").ptr(), 0, 1, -1) != 1) return dir;
    nb::object home = os_path().attr("expanduser")("~");
    return home + text[nb::slice(nb::int_(1), nb::none(), nb::none())];
}

nb::object run_dir(nb::handle self) {
    return path_join({nb::getattr(self, KIT_NAME("job_dir")), defaults("JOB_RUN_DIR"), nb::getattr(self, KIT_NAME("job_id"))});
}

nb::object run_config_file_path(nb::handle self) {
    return path_join({nb::getattr(self, KIT_NAME("run_dir")), defaults("JOB_CONF_FILE_NAME")});
}

nb::object python_path(nb::handle self) {
    return CR_GLOBAL("VirtualEnvHelper").attr("get_python_path")(nb::getattr(self, KIT_NAME("py_venv_name")));
}

nb::object instance_id(nb::handle) { return runtime("k8s_worker_node_instance_id"); }

nb::object world_size(nb::handle self) {
    nb::object list = conf_field(self, "executors");
    return nb::int_(list.is_none() ? 0 : nb::len(list));
}

nb::object coordinator_instance_id(nb::handle self) {
    for (nb::handle record : nb::getattr(self, KIT_NAME("executors")))
        if (kit::equals(nb::getattr(record, KIT_NAME("rank")), nb::int_(0)))
            return nb::getattr(record, KIT_NAME("instance_id"));
    return nb::none();
}

nb::object coordinator_address(nb::handle self) {
    nb::object id = nb::getattr(self, KIT_NAME("coordinator_instance_id"));
    if (is_empty_text(id)) return nb::none();
    return kit::concat_str({KIT_NAME(kWorkerServicePrefix), id});
}

nb::object coordinator_port(nb::handle self) { return conf_field(self, "coordinator_port"); }

nb::object host_address(nb::handle self) {
    return kit::concat_str({KIT_NAME(kWorkerServicePrefix), nb::getattr(self, KIT_NAME("instance_id"))});
}

nb::object host_address_fqdn(nb::handle self) {
    return kit::concat_str({KIT_NAME(kWorkerServicePrefix), nb::getattr(self, KIT_NAME("instance_id")), KIT_NAME("."),
                            runtime("k8s_namespace"), KIT_NAME("."), KIT_NAME(kServiceDomain)});
}

nb::object is_coordinator(nb::handle self) {
    return nb::bool_(kit::equals(nb::getattr(self, KIT_NAME("rank")), nb::int_(0)));
}

nb::object is_agent(nb::handle self) { return nb::bool_(!kit::truthy(nb::getattr(self, KIT_NAME("is_coordinator")))); }

nb::object job_type(nb::handle self) { return conf_field(self, "job_type"); }

}  // namespace kvt::cluster_run
