// Helpers shared by the formula and code units: text operations on Python
// strings (positions count code points, as the language's own do) and the
// class of the formula functions.
#pragma once

#include "native/wrangle/wrangle.h"

#include <initializer_list>

namespace kvt::wrangle {

// text.find(sub, start): -1 when absent.
Py_ssize_t text_find(nb::handle text, nb::handle sub, Py_ssize_t start);
// text[start:end]
nb::object text_slice(nb::handle text, Py_ssize_t start, Py_ssize_t end);
// "".join(parts); every part must be a str.
nb::object text_concat(std::initializer_list<nb::handle> parts);
// text.replace(old, with)
nb::object text_replace(nb::handle text, nb::handle old, nb::handle with);

// WrangleC2, as the module binds it at the call.
nb::object formula_function_cls();

}  // namespace kvt::wrangle
