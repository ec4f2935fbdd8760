// CloudManager: the process-wide node registry. It finds or creates the node
// manager of a region and forwards every node operation to it.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

namespace {

nb::object hashset(nb::handle self) { return nb::getattr(self, KIT_NAME("_node_manager_hashset")); }
nb::object hashset_lock(nb::handle self) { return nb::getattr(self, KIT_NAME("_node_manager_hashset_lock")); }

bool stateless() { return kit::truthy(FN_GLOBAL("base_runtime_glbl").attr("is_stateless")); }

void init(nb::handle self) {
    nb::object threading = FN_GLOBAL("threading");
    nb::setattr(self, KIT_NAME("_node_manager_hashset"), nb::dict());
    nb::setattr(self, KIT_NAME("_node_manager_hashset_lock"), threading.attr("Lock")());
    nb::setattr(self, KIT_NAME("socket_caller_pool"), nb::list());
    nb::setattr(self, KIT_NAME("socket_caller_pool_lock"), threading.attr("Lock")());
}

nb::object get_cached_node_manager(nb::handle self, nb::handle region) {
    if (stateless() || region.is_none()) return nb::none();
    TimedLock held(hashset_lock(self));
    nb::object key = nb::getattr(region, KIT_NAME("hash_key"));
    PyObject *found = PyDict_GetItemWithError(hashset(self).ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found ? nb::borrow(found) : nb::none();
}

void cache_node_manager(nb::handle self, nb::handle region, nb::handle node_manager) {
    TimedLock held(hashset_lock(self));
    nb::object key = nb::getattr(region, KIT_NAME("hash_key"));
    if (PyObject_SetItem(hashset(self).ptr(), key.ptr(), node_manager.ptr()) != 0) throw nb::python_error();
}

nb::object create_node_manager(nb::handle region) {
    nb::object cloud = nb::getattr(region, KIT_NAME("cloud"));
    if (!equal(cloud, KIT_NAME("k8s"))) {
        nb::object message = nb::str("Korvanta AI Region ") + nb::str(cloud) + nb::str(" is not supported");
        kit::raise(PyExc_NotImplementedError, message);
    }
    int is_k8s = PyObject_IsInstance(region.ptr(), FN_GLOBAL("K8sRegion").ptr());
    if (is_k8s < 0) throw nb::python_error();
    kit::check(is_k8s != 0);
    return FN_GLOBAL("K8sNodeManager")(region);
}

nb::object get_node_manager(nb::handle self, nb::handle region) {
    nb::object found = self.attr("_get_cached_node_manager")(region);
    if (!found.is_none()) return found;
    nb::object created = create_node_manager(region);
    if (stateless()) {
        self.attr("_cache_node_manager")(region, created);
        return created;
    }
    // Two threads may meet on the first use of a region: the manager stored
    // first is the one both of them use.
    TimedLock held(hashset_lock(self));
    nb::object key = nb::getattr(region, KIT_NAME("hash_key"));
    PyObject *stored = PyDict_SetDefault(hashset(self).ptr(), key.ptr(), created.ptr());
    if (!stored) throw nb::python_error();
    return nb::borrow(stored);
}

nb::object manager(nb::handle self, nb::handle region) { return self.attr("_get_node_manager")(region); }
nb::object manager_of_node(nb::handle self, nb::handle node) {
    return manager(self, nb::getattr(node, KIT_NAME("region")));
}

// ---------------------------------------------------------------- forwarded operations

nb::object get_node_list(nb::handle self, nb::handle region, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    return manager(self, region).attr("get_node_list")(service_type);
}

void set_node(nb::handle self, nb::handle node) { manager_of_node(self, node).attr("set_node")(node); }

nb::object get_ready_node_next_in_line(nb::handle self, nb::handle region) {
    kit::check(!region.is_none());
    return manager(self, region).attr("get_ready_node_next_in_line")();
}

nb::object find_node_by_instance_id(nb::handle self, nb::handle instance_id, nb::handle region) {
    kit::require_str(instance_id, "instance_id");
    kit::check(!region.is_none());
    return manager(self, region).attr("find_node_by_instance_id")(instance_id);
}

nb::object find_node_by_uuid(nb::handle self, nb::handle uuid, nb::handle region) {
    kit::require_str(uuid, "uuid");
    return manager(self, region).attr("find_node_by_uuid")(uuid);
}

nb::object registry_refresh_node(nb::handle self, nb::handle node) {
    return manager_of_node(self, node).attr("refresh_node")(node);
}

nb::object registry_refresh_node_list(nb::handle self, nb::handle region, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    return manager(self, region).attr("refresh_node_list")(service_type);
}

nb::object launch_node(nb::handle self, nb::handle region, nb::handle instance_type_def, nb::handle instance_config,
                       nb::handle auto_shut_down_minutes, nb::handle service_type, nb::handle network_protocol,
                       nb::handle additional_params) {
    kit::require_int(auto_shut_down_minutes, "auto_shut_down_minutes", true);
    kit::require_str(service_type, "service_type");
    kit::require_str(network_protocol, "network_protocol", true);
    return manager(self, region)
        .attr("launch_node")("instance_type_def"_a = instance_type_def, "instance_config"_a = instance_config,
                             "auto_shut_down_minutes"_a = auto_shut_down_minutes, "service_type"_a = service_type,
                             "network_protocol"_a = network_protocol, "additional_params"_a = additional_params);
}

nb::object list_instances(nb::handle self, nb::handle region) { return manager(self, region).attr("list_instances")(); }

nb::object terminate_node(nb::handle self, nb::handle region, nb::handle instance_id, nb::handle stop_reason, nb::args,
                          nb::kwargs) {
    kit::require_str(instance_id, "instance_id");
    kit::require_str(stop_reason, "stop_reason", true);
    nb::object node_manager = manager(self, region);
    nb::object result =
        node_manager.attr("terminate_node")("instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
    if (kit::truthy(nb::getattr(result, KIT_NAME("success"))))
        node_manager.attr("change_node_state")(instance_id, FN_GLOBAL("NodeState").attr("SHUTTING_DOWN"));
    return result;
}

nb::object list_current_instance_templates(nb::handle self, nb::handle region, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    return manager(self, region).attr("list_instance_templates")(service_type);
}

nb::object list_instance_types(nb::handle self, nb::handle region) {
    return manager(self, region).attr("list_instance_types")();
}

}  // namespace

void define_cloud_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudManager");
    c.doc("The process-wide registry of node managers, one per region.");
    c.def("__init__", &init, "self"_a);
    c.def("get_node_manager", &manager, "self"_a, "region"_a.none());
    c.def("get_node_list", &get_node_list, "self"_a, "region"_a.none(), "service_type"_a.none() = nb::none());
    c.def("set_node", &set_node, "self"_a, "node"_a.none());
    c.def("get_ready_node_next_in_line", &get_ready_node_next_in_line, "self"_a, "region"_a.none());
    c.def("find_node_by_instance_id", &find_node_by_instance_id, "self"_a, "instance_id"_a.none(), "region"_a.none());
    c.def("find_node_by_uuid", &find_node_by_uuid, "self"_a, "uuid"_a.none(), "region"_a.none());
    c.def("refresh_node", &registry_refresh_node, "self"_a, "node"_a.none());
    c.def("refresh_node_list", &registry_refresh_node_list, "self"_a, "region"_a.none(),
          "service_type"_a.none() = "cloud_worker");
    c.def("launch_node", &launch_node, "self"_a, "region"_a.none(), "instance_type_def"_a.none(),
          "instance_config"_a.none(), "auto_shut_down_minutes"_a.none() = nb::none(),
          "service_type"_a.none() = "cloud_worker", "network_protocol"_a.none() = nb::none(),
          "additional_params"_a.none() = nb::none());
    c.def("list_instances", &list_instances, "self"_a, "region"_a.none());
    c.def("terminate_node", &terminate_node, "self"_a, "region"_a.none(), "instance_id"_a.none(),
          "stop_reason"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    c.def("list_current_instance_templates", &list_current_instance_templates, "self"_a, "region"_a.none(),
          "service_type"_a.none() = nb::none());
    c.def("list_instance_types", &list_instance_types, "self"_a, "region"_a.none());
    c.def("add_to_socket_caller_pool", &add_to_socket_caller_pool, "self"_a, "socket_caller"_a.none());
    c.def("get_from_socket_caller_pool", &get_from_socket_caller_pool, "self"_a, "node_uuid"_a.none());
    c.def("flush_socket_caller_pool", &flush_socket_caller_pool, "self"_a, "node_uuid"_a.none(),
          "flush_all"_a.none() = false);
    c.types("get_node_manager", {{"return", "NodeManager"}});
    c.types("get_node_list", {{"service_type", "str | None"}, {"return", "list[CloudNode]"}});
    c.types("set_node", {{"node", "CloudNode"}, {"return", "None"}});
    c.types("get_ready_node_next_in_line", {{"return", "CloudNode | None"}});
    c.types("find_node_by_instance_id", {{"instance_id", "str"}, {"return", "CloudNode | None"}});
    c.types("find_node_by_uuid", {{"uuid", "str"}, {"return", "CloudNode | None"}});
    c.types("refresh_node", {{"return", "OPResult"}});
    c.types("refresh_node_list", {{"service_type", "str | None"}, {"return", "OPResult"}});
    add_launch_types(c);
    c.types("list_instances", {{"return", "tuple[list[CloudNode] | None, OPResult]"}});
    c.types("terminate_node", {{"instance_id", "str"}, {"stop_reason", "str | None"}, {"return", "OPResult"}});
    c.types("list_current_instance_templates",
            {{"service_type", "str | None"}, {"return", "tuple[list[InstanceTemplate], OPResult]"}});
    c.types("list_instance_types", {{"return", "tuple[list[CloudInstanceTypeDef], OPResult]"}});
    c.types("add_to_socket_caller_pool", {{"socket_caller", "WebSocketClient"}, {"return", "None"}});
    c.types("get_from_socket_caller_pool", {{"node_uuid", "str"}, {"return", "WebSocketClient | None"}});
    c.types("flush_socket_caller_pool", {{"node_uuid", "str | None"}, {"flush_all", "bool"}, {"return", "list[int]"}});
    c.doc("get_node_manager", "The node manager of `region`, made and cached on first use.");
    c.doc("get_node_list", "A copy of the node list of `region`, only the nodes of `service_type` when it is given.");
    c.doc("set_node", "Stores `node` in the node list of its region.");
    c.doc("get_ready_node_next_in_line", "The first ready node of `region`, or None when none is ready.");
    c.doc("find_node_by_instance_id", "The node of `region` whose instance identifier is `instance_id`, or None.");
    c.doc("find_node_by_uuid", "The node of `region` whose identifier is `uuid`, or None.");
    c.doc("refresh_node", "Refreshes `node` through the node manager of its region; returns an OPResult.");
    c.doc("refresh_node_list", "Reloads and refreshes the node list of `region` (see NodeManager.refresh_node_list).");
    c.doc("launch_node", "Launches a node in `region` through its node manager and returns the launch result.");
    c.doc("list_instances", "The instances of `region`, as its node manager lists them.");
    c.doc("terminate_node", "Terminates the node with `instance_id` in `region` through its node manager.");
    c.doc("list_current_instance_templates", "The launch templates of `region`, as its node manager lists them.");
    c.doc("list_instance_types", "The instance types that `region` offers.");
    c.doc("add_to_socket_caller_pool", "Puts `socket_caller` into the pool of idle socket clients.");
    c.doc("get_from_socket_caller_pool", "Takes a pooled socket client of the node `node_uuid` out of the pool, or None.\n\n"
          "Raises TypeError when `node_uuid` is not text.");
    c.doc("flush_socket_caller_pool", "Removes the pooled socket clients of `node_uuid`, or all with `flush_all`.\n\n"
          "Returns the process identifiers of the removed clients. Raises when neither is given.");
    c.def("_get_node_manager", &get_node_manager, "self"_a, "region"_a.none());
    c.def("_get_cached_node_manager", &get_cached_node_manager, "self"_a, "region"_a.none());
    c.def("_cache_node_manager", &cache_node_manager, "self"_a, "region"_a.none(), "node_manager"_a.none());
    c.finish();
}

}  // namespace kvt::fleet_node
