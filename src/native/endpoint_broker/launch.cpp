// Node launch: the region's default worker image filled in when the caller
// names none, the launch through the registry, and optionally the wait until
// the new node answers.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

nb::object get_default_instance_template(nb::handle self, nb::handle region, nb::handle is_gpu,
                                         nb::handle service_type) {
    nb::object logger = logger_of(self);
    logger.attr("debug")(concat({nb::str("Loading default instance templates for "), region}));
    nb::tuple listed = kit::unpack(
        registry_of(self).attr("list_current_instance_templates")("region"_a = region, "service_type"_a = service_type),
        2);
    nb::list matching;
    for (nb::handle t : listed[0])
        if (equal(nb::getattr(t, KIT_NAME("is_gpu")), is_gpu) &&
            equal(nb::getattr(t, KIT_NAME("service_type")), service_type))
            matching.append(t);
    // Highest order first; the sort is stable, so the first listed wins a tie.
    matching.attr("sort")("key"_a = kit::import("operator").attr("attrgetter")("order"), "reverse"_a = true);
    if (nb::len(matching) == 0)
        kit::raise(PyExc_SystemError, "No Default Instance template found. Please select an instance template.");
    nb::object chosen = matching[0];
    logger.attr("debug")(concat({nb::str("Instance_template_id: "),
                                 nb::getattr(chosen, KIT_NAME("instance_template_id")), nb::str(" will be used...")}));
    return chosen;
}

// After a launch that waited: the registry's copy of the node, or why there is none to use.
nb::object waited_outcome(nb::handle self, nb::handle region, nb::handle launched, bool answered) {
    nb::object registry = registry_of(self);
    nb::object instance_id = nb::getattr(launched, KIT_NAME("instance_id"));
    registry.attr("refresh_node_list")("region"_a = region, "service_type"_a = nb::none());
    nb::object node = registry.attr("find_node_by_instance_id")(instance_id, region);
    // A launch that waited reports what the wait found: no success without a ready node.
    if (node.is_none())
        return nb::make_tuple(
            node,
            EB_GLOBAL("OPResult")("error"_a = true, "msg"_a = concat({nb::str("New Worker (instance_id: "), instance_id,
                                                                      nb::str(") is no longer listed.")})));
    if (!answered && !kit::truthy(nb::getattr(node, KIT_NAME("ready"))))
        return nb::make_tuple(node,
                              EB_GLOBAL("OPResult")("warning"_a = true,
                                                    "msg"_a = concat({nb::str("New Worker (instance_id: "), instance_id,
                                                                      nb::str(") did not become ready.")})));
    return nb::make_tuple(node, success_result(nb::str("Started new Worker")));
}

nb::object launch_node(nb::handle self, nb::handle region, nb::handle instance_type_def, nb::handle instance_config,
                       nb::handle wait_until_ready, nb::handle auto_shut_down_minutes, nb::handle service_type,
                       nb::handle network_protocol, nb::handle additional_params) {
    kit::require_int(auto_shut_down_minutes, "auto_shut_down_minutes", true);
    kit::require_str(service_type, "service_type");
    kit::require_str(network_protocol, "network_protocol", true);
    try {
        if (nb::getattr(instance_config, KIT_NAME("instance_template")).is_none()) {
            nb::object gpus = nb::getattr(instance_type_def, KIT_NAME("gpu_cores"));
            int gpu = PyObject_RichCompareBool(gpus.ptr(), nb::int_(0).ptr(), Py_GT);
            if (gpu < 0) throw nb::python_error();
            nb::object chosen = self.attr("_get_default_instance_template")(
                "region"_a = region, "is_gpu"_a = nb::bool_(gpu != 0), "service_type"_a = "cloud_worker");
            nb::setattr(instance_config, KIT_NAME("instance_template"), chosen);
        }
        nb::tuple launched = kit::unpack(
            registry_of(self).attr("launch_node")(
                "region"_a = region, "instance_type_def"_a = instance_type_def, "instance_config"_a = instance_config,
                "auto_shut_down_minutes"_a = auto_shut_down_minutes, "service_type"_a = service_type,
                "network_protocol"_a = network_protocol, "additional_params"_a = additional_params),
            2);
        nb::object node = launched[0], result = launched[1];
        if (!succeeded(result)) return nb::make_tuple(nb::none(), result);
        kit::check(!node.is_none());
        if (kit::truthy(wait_until_ready)) {
            nb::object answered = self.attr("wait_until_node_to_be_ready")(
                "region"_a = region, "instance_id"_a = nb::getattr(node, KIT_NAME("instance_id")));
            return waited_outcome(self, region, node, kit::truthy(answered));
        }
        return nb::make_tuple(node, success_result(nb::str("Started new Worker")));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        nb::object message = nb::str("Could not start new Worker");
        kit::log_with_trace(logger_of(self), "error", message, exc);
        kit::HandledException handled(exc);
        return nb::make_tuple(nb::none(), EB_GLOBAL("OPResult")("msg"_a = message, "exc_info"_a = true));
    }
}

}  // namespace

void add_launch(kit::ClassBuilder &c) {
    c.def("launch_node", &launch_node, "self"_a, "region"_a.none(), "instance_type_def"_a.none(),
          "instance_config"_a.none(), "wait_until_ready"_a.none() = false,
          "auto_shut_down_minutes"_a.none() = nb::none(), "service_type"_a.none() = "cloud_worker",
          "network_protocol"_a.none() = nb::none(), "additional_params"_a.none() = nb::none());
    c.def("_get_default_instance_template", &get_default_instance_template, "self"_a, "region"_a.none(),
          "is_gpu"_a.none(), "service_type"_a.none() = "cloud_worker");
    c.types("launch_node", {{"region", "CloudRegion"},
                            {"instance_type_def", "CloudInstanceTypeDef"},
                            {"instance_config", "CloudInstanceConfig"},
                            {"auto_shut_down_minutes", "int | None"},
                            {"service_type", "str"},
                            {"network_protocol", "str | None"},
                            {"additional_params", "AdditionalParams | None"},
                            {"return", "tuple[CloudNode | None, OPResult]"}});
    c.types("_get_default_instance_template",
            {{"region", "CloudRegion"}, {"is_gpu", "bool"}, {"service_type", "str | None"}, {"return", "InstanceTemplate"}});
}

}  // namespace kvt::endpoint_broker
