// Native formula plans (see plan.cpp): the columns a filter's query names,
// its back-quoted names by their stand-ins, and its columns of Decimals
// (objects or Arrow decimals) read once each, for the native comparisons
// with the numbers written in it (plan_compile.cpp).
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cmath>
#include <memory>
#include <type_traits>

namespace kvt::wrangle2 {

// The column a query's name stands for (a back-quoted one by its stand-in).
nb::object Compiler::query_name(nb::handle n) {
    nb::object id = n.attr("id");
    PyObject *quoted = quoted_ ? PyDict_GetItemWithError(quoted_.ptr(), id.ptr()) : nullptr;
    if (!quoted && PyErr_Occurred()) throw nb::python_error();
    return quoted ? nb::borrow(quoted) : id;
}

// The Decimals of a column a query's operand names (objects or Arrow
// decimals, whole or with places: their plain kind is Decimals), read once
// per column; null for any other operand.
std::shared_ptr<kit::DecimalColumn> Compiler::decimals_named(nb::handle n) {
    if (!is_type(n, "Name")) return nullptr;
    nb::object name = query_name(n);
    for (auto &[known, read] : decimals_)
        if (py_equal(known, name)) return read;
    auto read = std::make_shared<kit::DecimalColumn>();
    if (!kit::read_decimal_column(series_named(name), read.get())) read = nullptr;
    decimals_.emplace_back(name, read);
    return read;
}

// The Arrow decimal128 column a query's operand names, in place; null for any other operand.
std::shared_ptr<kit::ArrowDecimalView> Compiler::arrow_decimals_named(nb::handle n) {
    if (!is_type(n, "Name")) return nullptr;
    auto view = std::make_shared<kit::ArrowDecimalView>();
    nb::object name = query_name(n);
    if (!PyUnicode_CheckExact(name.ptr()) || !kit::contains(nb::getattr(df_, KIT_NAME("columns")), name) ||
        !kit::arrow_decimal128_view(series_named(name), view.get()))
        return nullptr;
    return view;
}

bool Compiler::py_equal(nb::handle a, nb::handle b) {
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

}  // namespace kvt::wrangle2
