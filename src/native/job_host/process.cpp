// Process: the class with its operations in definition order.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

constexpr const char *kDoc =
    "A data-processing process on a worker: an operating-system process in the worker's environment that\n"
    "can load and change data, run transformations, code snippets and SQL, and take part in model building\n"
    "and prediction. It is killed automatically when it leaves a with block.\n"
    "\n"
    "Typical use:\n"
    "\n"
    "    with worker.load(conn_conf) as proc:\n"
    "        proc.filter(\"amount > 100\")\n"
    "        proc.sort_column([\"amount\"], [False])\n"
    "        df = proc.get_df_copy()\n";

// Declared types of the members of Process (the step builders declare their own).
void describe_process(kit::ClassBuilder &c) {
    c.fields({{"worker", "Worker"}, {"foliodesk", "WorksheetManager"}, {"async_op_issue_list", "list[OPResult]"},
              {"alive", "bool"}, {"_heart_beat_failure_count", "int"}});
    c.types("__init__", {{"node", "CloudNode"}, {"worker", "Worker"}, {"return", "None"}});
    c.types("get_csv_header", {{"return", "str"}});
    c.types("__str__", {{"return", "str"}});
    c.types("proc_id", {{"return", "int"}});
    c.types("os_pid", {{"return", "int"}});
    c.types("conn_conf", {{"return", "ConnConf | None"}});
    c.types("conn_info", {{"return", "str"}});
    c.types("worker_name", {{"return", "str"}});
    c.types("_refresh_node_folio_state", {{"wait_for_free_sec", "float"}});
    c.types("run_step", {{"step", "Step"}});
    c.types("get_eng", {{"return", "KVTEng"}});
    c.types("save_folio", {{"file_path", "str"}, {"sampling_method", "str | None"}, {"sample_size", "int | None"}});
    c.types("get_folio_activity_log", {{"return", "str"}});
    c.types("my_k8s_worker", {{"return", "K8sCloudNode"}});
    c.types("my_k8s_region", {{"return", "K8sRegion"}});
    c.types("get_model_api_session_token", {{"api_url", "str"}, {"token", "str | None"}, {"return", "str | None"}});
    c.types("_load_from_node", {{"conn_conf", "ConnConf | None"}, {"node_eng_conf", "EngConf | None"},
                                {"encoding", "str | None"}});
    c.types("_save_on_node", {{"conn_conf", "ConnConf"}});
    c.types("get_file_path_in_caller_stack", {{"file_name_or_sub_path", "str | None"}, {"return", "str"}});
    c.types("load", {{"conn_conf", "dict | str | ConnConf"}});
    c.types("save", {{"connection", "dict | str"}});
    c.types("_load_snippet", {{"snippet_name", "str"}, {"return", "tuple['SnippetMeta', str]"}});
    c.types("run_snippet", {{"snippet_name", "str"}});
    c.types("run_custom_sql", {{"custom_sql", "str"}, {"sql_table_name", "str"}});
    c.types("_get_custom_function_code", {{"return", "str"}});
    c.types("build_model", {{"model_config", "dict | str"}, {"return", "ModelConfig | None"}});
    c.types("find_model", {{"model_text", "str"}, {"return", "ModelSearchResults | None"}});
    c.types("predict", {{"api_url", "str"}, {"api_token", "str | None"}, {"column_names", "list[str] | None"},
                        {"new_column_name", "str | None"}, {"ground_truth_col", "str | None"},
                        {"model_id", "int | None"}, {"batch_size", "int | None"}, {"compression_algo", "str | None"}});
    c.types("predict_with_offline_model",
            {{"column_names", "list[str] | None"}, {"new_column_name", "str | None"}, {"future_horizon", "int | None"},
             {"mlflow_model_uri", "str | None"}, {"model_conf_path", "str | None"}, {"model_conf", "str | None"},
             {"problem_type", "str | None"}});
    c.types("join", {{"conn_conf", "str | dict"}, {"left_key_col_name", "str"}, {"right_key_col_name", "str"}});
    c.types("_get_df_from_node", {{"return", "pd.DataFrame"}});
    c.types("get_df_copy", {{"return", "pd.DataFrame"}});
}

}  // namespace

void define_process(nb::module_ &m) {
    kit::ClassBuilder c(m, "Process");
    c.attr("__doc__", nb::str(kDoc));
    c.attr("logger", JH_GLOBAL("get_logger")(JH_GLOBAL("Log").attr("PROCESS")));
    c.def("__init__", &init, "self"_a, "node"_a.none(), "worker"_a.none());
    c.def("__enter__", &enter, "self"_a);
    c.def("__exit__", &exit_, "self"_a, "args"_a);
    c.def("__del__", &finalise, "self"_a);
    c.def("get_csv_header", &get_csv_header, "self"_a);
    c.def("__str__", &to_str, "self"_a);
    c.def("__repr__", &to_repr, "self"_a);
    c.def_prop_ro("proc_id", &proc_id);
    c.def_prop_ro("os_pid", &os_pid);
    c.def_prop_ro("conn_conf", &conn_conf);
    c.def_prop_ro("conn_info", &conn_info);
    c.def_prop_ro("worker_name", &worker_name);
    c.def("_refresh_node_folio_state", &refresh_node_folio_state, "self"_a, "wait_for_free_sec"_a.none() = 600.0);
    c.def("run_step", &run_step, "self"_a, "step"_a.none(), "record_step"_a.none() = true);
    c.def_static("get_eng", &get_eng, "df"_a.none());
    c.def("show_recorded_steps", &show_recorded_steps, "self"_a);
    c.def("delete_recorded_steps", &delete_recorded_steps, "self"_a, "args"_a);
    c.def("reset_recorded_steps", &reset_recorded_steps, "self"_a);
    c.def("run_recorded_steps", &run_recorded_steps, "self"_a);
    c.def("save_folio", &save_folio, "self"_a, "file_path"_a.none(), "sampling_method"_a.none() = "TOP",
          "sample_size"_a.none() = 1000);
    c.def("get_folio_activity_log", &get_folio_activity_log, "self"_a);
    c.def("show_logs", &show_logs, "self"_a, "raise_error_on_issues"_a.none() = true);
    c.def("show_issues", &show_issues, "self"_a, "raise_error_on_issues"_a.none() = true);
    c.def_prop_ro("my_k8s_worker", &my_k8s_worker);
    c.def_prop_ro("my_k8s_region", &my_k8s_region);
    c.def("get_model_api_session_token", &get_model_api_session_token, "self"_a, "api_url"_a.none(),
          "for_upload"_a.none() = false, "token"_a.none() = nb::none(), "retry"_a.none() = 3);
    c.def("_load_from_node", &load_from_node, "self"_a, "conn_conf"_a.none(), "node_eng_conf"_a.none() = nb::none(),
          "encoding"_a.none() = "utf-8", "estimated_row_count"_a.none() = 0, "pool"_a.none() = true);
    c.def("_save_on_node", &save_on_node, "self"_a, "conn_conf"_a.none());
    c.def_static("get_file_path_in_caller_stack", &get_file_path_in_caller_stack, "file_name_or_sub_path"_a.none());
    c.def("show_head", &show_head, "self"_a);
    c.def("load", &load, "self"_a, "conn_conf"_a.none(), "engine"_a.none() = "AUTO");
    c.def("save", &save, "self"_a, "connection"_a.none(), "timeout_min"_a.none() = 600);
    add_step_builders(c);
    c.def("run_custom_code", &run_custom_code, "self"_a, "custom_function"_a.none());
    c.def("_load_snippet", &load_snippet, "self"_a, "snippet_name"_a.none());
    c.def("run_snippet", &run_snippet, "self"_a, "snippet_name"_a.none(), "kwargs"_a);
    c.def("run_custom_sql", &run_custom_sql, "self"_a, "custom_sql"_a.none(), "sql_table_name"_a.none());
    c.def_static("_get_custom_function_code", &get_custom_function_code, "custom_function"_a.none());
    c.def("build_model", &build_model, "self"_a, "model_config"_a.none(), "timeout_min"_a.none() = 300);
    c.def("register_model", &register_model, "self"_a);
    c.def("find_model", &find_model, "self"_a, "model_text"_a.none());
    c.def("predict", &predict, "self"_a, "api_url"_a.none(), "api_token"_a.none() = nb::none(),
          "column_names"_a.none() = nb::none(), "new_column_name"_a.none() = nb::none(),
          "ground_truth_col"_a.none() = nb::none(), "model_id"_a.none() = nb::none(),
          "batch_size"_a.none() = nb::none(), "compression_algo"_a.none() = nb::none());
    c.def("predict_with_offline_model", &predict_with_offline_model, "self"_a, "column_names"_a.none() = nb::none(),
          "new_column_name"_a.none() = nb::none(), "future_horizon"_a.none() = nb::none(),
          "mlflow_model_uri"_a.none() = nb::none(), "model_conf_path"_a.none() = nb::none(),
          "model_conf"_a.none() = nb::none(), "problem_type"_a.none() = nb::none());
    c.def("join", &join, "self"_a, "conn_conf"_a.none(), "left_key_col_name"_a.none(), "right_key_col_name"_a.none(),
          "right_folio_name"_a.none() = nb::none(), "join_technique"_a.none() = "Left",
          "suffix_for_overlap"_a.none() = "_right", "summary_column"_a.none() = false);
    c.def("_get_df_from_node", &get_df_from_node, "self"_a);
    c.def("wait_until_done", &wait_until_done, "self"_a, "timeout_min"_a.none() = 600);
    c.def("get_df_copy", &get_df_copy, "self"_a, "timeout_min"_a.none() = 600);
    c.def("kill", &kill, "self"_a, "kill_async"_a.none() = false);
    c.def("_start_heartbeat", &start_heartbeat, "self"_a);
    c.def("_heartbeat", &heartbeat, "self"_a, "stop_event"_a.none() = nb::none());
    c.doc("get_csv_header", "The header line of the process's CSV form.");
    c.doc("proc_id", "The process's identifier on its worker, or -1 when it has none.");
    c.doc("os_pid", "The operating-system process identifier of the process on its worker, or None.");
    c.doc("conn_conf", "The connection settings of the data that the process loaded.");
    c.doc("conn_info", "A short description of the loaded data's connection, or None.");
    c.doc("worker_name", "The name of the worker that runs the process, or None.");
    c.doc("run_step", "Runs `step` on the worker and, with `record_step`, adds it to the recorded steps.\n\nRaises SystemError with the worker's message when the step fails.");
    c.doc("get_eng", "The compute engine of data frame `df`.");
    c.doc("show_recorded_steps", "Prints the recorded steps, numbered from 1.");
    c.doc("delete_recorded_steps", "Removes the recorded steps with the given numbers (counted from 1).\n\nRaises AttributeError when a number is not between 1 and the number of steps.");
    c.doc("reset_recorded_steps", "Removes all recorded steps.");
    c.doc("run_recorded_steps", "Resets the worker to its loaded data and runs the recorded steps again, in order.\n\nRaises when the worker cannot be reset or a step fails.");
    c.doc("save_folio", "Saves the worksheet to the local file `file_path`, its data sampled by `sampling_method`\nand `sample_size`. Raises SystemError when saving fails.");
    c.doc("get_folio_activity_log", "The worksheet's activity log as text, one line per entry.");
    c.doc("show_logs", "Logs every entry of the worksheet's activity log at the level of its outcome, then shows\nthe issues (see `show_issues`).");
    c.doc("show_issues", "Logs the issues of the process's asynchronous operations.\n\nRaises ProcessExecutionError when there are issues and `raise_error_on_issues` is set.");
    c.doc("my_k8s_worker", "The Kubernetes worker node that runs the process.\n\nRaises when the process does not run on a Kubernetes worker.");
    c.doc("my_k8s_region", "The Kubernetes region of the worker that runs the process.\n\nRaises when the process does not run in a Kubernetes region.");
    c.doc("get_model_api_session_token", "A session token for the model API at `api_url` (for uploads with `for_upload`),\nobtained through the worker with up to `retry` attempts; None when there is none.");
    c.doc("get_file_path_in_caller_stack", "The path of `file_name_or_sub_path` as given when it exists, else beside the\ncalling script when it exists there.");
    c.doc("show_head", "Prints the first rows of the worksheet's data frame; logs a warning when there is none.");
    c.doc("load", "Loads the data of `conn_conf` (a ConnConf, a dictionary, JSON text or the path of a JSON file)\ninto the process on the worker, using compute engine `engine`.\n\nRaises ConnectionError without a worker and ValueError for connection settings of another kind.");
    c.doc("save", "Saves the process's data to `connection`, waiting up to `timeout_min` minutes for the worker.\n\nRaises SystemError when saving fails.");
    c.doc("run_custom_code", "Runs the source of function `custom_function` over the data as a RUN_CODE step.");
    c.doc("run_snippet", "Runs the snippet `snippet_name` over the data as a RUN_CODE step, with the keyword arguments\nas the snippet's parameters.");
    c.doc("run_custom_sql", "Runs the SQL query `custom_sql` over the data, which the query names `sql_table_name`.");
    c.doc("build_model", "Builds an AI model on the worker from `model_config` (a dictionary, JSON text or the path of a\nJSON file) and waits up to `timeout_min` minutes for it.\n\nReturns the built model's configuration. Raises ValueError for a wrong configuration,\nTimeoutError when the build does not finish in time and SystemError when it fails.");
    c.doc("register_model", "Registers the model of the latest successful build.\n\nRaises SystemError when there is no such build or registration fails.");
    c.doc("find_model", "The models whose search matches `model_text`, or None when the search fails.");
    c.doc("predict", "Adds a column of predictions made by the model API at `api_url` for the rows of the data.");
    c.doc("predict_with_offline_model", "Adds a column of predictions made on the worker by a model that is not served\n(an MLflow model or a model configuration).");
    c.doc("join", "Joins the data with the data of `conn_conf` on the given key columns.\n\nRaises ValueError when `conn_conf` is missing or of the wrong kind.");
    c.doc("wait_until_done", "Waits until the worker has finished the process's steps.\n\nRaises TimeoutError after `timeout_min` minutes.");
    c.doc("get_df_copy", "Waits until the worker is done (see `wait_until_done`) and returns a copy of its data frame.");
    c.doc("kill", "Ends the process on the worker (without waiting with `kill_async`); failures are logged.");
    describe_process(c);
    c.finish();
}

}  // namespace kvt::job_host
