#include "native/applet_uplink/applet_uplink.h"

namespace kvt::applet_uplink {

kit::Globals global;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "time", "requests"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "requests.structures", {"CaseInsensitiveDict"});
    kit::from_import(m, "typing", {"Dict", "Optional", "Tuple"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef", "OPResult"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.cluster_types", {"AppVersionInfo"});
}

}  // namespace

}  // namespace kvt::applet_uplink

KIT_MODULE(applet_uplink, m) {
    m.doc() = "The app host client: app-host addresses, app metadata, pings and app file uploads.";
    using namespace kvt::applet_uplink;
    global.bind(m);
    define_imports(m);
    kit::define_api_error_converter(m);  // ApiErrorConverter
    nb::object converter = m.attr("ApiErrorConverter");
    kit::types(converter, "get_response_err_details", {{"msg", "str"}, {"details", "str"}, {"return", "tuple[str, str]"}});
    kit::types(converter, "get_exception_op_result", {{"msg", "str"}, {"details", "str"}, {"return", "OPResult"}});
    define_url_info(m);                  // AppHostUrlInfo
    define_url_resolver(m);              // AppHostUrlResolver
    define_app_host_client(m);           // AppHostClient
}
