// Node service operations: the timed ping and its certificate check, log
// view and clone, service restart and node termination.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

nb::object ping(nb::handle self, nb::handle node, nb::handle process_id, nb::handle socket_caller, nb::handle reconnect,
                nb::handle auto_shutdown, nb::handle retry_connecting) {
    nb::object request = EB_GLOBAL("PingRequest")();
    nb::object now = EB_GLOBAL("datetime").attr("now");
    nb::object start = now();
    nb::object result = self.attr("get_op_result")(
        "request"_a = request, "node"_a = node, "process_id"_a = process_id, "socket_caller"_a = socket_caller,
        "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown, "retry_connecting"_a = retry_connecting);
    if (!succeeded(result)) return nb::make_tuple(nb::none(), result);
    nb::object elapsed = (now() - start).attr("total_seconds")();
    return nb::make_tuple(kit::import("builtins").attr("round")(elapsed, 4), success_result());
}

void check_for_ping_err(nb::handle op_result) {
    nb::object text = nb::getattr(op_result, KIT_NAME("msgs"));
    int r = PySequence_Contains(text.ptr(), KIT_NAME("CERTIFICATE_VERIFY_FAILED").ptr());
    if (r < 0) throw nb::python_error();
    if (!r) return;
    bool mac = kit::truthy(EB_GLOBAL("OSHelper").attr("is_mac")());
    nb::object message = concat({nb::str("SSL certificate failure. You computer does not have up to date ssl "
                                         "certificates.\n\nYu can install Python and then "),
                                 nb::str(mac ? "run Install Certificates.command" : "Install SSL certificates")});
    kit::raise(PyExc_ConnectionError, message);
}

nb::object view_logs(nb::handle self, nb::handle log_size_mb, nb::handle node, nb::handle process_id,
                     nb::handle socket_caller) {
    kit::require_int(log_size_mb, "log_size_mb");
    kit::require_int(process_id, "process_id", true);
    nb::object request = EB_GLOBAL("ViewLogsRequest")("log_size_mb"_a = log_size_mb);
    nb::object reply = self.attr("get_response")("request"_a = request, "node"_a = node, "process_id"_a = process_id,
                                                 "socket_caller"_a = socket_caller);
    nb::object result = nb::getattr(reply, KIT_NAME("op_result"));
    kit::check(!result.is_none());
    if (!succeeded(result)) return nb::make_tuple(nb::none(), result);
    // A reply without a body carries no log field at all.
    nb::object log = nb::getattr(reply, KIT_NAME("korvanta_log"), nb::none());
    if (log.is_none() || !kit::truthy(log)) return nb::make_tuple(nb::none(), result);
    nb::object text = EB_GLOBAL("base64").attr("b64decode")(log).attr("decode")("utf-8");
    return nb::make_tuple(text.attr("replace")("\\n", "\n"), result);
}

nb::object clone_logs(nb::handle socket_caller, nb::handle node, nb::handle process_id) {
    kit::require_int(process_id, "process_id", true);
    nb::object client = nb::borrow(socket_caller);
    if (client.is_none()) {
        kit::check(!node.is_none(), nb::str(kNoWorker));
        client = EB_GLOBAL("WebSocketClient")("node"_a = node, "process_id"_a = process_id);
    }
    nb::object result = client.attr("api_get_op_result")(EB_GLOBAL("CloneLogsRequest")());
    if (result.is_none() || succeeded(result)) return nb::none();
    nb::object msg = nb::getattr(result, KIT_NAME("msg"));
    kit::require_str(msg, "msg", true);
    return msg;
}

nb::object restart_node_svc(nb::handle self, nb::handle node, nb::handle restart_reason_to_log) {
    kit::require_str(restart_reason_to_log, "restart_reason_to_log", true);
    nb::object client = kit::unpack(self.attr("create_process")(node), 3)[0];
    nb::object request = EB_GLOBAL("RestartNodeSvcRequest")("restart_reason_to_log"_a = restart_reason_to_log);
    kit::check(!client.is_none());
    return client.attr("api_get_op_result")(request);
}

nb::object terminate_node(nb::handle self, nb::handle region, nb::handle instance_id, nb::handle stop_reason, nb::args,
                          nb::kwargs) {
    kit::require_str(instance_id, "instance_id");
    kit::require_str(stop_reason, "stop_reason", true);
    nb::object logger = logger_of(self);
    nb::object registry = registry_of(self);
    logger.attr("debug")(concat({nb::str("Started terminating worker (instance_id: "), instance_id, nb::str(").")}));
    if (!kit::truthy(nb::getattr(region, KIT_NAME("is_k8s")))) {
        if (registry.attr("find_node_by_instance_id")(instance_id, region).is_none()) {
            nb::object message =
                concat({nb::str("Could not find Worker with instance "), instance_id, nb::str(" to terminate")});
            logger.attr("warning")(message);
            return EB_GLOBAL("OPResult")("warning"_a = true, "msg"_a = message);
        }
    }
    return registry.attr("terminate_node")("region"_a = region, "instance_id"_a = instance_id,
                                           "stop_reason"_a = stop_reason);
}

}  // namespace

void add_service_ops(kit::ClassBuilder &c) {
    c.def("ping", &ping, "self"_a, "node"_a.none() = nb::none(), "process_id"_a.none() = nb::none(),
          "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true, "auto_shutdown"_a.none() = true,
          "retry_connecting"_a.none() = true);
    c.def_static("_check_for_ping_err", &check_for_ping_err, "op_result"_a.none());
    c.def("view_logs", &view_logs, "self"_a, "log_size_mb"_a.none() = 1, "node"_a.none() = nb::none(),
          "process_id"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none());
    c.def_static("clone_logs", &clone_logs, "socket_caller"_a.none() = nb::none(), "node"_a.none() = nb::none(),
                 "process_id"_a.none() = nb::none());
    c.def("restart_node_svc", &restart_node_svc, "self"_a, "node"_a.none(),
          "restart_reason_to_log"_a.none() = nb::none());
    c.def("terminate_node", &terminate_node, "self"_a, "region"_a.none(), "instance_id"_a.none(),
          "stop_reason"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    c.types("ping", {{"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"return", "tuple[float | None, OPResult]"}});
    c.types("_check_for_ping_err", {{"op_result", "OPResult"}, {"return", "None"}});
    c.types("view_logs", {{"log_size_mb", "int"}, {"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("clone_logs", {{"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"return", "str | None"}});
    c.types("restart_node_svc", {{"node", "CloudNode"}, {"restart_reason_to_log", "str | None"}, {"return", "OPResult"}});
    c.types("terminate_node", {{"region", "CloudRegion"}, {"instance_id", "str"}, {"stop_reason", "str | None"},
                               {"return", "OPResult"}});
}

}  // namespace kvt::endpoint_broker
