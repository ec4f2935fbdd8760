// ModelHostClient.get_model_config: one GET of a model version's metadata
// address. The reply headers give the model's identity, the body its
// configuration. An error status or an unreadable configuration is an error
// result; everything else that fails (the connection included) is raised.
#include "native/serving_link/serving_link.h"

namespace kvt::serving_link {

namespace {

// Seconds a model host has to accept a metadata read and to send each piece of its reply.
constexpr int kMetaTimeoutSec = 5;

bool empty_text(nb::handle h) { return h.is_none() || nb::len(h) == 0; }

// "Could not read model metadata for <name>[ v<version>]".
nb::object failure_message(nb::handle model_name, nb::handle version_info) {
    nb::object msg = kit::concat({KIT_NAME("Could not read model metadata for "), nb::str(model_name)});
    if (version_info.is_none()) return msg;
    nb::object version = nb::getattr(version_info, KIT_NAME("version"));
    kit::require_str(version, "version", true);
    if (empty_text(version)) return msg;
    return kit::concat({msg, KIT_NAME(" v"), version});
}

}  // namespace

nb::object get_model_config(nb::handle self, nb::handle host_url, nb::handle token, nb::handle model_api_url,
                            nb::handle prefix, nb::handle model_name, nb::handle version_info) {
    kit::require_str(host_url, "host_url");
    kit::require_str(token, "token");
    kit::require_str(model_api_url, "model_api_url", true);
    kit::require_str(prefix, "prefix", true);
    kit::require_str(model_name, "model_name", true);

    nb::object url = nb::borrow(model_api_url);
    if (empty_text(url)) {
        kit::check(!empty_text(prefix), KIT_NAME("no model prefix provided"));
        kit::check(!empty_text(model_name), KIT_NAME("no model_name provided"));
        url = nb::getattr(self, KIT_NAME("model_host_url_resolver"))
                  .attr("resolve_model_url")("original_host_url"_a = host_url, "prefix"_a = prefix,
                                             "model_name"_a = model_name, "version_info"_a = version_info,
                                             "get_meta"_a = true);
    }
    nb::object header_dict = nb::getattr(self, KIT_NAME("_get_header_dict"))(token);
    nb::tuple settings = kit::unpack(SL_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")(), 2);
    nb::object response = SL_GLOBAL("requests").attr("get")(url, "headers"_a = header_dict, "proxies"_a = settings[0],
                                                           "verify"_a = settings[1], "timeout"_a = kMetaTimeoutSec);
    nb::object meta = nb::getattr(self, KIT_NAME("get_model_api_header_meta"))(nb::getattr(response, "headers"));

    if (kit::failed_status(response)) {
        nb::object converter = nb::getattr(self, KIT_NAME("error_converter"));
        nb::object result = converter.attr("get_exception_op_result")(
            response, "msg"_a = failure_message(model_name, version_info));
        return nb::make_tuple(meta, nb::none(), result);
    }
    try {
        nb::object config = SL_GLOBAL("ModelConfig").attr("model_validate")(response.attr("json")());
        return nb::make_tuple(meta, config, SL_GLOBAL("OPResult")("success"_a = true));
    } catch (...) {
        kit::ordinary_exception_in_flight();
        nb::dict kwargs;
        kwargs["error"] = true;
        nb::object result = kit::error_result("Couldn't convert model_conf data from json.", kwargs);
        return nb::make_tuple(meta, nb::none(), result);
    }
}

}  // namespace kvt::serving_link
