// The socket client pool: idle clients on pre-created worker processes,
// parked per node and taken oldest first.
#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

namespace {

nb::object pool_of(nb::handle self) { return nb::getattr(self, KIT_NAME("socket_caller_pool")); }
nb::object pool_lock(nb::handle self) { return nb::getattr(self, KIT_NAME("socket_caller_pool_lock")); }

bool of_node(nb::handle client, nb::handle node_uuid) {
    return equal(nb::getattr(nb::getattr(client, KIT_NAME("node")), KIT_NAME("uuid")), node_uuid);
}

}  // namespace

void add_to_socket_caller_pool(nb::handle self, nb::handle socket_caller) {
    TimedLock held(pool_lock(self));
    pool_of(self).attr("append")(socket_caller);
}

nb::object get_from_socket_caller_pool(nb::handle self, nb::handle node_uuid) {
    kit::require_str(node_uuid, "node_uuid");
    TimedLock held(pool_lock(self));
    nb::object taken = nb::none();
    nb::list remaining;
    for (nb::handle client : pool_of(self)) {
        if (taken.is_none() && of_node(client, node_uuid))
            taken = nb::borrow(client);
        else
            remaining.append(client);
    }
    // The list is replaced only after the whole walk, so a failing client leaves it as it was.
    if (!taken.is_none()) nb::setattr(self, KIT_NAME("socket_caller_pool"), remaining);
    return taken;
}

nb::object flush_socket_caller_pool(nb::handle self, nb::handle node_uuid, nb::handle flush_all) {
    kit::require_str(node_uuid, "node_uuid", true);
    bool all = kit::truthy(flush_all);
    kit::check(!node_uuid.is_none() || all,
               KIT_NAME("If no node_uuid is provided flush_all=True must be explicitly set"));
    TimedLock held(pool_lock(self));
    nb::list process_ids;
    if (all) {
        nb::setattr(self, KIT_NAME("socket_caller_pool"), nb::list());
        return process_ids;
    }
    nb::list remaining;
    for (nb::handle client : pool_of(self)) {
        if (of_node(client, node_uuid))
            process_ids.append(nb::getattr(client, KIT_NAME("process_id")));
        else
            remaining.append(client);
    }
    nb::setattr(self, KIT_NAME("socket_caller_pool"), remaining);
    return process_ids;
}

}  // namespace kvt::fleet_node
