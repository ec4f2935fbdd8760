// One notebook run through papermill: the input path's suffix and home
// folder, the output placement and its folder, the working folder, the
// history entry, and on failure the error log line, the copy of the output
// to the failed folder and the result (False, or the run's error again).
// Interruptions (KeyboardInterrupt, SystemExit) end the run at once.
#include "native/ipynb_exec/ipynb_exec.h"
#include "kit/coro.h"
#include "kit/extras.h"

namespace kvt::ipynb_exec {

namespace {

nb::str s(const char *text) { return nb::str(text); }

constexpr const char *SUFFIX = ".ipynb";

nb::object dirname(nb::handle path) { return kit::import("os").attr("path").attr("dirname")(path); }

// Creates the folder (with its parents) when nothing of that name exists yet.
void ensure_folder(nb::handle folder, const char *what) {
    nb::object os = kit::import("os");
    if (!kit::truthy(folder) || kit::truthy(os.attr("path").attr("exists")(folder))) return;
    log().attr("debug")(kit::concat_str({s(what), folder, s(" doesn't exist, creating")}));
    os.attr("makedirs")(folder);
}

void record(const char *list_name, nb::handle entry) {
    nb::object list = facade().attr(list_name);
    int has = PySequence_Contains(list.ptr(), entry.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) list.attr("append")(entry);
}

void log_not_copied(nb::handle output_path) {
    log().attr("debug")(
        kit::concat({s("Notebook failed, and not copying "), output_path, s(" to a failed notebooks folder.")}));
}

// What is at a path: (modified, size, inode), or None when nothing is.
nb::object file_state(nb::handle path) {
    try {
        nb::object st = kit::import("os").attr("stat")(path);
        return nb::make_tuple(st.attr("st_mtime_ns"), st.attr("st_size"), st.attr("st_ino"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
}

// papermill's error for a notebook that names no kernel in a call that names
// none, which says nothing of how to name one.
constexpr const char *NO_KERNEL = "No kernel name found";
constexpr const char *KERNEL_HINT =
    " Name one with kernel_name (for example kernel_name=\"python3\"; `jupyter kernelspec list` shows the installed "
    "ones), or in the notebook's metadata (\"kernelspec\").";

// The run's error as the user reads it: the same, or for a missing kernel
// name the same type with the hint, the library's error as its cause.
nb::object told_error(nb::python_error &e) {
    nb::object exc = nb::borrow(e.value());
    if (!e.matches(PyExc_ValueError)) return exc;
    nb::object text = nb::str(exc);
    if (!kit::truthy(text.attr("startswith")(NO_KERNEL))) return exc;
    try {
        kit::reword(e, kit::concat({text, s(KERNEL_HINT)}));
    } catch (nb::python_error &told) {
        return nb::borrow(told.value());
    }
}

nb::object load_papermill() {
    try {
        return kit::import("importlib").attr("import_module")("papermill");
    } catch (nb::python_error &e) {
        // The install hint, raised while the loading error is handled.
        nb::object first = nb::borrow(e.value());
        nb::object hint = nb::handle(PyExc_ModuleNotFoundError)(kit::concat(
            {nb::str("Please install papermill for this functionality using: "), kit::install_hint("notebooks")}));
        PyException_SetContext(hint.ptr(), first.release().ptr());
        PyErr_SetObject(PyExc_ModuleNotFoundError, hint.ptr());
        throw nb::python_error();
    }
}

// This call's own parameters, which a keyword in kwargs may be a misspelling of.
constexpr const char *OWN[] = {"input_path", "parameters", "cwd", "kernel_name", "output_path", "failed_output_path",
                               "raise_on_failure"};

// The keywords papermill takes beyond those this call hands it: its
// execute_notebook's parameters and, for its default engine (nbclient), the
// engine's and nbclient's NotebookClient's settings; none where they cannot be
// told (another engine, a papermill without that layout).
nb::object library_keywords(nb::handle papermill, nb::handle kwargs) {
    nb::object inspect = kit::import("inspect");
    nb::object named = nb::borrow<nb::object>((PyObject *)&PySet_Type)();
    bool takes_more = false;
    auto add_parameters = [&](nb::handle fn) {
        for (nb::handle p : inspect.attr("signature")(fn).attr("parameters").attr("values")()) {
            if (p.attr("kind").equal(inspect.attr("Parameter").attr("VAR_KEYWORD")))
                takes_more = true;
            else
                named.attr("add")(p.attr("name"));
        }
    };
    try {
        add_parameters(papermill.attr("execute_notebook"));
        if (!takes_more) return named;
        takes_more = false;
        PyObject *engine = PyDict_GetItemString(kwargs.ptr(), "engine_name");
        if (engine && engine != Py_None && !kit::text_is(engine, "nbclient")) return nb::none();
        add_parameters(kit::import_attr("papermill.engines", "NBClientEngine").attr("execute_managed_notebook"));
        named.attr("update")(kit::import_attr("nbclient", "NotebookClient").attr("class_trait_names")());
        return named;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// A keyword neither this call nor papermill takes ends the call before anything
// runs, naming it and, where it is close to one, the keyword meant.
void check_keywords(nb::handle papermill, nb::handle kwargs) {
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) return;
    nb::object known = library_keywords(papermill, kwargs);
    if (known.is_none()) return;
    nb::list own;
    for (const char *name : OWN) own.append(nb::str(name));
    for (nb::handle name : nb::borrow<nb::dict>(kwargs).keys()) {
        int has = PySet_Contains(known.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (has) continue;
        nb::list names = own;
        names.attr("extend")(kit::import("builtins").attr("sorted")(known));
        nb::object close = kit::import("difflib").attr("get_close_matches")(name, names, 1);
        nb::object hint = nb::len(close) > 0
                              ? kit::concat({s("; did you mean "), nb::repr(close[nb::int_(0)]), s("?")})
                              : nb::object(s("; neither it nor papermill.execute_notebook takes it"));
        kit::raise(PyExc_TypeError,
                   kit::concat({s("execute_notebook() got an unexpected keyword argument "), nb::repr(name), hint}));
    }
}

}  // namespace

nb::object remove_home_dir(nb::handle path) {
    kit::check_arg(path, &PyUnicode_Type, "path");
    nb::object home = nb::str(IE_GLOBAL("HOME_DIR"));
    nb::object p = nb::borrow(path);
    // Only a leading home folder, ending at a path component.
    if (kit::truthy(home) && kit::truthy(p.attr("startswith")(home))) {
        nb::object rest = kit::slice(p, (Py_ssize_t)nb::len(home), PY_SSIZE_T_MAX);
        if (!kit::truthy(rest) || kit::truthy(rest.attr("startswith")("/")) || kit::truthy(home.attr("endswith")("/")))
            p = rest;
    }
    return p.attr("lstrip")("/");
}

void copy_failed(nb::handle input_path, nb::handle output_path, nb::handle failed_output_path) {
    kit::check_arg(input_path, &PyUnicode_Type, "input_path");
    kit::check_arg(output_path, &PyUnicode_Type, "output_path");
    kit::check_arg(failed_output_path, &PyUnicode_Type, "failed_output_path", true);
    nb::object cls = facade();
    nb::object default_folder = cls.attr("default_failed_output_folder");
    if (!kit::truthy(failed_output_path) && !kit::truthy(default_folder)) {
        log_not_copied(output_path);
        return;
    }
    nb::object destination =
        kit::truthy(failed_output_path)
            ? expand_home(failed_output_path)
            : kit::import("os").attr("path").attr("join")(default_folder, cls.attr("_remove_home_dir")(input_path));
    ensure_folder(dirname(destination), "Failed output dir ");
    kit::import("shutil").attr("copy")(output_path, destination);
    log().attr("info")(kit::concat_str({s("Copied failed notebook output to "), destination}));
}

nb::object execute_notebook(nb::handle input_path, nb::handle parameters, nb::handle cwd, nb::handle kernel_name,
                            nb::handle output_path, nb::handle failed_output_path, nb::handle raise_on_failure,
                            nb::kwargs kwargs) {
    kit::check_arg(parameters, &PyDict_Type, "parameters", true);
    kit::check_arg(kernel_name, &PyUnicode_Type, "kernel_name", true);
    // papermill takes the other keywords: checked against its names before anything runs
    nb::object papermill;
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        papermill = load_papermill();
        check_keywords(papermill, kwargs);
    }
    nb::object cls = facade();
    nb::object os_path = kit::import("os").attr("path");

    nb::object input = nb::borrow(input_path), input_dir = nb::none();
    bool text = PyUnicode_Check(input.ptr());
    if (text) {
        if (!kit::truthy(input.attr("endswith")(SUFFIX))) input = kit::concat({nb::str(input), s(SUFFIX)});
        input = expand_home(input);
        input_dir = dirname(input);
    }

    nb::object output;
    if (!kit::truthy(output_path)) {
        kit::check(text, s("If no output path is provided, input path must be a string"));
        nb::object default_folder = cls.attr("default_output_folder");
        if (kit::truthy(default_folder)) {
            output = os_path.attr("join")(default_folder, cls.attr("_remove_home_dir")(input));
        } else {
            // Only the final suffix: folders named like notebooks keep their names.
            nb::object stem = kit::slice(input, 0, (Py_ssize_t)nb::len(input) - 6);
            output = kit::concat({nb::str(stem), s("_output.ipynb")});
        }
    } else {
        output = expand_home(output_path);
    }
    ensure_folder(dirname(output), "Output dir ");

    nb::object run_cwd = nb::borrow(cwd);
    if (kit::truthy(cwd))
        run_cwd = expand_home(cwd);
    else if (kit::truthy(input_dir))
        run_cwd = input_dir;

    log().attr("info")(kit::concat_str({s("Executing notebook: "), input}));
    if (!papermill.is_valid()) papermill = load_papermill();
    nb::object input_str = kit::str(input);
    // A run may fail before papermill writes its output (an unreadable
    // notebook, no kernel name): a file left there by an earlier run is not it.
    nb::object before = file_state(output);
    try {
        papermill.attr("execute_notebook")("input_path"_a = input, "output_path"_a = output,
                                           "parameters"_a = parameters, "cwd"_a = run_cwd,
                                           "kernel_name"_a = kernel_name, **kwargs);
        log().attr("info")(kit::concat_str({s("Notebook successful. Output: "), output}));
        record("successful_notebooks", input_str);
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = told_error(e);
        nb::object after = file_state(output);
        bool written = !after.is_none() && (before.is_none() || !after.equal(before));
        kit::log_with_trace(log(), "error",
                            kit::concat_str({s(written ? "Notebook failed, output in: "
                                                       : "Notebook failed, no output written to: "),
                                             output}),
                            exc);
        {
            // A copy that fails carries the run's error as its context.
            kit::HandledException handled(exc);
            record("failed_notebooks", input_str);
            if (written)
                cls.attr("_copy_failed")("input_path"_a = input_str, "output_path"_a = kit::str(output),
                                         "failed_output_path"_a = failed_output_path);
            else  // nothing of this run to copy, and an earlier file is not its output
                log_not_copied(kit::str(output));
        }
        if (!kit::truthy(raise_on_failure)) return nb::bool_(false);
        if (exc.is(e.value())) throw;
        kit::raise_exception(exc);
    }
}

}  // namespace kvt::ipynb_exec
