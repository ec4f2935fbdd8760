// Configuration centre: the base class of objects that apply configuration
// for one environment, synchronously or on a thread of their own.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::settings_hub {

void define_config_center(nb::module_ &m);

}  // namespace kvt::settings_hub
