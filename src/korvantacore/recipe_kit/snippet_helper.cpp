// SnippetHelper: the snippet subsystem's class of class-level operations.
#include "korvantacore/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

// Null until define_snippet_helper has run. It then holds an owned reference as a raw pointer, so
// no static destructor touches the class after the interpreter has shut down.
PyObject *g_helper_cls = nullptr;

}  // namespace

// Hands out a borrowed handle, which is null before define_snippet_helper has run.
nb::handle snippet_helper_cls() { return g_helper_cls; }

void add_param_docs(kit::ClassBuilder &c) {
    c.def_class(
        "get_function_param_docs",
        [](nb::handle, nb::handle docs_dict, nb::handle param_name) {
            return get_function_param_docs(docs_dict, param_name);
        },
        "cls"_a, "docs_dict"_a.none(), "param_name"_a.none());
}

// The module must already carry Log and get_logger, since both are read from it here to build the
// class's logger.
void define_snippet_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "SnippetHelper");
    c.doc("Discovery and analysis of snippet files.");
    nb::object log = m.attr("Log");
    c.attr("logger", m.attr("get_logger")(log.attr("CORE")));
    add_param_docs(c);
    add_analysis(c);
    add_discovery(c);
    add_call_arguments(c);
    g_helper_cls = c.finish().release().ptr();
}

}  // namespace kvt::recipe_kit
