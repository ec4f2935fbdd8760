// Steps that carry code or a second data set: a user's function, a SQL query,
// a snippet file found beside the calling code, and a join.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

nb::object os_path() { return JH_GLOBAL("os").attr("path"); }

bool exists(nb::handle path) { return kit::truthy(os_path().attr("exists")(path)); }

// The source file of the innermost interpreted frame: the code that called
// into this package (whose own operations have no interpreter frames).
nb::object caller_file() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return nb::none();
    nb::object code = nb::steal((PyObject *)PyFrame_GetCode(frame));
    return get(code, KIT_NAME("co_filename"));
}

}  // namespace

// ---------------------------------------------------------------- custom code and SQL

nb::object get_custom_function_code(nb::handle custom_function) {
    try {
        nb::object inspect = kit::import("inspect");
        if (!PyCallable_Check(custom_function.ptr()))
            kit::raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
        return nb::borrow(returned_str(inspect.attr("getsource")(custom_function), "_get_custom_function_code"));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_AttributeError, cat({nb::str("Could not capture custom code. "), exc}), exc);
    }
}

void run_custom_code(nb::handle self, nb::handle custom_function) {
    nb::object code = self.attr("_get_custom_function_code")(custom_function);
    if (!kit::truthy(code)) return;
    nb::dict params;
    params[step_param("CODE_BLOCK")] = code_block(code);
    self.attr("run_step")(make_step("RUN_CODE", params));
}

void run_custom_sql(nb::handle self, nb::handle custom_sql, nb::handle sql_table_name) {
    kit::require_str(custom_sql, "custom_sql");
    kit::require_str(sql_table_name, "sql_table_name");
    nb::dict params;
    params[step_param("CODE_BLOCK")] = code_block(custom_sql);
    params[step_param("TABLE_NAME")] = sql_table_name;
    self.attr("run_step")(make_step("RUN_SQL", params));
}

// ---------------------------------------------------------------- snippets

nb::object get_file_path_in_caller_stack(nb::handle file_name_or_sub_path) {
    kit::require_str(file_name_or_sub_path, "file_name_or_sub_path", true);
    kit::check(!file_name_or_sub_path.is_none(), nb::str("No file name provided to find in caller stack"));
    nb::object found;
    if (exists(file_name_or_sub_path)) {
        found = nb::borrow(file_name_or_sub_path);
    } else {
        // Beside the calling script only: folders further out on the stack
        // belong to other code (libraries, the interpreter's own tools).
        nb::object file = caller_file();
        if (!file.is_none()) {
            nb::object candidate = os_path().attr("join")(os_path().attr("dirname")(file), file_name_or_sub_path);
            if (exists(candidate)) found = candidate;
        }
    }
    if (!found.is_valid())
        kit::raise(PyExc_FileNotFoundError,
                   cat({file_name_or_sub_path, nb::str(" could not be located in any directory in the caller stack")}));
    JH_GLOBAL("Process").attr("logger").attr("info")(
        cat({nb::str("Located "), file_name_or_sub_path, nb::str(" at "), os_path().attr("abspath")(found)}));
    return found;
}

nb::object load_snippet(nb::handle, nb::handle snippet_name) {
    kit::require_str(snippet_name, "snippet_name");
    nb::object relative = os_path().attr("join")("snippets", cat({snippet_name, nb::str(".py")}));
    nb::object path;
    try {
        path = JH_GLOBAL("Process").attr("get_file_path_in_caller_stack")(relative);
        kit::check(exists(path));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);  // becomes the new error's context
        kit::raise(PyExc_FileNotFoundError,
                   cat({nb::str("Could not locate snippet '"), snippet_name, nb::str("'. Please make sure "), relative,
                        nb::str(" exists in the same directory as where the snippet is run from.")}));
    }
    // Snippets are Python source: UTF-8 whatever the platform's locale.
    nb::object file = kit::import_attr("builtins", "open")(path, "rt", "encoding"_a = "utf-8");
    nb::object code;
    try {
        code = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    nb::object helper = kit::import_from("korvantacore.recipe_kit", "SnippetHelper");
    nb::object shared_path = helper.attr("get_snippet_sharing_friendly_path")(path);
    nb::object meta = helper.attr("get_snippet_meta")("snippet_path"_a = shared_path, "code_block"_a = code);
    return nb::make_tuple(meta, code);
}

void run_snippet(nb::handle self, nb::handle snippet_name, nb::kwargs kwargs) {
    kit::require_str(snippet_name, "snippet_name");
    nb::tuple loaded = kit::unpack(self.attr("_load_snippet")(snippet_name), 2);
    nb::object meta = loaded[0], code = loaded[1];
    nb::object block = code_block(code);
    nb::dict snippet_params;
    for (auto [name, value] : kwargs) snippet_params[kit::str(name)] = value;
    nb::dict params;
    params[step_param("SNIPPET_PATH")] = get(meta, KIT_NAME("snippet_path"));
    params[step_param("CODE_BLOCK")] = block;
    params[step_param("SNIPPET_PARAMS")] = snippet_params;
    self.attr("run_step")(make_step("RUN_CODE", params));
}

// ---------------------------------------------------------------- join

void join(nb::handle self, nb::handle conn_conf_in, nb::handle left_key_col_name, nb::handle right_key_col_name,
          nb::handle right_folio_name, nb::handle join_technique, nb::handle suffix_for_overlap,
          nb::handle summary_column) {
    kit::require_str(left_key_col_name, "left_key_col_name");
    kit::require_str(right_key_col_name, "right_key_col_name");
    if (!kit::truthy(conn_conf_in)) kit::raise(PyExc_ValueError, "Right conn_conf to join must be provided");
    nb::object conf = nb::borrow(conn_conf_in);
    if (PyUnicode_Check(conf.ptr())) conf = JH_GLOBAL("JsonLoader").attr("load_json")(conf);
    if (!PyDict_Check(conf.ptr()))
        kit::raise(PyExc_ValueError, "Wrong conn_conf. Please provide a dict, json string or path to a json file");
    nb::dict params;
    params[step_param("CONN_CONF")] = JH_GLOBAL("ConnConfFactory").attr("create_or_get")(conf);
    params[step_param("RIGHT_FOLIO_NAME")] = right_folio_name;
    params[step_param("LEFT_KEY_COLUMN_NAME")] = left_key_col_name;
    params[step_param("RIGHT_KEY_COLUMN_NAME")] = right_key_col_name;
    params[step_param("JOIN_TECHNIQUE")] = join_technique;
    params[step_param("JOIN_SUFFIX_FOR_OVERLAP")] = suffix_for_overlap;
    params[step_param("JOIN_SUMMARY_COLUMN")] = summary_column;
    self.attr("run_step")(make_step("JOIN", params));
}

}  // namespace kvt::job_host
