// K8sConsoleClientFactory: console clients from an address and tokens, from a
// region record, or from the pod's runtime context.
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

nb::object create(nb::handle host_url, nb::handle refresh_token, nb::handle email, nb::handle access_token) {
    kit::require_str(host_url, "host_url");
    kit::require_str(refresh_token, "refresh_token", true);
    kit::require_str(email, "email", true);
    kit::require_str(access_token, "access_token", true);
    nb::object config = PR_GLOBAL("K8sConfig")("host_url"_a = host_url, "refresh_token"_a = refresh_token,
                                               "email"_a = email, "access_token"_a = access_token);
    nb::object region = PR_GLOBAL("K8sRegion")("k8s_config"_a = config);
    return PR_GLOBAL("K8sConsoleClient")("region"_a = region);
}

nb::object create_with_region(nb::handle region) { return PR_GLOBAL("K8sConsoleClient")("region"_a = region); }

nb::object create_default() {
    nb::object runtime = PR_GLOBAL("base_runtime_glbl");
    nb::object host_url = kit::truthy(runtime.attr("is_local_k8s")) ? runtime.attr("internal_k8s_url")
                                                                    : runtime.attr("default_k8s_host_url");
    kit::check(!host_url.is_none());
    nb::object refresh_token = runtime.attr("refresh_token");
    if (refresh_token.is_none()) kit::raise(PyExc_SystemError, "Couldn't get refresh_token.");
    nb::object email = runtime.attr("user_email");
    return create(host_url, refresh_token, email, nb::none());
}

}  // namespace

void define_client_factory(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sConsoleClientFactory");
    c.doc("Makes console clients for a region.");
    c.def_static("create", &create, "host_url"_a.none(), "refresh_token"_a.none() = nb::none(),
                 "email"_a.none() = nb::none(), "access_token"_a.none() = nb::none());
    c.def_static("create_with_region", &create_with_region, "region"_a.none());
    c.def_static("create_default", &create_default);
    c.doc("create", "Makes a console client for the console at host_url, signed in with a refresh\ntoken, an e-mail address or an access token.");
    c.doc("create_with_region", "Makes a console client for the given region.");
    c.doc("create_default", "Makes a console client for the region of the running environment\n(the default or current region).");
    c.types("create", {{"host_url", "str"},
                       {"refresh_token", "str | None"},
                       {"email", "str | None"},
                       {"access_token", "str | None"},
                       {"return", "K8sConsoleClient"}});
    c.types("create_with_region", {{"region", "K8sRegion"}, {"return", "K8sConsoleClient"}});
    c.types("create_default", {{"return", "K8sConsoleClient"}});
    c.finish();
}

}  // namespace kvt::plane_rest
