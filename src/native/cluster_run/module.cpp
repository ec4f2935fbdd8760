#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

kit::Globals g_names;

void define_imports(nb::module_ &m) {
    for (const char *name : {"json", "os", "subprocess"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "abc", {"ABC"});
    kit::from_import(m, "datetime", {"datetime"});
    nb::setattr(m, "time", kit::import("time"));
    kit::from_import(m, "threading", {"Thread"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log", "LogManager"});
    kit::from_import(m, "korvantacore.wire_base",
                     {"DistJobType", "DistJobExecutorState", "DistJobConfig", "DistJobExecutor", "ConnConf"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.toolbox", {"VirtualEnvHelper", "Stats"});
}

// The fixed values of distributed jobs; every reader looks them up on the
// class when it runs.
void define_defaults(nb::module_ &m) {
    kit::ClassBuilder c(m, "DistJobDefaults");
    c.attr("JOB_RUN_DIR", nb::str("run"));
    c.attr("JOB_CONF_FILE_NAME", nb::str("kvt_cluster_run.json"));
    c.attr("EXECUTOR_LOGS_DIR", nb::str("logs"));
    c.attr("HOME_DIR_ERROR_FILE", nb::str("distributed_job_error.log"));
    c.attr("EXECUTOR_STATE_FILE_PREFIX", nb::str("rank_"));
    c.attr("KILL_JOB_GRACE_SEC", nb::int_(2));
    c.attr("job_start_timeout_seconds", nb::int_(600));
    c.attr("retries", nb::int_(3));
    c.attr("retries_for_interactive", nb::int_(10));
    c.attr("sleep_between_retries", nb::int_(1));
    c.attr("sleep_between_retries_for_interactive", nb::int_(5));
    c.attr("log_in_run_dir", nb::bool_(true));
    c.attr("measure_utilization_interval", nb::int_(3));
    c.attr("SPARK_WEB_UI_PORT", nb::int_(4040));
    c.attr("DASK_WEB_UI_PORT", nb::int_(8787));
    c.attr("RAY_DASHBOARD_PORT", nb::int_(8265));
    c.attr("RAY_CLIENT_SERVER_PORT", nb::int_(10001));
    c.finish();
}

}  // namespace kvt::cluster_run

KIT_MODULE(cluster_run, m) {
    m.doc() = "Distributed jobs: the job runtime, the adaptors of each job kind, monitoring and the "
              "`distributed` facade.";
    using namespace kvt::cluster_run;
    g_names.bind(m);
    define_imports(m);
    define_defaults(m);  // DistJobDefaults
    define_adaptor(m);   // DistJobAdaptor
    define_kinds(m);     // the job kind adaptors, DistJobHelper, distributed
}
