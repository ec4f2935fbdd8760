// The formula language's text side: the engine's function list, the lookups
// that choose whole-column or row-by-row evaluation, the rewriting of column
// references and catalogue calls, the validation of a formula, and the
// texts of a formula for the Spark engine.
#include "native/wrangle/formulas.h"

namespace kvt::wrangle {

// ---------------------------------------------------------------- text helpers

Py_ssize_t text_find(nb::handle text, nb::handle sub, Py_ssize_t start) {
    Py_ssize_t r = PyUnicode_Find(text.ptr(), sub.ptr(), start, PY_SSIZE_T_MAX, 1);
    if (r == -2) throw nb::python_error();
    return r;
}

nb::object text_slice(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *r = PyUnicode_Substring(text.ptr(), start, end);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object text_concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::steal(PyUnicode_New(0, 0));
    for (nb::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    return out;
}

nb::object text_replace(nb::handle text, nb::handle old, nb::handle with) {
    PyObject *r = PyUnicode_Replace(text.ptr(), old.ptr(), with.ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object formula_function_cls() { return module_attr("WrangleC2"); }

namespace {

// ---------------------------------------------------------------- lookups

nb::object find_f(nb::handle f_name) {
    kit::require_str(f_name, "f_name");
    nb::object function = module_attr("KVTFunction");
    for (nb::handle row : formula_function_cls().attr("arr_fn")) {
        nb::object descriptor = function(row);
        if (py_eq(nb::getattr(descriptor, KIT_NAME("name")), f_name)) return descriptor;
    }
    return nb::none();
}

// "kvt_" + NAME with dots turned into underscores, lower-cased.
nb::object method_name(nb::handle name) {
    nb::object under = text_replace(name, KIT_NAME("."), KIT_NAME("_"));
    return text_concat({KIT_NAME("kvt_"), under.attr("lower")()});
}

bool has_fast_f(nb::handle f_name) {
    kit::require_str(f_name, "f_name");
    nb::object wanted = text_concat({method_name(f_name), KIT_NAME("_fast")});
    // the names dir() lists for a class: those of its own namespace and its bases'
    for (nb::handle klass : nb::getattr(formula_function_cls(), KIT_NAME("__mro__"))) {
        int r = PySequence_Contains(nb::getattr(klass, KIT_NAME("__dict__")).ptr(), wanted.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

nb::object call_sites(nb::handle formula) {
    nb::object pattern = nb::getattr(wrangle_cls(), KIT_NAME("FORMULA_REGEX"));
    return kit::import("re").attr("findall")(pattern, formula);
}

// The NAME of a call site: its text without "(".
nb::object site_name(nb::handle site) { return text_replace(site, KIT_NAME("("), KIT_NAME("")); }

bool all_f_has_fast(nb::handle formula_str) {
    kit::require_str(formula_str, "formula_str");
    nb::handle cls = wrangle_cls();
    for (nb::handle site : call_sites(formula_str)) {
        nb::object descriptor = cls.attr("_find_f")(site_name(site));
        if (descriptor.is_none()) continue;
        if (!kit::truthy(cls.attr("_has_fast_f")(nb::getattr(descriptor, KIT_NAME("name"))))) return false;
    }
    return true;
}

nb::object get_python_safe_name(nb::handle statement) {
    kit::require_str(statement, "statement");
    return kit::import("re").attr("sub")("[^0-9a-zA-Z]+", "_", statement);
}

// ---------------------------------------------------------------- rewriting

// The text form of an engine: a text as it is, anything else formatted.
nb::object engine_text(nb::handle engine) {
    if (PyUnicode_Check(engine.ptr())) return nb::borrow(engine);
    PyObject *r = PyObject_Format(engine.ptr(), KIT_NAME("").ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// NameError "Unknown function NAME. "; when catalogue names are close, a note
// of the error names them ("Did you mean ROUND, AROUND?"), shown after the
// message wherever the error is printed.
[[noreturn]] void unknown_function(nb::handle name, nb::handle rows) {
    nb::object message = text_concat({KIT_NAME("Unknown function "), name, KIT_NAME(". ")});
    nb::object error = nb::handle(PyExc_NameError)(message);
    nb::list names;
    for (nb::handle row : rows) names.append(kit::str(row[1]));
    nb::object near = kit::import("difflib").attr("get_close_matches")(name, names, 3, 0.6);
    if (nb::len(near) > 0) {
        nb::list notes;
        notes.append(text_concat({KIT_NAME("Did you mean "), nb::str(", ").attr("join")(near), KIT_NAME("?")}));
        nb::setattr(error, "__notes__", notes);
    }
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw nb::python_error();
}

// Each call site is replaced where the pattern found it, and only there: a
// NAME that ends another one (DAY in TODAY, T in TEXT) is not rewritten inside
// it. Every NAME is looked up first, the first unknown one is reported.
nb::object replace_function_names(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                  nb::handle use_fast) {
    kit::require_int(row_count, "row_count");
    kit::require_str(formula_str, "formula_str");
    bool fast = kit::truthy(use_fast);
    nb::object rows = formula_function_cls().attr("arr_fn");
    nb::object pattern = nb::getattr(wrangle_cls(), KIT_NAME("FORMULA_REGEX"));
    nb::list sites;
    for (nb::handle match : kit::import("re").attr("finditer")(pattern, formula_str)) {
        nb::object name = site_name(match.attr("group")());
        bool known = false;
        for (nb::handle row : rows) {
            if (py_eq(kit::str(row[1]), name)) {
                known = true;
                break;
            }
        }
        if (!known) unknown_function(name, rows);
        sites.append(nb::borrow(match));
    }
    nb::object text = nb::str("");
    Py_ssize_t done = 0;
    for (nb::handle match : sites) {
        nb::object method = method_name(site_name(match.attr("group")()));
        nb::object call = fast ? text_concat({KIT_NAME("WrangleC2."), method, KIT_NAME("_fast('"), engine_text(engine),
                                              KIT_NAME("', "), kit::str(row_count), KIT_NAME(",")})
                               : text_concat({KIT_NAME("WrangleC2."), method, KIT_NAME("(")});
        Py_ssize_t start = nb::cast<Py_ssize_t>(match.attr("start")()), end = nb::cast<Py_ssize_t>(match.attr("end")());
        text = text_concat({text, text_slice(formula_str, done, start), call});
        done = end;
    }
    return text_concat({text, text_slice(formula_str, done, PyUnicode_GET_LENGTH(formula_str.ptr()))});
}

// Each "col[" + name + "]" becomes a frame column df[<name>], a row value
// _kvt_row[<name>] (the name written as a literal of the language, so any
// name reads back as itself), or the probe word of validation.
nb::object replace_column_names(nb::handle formula_str, nb::handle use_fast, nb::handle remove_col_names) {
    kit::require_str(formula_str, "formula_str");
    bool fast = kit::truthy(use_fast), remove = kit::truthy(remove_col_names);
    nb::object text = nb::borrow(formula_str);
    Py_ssize_t pos = 0;
    for (;;) {
        Py_ssize_t start = text_find(text, KIT_NAME("col["), pos);
        if (start < 0) return text;
        Py_ssize_t end = text_find(text, KIT_NAME("]"), start);
        if (end < 0) kit::raise(PyExc_AttributeError, "Formula does not have closing ] for col[");
        nb::object reference;
        if (fast || !remove) {
            nb::object name = nb::steal(PyObject_Repr(text_slice(text, start + 4, end).ptr()));
            if (!name.is_valid()) throw nb::python_error();
            reference = text_concat({fast ? KIT_NAME("df[") : KIT_NAME("_kvt_row["), name, KIT_NAME("]")});
        } else {
            reference = nb::str("_col_name_");
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        text = text_concat({text_slice(text, 0, start), reference, text_slice(text, end + 1, length)});
        pos = start + PyUnicode_GET_LENGTH(reference.ptr());
    }
}

// ---------------------------------------------------------------- validation

struct Refusal {
    std::initializer_list<const char *> texts;
    const char *message;
};

const Refusal kRefusals[] = {
    {{".__", "__.", ")__", "__("}, "Accessing private members with __ is not supported"},
    {{"import"}, "Importing libraries is not supported"},
    {{"ast."}, "Using ast is not supported"},
    {{"lambda"}, "Using lambda functions is not supported"},
    {{"eval("}, "Using eval is not supported"},
    {{"exec("}, "Using exec is not supported"},
};

void validate_eval(nb::handle formula) {
    kit::require_str(formula, "formula");
    nb::handle cls = wrangle_cls();
    nb::object probe = cls.attr("_replace_column_names_for_pandas")(formula, false, true);
    nb::object pandas = module_attr("KVTEng").attr("PANDAS");
    probe = cls.attr("_replace_function_names")(pandas, -1, probe, false);
    for (const char *c : {"'", "\"", "\n", "+", " "}) probe = text_replace(probe, nb::str(c), KIT_NAME(""));
    for (const Refusal &refusal : kRefusals)
        for (const char *t : refusal.texts)
            if (text_find(probe, nb::str(t), 0) >= 0) kit::raise(PyExc_RuntimeError, refusal.message);
}

// ---------------------------------------------------------------- Spark texts

nb::object get_spark_final_formula_name(nb::handle new_column_name) {
    kit::require_str(new_column_name, "new_column_name");
    nb::object safe = wrangle_cls().attr("_get_python_safe_name")(new_column_name);
    return text_concat({KIT_NAME("_kvt_formula_"), safe.attr("lower")()});
}

[[noreturn]] void unclosed_reference() {
    kit::raise(PyExc_AttributeError, "Formula does not have closing ] for column statement col[");
}

nb::object get_spark_eval(nb::handle formula_str) {
    kit::require_str(formula_str, "formula_str");
    nb::object text = nb::borrow(formula_str);
    for (Py_ssize_t position = 0;; ++position) {
        Py_ssize_t start = text_find(text, KIT_NAME("col["), 0);
        if (start < 0) return text;
        Py_ssize_t end = text_find(text, KIT_NAME("]"), start);
        if (end < 0) unclosed_reference();
        nb::object reference = text_slice(text, start, end + 1);
        nb::object argument = nb::str("args[{}]").format(position);
        text = text_replace(text, reference, argument);
    }
}

nb::object get_formula_col_args(nb::handle formula_str) {
    kit::require_str(formula_str, "formula_str");
    nb::list names;
    for (Py_ssize_t pos = 0;;) {
        Py_ssize_t start = text_find(formula_str, KIT_NAME("col["), pos);
        if (start < 0) break;
        Py_ssize_t end = text_find(formula_str, KIT_NAME("]"), start);
        if (end < 0) unclosed_reference();
        nb::object name = text_slice(formula_str, start + 4, end);
        int r = PySequence_Contains(names.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) names.append(name);
        pos = start + 1;
    }
    nb::object out = nb::str("");
    for (nb::handle name : names)
        out = PyUnicode_GET_LENGTH(out.ptr()) == 0 ? nb::borrow(name) : text_concat({out, KIT_NAME(", "), name});
    return out;
}

// ---------------------------------------------------------------- the function list

// The catalogue rows sorted by name. Every engine sorts the same rows, so the
// order is kept while the catalogue holds the very same rows and names (texts,
// which compare the same every time); any other catalogue is sorted afresh.
nb::object rows_by_name(nb::handle rows) {
    // lists kept for the life of the process, never released (the interpreter may be gone by then)
    static PyObject *last_rows = nullptr, *last_names = nullptr, *last_sorted = nullptr;
    auto same = [&]() {
        if (!last_rows || !PyList_CheckExact(rows.ptr())) return false;
        Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
        if (n != PyList_GET_SIZE(last_rows)) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *row = PyList_GET_ITEM(rows.ptr(), i);
            if (row != PyList_GET_ITEM(last_rows, i) || !PyList_CheckExact(row) || PyList_GET_SIZE(row) < 2 ||
                PyList_GET_ITEM(row, 1) != PyList_GET_ITEM(last_names, i))
                return false;
        }
        return true;
    };
    if (same()) return nb::borrow(last_sorted);
    nb::object by_name = kit::import("operator").attr("itemgetter")(1);
    nb::object sorted = kit::import("builtins").attr("sorted")(rows, "key"_a = by_name);
    if (!PyList_CheckExact(rows.ptr())) return sorted;
    nb::list names;
    for (nb::handle row : rows) {
        if (!PyList_CheckExact(row.ptr()) || PyList_GET_SIZE(row.ptr()) < 2 ||
            !PyUnicode_CheckExact(PyList_GET_ITEM(row.ptr(), 1)))
            return sorted;
        names.append(nb::handle(PyList_GET_ITEM(row.ptr(), 1)));
    }
    PyObject *copy = PySequence_List(rows.ptr());
    if (!copy) throw nb::python_error();
    Py_XSETREF(last_rows, copy);
    Py_XSETREF(last_names, names.release().ptr());
    Py_XSETREF(last_sorted, Py_NewRef(sorted.ptr()));
    return sorted;
}

void populate_arr_f(nb::handle self) {
    nb::object arr_f = nb::getattr(self, KIT_NAME("arr_f"));
    arr_f.attr("clear")();
    nb::object rows = formula_function_cls().attr("arr_fn");
    nb::object function = module_attr("KVTFunction");
    for (nb::handle row : rows_by_name(rows)) arr_f.attr("append")(function(row));
}

}  // namespace

void add_formulas(Members &m) {
    add(m, "populate_arr_f", &populate_arr_f, "self"_a);
    add(m, "_find_f", &find_f, "f_name"_a.none());
    add(m, "_has_fast_f", &has_fast_f, "f_name"_a.none());
    add(m, "_all_f_has_fast", &all_f_has_fast, "formula_str"_a.none());
    add(m, "_get_python_safe_name", &get_python_safe_name, "statement"_a.none());
    add(m, "_replace_function_names", &replace_function_names, "engine"_a.none(), "row_count"_a.none(),
        "formula_str"_a.none(), "use_fast"_a.none() = false);
    add(m, "_replace_column_names_for_pandas", &replace_column_names, "formula_str"_a.none(),
        "use_fast"_a.none() = false, "remove_col_names"_a.none() = false);
    add(m, "_validate_eval", &validate_eval, "formula"_a.none());
    add(m, "_get_spark_final_formula_name", &get_spark_final_formula_name, "new_column_name"_a.none());
    add(m, "_get_spark_eval", &get_spark_eval, "formula_str"_a.none());
    add(m, "_get_formula_col_args", &get_formula_col_args, "formula_str"_a.none());
}

}  // namespace kvt::wrangle
