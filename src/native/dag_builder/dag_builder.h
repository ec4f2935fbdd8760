// Workflows: Airflow DAG and task files generated from a task-flow text,
// worker configuration files, test runs of the tasks on temporary workers,
// deployment, and the Airflow side (run parameters, worker configuration
// assembly, the task runner). Airflow and Jinja2 are imported only inside the
// operations that need them, so the module loads where they are missing.
#pragma once

#include <string_view>

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::dag_builder {

extern kit::Globals g_names;
#define DB_GLOBAL(s) ::kvt::dag_builder::g_names(KIT_NAME(s))

// The one logger of the module (Log.AIRFLOW), shared by AirflowHelper and the facade.
inline nb::object airflow_logger() { return DB_GLOBAL("workflows_logger"); }

// os.path.<fn>(args...).
template <typename... A>
nb::object os_path(const char *fn, A &&...args) {
    return DB_GLOBAL("os").attr("path").attr(fn)(std::forward<A>(args)...);
}
inline bool path_exists(nb::handle path) { return kit::truthy(os_path("exists", path)); }
inline nb::object join(nb::handle folder, nb::handle name) { return os_path("join", folder, name); }

// The worker configuration files of a workflow folder: the default of every task, and one per task.
constexpr const char *DEFAULT_WORKER_FILE = "default_worker.json";
constexpr const char *TASK_WORKER_FILE_SUFFIX = "_worker.json";

// `key in mapping`.
inline bool has(nb::handle mapping, const char *key) { return kit::truthy(mapping.attr("__contains__")(key)); }

// Unset in a worker configuration: None, "" or the text "None".
bool is_unset(nb::handle value);

// A task name becomes a file name in the workflow's folder: it must not be
// empty, hold a path separator or NUL, or name the folder itself or its parent.
bool plain_file_name(nb::handle name);

// The trimmed names of a task flow's stages, each once, in the order of first appearance.
nb::list unique_task_names(nb::handle stages);

// The files of the grammar: DagFlowConverter.dag_string_to_list.
nb::list dag_string_to_list(nb::handle dag_string);

// AirflowHelper's members, unit by unit, in the class's order.
void add_runner(kit::ClassBuilder &c);        // run_airflow_task, set_log_level
void add_run_params(kit::ClassBuilder &c);    // get_airflow_params
void add_file_readers(kit::ClassBuilder &c);  // _read_cloud_worker_config_from_airflow_global, _from_file
void add_assembly(kit::ClassBuilder &c);      // _generate_worker_config

void define_converter(nb::module_ &m);  // DagFlowConverter
void define_facade(nb::module_ &m);     // workflows

// The facade's operations specified in their own units.
nb::object generate_files(nb::handle dag_key, nb::handle dag_flow, nb::handle files_path,
                          nb::handle default_worker_config, nb::handle custom_worker_configs,
                          nb::handle save_credentials, nb::handle overwrite_existing, nb::handle schedule_interval,
                          nb::handle start_date, nb::handle retries, nb::handle dag_template, nb::handle task_template);
nb::object test_tasks(nb::handle dag_flow, nb::handle task_list, nb::handle files_path,
                      nb::handle default_worker_config, nb::handle custom_worker_configs,
                      nb::handle terminate_on_success, nb::handle terminate_on_failed);
void generate_worker_conf(nb::handle files_path, nb::handle default_worker_config, nb::handle custom_worker_configs,
                          nb::handle save_credentials);
// What the worker configuration writer would fail on, checked before a
// generation writes anything: the credentials filled in (the one region
// look-up) and every task-specific item, whose task file may be one of
// `to_come`, the names whose task files the generation is about to write.
void prepare_worker_conf(nb::handle files_path, nb::handle default_worker_config, nb::handle custom_worker_configs,
                         nb::handle save_credentials, nb::handle to_come);

}  // namespace kvt::dag_builder
