// Worker API manager: APIManager, whose operations are spread over one unit
// per area (typed requests, processes, launch, readiness wait, node service
// operations, file transfers), and SocketCallerManager.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::endpoint_broker {

void define_imports(nb::module_ &m);
void define_api_manager(nb::module_ &m);            // requests.cpp, with the add_* of the other units
void define_socket_caller_manager(nb::module_ &m);  // caller_manager.cpp

// The APIManager operations of each area, in the class's order.
void add_processes(kit::ClassBuilder &c);    // processes.cpp
void add_launch(kit::ClassBuilder &c);       // launch.cpp
void add_readiness(kit::ClassBuilder &c);    // readiness.cpp
void add_service_ops(kit::ClassBuilder &c);  // service.cpp
void add_transfers(kit::ClassBuilder &c);    // transfers.cpp

// ---------------------------------------------------------------- module names

// The module namespace; bound first by the module body.
extern kit::Globals g_names;
#define EB_GLOBAL(s) ::kvt::endpoint_broker::g_names(KIT_NAME(s))

// ---------------------------------------------------------------- shared helpers

// The assertion of every operation that needs a socket client or a node.
constexpr const char *kNoWorker = "If no socket_caller is provided Worker must be provided";

inline nb::object logger_of(nb::handle self) { return nb::getattr(self, KIT_NAME("logger")); }
inline nb::object registry_of(nb::handle self) { return nb::getattr(self, KIT_NAME("cloud_manager")); }

// OPResult(**kwargs) of the module's OPResult.
nb::object success_result(nb::handle msg = nb::handle());

// result.success
bool succeeded(nb::handle result);

// a == b, as the interpreter compares.
bool equal(nb::handle a, nb::handle b);

// "a" + "b" + ... of texts (str() of each part).
inline nb::object concat(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }

// Starts a new thread (no name, not a daemon, never joined) running target(*args).
void start_thread(nb::handle target, nb::handle args);

}  // namespace kvt::endpoint_broker
