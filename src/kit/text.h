// Text helpers for code that builds messages from Python strings.
#pragma once

#include <initializer_list>

#include "kit/kit.h"

namespace kit {

// a + b + ... for str objects, as one new str (TypeError for a non-str part).
KIT_API nb::object concat(std::initializer_list<nb::handle> parts);

// str(a) + str(b) + ... for parts of any type, as a log line joins values
// (None reads "None").
KIT_API nb::object concat_str(std::initializer_list<nb::handle> parts);

}  // namespace kit
