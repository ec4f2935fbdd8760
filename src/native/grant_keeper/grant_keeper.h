// Access tokens: JWTInfo (decoding of the console's tokens) and
// K8sTokenManager (access tokens from a refresh token or credentials, shared
// per identity through a process-wide cache).
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::grant_keeper {

inline bool nonempty_str(nb::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

// Present and not the empty text (any other value counts by its truth).
inline bool has_value(nb::handle h) {
    if (h.is_none()) return false;
    if (PyUnicode_Check(h.ptr())) return PyUnicode_GET_LENGTH(h.ptr()) > 0;
    return kit::truthy(h);
}

// Seconds since the Unix epoch as an aware UTC date-time.
nb::object utc_from_epoch(nb::handle seconds);
// The current time as an aware UTC date-time.
nb::object utc_now();
// jwt.decode without verifying anything (signature nor time claims).
nb::object decode_unverified(nb::handle token);

// Raises toolbox.UnauthorizedError(message), with `cause` (when valid) as its cause.
[[noreturn]] void raise_unauthorized(nb::handle message, nb::handle cause = nb::handle());

// Inside a catch block: the error in flight as a Python exception, or a rethrow
// when it is not an ordinary error (KeyboardInterrupt, SystemExit).
nb::object ordinary_error_in_flight();

// Token endpoint operations of the manager.
nb::object login_with_credentials(nb::handle self);
void get_new_access_token_with_refresh_token(nb::handle self);

void define_jwt_info(nb::module_ &m);
void define_token_manager(nb::module_ &m);

}  // namespace kvt::grant_keeper
