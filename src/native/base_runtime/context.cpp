// CoreContext: where the process runs and as whom, read from environment
// variables. Construction fixes four fields; every other accessor reads the
// environment when called (see the other units of this folder).
#include "native/base_runtime/base_runtime.h"

namespace kvt::base_runtime {

// ---------------------------------------------------------------- environment helpers

nb::object env_get(nb::handle name) {
    nb::object environ = kit::import("os").attr("environ");
    PyObject *v = PyObject_GetItem(environ.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

nb::object env_or(nb::handle name, nb::handle fallback) {
    nb::object v = env_get(name);
    return v.is_none() ? nb::borrow(fallback) : v;
}

nb::object to_int(nb::handle text) {
    PyObject *r = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object decode_b64_text(nb::handle text) {
    nb::object raw = kit::import("base64").attr("b64decode")(text);
    PyObject *r = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "strict");
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object decode_b64_json(nb::handle text) { return kit::import("json").attr("loads")(decode_b64_text(text)); }

void print_line(nb::handle text, bool to_stderr) {
    nb::object stream = kit::import("sys").attr(to_stderr ? "stderr" : "stdout");
    kit::import("builtins").attr("print")(text, "file"_a = stream);
}

namespace {

// ---------------------------------------------------------------- construction

bool ctx_is_k8s() { return env_has(KIT_NAME("KUBERNETES_SERVICE_HOST")); }

// Only the exact word, in any letter case: " true", "1" and "yes" are false.
bool ctx_is_stateless(nb::handle) {
    nb::object v = env_or(KIT_NAME("KVT_CORE_STATELESS"), KIT_NAME("false"));
    return nb::str(v).attr("lower")().equal(KIT_NAME("true"));
}

// Comma is the only separator; pieces are lower-cased, trimmed, empty ones dropped.
void ctx_update_k8s_hosts_list(nb::handle self) {
    nb::object hosts = env_get(KIT_NAME("KVT_K8S_HOSTS"));
    if (hosts.is_none()) return;
    nb::object list = nb::getattr(self, KIT_NAME("k8s_host_list"));
    for (nb::handle piece : hosts.attr("split")(KIT_NAME(","))) {
        nb::object host = piece.attr("lower")().attr("strip")();
        if (PyUnicode_GET_LENGTH(host.ptr()) > 0) list.attr("append")(host);
    }
}

// The value as given, untrimmed; an empty value stays the empty string.
void ctx_update_refresh_token(nb::handle self) {
    nb::object token = env_get(KIT_NAME("KVT_API_TOKEN"));
    if (!token.is_none()) nb::setattr(self, KIT_NAME("refresh_token"), token);
}

void ctx_init(nb::handle self) {
    nb::setattr(self, KIT_NAME("is_k8s"), nb::bool_(ctx_is_k8s()));
    nb::setattr(self, KIT_NAME("is_stateless"), nb::bool_(ctx_is_stateless(self)));
    nb::setattr(self, KIT_NAME("_jwt_public_key"), nb::none());
    nb::setattr(self, KIT_NAME("_distributed_conf_dict"), nb::none());
    nb::setattr(self, KIT_NAME("k8s_host_list"), nb::list());
    ctx_update_k8s_hosts_list(self);
    nb::setattr(self, KIT_NAME("refresh_token"), nb::none());
    ctx_update_refresh_token(self);
}

}  // namespace

void define_context(nb::module_ &m) {
    kit::ClassBuilder c(m, "CoreContext");
    c.doc("Where this process runs (user machine, worker, app or model host, distributed job) and as whom,\n"
          "read from the environment.");
    // Defaults that hold until the constructor fills the fields.
    c.attr("is_k8s", nb::bool_(false));
    c.attr("k8s_host_list", nb::list());
    c.attr("refresh_token", nb::none());
    // The host name of the local test cluster's console (a substring of a host
    // list entry), and the cluster's DNS domain for in-cluster service names.
    c.attr("local_k8s_host", nb::str("localhost"));
    c.attr("k8s_cluster_domain", nb::str("cluster.local"));
    // The marker of the platform's EC2 machine image (file or folder).
    c.attr("_ec2_ami_marker", nb::str("/home/ubuntu/.korvanta/is_ec2"));

    c.def("__init__", &ctx_init, "self"_a);
    c.def_static("_is_k8s", &ctx_is_k8s);
    c.def("_is_stateless", &ctx_is_stateless, "self"_a);
    c.def("_update_k8s_hosts_list", &ctx_update_k8s_hosts_list, "self"_a);
    c.def("_update_refresh_token", &ctx_update_refresh_token, "self"_a);

    c.def_prop_ro("url_prefix", &url_prefix);
    c.def_prop_ro("is_local_k8s", &is_local_k8s);
    c.def_prop_ro("is_ec2_ami", &is_ec2_ami);
    c.def_prop_ro("primary_network_protocol", &primary_network_protocol);
    c.def_prop_ro("default_k8s_host_url", &default_k8s_host_url);
    c.def_prop_ro("internal_k8s_url", &internal_k8s_url);
    c.def_prop_ro("user_email", &user_email);
    c.def_prop_ro("user_id", &user_id);
    c.def_prop_ro("username", &username);
    c.def_prop_ro("k8s_worker_node_instance_id", &k8s_worker_node_instance_id);
    c.def_prop_ro("k8s_namespace", &k8s_namespace);
    c.def_prop_ro("distributed_conf_dict", &distributed_conf_dict);
    c.def_prop_ro("distributed_worker", &distributed_worker);
    c.def_prop_ro("auto_distributed_worker", &auto_distributed_worker);
    c.def_prop_ro("is_worker", &is_worker);
    c.def_prop_ro("running_on_modelhost", &running_on_modelhost);
    c.def_prop_ro("running_on_apphost", &running_on_apphost);
    c.def_prop_ro("apphost_app_prefix", &apphost_app_prefix);
    c.def_prop_ro("apphost_app_name", &apphost_app_name);
    c.def_prop_ro("apphost_app_version", &apphost_app_version);
    c.def_prop_ro("apphost_app_id", &apphost_app_id);
    c.def_prop_ro("jwt_public_key", &jwt_public_key);
    c.def_prop_ro("jwt_issuer", &jwt_issuer);
    c.def_prop_ro("worker_name", &worker_name);
    c.def_prop_ro("container_image", &container_image);
    c.def_prop_ro("creation_time", &creation_time);
    c.def_prop_ro("certificates_location", &certificates_location);
    c.def_prop_ro("job_id", &job_id);
    c.def_prop_ro("job_rank", &job_rank);
    c.def_prop_ro("gpu_count", &gpu_count);
    c.def_prop_ro("git_configs", &git_configs);
    c.def_prop_ro("user_provided_url", &user_provided_url);
    c.def_prop_ro("user_provided_token", &user_provided_token);
    c.def_prop_ro("api_token", &api_token);
    c.fields({{"is_k8s", "bool"},
              {"k8s_host_list", "list[str]"},
              {"refresh_token", "str | None"},
              {"is_stateless", "bool"}});
    c.types("_is_k8s", {{"return", "bool"}});
    c.types("_is_stateless", {{"return", "bool"}});
    c.types("_update_k8s_hosts_list", {{"return", "None"}});
    c.types("_update_refresh_token", {{"return", "None"}});
    for (const char *name : {"url_prefix", "primary_network_protocol", "internal_k8s_url", "user_email", "username",
                             "k8s_namespace", "apphost_app_prefix", "apphost_app_name", "apphost_app_version",
                             "jwt_public_key", "jwt_issuer", "worker_name", "container_image",
                             "certificates_location"})
        c.types(name, {{"return", "str"}});
    for (const char *name : {"is_local_k8s", "is_ec2_ami", "distributed_worker", "auto_distributed_worker",
                             "is_worker", "running_on_modelhost", "running_on_apphost"})
        c.types(name, {{"return", "bool"}});
    for (const char *name : {"default_k8s_host_url", "k8s_worker_node_instance_id", "job_id", "user_provided_url",
                             "user_provided_token", "api_token"})
        c.types(name, {{"return", "str | None"}});
    for (const char *name : {"user_id", "apphost_app_id", "job_rank"})
        c.types(name, {{"return", "int | None"}});
    c.types("gpu_count", {{"return", "int"}});
    c.types("distributed_conf_dict", {{"return", "dict[str, Any] | None"}});
    c.types("creation_time", {{"return", "datetime.datetime | None"}});
    c.types("git_configs", {{"return", "list | None"}});
    c.doc("url_prefix", "Path prefix of this process's web services. Returns a string.");
    c.doc("is_local_k8s", "Whether the region is the local test cluster. Returns a bool.");
    c.doc("is_ec2_ami", "Whether the machine is an EC2 machine image (marker file present). Returns a bool.");
    c.doc("primary_network_protocol", "Scheme of the console's public address. Returns a string.");
    c.doc("default_k8s_host_url", "The console's public address. Returns an optional string (None when not known).");
    c.doc("internal_k8s_url", "The console's in-cluster address. Returns a string.");
    c.doc("user_email", "The user's e-mail address. Returns a string.");
    c.doc("user_id", "The user's id. Returns an optional integer (None when not known).");
    c.doc("username", "The user's name. Returns a string.");
    c.doc("k8s_worker_node_instance_id", "Instance id of the worker node this pod serves. Returns an optional string (None when not known).");
    c.doc("k8s_namespace", "The Kubernetes namespace of the region. Returns a string.");
    c.doc("distributed_conf_dict", "The distributed-job configuration; read once and kept. Returns an optional string-keyed map (None when not known).");
    c.doc("distributed_worker", "Whether a distributed-job configuration is present. Returns a bool.");
    c.doc("auto_distributed_worker", "Whether the distributed-job configuration asks for automatic distribution. Returns a bool.");
    c.doc("is_worker", "Whether the process runs in a worker pod. Returns a bool.");
    c.doc("running_on_modelhost", "Whether the process runs on a model host. Returns a bool.");
    c.doc("running_on_apphost", "Whether the process runs on an app host. Returns a bool.");
    c.doc("apphost_app_prefix", "The app's prefix on an app host. Returns a string.");
    c.doc("apphost_app_name", "The app's name on an app host. Returns a string.");
    c.doc("apphost_app_version", "The app's version on an app host. Returns a string.");
    c.doc("apphost_app_id", "The app's id on an app host. Returns an optional integer (None when not known).");
    c.doc("jwt_public_key", "The public key that verifies tokens; read once and kept. Returns a string.");
    c.doc("jwt_issuer", "The expected issuer of tokens. Returns a string.");
    c.doc("worker_name", "The worker's name. Returns a string.");
    c.doc("container_image", "The pod's container image. Returns a string.");
    c.doc("creation_time", "When the worker was created. Returns an optional date and time (None when not known).");
    c.doc("certificates_location", "Path of the CA bundle for TLS connections. Returns a string.");
    c.doc("job_id", "The distributed job's id. Returns an optional string (None when not known).");
    c.doc("job_rank", "This member's rank in the job. Returns an optional integer (None when not known).");
    c.doc("gpu_count", "GPUs of this job member. Returns an integer.");
    c.doc("git_configs", "Git configurations given to the pod. Returns an optional list of string-keyed maps (None when not known).");
    c.doc("user_provided_url", "The region address the user gave. Returns an optional string (None when not known).");
    c.doc("user_provided_token", "The token the user gave. Returns an optional string (None when not known).");
    c.doc("api_token", "The API token; read afresh at each call. Returns an optional string (None when not known).");
    nb::object cls = c.finish();

    // Built once, while the module loads: no thread can see it half-filled.
    m.attr("base_runtime_glbl") = cls();
}

}  // namespace kvt::base_runtime
