// The OpenMetadata client: its error kinds, the time- and size-limited
// cache, the class-level configuration and lookups of _MetadataHelper, and
// the `metadata` facade.
#pragma once

#include "kit/coro.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::lineage_kit {

// The module namespace (imports, error kinds, classes); bound first by the body.
extern kit::Globals g_names;
#define LK_GLOBAL(s) ::kvt::lineage_kit::g_names(KIT_NAME(s))

void define_cache(nb::module_ &m);   // cache.cpp: _MetadataCache
void define_helper(nb::module_ &m);  // lookups.cpp: _MetadataHelper
void define_facade(nb::module_ &m);  // module.cpp: metadata

// Closes the client that the helper is about to drop (helper.client), on the
// loop that made it when that loop still runs or can run.
void close_dropped_client(nb::handle helper);

}  // namespace kvt::lineage_kit
