// Process: the class with its operations in definition order.
#include "korvantacore/job_host/job_host.h"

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
    c.finish();
}

}  // namespace kvt::job_host
