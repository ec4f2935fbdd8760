// File transfer manager: the transfer directions and states, the transfer
// definition, the manager that runs one transfer through the strategy of its
// direction, and the factory of single-file transfers to and from a worker.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::copy_director {

void load_imports(nb::module_ &m);
void define_definitions(nb::module_ &m);  // definitions.cpp: FileTransferType, FileTransferStatus, FileTransferDef
void define_manager(nb::module_ &m);      // manager.cpp: FileTransferManager, FileTransferManagerFactory

nb::object transfer_type(const char *member);    // FileTransferType.<member>
nb::object transfer_status(const char *member);  // FileTransferStatus.<member>
nb::handle definition_cls();
nb::object conn_conf_cls(const char *name);  // wire_base.<name>, looked up at each call
bool is_instance(nb::handle obj, nb::handle cls);

}  // namespace kvt::copy_director
