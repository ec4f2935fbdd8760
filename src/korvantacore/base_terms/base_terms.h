// Core definitions: one define_* per unit, called in loading order by module.cpp.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::base_terms {

void define_results(nb::module_ &m);

}  // namespace kvt::base_terms
