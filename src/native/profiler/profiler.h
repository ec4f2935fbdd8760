// The data profiler: Profiler with its logo, the attribution clean-up and
// profile reports.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::profiler {

// The module namespace (imports, the class); bound first by the body.
extern kit::Globals g_names;
#define PF_GLOBAL(s) ::kvt::profiler::g_names(KIT_NAME(s))

nb::object image_to_base64(nb::handle image_path);                      // branding.cpp
nb::object format_report(nb::handle profile_file_path);                 // branding.cpp
nb::object profile(nb::handle df, nb::handle df_to_compare, nb::handle title, nb::handle file,
                   nb::handle display_file_link_in_jupyter);           // report.cpp

// builtins.say(text)
void say(nb::handle text);

}  // namespace kvt::profiler
