// K8sTokenManager: one user's credentials for one console. It hands out the
// access token it holds (or that another manager of the same identity
// stored) while enough lifetime is left, else renews it through the console.
#include "native/grant_keeper/grant_keeper.h"

namespace kvt::grant_keeper {

namespace {

const char *const kNoToken =
    "There is no valid access token, refresh token, or username & password. Please restart the app to enter your "
    "credentials again. If you are using the SDK, please logout, and re-login to get a fresh access token.";

// Asked of the runtime at each call. When it is true the shared cache is neither read nor written,
// and a manager relies on the token it holds itself.
bool is_stateless() {
    return kit::truthy(kit::import("korvantacore.base_runtime").attr("base_runtime_glbl").attr("is_stateless"));
}

nb::object field(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// The identity's cache key. A SHA-256 digest of the same parts as the
// identity (host, refresh token, e-mail, password), so neither the password
// nor the refresh token sits in the cache or the key in clear text.
nb::object tm_hash(nb::handle self) {
    // An unset part enters as the word None: host "h", no refresh token, e-mail "e" and password
    // "p" give "h-None-e-p". The parts are read from self at each call, so changing one of them
    // changes the key. The access token and one-time password play no part.
    nb::object text = nb::str(field(self, KIT_NAME("host_url"))) + nb::str(KIT_NAME("-")) +
                      nb::str(field(self, KIT_NAME("refresh_token"))) + nb::str(KIT_NAME("-")) +
                      nb::str(field(self, KIT_NAME("email"))) + nb::str(KIT_NAME("-")) +
                      nb::str(field(self, KIT_NAME("password")));
    nb::object raw = text.attr("encode")(KIT_NAME("utf-8"));
    return kit::import("hashlib").attr("sha256")(raw).attr("hexdigest")();
}

// The token stored under `key`, or an invalid object when there is none.
nb::object cached_token(nb::handle cache, nb::handle key) {
    PyObject *v = PyObject_GetItem(cache.ptr(), key.ptr());
    if (v) return nb::steal(v);
    // Only a KeyError means that nothing is stored; any other error of the lookup is passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Stores self._access_token under the identity's key, so other managers with the same sign-in
// details can pick it up. The attribute must be set before the call.
void tm_update_access_token_cache(nb::handle self) {
    if (is_stateless()) return;
    nb::object key = tm_hash(self);
    nb::object cache = field(self, KIT_NAME("access_token_cache"));
    nb::object token = field(self, KIT_NAME("_access_token"));
    nb::object held = cached_token(cache, key);
    if (held.is_valid() && held.equal(token)) return;
    // Refuses a token without a value before the write, so none is put in the shared cache from
    // here.
    kit::check(has_value(token), KIT_NAME("Could not get access token"));
    if (PyObject_SetItem(cache.ptr(), key.ptr(), token.ptr()) != 0) throw nb::python_error();
}

void tm_init(nb::handle self, nb::handle host_url, nb::handle refresh_token, nb::handle email, nb::handle password,
             nb::handle one_time_password, nb::handle access_token) {
    kit::require_str(host_url, "host_url");
    kit::require_str(refresh_token, "refresh_token", true);
    kit::require_str(email, "email", true);
    kit::require_str(password, "password", true);
    kit::require_str(one_time_password, "one_time_password", true);
    kit::require_str(access_token, "access_token", true);

    nb::object url = nb::borrow(host_url);
    // This macro does not check its argument's type; the require_str call above has to come first.
    Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
    // The length test keeps an empty host from being read at index -1. One closing slash is cut
    // because tm_get_api_url adds its own, and so "h" and "h/" also give the same cache key.
    if (n > 0 && PyUnicode_READ_CHAR(url.ptr(), n - 1) == '/') {
        PyObject *cut = PyUnicode_Substring(url.ptr(), 0, n - 1);
        if (!cut) throw nb::python_error();
        url = nb::steal(cut);
    }
    nb::setattr(self, KIT_NAME("host_url"), url);
    nb::setattr(self, KIT_NAME("refresh_token"), refresh_token);
    nb::setattr(self, KIT_NAME("email"), email);
    nb::setattr(self, KIT_NAME("password"), password);
    nb::setattr(self, KIT_NAME("one_time_password"), one_time_password);
    nb::setattr(self, KIT_NAME("_access_token"), access_token);
    // Has to stay last: the cache key is built from the attributes set above. The test skips a
    // missing token, which the update would reject with an error.
    if (nonempty_str(access_token)) tm_update_access_token_cache(self);
}

// More than the required lifetime left (60 s unless named; always under 300).
bool tm_token_is_valid(nb::handle self, nb::handle token, nb::handle token_validity_sec) {
    kit::require_int(token_validity_sec, "token_validity_sec", true);
    kit::check(has_value(token), KIT_NAME("No token provided to check validity"));
    nb::object required;
    // Both limits are read through self, so a subclass can set its own.
    if (token_validity_sec.is_none()) {
        required = field(self, KIT_NAME("DEFAULT_TOKEN_VALIDITY_SEC"));
    } else {
        nb::object max_sec = field(self, KIT_NAME("DEFAULT_MAX_TOKEN_VALIDITY_SEC"));
        int below = PyObject_RichCompareBool(token_validity_sec.ptr(), max_sec.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        // The bound itself is excluded: with the default maximum, 299 is accepted and 300 refused.
        kit::check(below != 0, nb::str("token_validity_sec must be under ") + nb::str(max_sec));
        required = nb::borrow(token_validity_sec);
    }
    // Only the expiry is wanted here and the manager has no public key, so the signature is not
    // checked. Text that is no JWT raises instead of giving false.
    nb::object payload = decode_unverified(token);
    PyObject *exp = PyObject_GetItem(payload.ptr(), KIT_NAME("exp").ptr());
    if (!exp) throw nb::python_error();
    nb::object margin = kit::import("datetime").attr("timedelta")("seconds"_a = required);
    nb::object deadline = utc_from_epoch(nb::steal(exp)) - margin;
    // With exp at 1000 and 60 seconds required the deadline is 940: at 939 the token is valid, at
    // 940 no longer. A token with exactly the required time left is thus renewed.
    int r = PyObject_RichCompareBool(deadline.ptr(), utc_now().ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Tries the sources from cheapest to dearest: the shared cache, the token held, the refresh token,
// then e-mail and password. The renewing methods leave their result on self, which is why the
// attribute is read again after them.
nb::object tm_get_access_token(nb::handle self, nb::handle token_validity_sec) {
    kit::require_int(token_validity_sec, "token_validity_sec", true);
    try {
        if (!is_stateless()) {
            nb::object shared = cached_token(field(self, KIT_NAME("access_token_cache")), tm_hash(self));
            // The shared token replaces the one held, so a renewal made by another manager of the
            // same identity is taken up here without a request.
            if (shared.is_valid()) nb::setattr(self, KIT_NAME("_access_token"), shared);
        }
        nb::object token = field(self, KIT_NAME("_access_token"));
        // The presence test comes first because tm_token_is_valid raises when there is no token.
        if (has_value(token) && tm_token_is_valid(self, token, token_validity_sec)) return token;

        // A failed refresh ends here: the password is not tried after it.
        if (has_value(field(self, KIT_NAME("refresh_token"))))
            nb::getattr(self, KIT_NAME("_get_new_access_token_with_refresh_token"))();

        if (field(self, KIT_NAME("_access_token")).is_none() && has_value(field(self, KIT_NAME("email"))) &&
            has_value(field(self, KIT_NAME("password")))) {
            nb::object auth = nb::getattr(self, KIT_NAME("login_with_credentials"))();
            // This also changes the cache key, which includes the refresh token. The login stored
            // its access token under the earlier key, where a manager built from the same sign-in
            // details finds it.
            nb::setattr(self, KIT_NAME("refresh_token"), nb::getattr(auth, KIT_NAME("refresh_token")));
            nb::setattr(self, KIT_NAME("_access_token"), nb::getattr(auth, KIT_NAME("access_token")));
        }

        token = field(self, KIT_NAME("_access_token"));
        // Thrown inside the try, so the handler below catches it and puts its own prefix before
        // this text.
        if (token.is_none()) raise_unauthorized(nb::str(kNoToken));
        return token;
    } catch (...) {
        // All ordinary failures become UnauthorizedError here, even a token_validity_sec at or
        // over the maximum; the first error stays attached as the cause.
        nb::object err = ordinary_error_in_flight();
        raise_unauthorized(nb::str("Could not get access token. ") + nb::str(err), err);
    }
}

nb::object tm_get_api_url(nb::handle self, nb::handle api_name) {
    kit::require_str(api_name, "api_name");
    nb::object host = field(self, KIT_NAME("host_url"));
    kit::check(has_value(host), KIT_NAME("Host URL for token manager cannot be empty"));
    // The name is appended as it is and brings its own closing slash: host "h" and "auth/" give
    // "h/console/api/auth/".
    return nb::str(host) + nb::str(KIT_NAME("/console/api/")) + nb::str(api_name);
}

}  // namespace

// Call it only inside a catch block: the bare throw passes on the exception being handled, and
// with none in flight it would end the process.
nb::object ordinary_error_in_flight() {
    nb::object err = kit::exception_in_flight();
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they travel on unchanged
    // and are not turned into a sign-in failure.
    if (!PyObject_TypeCheck(err.ptr(), (PyTypeObject *)PyExc_Exception)) throw;
    return err;
}

// Does what "raise UnauthorizedError(message) from cause" does in Python, and never returns.
// Without a cause the error stands alone.
void raise_unauthorized(nb::handle message, nb::handle cause) {
    nb::object exc = kit::import("korvantacore.toolbox").attr("UnauthorizedError")(message);
    if (cause.is_valid()) {
        // Both setters take over a reference, so each is given a new one of its own.
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    // The error must be pending before the throw, since python_error picks up the interpreter's
    // current error when it is made.
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

void define_token_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sTokenManager");
    c.doc("Access tokens of a region, from a refresh token or credentials, cached in memory.");
    // Shared by every manager of the process: cache key -> access token.
    c.attr("access_token_cache", nb::dict());
    c.attr("logger", kit::logger("CORE"));
    c.attr("DEFAULT_TOKEN_VALIDITY_SEC", nb::int_(60));
    c.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC", nb::int_(300));

    // Marking arguments with none() lets None past nanobind's own check, so that tm_init's
    // require_str calls judge it.
    c.def("__init__", &tm_init, "self"_a, "host_url"_a.none(), "refresh_token"_a.none() = nb::none(),
          "email"_a.none() = nb::none(), "password"_a.none() = nb::none(), "one_time_password"_a.none() = nb::none(),
          "access_token"_a.none() = nb::none());
    c.def_prop_ro("hash", &tm_hash);
    // The C++ code calls several of these methods by their Python names, so a name changed here
    // must change at those lookups too.
    c.def("_update_access_token_cache", &tm_update_access_token_cache, "self"_a);
    c.def("get_access_token", &tm_get_access_token, "self"_a, "token_validity_sec"_a.none() = nb::none());
    c.def("_token_is_valid", &tm_token_is_valid, "self"_a, "token"_a.none(),
          "token_validity_sec"_a.none() = nb::none());
    c.def("_get_api_url", &tm_get_api_url, "self"_a, "api_name"_a.none());
    c.def("_get_new_access_token_with_refresh_token", &get_new_access_token_with_refresh_token, "self"_a);
    c.def("login_with_credentials", &login_with_credentials, "self"_a);
    c.types("__init__", {{"host_url", "str"},
                         {"refresh_token", "str | None"},
                         {"email", "str | None"},
                         {"password", "str | None"},
                         {"one_time_password", "str | None"},
                         {"access_token", "str | None"}});
    c.types("get_access_token", {{"token_validity_sec", "int | None"}, {"return", "str"}});
    c.types("hash", {{"return", "str"}});
    c.types("_token_is_valid", {{"token", "str"}, {"token_validity_sec", "int | None"}, {"return", "bool"}});
    c.types("_update_access_token_cache", {{"return", "None"}});
    c.types("_get_api_url", {{"api_name", "str"}, {"return", "str"}});
    c.types("login_with_credentials", {{"return", "K8sAuthToken"}});
    c.types("_get_new_access_token_with_refresh_token", {{"return", "None"}});
    c.doc("hash", "A SHA-256 digest of the console address and sign-in details, the key of the shared token cache.");
    c.doc("get_access_token", "Returns a valid access token, from the cache when it is still valid for at\nleast token_validity_sec seconds, else a new one from the refresh token or the\ncredentials. Raises when no token can be had.");
    c.doc("login_with_credentials", "Signs in with the e-mail address and password and keeps the tokens the\nconsole returns. Raises when the sign-in fails.");
    c.finish();
}

}  // namespace kvt::grant_keeper
