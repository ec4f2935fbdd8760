// Runtime context: CoreContext and its process-wide instance base_runtime_glbl.
// The class is assembled in context.cpp; each unit supplies the accessors of
// one area (console endpoints, pod identity, distributed jobs).
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::base_runtime {

// ---------------------------------------------------------------- environment (read live through os.environ)

// The variable's value, or None when it is absent.
nb::object env_get(nb::handle name);
// The variable's value, or `fallback` when it is absent (an empty value stays empty).
nb::object env_or(nb::handle name, nb::handle fallback);
inline bool env_has(nb::handle name) { return !env_get(name).is_none(); }

// Base-10 integer text, optional sign, blanks around allowed; ValueError otherwise.
nb::object to_int(nb::handle text);
// Standard Base64 of UTF-8 text, decoded strictly and parsed as JSON; ValueError on any fault.
nb::object decode_b64_json(nb::handle text);
// Standard Base64 of UTF-8 text, decoded strictly.
nb::object decode_b64_text(nb::handle text);

// One line on the process's own stream (sys.stdout / sys.stderr).
void print_line(nb::handle text, bool to_stderr);

inline bool empty_or_none(nb::handle h) {
    return h.is_none() || (PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) == 0);
}

// ---------------------------------------------------------------- accessors by area

// Console endpoints and credentials.
nb::object url_prefix(nb::handle self);
bool is_local_k8s(nb::handle self);
nb::object primary_network_protocol(nb::handle self);
nb::object default_k8s_host_url(nb::handle self);
nb::object internal_k8s_url(nb::handle self);
nb::object k8s_namespace(nb::handle self);
nb::object jwt_public_key(nb::handle self);
nb::object jwt_issuer(nb::handle self);
nb::object certificates_location(nb::handle self);
nb::object user_provided_url(nb::handle self);
nb::object user_provided_token(nb::handle self);
nb::object api_token(nb::handle self);

// Pod identity.
bool is_ec2_ami(nb::handle self);
nb::object user_email(nb::handle self);
nb::object user_id(nb::handle self);
nb::object username(nb::handle self);
nb::object k8s_worker_node_instance_id(nb::handle self);
bool is_worker(nb::handle self);
bool running_on_modelhost(nb::handle self);
bool running_on_apphost(nb::handle self);
nb::object apphost_app_prefix(nb::handle self);
nb::object apphost_app_name(nb::handle self);
nb::object apphost_app_version(nb::handle self);
nb::object apphost_app_id(nb::handle self);
nb::object worker_name(nb::handle self);
nb::object container_image(nb::handle self);
nb::object creation_time(nb::handle self);
nb::object git_configs(nb::handle self);

// Distributed-job context.
nb::object distributed_conf_dict(nb::handle self);
bool distributed_worker(nb::handle self);
bool auto_distributed_worker(nb::handle self);
nb::object job_id(nb::handle self);
nb::object job_rank(nb::handle self);
nb::object gpu_count(nb::handle self);

void define_context(nb::module_ &m);

}  // namespace kvt::base_runtime
