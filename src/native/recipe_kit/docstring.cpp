// DocStringParser: splits a primary function's field-list documentation into
// its descriptions, parameter texts and returns text.
#include "native/recipe_kit/recipe_kit.h"

#include <cstdint>

namespace kvt::recipe_kit {

namespace {

// Null until define_docstring_parser runs. This global and the three patterns each hold a released
// reference that nothing here drops.
PyObject *g_parser_cls = nullptr;
// Compiled once, when the class is made.
PyObject *g_param_or_returns = nullptr;
PyObject *g_returns = nullptr;
PyObject *g_param = nullptr;

// The first line is stripped on its own, while the later ones lose only the indentation they
// share: "a\n    b\n      c" becomes "a\nb\n  c\n".
nb::object trim(nb::handle docstring) {
    kit::require_str(docstring, "docstring");
    // splitlines gives an empty list for empty text, and lines[0] below needs at least one line.
    if (PyUnicode_GET_LENGTH(docstring.ptr()) == 0) return nb::str("");
    nb::list lines = nb::borrow<nb::list>(docstring.attr("expandtabs")().attr("splitlines")());
    Py_ssize_t count = (Py_ssize_t)nb::len(lines);
    int64_t indent = INT64_MAX;
    for (Py_ssize_t i = 1; i < count; ++i) {
        nb::object line = lines[i];
        nb::object stripped = line.attr("lstrip")();
        int64_t rest = (int64_t)nb::len(stripped);
        // Blank lines don't count, or an empty line inside the text would pull the common
        // indentation down to 0.
        if (rest > 0) indent = std::min<int64_t>(indent, (int64_t)nb::len(line) - rest);
    }
    nb::list trimmed;
    trimmed.append(lines[0].attr("strip")());
    // INT64_MAX still standing means no later line has text, so those lines are dropped and only
    // the first remains.
    if (indent < INT64_MAX)
        for (Py_ssize_t i = 1; i < count; ++i)
            trimmed.append(substr(lines[i], std::min<int64_t>(indent, PY_SSIZE_T_MAX)).attr("rstrip")());
    auto empty = [&](Py_ssize_t i) { return PyUnicode_GET_LENGTH(PyList_GET_ITEM(trimmed.ptr(), i)) == 0; };
    Py_ssize_t end = (Py_ssize_t)nb::len(trimmed), start = 0;
    while (end > 0 && empty(end - 1)) --end;
    while (start < end && empty(start)) ++start;
    nb::list kept;
    for (Py_ssize_t i = start; i < end; ++i) kept.append(trimmed[i]);
    // Text with a newline anywhere gets a final one through this empty last piece: "one\n" stays
    // "one\n", while "one" gains nothing.
    if (PyUnicode_FindChar(docstring.ptr(), '\n', 0, PY_SSIZE_T_MAX, 1) >= 0) kept.append(nb::str(""));
    return nb::str("\n").attr("join")(kept);
}

// Unlike trim, this flattens relative indentation too and leaves no final newline: "  a\n    b "
// becomes "a\nb".
nb::object reindent(nb::handle string) {
    kit::require_str(string, "string");
    nb::list pieces;
    for (nb::handle piece : string.attr("strip")().attr("split")(KIT_NAME("\n"))) pieces.append(piece.attr("strip")());
    return nb::str("\n").attr("join")(pieces);
}

nb::object parse(nb::handle, nb::handle docstring) { return parse_docstring(docstring); }

}  // namespace

nb::handle docstring_parser_cls() { return g_parser_cls; }

nb::object parse_docstring(nb::handle docstring) {
    kit::require_str(docstring, "docstring", true);
    nb::str empty("");
    nb::list params;
    nb::dict result;
    result["short_description"] = empty;
    result["long_description"] = empty;
    // The dictionary refers to this same list, so entries appended further down show up in the
    // result.
    result["params"] = params;
    result["returns"] = empty;
    if (docstring.is_none() || PyUnicode_GET_LENGTH(docstring.ptr()) == 0) return result;

    nb::object text = trim(docstring.attr("lstrip")(KIT_NAME("\n")));
    // Splits at the first newline only, so the second line of a wrapped summary already belongs to
    // the long description.
    nb::list parts = nb::borrow<nb::list>(text.attr("split")(KIT_NAME("\n"), 1));
    result["short_description"] = parts[0];
    if (nb::len(parts) < 2) return result;

    nb::object long_desc = parts[1].attr("strip")();
    nb::object params_returns_desc;
    // Everything from the first marker on leaves the long description. With "Does x.\n\n:param a:
    // A." the match starts at 9, and the rstrip then leaves "Does x.".
    nb::object match = nb::handle(g_param_or_returns).attr("search")(long_desc);
    if (!match.is_none()) {
        Py_ssize_t long_desc_end = nb::cast<Py_ssize_t>(match.attr("start")());
        params_returns_desc = substr(long_desc, long_desc_end).attr("strip")();
        long_desc = substr(long_desc, 0, long_desc_end).attr("rstrip")();
    }
    result["long_description"] = long_desc;

    if (params_returns_desc.is_valid() && nb::len(params_returns_desc) > 0) {
        for (nb::handle m : nb::handle(g_param).attr("finditer")(params_returns_desc)) {
            nb::dict entry;
            entry["name"] = m.attr("group")(KIT_NAME("name"));
            // A text followed by another field on the next line keeps its newline through trim;
            // get_function_param_docs strips it when it hands the text out.
            entry["doc"] = trim(m.attr("group")(KIT_NAME("doc")));
            params.append(entry);
        }
        nb::object returns = nb::handle(g_returns).attr("search")(params_returns_desc);
        if (!returns.is_none()) result["returns"] = reindent(returns.attr("group")(KIT_NAME("doc")));
    }
    return result;
}

// Reads a dictionary shaped like the result of parse_docstring. The first entry with the name
// wins; a missing "params" key and an unknown name both give None.
nb::object get_function_param_docs(nb::handle docs_dict, nb::handle param_name) {
    kit::require_dict(docs_dict, "docs_dict");
    kit::require_str(param_name, "param_name");
    nb::handle key = KIT_NAME("params");
    int r = PyDict_Contains(docs_dict.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    if (!r) return nb::none();
    for (nb::handle entry : docs_dict[key]) {
        nb::str name = kit::str(entry[KIT_NAME("name")]);
        int eq = PyObject_RichCompareBool(name.ptr(), param_name.ptr(), Py_EQ);
        // The comparison gives -1 on error, which would count as a match if eq were tested first.
        if (eq < 0) throw nb::python_error();
        if (eq) return kit::str(entry[KIT_NAME("doc")]).attr("strip")();
    }
    return nb::none();
}

// Must run before parse_docstring gets non-empty text, since the pattern globals are null until
// then.
void define_docstring_parser(nb::module_ &m) {
    nb::object re = kit::import("re");
    nb::object dotall = re.attr("DOTALL");
    g_param_or_returns = re.attr("compile")(":(?:param|returns)").release().ptr();
    // With DOTALL the greedy group runs across newlines to the end of the text.
    g_returns = re.attr("compile")(":returns: (?P<doc>.*)", dotall).release().ptr();
    // The lazy text stops before the next field or at the end. The lookaheads consume nothing, so
    // the following ":param" is still there for finditer to match.
    g_param =
        re.attr("compile")(":param (?P<name>\\w+): (?P<doc>.*?)(?:(?=:param)|(?=:return)|(?=:raises)|\\Z)", dotall)
            .release()
            .ptr();

    kit::ClassBuilder c(m, "DocStringParser");
    c.doc("Parses the documentation text of snippet functions.");
    // The class shows the same pattern objects, but parsing reads the globals, so replacing these
    // attributes doesn't change it.
    c.attr("PARAM_OR_RETURNS_REGEX", g_param_or_returns);
    c.attr("RETURNS_REGEX", g_returns);
    c.attr("PARAM_REGEX", g_param);
    c.def_static("trim", &trim, "docstring"_a.none());
    c.def_static("reindent", &reindent, "string"_a.none());
    c.def_class("parse_docstring", &parse, "cls"_a, "docstring"_a.none());
    c.types("trim", {{"docstring", "str"}, {"return", "str"}});
    c.types("reindent", {{"string", "str"}, {"return", "str"}});
    c.types("parse_docstring", {{"docstring", "str | None"}, {"return", "dict"}});
    c.doc("trim", "`docstring` without its common indentation and its blank first and last lines.\n\n"
          "Raises TypeError for None.");
    c.doc("reindent", "`string` with every line stripped of surrounding white space.\n\n"
          "Raises TypeError for None.");
    c.doc("parse_docstring", "Splits a field-list documentation text into a dictionary with the short description,\n"
          "the long description, the parameter texts (\"params\") and the returns text.\n\n"
          "None or empty text gives the empty result.");
    g_parser_cls = c.finish().release().ptr();
}

}  // namespace kvt::recipe_kit
