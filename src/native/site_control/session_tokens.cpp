// Short-lived session tokens of model APIs, app APIs and add-ons, issued by
// the region's console. A held token that is still valid for the margin is
// handed back without a request; model and app tokens are asked for in up to
// `retry` + 1 attempts, one second apart. No log line holds a token.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

// Pause between two attempts, in seconds.
constexpr int kRetryPauseSec = 1;

nb::object field(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

// True when `token` is still valid: it is then handed back. A token that
// cannot be read is logged and replaced by a new one.
bool reusable(nb::handle token, bool with_margin) {
    if (!has_value(token)) return false;
    nb::object logger = region_logger();
    try {
        nb::object info = SC_GLOBAL("JWTInfo")("token"_a = token);
        if (kit::truthy(field(info, KIT_NAME("expired")))) return false;
        logger.attr("debug")(
            with_margin ? kit::concat_str({KIT_NAME("Reusing existing token .."),
                                           KIT_NAME(" since it will not expire in the next "),
                                           field(info, KIT_NAME("min_token_validity_sec")), KIT_NAME(" seconds.")})
                        : nb::borrow(KIT_NAME("Reusing existing token .. since it is not expired.")));
        return true;
    } catch (...) {
        ordinary_error_in_flight();
        logger.attr("error")(KIT_NAME("Error parsing existing JWT token: ... Will get a new one."));
        return false;
    }
}

bool at_limit(int fail_count, nb::handle retry) {
    int r = PyObject_RichCompareBool(nb::int_(fail_count).ptr(), retry.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Runs `attempt` until it gives a token: a failed attempt (an error, or None
// for a refused token) is repeated after a pause while fewer than `retry`
// attempts have failed; the last one's error reaches the caller.
template <typename Attempt>
nb::object with_retries(nb::handle retry, Attempt attempt) {
    for (int fail_count = 0;; ++fail_count) {
        try {
            nb::object token = attempt(at_limit(fail_count, retry));
            if (token.is_valid()) return token;
        } catch (...) {
            ordinary_error_in_flight();
            if (at_limit(fail_count, retry)) throw;
        }
        SC_GLOBAL("time").attr("sleep")(kRetryPauseSec);
    }
}

// The token of a (token, result) reply, or an invalid object when refused;
// at the last attempt a refusal raises ConnectionError `failure` + msgs.
nb::object token_of(nb::handle reply, bool last, const char *failure) {
    nb::tuple pair = kit::unpack(reply, 2);
    if (succeeded(pair[1])) return pair[0];
    if (last) kit::raise(PyExc_ConnectionError, nb::str(failure) + kit::str(field(pair[1], KIT_NAME("msgs"))));
    return nb::object();
}

}  // namespace

nb::object get_model_api_session_token(nb::handle self, nb::handle api_url, nb::handle for_upload, nb::handle token,
                                       nb::handle retry) {
    kit::require_str(api_url, "api_url");
    kit::require_str(token, "token", true);
    if (reusable(token, true)) return nb::borrow(token);
    nb::object host = late_name("korvantacore.serving_link", "ModelHostClient")();
    require(has_value(field(self, KIT_NAME("refresh_token"))), KIT_NAME("Could not get refresh token"));
    nb::object client = console_of(self);
    return with_retries(retry, [&](bool last) {
        nb::object access = nb::getattr(self, KIT_NAME("get_access_token"))();
        nb::tuple config = kit::unpack(host.attr("get_model_config")("host_url"_a = field(self, KIT_NAME("url")),
                                                                     "token"_a = access, "model_api_url"_a = api_url),
                                       3);
        nb::object model_id = config[0].is_none() ? nb::none() : field(config[0], KIT_NAME("model_id"));
        if (!has_value(model_id))
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Could not locate model id to get API session token using API URL '"),
                                    api_url, KIT_NAME("'.")}));
        return token_of(client.attr("get_model_token")("model_id"_a = model_id, "upload"_a = for_upload), last,
                        "Could not get model api session token.\n");
    });
}

nb::object get_app_api_session_token(nb::handle self, nb::handle api_url, nb::handle app_id_arg, nb::handle for_upload,
                                     nb::handle token, nb::handle retry) {
    kit::require_str(api_url, "api_url", true);
    kit::require_int(app_id_arg, "app_id", true);
    kit::require_str(token, "token", true);
    if (reusable(token, false)) return nb::borrow(token);
    require(!app_id_arg.is_none() || !api_url.is_none(), KIT_NAME("One of app_id or api_url must be provided"));
    nb::object client = console_of(self);
    // Found once, then kept for the following attempts.
    nb::object app_id = nb::borrow(app_id_arg);
    return with_retries(retry, [&](bool last) {
        if (has_value(api_url) && app_id.is_none()) {
            nb::object host = late_name("korvantacore.applet_uplink", "AppHostClient")();
            if (!contains(api_url, KIT_NAME("/api/")))
                region_logger().attr("warning")(
                    kit::concat({KIT_NAME("Getting a token might fail since api_url: "), api_url,
                                 KIT_NAME(" is missing /api/  Please use the url of api and not just the app.")}));
            nb::tuple config = kit::unpack(host.attr("get_app_config")("api_url"_a = api_url), 3);
            if (!succeeded(config[2]))
                kit::raise(PyExc_ConnectionError,
                           kit::concat_str({KIT_NAME("Could not locate app metadata for '"), api_url, KIT_NAME("' "),
                                            field(config[2], KIT_NAME("msgs"))}));
            nb::handle meta = config[1];
            require(!meta.is_none(), KIT_NAME("app meta is none"));
            require(contains(meta, KIT_NAME("app_id")), KIT_NAME("Could not get app_id part of app meta"));
            PyObject *id = PyNumber_Long(nb::object(meta[KIT_NAME("app_id")]).ptr());
            if (!id) throw nb::python_error();
            app_id = nb::steal(id);
        }
        require(!app_id.is_none(), KIT_NAME("Could not locate app_id"));
        return token_of(client.attr("get_app_token")("app_id"_a = app_id, "upload"_a = for_upload), last,
                        "Could not get app api session token.\n");
    });
}

nb::object get_addon_session_token(nb::handle self, nb::handle url, nb::handle key_arg, nb::handle addon,
                                   nb::handle token) {
    kit::require_str(url, "url", true);
    kit::require_str(key_arg, "key", true);
    kit::require_str(token, "token", true);
    if (reusable(token, false)) return nb::borrow(token);
    nb::object logger = region_logger();
    nb::object key = nb::borrow(key_arg);
    if (!has_value(key) && !addon.is_none()) {
        key = field(addon, KIT_NAME("key"));
        kit::require_str(key, "addon.key", true);
        logger.attr("debug")(
            kit::concat_str({KIT_NAME("Add-on key '"), key, KIT_NAME("' will be used, defined in addon instance.")}));
    } else if (!has_value(key) && has_value(url)) {
        nb::object host = field(SC_GLOBAL("urlparse")(url), KIT_NAME("hostname"));
        if (!has_value(host))
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Could not parse url='"), url,
                                    KIT_NAME("' Please use url='http(s)://add-on-key.example.com/..' format.")}));
        key = host.attr("split")(KIT_NAME("."))[0].attr("lower")();
        logger.attr("debug")(
            kit::concat_str({KIT_NAME("Add-on key '"), key, KIT_NAME("' is extracted from Add-on URL.")}));
    }
    if (!has_value(key)) kit::raise(PyExc_ValueError, "One of url, key or addon must be provided.");
    nb::tuple pair = kit::unpack(console_of(self).attr("get_external_service_token")(key), 2);
    if (!succeeded(pair[1]))
        kit::raise(PyExc_SystemError, kit::concat_str({KIT_NAME("Could not get session token for Add-on with key '"),
                                                       key, KIT_NAME("'. "), field(pair[1], KIT_NAME("msgs"))}));
    return pair[0];
}

}  // namespace kvt::site_control
