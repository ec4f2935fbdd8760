// Tunnels: `TCPTunnel` (one local port forward through an ssh child, its
// keep-alive, the reachability probes and the worker services' addresses) and
// `TCPTunnelManager` (a client's forwards, local ports and the start of known
// services on a worker). One define_* per class, called by module.cpp.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::port_bridge {

void define_imports(nb::module_ &m);         // module.cpp
void define_tcp_tunnel(nb::module_ &m);      // tunnel.cpp
void define_tunnel_manager(nb::module_ &m);  // manager.cpp

// ---------------------------------------------------------------- module names

// The module namespace, bound first by the module body; names are looked up
// at call time, so tests may replace them as in a Python module.
extern kit::Globals g_names;
#define PB_GLOBAL(s) ::kvt::port_bridge::g_names(KIT_NAME(s))

// A CoreDef constant, read when used.
inline nb::object core_def(const char *name) { return PB_GLOBAL("CoreDef").attr(name); }

// logger.debug(message) / logger.info(message) of the object's class logger.
void log(nb::handle self, const char *level, nb::handle message);

// key in container.
bool contains(nb::handle container, nb::handle key);

// text.startswith(prefix).
bool starts_with(nb::handle text, const char *prefix);

// time.sleep(seconds) through the module's `time` (the GIL is released).
void sleep(nb::handle seconds);

// Seconds elapsed since `since`, a datetime of the module's clock.
nb::object seconds_since(nb::handle since);

// ---------------------------------------------------------------- probes (probes.cpp)

// TCP connection attempt to 127.0.0.1:port with the GIL released: true when it
// connects. A socket that cannot be made raises OSError.
bool local_port_accepts(long port);

// The probes of TCPTunnel, bound by define_tcp_tunnel.
nb::object test_tcp_connection_on_port(nb::handle local_port);
nb::object test_tcp_connection(nb::handle self);
nb::object test_http_connection_on_port(nb::handle local_port);
nb::object test_http_connection(nb::handle self);
nb::object test_remote_http_connection(nb::handle http_url, nb::handle headers);

// ---------------------------------------------------------------- addresses (addresses.cpp)

nb::object get_k8s_ext_service_suffix(nb::handle svc_name);
nb::object generate_ext_svc_url(nb::handle svc_name, nb::handle node, nb::handle url_suffix,
                                nb::handle token_auth_required);

// ---------------------------------------------------------------- the ssh child (tunnel.cpp)

// Kills a forward's ssh child with its whole process group, so that what ssh
// started (a proxy command) does not outlive it.
void end_child(nb::handle child);

// ---------------------------------------------------------------- keep-alive (keep_alive.cpp)

void keep_alive_async(nb::handle self);

// Declared types of a forward's parameters (TCPTunnel and TCPTunnelManager.add_port_bridge).
void add_forward_types(kit::ClassBuilder &c, const char *member);

// ---------------------------------------------------------------- known services (services.cpp)

nb::object start_known_service(nb::handle self, nb::handle svc_name, nb::handle node,
                               nb::handle auto_start_after_failure, nb::handle singleton_service_per_node);
nb::object stop_known_service(nb::handle self, nb::handle svc_name, nb::handle node);
nb::object is_svc_connection_healthy(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle url_suffix);
nb::object get_or_start_known_service(nb::handle self, nb::handle svc_name, nb::handle node,
                                      nb::handle auto_start_after_failure, nb::handle singleton_service_per_node,
                                      nb::handle url_suffix);

}  // namespace kvt::port_bridge
