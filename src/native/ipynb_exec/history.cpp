// The `notebooks` facade: its class state (default output folders and the
// run history, process-wide and unlocked), `configure`, the history
// operations, and the class with all its operations in their order.
#include "native/ipynb_exec/ipynb_exec.h"

namespace kvt::ipynb_exec {

namespace {

nb::str s(const char *text) { return nb::str(text); }

void set_folder(nb::handle cls, const char *name, nb::handle folder) {
    if (kit::truthy(folder)) nb::setattr(cls, name, expand_home(folder));
}

void configure(nb::handle default_output_folder, nb::handle default_failed_output_folder,
               nb::handle add_time_stamp_to_output, nb::handle reset_history) {
    kit::check_arg(default_output_folder, &PyUnicode_Type, "default_output_folder", true);
    kit::check_arg(default_failed_output_folder, &PyUnicode_Type, "default_failed_output_folder", true);
    log().attr("info")("Configuring notebook execution.");
    nb::object cls = facade();
    set_folder(cls, "default_output_folder", default_output_folder);
    set_folder(cls, "default_failed_output_folder", default_failed_output_folder);
    if (kit::truthy(reset_history)) cls.attr("reset_history")();
    if (kit::truthy(add_time_stamp_to_output)) {
        nb::object now = IE_GLOBAL("datetime").attr("now")();
        nb::object os_path = kit::import("os").attr("path");
        nb::object time_tag = os_path.attr("join")(now.attr("strftime")("%Y-%m-%d"), now.attr("strftime")("%H-%M-%S"));
        for (const char *name : {"default_output_folder", "default_failed_output_folder"}) {
            nb::object folder = nb::getattr(cls, name);
            if (PyUnicode_Check(folder.ptr()) && kit::truthy(folder))
                nb::setattr(cls, name, os_path.attr("join")(folder, time_tag));
        }
    }
}

void reset_history() {
    nb::object cls = facade();
    nb::setattr(cls, "successful_notebooks", nb::list());
    nb::setattr(cls, "failed_notebooks", nb::list());
}

void view_history() {
    nb::object cls = facade();
    size_t failed = nb::len(nb::object(cls.attr("failed_notebooks")));
    size_t success = nb::len(nb::object(cls.attr("successful_notebooks")));
    if (failed > 0) log().attr("warning")(kit::concat_str({nb::int_(failed), s(" notebooks failed")}));
    if (success > 0)
        log().attr("info")(kit::concat_str({nb::int_(success), s(" notebooks completed successfully")}));
    if (failed == 0 && success == 0) log().attr("info")("There are no notebook runs in history");
}

void validate_history() {
    nb::object cls = facade();
    size_t failed = nb::len(nb::object(cls.attr("failed_notebooks")));
    size_t success = nb::len(nb::object(cls.attr("successful_notebooks")));
    if (failed > 0)
        kit::raise(IE_GLOBAL("ValidationFailedError").ptr(),
                   kit::concat_str({nb::int_(failed), s(" notebook execution(s) was not successful out of total "),
                                    nb::int_(failed + success), s(".")}));
    if (success > 0)
        log().attr("info")(kit::concat_str(
            {s("Validation successful: All "), nb::int_(success), s(" notebook(s) executed successfully.")}));
    else
        log().attr("info")("There are no notebook runs in history.");
}

nb::object fn(nb::handle f, const char *name, std::initializer_list<std::pair<const char *, const char *>> ann) {
    std::string qualname = std::string("notebooks.") + name;
    return kit::annotated(f, name, ann, qualname.c_str(), "korvantacore.ipynb_exec");
}

}  // namespace

nb::object expand_home(nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return nb::borrow(path);
    nb::object p = nb::borrow(path);
    if (kit::equals(p, s("~")) || kit::truthy(p.attr("startswith")("~/")))
        return kit::concat({nb::str(IE_GLOBAL("HOME_DIR")), nb::str(kit::slice(p, 1, PY_SSIZE_T_MAX))});
    if (kit::truthy(p.attr("startswith")("~"))) return kit::import("os").attr("path").attr("expanduser")(p);
    return p;
}

void define_facade(nb::module_ &m) {
    kit::ClassBuilder c(m, "notebooks");
    c.attr("__doc__",
           s("The simple way to run, configure and manage notebooks from code.\n\n"
             "- default output folders for successful and for failed runs;\n"
             "- running a notebook with parameters through papermill, keeping the executed copy and handling "
             "failures;\n"
             "- the history of which runs succeeded and which failed;\n"
             "- a check of the execution environment, such as the virtual environment in use.\n\n"
             "Outputs of good and of failed runs go to separate folders, optionally under time-stamped "
             "sub-folders. The history lives in this process only.\n\n"
             "Example:\n"
             "    notebooks.configure(default_output_folder=\"~/outputs/success\",\n"
             "                        default_failed_output_folder=\"~/outputs/failed\",\n"
             "                        add_time_stamp_to_output=True, reset_history=True)\n"
             "    notebooks.execute_notebook(\"~/nb/report.ipynb\", parameters={\"day\": \"2024-05-31\"},\n"
             "                               raise_on_failure=True)\n"
             "    notebooks.view_history()\n"
             "    notebooks.validate_history()\n"));
    nb::dict annotations;
    annotations["default_output_folder"] = s("str | None");
    annotations["default_failed_output_folder"] = s("str | None");
    annotations["successful_notebooks"] = s("list[str]");
    annotations["failed_notebooks"] = s("list[str]");
    c.attr("__annotations__", annotations);
    c.attr("default_output_folder", nb::none());
    c.attr("default_failed_output_folder", nb::none());
    c.attr("successful_notebooks", nb::list());
    c.attr("failed_notebooks", nb::list());
    c.facade();
    nb::object none = nb::none();
    c.static_method(
        "configure",
        fn(nb::cpp_function(&configure, "default_output_folder"_a.none() = none,
                            "default_failed_output_folder"_a.none() = none, "add_time_stamp_to_output"_a.none() = true,
                            "reset_history"_a.none() = true,
                            "Sets the base folders of successful and of failed outputs (a leading \"~\" is the home "
                            "folder); with add_time_stamp_to_output a level YYYY-MM-DD/HH-MM-SS is added inside each "
                            "folder; with reset_history the record of earlier runs is cleared.\n\nExample:\n"
                            "    notebooks.configure(\"~/outputs/success\", \"~/outputs/failed\", True, True)"),
           "configure", {{"default_output_folder", "str | None"}, {"default_failed_output_folder", "str | None"}}));
    c.static_method("reset_history",
                    fn(nb::cpp_function(&reset_history,
                                        "Clears the record of executed notebooks, successful and failed."),
                       "reset_history", {}));
    c.static_method("view_history",
                    fn(nb::cpp_function(&view_history, "Logs how many runs succeeded and how many failed (failures "
                                                       "as a warning), or that there is no history."),
                       "view_history", {}));
    c.static_method("validate_history",
                    fn(nb::cpp_function(&validate_history,
                                        "Raises ValidationFailedError when any run failed; logs a success message "
                                        "when all succeeded, or that there are no runs."),
                       "validate_history", {}));
    c.static_method("get_venv_name",
                    fn(nb::cpp_function(&get_venv_name, "The name of the virtual environment running this code."),
                       "get_venv_name", {}));
    c.static_method("validate_venv",
                    fn(nb::cpp_function(&validate_venv, "venv_name"_a.none(),
                                        "Raises EnvironmentError with a hint when this code does not run in the "
                                        "virtual environment `venv_name`."),
                       "validate_venv", {{"venv_name", "str"}}));
    c.static_method("_remove_home_dir", fn(nb::cpp_function(&remove_home_dir, "path"_a.none()), "_remove_home_dir", {}));
    c.static_method("_copy_failed",
                    fn(nb::cpp_function(&copy_failed, "input_path"_a.none(), "output_path"_a.none(),
                                        "failed_output_path"_a.none()),
                       "_copy_failed",
                       {{"input_path", "str"}, {"output_path", "str"}, {"failed_output_path", "str | None"}}));
    c.static_method(
        "execute_notebook",
        fn(nb::cpp_function(
               &execute_notebook, "input_path"_a.none(), "parameters"_a.none() = none, "cwd"_a.none() = none,
               "kernel_name"_a.none() = none, "output_path"_a.none() = none, "failed_output_path"_a.none() = none,
               "raise_on_failure"_a.none() = false, "kwargs"_a,
               "Runs one notebook through papermill and records the outcome in the history.\n\n"
               "input_path: the notebook (\".ipynb\" is added when missing; a leading \"~\" is the home folder).\n"
               "parameters: the notebook parameters.\n"
               "cwd: working folder of the run; by default the notebook's folder.\n"
               "kernel_name: the kernel to run on; by default the one the notebook's metadata names "
               "(\"kernelspec\"), which a notebook without one needs.\n"
               "output_path: where the executed notebook goes; by default under the default output folder, "
               "else beside the notebook as <name>_output.ipynb.\n"
               "failed_output_path: where the output of a failed run is copied; by default under the default "
               "failed output folder.\n"
               "raise_on_failure: raise the run's error instead of returning False.\n"
               "kwargs: handed to papermill.execute_notebook.\n\n"
               "Returns True when the run succeeded, False when it failed. A failed run logs where its output "
               "is (and copies it to the failed output folder), or that it failed before writing any (and copies "
               "nothing).\n\nExample:\n"
               "    notebooks.execute_notebook(\"~/nb/report.ipynb\", parameters={\"day\": \"2024-05-31\"},\n"
               "                               raise_on_failure=True)"),
           "execute_notebook",
           {{"parameters", "dict | None"},
            {"cwd", "str | Path | None"},
            {"kernel_name", "str | None"},
            {"raise_on_failure", "bool"},
            {"return", "bool"}}));
    c.static_method("find_notebooks",
                    fn(nb::cpp_function(&find_notebooks, "start_path"_a.none(), "exclude"_a.none() = none,
                                        "The notebooks below `start_path`, sorted; `exclude` holds wildcard patterns "
                                        "matched against paths relative to the start folder."),
                       "find_notebooks",
                       {{"start_path", "str"}, {"exclude", "list[str] | None"}, {"return", "list[str]"}}));
    c.static_method("execute_notebooks",
                    fn(nb::cpp_function(&execute_notebooks, "start_path"_a.none(), "exclude"_a.none() = none,
                                        "notebook_params"_a.none() = none,
                                        "Runs every notebook below `start_path` in order; `notebook_params` maps "
                                        "wildcard patterns to parameters (the last match wins). Logs a summary.\n\n"
                                        "Each output goes where execute_notebook puts it: under the default output "
                                        "folder, else beside its notebook as <name>_output.ipynb. Those outputs are "
                                        "not notebooks of the batch: a <name>_output.ipynb beside a <name>.ipynb and "
                                        "anything under the default output folders is left out, so a second batch "
                                        "over the same folder runs the same notebooks."),
                       "execute_notebooks",
                       {{"start_path", "str"}, {"exclude", "list[str] | None"}, {"notebook_params", "dict | None"}}));
    c.finish();
}

}  // namespace kvt::ipynb_exec
