// regions.login and regions.auto_login: authentication with a password or a
// token, the check against the region's console, and the saved log-in record.
//
// A log-in is checked completely (token, account, cluster definition, user
// name) before anything is saved, and a record is saved only with a refresh
// token: a record without one is left out of the region list, yet would
// become the default region key and make every later default-region lookup
// fail.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

const char *const kNoAddress =
    "Please provide Korvanta AI service URL using the 'url' param, e.g. https://console.example.com or define an "
    "OS environment variable using 'KVT_URL'.";

nb::object first_with_value(std::initializer_list<nb::handle> candidates) {
    for (nb::handle h : candidates)
        if (has_value(h)) return nb::borrow(h);
    return nb::none();
}

nb::object utc_now() { return SC_GLOBAL("datetime").attr("now")(SC_GLOBAL("timezone").attr("utc")); }

struct Identity {
    nb::object email, username, refresh_token, access_token;
};

// Reads the user and the kind of the token; sends nothing.
void use_token(Identity &id, nb::handle token) {
    nb::object info;
    try {
        info = SC_GLOBAL("JWTInfo")("token"_a = token);
    } catch (...) {
        nb::object err = ordinary_error_in_flight();
        raise_after(PyExc_ValueError, nb::str("Could not parse the token provided. ") + nb::str(err), err, true);
    }
    nb::object logger = region_logger();
    int expired = PyObject_RichCompareBool(info.attr("expiry_date_utc").ptr(), utc_now().ptr(), Py_LT);
    if (expired < 0) throw nb::python_error();
    if (expired)
        logger.attr("warning")(
            KIT_NAME("The provided token expired according to your system clock and authentication will most likely "
                     "fail with Korvanta AI control plane."));
    id.username = info.attr("username");
    nb::object token_email = info.attr("email");
    if (has_value(id.email) && !equal(id.email, token_email)) {
        nb::str owner = nb::str(token_email);
        logger.attr("warning")(
            nb::str("The email address you provided '") + nb::str(id.email) +
            nb::str("' does not match the owner of the token's email address '") + owner +
            nb::str("'. Overriding to use '") + owner +
            nb::str("'. Tip: You can skip using an email address when authenticating with a token."));
    }
    id.email = token_email;
    // The other kind keeps what the caller passed, except this very token: a
    // refresh token sent as a bearer token (or an access token used to
    // refresh) would only be refused by the console.
    nb::object &same = equal(info.attr("token_type"), KIT_NAME("refresh")) ? id.refresh_token : id.access_token;
    nb::object &other = &same == &id.refresh_token ? id.access_token : id.refresh_token;
    same = nb::borrow(token);
    if (!other.is_none() && equal(other, token)) other = nb::none();
}

}  // namespace

nb::object login(nb::handle url, nb::handle email, nb::handle password, nb::handle one_time_password,
                 nb::handle refresh_token, nb::handle access_token, nb::handle token, nb::handle save_password,
                 nb::handle save_config, nb::args, nb::kwargs) {
    kit::require_str(url, "url", true);
    kit::require_str(email, "email", true);
    kit::require_str(password, "password", true);
    kit::require_str(one_time_password, "one_time_password", true);
    kit::require_str(refresh_token, "refresh_token", true);
    kit::require_str(access_token, "access_token", true);
    kit::require_str(token, "token", true);

    nb::object runtime = SC_GLOBAL("base_runtime_glbl");
    nb::object address = nb::borrow(url);
    if (!has_value(address)) address = runtime.attr("user_provided_url");
    if (!has_value(address)) address = runtime.attr("default_k8s_host_url");
    if (!has_value(address)) kit::raise(PyExc_ValueError, kNoAddress);

    Identity id{nb::borrow(email), nb::none(), nb::borrow(refresh_token), nb::borrow(access_token)};
    nb::object chosen = nb::none();
    if (!has_value(password)) {
        if (has_value(one_time_password))
            kit::raise(PyExc_ValueError, "You cannot use one-time password without the actual password.");
        chosen = first_with_value({refresh_token, access_token, token});
        if (chosen.is_none())
            chosen = first_with_value({runtime.attr("user_provided_token"), runtime.attr("api_token")});
    }
    if (!chosen.is_none()) {
        use_token(id, chosen);
    } else {
        if (!has_value(password))
            kit::raise(PyExc_ValueError,
                       "A password, token or KVT_TOKEN OS environment variable must be defined to login "
                       "(authenticate).");
        nb::object manager =
            kit::import("korvantacore.grant_keeper")
                .attr("K8sTokenManager")("host_url"_a = address, "email"_a = email, "password"_a = password,
                                         "one_time_password"_a = one_time_password, "refresh_token"_a = refresh_token,
                                         "access_token"_a = access_token);
        nb::object tokens = manager.attr("login_with_credentials")();
        id.refresh_token = tokens.attr("refresh_token");
        id.access_token = tokens.attr("access_token");
        id.username = tokens.attr("username");
    }

    nb::object record =
        SC_GLOBAL("K8sConfig")("host_url"_a = address, "email"_a = id.email, "refresh_token"_a = id.refresh_token,
                               "username"_a = id.username, "access_token"_a = id.access_token);
    nb::object k8s_region = SC_GLOBAL("K8sRegion")("k8s_config"_a = record, "name"_a = "k8s", "long_name"_a = "k8s",
                                                   "short_name"_a = "k8s");
    nb::object answer = SC_GLOBAL("K8sConsoleClient")(k8s_region).attr("get_cluster_definition")();
    nb::object definition = nb::steal(PySequence_GetItem(answer.ptr(), 0));
    if (!definition.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PySequence_GetItem(answer.ptr(), 1));
    if (!result.is_valid()) throw nb::python_error();
    if (!kit::truthy(result.attr("success")))
        kit::raise(PyExc_ConnectionError,
                   nb::str("Could not connect to Korvanta AI region. ") + kit::str(result.attr("msgs")));
    require(!definition.is_none(), KIT_NAME("Could not locate K8s cluster definition"));
    nb::setattr(record, "region_name", definition.attr("region_name"));
    nb::setattr(record, "cluster_name", definition.attr("name"));
    if (kit::truthy(save_password) && has_value(password)) record.attr("set_password")(password);
    require(has_value(id.username), nb::str("Could not locate username for region: ") + kit::str(record.attr("key")));

    nb::object logger = region_logger();
    if (kit::truthy(save_config)) {
        if (has_value(id.refresh_token)) {
            nb::object settings = SC_GLOBAL("base_settings_glbl");
            nb::object saved = settings.attr("get_k8s_config_list")();
            saved.attr("append")(record);
            settings.attr("save_k8s_config_list")(saved);
        } else {
            logger.attr("warning")(nb::str("The log-in to region ") + kit::str(record.attr("key")) +
                                   nb::str(" is not saved: it has no refresh token. Log in with a password or a "
                                           "refresh token to keep it."));
        }
    }

    nb::object region = SC_GLOBAL("Region")("url"_a = address, "email"_a = id.email, "username"_a = id.username,
                                            "refresh_token"_a = id.refresh_token, "access_token"_a = id.access_token);
    nb::getattr(region, KIT_NAME("logger"))
        .attr("debug")(nb::str("Logged in to region: ") + nb::str(nb::getattr(region, KIT_NAME("key"))));
    return region;
}

nb::object auto_login() {
    nb::object runtime = SC_GLOBAL("base_runtime_glbl");
    require(kit::truthy(runtime.attr("is_worker")), KIT_NAME("This code must run in a worker"));
    nb::object address = runtime.attr("default_k8s_host_url");
    require(has_value(address), KIT_NAME("Could not locate K8s host url"));

    nb::object settings = SC_GLOBAL("base_settings_glbl");
    nb::object logger = region_logger();
    if (nb::len(settings.attr("get_k8s_config_list")()) > 0) {
        logger.attr("debug")(KIT_NAME("There is already a logged-in region, skipping to auto-login"));
    } else {
        nb::object record = SC_GLOBAL("K8sConfig")("host_url"_a = address, "email"_a = runtime.attr("user_email"),
                                                   "refresh_token"_a = runtime.attr("refresh_token"),
                                                   "username"_a = runtime.attr("username"));
        nb::object hosts = runtime.attr("k8s_host_list");
        nb::object first_host = nb::steal(PySequence_GetItem(hosts.ptr(), 0));
        if (!first_host.is_valid()) throw nb::python_error();
        nb::setattr(record, "cluster_name", first_host);
        bool with_token = has_value(record.attr("refresh_token"));
        logger.attr("info")(nb::str("Logging in to: ") + kit::str(record.attr("host_url")) + nb::str(" for user: ") +
                            kit::str(record.attr("username")) +
                            nb::str(with_token ? " with refresh token .." : " with refresh token ..??"));
        require(with_token,
                KIT_NAME("Could not log in automatically: no refresh token found in the KVT_API_TOKEN env variable"));
        nb::list records;
        records.append(record);
        settings.attr("save_k8s_config_list")(records);
    }
    return SC_GLOBAL("regions").attr("get_default_region")();
}

}  // namespace kvt::site_control
