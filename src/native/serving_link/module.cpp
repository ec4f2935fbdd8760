#include "native/serving_link/serving_link.h"

namespace kvt::serving_link {

kit::Globals global;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "time", "requests"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "typing", {"Optional", "Tuple"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef", "OPResult"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.cluster_types", {"ModelVersionInfo"});
    kit::from_import(m, "korvantacore.wire_types", {"ModelAPIHeaderMeta", "ModelConfig"});
}

}  // namespace

}  // namespace kvt::serving_link

KIT_MODULE(serving_link, m) {
    m.doc() = "The model host client: model configuration, API header metadata and model file uploads.";
    using namespace kvt::serving_link;
    global.bind(m);
    define_imports(m);
    kit::define_api_error_converter(m);  // ApiErrorConverter
    nb::object converter = m.attr("ApiErrorConverter");
    kit::types(converter, "get_response_err_details", {{"msg", "str"}, {"details", "str"}, {"return", "tuple[str, str]"}});
    kit::types(converter, "get_exception_op_result", {{"msg", "str"}, {"details", "str"}, {"return", "OPResult"}});
    define_url_info(m);                  // ModelHostUrlInfo
    define_url_resolver(m);              // ModelHostUrlResolver
    define_model_host_client(m);         // ModelHostClient
}
