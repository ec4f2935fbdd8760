// AppHostUrlInfo and AppHostUrlResolver: an app version's user interface is
// served under <host>/<prefix>/<app name>/<version tag>/ and its API under
// <host>/<prefix>/<app name>/api/<version tag>/. The ping, metadata and upload
// queries go to the internal API address, which is the version's in-cluster
// service when this process runs in the host's own cluster.
#include "native/applet_uplink/applet_uplink.h"

namespace kvt::applet_uplink {

namespace {

void url_info_init(nb::handle self, nb::handle internal_api_url, nb::handle ui_url, nb::handle version,
                   nb::handle in_cluster) {
    kit::require_str(internal_api_url, "internal_api_url");
    kit::require_str(ui_url, "ui_url");
    kit::require_str(version, "version");
    nb::setattr(self, KIT_NAME("internal_api_url"), internal_api_url);
    nb::setattr(self, KIT_NAME("ui_url"), ui_url);
    nb::setattr(self, KIT_NAME("version"), version);
    nb::setattr(self, KIT_NAME("in_cluster"), in_cluster);
}

nb::object internal_api_url(nb::handle self) { return nb::getattr(self, KIT_NAME("internal_api_url")); }

nb::object upload_url(nb::handle self) {
    return kit::concat({internal_api_url(self), KIT_NAME("?kvt_sys_task=upload&kvt_sys_params="),
                        nb::getattr(self, KIT_NAME("version"))});
}

nb::object ping_url(nb::handle self) {
    return kit::concat({internal_api_url(self), KIT_NAME("?kvt_sys_task=ping")});
}

nb::object meta_url(nb::handle self) {
    return kit::concat({internal_api_url(self), KIT_NAME("?kvt_sys_task=meta")});
}

// The public API address: the user-interface address with "/api" before its
// closing version segment "/v<version>/". Only that last segment is
// rewritten: a prefix or app name that reads the same stays as it is.
nb::object api_url(nb::handle self) {
    nb::object ui = nb::getattr(self, KIT_NAME("ui_url"));
    nb::object segment = kit::concat({KIT_NAME("/v"), nb::getattr(self, KIT_NAME("version")), KIT_NAME("/")});
    if (!kit::truthy(ui.attr("endswith")(segment))) return ui;
    Py_ssize_t keep = nb::len(ui) - nb::len(segment);
    PyObject *head = PySequence_GetSlice(ui.ptr(), 0, keep);
    if (!head) throw nb::python_error();
    return kit::concat({nb::steal(head), KIT_NAME("/api"), segment});
}

nb::object resolve_ui_url(nb::handle original_host_url, nb::handle prefix, nb::handle app_name,
                          nb::handle version_info) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_str(prefix, "prefix");
    kit::require_str(app_name, "app_name");
    nb::object url = kit::concat({original_host_url, KIT_NAME("/"), prefix, KIT_NAME("/"), app_name, KIT_NAME("/")});
    if (!version_info.is_none())
        url = kit::concat({url, nb::str(nb::getattr(version_info, KIT_NAME("version_tag"))), KIT_NAME("/")});
    return url;
}

nb::object get_base_url(nb::handle self, nb::handle original_host_url, nb::handle version_info, nb::handle app_id) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_int(app_id, "app_id");
    nb::object runtime = nb::getattr(self, KIT_NAME("base_runtime"));
    if (!kit::in_cluster_address(runtime, original_host_url)) return nb::make_tuple(original_host_url, false);
    nb::object service = kit::concat({KIT_NAME("kvt-svc-apphost-api-"), nb::str(app_id), KIT_NAME("-v"),
                                      nb::str(nb::getattr(version_info, KIT_NAME("version")))});
    return nb::make_tuple(kit::in_cluster_service_url(runtime, service), true);
}

nb::object resolve(nb::handle self, nb::handle original_host_url, nb::handle prefix, nb::handle app_name,
                   nb::handle version_info, nb::handle app_id) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_str(prefix, "prefix");
    kit::require_str(app_name, "app_name");
    kit::require_int(app_id, "app_id");
    nb::tuple base = kit::unpack(nb::getattr(self, KIT_NAME("_get_base_url"))(
                                     "original_host_url"_a = original_host_url, "app_id"_a = app_id,
                                     "version_info"_a = version_info),
                                 2);
    nb::object tag = nb::str(nb::getattr(version_info, KIT_NAME("version_tag")));
    nb::object internal = kit::concat(
        {base[0], KIT_NAME("/"), prefix, KIT_NAME("/"), app_name, KIT_NAME("/api/"), tag, KIT_NAME("/")});
    nb::object ui = nb::getattr(self, KIT_NAME("resolve_ui_url"))("original_host_url"_a = original_host_url,
                                                                  "prefix"_a = prefix, "app_name"_a = app_name,
                                                                  "version_info"_a = version_info);
    nb::object version = nb::getattr(version_info, KIT_NAME("version"));
    if (version.is_none() || !kit::truthy(version)) version = nb::str("");
    return AU_GLOBAL("AppHostUrlInfo")(internal, ui, version, base[1]);
}

}  // namespace

void define_url_info(nb::module_ &m) {
    kit::ClassBuilder c(m, "AppHostUrlInfo");
    c.attr("__doc__", nb::str("The addresses of one app version: its internal API address, its user-interface "
                              "address, its version and whether the internal address is the in-cluster service."));
    c.def("__init__", &url_info_init, "self"_a, "internal_api_url"_a.none(), "ui_url"_a.none(), "version"_a.none(),
          "in_cluster"_a.none() = false);
    c.def_prop_ro("upload_url", &upload_url);
    c.def_prop_ro("ping_url", &ping_url);
    c.def_prop_ro("meta_url", &meta_url);
    c.def_prop_ro("api_url", &api_url);
    c.doc("upload_url", "The internal API address with the query that uploads this version's files.");
    c.doc("ping_url", "The internal API address with the query that checks the version is up.");
    c.doc("meta_url", "The internal API address with the query that reads the version's metadata.");
    c.doc("api_url", "The public API address: the user-interface address with \"/api\" before\nits closing version segment.");
    c.types("__init__", {{"internal_api_url", "str"}, {"ui_url", "str"}, {"version", "str"}, {"in_cluster", "bool"}});
    c.fields({{"internal_api_url", "str"}, {"ui_url", "str"}, {"version", "str"}, {"in_cluster", "bool"}});
    c.finish();
}

void define_url_resolver(nb::module_ &m) {
    kit::ClassBuilder c(m, "AppHostUrlResolver");
    c.attr("__doc__", nb::str("Works out an app version's user-interface, API, ping, metadata and upload addresses."));
    c.attr("base_runtime", AU_GLOBAL("base_runtime_glbl"));
    c.def_static("resolve_ui_url", &resolve_ui_url, "original_host_url"_a.none(), "prefix"_a.none(),
                 "app_name"_a.none(), "version_info"_a.none() = nb::none(),
                 "<host>/<prefix>/<app name>/[<version tag>/], joined as given.");
    c.def("resolve", &resolve, "self"_a, "original_host_url"_a.none(), "prefix"_a.none(), "app_name"_a.none(),
          "version_info"_a.none(), "app_id"_a.none(),
          "The AppHostUrlInfo of a version: the internal API address on the base address, the "
          "user-interface address on the public host address.");
    c.def("_get_base_url", &get_base_url, "self"_a, "original_host_url"_a.none(), "version_info"_a.none(),
          "app_id"_a.none(), "(base address of the internal API address, in-cluster flag).");
    c.types("resolve_ui_url", {{"original_host_url", "str"},
                               {"prefix", "str"},
                               {"app_name", "str"},
                               {"version_info", "AppVersionInfo | None"},
                               {"return", "str"}});
    c.types("resolve", {{"original_host_url", "str"},
                        {"prefix", "str"},
                        {"app_name", "str"},
                        {"version_info", "AppVersionInfo"},
                        {"app_id", "int"},
                        {"return", "AppHostUrlInfo"}});
    c.types("_get_base_url",
            {{"original_host_url", "str"}, {"version_info", "AppVersionInfo"}, {"app_id", "int"}, {"return", "tuple[str, bool]"}});
    c.finish();
}

}  // namespace kvt::applet_uplink
