// ModelHostUrlInfo and ModelHostUrlResolver: a model version is served under
// <host>/<prefix>/<model name>/<version tag>/. Its metadata address is always
// on the public host address; its upload address is on the deployment's
// in-cluster service when this process runs in the host's own cluster.
#include "native/serving_link/serving_link.h"

namespace kvt::serving_link {

namespace {

void url_info_init(nb::handle self, nb::handle upload_url, nb::handle model_url, nb::handle in_cluster) {
    kit::require_str(upload_url, "upload_url");
    kit::require_str(model_url, "model_url");
    nb::setattr(self, KIT_NAME("upload_url"), upload_url);
    nb::setattr(self, KIT_NAME("model_url"), model_url);
    nb::setattr(self, KIT_NAME("in_cluster"), in_cluster);
}

nb::object resolve_model_url(nb::handle original_host_url, nb::handle prefix, nb::handle model_name,
                             nb::handle version_info, nb::handle get_meta) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_str(prefix, "prefix");
    kit::require_str(model_name, "model_name");
    nb::object url = kit::concat({original_host_url, KIT_NAME("/"), prefix, KIT_NAME("/"), model_name, KIT_NAME("/")});
    if (!version_info.is_none())
        url = kit::concat({url, nb::str(nb::getattr(version_info, KIT_NAME("version_tag"))), KIT_NAME("/")});
    if (kit::truthy(get_meta)) url = kit::concat({url, core_def("MODEL_GET_META_QUERY_STRING")});
    return url;
}

nb::object get_base_url(nb::handle self, nb::handle original_host_url, nb::handle deployment_key) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_str(deployment_key, "deployment_key");
    nb::object runtime = nb::getattr(self, KIT_NAME("base_runtime"));
    if (!kit::in_cluster_address(runtime, original_host_url))
        return nb::make_tuple(original_host_url, false);
    nb::object service = kit::concat({KIT_NAME("kvt-svc-modelhost-"), deployment_key});
    return nb::make_tuple(kit::in_cluster_service_url(runtime, service), true);
}

nb::object resolve(nb::handle self, nb::handle original_host_url, nb::handle deployment_key, nb::handle prefix,
                   nb::handle model_name, nb::handle version_info) {
    kit::require_str(original_host_url, "original_host_url");
    kit::require_str(deployment_key, "deployment_key");
    kit::require_str(prefix, "prefix");
    kit::require_str(model_name, "model_name");
    nb::tuple base = kit::unpack(nb::getattr(self, KIT_NAME("_get_base_url"))(original_host_url, deployment_key), 2);
    nb::object tag = nb::str(nb::getattr(version_info, KIT_NAME("version_tag")));
    nb::object upload_url = kit::concat({base[0], KIT_NAME("/"), prefix, KIT_NAME("/"), model_name, KIT_NAME("/"), tag,
                                         KIT_NAME("/?upload_model=true")});
    nb::object model_url = nb::getattr(self, KIT_NAME("resolve_model_url"))(
        "original_host_url"_a = original_host_url, "prefix"_a = prefix, "model_name"_a = model_name,
        "version_info"_a = version_info, "get_meta"_a = true);
    return SL_GLOBAL("ModelHostUrlInfo")(upload_url, model_url, base[1]);
}

}  // namespace

void define_url_info(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelHostUrlInfo");
    c.attr("__doc__", nb::str("The addresses of one model version: where its files are uploaded, its metadata "
                              "address, and whether the upload address is the in-cluster service."));
    c.def("__init__", &url_info_init, "self"_a, "upload_url"_a.none(), "model_url"_a.none(),
          "in_cluster"_a.none() = false);
    c.types("__init__", {{"upload_url", "str"}, {"model_url", "str"}, {"in_cluster", "bool"}});
    c.fields({{"upload_url", "str"}, {"model_url", "str"}, {"in_cluster", "bool"}});
    c.finish();
}

void define_url_resolver(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelHostUrlResolver");
    c.attr("__doc__", nb::str("Works out a model version's metadata and upload addresses on its model host."));
    c.attr("base_runtime", SL_GLOBAL("base_runtime_glbl"));
    c.def_static("resolve_model_url", &resolve_model_url, "original_host_url"_a.none(), "prefix"_a.none(),
                 "model_name"_a.none(), "version_info"_a.none() = nb::none(), "get_meta"_a.none() = false,
                 "<host>/<prefix>/<model name>/[<version tag>/][?get_meta=true], joined as given.");
    c.def("resolve", &resolve, "self"_a, "original_host_url"_a.none(), "deployment_key"_a.none(), "prefix"_a.none(),
          "model_name"_a.none(), "version_info"_a.none(),
          "The ModelHostUrlInfo of a version: the upload address on the base address, the metadata address "
          "on the public host address.");
    c.def("_get_base_url", &get_base_url, "self"_a, "original_host_url"_a.none(), "deployment_key"_a.none(),
          "(base address for uploads, in-cluster flag).");
    c.types("resolve_model_url", {{"original_host_url", "str"},
                                  {"prefix", "str"},
                                  {"model_name", "str"},
                                  {"version_info", "ModelVersionInfo | None"},
                                  {"get_meta", "bool"},
                                  {"return", "str"}});
    c.types("resolve", {{"original_host_url", "str"},
                        {"deployment_key", "str"},
                        {"prefix", "str"},
                        {"model_name", "str"},
                        {"version_info", "ModelVersionInfo"},
                        {"return", "ModelHostUrlInfo"}});
    c.types("_get_base_url", {{"original_host_url", "str"}, {"deployment_key", "str"}, {"return", "tuple[str, bool]"}});
    c.finish();
}

}  // namespace kvt::serving_link
