// K8sNodeManager: the node manager of a Kubernetes region, whose launch,
// listing, termination, templates and sizes are its console client's.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

namespace {

nb::object console(nb::handle self) { return nb::getattr(self, KIT_NAME("console_client")); }

void init(nb::handle self, nb::handle region) {
    FN_GLOBAL("NodeManager").attr("__init__")(self, region);
    nb::setattr(self, KIT_NAME("console_client"), FN_GLOBAL("K8sConsoleClient")(region));
}

nb::object launch_node(nb::handle self, nb::handle instance_type_def, nb::handle instance_config,
                       nb::handle auto_shut_down_minutes, nb::handle service_type, nb::handle network_protocol,
                       nb::handle additional_params) {
    return console(self).attr("launch_node")(
        "instance_type_def"_a = instance_type_def, "instance_config"_a = instance_config,
        "auto_shut_down_minutes"_a = auto_shut_down_minutes, "service_type"_a = service_type,
        "network_protocol"_a = network_protocol, "additional_params"_a = additional_params);
}

nb::object list_instances(nb::handle self, nb::handle service_type) {
    return console(self).attr("get_fleet_nodes")(service_type);
}

nb::object terminate_node(nb::handle self, nb::handle instance_id, nb::handle stop_reason, nb::args, nb::kwargs) {
    return console(self).attr("terminate_node")("instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
}

nb::object list_instance_templates(nb::handle self, nb::handle service_type) {
    nb::tuple listed = kit::unpack(console(self).attr("list_instance_templates")(), 2);
    nb::object templates = listed[0], result = listed[1];
    if (!service_type.is_none() && kit::truthy(service_type)) {
        nb::list kept;
        for (nb::handle t : templates)
            if (equal(nb::getattr(t, KIT_NAME("service_type")), service_type)) kept.append(t);
        templates = std::move(kept);
    }
    return nb::make_tuple(templates, result);
}

nb::object list_instance_types(nb::handle self) { return console(self).attr("list_instance_types")(); }

}  // namespace

void define_k8s_node_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sNodeManager", {FN_GLOBAL("NodeManager")});
    c.doc("The nodes of one Kubernetes region, through its console.");
    c.def("__init__", &init, "self"_a, "region"_a.none());
    c.def("launch_node", &launch_node, "self"_a, "instance_type_def"_a.none(), "instance_config"_a.none(),
          "auto_shut_down_minutes"_a.none() = nb::none(), "service_type"_a.none() = "cloud_worker",
          "network_protocol"_a.none() = nb::none(), "additional_params"_a.none() = nb::none());
    c.def("list_instances", &list_instances, "self"_a, "service_type"_a.none() = nb::none());
    c.def("terminate_node", &terminate_node, "self"_a, "instance_id"_a.none(), "stop_reason"_a.none() = nb::none(),
          "args"_a, "kwargs"_a);
    c.def("list_instance_templates", &list_instance_templates, "self"_a, "service_type"_a.none() = nb::none());
    c.def("list_instance_types", &list_instance_types, "self"_a);
    c.types("__init__", {{"region", "K8sRegion"}});
    add_manager_types(c);
    c.doc("launch_node", "Launches a node in the Kubernetes region through its console.\n\n"
          "Returns the console's result for the launch.");
    c.doc("list_instances", "The region's instances and an OPResult, as the console reports them, of `service_type` when given.");
    c.doc("terminate_node", "Asks the console to terminate the node with `instance_id`, giving `stop_reason`.");
    c.doc("list_instance_templates", "The launch templates that the console offers for `service_type` and an OPResult, as a pair.");
    c.doc("list_instance_types", "The instance types that the console offers for the region.");
    c.finish();
}

}  // namespace kvt::fleet_node
