// Console endpoints and credentials: the console's public and in-cluster
// addresses, the namespace, the path prefix of this process's services, the
// credentials handed to the process, the CA bundle and the token-verifying key.
#include "native/base_runtime/base_runtime.h"

namespace kvt::base_runtime {

namespace {

bool on_k8s(nb::handle self) { return kit::truthy(nb::getattr(self, KIT_NAME("is_k8s"))); }

nb::object concat(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

nb::object k8s_namespace(nb::handle) { return env_or(KIT_NAME("KVT_NAMESPACE"), KIT_NAME("kvt-ns")); }

nb::object primary_network_protocol(nb::handle) { return env_or(KIT_NAME("KVT_PRIMARY_PROTOCOL"), KIT_NAME("https")); }

nb::object user_provided_url(nb::handle) { return env_get(KIT_NAME("KVT_URL")); }

nb::object user_provided_token(nb::handle) { return env_get(KIT_NAME("KVT_TOKEN")); }

nb::object api_token(nb::handle) { return env_get(KIT_NAME("KVT_API_TOKEN")); }

nb::object jwt_issuer(nb::handle) { return env_or(KIT_NAME("KVT_JWT_ISSUER"), KIT_NAME("")); }

nb::object url_prefix(nb::handle self) {
    if (!on_k8s(self)) return nb::str("/");
    nb::object instance_id = k8s_worker_node_instance_id(self);
    kit::check(!instance_id.is_none());
    return concat(concat(KIT_NAME("/wn/"), instance_id), KIT_NAME("/"));
}

bool is_local_k8s(nb::handle self) {
    if (!on_k8s(self)) return false;
    nb::object local = nb::getattr(self, KIT_NAME("local_k8s_host"));
    if (!kit::truthy(local)) return false;
    for (nb::handle host : nb::getattr(self, KIT_NAME("k8s_host_list"))) {
        int r = PySequence_Contains(host.ptr(), local.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

// Only the first host is used; an empty host list on Kubernetes is an IndexError.
nb::object default_k8s_host_url(nb::handle self) {
    if (!on_k8s(self)) return nb::none();
    nb::object hosts = nb::getattr(self, KIT_NAME("k8s_host_list"));
    PyObject *first = PySequence_GetItem(hosts.ptr(), 0);
    if (!first) throw nb::python_error();
    return concat(concat(primary_network_protocol(self), KIT_NAME("://")), nb::steal(first));
}

nb::object internal_k8s_url(nb::handle self) {
    nb::object url = concat(KIT_NAME("http://kvt-svc-console."), k8s_namespace(self));
    url = concat(url, KIT_NAME(".svc."));
    url = concat(url, nb::getattr(self, KIT_NAME("k8s_cluster_domain")));
    return concat(url, KIT_NAME(":8000"));
}

nb::object certificates_location(nb::handle self) {
    if (on_k8s(self)) {
        nb::object path = kit::import("korvantacore.base_terms").attr("CoreDef").attr("K8S_CERTIFICATES_LOCATION");
        if (kit::truthy(kit::import("os").attr("path").attr("exists")(path))) return path;
    }
    return kit::import("certifi").attr("where")();
}

// Kept after the first successful decode. Only an absent variable is an error;
// an empty one gives the empty text, which the token check refuses as a key.
nb::object jwt_public_key(nb::handle self) {
    nb::object cached = nb::getattr(self, KIT_NAME("_jwt_public_key"));
    if (!cached.is_none()) return cached;
    nb::object text = env_get(KIT_NAME("KVT_JWT_PUBLIC_KEY"));
    if (text.is_none()) kit::raise(PyExc_SystemError, "KVT_JWT_PUBLIC_KEY os env key not defined");
    nb::object key = decode_b64_text(text);
    nb::setattr(self, KIT_NAME("_jwt_public_key"), key);
    return key;
}

}  // namespace kvt::base_runtime
