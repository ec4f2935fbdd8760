// A spreadsheet user's first slips in a formula, told in the package's words
// with what to write instead: a leading '=', ';' between arguments, '&' to
// join texts, a column named bare (as filters take it), a catalogue function
// in lower case. Each check runs only once the formula has failed to read (or,
// for '&', once it is read), so a formula that works never pays for them.
#include "native/wrangle/formulas.h"

namespace kvt::wrangle {

namespace {

nb::object re() { return kit::import("re"); }

// The formula's text with its quoted texts blanked, so that a ';' or '=' inside
// a text is not taken for the formula's own.
nb::object outside_quotes(nb::handle formula) {
    return re().attr("sub")(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')", "\"\"", formula);
}

[[noreturn]] void raise_with(PyObject *type, nb::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

// The catalogue's names (ROUND, CONCAT, ...).
nb::list catalogue_names() {
    nb::list names;
    for (nb::handle row : formula_function_cls().attr("arr_fn")) names.append(kit::str(row[1]));
    return names;
}

}  // namespace

void refuse_unreadable_formula(nb::handle formula) {
    if (!PyUnicode_Check(formula.ptr())) return;
    nb::object text = nb::borrow(formula).attr("strip")();
    nb::object bare = outside_quotes(text);
    if (kit::truthy(re().attr("match")(R"(=(?!=))", bare)))
        raise_with(PyExc_SyntaxError, nb::str("A formula is written without a leading '=': '{}'")
                                          .format(text.attr("removeprefix")("=").attr("strip")()));
    if (kit::truthy(bare.attr("__contains__")(";"))) {
        nb::object fixed = re().attr("sub")(R"(;\s*)", ", ", text);
        raise_with(PyExc_SyntaxError,
                   nb::str("A formula separates a function's arguments with ',', not ';': '{}'").format(fixed));
    }
}

void refuse_unknown_name(nb::python_error &e, nb::handle formula, nb::handle df) {
    if (!e.matches(PyExc_NameError)) throw e;
    nb::object said = nb::str(e.value());
    nb::object hit = re().attr("fullmatch")(R"(name '(.+)' is not available in formulas)", said);
    if (hit.is_none()) throw e;
    nb::object name = hit.attr("group")(1);
    // a catalogue function written in another case: round( for ROUND(
    nb::object upper = name.attr("upper")();
    nb::list names = catalogue_names();
    if (!kit::truthy(name.attr("__eq__")(upper)) && kit::truthy(names.attr("__contains__")(upper)) &&
        kit::truthy(re().attr("search")(nb::str(R"(\b{}\s*\()").format(re().attr("escape")(name)),
                                        outside_quotes(formula)))) {
        nb::object error = nb::handle(PyExc_NameError)(said + nb::str(". "));
        nb::list notes;
        notes.append(nb::str("Did you mean {}?").format(upper));
        nb::setattr(error, "__notes__", notes);
        PyErr_SetObject(PyExc_NameError, error.ptr());
        throw nb::python_error();
    }
    // a column named bare, as a filter names it
    if (nb::hasattr(df, "columns"))
        for (nb::handle label : df.attr("columns"))
            if (PyUnicode_Check(label.ptr()) && kit::truthy(nb::borrow(label).attr("__eq__")(name)))
                raise_with(PyExc_NameError, nb::str("{}; a formula reads a column as col[{}]").format(said, name));
    throw e;
}

void refuse_joined_texts(nb::handle tree, nb::handle df) {
    nb::object ast = kit::import("ast");
    auto texts = [&](nb::handle node) -> bool {
        if (kit::is_instance(node, ast.attr("Constant"))) return PyUnicode_Check(node.attr("value").ptr());
        if (!kit::is_instance(node, ast.attr("Subscript"))) return false;
        nb::object slice = node.attr("slice");
        if (!kit::is_instance(slice, ast.attr("Constant"))) return false;
        nb::object label = slice.attr("value");
        if (!nb::hasattr(df, "columns") || !kit::truthy(df.attr("columns").attr("__contains__")(label))) return false;
        nb::object column = df[label];
        if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) return false;
        nb::object dtype = column.attr("dtype");
        if (kit::is_instance(dtype, kit::import("pandas").attr("StringDtype"))) return true;
        if (!kit::text_is(nb::getattr(dtype, "kind", nb::none()), "O")) return false;
        // the values of a frame held in memory; a lazy frame's are not computed for this
        if (!kit::is_instance(df, kit::import("pandas").attr("DataFrame"))) return false;
        nb::object sample = column.attr("head")(1000);
        return kit::text_is(kit::import("pandas.api.types").attr("infer_dtype")(sample, "skipna"_a = true), "string");
    };
    for (nb::handle node : ast.attr("walk")(tree)) {
        if (!kit::is_instance(node, ast.attr("BinOp")) || !kit::is_instance(node.attr("op"), ast.attr("BitAnd")))
            continue;
        if (texts(node.attr("left")) || texts(node.attr("right")))
            raise_with(PyExc_TypeError, nb::str("The operator & joins truth values in formulas; to join texts write "
                                                "CONCAT(a, b), such as CONCAT(col[region], \"-x\")"));
    }
}

}  // namespace kvt::wrangle
