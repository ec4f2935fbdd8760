// The package's extras in error texts: a module that an extra brings, and the
// install hint a failure names when it is missing (korvantacore._extras).
#pragma once

#include "kit/kit.h"

namespace kit {

// `import module` for a module that `extra` brings, looked up in sys.modules
// at each call (not cached: tests put stand-ins there): an ImportError is
// raised again, of its own type, with the extra to install in its text.
KIT_API nb::object import_extra(const char *module, const char *extra);

// Inside a catch of an ImportError: that error raised again, of its own
// type, with the extra to install in its text.
[[noreturn]] KIT_API void raise_with_extra(nb::python_error &e, const char *extra);

// `text` followed by "(install the <extra> extra: pip install 'korvantacore[<extra>]')".
KIT_API nb::object with_extra(nb::handle text, const char *extra);

// "pip install 'korvantacore[<extra>]'", for texts that name the command.
KIT_API nb::object install_hint(const char *extra);

}  // namespace kit
