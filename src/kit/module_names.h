// The names a module binds when it loads (`from module import a, b`) and
// their look-up at call time from the module's namespace, so that a function
// of the module sees a name as a Python function of that module would (tests
// may replace it there).
#pragma once

#include "kit/kit.h"

namespace kit {

// `from module import a, b, ...` into the namespace of `m`; a missing name is
// ImportError "cannot import name '<a>' from '<module>'".
KIT_API void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names);

// One module's namespace, kept from its load on.
class KIT_API ModuleNames {
  public:
    // Keeps the namespace of `m`; the first thing a module body does.
    void bind(nb::module_ &m);
    // The value bound to `name` now; NameError "name '<name>' is not defined" when none is.
    nb::object get(nb::handle name) const;

  private:
    PyObject *dict_ = nullptr;
};

}  // namespace kit
