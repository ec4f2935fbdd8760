// Container image builds on a build-enabled worker: the `containers` facade
// and ContainerHelper (the build with its log reader, registry credentials,
// the build service's configuration).
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::image_builder {

// The module namespace (imports, the classes); bound first by the body.
extern kit::Globals g_names;
#define IB_GLOBAL(s) ::kvt::image_builder::g_names(KIT_NAME(s))

void define_container_helper(nb::module_ &m);  // build.cpp
void define_containers(nb::module_ &m);        // build.cpp

// ContainerHelper's static operations, one unit each.
nb::object to_user_friendly_dir(nb::handle path);            // build.cpp
void save_registry_credentials(nb::handle registry_credentials);  // credentials.cpp
nb::object update_build_config(nb::handle config_content, nb::handle insecure_registries);  // config.cpp

// ---------------------------------------------------------------- shared helpers (build.cpp)

// The class itself, looked up at each call (its attributes are the build state).
nb::object helper();
// CoreDef.<name>
nb::object core_def(const char *name);
// ContainerHelper.logger.<level>(text)
void log(const char *level, nb::handle text);

// The refusal of a process that is not on a worker with container builds.
[[noreturn]] void raise_not_a_builder();

// The error text of a failure reply: "Empty response from server" for an empty
// body, else the body's "error" ("Unknown error" when absent), or the parser's
// complaint with the body. A body that is JSON but not an object raises.
nb::object failure_reply_error(nb::handle body);

}  // namespace kvt::image_builder
