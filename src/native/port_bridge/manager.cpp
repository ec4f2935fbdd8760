// TCPTunnelManager: a client's list of forwards (added, removed, disconnected
// by worker), the choice of a free local port for a known service, and the
// known services already answering on their default local ports. Used by one
// thread at a time; the forwards' own threads never touch the list.
#include "native/port_bridge/port_bridge.h"

namespace kvt::port_bridge {

namespace {

// Consecutive local ports tried from a service's default port.
constexpr long kPortSearchRange = 100;

nb::object bridges(nb::handle self) { return nb::getattr(self, KIT_NAME("port_bridge_list")); }

bool field_equals(nb::handle bridge, nb::handle name, nb::handle value) {
    return kit::equals(nb::getattr(bridge, name), value);
}

void manager_init(nb::handle self, nb::handle dark_mode) {
    nb::setattr(self, KIT_NAME("port_bridge_list"), nb::list());
    nb::setattr(self, KIT_NAME("dark_mode"), dark_mode);
}

void add_port_bridge(nb::handle self, nb::handle svc_name, nb::handle instance_id, nb::handle host_dns,
                     nb::handle key_path, nb::handle remote_port, nb::handle local_port, nb::handle keep_alive,
                     nb::handle open_browser, nb::handle compress) {
    // The forward's constructor checks the arguments before anything happens.
    nb::object bridge =
        PB_GLOBAL("TCPTunnel")("svc_name"_a = svc_name, "instance_id"_a = instance_id, "host_dns"_a = host_dns,
                               "key_path"_a = key_path, "remote_port"_a = remote_port, "local_port"_a = local_port,
                               "keep_alive"_a = keep_alive, "open_browser"_a = open_browser, "compress"_a = compress);
    bridge.attr("connect")();
    bridges(self).attr("append")(bridge);
}

void remove_port_bridge(nb::handle self, nb::handle instance_id, nb::handle svc_name) {
    kit::require_str(instance_id, "instance_id");
    kit::require_str(svc_name, "svc_name");
    nb::list list = nb::borrow<nb::list>(bridges(self));
    for (nb::handle bridge : list) {
        if (!field_equals(bridge, KIT_NAME("instance_id"), instance_id) ||
            !field_equals(bridge, KIT_NAME("svc_name"), svc_name))
            continue;
        nb::object found = nb::borrow(bridge);
        found.attr("disconnect")();
        list.attr("remove")(found);
        log(self, "debug", nb::str("Removed tcp tunnel for instance id: ") + instance_id);
        return;
    }
}

nb::object port_already_used(nb::handle port) {
    kit::require_int(port, "port");
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    return nb::bool_(!overflow && local_port_accepts(value));
}

nb::object kill_existing_tunnel_for_singleton_svc(nb::handle self, nb::handle svc_name, nb::handle node) {
    kit::require_str(svc_name, "svc_name");
    nb::object result = nb::int_(-1);
    nb::object instance_id = nb::getattr(node, KIT_NAME("instance_id"));
    for (nb::handle bridge : nb::list(bridges(self))) {
        if (!field_equals(bridge, KIT_NAME("instance_id"), instance_id) ||
            !field_equals(bridge, KIT_NAME("svc_name"), svc_name))
            continue;
        result = nb::getattr(bridge, KIT_NAME("local_port"));
        nb::borrow(bridge).attr("disconnect")();
    }
    return result;
}

nb::object find_port(nb::handle svc_name) {
    kit::require_str(svc_name, "svc_name");
    nb::object start = core_def("EXT_SVC_DEFAULT_PORTS")[svc_name];
    nb::object used = PB_GLOBAL("TCPTunnelManager").attr("_port_already_used");
    for (long step = 0; step < kPortSearchRange; ++step) {
        nb::object port = start + nb::int_(step);
        if (!kit::truthy(used(port))) return port;
    }
    kit::raise(PyExc_ConnectionError, kit::concat_str({KIT_NAME("Could not find a suitable local port in range "),
                                                       start, KIT_NAME(" - "), start + nb::int_(kPortSearchRange)}));
}

nb::object get_default_port(nb::handle svc_name) {
    nb::object lower = nb::borrow(svc_name).attr("lower")();
    if (starts_with(lower, "jupyter")) return nb::int_(8888);
    if (starts_with(lower, "mlflow")) return nb::int_(5000);
    kit::raise(PyExc_NotImplementedError, kit::concat_str({KIT_NAME("Unknown service "), lower}));
}

void disconnect_all_port_bridges(nb::handle self, nb::handle instance_id) {
    kit::require_str(instance_id, "instance_id", true);
    for (nb::handle bridge : nb::list(bridges(self))) {
        if (!instance_id.is_none() && !field_equals(bridge, KIT_NAME("instance_id"), instance_id)) continue;
        log(self, "debug",
            kit::concat_str({KIT_NAME("Disconnecting tcp tunnel for "), nb::getattr(bridge, KIT_NAME("svc_name"))}));
        nb::borrow(bridge).attr("disconnect")();
    }
}

nb::object get_used_port_service_names() {
    nb::list names;
    nb::object used = PB_GLOBAL("TCPTunnelManager").attr("_port_already_used");
    nb::object ports = core_def("EXT_SVC_DEFAULT_PORTS");
    for (nb::handle name : ports)
        if (kit::truthy(used(ports[name]))) names.append(name);
    return names;
}

}  // namespace

void define_tunnel_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "TCPTunnelManager");
    c.attr("__doc__", nb::str("The port forwards of one client, their local ports and the start of known services "
                              "on a worker."));
    c.attr("logger", PB_GLOBAL("get_logger")(PB_GLOBAL("Log").attr("CORE")));
    nb::list self_starting;
    for (const char *name : {"sparkui", "daskui", "streamlit"}) self_starting.append(name);
    c.attr("SELF_STARTING_SERVICES", self_starting);
    c.def("__init__", &manager_init, "self"_a, "dark_mode"_a.none() = true);
    c.def("add_port_bridge", &add_port_bridge, "self"_a, "svc_name"_a.none(), "instance_id"_a.none(),
          "host_dns"_a.none(), "key_path"_a.none(), "remote_port"_a.none(), "local_port"_a.none(),
          "keep_alive"_a.none() = true, "open_browser"_a.none() = false, "compress"_a.none() = true,
          "Forwards a local port to a port on a worker and keeps the forward in the list.");
    c.def("remove_port_bridge", &remove_port_bridge, "self"_a, "instance_id"_a.none(), "svc_name"_a.none(),
          "Disconnects and removes the first forward of this worker and service.");
    c.def_static("_port_already_used", &port_already_used, "port"_a.none());
    c.def("_kill_existing_tunnel_for_singleton_svc", &kill_existing_tunnel_for_singleton_svc, "self"_a,
          "svc_name"_a.none(), "node"_a.none());
    c.def_static("_find_port", &find_port, "svc_name"_a.none());
    c.def("start_known_service", &start_known_service, "self"_a, "svc_name"_a.none(), "node"_a.none(),
          "auto_start_after_failure"_a.none() = false, "singleton_service_per_node"_a.none() = true,
          "Asks the worker to start a known service; returns (port, options).");
    c.def("is_svc_connection_healthy", &is_svc_connection_healthy, "self"_a, "svc_name"_a.none(), "node"_a.none(),
          "url_suffix"_a.none() = "", "(answers, port) of a known service at its browser address.");
    c.def_static("get_default_port", &get_default_port, "svc_name"_a.none(),
                 "The conventional port of a notebook or MLflow service.");
    c.def("get_or_start_known_service", &get_or_start_known_service, "self"_a, "svc_name"_a.none(), "node"_a.none(),
          "auto_start_after_failure"_a.none() = false, "singleton_service_per_node"_a.none() = true,
          "url_suffix"_a.none() = "",
          "Starts a known service unless it answers already and waits for it: (healthy, port, options).");
    c.def("disconnect_all_port_bridges", &disconnect_all_port_bridges, "self"_a, "instance_id"_a.none() = nb::none(),
          "Disconnects the forwards of one worker, or all of them; they stay in the list.");
    c.def("stop_known_service", &stop_known_service, "self"_a, "svc_name"_a.none(), "node"_a.none(),
          "Stopping a known service is not available: always raises NotImplementedError.");
    c.def_static("get_used_port_service_names", &get_used_port_service_names,
                 "Known services whose default local port accepts connections.");
    c.types("__init__", {{"dark_mode", "bool"}});
    add_forward_types(c, "add_port_bridge");
    c.types("add_port_bridge", {{"return", "None"}});
    c.types("remove_port_bridge", {{"instance_id", "str"}, {"svc_name", "str"}, {"return", "None"}});
    c.types("disconnect_all_port_bridges", {{"instance_id", "str | None"}, {"return", "None"}});
    c.types("_kill_existing_tunnel_for_singleton_svc", {{"svc_name", "str"}, {"node", "CloudNode"}, {"return", "int"}});
    c.types("_find_port", {{"svc_name", "str"}, {"return", "int"}});
    c.types("_port_already_used", {{"port", "int"}, {"return", "bool"}});
    c.types("get_used_port_service_names", {{"return", "list[str]"}});
    c.types("get_default_port", {{"svc_name", "str"}, {"return", "int"}});
    c.types("start_known_service", {{"svc_name", "str"},
                                    {"node", "CloudNode"},
                                    {"auto_start_after_failure", "bool"},
                                    {"singleton_service_per_node", "bool"},
                                    {"return", "tuple[int, dict | None]"}});
    c.types("stop_known_service", {{"svc_name", "str"}, {"node", "CloudNode"}, {"return", "NoReturn"}});
    c.types("is_svc_connection_healthy",
            {{"svc_name", "str"}, {"node", "CloudNode"}, {"url_suffix", "str"}, {"return", "tuple[bool, int]"}});
    c.types("get_or_start_known_service", {{"svc_name", "str"},
                                           {"node", "CloudNode"},
                                           {"auto_start_after_failure", "bool"},
                                           {"singleton_service_per_node", "bool"},
                                           {"url_suffix", "str"},
                                           {"return", "tuple[bool, int, dict[str, Any] | None]"}});
    c.finish();
}

}  // namespace kvt::port_bridge
