// JWTInfo: the typed fields of one console token (kind, expiry and issue
// times, user), verified with RS256 when a key is given.
#include "native/grant_keeper/grant_keeper.h"

namespace kvt::grant_keeper {

// Passing the zone makes the datetime aware. utc_now gives an aware one as well, and Python raises
// TypeError when an aware and a naive datetime are ordered, so the two must stay alike.
nb::object utc_from_epoch(nb::handle seconds) {
    nb::object dt = kit::import("datetime");
    return dt.attr("datetime").attr("fromtimestamp")(seconds, "tz"_a = dt.attr("timezone").attr("utc"));
}

nb::object utc_now() {
    nb::object dt = kit::import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

nb::object decode_unverified(nb::handle token) {
    nb::dict options;
    // With signature checking off, PyJWT also skips its expiry check by default, so a token that
    // has run out still decodes and callers can compare its times themselves.
    options[KIT_NAME("verify_signature")] = false;
    return kit::import("jwt").attr("decode")(token, "options"_a = options);
}

namespace {

using kit::item;

void jwt_init(nb::handle self, nb::handle token, nb::handle jwt_public_key, nb::handle min_token_validity_sec) {
    kit::require_str(token, "token");
    kit::require_str(jwt_public_key, "jwt_public_key", true);
    kit::require_int(min_token_validity_sec, "min_token_validity_sec");

    nb::object payload;
    if (nonempty_str(jwt_public_key)) {
        nb::list algorithms;
        // The list limits decoding to RS256, so a token whose header names another algorithm is
        // refused. On this path PyJWT checks the expiry too: an expired token raises here and no
        // object is built.
        algorithms.append(KIT_NAME("RS256"));
        payload = kit::import("jwt").attr("decode")(token, jwt_public_key, "algorithms"_a = algorithms);
    } else {
        // A client reading its own token's expiry: nothing is verified.
        payload = decode_unverified(token);
    }

    // Read with get, so a payload without the claim yields None here instead of a KeyError.
    nb::object token_type = payload.attr("get")(KIT_NAME("token_type"));
    nb::setattr(self, KIT_NAME("token_type"), token_type);
    if (has_value(token_type) && !token_type.equal(KIT_NAME("access")) && !token_type.equal(KIT_NAME("refresh")))
        kit::check(false, nb::str("Unknown JWT token type ") + nb::str(token_type));

    nb::setattr(self, KIT_NAME("expiry_date_utc"), utc_from_epoch(item(payload, KIT_NAME("exp"))));
    nb::setattr(self, KIT_NAME("issued_date_utc"), utc_from_epoch(item(payload, KIT_NAME("iat"))));
    // Turns a number written as text into an int, "42" into 42; a value that is no number leaves a
    // Python error pending, which the next line throws.
    PyObject *uid = PyNumber_Long(item(payload, KIT_NAME("user_id")).ptr());
    if (!uid) throw nb::python_error();
    nb::setattr(self, KIT_NAME("user_id"), nb::steal(uid));
    nb::setattr(self, KIT_NAME("issuer"), item(payload, KIT_NAME("iss")));
    nb::setattr(self, KIT_NAME("email"), item(payload, KIT_NAME("sub")));
    nb::setattr(self, KIT_NAME("username"), item(payload, KIT_NAME("username")));
    nb::setattr(self, KIT_NAME("min_token_validity_sec"), min_token_validity_sec);
}

// Expired when strictly fewer than min_token_validity_sec seconds remain.
bool jwt_expired(nb::handle self) {
    nb::object margin =
        kit::import("datetime").attr("timedelta")("seconds"_a = nb::getattr(self, KIT_NAME("min_token_validity_sec")));
    nb::object deadline = nb::getattr(self, KIT_NAME("expiry_date_utc")) - margin;
    // With expiry 12:00:00 and a margin of 30 the deadline is 11:59:30: at exactly that moment the
    // token still counts as live, just after it as expired.
    int r = PyObject_RichCompareBool(deadline.ptr(), utc_now().ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

void define_jwt_info(nb::module_ &m) {
    kit::ClassBuilder c(m, "JWTInfo");
    c.doc("A decoded access or refresh token: its type, expiry and claims.");
    c.def("__init__", &jwt_init, "self"_a, "token"_a.none(), "jwt_public_key"_a.none() = nb::none(),
          "min_token_validity_sec"_a.none() = 30);
    // Worked out anew at each read, so the answer can change during the object's life.
    c.def_prop_ro("expired", &jwt_expired);
    c.doc("expired", "True when the token expires within its minimum validity (in seconds) from now.");
    c.types("__init__", {{"token", "str"}, {"jwt_public_key", "str | None"}, {"min_token_validity_sec", "int"}});
    c.types("expired", {{"return", "bool"}});
    c.finish();
}

}  // namespace kvt::grant_keeper
