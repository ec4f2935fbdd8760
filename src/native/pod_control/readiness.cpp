// Readiness wait, ping and termination of a worker, through the worker API
// manager.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

// Seconds of waiting after which the wait logs its one progress note.
constexpr int kProgressNoteSec = 20;

const char *const kTimeoutReasons =
    " seconds. Common reasons are: \n"
    "- There is no available capacity. \n"
    "- A large container image is being pulled, which can take 20+ minutes. \n"
    "- A new Kubernetes node is being auto-provisioned. \n"
    "Please try again later. ";

bool greater(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object seconds_since(nb::handle start) {
    return (PC_GLOBAL("datetime").attr("now")() - nb::borrow(start)).attr("total_seconds")();
}

void set_terminated(nb::handle self, bool value) {
    nb::setattr(self, KIT_NAME("_Worker__terminated"), nb::bool_(value));
}

}  // namespace

nb::object wait_until_ready(nb::handle self, nb::handle timeout) {
    nb::object node = require_node(self);
    nb::object logger = worker_logger();
    logger.attr("info")(
        concat_str({KIT_NAME("Waiting until "), nb::getattr(self, KIT_NAME("name")), KIT_NAME(" gets ready.")}));
    nb::object start = PC_GLOBAL("datetime").attr("now")();
    nb::object client = PC_GLOBAL("WebSocketClient")(node, "process_id"_a = 0, "client_timeout_sec"_a = 1);
    nb::object elapsed = nb::int_(0);
    nb::object note_after = nb::int_(kProgressNoteSec);
    nb::object last_failure = nb::none();
    bool noted = false;
    while (true) {
        try {
            nb::object api = broker();
            nb::tuple first =
                kit::unpack(api.attr("ping")("socket_caller"_a = client, "retry_connecting"_a = false), 2);
            if (succeeded(first[1])) {
                // Ready means two answers in a row.
                nb::tuple second =
                    kit::unpack(api.attr("ping")("socket_caller"_a = client, "retry_connecting"_a = false), 2);
                if (succeeded(second[1])) {
                    nb::setattr(node, KIT_NAME("ready"), nb::bool_(true));
                    return second[0];
                }
                last_failure = nb::getattr(second[1], KIT_NAME("msg"));
            } else {
                last_failure = nb::getattr(first[1], KIT_NAME("msg"));
            }
        } catch (...) {
            last_failure = nb::str(kit::ordinary_exception_in_flight());
        }
        if (greater(elapsed, timeout, Py_GE)) break;
        if (!noted && greater(elapsed, note_after, Py_GT)) {
            logger.attr("info")(concat_str({KIT_NAME("Have been waiting "), note_after,
                                            KIT_NAME(" seconds for the worker to be ready. Will timeout in "),
                                            nb::borrow(timeout) - note_after, KIT_NAME(" seconds.")}));
            noted = true;
        }
        PC_GLOBAL("time").attr("sleep")(1);
        elapsed = seconds_since(start);
    }
    nb::setattr(node, KIT_NAME("ready"), nb::bool_(false));
    kit::raise(PyExc_TimeoutError,
               concat_str({KIT_NAME("Worker did not get ready in "), timeout, nb::str(kTimeoutReasons), last_failure}));
}

nb::object ping(nb::handle self, nb::handle raise_on_error) {
    nb::object node = require_node(self);
    nb::tuple pinged =
        kit::unpack(broker().attr("ping")("node"_a = node, "process_id"_a = 0, "retry_connecting"_a = false), 2);
    if (succeeded(pinged[1])) return pinged[0];
    if (kit::truthy(raise_on_error)) raise_with(PyExc_ConnectionError, "Could not ping. ", msgs_of(pinged[1]));
    return nb::float_(0.0);
}

nb::object terminate(nb::handle self, nb::handle stop_reason) {
    kit::require_str(stop_reason, "stop_reason");
    nb::object node = require_node(self);
    nb::object name = nb::getattr(self, KIT_NAME("name"));
    kit::check(has_value(name), KIT_NAME("Could not locate worker name"));
    nb::object logger = worker_logger();
    if (kit::truthy(nb::getattr(self, KIT_NAME("terminating")))) {
        logger.attr("info")(concat_str({KIT_NAME("Already terminated "), name, KIT_NAME(".")}));
        return nb::none();
    }
    nb::object instance_id = nb::getattr(self, KIT_NAME("instance_id"));
    logger.attr("info")(
        concat_str({KIT_NAME("Terminating "), name, KIT_NAME(" (instance_id: "), instance_id, KIT_NAME(").")}));
    set_terminated(self, true);
    try {
        kit::check(!node_of(self).is_none(), KIT_NAME("No Worker internal object located"));
        kit::check(!instance_id.is_none(), KIT_NAME("Could not locate instance_id"));
        kit::check(!nb::getattr(self, KIT_NAME("service_type")).is_none(), KIT_NAME("Could not locate service_type"));
        nb::object result =
            broker().attr("terminate_node")("region"_a = nb::getattr(node, KIT_NAME("region")),
                                            "instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
        if (succeeded(result)) {
            nb::getattr(self, KIT_NAME("region")).attr("remove_worker_from_cache")(name);
            logger.attr("info")(concat_str({nb::getattr(node, KIT_NAME("name")), KIT_NAME(" (instance_id: "),
                                            nb::getattr(node, KIT_NAME("instance_id")), KIT_NAME(") is terminated.")}));
        } else {
            logger.attr("error")(concat_str({KIT_NAME("Could not terminate worker: "), msgs_of(result)}));
            set_terminated(self, false);
        }
    } catch (...) {
        set_terminated(self, false);
        throw;
    }
    return nb::none();
}

}  // namespace kvt::pod_control
