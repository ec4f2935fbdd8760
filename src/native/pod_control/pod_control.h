// Workers: `WorkerSize` and `WorkerImage` (views of a region's worker sizes and
// images) and `Worker` (one worker pod), whose operations are spread over one
// unit per area: the record, readiness and termination, tasks, data
// processes, file transfers, browser services and the text forms.
#pragma once

#include <initializer_list>

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::pod_control {

void define_imports(nb::module_ &m);       // module.cpp
void define_worker_size(nb::module_ &m);   // catalogue.cpp
void define_worker_image(nb::module_ &m);  // catalogue.cpp
void define_worker(nb::module_ &m);        // worker.cpp

// ---------------------------------------------------------------- module names

// The module namespace; bound first by the module body.
extern kit::Globals g_names;
#define PC_GLOBAL(s) ::kvt::pod_control::g_names(KIT_NAME(s))

// A name that the module binds when it loads, from a deliverable that may not
// be importable then; when it is missing, imported from `module` now.
nb::object bound_or_import(const char *name, const char *module);

// ---------------------------------------------------------------- shared helpers

// str() of each part, joined.
using kit::concat_str;

// a == b, as the interpreter compares.
bool equal(nb::handle a, nb::handle b);

// key in container.
using kit::contains;

// Present and not empty by its truth (None, "", 0 are empty).
inline bool has_value(nb::handle h) { return !h.is_none() && kit::truthy(h); }

// result.success / result.msgs of an OPResult.
inline bool succeeded(nb::handle result) { return kit::truthy(nb::getattr(result, KIT_NAME("success"))); }
inline nb::object msgs_of(nb::handle result) { return nb::getattr(result, KIT_NAME("msgs")); }

// raise <type>(prefix + str(tail)).
[[noreturn]] void raise_with(PyObject *type, const char *prefix, nb::handle tail);

// os.path.dirname(path).
nb::object folder_part(nb::handle path);

// The short name of an image address: the text before its first ":", then its
// last "/" segment; a failure is logged on `logger` and gives None.
nb::object image_id_of(nb::handle url, nb::handle logger);

// ---------------------------------------------------------------- text forms (forms.cpp)

// The CSV row of `self`: the properties named by `header`, in its order, as
// text, joined by ","; line feeds and carriage returns become blanks.
// `image_row` applies the image rules to its name and description.
nb::object csv_row(nb::handle self, const char *header, bool image_row = false);

// The listing "<header item>: <row item>" per line from the object's own
// get_csv_header() and __str__(); the row with a warning when they differ.
nb::object csv_listing(nb::handle self, const char *class_name);

// ---------------------------------------------------------------- the worker record (worker.cpp)

constexpr const char *kTerminatedWorker = "This worker is terminated. Please create a new worker.";

// The bound node record, None when unbound.
inline nb::object node_of(nb::handle self) { return nb::getattr(self, KIT_NAME("_node")); }

// The node guard: the node record, or an AssertionError "No Worker internal
// object located" (not made under -O).
nb::object require_node(nb::handle self);

// The terminated guard: ConnectionError `message` when the worker is terminating.
void refuse_terminated(nb::handle self, const char *message = kTerminatedWorker);

inline nb::object worker_logger() { return PC_GLOBAL("Worker").attr("logger"); }
inline nb::object broker() { return PC_GLOBAL("endpoint_broker_glbl"); }

// ---------------------------------------------------------------- operations, by area

// readiness.cpp
nb::object terminate(nb::handle self, nb::handle stop_reason);
nb::object ping(nb::handle self, nb::handle raise_on_error);
nb::object wait_until_ready(nb::handle self, nb::handle timeout);

// tasks.cpp
nb::object run_task(nb::handle self, nb::handle task_file_path, nb::handle capture_task_output,
                    nb::handle python_venv_name);
bool check_task(nb::handle self, nb::handle task_uuid);
nb::object get_logs(nb::handle self, nb::handle log_size_mb);
void view_logs(nb::handle self, nb::handle log_size_mb);

// processes.cpp
nb::object load(nb::handle self, nb::handle conn_conf, nb::handle engine);
nb::object create_socket_caller(nb::handle node);
nb::object proc_list(nb::handle self);
void remove_proc_from_cache(nb::handle self, nb::handle proc_id);
void kill_proc(nb::handle self, nb::handle proc_id);
void kill_all_procs(nb::handle self);

// files.cpp
nb::object upload_files(nb::handle self, nb::handle source, nb::handle destination, nb::handle max_files_to_upload);
void download_files(nb::handle self, nb::handle source, nb::handle destination);
nb::object get_all_files(nb::handle files_dir);

// browser.cpp
nb::object open_notebook(nb::handle self, nb::handle dark_mode, nb::handle get_url_only);
nb::object open_vscode(nb::handle self, nb::handle dark_mode, nb::handle get_url_only);
nb::object open_workspace(nb::handle self, nb::handle get_url_only);
nb::object get_workspace_credentials(nb::handle self);

}  // namespace kvt::pod_control
