// OpenAPISpecHelper: tool descriptions of an app's API for agents. Its
// operations come with the API-tools work; until then each raises
// NotImplementedError naming itself.
#include "korvantacore/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

void define_openapi_spec_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "OpenAPISpecHelper");
    c.attr("__doc__", nb::str("Turns an app's OpenAPI document into tool descriptions for agents."));
    c.def_class(
        "generate_tools_meta_from_app_url",
        [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
            kit::raise(PyExc_NotImplementedError, "OpenAPISpecHelper.generate_tools_meta_from_app_url");
        },
        "cls"_a, "app_url"_a.none(), "api_token"_a.none() = nb::none(), "method"_a.none() = "post",
        "The tool descriptions of the app at that address, by tool name.");
    c.finish();
}

}  // namespace kvt::llm_tools
