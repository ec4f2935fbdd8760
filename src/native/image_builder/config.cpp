// The build service's configuration: one POST to "/update_config" with either
// the daemon's whole configuration text or the registries to reach over plain
// HTTP. Failures are logged and give False; only a process without the build
// folder (and a wrong argument type) raises.
#include "native/image_builder/image_builder.h"

namespace kvt::image_builder {

namespace {

nb::object request_body(nb::handle config_content, nb::handle insecure_registries) {
    nb::dict body;
    if (!config_content.is_none()) {
        body["config_content"] = config_content;
        return body;
    }
    nb::object registries = nb::borrow(insecure_registries);
    if (PyList_Check(registries.ptr()) && kit::truthy(registries)) registries = nb::str(",").attr("join")(registries);
    body["insecure_registries"] = (registries.is_none() || !kit::truthy(registries)) ? nb::object(nb::str(""))
                                                                                      : registries;
    return body;
}

bool handle_reply(nb::handle response) {
    nb::object body = response.attr("text");
    if (nb::cast<long>(response.attr("status_code")) < 400) {
        nb::object data = IB_GLOBAL("json").attr("loads")(body);
        nb::object message = kit::str(data.attr("get")("message", "Configuration updated"));
        bool restarted = kit::truthy(data.attr("get")("daemon_restarted", false));
        log("info", kit::concat_str({message, nb::str(restarted ? " (daemon was restarted)"
                                                                 : " (daemon will use new config on next start)")}));
        return true;
    }
    log("error", kit::concat_str({nb::str("Failed to update build service configuration: "), failure_reply_error(body)}));
    return false;
}

}  // namespace

nb::object update_build_config(nb::handle config_content, nb::handle insecure_registries) {
    kit::require_str(config_content, "config_content", true);
    if (!kit::truthy(IB_GLOBAL("os").attr("path").attr("exists")(core_def("CONTAINER_BUILDER_DIR"))))
        raise_not_a_builder();
    nb::object url = kit::concat_str({core_def("CONTAINER_BUILDER_INTERNAL_ADDR"), nb::str("/update_config")});
    try {
        log("info", nb::str("Updating build service configuration..."));
        nb::object body = request_body(config_content, insecure_registries);
        nb::object response = kit::import("requests").attr("post")(url, "json"_a = body,
                                                                     "timeout"_a = IB_GLOBAL("_UPDATE_CONFIG_TIMEOUT_SEC"));
        return nb::bool_(handle_reply(response));
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        kit::log_with_trace(
            helper().attr("logger"), "error",
            kit::concat_str({nb::str("Error communicating with internal build server "), url, nb::str(" "),
                             kit::str(error)}),
            error);
        return nb::bool_(false);
    }
}

}  // namespace kvt::image_builder
