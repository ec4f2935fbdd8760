#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

// `from <module> import <names>` into the module namespace.
void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    nb::object src = kit::import(module);
    for (const char *name : names) nb::setattr(m, name, src.attr(name));
}

}  // namespace

void define_imports(nb::module_ &m) {
    nb::setattr(m, "requests", kit::import("requests"));
    from_import(m, "requests", {"PreparedRequest"});
    for (const char *name : {"base64", "json"}) nb::setattr(m, name, kit::import(name));
    from_import(m, "datetime", {"datetime"});
    from_import(m, "typing", {"Dict", "List", "Optional", "Tuple", "Union"});
    from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    from_import(m, "korvantacore.cluster_types", {"K8sClusterDefinition", "K8sConfig"});
    from_import(m, "korvantacore.cluster_types",
                {"ExternalServiceType", "ExternalService", "WorkflowService", "ExperimentService",
                 "ObservabilityService", "SupersetService", "HarborService", "GiteaService"});
    from_import(m, "korvantacore.wire_base", {"ConnConfClassFactory"});
    from_import(m, "korvantacore.fleet_model",
                {"K8sRegion", "CloudNode", "NodeState", "CloudInstanceTypeDef", "K8sCloudNode", "CloudInstanceConfig",
                 "InstanceTemplate", "DefinedConnection", "AdditionalParams"});
    from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    from_import(m, "korvantacore.base_terms", {"OPResult", "OPResultErrorCode", "KVTConn", "CoreDef"});
    from_import(m, "korvantacore.grant_keeper", {"K8sTokenManager"});
}

}  // namespace kvt::plane_rest

KIT_MODULE(plane_rest, m) {
    m.doc() = "The console client: the HTTPS client of a region's console REST API and its response converters.";
    using namespace kvt::plane_rest;
    global.bind(m);
    define_imports(m);
    define_response_converter(m);  // K8sResponseConverter
    define_console_client(m);      // K8sConsoleClient
    define_client_factory(m);      // K8sConsoleClientFactory
}
