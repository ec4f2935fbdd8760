// Python statement forms for deliverables written like a Python module:
// unpacking a pair or triple, `except Exception`, `raise ... from ...`,
// `with` and a log record carrying an error's traceback.
#pragma once

#include "kit/kit.h"

namespace kit {

// The items of an iterable of exactly `n`, unpacked as the interpreter does:
// ValueError "too many values to unpack (expected n)" or "not enough values
// to unpack (expected n, got k)".
KIT_API nb::tuple unpack(nb::handle iterable, Py_ssize_t n);

// Inside a catch block: the error in flight, or a rethrow when it lies outside
// the Exception family (KeyboardInterrupt, SystemExit), as `except Exception`.
KIT_API nb::object ordinary_exception_in_flight();

// Raises `type(message)` with `cause` as its __cause__ (raise ... from cause).
[[noreturn]] KIT_API void raise_from(PyObject *type, nb::handle message, nb::handle cause);

// Raises the error `e` caught again in new words: its own type made with
// `text`, the original as its __cause__ (callers may catch the library's
// kind). A type that cannot be made from one text is raised unchanged.
[[noreturn]] KIT_API void reword(nb::python_error &e, nb::handle text);

// exc_type, exc, tb of an error (or three Nones when `error` is not valid),
// the arguments of __exit__ / __aexit__.
KIT_API nb::tuple exit_args(nb::handle error);

// `with context as entered: return f(entered)`. __exit__ is given three Nones
// on both paths: an error of f always propagates, with its error state kept.
template <typename F>
nb::object within(nb::handle context, F &&f) {
    nb::object entered = context.attr("__enter__")();
    nb::object value;
    try {
        value = f(nb::handle(entered));
    } catch (...) {
        nb::error_scope keep;
        context.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return value;
}

// logger.<level>(message, exc_info=True) with `exc` as the error being handled.
KIT_API void log_with_trace(nb::handle logger, const char *level, nb::handle message, nb::handle exc);

}  // namespace kit
