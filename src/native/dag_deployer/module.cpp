#include "native/dag_deployer/dag_deployer.h"

namespace kvt::dag_deployer {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "shutil", "uuid", "tempfile"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "korvantacore", {"GitConfig"});
    kit::from_import(m, "korvantacore.cluster_types", {"K8sConfig"});
    kit::from_import(m, "korvantacore.fleet_model", {"K8sRegion"});
    kit::from_import(m, "korvantacore.repo_kit", {"GitHelper"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_terms", {"OPResult"});
    kit::from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient"});
    kit::from_import(m, "korvantacore.toolbox", {"OSHelper"});
}

}  // namespace

}  // namespace kvt::dag_deployer

KIT_MODULE(dag_deployer, m) {
    m.doc() = "Workflow deployment: syncing a workflow's files into the workflow service's git repository.";
    using namespace kvt::dag_deployer;
    g_names.bind(m);
    define_imports(m);
    define_manager(m);  // WorkflowDeployMgr
    define_factory(m);  // WorkflowDeployMgrFactory
}
