// Known services on a worker: the start request through the worker API
// manager, the health check at the service's browser address (with the
// node's bearer token, except for the notebook), and the start on demand
// with its wait for the service to answer.
#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

namespace {

// Seconds between two health checks while a started service comes up.
constexpr int kHealthWaitSleepSec = 3;

bool self_starting(nb::handle self, nb::handle svc_name) {
    return contains(nb::getattr(self, KIT_NAME("SELF_STARTING_SERVICES")), svc_name);
}

void log_skip(nb::handle self, nb::handle svc_name) {
    log(self, "info",
        kit::concat({nb::str("Skipping to start service "), nb::borrow(svc_name),
                     nb::str(" on Worker since we expect it running already")}));
}

nb::tuple health(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle url_suffix) {
    return kit::unpack(nb::getattr(self, KIT_NAME("is_svc_connection_healthy"))(
                           "svc_name"_a = svc_name, "node"_a = node, "url_suffix"_a = url_suffix),
                       2);
}

}  // namespace

nb::object start_known_service(nb::handle self, nb::handle svc_name, nb::handle node,
                               nb::handle auto_start_after_failure, nb::handle singleton_service_per_node) {
    kit::require_str(svc_name, "svc_name");
    if (self_starting(self, svc_name)) {
        log_skip(self, svc_name);
        return nb::make_tuple(-1, nb::none());
    }
    if (!kit::truthy(nb::getattr(node, KIT_NAME("is_k8s"))))
        kit::raise(PyExc_NotImplementedError, "Using service on this type of Worker is not supported yet");
    nb::object port = core_def("EXT_SVC_DEFAULT_PORTS")[svc_name];
    nb::object request = PB_GLOBAL("StartExtSvcRequest")("svc_name"_a = svc_name, "port"_a = port,
                                                         "dark_mode"_a = nb::getattr(self, KIT_NAME("dark_mode")),
                                                         "auto_start_after_failure"_a = auto_start_after_failure,
                                                         "singleton_service_per_node"_a = singleton_service_per_node);
    nb::object reply = PB_GLOBAL("endpoint_broker_glbl")
                           .attr("get_response")("node"_a = node, "process_id"_a = 0, "request"_a = request);
    nb::object result = nb::getattr(reply, KIT_NAME("op_result"), nb::none());
    kit::check(!result.is_none() && kit::truthy(result));
    if (!kit::truthy(nb::getattr(result, KIT_NAME("success"))))
        kit::raise(PyExc_ConnectionError,
                   kit::concat_str({KIT_NAME("Could not connect Worker "), svc_name, KIT_NAME(" endpoint.\n"),
                                    nb::getattr(result, KIT_NAME("msg")), KIT_NAME("\n"),
                                    nb::getattr(result, KIT_NAME("details"))}));
    // A reply without the record's fields (an empty reply) carries no options.
    return nb::make_tuple(port, nb::getattr(reply, KIT_NAME("options"), nb::none()));
}

nb::object stop_known_service(nb::handle, nb::handle svc_name, nb::handle) {
    kit::require_str(svc_name, "svc_name");
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

nb::object is_svc_connection_healthy(nb::handle, nb::handle svc_name, nb::handle node, nb::handle url_suffix) {
    kit::require_str(svc_name, "svc_name");
    kit::require_str(url_suffix, "url_suffix");
    try {
        nb::object tunnel = PB_GLOBAL("TCPTunnel");
        nb::object url = tunnel.attr("generate_ext_svc_url")(
            "svc_name"_a = svc_name, "node"_a = node, "token_auth_required"_a = false, "url_suffix"_a = url_suffix);
        nb::object answered;
        if (starts_with(svc_name, "jupyter")) {
            answered = tunnel.attr("test_remote_http_connection")(url);
        } else {
            nb::object token = nb::borrow(node).attr("get_jwt_access_token")();
            nb::object headers = nb::none();
            if (!token.is_none() && kit::truthy(token)) {
                nb::dict bearer;
                bearer[KIT_NAME("Authorization")] = kit::concat_str({KIT_NAME("Bearer "), token});
                headers = bearer;
            }
            answered = tunnel.attr("test_remote_http_connection")(url, "headers"_a = headers);
        }
        return nb::make_tuple(answered, nb::getattr(node, KIT_NAME("port")));
    } catch (...) {
        kit::ordinary_exception_in_flight();
        return nb::make_tuple(false, -1);
    }
}

nb::object get_or_start_known_service(nb::handle self, nb::handle svc_name, nb::handle node,
                                      nb::handle auto_start_after_failure, nb::handle singleton_service_per_node,
                                      nb::handle url_suffix) {
    kit::require_str(svc_name, "svc_name");
    kit::require_str(url_suffix, "url_suffix");
    nb::object lower = nb::borrow(svc_name).attr("lower")();
    // The notebook and the code editor are started every time: the start
    // reply carries the token their addresses need.
    bool token_service = contains(lower, KIT_NAME("jupyter")) || contains(lower, KIT_NAME("vscode"));
    if (!token_service) {
        nb::tuple checked = health(self, svc_name, node, url_suffix);
        if (kit::truthy(checked[0])) return nb::make_tuple(true, checked[1], nb::none());
    }
    if (self_starting(self, svc_name)) {
        log_skip(self, svc_name);
        return nb::make_tuple(false, -1, nb::none());
    }
    nb::tuple started = kit::unpack(
        nb::getattr(self, KIT_NAME("start_known_service"))("svc_name"_a = svc_name, "node"_a = node,
                                                           "auto_start_after_failure"_a = auto_start_after_failure,
                                                           "singleton_service_per_node"_a = singleton_service_per_node),
        2);
    nb::object options = started[1];
    nb::object since = PB_GLOBAL("datetime").attr("now")();
    for (;;) {
        nb::tuple checked = health(self, svc_name, node, url_suffix);
        if (kit::truthy(checked[0])) return nb::make_tuple(true, checked[1], options);
        sleep(nb::int_(kHealthWaitSleepSec));
        nb::object limit = core_def("PORT_BRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC");
        int over = PyObject_RichCompareBool(seconds_since(since).ptr(), limit.ptr(), Py_GT);
        if (over < 0) throw nb::python_error();
        if (over) return nb::make_tuple(false, checked[1], options);
    }
}

}  // namespace kvt::port_bridge
