// Helpers shared by the formula and code units: text operations on Python
// strings (positions count code points, as the language's own do) and the
// class of the formula functions.
#pragma once

#include "native/wrangle/wrangle.h"

#include <functional>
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

// The slips of a spreadsheet user in a formula, each told with what to write
// instead (formula_slips.cpp):
// a formula that did not read as one (a leading '=', ';' between arguments);
// raises where one shows, else returns;
void refuse_unreadable_formula(nb::handle formula);
// a name the formula check refused (e, a NameError): a column named bare, a
// catalogue function in lower case; rethrows e where neither shows;
[[noreturn]] void refuse_unknown_name(nb::python_error &e, nb::handle formula, nb::handle df);
// '&' beside a text (tree: the checked expression's tree, df: its frame).
void refuse_joined_texts(nb::handle tree, nb::handle df);

// The labels of the columns of `df` of an int kind (kit::whole_number_kind)
// that a whole-column formula (its pandas expression) reads only as
// TEXT(col[label]) (number_texts.cpp).
nb::list labels_read_as_digits(nb::handle expression, nb::handle df);
// Whether it calls TEXT or STR, which no native plan computes.
bool writes_digits(nb::handle expression);

// The decimal a number of the formula (a constant, or a sign before one)
// writes; an invalid object for any other node.
using NumberOfFormula = std::function<nb::object(nb::handle)>;
// A whole-column formula (its pandas expression) of + - *, signs, ABS,
// NEGATIVE and ROUND to places over
// the frame's Arrow decimal columns among `columns` (the columns the formula
// reads, as looked up: None where the frame has none) and numbers of the
// formula, as an Arrow decimal column on the frame's index
// (arrow_decimal_arith.cpp); an invalid object for any other formula.
nb::object arrow_decimal_formula(nb::handle df, nb::handle columns, nb::handle expression,
                                 const NumberOfFormula &number);

}  // namespace kvt::wrangle
