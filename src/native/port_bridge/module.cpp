#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

kit::Globals g_names;

void define_imports(nb::module_ &m) {
    for (const char *name : {"shlex", "subprocess", "threading", "time", "webbrowser", "requests"})
        nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.endpoint_broker", {"endpoint_broker_glbl"});
    kit::from_import(m, "korvantacore.fleet_model", {"CloudNode"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.wire_types", {"StartExtSvcRequest", "StartExtSvcResponse"});
}

void log(nb::handle self, const char *level, nb::handle message) {
    nb::getattr(self, KIT_NAME("logger")).attr(level)(message);
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool starts_with(nb::handle text, const char *prefix) {
    return kit::truthy(nb::borrow(text).attr("startswith")(prefix));
}

void sleep(nb::handle seconds) { PB_GLOBAL("time").attr("sleep")(seconds); }

nb::object seconds_since(nb::handle since) {
    return (PB_GLOBAL("datetime").attr("now")() - since).attr("total_seconds")();
}

}  // namespace kvt::port_bridge

KIT_MODULE(port_bridge, m) {
    m.doc() = "Tunnels: local port forwards to services on workers, with keep-alive checks and reconnection.";
    using namespace kvt::port_bridge;
    g_names.bind(m);
    define_imports(m);
    define_tcp_tunnel(m);      // TCPTunnel
    define_tunnel_manager(m);  // TCPTunnelManager
}
