// Code steps: the code text of RUN_CODE steps (decoding, indentation), the
// capture of a function's source, snippet names shared by two files, and the
// run of a user's code block or snippet over the frame. User code runs with
// the interpreter's full powers: running it is what the step is for.
#include "native/wrangle/formulas.h"
#include "kit/statements.h"

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- code texts

// Takes the indentation of the first non-blank line off the start of every
// line from that line on; lines that do not start with it stay as they are
// (text inside a line, such as blanks in a string literal, is never touched).
nb::object remove_indents(nb::handle code) {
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
            if (width == 0) return nb::borrow(code);
            indent = text_slice(line, 0, (Py_ssize_t)width);
        }
        Py_ssize_t starts = PyUnicode_Tailmatch(line.ptr(), indent.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw nb::python_error();
        out.append(starts ? text_slice(line, PyUnicode_GET_LENGTH(indent.ptr()), PY_SSIZE_T_MAX) : nb::borrow(line));
    }
    if (!indent.is_valid()) return nb::borrow(code);
    return text_concat({nb::str("\n").attr("join")(out), KIT_NAME("\n")});
}

nb::handle run_code_type() {
    static PyObject *member =
        nb::object(kit::import("korvantacore.steps").attr("StepType").attr("RUN_CODE")).release().ptr();
    return member;
}

nb::object get_custom_code_block(nb::handle step) {
    if (kit::assertions_enabled()) kit::check(py_eq(nb::getattr(step, KIT_NAME("step_type")), run_code_type()));
    nb::object encoded = kit::str(param(step, KVT_PARAM("CODE_BLOCK")));
    nb::object code = kit::import("base64").attr("b64decode")(encoded).attr("decode")("utf-8");
    return wrangle_cls().attr("remove_indents")(code);
}

nb::object get_custom_function_code(nb::handle custom_function) {
    nb::object source = nb::str("");
    try {
        nb::object inspect = kit::import("inspect");
        if (PyCallable_Check(custom_function.ptr())) source = inspect.attr("getsource")(custom_function);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = kit::str(e.value());
        print_line(text_concat({KIT_NAME("Could not capture code, and therefore cannot create a step. Code execution "
                                         "completed as usual. "),
                                error}));
    }
    return source;
}

nb::list get_duplicate_snippets(nb::handle steps_list) {
    kit::require_list(steps_list, "steps_list");
    nb::object path_type = kit::import("pathlib").attr("Path");
    nb::list paths, names;
    for (nb::handle step : nb::borrow<nb::list>(steps_list)) {
        if (!py_eq(nb::getattr(step, KIT_NAME("step_type")), run_code_type())) continue;
        if (!has_param(step, KVT_PARAM("SNIPPET_PATH"))) continue;
        nb::object path = path_type(param(step, KVT_PARAM("SNIPPET_PATH")));
        nb::object name = nb::getattr(path, KIT_NAME("stem"));
        int listed = PySequence_Contains(paths.ptr(), path.ptr());
        if (listed < 0) throw nb::python_error();
        if (!listed) paths.append(path);
        for (nb::handle other : paths) {
            if (!py_eq(nb::getattr(other, KIT_NAME("stem")), name) || py_eq(other, path)) continue;
            int known = PySequence_Contains(names.ptr(), name.ptr());
            if (known < 0) throw nb::python_error();
            if (!known) names.append(name);
        }
    }
    return names;
}

// ---------------------------------------------------------------- running code

void print_error(nb::handle text) {
    kit::import("builtins").attr("print")(text, "file"_a = kit::import("sys").attr("stderr"));
}

// Calls `f` with the interpreter's deprecation warnings silenced (pandas 3
// warns on every read and write of the chained-assignment option).
template <typename F>
nb::object quietly(F &&f) {
    nb::object warnings = kit::import("warnings");
    return kit::within(warnings.attr("catch_warnings")(), [&](nb::handle) {
        warnings.attr("simplefilter")("ignore", "category"_a = nb::handle(PyExc_DeprecationWarning));
        return f();
    });
}

// pandas' warning on chained assignment, switched off for the length of one
// run and restored afterwards; nothing to do where pandas has dropped it.
class ChainedAssignmentOff {
  public:
    ChainedAssignmentOff() {
        pd_ = module_attr("pd");
        try {
            previous_ = quietly([&] { return pd_.attr("get_option")(name()); });
        } catch (nb::python_error &e) {
            if (!e.matches(pd_.attr("errors").attr("OptionError").ptr())) throw;
            return;
        }
        set(nb::none());
    }
    ~ChainedAssignmentOff() {
        if (!previous_.is_valid()) return;
        nb::error_scope keep;
        try {
            set(previous_);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("restoring pandas' chained-assignment option");
        }
    }
    ChainedAssignmentOff(const ChainedAssignmentOff &) = delete;
    ChainedAssignmentOff &operator=(const ChainedAssignmentOff &) = delete;

  private:
    static const char *name() { return "mode.chained_assignment"; }
    void set(nb::handle value) {
        quietly([&] { return pd_.attr("set_option")(name(), value); });
    }
    nb::object pd_, previous_;
};

bool type_text_has(nb::handle text, const char *part) { return text_find(text, nb::str(part), 0) >= 0; }

// Whatever the user's function returned, as a frame with a fresh index.
nb::object to_frame(nb::object result) {
    nb::object pd = module_attr("pd");
    bool series = false;
    try {
        nb::object type_text = kit::str(result.type()).attr("lower")();
        if (!type_text_has(type_text, "dataframe")) {
            nb::dict columns;
            if (type_text_has(type_text, "sequence") || type_text_has(type_text, "series")) {
                series = true;
                columns["result"] = result;
            } else {
                nb::list one;
                one.append(result);
                columns["result"] = one;
            }
            result = pd.attr("DataFrame")(columns);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(text_concat(
            {KIT_NAME("The result is not a dataframe and could not turn it into one "), kit::str(e.value())}));
    }
    try {
        nb::object index = nb::getattr(result, KIT_NAME("index"));
        int multi = PyObject_IsInstance(index.ptr(), pd.attr("MultiIndex").ptr());
        if (multi < 0) throw nb::python_error();
        result = multi ? result.attr("reset_index")() : result.attr("reset_index")("drop"_a = !series);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(text_concat({KIT_NAME("Could not reset index. "), kit::str(e.value())}));
    }
    return result;
}

nb::object exec_code(nb::handle df, nb::handle code_block, nb::handle primary_function_name) {
    kit::require_str(code_block, "code_block");
    kit::require_str(primary_function_name, "primary_function_name");
    nb::object text = wrangle_cls().attr("remove_indents")(code_block);
    ChainedAssignmentOff quiet_pandas;
    nb::list registry;
    text = text_concat({text, KIT_NAME("\n\n__func_registry.append("), primary_function_name, KIT_NAME(")")});
    nb::handle globals = PyModule_GetDict(kit::import("korvantacore.wrangle").ptr());
    if (!PyDict_Contains(globals.ptr(), KIT_NAME("__builtins__").ptr()))
        PyDict_SetItem(globals.ptr(), KIT_NAME("__builtins__").ptr(), kit::import("builtins").ptr());
    nb::dict locals;
    locals["__func_registry"] = registry;
    kit::import("builtins").attr("exec")(text, globals, locals);
    if (nb::len(registry) != 1)
        kit::raise(PyExc_SystemError, text_concat({KIT_NAME("Could not register function "), primary_function_name,
                                                   KIT_NAME("(). Please try again")}));
    return to_frame(registry[0](df));
}

nb::object inline_call_line(nb::handle code) {
    nb::object function = module_attr("CodeMetaUtil").attr("get_last_function")(code);
    nb::object name = nb::getattr(function, KIT_NAME("name"));
    nb::object args = nb::getattr(nb::getattr(function, KIT_NAME("args")), KIT_NAME("args"));
    size_t count = nb::len(args);
    nb::object head = text_concat({KIT_NAME("The last function in your code "), name});
    if (count != 1)
        kit::raise(PyExc_AttributeError,
                   text_concat({head, KIT_NAME("() must take only one parameter named df. It takes "),
                                kit::str(nb::int_(count)), KIT_NAME(" parameters. E.g. def my_operation(df): ...")}));
    nb::object arg = nb::getattr(nb::handle(args[0]), KIT_NAME("arg"));
    if (!py_eq(arg, KIT_NAME("df")))
        kit::raise(PyExc_AttributeError,
                   text_concat({head, KIT_NAME("() must take a param named df. Current param name is "), arg,
                                KIT_NAME(". E.g. def my_operation(df): ...")}));
    return nb::make_tuple(name, text_concat({KIT_NAME("__wrap_df = "), name, KIT_NAME("(__wrap_df)\n")}));
}

nb::object snippet_call_line(nb::handle step, nb::handle code) {
    nb::object helper = kit::import("korvantacore.recipe_kit").attr("SnippetHelper");
    nb::object meta = helper.attr("get_snippet_meta")("snippet_path"_a = param(step, KVT_PARAM("SNIPPET_PATH")),
                                                      "code_block"_a = code);
    nb::object name = kit::str(nb::getattr(meta, KIT_NAME("primary_function_name")));
    nb::object call = text_concat({KIT_NAME("__wrap_df = "), name, KIT_NAME("(\n    __wrap_df,\n")});
    nb::object params = param(step, KVT_PARAM("SNIPPET_PARAMS"));
    kit::require_dict(params, "params_dict", true);
    nb::object assignments = helper.attr("get_snippet_params_assigner")(
        "params_dict"_a = params, "snippet_meta"_a = meta, "indent_count"_a = 4, "space_around_equals"_a = false,
        "add_comma_to_end"_a = true);
    return nb::make_tuple(name, text_concat({call, assignments, KIT_NAME(")")}));
}

nb::object step_run_code(nb::handle df, nb::handle step) {
    bool snippet = has_param(step, KVT_PARAM("SNIPPET_PATH"));
    nb::handle cls = wrangle_cls();
    nb::object code = cls.attr("get_custom_code_block")(step);
    nb::tuple name_and_call = nb::borrow<nb::tuple>(snippet ? snippet_call_line(step, code) : inline_call_line(code));
    nb::object name = name_and_call[0];
    nb::object body = text_concat({code, KIT_NAME("\n\n"), name_and_call[1]});

    nb::list lines;
    lines.append(text_concat({KIT_NAME("def __wrap_"), name, KIT_NAME("(__wrap_df):\n")}));
    for (nb::handle piece : body.attr("split")("\n"))
        lines.append(text_concat({KIT_NAME("    "), piece, KIT_NAME("\n")}));
    lines.append(nb::str("\n    return __wrap_df\n\n"));
    nb::object wrapper = nb::str("").attr("join")(lines);
    nb::object registered = text_concat({KIT_NAME("__wrap_"), name});
    return cls.attr("_exec_code")(df, "code_block"_a = wrapper, "primary_function_name"_a = registered);
}

}  // namespace

void add_code_blocks(Members &m) {
    add(m, "remove_indents", &remove_indents, "code"_a.none());
    add(m, "get_custom_code_block", &get_custom_code_block, "step"_a.none());
    add(m, "_get_custom_function_code", &get_custom_function_code, "custom_function"_a.none());
    add(m, "get_duplicate_snippets", &get_duplicate_snippets, "steps_list"_a.none());
    add(m, "_exec_code", &exec_code, "df"_a.none(), "code_block"_a.none(), "primary_function_name"_a.none());
    add(m, "_step_run_code", &step_run_code, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
