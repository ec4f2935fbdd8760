// What comes back from the worker: its worksheet state and the wait until it
// is free, its data frame, exports to other connections and the local
// worksheet file, and the issues and activity lines gathered on the way.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

nb::object as_float_seconds(nb::handle value) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !is_a(value, kit::import_attr("numbers", "Real")))
        kit::raise_type("wait_for_free_sec", "float", value);
    nb::object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return f;
}

bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object now() { return JH_GLOBAL("datetime").attr("now")(); }

nb::object seconds_since(nb::handle start) { return (now() - nb::borrow(start)).attr("total_seconds")(); }

}  // namespace

// ---------------------------------------------------------------- worksheet state

nb::object refresh_node_folio_state(nb::handle self, nb::handle wait_for_free_sec) {
    nb::object request = kit::import_attr(
        "korvantacore.wire_types", "GetFolioStateRequest")("wait_for_free_sec"_a = as_float_seconds(wait_for_free_sec));
    nb::object reply = send(self, "get_response", request);
    nb::object result = required(reply, KIT_NAME("op_result"));
    if (!succeeded(result)) raise_result("Could not load state from Worker. ", result);

    nb::object busy = get(reply, KIT_NAME("busy"));
    nb::object manager = desk(self);
    nb::object steps = nb::list();
    nb::object dicts = get(reply, KIT_NAME("step_dict_list"));
    if (!dicts.is_none()) steps = manager.attr("get_steps_from_dict")(dicts);
    kit::check(PyList_Check(steps.ptr()));
    clear_prediction_tokens(steps);
    desk(self).attr("update_steps")("new_step_list"_a = steps);

    nb::object issues = get(reply, KIT_NAME("async_op_issues_json_list"));
    if (!issues.is_none()) {
        nb::object from_json = JH_GLOBAL("OPResult").attr("from_json");
        nb::object issue_list = get(self, KIT_NAME("async_op_issue_list"));
        for (nb::handle text : issues) issue_list.attr("append")(from_json(text));
    }
    return busy;
}

void wait_until_done(nb::handle self, nb::handle timeout_min) {
    nb::object start = now();
    nb::object wait_for_free_sec = JH_GLOBAL("_FIRST_WAIT_FOR_FREE_SEC");
    nb::object round = kit::import_attr("builtins", "round");
    for (bool first = true;; first = false) {
        nb::object busy = self.attr("_refresh_node_folio_state")(wait_for_free_sec);
        nb::object total_wait_secs = seconds_since(start);
        if (!kit::truthy(busy)) return;
        log(self, "info",
            cat({nb::str(first ? "Worker is " : "Worker is still "),
                 nb::str("busy executing steps. \nTotal wait time is "), round(total_wait_secs / nb::int_(60), 1),
                 nb::str(" minutes and will wait up to "), timeout_min, nb::str(".")}));
        JH_GLOBAL("time").attr("sleep")(JH_GLOBAL("_WAIT_PAUSE_SEC"));
        if (greater(total_wait_secs, nb::borrow(timeout_min) * nb::int_(60)))
            kit::raise(PyExc_TimeoutError,
                       cat({nb::str("Timed out waiting for Worker to be free for "), timeout_min,
                            nb::str(" minutes. Please change timeout_min ot fix a potential issue")}));
        wait_for_free_sec = JH_GLOBAL("_LATER_WAIT_FOR_FREE_SEC");
    }
}

// ---------------------------------------------------------------- data frame

nb::object get_df_from_node(nb::handle self) {
    nb::object request = kit::import_attr("korvantacore.wire_types", "GetDFRequest")();
    nb::tuple got = kit::unpack(send(self, "get_df", request), 3);
    nb::object df = got[0], result = got[2];
    kit::check(!df.is_none(), nb::str("Could not receive df from Worker"));
    // A failed retrieval keeps the frame the client had.
    if (!succeeded(result)) raise_result("Could not load dataframe from Worker. \n", result);
    nb::object folio = folio_of(self);
    nb::setattr(folio, KIT_NAME("df"), df);
    nb::object stored = get(folio, KIT_NAME("df"));
    kit::check(!stored.is_none());
    return stored;
}

nb::object get_df_copy(nb::handle self, nb::handle timeout_min) {
    self.attr("wait_until_done")(timeout_min);
    return self.attr("_get_df_from_node")();
}

void show_head(nb::handle self) {
    nb::object df = get(folio_of(self), KIT_NAME("df"));
    if (df.is_none()) {
        log(self, "warning", "The worksheet holds no data frame yet");
        return;
    }
    print_line(kit::str(df.attr("head")()));
}

// ---------------------------------------------------------------- saving

void save(nb::handle self, nb::handle connection_in, nb::handle timeout_min) {
    nb::object manager = desk(self);
    if (get(manager, KIT_NAME("node")).is_none())
        kit::raise(PyExc_ConnectionError, "save() requires a Worker and no Worker defined.");
    if (connection_in.is_none()) kit::raise(PyExc_ValueError, "Please provide a connection to save");
    nb::object connection = nb::borrow(connection_in);
    if (PyUnicode_Check(connection.ptr())) connection = JH_GLOBAL("JsonLoader").attr("load_json")(connection);
    if (!PyDict_Check(connection.ptr()))
        kit::raise(PyExc_ValueError, "Wrong connection. Please provide a dict, json string or path to a json file");
    nb::object conf = JH_GLOBAL("ConnConfFactory").attr("create_or_get")(connection);
    self.attr("wait_until_done")(timeout_min);
    self.attr("_save_on_node")("conn_conf"_a = conf);
    self.attr("wait_until_done")(timeout_min);
}

void save_on_node(nb::handle self, nb::handle conn_conf) {
    nb::object request = JH_GLOBAL("ExportDataRequest")("source_conn_conf"_a = nb::none(), "conn_conf"_a = conn_conf,
                                                        "eng_conf"_a = nb::none(), "step_dict_list"_a = nb::none());
    nb::object result = send(self, "get_op_result", request);
    if (!succeeded(result))
        kit::raise(PyExc_SystemError, cat({nb::str("Couldn't save data. Error: "), get(result, KIT_NAME("msgs"))}));
}

void save_folio(nb::handle self, nb::handle file_path, nb::handle sampling_method, nb::handle sample_size) {
    kit::require_str(file_path, "file_path");
    kit::require_str(sampling_method, "sampling_method", true);
    kit::require_int(sample_size, "sample_size", true);
    nb::object conf = JH_GLOBAL("LocalFileConnConf")("file_path"_a = file_path, "sampling_method"_a = sampling_method,
                                                     "sample_size"_a = sample_size);
    nb::object result = desk(self).attr("save_folio")(conf);
    if (!succeeded(result))
        kit::raise(PyExc_SystemError,
                   cat({nb::str("Couldn't save worksheet. Error: "), get(result, KIT_NAME("msgs"))}));
}

// ---------------------------------------------------------------- activity and issues

nb::object get_folio_activity_log(nb::handle self) {
    nb::object text = folio_of(self).attr("get_activity_text")();
    return nb::borrow(returned_str(text.attr("replace")("\\n", "\n"), "get_folio_activity_log"));
}

void show_logs(nb::handle self, nb::handle raise_error_on_issues) {
    nb::object folio = folio_of(self);
    kit::check(!folio.is_none());
    log(self, "info", "Displaying worker activity");
    nb::object states = JH_GLOBAL("ActivityState");
    nb::object successful = states.attr("SUCCESSFUL"), warning = states.attr("WARNING"),
               in_progress = states.attr("IN_PROGRESS");
    for (nb::handle line : get(folio, KIT_NAME("activity_log_list"))) {
        nb::object text =
            cat({get(line, KIT_NAME("activity_text")), nb::str(" ("), get(line, KIT_NAME("log_time")), nb::str(")")});
        nb::object state = get(line, KIT_NAME("activity_state"));
        if (eq(state, successful))
            log(self, "info", text);
        else if (eq(state, warning))
            log(self, "warning", text);
        else if (eq(state, in_progress))
            log(self, "error", cat({nb::str("Still in progress: "), text}));
        else
            log(self, "error", text);
    }
    self.attr("show_issues")(raise_error_on_issues);
}

void show_issues(nb::handle self, nb::handle raise_error_on_issues) {
    nb::object issues = get(self, KIT_NAME("async_op_issue_list"));
    if (!kit::truthy(issues)) return;
    log(self, "info", "Showing issues:");
    for (nb::handle issue : issues) log(self, "error", get(issue, KIT_NAME("msgs")));
    if (kit::truthy(raise_error_on_issues)) {
        PyErr_SetNone(kit::import_attr("korvantacore.exceptions", "ProcessExecutionError").ptr());
        throw nb::python_error();
    }
}

}  // namespace kvt::job_host
