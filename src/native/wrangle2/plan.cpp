// Native evaluation plans of whole-column formulas.
//
// A converted formula (column references, numbers, operators and the
// vectorised forms of WrangleC2) over float64, int64 and bool columns of a
// pandas frame is compiled into a list of instructions, each one element-wise
// loop over a block of rows. The blocks are small enough to stay in cache, so
// no temporary is ever as long as the frame, and the result is written once
// into the output array.
//
// The plan gives what the vectorised forms give: numpy's type rules (a
// number written in the formula adapts to the column's type), numpy's own
// float64 loops for exp, log, sin and the like (the same function on the same
// values, so the same bits), and the bit-exact kernels of kernels.h for the
// rest. Anything else the compiler refuses and the caller takes the
// interpreter's path. A floating-point flag raised while running (an invalid
// operation, division by zero, overflow, underflow) drops the result too: the
// interpreter's path then gives its own warnings and values.
//
// Threading: compiling and the set-up run with the GIL held; the loops run with
// the GIL released, on one thread or on a pool of native threads that only
// read the column buffers and write disjoint slices of the output.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cstring>
#include <string>
#include <vector>

namespace kvt::wrangle2 {

namespace {

// TRIM, UPPER, LOWER and PROPER around one another over one column (`body`:
// the formula's syntax tree): the chain's column in one pass over the texts;
// an invalid object otherwise.
nb::object run_text_chain(nb::handle body, nb::handle df) {
    nb::object node = nb::borrow(body);
    std::vector<TextStep> steps;
    static const std::pair<const char *, TextStep> members[] = {{"kvt_trim_fast", TextStep::strip},
                                                                {"kvt_upper_fast", TextStep::upper},
                                                                {"kvt_lower_fast", TextStep::lower},
                                                                {"kvt_proper_fast", TextStep::capitalize}};
    while (is_type(node, "Call")) {
        nb::object func = node.attr("func"), args = node.attr("args");
        if (!is_type(func, "Attribute") || nb::len(args) != 3 || nb::len(nb::object(node.attr("keywords"))) != 0)
            return {};
        nb::object owner = func.attr("value");
        if (!is_type(owner, "Name") || !kit::text_is(owner.attr("id"), "WrangleC2")) return {};
        bool known = false;
        for (const auto &[member, step] : members)
            if (kit::text_is(func.attr("attr"), member)) {
                steps.insert(steps.begin(), step);
                known = true;
            }
        if (!known) return {};
        node = args[2];
    }
    if (steps.empty() || !is_type(node, "Subscript")) return {};
    nb::object value = node.attr("value"), index = node.attr("slice");
    if (!is_type(value, "Name") || !kit::text_is(value.attr("id"), "df") || !is_type(index, "Constant")) return {};
    PyObject *col = PyObject_GetItem(df.ptr(), nb::object(index.attr("value")).ptr());
    if (!col) {
        drop_exception();
        return {};
    }
    return text_chain(nb::steal(col), steps);
}

// The formula's result column when a plan covers it, else None.
nb::object formula_plan(nb::handle expression, nb::handle df) {
    size_t rows = frame_rows(df);
    if (rows == 0) return nb::none();
    // (one tree for both: the compiler only reads it)
    nb::object body = kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    nb::object text = run_text_chain(body, df);
    if (text.is_valid()) return text;
    return compile_and_run(expression, df, rows, false, false, nb::handle(), false, false, body);
}

// The row form of a formula over a frame of float64 and int64 columns (so its
// value matrix, whose rows the formula reads, is float64), or of these and
// bool columns (a matrix of objects, whose float64 values the formula may
// read): the column the row-wise evaluation gives, else None.
nb::object formula_row_plan(nb::handle expression, nb::handle df) {
    size_t rows = frame_rows(df);
    if (rows == 0) return nb::none();
    nb::object pd = kit::import("pandas");
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    if (columns.type().ptr() != pd.attr("Index").ptr() || !kit::truthy(nb::getattr(columns, KIT_NAME("is_unique"))))
        return nb::none();
    bool any_float = false, any_bool = false;
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle dtype : nb::getattr(df, KIT_NAME("dtypes"))) {
        if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np_dtype.ptr())) return nb::none();
        nb::object code = nb::getattr(dtype, KIT_NAME("str"));
        if (kit::text_is(code, "<f8"))
            any_float = true;
        else if (kit::text_is(code, "|b1"))
            any_bool = true;
        else if (!kit::text_is(code, "<i8"))
            return nb::none();
    }
    if (!any_float) return nb::none();
    return compile_and_run(expression, df, rows, true, false, nb::handle(), any_bool);
}

bool has_text(nb::handle text, const char *part) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), nb::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

// A query whose back-quoted names (`First Name`) are replaced by names that
// stand in for them, recorded in `quoted`; an invalid object when the query
// also holds quoted texts (a back quote may be part of one) or a stand-in.
nb::object unquote_names(nb::handle query, nb::dict &quoted) {
    constexpr const char *kStandIn = "_kvt_quoted_";
    if (!has_text(query, "`")) return nb::borrow(query);
    if (has_text(query, "'") || has_text(query, "\"") || has_text(query, kStandIn)) return {};
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(query.ptr(), &size);
    if (!s) throw nb::python_error();
    std::string out;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (s[i] != '`') {
            out.push_back(s[i]);
            continue;
        }
        const char *end = (const char *)std::memchr(s + i + 1, '`', (size_t)(size - i - 1));
        if (!end || end == s + i + 1) return {};
        std::string stand_in = kStandIn + std::to_string(nb::len(quoted));
        quoted[nb::str(stand_in.c_str())] = nb::str(s + i + 1, (size_t)(end - s - i - 1));
        out += stand_in;
        i = end - s;
    }
    return nb::str(out.data(), out.size());
}

// The row mask of a filter's query over a pandas frame, as pandas' own
// evaluation of the query gives it, when a plan covers the query; else None.
// Queries with text that pandas reads otherwise than the language does
// (& | ~ for and, or, not; local variables) are left to pandas. `plain`: the
// columns named are read in their plain kind, as the frame's plain view
// (kit::plain_frame) holds them.
nb::object query_mask(nb::handle query, nb::handle df, bool plain, nb::handle seen) {
    size_t rows = frame_rows(df);
    if (rows == 0 || !PyUnicode_Check(query.ptr())) return nb::none();
    for (const char *mark : {"&", "|", "~", "@"})
        if (has_text(query, mark)) return nb::none();
    nb::dict quoted;
    nb::object text = unquote_names(query, quoted);
    if (!text.is_valid()) return nb::none();
    try {
        // (one tree for both plans: the compilers only read it)
        nb::object body = kit::import("ast").attr("parse")(text, "<formula>", "eval").attr("body");
        // the columns named, looked up once for both (and for the caller's other readings)
        nb::object columns = PyDict_CheckExact(seen.ptr()) ? nb::borrow(seen) : nb::object(nb::dict());
        nb::object mask = compile_and_run(text, df, rows, false, true, quoted, false, plain, body, columns);
        // integers read exactly beside a blank (their plain reading is no numpy kind)
        if (mask.is_none() && plain) mask = query_int_plan(text, df, quoted, rows, body, columns);
        return mask;
    } catch (nb::python_error &e) {  // not the language's syntax: pandas answers it
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
}

}  // namespace

void define_formula_plan(nb::module_ &m) {
    m.def("_formula_plan", &formula_plan, "expression"_a, "df"_a.none(),
          "The column a converted whole-column formula gives over a pandas frame, computed by a native plan; None "
          "when no plan covers it.");
    m.def("_formula_int_plan", &formula_int_plan, "expression"_a, "df"_a.none(), "compute"_a = true,
          "The Int64 column a converted whole-column formula of whole-number arithmetic gives over integer columns "
          "with blanks, computed natively in int64; False when its result leaves int64 or a divisor is zero (or "
          "compute is false); None when the formula is no such arithmetic.");
    m.def("_formula_row_plan", &formula_row_plan, "expression"_a, "df"_a.none(),
          "The column the row form of a formula gives over a pandas frame of float64 and int64 columns, computed by a "
          "native plan; None when no plan covers it.");
    m.def("_query_mask", &query_mask, "query"_a, "df"_a.none(), "plain"_a = false, "seen"_a.none() = nb::none(),
          "The row mask of a filter's query over a pandas frame, computed by a native plan; None when no plan covers "
          "it. With plain, each column named is read in its plain kind first. seen: a dict of the frame's columns "
          "by label already read (their plain readings by (label, 'plain')), which the plan reads them from and adds "
          "those it reads to.");
    m.def("_read_decimals_from_texts", &kit::read_decimals_from_texts, "on"_a,
          "Tests: read every Decimal from its text (on), as where the decimal module's objects are not read in place; "
          "whether they were read in place.");
    m.def("_formula_threads", &kit::data_threads, "The threads a native formula plan may use.");
}


}  // namespace kvt::wrangle2
