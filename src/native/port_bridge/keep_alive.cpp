// The keep-alive loop of a forward, on a detached thread of its own: a TCP
// probe of the local port every cycle, an HTTP probe of an HTTP service every
// few cycles, a restart of the ssh child (on this thread) when a probe fails,
// and the end on a stop request or after too long without a healthy probe.
// It shares the tunnel's flags and child handle with the other threads; a
// restart goes through `_connect_worker`, which honours a stop under the
// tunnel's lock. Its waits end early when the forward is stopped.
#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

namespace {

// Seconds before the first HTTP probe of a tunnel: the forward is starting.
constexpr int kFirstHttpProbeDelaySec = 3;

// Waits `seconds`, or less when the forward is stopped meanwhile.
void wait(nb::handle self, nb::handle seconds) { nb::getattr(self, KIT_NAME("_wakeup")).attr("wait")(seconds); }

bool flag(nb::handle self, nb::handle name) { return kit::truthy(nb::getattr(self, name)); }

nb::object probe(nb::handle self, nb::handle name) { return nb::getattr(self, name)(); }

bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

void keep_alive_async(nb::handle self) {
    if (nb::getattr(self, KIT_NAME("is_http_connection")).is_none()) {
        wait(self, nb::int_(kFirstHttpProbeDelaySec));
        nb::object is_http = probe(self, KIT_NAME("test_http_connection"));
        nb::setattr(self, KIT_NAME("is_http_connection"), is_http);
        if (kit::truthy(is_http)) log(self, "debug", KIT_NAME("HTTP connection detected"));
    }
    nb::setattr(self, KIT_NAME("keep_alive_thread_working"), nb::bool_(true));
    long loop_counter = 0;
    nb::object last_healthy = nb::none();
    for (;;) {
        if (flag(self, KIT_NAME("start_disconnect"))) {
            nb::setattr(self, KIT_NAME("keep_alive_thread_working"), nb::bool_(false));
            return;
        }
        nb::object healthy = probe(self, KIT_NAME("test_tcp_connection"));
        nb::setattr(self, KIT_NAME("healthy_connection"), healthy);
        if (kit::truthy(healthy) && flag(self, KIT_NAME("is_http_connection")) &&
            !greater(core_def("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME"), nb::int_(loop_counter))) {
            loop_counter = 0;
            healthy = probe(self, KIT_NAME("test_http_connection"));
            nb::setattr(self, KIT_NAME("healthy_connection"), healthy);
        }
        if (kit::truthy(healthy)) {
            last_healthy = PB_GLOBAL("datetime").attr("now")();
        } else {
            log(self, "debug", KIT_NAME("Connection issue detected"));
            nb::object proc = nb::getattr(self, KIT_NAME("ssh_proc"));
            if (!proc.is_none()) end_child(proc);
            if (!flag(self, KIT_NAME("start_disconnect"))) nb::getattr(self, KIT_NAME("_connect_worker"))();
        }
        nb::object limit = core_def("TRY_RECONNECTING_FOR_SEC");
        if (!last_healthy.is_none() && greater(seconds_since(last_healthy), limit)) {
            log(self, "debug",
                kit::concat_str({KIT_NAME("Cannot reconnect tcp tunnel "), nb::getattr(self, KIT_NAME("svc_name")),
                                 KIT_NAME(" for "), limit, KIT_NAME(" seconds. Giving up")}));
            return;
        }
        ++loop_counter;
        wait(self, core_def("TEST_TUNNEL_CONNECTION_SEC"));
    }
}

}  // namespace kvt::port_bridge
