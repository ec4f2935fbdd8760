// Console API core: the client of a region's console REST API, its factory
// and the converter of console replies. One define_* per class, called in
// loading order by module.cpp, and the request steps the operations share.
#pragma once

#include <utility>

#include "kit/kit.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::plane_rest {

// module.cpp: the names the module binds when it loads.
void define_imports(nb::module_ &m);

// converters.cpp
void define_response_converter(nb::module_ &m);

// client.cpp
void define_console_client(nb::module_ &m);

// factory.cpp
void define_client_factory(nb::module_ &m);

// ---------------------------------------------------------------- module names

// Remembers the module namespace; the first thing the module body does.

// A name of the module namespace, looked up at call time as a function of the
// module would (tests may replace names there).
extern kit::Globals global;
#define PR_GLOBAL(s) ::kvt::plane_rest::global(KIT_NAME(s))

// ---------------------------------------------------------------- small helpers

// key in mapping (the `in` operator).
using kit::contains;
// mapping[key]; KeyError as the mapping raises it.
using kit::item;
// d.get(key) for an exact dict: None when absent.
nb::object get_or_none(nb::handle d, nb::handle key);
// The text form of a value, as str() gives it.
inline nb::object text(nb::handle h) { return nb::str(h); }
// Present and not empty by its truth (None, "", 0, [] ... are empty).
inline bool has_value(nb::handle h) { return !h.is_none() && kit::truthy(h); }

inline nb::object ordinary_error_in_flight() { return kit::ordinary_exception_in_flight(); }

using kit::log_with_trace;

using kit::raise_from;

// converters.cpp: true for JSON true or a text reading "true" in any letter case.
bool flag_rule(nb::handle value);

// ---------------------------------------------------------------- console request steps

// The client's own logger (K8sConsoleClient.logger, read through the instance).
inline nb::object logger_of(nb::handle self) { return nb::getattr(self, KIT_NAME("logger")); }

// A time-out class read through the instance, so a client may carry its own.
inline nb::object timeout_of(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// "<host_url>/console/api/<path>".
nb::object api_url(nb::handle self, const char *path);

// (proxies, verify) from the settings, read for this request.
std::pair<nb::object, nb::object> proxy_settings();

// One request with the operation's verb: the settings' proxies and TLS
// verification, the client's Bearer header, the time-out, and `extra` (data,
// params, files) passed on to requests. No session, no retry.
nb::object send(nb::handle self, nb::handle verb, nb::handle url, nb::handle timeout, nb::dict extra = nb::dict());

// Same, with proxies and verification the caller already took from the settings.
nb::object send_with(nb::handle self, nb::handle verb, nb::handle url, nb::handle timeout, nb::handle proxies,
                     nb::handle verify, nb::dict extra);

// The reply's status code.
long status_of(nb::handle response);
// A successful reply: status code below 400.
inline bool reply_ok(nb::handle response) { return status_of(response) < 400; }
// The reply's body text.
inline nb::object body_text(nb::handle response) { return nb::getattr(response, KIT_NAME("text")); }
// The reply's body parsed as JSON.
inline nb::object body_json(nb::handle response) { return nb::getattr(response, KIT_NAME("json"))(); }

// The failure conversion of the client's converter with the operation's message.
nb::object failure_result(nb::handle self, const char *msg, nb::handle response);

// OPResult(success=True) and OPResult(success=True, msg=...).
nb::object success_result(nb::handle msg = nb::handle());

// OPResult(error=True, msg=msg, exc_info=True, exc_msg_in_details_only=True)
// with `exc` as the exception being handled.
nb::object exception_result(nb::handle msg, nb::handle exc);

// 443 over TLS, else 80: the port of the region's workers.
nb::object node_port(nb::handle self);

// ---------------------------------------------------------------- operations

// workers.cpp
nb::object get_fleet_nodes(nb::handle self, nb::handle service_type);
nb::object launch_node(nb::handle self, nb::handle instance_type_def, nb::handle instance_config,
                       nb::handle auto_shut_down_minutes, nb::handle service_type, nb::handle network_protocol,
                       nb::handle additional_params);
nb::object terminate_node(nb::handle self, nb::handle instance_id, nb::handle stop_reason, nb::args, nb::kwargs);
nb::object get_cluster_definition(nb::handle self);
nb::object list_instance_types(nb::handle self);
nb::object list_instance_templates(nb::handle self);
nb::object get_new_worker_counter(nb::handle self);

// account.cpp
nb::object change_password(nb::handle self, nb::handle old_password, nb::handle new_password);
nb::object get_groups(nb::handle self);
nb::object reset_password(nb::handle self, nb::handle email, nb::handle temp_code, nb::handle new_password);
nb::object get_workspace_credentials(nb::handle self, nb::handle instance_id);
nb::object push_files_to_git(nb::handle self, nb::handle git_key, nb::handle push_folder_name, nb::handle file_paths);

// browser.cpp
nb::object get_console_browser_session_cookies(nb::handle self);

// registry.cpp: the converters of the model and app registries' replies.
void define_registry_converters(kit::ClassBuilder &c);

// hosting.cpp: the client's operations on the model and app registries.
void define_hosting_operations(kit::ClassBuilder &c);
nb::object recreate_model_deployment(nb::handle self, nb::handle model_deployment_key);

// services.cpp: connections, secrets, AI assistants and add-ons
nb::object get_conn_conf_class(nb::handle conn_type);
nb::object convert_conn_dict(nb::handle conn_dict, nb::handle region, nb::handle key_prefix);
nb::object convert_ext_svc(nb::handle self, nb::handle ext_svc_dict);
nb::object get_connections(nb::handle self);
nb::object get_connection_by_uuid(nb::handle self, nb::handle conn_uuid);
nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write);
nb::object update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                             nb::handle tree_path, nb::handle can_write);
nb::object delete_connection(nb::handle self, nb::handle conn_uuid);
nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared);
nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key);
nb::object delete_secret(nb::handle self, nb::handle name);
nb::object get_ai_assistants(nb::handle self, nb::handle include_custom_tokens);
nb::object get_ai_assistant_config(nb::handle self, nb::handle key);
nb::object get_external_services(nb::handle self);
nb::object get_workflow_services(nb::handle self);
nb::object get_experiment_services(nb::handle self);
nb::object get_observability_services(nb::handle self);
nb::object get_workflow_service_by_key(nb::handle self, nb::handle service_key);
nb::object get_experiment_service(nb::handle self, nb::handle service_key, nb::handle service_name);
nb::object get_external_service_deployment_meta(nb::handle self, nb::handle service_key);
nb::object get_external_service_token(nb::handle self, nb::handle service_key);
// Docstrings and result annotations of the operations and converters above,
// given to the class builders before they finish.
void describe_services(kit::ClassBuilder &c);
void describe_service_conversions(kit::ClassBuilder &c);

}  // namespace kvt::plane_rest
