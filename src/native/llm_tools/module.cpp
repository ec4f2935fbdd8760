#include "native/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"json", "re", "time"}) nb::setattr(m, name, kit::import(name));
    nb::setattr(m, "requests", kit::import("requests"));
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.grant_keeper", {"JWTInfo"});
    kit::from_import(m, "korvantacore.site_control", {"Region", "regions"});
    kit::from_import(m, "korvantacore.cluster_types", {"AppMeta"});
    kit::from_import(m, "korvantacore.toolbox", {"PythonModuleNameValidator"});
    kit::from_import(m, "korvantacore.wire_base", {"APISpec", "APIExecutionTarget", "APIScope", "APIRiskProfile"});
}

}  // namespace

}  // namespace kvt::llm_tools

KIT_MODULE(llm_tools, m) {
    m.doc() = "The AI assistant: data-frame code or SQL from a user's request, its cache, and chat clients "
              "of language-model endpoints.";
    using namespace kvt::llm_tools;
    g_names.bind(m);
    define_imports(m);
    define_lang_chain_helper(m);    // LangChainHelper
    define_openai_helper(m);        // OpenAIHelper
    define_ai_assistant_helper(m);  // AIAssistantHelper
    define_ai_cache(m);             // AICache
    define_openapi_spec_helper(m);  // OpenAPISpecHelper
}
