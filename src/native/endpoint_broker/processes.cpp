// Worker processes: handed out from the registry's pool of idle processes or
// created on the spot by the node's process 0, the pool refilled on a thread
// of its own; kills of one or several processes, now or in the background.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

using kit::contains;

nb::object process_ids(nb::handle node) { return nb::getattr(node, KIT_NAME("process_id_list")); }

nb::object create_one(nb::handle self, nb::handle node) {
    try {
        nb::object main = self.attr("api_get_socket_caller")("node"_a = node, "process_id"_a = 0);
        nb::object reply = main.attr("api_get_response")(EB_GLOBAL("CreateProcessRequest")());
        nb::object result = nb::getattr(reply, KIT_NAME("op_result"));
        if (!succeeded(result)) return nb::make_tuple(nb::none(), nb::none(), result);
        nb::object process_id = nb::getattr(reply, KIT_NAME("process_id"));
        // A worker that reports no OS pid (the field missing or empty) gives -1,
        // so the process it has started is still handed out.
        nb::object os_pid = nb::getattr(reply, KIT_NAME("os_pid"), nb::none());
        if (os_pid.is_none()) os_pid = nb::int_(-1);
        nb::object client =
            self.attr("api_get_socket_caller")("node"_a = node, "process_id"_a = process_id, "os_pid"_a = os_pid);
        process_ids(node).attr("append")(process_id);
        return nb::make_tuple(client, process_id, success_result());
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_SystemError, concat({nb::str("Could not create worker. "), exc}), exc);
    }
}

nb::object create_process(nb::handle self, nb::handle node, nb::handle pool) {
    bool use_pool = kit::truthy(pool);
    nb::object client = nb::none(), process_id = nb::none(), result;
    const char *source = "(fresh)";
    if (use_pool) client = registry_of(self).attr("get_from_socket_caller_pool")(nb::getattr(node, KIT_NAME("uuid")));
    if (!client.is_none()) {
        process_id = nb::getattr(client, KIT_NAME("process_id"));
        result = success_result();
        source = "(from client pool)";
    } else {
        nb::tuple created = kit::unpack(self.attr("_create_process")("node"_a = node), 3);
        client = created[0];
        process_id = created[1];
        result = created[2];
    }
    if (use_pool) self.attr("_add_to_process_pool")(node);
    logger_of(self).attr("debug")(
        concat({nb::str("Client is returning process: "), process_id, nb::str(" "), nb::str(source)}));
    return nb::make_tuple(client, process_id, result);
}

void add_to_process_pool(nb::handle self, nb::handle node) {
    start_thread(self.attr("_add_to_process_pool_async"), nb::make_tuple(node));
}

void add_to_process_pool_async(nb::handle self, nb::handle node) {
    nb::object logger = logger_of(self);
    try {
        nb::tuple created = kit::unpack(self.attr("_create_process")("node"_a = node), 3);
        nb::object result = created[2];
        if (succeeded(result)) {
            registry_of(self).attr("add_to_socket_caller_pool")(created[0]);
        } else {
            logger.attr("error")(
                concat({nb::str("Could not create process for process pool. "), nb::getattr(result, KIT_NAME("msg")),
                        nb::str("\n"), nb::getattr(result, KIT_NAME("details"))}));
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", nb::str("Could not create process"), exc);
    }
}

nb::object kill_process_sync(nb::handle self, nb::handle node, nb::handle process_id, nb::handle process_uuid) {
    kit::require_int(process_id, "process_id");
    kit::require_str(process_uuid, "process_uuid", true);
    nb::object client = self.attr("api_get_socket_caller")("node"_a = node, "process_id"_a = process_id);
    nb::object request = EB_GLOBAL("KillProcessRequest")("process_id"_a = process_id, "process_uuid"_a = process_uuid);
    nb::object result = client.attr("api_get_op_result")(request);
    if (succeeded(result) && contains(process_ids(node), process_id)) {
        process_ids(node).attr("remove")(process_id);
        self.attr("set_node")(node);
    }
    return result;
}

nb::object kill_process(nb::handle self, nb::handle node, nb::handle process_id, nb::handle kill_async,
                        nb::handle process_uuid) {
    kit::require_int(process_id, "process_id");
    kit::require_str(process_uuid, "process_uuid", true);
    if (kit::truthy(kill_async)) {
        start_thread(self.attr("_kill_process_sync"), nb::make_tuple(node, process_id, process_uuid));
        return success_result();
    }
    return self.attr("_kill_process_sync")("node"_a = node, "process_id"_a = process_id,
                                           "process_uuid"_a = process_uuid);
}

nb::object kill_processes_sync(nb::handle self, nb::handle node, nb::handle process_id_list) {
    kit::require_list(process_id_list, "process_id_list");
    nb::object client = self.attr("api_get_socket_caller")("node"_a = node, "process_id"_a = 0);
    nb::object request = EB_GLOBAL("KillProcessesRequest")("process_id_list"_a = process_id_list);
    nb::object result = client.attr("api_get_op_result")(request);
    if (succeeded(result)) {
        nb::object known = process_ids(node);
        for (nb::handle id : process_id_list)
            if (contains(known, id)) known.attr("remove")(id);
        self.attr("set_node")(node);
    }
    return result;
}

nb::object kill_processes(nb::handle self, nb::handle node, nb::handle process_id_list, nb::handle kill_async) {
    kit::require_list(process_id_list, "process_id_list");
    if (kit::truthy(kill_async)) {
        start_thread(self.attr("_kill_processes_sync"), nb::make_tuple(node, process_id_list));
        return success_result();
    }
    return self.attr("_kill_processes_sync")("node"_a = node, "process_id_list"_a = process_id_list);
}

void set_node(nb::handle self, nb::handle node) { registry_of(self).attr("set_node")(node); }

}  // namespace

void add_processes(kit::ClassBuilder &c) {
    c.def("create_process", &create_process, "self"_a, "node"_a.none(), "pool"_a.none() = true);
    c.def("_create_process", &create_one, "self"_a, "node"_a.none());
    c.def("_add_to_process_pool", &add_to_process_pool, "self"_a, "node"_a.none());
    c.def("_add_to_process_pool_async", &add_to_process_pool_async, "self"_a, "node"_a.none());
    c.def("kill_process", &kill_process, "self"_a, "node"_a.none(), "process_id"_a.none(), "kill_async"_a.none() = true,
          "process_uuid"_a.none() = nb::none());
    c.def("_kill_process_sync", &kill_process_sync, "self"_a, "node"_a.none(), "process_id"_a.none(),
          "process_uuid"_a.none() = nb::none());
    c.def("kill_processes", &kill_processes, "self"_a, "node"_a.none(), "process_id_list"_a.none(),
          "kill_async"_a.none() = true);
    c.def("_kill_processes_sync", &kill_processes_sync, "self"_a, "node"_a.none(), "process_id_list"_a.none());
    c.def("set_node", &set_node, "self"_a, "node"_a.none());
    c.types("create_process", {{"node", "CloudNode"}, {"pool", "bool"},
                               {"return", "tuple[WebSocketClient | None, int | None, OPResult]"}});
    c.types("_create_process", {{"return", "tuple[WebSocketClient | None, int | None, OPResult]"}});
    c.types("_add_to_process_pool", {{"return", "None"}});
    c.types("_add_to_process_pool_async", {{"return", "None"}});
    c.types("kill_process", {{"process_id", "int"}, {"kill_async", "bool"}, {"process_uuid", "str | None"}, {"return", "OPResult"}});
    c.types("_kill_process_sync", {{"process_id", "int"}, {"process_uuid", "str | None"}, {"return", "OPResult"}});
    c.types("kill_processes", {{"process_id_list", "list[int]"}, {"kill_async", "bool"}, {"return", "OPResult"}});
    c.types("_kill_processes_sync", {{"process_id_list", "list[int]"}, {"return", "OPResult"}});
    c.types("set_node", {{"return", "None"}});
}

}  // namespace kvt::endpoint_broker
