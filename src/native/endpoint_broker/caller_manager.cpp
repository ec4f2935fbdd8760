// SocketCallerManager: one socket client on a worker process of one node,
// handed out again while its connection is closed, else replaced.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

nb::object broker() { return EB_GLOBAL("endpoint_broker_glbl"); }
nb::object node_of(nb::handle self) { return nb::getattr(self, KIT_NAME("node")); }
nb::object class_name(nb::handle self) { return nb::getattr(self.type(), KIT_NAME("__name__")); }

void init(nb::handle self, nb::handle node) {
    nb::setattr(self, KIT_NAME("node"), node);
    kit::check(kit::truthy(node), KIT_NAME("Worker must be provided to create socket_caller"));
    nb::setattr(self, KIT_NAME("logger"), EB_GLOBAL("get_logger")(EB_GLOBAL("Log").attr("CORE")));
    nb::setattr(self, KIT_NAME("_socket_caller"), nb::none());
}

// True when the node reports its free process count and it is 0 or less.
bool no_capacity(nb::handle self) {
    try {
        nb::object free = nb::getattr(node_of(self), KIT_NAME("free_process_count"));
        if (free.is_none()) return false;
        int r = PyObject_RichCompareBool(free.ptr(), nb::int_(0).ptr(), Py_LE);
        if (r < 0) throw nb::python_error();
        return r != 0;
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger_of(self), "error", nb::str("Could not check for free processes"), exc);
        return false;
    }
}

nb::object get_socket_caller(nb::handle self) {
    nb::object node = node_of(self);
    nb::object name = nb::getattr(node, KIT_NAME("name"));
    nb::object instance_id = nb::getattr(node, KIT_NAME("instance_id"));
    nb::object no_capacity_msg =
        concat({nb::str("Worker "), name, nb::str(" (instance_id: "), instance_id,
                nb::str(") does not have any free process capacity left. Please view details for more info.")});
    nb::object no_capacity_details = nb::str(
        "One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore "
        "tab\n- Restart the app\n- Create a new Worker\n- Use larger Workers with more capacity");
    nb::object logger = logger_of(self);
    try {
        if (no_capacity(self))
            return nb::make_tuple(nb::none(), EB_GLOBAL("OPResult")("error"_a = true, "msg"_a = no_capacity_msg,
                                                                    "details"_a = no_capacity_details));
        nb::object held = nb::getattr(self, KIT_NAME("_socket_caller"));
        if (!held.is_none()) {
            nb::object webs = nb::getattr(held, KIT_NAME("webs"));
            if (!webs.is_none() && !kit::truthy(nb::getattr(webs, KIT_NAME("connected")))) {
                logger.attr("debug")(
                    concat({nb::str("Using existing process for Worker: "), instance_id, nb::str(" - process id: "),
                            nb::getattr(held, KIT_NAME("process_id")), nb::str(" - class: "), class_name(self)}));
                return nb::make_tuple(held, success_result());
            }
            broker().attr("kill_process")("node"_a = node, "process_id"_a = nb::getattr(held, KIT_NAME("process_id")));
        }
        nb::tuple created = kit::unpack(broker().attr("create_process")(node), 3);
        nb::object client = created[0], result = created[2];
        if (kit::truthy(nb::getattr(result, KIT_NAME("error")))) return nb::make_tuple(nb::none(), result);
        nb::object process_id =
            client.is_none() ? nb::object(nb::str("?")) : nb::getattr(client, KIT_NAME("process_id"));
        logger.attr("debug")(concat({nb::str("New process for Worker: "), instance_id, nb::str(" - process id: "),
                                     process_id, nb::str(" - class: "), class_name(self)}));
        nb::setattr(self, KIT_NAME("_socket_caller"), client);
        return nb::make_tuple(client, success_result());
    } catch (...) {
        // Only the capacity check above speaks of capacity: any other failure
        // is reported as what it is.
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        nb::object message = concat({nb::str("Could not get a process for Worker "), name, nb::str(" (instance_id: "),
                                     instance_id, nb::str(")")});
        return nb::make_tuple(nb::none(), EB_GLOBAL("OPResult")("msg"_a = message, "exc_info"_a = true));
    }
}

void kill_held(nb::handle self, const char *wording, bool kill_async) {
    try {
        nb::object held = nb::getattr(self, KIT_NAME("_socket_caller"));
        if (held.is_none()) return;
        nb::object node = node_of(self);
        nb::object process_id = nb::getattr(held, KIT_NAME("process_id"));
        logger_of(self).attr("debug")(
            concat({nb::str(wording), process_id, nb::str(" @ worker.uuid: "), nb::getattr(node, KIT_NAME("uuid"))}));
        broker().attr("kill_process")("node"_a = node, "process_id"_a = process_id,
                                      "kill_async"_a = nb::bool_(kill_async));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger_of(self), "error", nb::str("Couldn't kill process."), exc);
    }
}

void delete_sync(nb::handle self) { kill_held(self, "Killing process id sync: ", false); }
void delete_async(nb::handle self) { kill_held(self, "Killing process id async: ", true); }

}  // namespace

void define_socket_caller_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "SocketCallerManager");
    c.doc("The socket clients to workers, one per node and process.");
    c.def("__init__", &init, "self"_a, "node"_a.none());
    c.def("get_socket_caller", &get_socket_caller, "self"_a);
    c.def("delete", &delete_sync, "self"_a);
    c.def("delete_async", &delete_async, "self"_a);
    c.types("__init__", {{"node", "CloudNode"}});
    c.types("get_socket_caller", {{"return", "tuple[WebSocketClient | None, OPResult]"}});
    c.types("delete", {{"return", "None"}});
    c.types("delete_async", {{"return", "None"}});
    c.doc("get_socket_caller", "The connected socket client of this node for the current process, made on first use.");
    c.doc("delete", "Disconnects and forgets every socket client of this node.");
    c.doc("delete_async", "Disconnects and forgets every socket client of this node in the background.");
    c.finish();
}

}  // namespace kvt::endpoint_broker
