// Connections for user code: the Connection view of a saved connection, the
// S3 uploader and the `connections` facade over the current region.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::source_link {

// The module namespace, read at call time (tests may replace its names).
extern kit::Globals global;
#define SL_GLOBAL(s) ::kvt::source_link::global(KIT_NAME(s))

// The 24 configuration record names of wire_base that `connections` offers, in order.
extern const char *const kConfigurationTypes[24];

void define_view(nb::module_ &m);      // Connection
void define_uploader(nb::module_ &m);  // S3Uploader
void define_helper(nb::module_ &m);    // ConnectionsHelper
void define_facade(nb::module_ &m);    // connections

}  // namespace kvt::source_link
