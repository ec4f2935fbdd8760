// Region session: `Region` (one logged-in region with its console client and
// cached lists), the `regions` facade and the `auth` facade. One define_* per
// class, called in loading order by module.cpp; the Region operations of each
// area live in the unit of that area and are added to the class in order.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::site_control {

// module.cpp: the names the module binds when it loads.
void define_imports(nb::module_ &m);

// region.cpp
void define_region(nb::module_ &m);

// facade.cpp
void define_regions(nb::module_ &m);
void define_auth(nb::module_ &m);

// ---------------------------------------------------------------- module names

// Remembers the module namespace; the first thing the module body does.
void bind_globals(nb::module_ &m);

// A name of the module namespace, looked up at call time as a function of the
// module would (tests may replace names there).
nb::object global(nb::handle name);
#define SC_GLOBAL(s) ::kvt::site_control::global(KIT_NAME(s))

// A name of a deliverable that is not loaded with this module: the worker,
// model, app, workflow and connection modules load this one themselves, so
// they are imported by the operation that needs them, when it runs.
nb::object late_name(const char *module, const char *name);

// ---------------------------------------------------------------- small helpers

// Present and not empty by its truth (None, "", 0, [] ... are empty).
inline bool has_value(nb::handle h) { return !h.is_none() && kit::truthy(h); }

// The text with every "https://" and then every "http://" removed.
nb::object strip_scheme(nb::handle text);

// a == b by the objects' own equality.
bool equal(nb::handle a, nb::handle b);

// key in container (the `in` operator).
bool contains(nb::handle container, nb::handle key);

// An AssertionError with `message` unless `cond` holds; made also under -O,
// for checks that guard what is saved.
void require(bool cond, nb::handle message);

// Raises `type(message)` with `context` as its __context__ (raised while
// handling it), and also as its __cause__ when `as_cause` is set.
[[noreturn]] void raise_after(PyObject *type, nb::handle message, nb::handle context, bool as_cause);

// Inside a catch block: the error in flight as an exception object; an error
// outside the ordinary family (KeyboardInterrupt, SystemExit) is raised again.
nb::object ordinary_error_in_flight();

// Region.logger, through which the region and both facades log.
inline nb::object region_logger() { return SC_GLOBAL("Region").attr("logger"); }

// ---------------------------------------------------------------- saved regions

// After a save of the saved region list, which makes its last record the
// default: puts back the default the user had, or clears it when the user's
// default was among the forgotten region keys.
void keep_default_after_forget(nb::handle default_before, nb::handle forgotten_keys);

// ---------------------------------------------------------------- Region areas

// logout.cpp: Region.logout.
void region_logout(nb::handle self);

// The worker operations, in their places of the class: workers.cpp (reuse,
// termination, task runs), with worker_lists.cpp (the worker, size and image
// lists) and worker_launch.cpp (creation).
void add_worker_creation_ops(kit::ClassBuilder &c);     // worker_list .. _create_worker
void add_task_ops(kit::ClassBuilder &c);                // run_task
void add_worker_lookup_ops(kit::ClassBuilder &c);       // get_worker
void add_worker_termination_ops(kit::ClassBuilder &c);  // remove_worker_from_cache, terminate_worker
void add_terminate_all_ops(kit::ClassBuilder &c);       // terminate_all_workers
void add_worker_catalogue_ops(kit::ClassBuilder &c);    // worker_size_list .. reload_worker_image_list

// ---------------------------------------------------------------- region workers

// A cached list of the region by its age rule: reloaded (reload method called
// without arguments) when never loaded or older than `CoreDef.<age_constant>`
// seconds; `stamp` names the field of its last load (names interned: KIT_NAME).
void reload_if_stale(nb::handle self, nb::handle stamp, nb::handle age_constant, nb::handle reload);

// Seconds since the stamp in field `stamp`, None when never loaded.
nb::object list_age(nb::handle self, nb::handle stamp);

// datetime.now() of the module's datetime.
inline nb::object now() { return SC_GLOBAL("datetime").attr("now")(); }

// The deliverables the worker operations use, looked up when they run.
inline nb::object worker_class() { return late_name("korvantacore.pod_control", "Worker"); }
inline nb::object endpoint_broker() { return late_name("korvantacore.endpoint_broker", "endpoint_broker_glbl"); }

// worker_lists.cpp
nb::object worker_list(nb::handle self);
void reload_worker_list(nb::handle self, nb::handle service_type);
nb::object worker_size_list(nb::handle self);
void reload_worker_size_list(nb::handle self);
nb::object worker_image_sort_key(nb::handle worker_image);
nb::object worker_image_list(nb::handle self);
void reload_worker_image_list(nb::handle self);
nb::object get_default_worker_size(nb::handle self);
nb::object get_default_worker_image(nb::handle self, nb::handle service_type);
nb::object get_worker(nb::handle self, nb::handle worker_name_or_num);
void remove_worker_from_cache(nb::handle self, nb::handle worker_name);
// Workers of the cached list that `match`es, with get_worker's reload rule:
// the list is reloaded once when nothing matched and it is more than 3
// seconds old (or was never loaded).
nb::list find_workers(nb::handle self, bool (*match)(nb::handle worker, nb::handle wanted), nb::handle wanted);

// worker_launch.cpp
bool shall_worker_wait_until_ready(nb::handle self, nb::handle worker_config);
nb::object region_create_worker(nb::handle self, nb::handle worker_config, nb::handle wait_until_ready, nb::kwargs);
nb::object region_create_workspace(nb::handle self, nb::handle worker_config, nb::kwargs);
nb::object launch_new_k8s_node(nb::handle self, nb::handle cloud_worker_config);
nb::object create_worker_now(nb::handle self, nb::handle config, nb::handle wait_until_ready);

// services.cpp: the model, app, workflow, add-on, connection and secret
// operations, in their places of the class, with their help texts.
void add_registry_ops(kit::ClassBuilder &c);                 // model_prefix_list .. deploy_workflow
void add_session_token_and_addon_ops(kit::ClassBuilder &c);  // get_model_api_session_token .. get_addon_session_token
void add_connection_lookup_ops(kit::ClassBuilder &c);        // get_connection
void add_connection_and_secret_ops(kit::ClassBuilder &c);    // __conn_list_sort_key .. delete_secret
void add_model_deployment_ops(kit::ClassBuilder &c);         // recreate_model_deployment

// A read-only shallow copy of a cached list: again a KvtList, same records.
nb::object read_only_copy(nb::handle list);

// The region's console client (Region._console_client).
inline nb::object console_of(nb::handle self) { return nb::getattr(self, KIT_NAME("_console_client")); }

// OPResult.success.
inline bool succeeded(nb::handle result) { return kit::truthy(nb::getattr(result, KIT_NAME("success"))); }

// registry.cpp: the six registry lists (model prefixes .. app deployment
// settings); `index` is the row of the list in the registry table.
nb::object registry_list(nb::handle self, int index);
void reload_registry_list(nb::handle self, int index);
constexpr int kRegistryLists = 6;
const char *registry_list_name(int index);
const char *registry_reload_name(int index);
nb::object recreate_model_deployment(nb::handle self, nb::handle model_deployment_key);

// deployments.cpp
nb::object deploy_model(nb::handle self, nb::handle deployment_key, nb::handle prefix, nb::handle model_name,
                        nb::handle model_dir);
nb::object deploy_app(nb::handle self, nb::handle deployment_setting_key, nb::handle prefix, nb::handle app_name,
                      nb::handle app_dir, nb::handle visible_name, nb::handle description, nb::handle startup_script,
                      nb::handle env_variables, nb::handle personal_secrets, nb::handle shared_secrets,
                      nb::handle icon);
nb::object prepare_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle deployment_setting_key);
void remove_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle deployment_setting_key);
void delete_app(nb::handle self, nb::handle app_id, nb::handle prefix, nb::handle app_name);
void delete_app_version(nb::handle self, nb::handle version, nb::handle app_id, nb::handle prefix, nb::handle app_name);
void deploy_workflow(nb::handle self, nb::handle service_key, nb::handle dag_key, nb::handle files_path,
                     nb::handle max_files_to_upload, nb::args, nb::kwargs);

// session_tokens.cpp
nb::object get_model_api_session_token(nb::handle self, nb::handle api_url, nb::handle for_upload, nb::handle token,
                                       nb::handle retry);
nb::object get_app_api_session_token(nb::handle self, nb::handle api_url, nb::handle app_id, nb::handle for_upload,
                                     nb::handle token, nb::handle retry);
nb::object get_addon_session_token(nb::handle self, nb::handle url, nb::handle key, nb::handle addon, nb::handle token);

// vault.cpp: connections, secrets and add-ons.
nb::object conn_list_sort_key(nb::handle conn);
nb::object connection_list(nb::handle self);
void reload_connection_list(nb::handle self);
nb::object get_connection(nb::handle self, nb::handle uuid_or_name);
nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write);
void update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                       nb::handle tree_path, nb::handle can_write);
nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared);
nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key);
void delete_secret(nb::handle self, nb::handle name);
nb::object addon_list(nb::handle self);
void reload_addon_list(nb::handle self);
nb::object get_addon(nb::handle self, nb::handle key);
void open_addon(nb::handle self, nb::handle key);

// login.cpp
nb::object login(nb::handle url, nb::handle email, nb::handle password, nb::handle one_time_password,
                 nb::handle refresh_token, nb::handle access_token, nb::handle token, nb::handle save_password,
                 nb::handle save_config, nb::args, nb::kwargs);
nb::object auto_login();

// choice.cpp
nb::object get_region_list();
nb::object get_region(nb::handle region_key, nb::args, nb::kwargs);
nb::object get_default_region(nb::args, nb::kwargs);
nb::object current_region(nb::args, nb::kwargs);
nb::object region_factory(nb::handle worker_config);
bool set_default_region(nb::handle region_key, nb::args, nb::kwargs);

// logout.cpp
void logout(nb::handle region_key, nb::handle all_regions, nb::args, nb::kwargs);

}  // namespace kvt::site_control
