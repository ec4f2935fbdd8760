// Native formula plans (see plan.cpp): a filter's query compiled where the
// plan gives the mask pandas' own evaluation of it gives, with columns of
// Decimals compared natively with the numbers written in it.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cmath>
#include <memory>
#include <type_traits>

namespace kvt::wrangle2 {

namespace {

// The comparison of b with a, as a with b reads it (5 < x: x > 5).
Op flipped(Op op) {
    switch (op) {
        case Op::lt: return Op::gt;
        case Op::le: return Op::ge;
        case Op::gt: return Op::lt;
        case Op::ge: return Op::le;
        default: return op;
    }
}

}  // namespace

// A query as pandas' own evaluation reads it, where the plan gives the same
// mask: comparisons of columns and numbers, joined by and, or and not over
// truth values only (pandas reads them as &, | and ~, which act bitwise on
// numbers).
Val Compiler::query_node(nb::handle n) {
    if (is_type(n, "Constant")) return constant(n.attr("value"));
    if (is_type(n, "Name")) return column_named(query_name(n));
    if (is_type(n, "Compare")) return query_compare(n);
    auto truth_value = [](const Val &v) {
        if (v.weak || v.type != T::b) refuse();
        return v;
    };
    if (is_type(n, "BoolOp")) {
        Op op = is_type(n.attr("op"), "And") ? Op::land : Op::lor;
        nb::object values = n.attr("values");
        Val r = truth_value(node(values[0]));
        for (size_t k = 1; k < nb::len(values); ++k) r = logical(op, r, truth_value(node(values[k])));
        return r;
    }
    if (is_type(n, "UnaryOp")) {
        nb::object op = n.attr("op");
        nb::object operand = n.attr("operand");
        if (is_type(op, "Not")) return lnot(truth_value(node(operand)));
        if (is_type(op, "USub") && is_type(operand, "Constant")) return negate(node(operand));
    }
    refuse();
}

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

// a < b < c of a query: (a < b) and (b < c), each pair element-wise; a
// column of Decimals beside a written number compared natively.
Val Compiler::query_compare(nb::handle n) {
    nb::object ops = n.attr("ops"), comparators = n.attr("comparators");
    size_t count = nb::len(ops);
    std::vector<nb::object> operands{n.attr("left")};
    for (size_t k = 0; k < count; ++k) operands.push_back(comparators[k]);
    // a text (s == 'a') is refused before a column is read
    for (const nb::object &operand : operands)
        if (is_type(operand, "Constant")) constant(operand.attr("value"));
    std::vector<std::shared_ptr<kit::DecimalColumn>> decimals(count + 1);
    std::vector<std::shared_ptr<kit::ArrowDecimalView>> arrow(count + 1);  // read in place, not as parts
    std::vector<Val> values(count + 1);
    for (size_t k = 0; k <= count; ++k)
        if (!(arrow[k] = arrow_decimals_named(operands[k])) && !(decimals[k] = decimals_named(operands[k])))
            values[k] = node(operands[k]);
    auto is_decimals = [&](size_t k) { return decimals[k] || arrow[k]; };
    Val r;
    for (size_t k = 0; k < count; ++k) {
        Val pair;
        if (is_decimals(k) || is_decimals(k + 1)) {
            size_t at = is_decimals(k) ? k : k + 1, other = at == k ? k + 1 : k;
            const Val &number = values[other];
            if ((is_decimals(k) && is_decimals(k + 1)) || !number.weak) refuse();
            Op op = at == k ? comparison_op(ops[k]) : flipped(comparison_op(ops[k]));
            pair = arrow[at] ? decimal_comparison(*arrow[at], op, number, operands[other])
                             : decimal_comparison(*decimals[at], op, number, operands[other]);
        } else {
            pair = comparison(ops[k], values[k], values[k + 1]);
        }
        r = k == 0 ? pair : logical(Op::land, r, pair);
    }
    return r;
}

// The decimal a float of the query (a constant, or a sign before one) is
// written as: the decimal of its text, as beside Decimals the user means it.
nb::object Compiler::written_decimal(nb::handle node) {
    nb::object decimal = kit::import("decimal").attr("Decimal");
    if (is_type(node, "UnaryOp")) {
        nb::object d = written_decimal(node.attr("operand"));
        return is_type(node.attr("op"), "USub") ? nb::object(d.attr("copy_negate")()) : d;
    }
    if (!source_ || !is_type(node, "Constant")) refuse();
    nb::object text = kit::import("ast").attr("get_source_segment")(source_, node);
    if (!PyUnicode_Check(text.ptr())) refuse();
    return decimal(text);
}

// The mask of Decimals `op` a number written in the query (`node`), as a
// column of the plan; `Decimals` parts of any column or an Arrow column in place.
template <class Decimals>
Val Compiler::decimal_comparison(const Decimals &decimals, Op op, const Val &number, nb::handle node) {
    if (!number.weak_int && !std::isfinite(number.f)) refuse();
    nb::object written = number.weak_int ? nb::object(nb::int_(number.i)) : written_decimal(node);
    const char *data = nullptr;
    nb::object mask;
    if constexpr (std::is_same_v<Decimals, kit::ArrowDecimalView>) mask = arrow_decimal_mask(decimals, op, written, &data);
    else mask = decimal_mask(decimals, op, written, &data);
    if (!mask.is_valid()) refuse();
    plan_.columns.push_back({mask, data, T::b});
    Instr in{Op::column, T::b};
    in.column = (int)plan_.columns.size() - 1;
    return emit(in);
}

}  // namespace kvt::wrangle2
