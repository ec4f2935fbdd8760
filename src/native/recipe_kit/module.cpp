/*
 * Fills the extension module: names imported from korvantacore become module attributes first,
 * then the parameter, metadata, docstring and helper classes are defined.
 */
#include "native/recipe_kit/recipe_kit.h"

KIT_MODULE(recipe_kit, m) {
    m.doc() = "Snippets: discovery of snippet files, analysis of their functions and parameters, and "
              "parameter metadata.";
    using namespace kvt::recipe_kit;
    // Kept as module globals, where module_attr looks names up at each call.
    m.attr("get_logger") = kit::import_attr("korvantacore.trace_hub", "get_logger");
    m.attr("Log") = kit::import_attr("korvantacore.trace_hub", "Log");
    m.attr("KVTEng") = kit::import_attr("korvantacore.base_terms", "KVTEng");
    m.attr("SnippetParamJS") = kit::import_attr("korvantacore.wire_types", "SnippetParamJS");
    m.attr("SnippetMetaJS") = kit::import_attr("korvantacore.wire_types", "SnippetMetaJS");
    define_snippet_param(m);
    define_snippet_meta(m);
    define_docstring_parser(m);
    define_snippet_helper(m);
}
