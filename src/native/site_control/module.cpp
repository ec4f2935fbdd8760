#include "native/site_control/site_control.h"

namespace kvt::site_control {

using kit::from_import;

// The worker, model host, app host, connection, workflow deployment and
// distributed-job modules (and the node registry) are not bound here: they
// load this module themselves, and only the worker and service operations of
// Region use them, through late_name() when those operations run.
void define_imports(nb::module_ &m) {
    for (const char *name : {"base64", "time", "json", "os", "copy"}) nb::setattr(m, name, kit::import(name));
    from_import(m, "datetime", {"datetime", "timezone"});
    from_import(m, "typing", {"Dict", "List", "Optional", "Tuple", "Union"});
    from_import(m, "urllib.parse", {"urlparse"});
    from_import(m, "korvantacore.cluster_types",
                {"K8sConfig", "ModelPrefix", "ModelDeployment", "K8sAuthToken", "AppPrefix", "AppDeploymentSetting",
                 "ModelMeta", "AppMeta", "AddOn"});
    from_import(m, "korvantacore.fleet_model",
                {"K8sCloudNode", "K8sRegion", "InstanceTemplate", "CloudInstanceConfig", "CloudInstanceTypeDef",
                 "AdditionalParams"});
    from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    from_import(m, "korvantacore.base_terms", {"CoreDef"});
    from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient", "K8sConsoleClientFactory"});
    from_import(m, "korvantacore.grant_keeper", {"JWTInfo"});
    from_import(m, "korvantacore.toolbox", {"JsonLoader", "KvtList", "PythonModuleNameValidator", "PasswordUtil"});
    from_import(m, "korvantacore.wire_base", {"WorkerConfig", "ConnConf"});
}

}  // namespace kvt::site_control

KIT_MODULE(site_control, m) {
    m.doc() = "Regions: logging in, region lists, workers, tasks and the deployment of models, apps and "
              "workflows (the `regions` and `auth` facades).";
    using namespace kvt::site_control;
    bind_globals(m);
    define_imports(m);
    define_region(m);   // Region
    define_regions(m);  // regions
    define_auth(m);     // auth
}
