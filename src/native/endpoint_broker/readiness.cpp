// Readiness wait: polls the registry until the console lists a new node as
// running, then pings the node until it answers, within counts and a time
// limit read from CoreDef.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

nb::object core_def(const char *name) { return EB_GLOBAL("CoreDef").attr(name); }

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool at_least(double value, nb::handle limit) {
    nb::object v = nb::float_(value);
    int r = PyObject_RichCompareBool(v.ptr(), limit.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void sleep_for(nb::handle seconds) { EB_GLOBAL("time").attr("sleep")(seconds); }

double clock() { return nb::cast<double>(EB_GLOBAL("time").attr("monotonic")()); }

// A fresh look at the region: refreshed, then the cloud worker with that instance id, or None.
nb::object look_up(nb::handle registry, nb::handle region, nb::handle instance_id) {
    registry.attr("refresh_node_list")("region"_a = region, "service_type"_a = nb::none());
    nb::object nodes = registry.attr("get_node_list")("region"_a = region, "service_type"_a = "cloud_worker");
    for (nb::handle node : nodes)
        if (equal(nb::getattr(node, KIT_NAME("instance_id")), instance_id)) return nb::borrow(node);
    return nb::none();
}

bool state_is(nb::handle node, std::initializer_list<const char *> names) {
    nb::object state = nb::getattr(node, KIT_NAME("state"));
    nb::object states = EB_GLOBAL("NodeState");
    for (const char *name : names)
        if (equal(state, states.attr(name))) return true;
    return false;
}

bool wait_until_node_to_be_ready(nb::handle self, nb::handle region, nb::handle instance_id,
                                 nb::handle initial_wait_secs) {
    kit::require_str(instance_id, "instance_id");
    kit::require_int(initial_wait_secs, "initial_wait_secs", true);
    nb::object logger = logger_of(self);
    nb::object registry = registry_of(self);

    nb::object pause =
        initial_wait_secs.is_none() ? core_def("LAUNCHING_NODE_INITIAL_SLEEP_SEC") : nb::borrow(initial_wait_secs);
    kit::require_int(pause, "initial_wait_secs");
    if (less(nb::int_(0), pause)) {
        logger.attr("debug")(concat({nb::str("Waiting "), pause, nb::str(" secs for new Worker to be running")}));
        sleep_for(pause);
    }
    double start_time = clock();

    // Set while the ping-error check runs: its error is the one the caller sees.
    bool raise_exc = false;
    try {
        nb::object node = nb::none(), op_result = nb::none();
        long node_status_check_count = 0;
        while (less(nb::int_(node_status_check_count), core_def("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT"))) {
            ++node_status_check_count;
            nb::object found_node = look_up(registry, region, instance_id);
            if (!found_node.is_none()) {
                if (state_is(found_node, {"RUNNING"})) {
                    node = found_node;
                    logger.attr("debug")("New Worker is running.");
                    break;
                }
                if (!state_is(found_node, {"STARTING", "PENDING", "CAPACITY_NOT_AVAILABLE"})) {
                    logger.attr("debug")(
                        "Worker not starting, running, pending or capacity provisioning. User probably "
                        "terminated/stopped before it became available.");
                    return false;
                }
            }
            double total_wait = clock() - start_time;
            if (at_least(total_wait, core_def("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS")))
                logger.attr("debug")(concat(
                    {nb::str("Waiting for "), nb::float_(total_wait), nb::str(" seconds for the Worker to start.. ")}));
            if (at_least(total_wait, core_def("TIMEOUT_NODE_CONNECTION_SECS")))
                kit::raise(PyExc_TimeoutError, "Waited for too long for the Worker to start. Timing out");
            sleep_for(EB_GLOBAL("_STATUS_CHECK_SLEEP_SEC"));
        }

        if (!node.is_none()) {
            long ping_count = 0;
            while (less(nb::int_(ping_count), core_def("LAUNCHING_NODE_PING_CHECK_MAX_COUNT"))) {
                ++ping_count;
                logger.attr("debug")(concat({nb::str("Pinging new node #"), nb::int_(ping_count)}));
                nb::object socket_caller = EB_GLOBAL("WebSocketClient")(node, "client_timeout_sec"_a = 2);
                nb::object last_ping_sec;
                try {
                    nb::tuple pinged = kit::unpack(self.attr("ping")("socket_caller"_a = socket_caller), 2);
                    last_ping_sec = pinged[0];
                    op_result = pinged[1];
                } catch (...) {
                    nb::object exc = kit::ordinary_exception_in_flight();
                    kit::log_with_trace(logger, "error", nb::str("Could not ping."), exc);
                    last_ping_sec = nb::int_(-1);
                    kit::HandledException handled(exc);
                    op_result = EB_GLOBAL("OPResult")("error"_a = true, "exc_info"_a = true);
                }
                if (succeeded(op_result)) {
                    logger.attr("debug")(concat({nb::str("Ping successful, ping time: "), last_ping_sec}));
                    nb::setattr(node, KIT_NAME("ready"), Py_True);
                    break;
                }
                raise_exc = true;
                self.attr("_check_for_ping_err")(op_result);
                raise_exc = false;
                sleep_for(core_def("LAUNCHING_NODE_PING_SLEEP_SEC"));
                if (ping_count % 5 == 0) node = look_up(registry, region, instance_id);
                if (node.is_none() || !state_is(node, {"RUNNING"})) {
                    logger.attr("info")(
                        "Worker not running. user probably terminated/stopped before it became available");
                    return false;
                }
            }
        }

        if (!node.is_none() && kit::truthy(nb::getattr(node, KIT_NAME("ready")))) {
            registry.attr("refresh_node_list")("region"_a = region, "service_type"_a = nb::none());
            return true;
        }
        nb::object tail = op_result.is_none() ? nb::object(nb::str("")) : nb::getattr(op_result, KIT_NAME("msgs"));
        logger.attr("error")(concat({nb::str("Could not connect to Worker.\n"), tail}));
        return false;
    } catch (...) {
        if (raise_exc) throw;
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", nb::str("Could not reach node."), exc);
        return false;
    }
}

}  // namespace

void add_readiness(kit::ClassBuilder &c) {
    c.def("wait_until_node_to_be_ready", &wait_until_node_to_be_ready, "self"_a, "region"_a.none(),
          "instance_id"_a.none(), "initial_wait_secs"_a.none() = nb::none());
    c.types("wait_until_node_to_be_ready",
            {{"region", "CloudRegion"}, {"instance_id", "str"}, {"initial_wait_secs", "int | None"}, {"return", "bool"}});
}

}  // namespace kvt::endpoint_broker
