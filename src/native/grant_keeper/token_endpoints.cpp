// The console's token endpoints: "auth/" (e-mail, password, optional
// one-time code) and "auth/refresh/" (refresh token). One form POST each, with
// the settings' proxies and TLS verification, a 5-second time-out, no retry.
#include "native/grant_keeper/grant_keeper.h"

namespace kvt::grant_keeper {

namespace {

using kit::contains;
using kit::item;

// Put before the caught error's own text; the closing line break lets that text start on a line of
// its own.
const char *const kRefreshFailed =
    "Unable to obtain an access token using the refresh token (they expire regularly for improved security). \n"
    "Depending on where you run this code, one of the below should work: \n"
    "- Sign out, then sign in again (Quorvel users: Settings; SDK users: kvt.auth.logout()). \n"
    "- Restart your environment (e.g. Quorvel, Jupyter, VS Code etc.). \n"
    "- Use a new worker, built-in tokens expire regularly. \n"
    "- Get a new refresh token with kvt.auth.get_refresh_token() on another system. \n"
    "- Log in again with email/password to generate a new refresh token using kvt.auth.login(). \n"
    "- Verify the refresh token you receive from is the correct Korvanta AI system (e.g. development token won't "
    "work on production).  \n";

// requests applies this to connecting and to each wait for data, not to the whole exchange, so a
// reply that trickles in can take longer.
constexpr int kTimeoutSec = 5;

nb::object field(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

nb::object api_url(nb::handle self, nb::handle api_name) {
    // Looked up as a Python attribute, so an override in a subclass is honoured.
    return nb::getattr(self, KIT_NAME("_get_api_url"))(api_name);
}

// One attempt; proxies and verification are asked of the settings each time.
nb::object post_form(nb::handle url, nb::handle form) {
    nb::object settings = kit::import("korvantacore.base_settings").attr("base_settings_glbl");
    nb::object pair = settings.attr("get_requests_proxy_settings")();
    // PySequence_GetItem returns a new reference, which steal takes over below. The order matters:
    // proxies first, verification second.
    PyObject *proxies = PySequence_GetItem(pair.ptr(), 0);
    if (!proxies) throw nb::python_error();
    nb::object proxies_obj = nb::steal(proxies);
    PyObject *verify = PySequence_GetItem(pair.ptr(), 1);
    if (!verify) throw nb::python_error();
    nb::object verify_obj = nb::steal(verify);
    // A dict given as data is sent form-encoded. requests does not raise for an error status, so
    // callers must test the reply with failed_status; a failed connection or a time-out is thrown
    // from here.
    return kit::import("requests")
        .attr("post")(url, "data"_a = form, "proxies"_a = proxies_obj, "verify"_a = verify_obj,
                      "timeout"_a = kTimeoutSec);
}

bool failed_status(nb::handle response) {
    long status = PyLong_AsLong(nb::getattr(response, KIT_NAME("status_code")).ptr());
    // -1 is also a possible number, so only a pending Python error marks a failed conversion.
    if (status == -1 && PyErr_Occurred()) throw nb::python_error();
    return status >= 400 && status <= 599;
}

// The reply's JSON, or its raw text when it is not JSON; a decoded value is
// given in its text form.
nb::object failure_details(nb::handle response) {
    try {
        // A JSON object comes out in Python's notation: {"detail": "x"} reads {'detail': 'x'}.
        return nb::str(response.attr("json")());
    } catch (...) {
        // Rethrows an interrupt or interpreter exit, so only ordinary errors, such as a body that
        // is not JSON, lead to the raw text.
        ordinary_error_in_flight();
        return nb::str(response.attr("text"));
    }
}

}  // namespace

// A password takes precedence over a refresh token when both are set. The access token is stored
// on self and in the cache; the refresh token is only returned, and tm_get_access_token copies it
// to the manager.
nb::object login_with_credentials(nb::handle self) {
    nb::object password = field(self, KIT_NAME("password"));
    bool with_password = has_value(password);
    nb::object url;
    nb::dict form;
    if (with_password) {
        url = api_url(self, KIT_NAME("auth/"));
        form[KIT_NAME("email")] = field(self, KIT_NAME("email"));
        form[KIT_NAME("password")] = password;
        nb::object otp = field(self, KIT_NAME("one_time_password"));
        if (has_value(otp)) form[KIT_NAME("otp_code")] = otp;
    } else {
        url = api_url(self, KIT_NAME("auth/refresh/"));
        kit::check(has_value(field(self, KIT_NAME("refresh_token"))),
                   KIT_NAME("If no password is provided, refresh token must be"));
        form[KIT_NAME("refresh")] = field(self, KIT_NAME("refresh_token"));
    }

    nb::object response = post_form(url, form);
    if (failed_status(response)) {
        raise_unauthorized(nb::str("Unable to get access token for ") + nb::str(field(self, KIT_NAME("email"))) +
                           nb::str(". \nDetails: ") + failure_details(response));
    }
    nb::object body = response.attr("json")();
    // The refresh endpoint's reply is not searched for a new refresh token: the one sent is handed
    // back.
    nb::object refresh = with_password ? item(body, KIT_NAME("refresh")) : field(self, KIT_NAME("refresh_token"));
    // Must be set before the cache update, which takes the token from self and not as an argument.
    nb::setattr(self, KIT_NAME("_access_token"), item(body, KIT_NAME("access")));
    nb::object access = field(self, KIT_NAME("_access_token"));
    if (has_value(access))
        nb::getattr(self, KIT_NAME("_update_access_token_cache"))();
    else
        kit::check(false, KIT_NAME("Could not get access token"));
    nb::object username = contains(body, KIT_NAME("username")) ? item(body, KIT_NAME("username")) : nb::none();
    return kit::import("korvantacore.cluster_types")
        .attr("K8sAuthToken")("refresh_token"_a = refresh, "access_token"_a = access, "username"_a = username);
}

// Returns nothing: the new token is left in self._access_token and the cache. Every ordinary
// failure inside the try, a time-out as much as a refused token, leaves as one UnauthorizedError
// with the advice text.
void get_new_access_token_with_refresh_token(nb::handle self) {
    // Fetched outside the try because the handler needs it too.
    nb::object logger = field(self, KIT_NAME("logger"));
    try {
        nb::object url = api_url(self, KIT_NAME("auth/refresh/"));
        nb::object refresh = field(self, KIT_NAME("refresh_token"));
        kit::check(has_value(refresh), KIT_NAME("No refresh token provided"));
        nb::dict form;
        form[KIT_NAME("refresh")] = refresh;
        logger.attr("debug")(KIT_NAME("Will get a new access token using refresh token .."));
        nb::object response = post_form(url, form);
        if (failed_status(response))
            raise_unauthorized(nb::str(response.attr("text")) + nb::str(KIT_NAME(" from ")) + nb::str(url));
        nb::object body = response.attr("json")();
        // Tested before the lookup so that a reply lacking the field gets this message; a field
        // that is there but holds nothing is caught after it is stored.
        kit::check(contains(body, KIT_NAME("access")), KIT_NAME("No access token found in API response body"));
        nb::setattr(self, KIT_NAME("_access_token"), item(body, KIT_NAME("access")));
        kit::check(has_value(field(self, KIT_NAME("_access_token"))), KIT_NAME("Empty access token"));
        logger.attr("debug")(KIT_NAME("Received access token: .."));
        nb::getattr(self, KIT_NAME("_update_access_token_cache"))();
    } catch (...) {
        nb::object err = ordinary_error_in_flight();
        nb::object message = nb::str(kRefreshFailed) + nb::str(err);
        // Given the exception itself, logging writes out its traceback.
        logger.attr("error")(message, "exc_info"_a = err);
        raise_unauthorized(message, err);
    }
}

}  // namespace kvt::grant_keeper
