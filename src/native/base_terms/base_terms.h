// Core definitions: one define_* per class (or close family), called in
// loading order by module.cpp.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::base_terms {

// module.cpp: the module-level imports (os, sys, traceback, Enum, Path, List, Optional, Union).
void define_imports(nb::module_ &m);

// constants.cpp
void define_core_def(nb::module_ &m);
void define_docs_page_url(nb::module_ &m);

// errors.cpp
void define_err(nb::module_ &m);

// types.cpp
void define_core_type(nb::module_ &m);
void define_engines(nb::module_ &m);
void define_file_type(nb::module_ &m);

// formulas.cpp
void define_function(nb::module_ &m);

// connections.cpp
void define_connections(nb::module_ &m);
void define_connection_names(nb::module_ &m);
void define_connection_icons(nb::module_ &m);

// results.cpp
void define_results(nb::module_ &m);

// addresses.cpp
void define_addresses(nb::module_ &m);

// restore.cpp
void define_deserializer(nb::module_ &m);

// models.cpp
void define_model_type(nb::module_ &m);
void define_model_algorithm(nb::module_ &m);

// Shared helpers (util.cpp).

// A text as it is, anything else in its text form (format(obj, "")), as an
// f-string inserts it.
nb::object text_of(nb::handle h);

// print(*items, file=<the stream>), the stream looked up in sys at the call.
enum class Stream { out, err };
void print_to(Stream stream, std::initializer_list<nb::handle> items);

// a == b through the interpreter (a's __eq__ first).
bool py_eq(nb::handle a, nb::handle b);


// Python's hasattr: only AttributeError counts as "absent".
bool has_attr(nb::handle obj, nb::handle name);

// The text enumerations' text form: the member's own text upper-cased.
nb::object upper_text(nb::handle self);

}  // namespace kvt::base_terms
