// Clean-up of a language model's answer into runnable code: Markdown fences,
// a language word in front, quotes and escape sequences around the code; for
// Python also the assignment to df and the numpy import.
#include "native/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

namespace {

// A fenced block: the info string runs to the end of the opening line, the
// content up to the next three backticks.
nb::object fence_pattern() {
    static PyObject *compiled = [] {
        nb::object re = LT_GLOBAL("re");
        return re.attr("compile")("```(?:[^\n]*)\n(.*?)```", re.attr("DOTALL")).release().ptr();
    }();
    return nb::borrow(compiled);
}

bool contains(nb::handle text, nb::handle part) {
    int r = PySequence_Contains(text.ptr(), part.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool starts_with(nb::handle text, nb::handle prefix) { return kit::truthy(text.attr("startswith")(prefix)); }

nb::object tail(nb::handle text, Py_ssize_t from) { return slice_of(text, from); }

void debug(const char *text) { log("AIAssistantHelper", "debug", nb::str(text)); }

nb::object remove_markdown_code_fences(nb::handle text) {
    kit::require_str(text, "text");
    return fence_pattern().attr("sub")(KIT_NAME("\\1"), text);
}

nb::object clean_code(nb::handle code_arg, nb::handle code_language) {
    kit::require_str(code_arg, "code");
    kit::require_str(code_language, "code_language");
    nb::object code = nb::borrow(code_arg);
    try {
        code = LT_GLOBAL("AIAssistantHelper").attr("_remove_markdown_code_fences")(code);
        nb::handle fence = KIT_NAME("```");
        if (contains(code, fence)) {
            debug("``` detected");
            Py_ssize_t start = nb::cast<Py_ssize_t>(code.attr("find")(fence));
            Py_ssize_t end = nb::cast<Py_ssize_t>(code.attr("rfind")(fence));
            if (end > start + 3) code = slice_of(code, start + 3, end);
        }
        if (kit::equals(code_language, KIT_NAME("python"))) {
            if (!contains(code, KIT_NAME(" = "))) {
                debug("no = found, adding");
                code = kit::concat({KIT_NAME("df = "), code});
            }
            if (contains(code, KIT_NAME("np."))) {
                debug("numpy detected");
                code = kit::concat({KIT_NAME("import numpy as np\n"), code});
            }
            if (starts_with(code.attr("lower")(), KIT_NAME("python"))) {
                debug("Starts with python");
                code = tail(code, 6);
            }
            if (starts_with(code.attr("lower")(), KIT_NAME("sql"))) {
                debug("Starts with sql");
                code = tail(code, 3);
            }
            code = code.attr("replace")(KIT_NAME("\""), KIT_NAME("'"));
        } else if (starts_with(code, KIT_NAME("sql"))) {
            code = tail(code, 3);
        }
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        kit::log_with_trace(LT_GLOBAL("AIAssistantHelper").attr("logger"), "error",
                            KIT_NAME("Could not clean AI generated code"), error);
    }
    return code;
}

nb::object basic_ai_assistant_clean(nb::handle code_arg, nb::handle is_sql) {
    kit::require_str(code_arg, "code");
    nb::object code = nb::borrow(code_arg);
    nb::handle quote = KIT_NAME("\"");
    if (starts_with(code, quote)) code = tail(code, 1);
    if (kit::truthy(code.attr("endswith")(quote))) code = slice_of(code, 0, PyUnicode_GET_LENGTH(code.ptr()) - 1);
    code = code.attr("replace")(KIT_NAME("\\n"), KIT_NAME("\n"));
    if (kit::truthy(is_sql)) code = code.attr("replace")(KIT_NAME("\\\""), quote);
    return code.attr("strip")();
}

}  // namespace

void add_cleaning(kit::ClassBuilder &c) {
    c.def_static("_remove_markdown_code_fences", &remove_markdown_code_fences, "text"_a.none(),
                 "Replaces every fenced code block of the text by its content.");
    c.def_static("_clean_code", &clean_code, "code"_a.none(), "code_language"_a.none(),
                 "Cleans a language model's answer into code of that language; never fails.");
    c.def_static("_basic_ai_assistant_clean", &basic_ai_assistant_clean, "code"_a.none(), "is_sql"_a.none() = true,
                 "Removes surrounding quotes and white space and resolves escaped line feeds (and quotes in SQL).");
}

}  // namespace kvt::llm_tools
