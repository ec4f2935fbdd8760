// korvantacore.dag_builder: loading imports what the operations use, then
// builds AirflowHelper (with the module's logger), DagFlowConverter,
// workflows_logger and the facade `workflows`, in that order.
#include "korvantacore/dag_builder/dag_builder.h"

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
    c.finish();
}

}  // namespace

}  // namespace kvt::dag_builder

KIT_MODULE(dag_builder, m) {
    using namespace kvt::dag_builder;
    g_names.bind(m);
    define_imports(m);
    define_helper(m);     // AirflowHelper
    define_converter(m);  // DagFlowConverter
    nb::setattr(m, "workflows_logger", DB_GLOBAL("get_logger")(DB_GLOBAL("Log").attr("AIRFLOW")));
    define_facade(m);  // workflows
}
