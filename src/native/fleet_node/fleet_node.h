// Node registry: the per-region node managers with their node lists and
// refresh, the Kubernetes node manager, and CloudManager with its socket
// client pool. One define_* per class, called in loading order by module.cpp.
#pragma once

#include <initializer_list>

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::fleet_node {

void define_imports(nb::module_ &m);
void define_node_manager(nb::module_ &m);      // node_list.cpp (+ refresh.cpp)
void define_k8s_node_manager(nb::module_ &m);  // k8s_manager.cpp
void define_cloud_manager(nb::module_ &m);     // registry.cpp (+ pool.cpp)

// refresh.cpp: NodeManager.refresh_node_list / refresh_node
nb::object refresh_node_list(nb::handle self, nb::handle service_type);
nb::object refresh_node(nb::handle self, nb::handle node);

// pool.cpp: the socket client pool of CloudManager
void add_to_socket_caller_pool(nb::handle self, nb::handle socket_caller);
nb::object get_from_socket_caller_pool(nb::handle self, nb::handle node_uuid);
nb::object flush_socket_caller_pool(nb::handle self, nb::handle node_uuid, nb::handle flush_all);

// ---------------------------------------------------------------- module names

// The module namespace; bound first by the module body.
extern kit::Globals g_names;
#define FN_GLOBAL(s) ::kvt::fleet_node::g_names(KIT_NAME(s))

// ---------------------------------------------------------------- shared helpers

// a == b, as the interpreter compares.
bool equal(nb::handle a, nb::handle b);

// Holds a threading.Lock for a scope. Acquiring waits at most the module's
// `_LOCK_TIMEOUT_SEC` seconds, then raises TimeoutError without a message.
class TimedLock {
  public:
    explicit TimedLock(nb::handle lock);
    ~TimedLock();
    TimedLock(const TimedLock &) = delete;
    TimedLock &operator=(const TimedLock &) = delete;

  private:
    nb::object lock_;
};

// copy.deepcopy(obj)
nb::object deep_copy(nb::handle obj);

// OPResult(error=True, msg=message, exc_info=True) with `exc` as the error being handled.
nb::object error_result(nb::handle message, nb::handle exc);

// Adds a method whose function object is marked abstract (abc.abstractmethod).
void add_abstract(kit::ClassBuilder &c, const char *name, nb::handle fn);
// Declared types of the launch, listing and termination operations of a node manager.
void add_manager_types(kit::ClassBuilder &c);
// Declared types of the node launch operation (of the managers and the registry).
void add_launch_types(kit::ClassBuilder &c);

}  // namespace kvt::fleet_node
