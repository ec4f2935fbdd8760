// Workflow deployment: `WorkflowDeployMgr` (the deployment of a workflow
// folder into the git repository of a region's workflow service, and the
// folder mirroring it uses) and `WorkflowDeployMgrFactory`.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::dag_deployer {

extern kit::Globals g_names;
#define DD_GLOBAL(s) ::kvt::dag_deployer::g_names(KIT_NAME(s))

// mirror.cpp
void sync_source_to_destination(nb::handle source_dir, nb::handle destination_dir);

// deploy.cpp
void define_manager(nb::module_ &m);
void define_factory(nb::module_ &m);

}  // namespace kvt::dag_deployer
