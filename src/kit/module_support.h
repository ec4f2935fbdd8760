// What the units of a deliverable written like a Python module share: the
// module namespace looked up at call time, `from x import y`, pair and triple
// unpacking, the ordinary error in flight, `raise ... from ...` and a log
// record carrying an error's traceback.
#pragma once

#include <initializer_list>

#include "kit/kit.h"

namespace kit {

// The namespace of one module. A name is looked up at each call, as a
// function of the module would (tests may replace names there).
class KIT_API ModuleNamespace {
  public:
    // The first thing the module body does.
    void bind(nb::module_ &m);
    // NameError "name 'x' is not defined" when absent.
    nb::object get(nb::handle name) const;

  private:
    PyObject *dict_ = nullptr;
};

// `from <module> import <names>` into the module namespace.
KIT_API void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names);

// The items of an iterable of exactly `n`, unpacked as the interpreter does:
// ValueError "too many values to unpack (expected n)" or "not enough values
// to unpack (expected n, got k)".
KIT_API nb::tuple unpack(nb::handle iterable, Py_ssize_t n);

// Inside a catch block: the error in flight, or a rethrow when it lies outside
// the Exception family (KeyboardInterrupt, SystemExit), as `except Exception`.
KIT_API nb::object ordinary_exception_in_flight();

// Raises `type(message)` with `cause` as its __cause__ (raise ... from cause).
[[noreturn]] KIT_API void raise_from(PyObject *type, nb::handle message, nb::handle cause);

// logger.<level>(message, exc_info=True) with `exc` as the error being handled.
KIT_API void log_with_trace(nb::handle logger, const char *level, nb::handle message, nb::handle exc);

}  // namespace kit
