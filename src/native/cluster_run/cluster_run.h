// The distributed job runtime: the job defaults, the base adaptor of one
// executor (one worker pod of a distributed job) and the job kind classes.
// The executors of a job share nothing but the job folder; each unit here
// owns one side of that protocol (configuration, logs, state files,
// preparation, running, utilisation sampling).
#pragma once

#include <functional>

#include "kit/statements.h"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::cluster_run {

// ---------------------------------------------------------------- module names

// The module namespace (imports, DistJobDefaults, the classes), read at use so
// that a replaced name is seen by every later reader.
extern kit::Globals g_names;
#define CR_GLOBAL(s) ::kvt::cluster_run::g_names(KIT_NAME(s))

void define_imports(nb::module_ &m);   // module.cpp
void define_defaults(nb::module_ &m);  // module.cpp
void define_adaptor(nb::module_ &m);   // adaptor.cpp
void define_kinds(nb::module_ &m);     // kinds.cpp

// ---------------------------------------------------------------- members (members.cpp)

// A member function object for class `cls` built from its signature text, e.g.
// "(self, log_text: str, append_date: bool = True)" or "(self) -> bool": it
// calls `impl` and carries __qualname__, __module__, __annotations__ (the
// declared types as text), __defaults__, __signature__ and `doc`.
nb::object member(const char *cls, const char *name, nb::handle impl, const char *signature,
                  const char *doc = nullptr);

// The implementation of a static of several arguments: the call is bound to
// `signature` (types checked as above) and `fn` gets the arguments by name.
nb::object checked_static(const char *name, const char *signature, nb::object (*fn)(nb::dict));

// monitoring.cpp: the implemented statics of DistJobHelper and `distributed`
// that take their arguments by name, or an invalid object.
nb::object implemented_static(const char *cls, const char *name, const char *signature);

// Builders over kit::ClassBuilder for the three kinds of members.
void add_method(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature,
                const char *doc = nullptr);
void add_static(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature,
                const char *doc = nullptr);
void add_property(kit::ClassBuilder &c, const char *name, nb::handle getter, const char *result,
                  nb::handle setter = nb::handle(), const char *setter_signature = nullptr);

// ---------------------------------------------------------------- shared helpers (common.cpp)

nb::object defaults(const char *name);  // DistJobDefaults.<name>, read now
nb::object state(const char *name);     // DistJobExecutorState.<name>
nb::object job_helper(const char *name);  // DistJobHelper.<name>, read now
bool is_empty_text(nb::handle v);         // None or ""
nb::object os_path();                   // the os.path module
bool path_exists(nb::handle path);
nb::object path_join(std::initializer_list<nb::handle> parts);

// A configuration field of the adaptor's current job configuration.
nb::object conf_field(nb::handle self, const char *field);

// The lock that serialises changes of the executor's record and writes of its
// state file (reentrant; made on first use). Held with kit::HeldLock.
nb::object record_lock(nb::handle self);

// Logging through the adaptor's own operations, so that a job kind's override
// takes effect: self.log_<level>(text).
void log(nb::handle self, const char *level, nb::handle text);
void log(nb::handle self, const char *level, const char *text);

// helper.cpp: the implementation of a job kind's or DistJobHelper's member
// by class and member name, or an invalid object for one that another unit implements.
// A static takes its one argument, a method or property the instance.
nb::object implemented(const char *cls, const char *name);

// super(<cls>, self): the next class after `cls` in the instance's resolution order (kinds.cpp).
nb::object super_of(const char *cls, nb::handle self);

// script_kinds.cpp: one literal shell argument, bare (shlex quoting) or for
// use between double quotes (\ " $ and ` escaped).
nb::object sh_quote(nb::handle value);
nb::object dq_escape(nb::handle value);
nb::object python_py_file(nb::handle self);
nb::object python_py_file_path(nb::handle self);
nb::object python_measure_utilization(nb::handle self);
nb::object python_get_job_script(nb::handle self);
nb::object python_validate(nb::handle self);
nb::object torch_py_file(nb::handle self);
nb::object torch_get_os_env_variables(nb::handle self);
nb::object torch_validate(nb::handle self);
nb::object torch_get_job_script(nb::handle self);
nb::object horovod_get_job_script(nb::handle self);
nb::object deepspeed_create_hostfile(nb::handle self);
nb::object deepspeed_prepare_for_deepspeed(nb::handle self);
nb::object deepspeed_prepare(nb::handle self);
nb::object deepspeed_validate(nb::handle self);
nb::object deepspeed_get_job_script(nb::handle self);

// interactive.cpp: InteractiveClusterAdaptor
nb::object interactive_py_file_path(nb::handle self);
nb::object interactive_get_job_script(nb::handle self);
nb::object interactive_sleep_between_retries(nb::handle self);
nb::object interactive_retries(nb::handle self);
nb::object interactive_world_size(nb::handle self);
nb::object interactive_child_must_implement(nb::handle self);
nb::object interactive_run_cluster_coordinator(nb::handle self);
nb::object interactive_run_cluster_agent(nb::handle self);
nb::object interactive_wait_for_agents_to_join(nb::handle self);

// cluster_kinds.cpp: SparkAdaptor, DaskAdaptor, RayAdaptor
nb::object spark_master_url(nb::handle self);
nb::object spark_get_os_env_variables(nb::handle self);
nb::object spark_coordinator_command(nb::handle self);
nb::object spark_agent_command(nb::handle self);
nb::object spark_get_active_agent_count(nb::handle self, nb::handle client);
nb::object spark_worker_count_with_session(nb::handle self, nb::handle client);
nb::object dask_scheduler_tcp_address(nb::handle self);
nb::object dask_get_os_env_variables(nb::handle self);
nb::object dask_coordinator_command(nb::handle self);
nb::object dask_agent_command(nb::handle self);
nb::object dask_get_active_agent_count(nb::handle self, nb::handle client);
nb::object ray_head_address(nb::handle self);
nb::object ray_get_os_env_variables(nb::handle self);
nb::object ray_coordinator_command(nb::handle self);
nb::object ray_agent_command(nb::handle self);
nb::object ray_get_active_agent_count(nb::handle self, nb::handle client);

// ---------------------------------------------------------------- operations, by unit

// live_view.cpp: the live view's entry and body, arguments by name.
nb::object live_view(nb::dict a);
nb::object live_view_body(nb::dict a);

// config.cpp: construction, identity, addresses, settings, folders
void init(nb::handle self, nb::handle cluster_run_conf, nb::kwargs kwargs);
nb::object executors(nb::handle self);
nb::object executor(nb::handle self);
nb::object gpus(nb::handle self);
nb::object job_start_timeout_seconds(nb::handle self);
nb::object retries(nb::handle self);
nb::object sleep_between_retries(nb::handle self);
nb::object log_in_run_dir(nb::handle self);
nb::object py_venv_name(nb::handle self);
nb::object job_dir(nb::handle self);
nb::object run_dir(nb::handle self);
nb::object run_config_file_path(nb::handle self);
nb::object python_path(nb::handle self);
nb::object py_file(nb::handle self);
nb::object instance_id(nb::handle self);
nb::object world_size(nb::handle self);
nb::object coordinator_instance_id(nb::handle self);
nb::object coordinator_address(nb::handle self);
nb::object coordinator_port(nb::handle self);
nb::object host_address(nb::handle self);
nb::object host_address_fqdn(nb::handle self);
nb::object is_coordinator(nb::handle self);
nb::object is_agent(nb::handle self);
nb::object job_type(nb::handle self);
nb::object capture_script_output(nb::handle self);
nb::object terminate_on_completion(nb::handle self);
nb::object coordinator_is_worker(nb::handle self);

// logs.cpp
void log_error_to_home_dir(nb::handle log_text, nb::handle exc_info);
void log_to_run_dir(nb::handle self, nb::handle log_text, nb::handle append_date);
void log_debug(nb::handle self, nb::handle log_text);
void log_stdout(nb::handle self, nb::handle log_text);
void log_stderr(nb::handle self, nb::handle log_text);
void log_info(nb::handle self, nb::handle log_text, nb::handle append_date);
void log_warning(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date);
void log_error(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date);

// job_files.cpp
nb::object state_get(nb::handle self);
void state_set(nb::handle self, nb::handle cluster_run_state);
void persist_executor_file(nb::handle self);
void load_coordinator_cluster_run_conf(nb::handle self);
void refresh_executors_state(nb::handle self);
void set_initial_executor_state(nb::handle self);
nb::object coordinator_state(nb::handle self);

// preparation.cpp
nb::object all_agents_are_ready(nb::handle self);
nb::object coordinator_is_running(nb::handle self);
void prepare_run_dir(nb::handle self);
nb::object prepare_coordinator(nb::handle self);
nb::object prepare_agent(nb::handle self);
void prepare_my_drive_for_kvt_managed(nb::handle self);
nb::object prepare(nb::handle self);
void validate(nb::handle self);

// running.cpp
nb::object get_os_env_variables(nb::handle self);
nb::object get_job_script(nb::handle self);
void stream_task_output(nb::handle self, nb::handle stream, nb::handle log_function);
nb::object start_cluster_before_job(nb::handle self);
nb::object run_cluster_coordinator(nb::handle self);
nb::object run_cluster_agent(nb::handle self);
nb::object coordinator_needs_agent_command(nb::handle self);
void wait_for_agents_to_join(nb::handle self);
void run(nb::handle self);
void kill_job(nb::handle self);
void cleanup(nb::handle self);
// Sends `sig` to the process group the child leads (a group gone already is no error).
void signal_group(nb::handle child, int sig);
// Ends the process group the child leads: SIGTERM, then SIGKILL after the
// grace of a kill request (KILL_JOB_GRACE_SEC), logging "<what> did not
// terminate gracefully in ...".
void end_group(nb::handle self, nb::handle child, const char *what);
// Runs `body`; meanwhile (on the main thread) SIGINT and SIGTERM call
// `kill_request` on a thread of its own, logging "<SIGNAL> received: " and
// `doing`; once `body` has ended the executor's own handlers are back and the
// first such signal is handed on to them.
nb::object with_kill_signals(nb::handle self, nb::handle kill_request, const char *doing,
                             const std::function<nb::object()> &body);

// utilisation.cpp
nb::object measure_utilization(nb::handle self);
nb::object measure_utilization_interval(nb::handle self);
nb::object get_gpu_stats_for_nvidia(nb::handle self);
nb::object get_gpu_stats(nb::handle self);
void measure_utilization_loop(nb::handle self);

// Private members of DistJobAdaptor under their class-qualified names.
#define CR_PRIVATE(s) KIT_NAME("_DistJobAdaptor__" s)

}  // namespace kvt::cluster_run
