// Formula and code steps: the function list of the catalogue, the code text
// of RUN_CODE steps, and the members of formula and code evaluation, which
// this build does not offer yet (they raise NotImplementedError).
#include "korvantacore/wrangle/wrangle.h"

#include <utility>

namespace kvt::wrangle {

namespace {

// Refills the existing list in place, so whoever already holds arr_f sees the new contents and a
// second call adds no duplicates. Rows are ordered by their element 1, and rows with equal keys
// keep their order in arr_fn.
void populate_arr_f(nb::handle self) {
    nb::object arr_f = nb::getattr(self, KIT_NAME("arr_f"));
    arr_f.attr("clear")();
    nb::object rows = module_attr("WrangleC2").attr("arr_fn");
    nb::object by_name = kit::import("operator").attr("itemgetter")(1);
    nb::object function = module_attr("KVTFunction");
    for (nb::handle row : kit::import("builtins").attr("sorted")(rows, "key"_a = by_name))
        arr_f.attr("append")(function(row));
}

// Takes the indentation of the first non-blank line off every line from that line on.
nb::object remove_indents(nb::handle code) {
    // With "  a\n    b" the indent is two spaces and the result is "a\n  b\n". Blank lines before
    // the first non-blank one are kept as they are.
    kit::require_str(code, "code");
    nb::object indent;
    nb::list out;
    for (nb::handle line : code.attr("splitlines")()) {
        if (!indent.is_valid()) {
            nb::object rest = line.attr("lstrip")();
            if (nb::len(rest) == 0) {
                out.append(line);
                continue;
            }
            size_t width = nb::len(line) - nb::len(rest);
            // A first non-blank line without indentation returns the code exactly as given, so
            // neither its line endings nor its final newline are touched.
            if (width == 0) return nb::borrow(code);
            // Keeps the actual white space, not just its width, so tabs and spaces are not
            // interchangeable on later lines.
            indent = line[nb::steal(PySlice_New(nullptr, nb::int_(width).ptr(), nullptr))];
        }
        // The count of 1 leaves deeper indentation standing: with a two-space indent, a line
        // indented by four keeps two.
        out.append(line.attr("replace")(indent, "", 1));
    }
    // Still unset when the code is empty or wholly blank; such code is returned unchanged.
    if (!indent.is_valid()) return nb::borrow(code);
    // Joining the split lines turns other line endings, such as \r\n, into \n, and the result
    // always ends in a newline.
    nb::object text = nb::str("\n").attr("join")(out);
    return text + nb::str("\n");
}

nb::object get_custom_code_block(nb::handle step) {
    // The step type is compared only while assertions are enabled; otherwise a step of any type
    // goes on to have its CODE_BLOCK read.
    if (kit::assertions_enabled()) {
        nb::object run_code = kit::import("korvantacore.steps").attr("StepType").attr("RUN_CODE");
        kit::check(py_eq(nb::getattr(step, KIT_NAME("step_type")), run_code));
    }
    nb::object encoded = nb::str(param(step, KVT_PARAM("CODE_BLOCK")));
    // CODE_BLOCK holds base64 of UTF-8 text. Wrong padding or bytes that are not UTF-8 raise a
    // Python error, both kinds being ValueError subclasses.
    nb::object code = kit::import("base64").attr("b64decode")(encoded).attr("decode")("utf-8");
    return wrangle_cls().attr("remove_indents")(code);
}

// The Python error must be set before the throw, because nb::python_error takes over the error
// that is currently set.
[[noreturn]] void not_available(const char *member) {
    PyErr_Format(PyExc_NotImplementedError, "WrangleC.%s: formula and code evaluation is not available in this build",
                 member);
    throw nb::python_error();
}

// A member this build lacks, with its parameters: one handle per argument annotation.
template <size_t... I, typename... Extra>
void unavailable(Members &m, const char *name, std::index_sequence<I...>, const Extra &...extra) {
    // Each index in the pack expands to one nb::handle, so three annotations give a function of
    // three parameters. The lambda keeps the name pointer and not a copy, so the name must outlive
    // the module, as a string literal does.
    add(m, name, [name](decltype((void)I, nb::handle())...) -> nb::object { not_available(name); }, extra...);
}

// Derives the parameter count from the annotations, so the two cannot drift apart.
template <typename... Extra>
void unavailable(Members &m, const char *name, const Extra &...extra) {
    unavailable(m, name, std::make_index_sequence<sizeof...(Extra)>(), extra...);
}

}  // namespace

// The first three members have real bodies. Those below exist with their full signatures, so
// looking them up and inspecting them works, and the NotImplementedError comes when they are
// called. A call whose arguments do not fit the signature gets a TypeError from the binding before
// that.
void add_formulas(Members &m) {
    add(m, "populate_arr_f", &populate_arr_f, "self"_a);
    add(m, "remove_indents", &remove_indents, "code"_a.none());
    add(m, "get_custom_code_block", &get_custom_code_block, "step"_a.none());

    unavailable(m, "_exec_code", "df"_a.none(), "code_block"_a.none(), "primary_function_name"_a.none());
    unavailable(m, "_step_run_code", "df"_a.none(), "step"_a.none());
    unavailable(m, "_get_custom_function_code", "custom_function"_a.none());
    unavailable(m, "_replace_function_names", "engine"_a.none(), "row_count"_a.none(), "formula_str"_a.none(),
                "use_fast"_a.none() = false);
    unavailable(m, "_has_fast_f", "f_name"_a.none());
    unavailable(m, "_replace_column_names_for_pandas", "formula_str"_a.none(), "use_fast"_a.none() = false,
                "remove_col_names"_a.none() = false);
    unavailable(m, "_find_f", "f_name"_a.none());
    unavailable(m, "_all_f_has_fast", "formula_str"_a.none());
    unavailable(m, "_convert_to_pandas_function", "engine"_a.none(), "row_count"_a.none(), "formula_str"_a.none(),
                "use_fast"_a.none() = false);
    unavailable(m, "_validate_eval", "formula"_a.none());
    unavailable(m, "instant_eval", "formula_statement"_a.none(), "df"_a.none(), "row_no"_a.none());
    unavailable(m, "_get_lambda_compiled", "eval_statement"_a.none());
    unavailable(m, "_step_run_formula", "df"_a.none(), "step"_a.none());
    unavailable(m, "_get_python_safe_name", "statement"_a.none());
    unavailable(m, "_get_spark_final_formula_name", "new_column_name"_a.none());
    unavailable(m, "_get_spark_eval", "formula_str"_a.none());
    unavailable(m, "_get_formula_col_args", "formula_str"_a.none());
    unavailable(m, "get_duplicate_snippets", "steps_list"_a.none());
}

}  // namespace kvt::wrangle
