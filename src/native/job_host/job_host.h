// Worker processes: Process, the client-side handle on one data-processing
// process on a worker. Its operations are spread over one unit per area
// (identity, loading and lifetime, the heartbeat, steps, worker state and
// data, code steps, models); define_process lays them out in class order.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::job_host {

void define_imports(nb::module_ &m);  // module.cpp
void define_process(nb::module_ &m);  // process.cpp

// ---------------------------------------------------------------- module names

// The module namespace (imports, constants, the class); bound first by the body.
extern kit::Globals g_names;
#define JH_GLOBAL(s) ::kvt::job_host::g_names(KIT_NAME(s))

// ---------------------------------------------------------------- shared helpers (common.cpp)

// str(a) + str(b) + ...
nb::object cat(std::initializer_list<nb::handle> parts);

// The process's attribute `name` (AttributeError when missing).
inline nb::object get(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

// self.logger.<level>(text)
void log(nb::handle self, const char *level, nb::handle text);
void log(nb::handle self, const char *level, const char *text);

// self.foliodesk, its worksheet and its socket client.
nb::object desk(nb::handle self);  // asserts that it is there
nb::object folio_of(nb::handle self);
nb::object socket_caller_of(nb::handle self);

// endpoint_broker_glbl.<op>(socket_caller=<the process's client>, request=request)
nb::object send(nb::handle self, const char *op, nb::handle request);

// StepType / StepParam members by name.
nb::object step_type(const char *name);
nb::object step_param(const char *name);

// Step(step_type, step_params), both by position.
nb::object make_step(const char *type_name, nb::handle params);

// a == b and isinstance(o, cls), by the interpreter's rules.
inline bool eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline bool is_a(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// result.success
bool succeeded(nb::handle result);

// Raises SystemError: prefix + str(result.msg) + " " + str(result.details).
[[noreturn]] void raise_result(const char *prefix, nb::handle result);

// The code block of a step: Base64 (standard, padded) of the text's UTF-8 bytes, as text.
nb::object code_block(nb::handle text);

// A declared text/integer result: the value, or TypeError naming the operation.
nb::handle returned_str(nb::handle value, const char *op, bool none_ok = false);
nb::handle returned_int(nb::handle value, const char *op, bool none_ok = false);

// print(text): the text and a line end on standard output.
void print_line(nb::handle text);

// The reply's attribute, asserted (without a message) to be there (not None).
nb::object required(nb::handle obj, nb::handle name);

// Clears the access token of every prediction step in the list: tokens are
// short-lived secrets and stay out of recorded and saved steps.
void clear_prediction_tokens(nb::handle step_list);

// ---------------------------------------------------------------- operations, by unit

// identity.cpp
nb::object get_csv_header(nb::handle self);
nb::object to_str(nb::handle self);
nb::object to_repr(nb::handle self);
nb::object proc_id(nb::handle self);
nb::object os_pid(nb::handle self);
nb::object conn_conf(nb::handle self);
nb::object conn_info(nb::handle self);
nb::object worker_name(nb::handle self);
nb::object my_k8s_worker(nb::handle self);
nb::object my_k8s_region(nb::handle self);
nb::object get_eng(nb::handle df);

// lifetime.cpp
void init(nb::handle self, nb::handle node, nb::handle worker);
nb::object enter(nb::handle self);
void exit_(nb::handle self, nb::args args);
void finalise(nb::handle self);
void kill(nb::handle self, nb::handle kill_async);
void load(nb::handle self, nb::handle conn_conf, nb::handle engine);
void load_from_node(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle pool);

// heartbeat.cpp
void start_heartbeat(nb::handle self);
void heartbeat(nb::handle self, nb::handle stop_event);
void stop_heartbeat(nb::handle self);

// steps.cpp
void run_step(nb::handle self, nb::handle step, nb::handle record_step);
void show_recorded_steps(nb::handle self);
void delete_recorded_steps(nb::handle self, nb::args args);
void reset_recorded_steps(nb::handle self);
void run_recorded_steps(nb::handle self);
void add_step_builders(kit::ClassBuilder &c);  // the fourteen data-preparation builders

// worker_state.cpp
nb::object refresh_node_folio_state(nb::handle self, nb::handle wait_for_free_sec);
void wait_until_done(nb::handle self, nb::handle timeout_min);
nb::object get_df_from_node(nb::handle self);
nb::object get_df_copy(nb::handle self, nb::handle timeout_min);
void show_head(nb::handle self);
void save(nb::handle self, nb::handle connection, nb::handle timeout_min);
void save_on_node(nb::handle self, nb::handle conn_conf);
void save_folio(nb::handle self, nb::handle file_path, nb::handle sampling_method, nb::handle sample_size);
nb::object get_folio_activity_log(nb::handle self);
void show_logs(nb::handle self, nb::handle raise_error_on_issues);
void show_issues(nb::handle self, nb::handle raise_error_on_issues);

// code_steps.cpp
void run_custom_code(nb::handle self, nb::handle custom_function);
nb::object load_snippet(nb::handle self, nb::handle snippet_name);
void run_snippet(nb::handle self, nb::handle snippet_name, nb::kwargs kwargs);
void run_custom_sql(nb::handle self, nb::handle custom_sql, nb::handle sql_table_name);
nb::object get_custom_function_code(nb::handle custom_function);
nb::object get_file_path_in_caller_stack(nb::handle file_name_or_sub_path);
void join(nb::handle self, nb::handle conn_conf, nb::handle left_key_col_name, nb::handle right_key_col_name,
          nb::handle right_folio_name, nb::handle join_technique, nb::handle suffix_for_overlap,
          nb::handle summary_column);

// models.cpp
nb::object get_model_api_session_token(nb::handle self, nb::handle api_url, nb::handle for_upload, nb::handle token,
                                       nb::handle retry);
nb::object build_model(nb::handle self, nb::handle model_config, nb::handle timeout_min);
void register_model(nb::handle self);
nb::object find_model(nb::handle self, nb::handle model_text);
void predict(nb::handle self, nb::handle api_url, nb::handle api_token, nb::handle column_names,
             nb::handle new_column_name, nb::handle ground_truth_col, nb::handle model_id, nb::handle batch_size,
             nb::handle compression_algo);
void predict_with_offline_model(nb::handle self, nb::handle column_names, nb::handle new_column_name,
                                nb::handle future_horizon, nb::handle mlflow_model_uri, nb::handle model_conf_path,
                                nb::handle model_conf, nb::handle problem_type);

// The name under which the last model-build reply is kept (private to the class).
#define JH_MODEL_REPLY KIT_NAME("_Process__create_model_response")

}  // namespace kvt::job_host
