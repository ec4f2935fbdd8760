// The heartbeat: a background thread per live process that sends a
// HeartBeatRequest over the process's socket client whenever the client has
// been idle for a whole period, and gives the process up after too many
// failures in a row. It is a daemon thread, and a kill wakes it at once.
#include "native/job_host/job_host.h"

namespace kvt::job_host {

namespace {

nb::object core_def(const char *name) { return JH_GLOBAL("CoreDef").attr(name); }

void count_failure(nb::handle self) {
    nb::object count = get(self, KIT_NAME("_heart_beat_failure_count")) + nb::int_(1);
    nb::setattr(self, KIT_NAME("_heart_beat_failure_count"), count);
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

enum class Turn { Skipped, Done };

// One turn after the pause: Skipped when the client is busy with another
// request or has sent something within the period (nothing is sent then).
Turn beat(nb::handle self, nb::handle request, nb::handle period) {
    nb::object caller = socket_caller_of(self);
    kit::check(!caller.is_none(), nb::str("Could not get a web socket client"));
    // Requests on one client are serialised by its request lock: a client
    // that holds it is waiting for a reply, and a heartbeat now would share
    // (and break) that exchange.
    nb::object lock = nb::getattr(caller, KIT_NAME("request_lock"), nb::none());
    if (!lock.is_none() && !kit::truthy(lock.attr("acquire")("blocking"_a = false))) return Turn::Skipped;
    kit::HeldLock held(lock, /*acquire=*/false);
    nb::object idle =
        (JH_GLOBAL("datetime").attr("now")() - get(caller, KIT_NAME("last_request_time"))).attr("total_seconds")();
    if (less(idle, period)) return Turn::Skipped;
    nb::object response = send(self, "get_response", request);
    nb::object result = get(response, KIT_NAME("op_result"));
    if (!result.is_none() && kit::truthy(result) && succeeded(result))
        nb::setattr(self, KIT_NAME("_heart_beat_failure_count"), nb::int_(0));
    else
        count_failure(self);
    return Turn::Done;
}

}  // namespace

void start_heartbeat(nb::handle self) {
    nb::object threading = kit::import("threading");
    // A repeated load replaces the running heartbeat rather than adding one.
    stop_heartbeat(self);
    nb::object stop = threading.attr("Event")();
    nb::setattr(self, KIT_NAME("_heartbeat_stop"), stop);
    threading
        .attr("Thread")("target"_a = self.attr("_heartbeat"), "args"_a = nb::make_tuple(stop),
                        "name"_a = "Process heartbeat", "daemon"_a = true)
        .attr("start")();
}

void stop_heartbeat(nb::handle self) {
    nb::object stop = nb::getattr(self, KIT_NAME("_heartbeat_stop"), nb::none());
    if (!stop.is_none()) stop.attr("set")();
}

void heartbeat(nb::handle self, nb::handle stop_event) {
    nb::object stop = nb::borrow(stop_event);
    if (stop.is_none()) stop = nb::getattr(self, KIT_NAME("_heartbeat_stop"), nb::none());
    if (stop.is_none()) stop = kit::import_attr("threading", "Event")();
    nb::object request = JH_GLOBAL("HeartBeatRequest")();
    while (kit::truthy(get(self, KIT_NAME("alive")))) {
        Turn turn = Turn::Done;
        try {
            nb::object period = core_def("PROC_HEART_BEAT_SEC");
            if (kit::truthy(stop.attr("wait")(period))) return;
            turn = beat(self, request, period);
        } catch (...) {
            kit::ordinary_exception_in_flight();
            count_failure(self);
        }
        if (turn == Turn::Skipped) continue;
        nb::object limit = core_def("PROC_HEART_BEAT_STOP_AFTER_FAILS");
        if (less(limit, get(self, KIT_NAME("_heart_beat_failure_count")))) {
            log(self, "debug", "Process heartbeat failed too many times. Quitting heartbeat.");
            nb::setattr(self, KIT_NAME("alive"), nb::bool_(false));
            return;
        }
    }
}

}  // namespace kvt::job_host
