// Node list refresh: the region's nodes listed again through the console,
// running workers pinged for readiness and statistics, process ids carried
// over; or one node pinged and stored.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

namespace {

// Pings `node` over a client of its own with the short time-out; when it
// answers, marks it ready and fetches its statistics into it.
void ping_node(nb::handle node) {
    nb::object client = FN_GLOBAL("WebSocketClient")(node, "client_timeout_sec"_a = 2);
    nb::object result = client.attr("api_get_op_result")(FN_GLOBAL("PingRequest")());
    if (kit::truthy(nb::getattr(result, KIT_NAME("success")))) {
        nb::setattr(node, KIT_NAME("ready"), Py_True);
        client.attr("refresh_system_stat")();
    }
}

bool is_running_worker(nb::handle node) {
    if (!equal(nb::getattr(node, KIT_NAME("state")), FN_GLOBAL("NodeState").attr("RUNNING"))) return false;
    return equal(nb::getattr(node, KIT_NAME("service_type")), KIT_NAME("cloud_worker"));
}

// The process ids known before the refresh, given to the fresh nodes of the same instance id.
void carry_process_ids(nb::handle previous, nb::handle fresh) {
    for (nb::handle old : previous) {
        nb::object ids = nb::getattr(old, KIT_NAME("process_id_list"));
        if (!kit::truthy(ids)) continue;
        nb::object instance_id = nb::getattr(old, KIT_NAME("instance_id"));
        for (nb::handle node : fresh)
            if (equal(nb::getattr(node, KIT_NAME("instance_id")), instance_id))
                nb::setattr(node, KIT_NAME("process_id_list"), nb::list(ids));
    }
}

nb::object failure(nb::handle self, const char *message) {
    nb::object exc = kit::ordinary_exception_in_flight();
    nb::object text = nb::str(message);
    kit::log_with_trace(nb::getattr(self, KIT_NAME("logger")), "debug", text, exc);
    return error_result(text, exc);
}

}  // namespace

nb::object refresh_node_list(nb::handle self, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    try {
        nb::object previous = self.attr("get_node_list")(service_type);
        nb::tuple listed = kit::unpack(self.attr("list_instances")(service_type), 2);
        nb::object fresh = listed[0], result = listed[1];
        if (fresh.is_none()) return result;
        // A refused listing says nothing about the nodes: the known list and
        // its process ids stay as they are.
        if (kit::truthy(nb::getattr(result, KIT_NAME("error")))) return result;
        for (nb::handle node : fresh)
            if (is_running_worker(node)) ping_node(node);
        carry_process_ids(previous, fresh);
        self.attr("set_node_list")(fresh);
        return result;
    } catch (...) {
        return failure(self, "Error occurred while refreshing Worker list");
    }
}

nb::object refresh_node(nb::handle self, nb::handle node) {
    try {
        nb::object copy = deep_copy(node);
        ping_node(copy);
        self.attr("set_node")(copy);
        return FN_GLOBAL("OPResult")("success"_a = true);
    } catch (...) {
        return failure(self, "Error occurred while refreshing Worker");
    }
}

}  // namespace kvt::fleet_node
