// Snippets: snippet files, their analysis without running them, their
// discovery by folder, their parameter metadata and their call arguments.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::recipe_kit {

// Classes made at loading, for the units that build or read their records.
nb::handle snippet_param_cls();
nb::handle snippet_meta_cls();
nb::handle snippet_helper_cls();
nb::handle docstring_parser_cls();

// SnippetParamTypes.values(): a new list of the built-in type names.
nb::list param_type_values();

// A name of the module's globals, looked up at each call.
nb::object module_attr(const char *name);

// text[start:end] (end may be PY_SSIZE_T_MAX) and text.endswith(suffix), on str objects.
nb::object substr(nb::handle text, Py_ssize_t start, Py_ssize_t end = PY_SSIZE_T_MAX);
bool ends_with(nb::handle text, nb::handle suffix);

// DocStringParser.parse_docstring and SnippetHelper.get_function_param_docs.
nb::object parse_docstring(nb::handle docstring);
nb::object get_function_param_docs(nb::handle docs_dict, nb::handle param_name);

// SnippetHelper's operations, unit by unit.
nb::object get_snippet_meta(nb::handle snippet_path, nb::handle code_block, nb::handle system_snippet,
                            nb::handle category);

void define_snippet_param(nb::module_ &m);
void define_snippet_meta(nb::module_ &m);
void define_docstring_parser(nb::module_ &m);

// Adds each unit's operations to SnippetHelper, in the class's order.
void add_param_docs(kit::ClassBuilder &c);
void add_analysis(kit::ClassBuilder &c);
void add_discovery(kit::ClassBuilder &c);
void add_call_arguments(kit::ClassBuilder &c);
void define_snippet_helper(nb::module_ &m);

}  // namespace kvt::recipe_kit
