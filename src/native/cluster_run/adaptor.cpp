// DistJobAdaptor: the base adaptor of one executor, its members laid out in
// definition order. Members call each other through the instance, so a job
// kind (or a custom adaptor written in Python) overrides any of them; the five
// private ones are kept under their class-qualified names.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

template <typename F>
nb::object fn(const char *name, F &&f) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), "self"_a);
}

}  // namespace

void define_adaptor(nb::module_ &m) {
    kit::ClassBuilder c(m, "DistJobAdaptor", {CR_GLOBAL("ABC")});
    c.attr("logger", CR_GLOBAL("get_logger")(CR_GLOBAL("Log").attr("DISTRIBUTED")));
    add_method(c, "__init__",
               nb::cpp_function(&init, nb::name("__init__"), "self"_a, "cluster_run_conf"_a.none(), "kwargs"_a),
               "(self, cluster_run_conf: DistJobConfig, **kwargs)");
    add_property(c, "executors", fn("executors", &executors), "list[DistJobExecutor]");
    add_property(c, "executor", fn("executor", &executor), "DistJobExecutor");
    add_property(c, "state", fn("state", &state_get), "DistJobExecutorState",
                 nb::cpp_function(&state_set, nb::name("state"), "self"_a, "cluster_run_state"_a.none()),
                 "(self, cluster_run_state: DistJobExecutorState)");
    add_property(c, "gpus", fn("gpus", &gpus), "int");
    add_method(c, "_DistJobAdaptor__persist_executor_file", fn("__persist_executor_file", &persist_executor_file),
               "(self)");
    add_method(c, "_DistJobAdaptor__load_coordinator_cluster_run_conf",
               fn("__load_coordinator_cluster_run_conf", &load_coordinator_cluster_run_conf), "(self)");
    add_method(c, "_DistJobAdaptor__refresh_executors_state",
               fn("__refresh_executors_state", &refresh_executors_state), "(self)");
    add_method(c, "_DistJobAdaptor__all_agents_are_ready", fn("__all_agents_are_ready", &all_agents_are_ready),
               "(self) -> bool");
    add_property(c, "_coordinator_state", fn("_coordinator_state", &coordinator_state), "DistJobExecutorState");
    add_method(c, "_coordinator_is_running", fn("_coordinator_is_running", &coordinator_is_running),
               "(self) -> bool");
    add_property(c, "job_start_timeout_seconds", fn("job_start_timeout_seconds", &job_start_timeout_seconds), "int");
    add_property(c, "retries", fn("retries", &retries), "int");
    add_property(c, "sleep_between_retries", fn("sleep_between_retries", &sleep_between_retries), "int");
    add_property(c, "log_in_run_dir", fn("log_in_run_dir", &log_in_run_dir), "bool");
    add_property(c, "measure_utilization", fn("measure_utilization", &measure_utilization), "bool");
    add_property(c, "measure_utilization_interval", fn("measure_utilization_interval", &measure_utilization_interval),
                 "int");
    add_property(c, "py_venv_name", fn("py_venv_name", &py_venv_name), "str | None");
    add_static(c, "log_error_to_home_dir",
               nb::cpp_function(&log_error_to_home_dir, nb::name("log_error_to_home_dir"), "log_text"_a.none(),
                                "exc_info"_a.none() = true),
               "(log_text: str, exc_info: bool = True)");
    add_method(c, "log_to_run_dir",
               nb::cpp_function(&log_to_run_dir, nb::name("log_to_run_dir"), "self"_a, "log_text"_a.none(),
                                "append_date"_a.none() = false),
               "(self, log_text: str, append_date: bool = False)");
    add_method(c, "log_debug", nb::cpp_function(&log_debug, nb::name("log_debug"), "self"_a, "log_text"_a.none()),
               "(self, log_text: str)");
    add_method(c, "log_stdout", nb::cpp_function(&log_stdout, nb::name("log_stdout"), "self"_a, "log_text"_a.none()),
               "(self, log_text: str)");
    add_method(c, "log_stderr", nb::cpp_function(&log_stderr, nb::name("log_stderr"), "self"_a, "log_text"_a.none()),
               "(self, log_text: str)");
    add_method(c, "log_info",
               nb::cpp_function(&log_info, nb::name("log_info"), "self"_a, "log_text"_a.none(),
                                "append_date"_a.none() = true),
               "(self, log_text: str, append_date: bool = True)");
    add_method(c, "log_warning",
               nb::cpp_function(&log_warning, nb::name("log_warning"), "self"_a, "log_text"_a.none(),
                                "exc_info"_a.none() = true, "append_date"_a.none() = true),
               "(self, log_text: str, exc_info: bool = True, append_date: bool = True)");
    add_method(c, "log_error",
               nb::cpp_function(&log_error, nb::name("log_error"), "self"_a, "log_text"_a.none(),
                                "exc_info"_a.none() = true, "append_date"_a.none() = true),
               "(self, log_text: str, exc_info: bool = True, append_date: bool = True)");
    add_property(c, "job_dir", fn("job_dir", &job_dir), "str");
    add_property(c, "run_dir", fn("run_dir", &run_dir), "str");
    add_property(c, "_run_config_file_path", fn("_run_config_file_path", &run_config_file_path), "str");
    add_property(c, "python_path", fn("python_path", &python_path), "str");
    add_property(c, "py_file", fn("py_file", &py_file), "str | None");
    add_property(c, "instance_id", fn("instance_id", &instance_id), "str | None");
    add_property(c, "world_size", fn("world_size", &world_size), "int");
    add_property(c, "coordinator_instance_id", fn("coordinator_instance_id", &coordinator_instance_id), "str | None");
    add_property(c, "coordinator_address", fn("coordinator_address", &coordinator_address), "str | None");
    add_property(c, "coordinator_port", fn("coordinator_port", &coordinator_port), "int | None");
    add_property(c, "host_address", fn("host_address", &host_address), "str");
    add_property(c, "host_address_fqdn", fn("host_address_fqdn", &host_address_fqdn), "str");
    add_property(c, "is_coordinator", fn("is_coordinator", &is_coordinator), "bool");
    add_property(c, "is_agent", fn("is_agent", &is_agent), "bool");
    add_property(c, "job_type", fn("job_type", &job_type), "DistJobType");
    add_method(c, "_get_gpu_stats_for_nvidia", fn("_get_gpu_stats_for_nvidia", &get_gpu_stats_for_nvidia),
               "(self) -> list[list[str]]");
    add_method(c, "_get_gpu_stats", fn("_get_gpu_stats", &get_gpu_stats), "(self) -> list[list[str]]");
    add_method(c, "_measure_utilization", fn("_measure_utilization", &measure_utilization_loop), "(self)");
    add_method(c, "get_os_env_variables", fn("get_os_env_variables", &get_os_env_variables), "(self) -> dict");
    add_property(c, "capture_script_output", fn("capture_script_output", &capture_script_output), "bool");
    add_property(c, "terminate_on_completion", fn("terminate_on_completion", &terminate_on_completion), "bool");
    add_method(c, "get_job_script", fn("get_job_script", &get_job_script), "(self) -> str");
    add_method(c, "_prepare_run_dir", fn("_prepare_run_dir", &prepare_run_dir), "(self)");
    add_method(c, "_DistJobAdaptor__set_initial_executor_state",
               fn("__set_initial_executor_state", &set_initial_executor_state), "(self)");
    add_method(c, "_prepare_coordinator", fn("_prepare_coordinator", &prepare_coordinator), "(self) -> bool");
    add_method(c, "_prepare_agent", fn("_prepare_agent", &prepare_agent), "(self) -> bool");
    add_method(c, "_prepare_my_drive_for_kvt_managed",
               fn("_prepare_my_drive_for_kvt_managed", &prepare_my_drive_for_kvt_managed), "(self)");
    add_method(c, "prepare", fn("prepare", &prepare), "(self) -> bool",
               "Prepares this executor: true once it may run, false while it waits for the other executors.");
    add_method(c, "validate", fn("validate", &validate), "(self)", "Checks the job before it runs.");
    add_method(c, "_stream_task_output",
               nb::cpp_function(&stream_task_output, nb::name("_stream_task_output"), "self"_a, "stream"_a.none(),
                                "log_function"_a.none()),
               "(self, stream, log_function)");
    add_property(c, "start_cluster_before_job", fn("start_cluster_before_job", &start_cluster_before_job), "bool");
    add_method(c, "run_cluster_coordinator", fn("run_cluster_coordinator", &run_cluster_coordinator), "(self) -> int");
    add_method(c, "run_cluster_agent", fn("run_cluster_agent", &run_cluster_agent), "(self) -> int");
    add_property(c, "coordinator_is_worker", fn("coordinator_is_worker", &coordinator_is_worker), "bool");
    add_property(c, "coordinator_needs_to_run_agent_command_if_also_an_agent",
                 fn("coordinator_needs_to_run_agent_command_if_also_an_agent", &coordinator_needs_agent_command),
                 "bool");
    add_method(c, "wait_for_agents_to_join", fn("wait_for_agents_to_join", &wait_for_agents_to_join), "(self)");
    add_method(c, "run", fn("run", &run), "(self)",
               "Runs the job script of this executor and records its outcome; blocks until the job ends. Run in the "
               "main thread, it takes SIGINT and SIGTERM meanwhile as kill requests (the job ends as kill_job ends it "
               "and is recorded as killed), then hands the signal on to the executor's own handler.");
    add_method(c, "kill_job", fn("kill_job", &kill_job), "(self)",
               "Stops the running job (terminate, a grace period, then kill) and records it as killed.");
    add_method(c, "cleanup", fn("cleanup", &cleanup), "(self)",
               "Ends the coordinator's own worker after the job, unless terminate_on_completion is False.");
    c.finish();
}

}  // namespace kvt::cluster_run
