// Browser addresses of a worker's services: a host name of the service's own
// under the node's DNS address, or a path under it, with an optional extra
// path and the notebook's token placeholder.
#include <utility>

#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

namespace {

// Words of a lower-cased service name and the path segment they select, first match wins.
constexpr std::pair<const char *, const char *> kSegments[] = {
    {"jupyter", "jupyter"}, {"mlflow", ""}, {"spark", ""}, {"streamlit", ""}, {"vscode", ""}};

// Service name prefixes (case-sensitive) with a host name of their own, first match wins.
constexpr std::pair<const char *, const char *> kHostPrefixes[] = {
    {"spark", "://sparkui-wn-"}, {"dask", "://daskui-wn-"},   {"streamlit", "://streamlit-wn-"},
    {"vscode", "://vscode-wn-"}, {"mlflow", "://mlflow-wn-"}, {"workspace", "://wsp-"}};

}  // namespace

nb::object get_k8s_ext_service_suffix(nb::handle svc_name) {
    kit::require_str(svc_name, "svc_name");
    nb::object lower = nb::borrow(svc_name).attr("lower")();
    for (auto [word, segment] : kSegments)
        if (contains(lower, nb::str(word))) return nb::str(segment);
    kit::raise(PyExc_NotImplementedError, lower + nb::str(" not implemented"));
}

nb::object generate_ext_svc_url(nb::handle svc_name, nb::handle node, nb::handle url_suffix,
                                nb::handle token_auth_required) {
    kit::require_str(svc_name, "svc_name");
    kit::require_str(url_suffix, "url_suffix");
    nb::object port = nb::getattr(node, KIT_NAME("port"));
    nb::object url = nb::str(kit::equals(port, nb::int_(443)) ? "https" : "http");
    nb::object instance_id = nb::str(nb::getattr(node, KIT_NAME("instance_id")));
    nb::object dns = nb::str(nb::getattr(node, KIT_NAME("dns_address")));
    bool host_form = false;
    for (auto [prefix, host] : kHostPrefixes) {
        if (!starts_with(svc_name, prefix)) continue;
        url = kit::concat({url, nb::str(host), instance_id, nb::str("."), dns, nb::str("/")});
        host_form = true;
        break;
    }
    if (!host_form)
        url = kit::concat({url, nb::str("://"), dns, nb::str("/wn/"), instance_id, nb::str("/"),
                           get_k8s_ext_service_suffix(svc_name), nb::str("/")});
    nb::object suffix = nb::borrow(url_suffix);
    if (starts_with(suffix, "/")) suffix = suffix.attr("__getitem__")(nb::slice(nb::int_(1), nb::none(), nb::none()));
    url = url + suffix;
    if (kit::truthy(token_auth_required) && starts_with(svc_name, "jupyter"))
        url = url + nb::str(contains(url, nb::str("?")) ? "&token={token}" : "?token={token}");
    return url;
}

}  // namespace kvt::port_bridge
