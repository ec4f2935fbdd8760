// NodeManager: the abstract node manager of one region and its node list.
// Nodes go into the list and come out of it as deep copies, every list
// operation under the list's lock.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

namespace {

nb::object stored_list(nb::handle self) { return nb::getattr(self, KIT_NAME("_NodeManager__node_list")); }
nb::object list_lock(nb::handle self) { return nb::getattr(self, KIT_NAME("_NodeManager__node_list_lock")); }

void init(nb::handle self, nb::handle region) {
    nb::setattr(self, KIT_NAME("logger"), FN_GLOBAL("get_logger")(FN_GLOBAL("Log").attr("CORE")));
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("_NodeManager__node_list"), nb::list());
    nb::setattr(self, KIT_NAME("_NodeManager__node_list_lock"), FN_GLOBAL("threading").attr("Lock")());
}

nb::object get_node_list(nb::handle self, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    TimedLock held(list_lock(self));
    nb::list nodes = nb::borrow<nb::list>(deep_copy(stored_list(self)));
    if (!service_type.is_none() && PyUnicode_GET_LENGTH(service_type.ptr()) > 0) {
        nb::list kept;
        for (nb::handle node : nodes)
            if (equal(nb::getattr(node, KIT_NAME("service_type")), service_type)) kept.append(node);
        nodes = kept;
    }
    // Names compare by code point, so every upper-case letter sorts first; the sort is stable.
    if (nb::len(nodes) > 0) nodes.attr("sort")("key"_a = kit::import("operator").attr("attrgetter")("name"));
    return nodes;
}

void set_node_list(nb::handle self, nb::handle node_list) {
    kit::require_list(node_list, "node_list");
    TimedLock held(list_lock(self));
    nb::object copies = deep_copy(node_list);
    nb::setattr(self, KIT_NAME("_NodeManager__node_list"), copies);
}

void set_node(nb::handle self, nb::handle node) {
    TimedLock held(list_lock(self));
    nb::object copy = deep_copy(node);
    nb::object instance_id = nb::getattr(copy, KIT_NAME("instance_id"));
    nb::list nodes = nb::borrow<nb::list>(stored_list(self));
    size_t n = nb::len(nodes);
    for (size_t i = 0; i < n; ++i) {
        if (equal(nb::getattr(nodes[i], KIT_NAME("instance_id")), instance_id)) {
            nodes[i] = copy;
            return;
        }
    }
    nodes.append(copy);
}

// A copy of the first stored node whose `field` equals `value`, or None.
nb::object find_by(nb::handle self, nb::handle field, nb::handle value) {
    TimedLock held(list_lock(self));
    for (nb::handle node : stored_list(self))
        if (equal(nb::getattr(node, field), value)) return deep_copy(node);
    return nb::none();
}

nb::object find_node_by_instance_id(nb::handle self, nb::handle instance_id) {
    kit::require_str(instance_id, "instance_id");
    return find_by(self, KIT_NAME("instance_id"), instance_id);
}

nb::object find_node_by_uuid(nb::handle self, nb::handle uuid) {
    kit::require_str(uuid, "uuid");
    return find_by(self, KIT_NAME("uuid"), uuid);
}

nb::object get_ready_node_next_in_line(nb::handle self) {
    TimedLock held(list_lock(self));
    for (nb::handle node : stored_list(self))
        if (kit::truthy(nb::getattr(node, KIT_NAME("ready")))) return deep_copy(node);
    return nb::none();
}

void change_node_state(nb::handle self, nb::handle instance_id, nb::handle node_state, nb::handle ready) {
    kit::require_str(instance_id, "instance_id");
    TimedLock held(list_lock(self));
    for (nb::handle node : stored_list(self)) {
        if (equal(nb::getattr(node, KIT_NAME("instance_id")), instance_id)) {
            nb::setattr(node, KIT_NAME("state"), node_state);
            nb::setattr(node, KIT_NAME("ready"), ready);
            return;
        }
    }
}

using H = nb::handle;

// An abstract operation: declared, without behaviour (its body returns None).
template <typename F, typename... Extra>
void abstract_op(kit::ClassBuilder &c, const char *name, F f, const Extra &...extra) {
    add_abstract(c, name, nb::cpp_function(f, nb::name(name), extra...));
}

}  // namespace

void add_launch_types(kit::ClassBuilder &c) {
    c.types("launch_node", {{"instance_type_def", "CloudInstanceTypeDef"},
                            {"instance_config", "CloudInstanceConfig"},
                            {"auto_shut_down_minutes", "int | None"},
                            {"service_type", "str"},
                            {"network_protocol", "str | None"},
                            {"additional_params", "AdditionalParams | None"},
                            {"return", "tuple[CloudNode | None, OPResult]"}});
}

void add_manager_types(kit::ClassBuilder &c) {
    add_launch_types(c);
    c.types("list_instances", {{"service_type", "str | None"}, {"return", "tuple[list[CloudNode] | None, OPResult]"}});
    c.types("terminate_node", {{"instance_id", "str"}, {"stop_reason", "str | None"}, {"return", "OPResult"}});
    c.types("list_instance_templates",
            {{"service_type", "str | None"}, {"return", "tuple[list[InstanceTemplate], OPResult]"}});
    c.types("list_instance_types", {{"return", "tuple[list[CloudInstanceTypeDef], OPResult]"}});
}

void define_node_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "NodeManager", {FN_GLOBAL("ABC")});
    c.def("__init__", &init, "self"_a, "region"_a.none());
    c.def("get_node_list", &get_node_list, "self"_a, "service_type"_a.none() = nb::none());
    c.def("set_node_list", &set_node_list, "self"_a, "node_list"_a.none());
    c.def("set_node", &set_node, "self"_a, "node"_a.none());
    c.def("find_node_by_instance_id", &find_node_by_instance_id, "self"_a, "instance_id"_a.none());
    c.def("find_node_by_uuid", &find_node_by_uuid, "self"_a, "uuid"_a.none());
    c.def("get_ready_node_next_in_line", &get_ready_node_next_in_line, "self"_a);
    c.def("change_node_state", &change_node_state, "self"_a, "instance_id"_a.none(), "node_state"_a.none(),
          "ready"_a.none() = false);
    c.def("refresh_node", &refresh_node, "self"_a, "node"_a.none());
    c.def("refresh_node_list", &refresh_node_list, "self"_a, "service_type"_a.none() = nb::none());
    abstract_op(
        c, "launch_node", [](H, H, H, H, H, H, H) { return nb::none(); }, "self"_a, "instance_type_def"_a.none(),
        "instance_config"_a.none(), "auto_shut_down_minutes"_a.none() = nb::none(),
        "service_type"_a.none() = "cloud_worker", "network_protocol"_a.none() = nb::none(),
        "additional_params"_a.none() = nb::none());
    abstract_op(c, "list_instances", [](H, H) { return nb::none(); }, "self"_a, "service_type"_a.none() = nb::none());
    abstract_op(
        c, "terminate_node", [](H, H, H, nb::args, nb::kwargs) { return nb::none(); }, "self"_a, "instance_id"_a.none(),
        "stop_reason"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    abstract_op(
        c, "list_instance_templates", [](H, H) { return nb::none(); }, "self"_a,
        "service_type"_a.none() = "cloud_worker");
    abstract_op(c, "list_instance_types", [](H) { return nb::none(); }, "self"_a);
    c.types("__init__", {{"region", "CloudRegion"}});
    c.types("get_node_list", {{"service_type", "str | None"}, {"return", "list[CloudNode]"}});
    c.types("set_node_list", {{"node_list", "list[CloudNode]"}, {"return", "None"}});
    c.types("set_node", {{"node", "CloudNode"}, {"return", "None"}});
    c.types("find_node_by_instance_id", {{"instance_id", "str"}, {"return", "CloudNode | None"}});
    c.types("find_node_by_uuid", {{"uuid", "str"}, {"return", "CloudNode | None"}});
    c.types("get_ready_node_next_in_line", {{"return", "CloudNode | None"}});
    c.types("change_node_state", {{"instance_id", "str"}, {"node_state", "NodeState"}, {"ready", "bool"}, {"return", "None"}});
    c.types("refresh_node", {{"node", "CloudNode"}, {"return", "OPResult"}});
    c.types("refresh_node_list", {{"service_type", "str | None"}, {"return", "OPResult"}});
    add_manager_types(c);
    c.doc("The node list of one region and the operations that launch, list and terminate its nodes.\n\n"
          "Subclasses supply the launch, listing and termination operations for their kind of region.");
    c.doc("get_node_list", "A copy of the region's node list, only the nodes of `service_type` when it is given.");
    c.doc("set_node_list", "Replaces the region's node list with `node_list`.");
    c.doc("set_node", "Stores `node` in the node list, replacing the entry with its instance identifier or adding it.");
    c.doc("find_node_by_instance_id", "A copy of the node whose instance identifier is `instance_id`, or None.\n\n"
          "Raises TypeError when `instance_id` is not text.");
    c.doc("find_node_by_uuid", "A copy of the node whose identifier is `uuid`, or None.");
    c.doc("get_ready_node_next_in_line", "A copy of the first node of the list that is ready, or None when none is.");
    c.doc("change_node_state", "Sets the state and the ready flag of the node with instance identifier `instance_id`.\n\n"
          "Raises TypeError when `instance_id` is not text.");
    c.doc("refresh_node", "Asks `node` for its current status and stores the result in the node list.\n\n"
          "Returns an OPResult that tells whether the refresh succeeded.");
    c.doc("refresh_node_list", "Lists the region's instances (of `service_type` when given), pings the running workers and\n"
          "stores the new list, keeping known process identifiers.\n\n"
          "Returns the listing's OPResult; when the listing fails, the stored list stays as it is.");
    c.doc("launch_node", "Launches a node of the given instance type and settings; implemented by subclasses.");
    c.doc("list_instances", "The instances of the region (of `service_type` when given) and an OPResult, as a pair;\n"
          "implemented by subclasses.");
    c.doc("terminate_node", "Terminates the node with `instance_id`, giving `stop_reason`; implemented by subclasses.");
    c.doc("list_instance_templates", "The launch templates of `service_type`; implemented by subclasses.");
    c.doc("list_instance_types", "The instance types that the region offers; implemented by subclasses.");
    c.finish();
}

}  // namespace kvt::fleet_node
