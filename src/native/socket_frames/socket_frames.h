// Worker wire framing: one define_* per unit, called in loading order by module.cpp.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::socket_frames {

void define_api_footer(nb::module_ &m);
void define_sys_cmd(nb::module_ &m);

}  // namespace kvt::socket_frames
