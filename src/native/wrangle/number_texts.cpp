// The columns of whole numbers a whole-column formula reads only to write
// their digits (TEXT of the column itself): the formula's frame hands them to TEXT
// as they are, whose native writer reads every int kind and its blanks,
// instead of first making each value one of the language's ints.
#include "native/wrangle/formulas.h"

#include "kit/columns.h"

namespace kvt::wrangle {

namespace {

// The label of df['label'], or an invalid object for any other node.
nb::object column_label(nb::handle node) {
    if (!is_node(node, "Subscript")) return {};
    nb::object value = nb::getattr(node, "value"), index = nb::getattr(node, "slice");
    if (!is_node(value, "Name") || !kit::text_is(nb::getattr(value, "id"), "df") || !is_node(index, "Constant"))
        return {};
    nb::object label = nb::getattr(index, "value");
    return PyUnicode_CheckExact(label.ptr()) ? label : nb::object();
}

// WrangleC2.kvt_text_fast(engine, rows, df['label']): the label, else invalid.
nb::object text_of_column(nb::handle node) {
    if (!is_node(node, "Call") || nb::len(nb::getattr(node, "keywords")) != 0) return {};
    nb::object func = nb::getattr(node, "func"), args = nb::getattr(node, "args");
    if (!is_node(func, "Attribute") || !kit::text_is(nb::getattr(func, "attr"), "kvt_text_fast") || nb::len(args) != 3)
        return {};
    nb::object owner = nb::getattr(func, "value");
    if (!is_node(owner, "Name") || !kit::text_is(nb::getattr(owner, "id"), "WrangleC2")) return {};
    return column_label(args[2]);
}

void count(nb::dict &counts, nb::handle label) {
    counts[label] = nb::int_(counts.contains(label) ? nb::cast<long>(counts[label]) + 1 : 1);
}

}  // namespace

nb::list labels_read_as_digits(nb::handle expression, nb::handle df) {
    nb::object ast = kit::import("ast");
    nb::dict reads, digits;
    for (nb::handle node : ast.attr("walk")(ast.attr("parse")(expression, "mode"_a = "eval"))) {
        if (nb::object label = column_label(node); label.is_valid()) count(reads, label);
        if (nb::object label = text_of_column(node); label.is_valid()) count(digits, label);
    }
    nb::list out;
    for (auto [label, n] : digits) {
        if (nb::cast<long>(n) != nb::cast<long>(reads[label])) continue;
        PyObject *col = PyObject_GetItem(df.ptr(), label.ptr());
        if (!col) {
            PyErr_Clear();
            continue;
        }
        if (kit::whole_number_kind(nb::steal(col))) out.append(label);
    }
    return out;
}

bool writes_digits(nb::handle expression) {
    for (const char *member : {"kvt_text_fast(", "kvt_str_fast("})
        if (text_find(expression, nb::str(member), 0) >= 0) return true;
    return false;
}

}  // namespace kvt::wrangle
