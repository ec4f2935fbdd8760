#include "native/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

kit::Globals global;

namespace {

void define_imports(nb::module_ &m) {
    kit::from_import(m, "abc", {"ABCMeta", "abstractmethod"});
    kit::from_import(m, "enum", {"Enum"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_terms", {"OPResult"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.fleet_model",
                     {"CloudRegion", "K8sRegion", "DefinedConnection", "ModelsConnection", "AppsConnection",
                      "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection"});
    kit::from_import(m, "korvantacore.fleet_node", {"cloud_manager_glbl"});
    kit::from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient"});
}

}  // namespace

}  // namespace kvt::saved_conn

KIT_MODULE(saved_conn, m) {
    m.doc() = "Defined connections from a region's console or from the settings file.";
    using namespace kvt::saved_conn;
    global.bind(m);
    define_imports(m);
    define_kinds(m);             // DefinedConnectionType
    define_store(m);             // DefinedConnectionLocalReaderWriter
    define_provider(m);          // DefinedConnectionProvider
    define_console_provider(m);  // K8sDefinedConnectionProvider, DefinedConnectionProviderFactory
    define_local_provider(m);    // LocalSavedDefinedConnectionProvider
}
