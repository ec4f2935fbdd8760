// Configuration types: the kinds of configuration and the environments that take them.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::settings_terms {

void define_conf_types(nb::module_ &m);

}  // namespace kvt::settings_terms
