// korvantacore.dag_builder: loading imports what the operations use, then
// builds AirflowHelper (with the module's logger), DagFlowConverter,
// workflows_logger and the facade `workflows`, in that order.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    nb::setattr(m, "os", kit::import("os"));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.wire_base", {"WorkerConfig"});
    kit::from_import(m, "korvantacore.exceptions", {"TaskError"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.site_control", {"regions"});
    kit::from_import(m, "korvantacore.toolbox", {"TemplateHelper"});
    kit::from_import(m, "korvantacore.pod_control", {"Worker"});
}

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "AirflowHelper");
    c.attr("logger", DB_GLOBAL("get_logger")(DB_GLOBAL("Log").attr("AIRFLOW")));
    add_runner(c);
    add_run_params(c);
    add_file_readers(c);
    add_assembly(c);
    c.doc("Airflow support: runs DAG tasks on temporary workers, reads their worker\nsettings and builds DAG and task files from templates.");
    c.doc("run_airflow_task", "Runs the task of an Airflow task context on a temporary worker: the task's\nfile (<task_id>.sh, else <task_id>.py) in the DAG's folder. Keyword\narguments only (the Airflow context). Raises TaskError when the task fails.");
    c.doc("set_log_level", "Sets the level of the workflow logger (a level name or number).");
    c.doc("get_airflow_params", "The run parameters a DAG declares (Airflow Param objects by name), through\nwhich a run started from the Airflow UI passes worker settings. Needs Airflow.");
    c.types("set_log_level", {{"log_level", "str"}, {"return", "None"}});
    c.types("_read_cloud_worker_config_from_airflow_global", {{"return", "dict"}});
    c.types("_read_cloud_worker_config_from_file", {{"worker_config_json_path", "str"}, {"return", "dict | None"}});
    c.types("_generate_worker_config", {{"dag_folder", "str"},
                                        {"task_id", "str"},
                                        {"params", "dict | None"},
                                        {"runtime_env_variables", "dict | None"},
                                        {"return", "dict"}});
    c.finish();
}

}  // namespace

}  // namespace kvt::dag_builder

KIT_MODULE(dag_builder, m) {
    m.doc() = "Workflows: Airflow DAG and task files from templates, test runs of tasks and the Airflow-side "
              "task runner (the `workflows` facade).";
    using namespace kvt::dag_builder;
    g_names.bind(m);
    define_imports(m);
    define_helper(m);     // AirflowHelper
    define_converter(m);  // DagFlowConverter
    nb::setattr(m, "workflows_logger", DB_GLOBAL("get_logger")(DB_GLOBAL("Log").attr("AIRFLOW")));
    define_facade(m);  // workflows
}
