// Network and proxy settings: the "network" keys and the proxy forms that the
// HTTP, object-storage, socket and tunnel clients consume.
#include "native/base_settings/base_settings.h"

namespace kvt::base_settings {

namespace {

const char kNoPort[] = "No proxy port defined. Please update in settings or enter using core.conf file";
const char kNoProxyInfo[] = "Could not get proxy info";

// Pairs a key of the "network" section with the Python property that exposes it.
struct Key {
    const char *key;
    const char *property;
};
// Keys whose setters go through _save_value. The host and the VPC key are registered on their own
// in add_network_ops because they are stored directly.
const Key kTextKeys[] = {{"proxy_port", "network__proxy_port"},
                         {"proxy_user", "network__proxy_user"},
                         {"proxy_pwd", "network__proxy_pwd"},
                         {"proxy_custom_ssh", "network__proxy_custom_ssh"}};
const Key kFlagKeys[] = {{"bypass_ssl_verification", "network__bypass_ssl_verification"},
                         {"trust_local_certificates", "network__trust_local_certificates"}};
// Both spellings are listed because programs differ in which one they read.
const char *const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};

// Any ordinary failure reads as None, so a missing key and an unreadable value look the same to
// callers.
nb::object text_setting(nb::handle self, nb::handle key) {
    try {
        return nb::str(self.attr("_get")("network", key, nb::handle((PyObject *)&PyUnicode_Type)));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

// A flag that cannot be read counts as false. For bypass_ssl_verification this means certificate
// verification stays on.
bool flag_setting(nb::handle self, nb::handle key) {
    try {
        return kit::truthy(self.attr("_get")("network", key, nb::handle((PyObject *)&PyBool_Type)));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Stores a text key in the user's settings and saves; the host and the VPC id
// are written this way, the others through _save_value.
void store_text(nb::handle self, const char *key, nb::handle value) {
    set_value(self, nb::str("network"), nb::str(key), value);
    self.attr("_save")();
}

// Compares with what the property reports, not with the raw file. A text key that cannot be read
// reports None, so a text assigned to it differs and is saved; an unreadable flag reports False,
// so assigning False saves nothing.
bool unchanged(nb::handle self, const char *property, nb::handle value) {
    return nb::getattr(self, property).equal(value);
}

// Counts None as length 0, so the length tests below need no separate None check.
size_t text_len(nb::handle h) { return h.is_none() ? 0 : nb::len(h); }

// A host needs at least three characters: "ab" gives False and "abc" gives True. The answer is
// kept on the instance, so a host changed without the property setter is not noticed after the
// first read.
nb::object proxy_enabled(nb::handle self) {
    nb::object cached = nb::getattr(self, KIT_NAME("_proxy_enabled"));
    if (cached.is_none()) {
        nb::object host = self.attr("network__proxy_host");
        cached = nb::bool_(!host.is_none() && nb::len(host) > 2);
        nb::setattr(self, KIT_NAME("_proxy_enabled"), cached);
    }
    return cached;
}

// Credentials go into a proxy address percent-encoded, so that an "@", ":"
// or "/" in them cannot change which host is contacted.
nb::object url_part(nb::handle text) { return kit::import("urllib.parse").attr("quote")(text, "safe"_a = ""); }

// Returns credentials, host and port, or three Nones when the host is missing or shorter than two
// characters. The credentials are empty text or end in "@", so callers can put them straight
// before the host. Callers detect "no proxy" by the second item.
nb::object get_proxy_setup(nb::handle self) {
    nb::object host = self.attr("network__proxy_host");
    if (text_len(host) < 2) return nb::make_tuple(nb::none(), nb::none(), nb::none());
    if (host.attr("__contains__")("http")) host = host.attr("replace")("http://", "");
    if (host.attr("__contains__")("https")) host = host.attr("replace")("https://", "");
    nb::object port = self.attr("network__proxy_port");
    // get_proxy_conf_tuple and get_proxy_conf_for_ssh catch this, log it and report no proxy; a
    // direct caller of _get_proxy_setup sees the ValueError.
    if (text_len(port) == 0) kit::raise(PyExc_ValueError, kNoPort);
    nb::object user_cfg = nb::str("");
    nb::object user = self.attr("network__proxy_user");
    if (text_len(user) >= 2) {
        nb::object pwd = self.attr("network__proxy_pwd");
        // User "a@b" with password "c/d" gives "a%40b:c%2Fd@". Without a usable password the user
        // is left out and a warning is logged.
        if (text_len(pwd) >= 2)
            user_cfg = url_part(user) + nb::str(":") + url_part(pwd) + nb::str("@");
        else
            logger_of(self).attr("warning")("Proxy user defined without password. User will be ignored");
    }
    return nb::make_tuple(user_cfg, host, port);
}

void log_proxy_error(nb::handle self, nb::python_error &e) {
    kit::HandledException handled(e.value());
    logger_of(self).attr("error")(kNoProxyInfo, "exc_info"_a = true);
}

// Builds both proxy URLs from _get_proxy_setup. An ordinary error is logged and gives the same
// pair of Nones as having no proxy, so callers cannot tell the two apart.
nb::object get_proxy_conf_tuple(nb::handle self) {
    try {
        nb::tuple setup = nb::borrow<nb::tuple>(self.attr("_get_proxy_setup")());
        nb::object host = setup[1];
        if (text_len(host) == 0) return nb::make_tuple(nb::none(), nb::none());
        nb::object body = setup[0] + host + nb::str(":") + setup[2];
        // A host that starts with a digit, as an IPv4 address does, gets the http scheme in both
        // URLs. Host "gate" gets http in the first and https in the second.
        bool digit = kit::truthy(host[0].attr("isdigit")());
        return nb::make_tuple(nb::str("http://") + body, nb::str(digit ? "http://" : "https://") + body);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log_proxy_error(self, e);
        return nb::make_tuple(nb::none(), nb::none());
    }
}

nb::object get_requests_proxy_settings(nb::handle self) {
    // The setting says "bypass" while HTTP clients expect "verify", hence the negation.
    bool verify = !kit::truthy(self.attr("network__bypass_ssl_verification"));
    nb::object proxies = nb::none();
    if (kit::truthy(self.attr("proxy_enabled"))) {
        nb::object urls = self.attr("get_proxy_conf_tuple")();
        nb::dict mapping;
        // If building the URLs failed, both entries are None although the mapping itself is still
        // returned.
        mapping["http"] = urls[0];
        mapping["https"] = urls[1];
        proxies = mapping;
    }
    return nb::make_tuple(proxies, nb::bool_(verify));
}

// A custom option text wins and is returned as it stands, without reading host or port. Otherwise
// host "gate" and port 8080 without credentials give "-x gate:8080 %h %p" inside the option; ssh
// replaces %h and %p with the target's host and port.
nb::object get_proxy_conf_for_ssh(nb::handle self) {
    try {
        nb::object custom = self.attr("network__proxy_custom_ssh");
        if (text_len(custom) > 0) return custom;
        nb::tuple setup = nb::borrow<nb::tuple>(self.attr("_get_proxy_setup")());
        if (text_len(setup[1]) == 0) return nb::none();
        return nb::str("-o \"ProxyCommand=nc -X connect -x ") + setup[0] + setup[1] + nb::str(":") + setup[2] +
               nb::str(" %h %p\"");
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log_proxy_error(self, e);
        return nb::none();
    }
}

// Changes the environment of the whole process, which child processes started later inherit.
void apply_proxy_settings(nb::handle self, nb::handle force_overwrite) {
    nb::object urls = self.attr("get_proxy_conf_tuple")();
    nb::object http = urls[0], https = urls[1];
    nb::object environ = kit::import("os").attr("environ");
    if (text_len(http) == 0) {
        // Without force_overwrite, proxy variables that came from outside are left alone when no
        // proxy is configured.
        if (!kit::truthy(force_overwrite)) return;
        // The None default keeps pop from raising for a variable that is not set.
        for (const char *var : kProxyVars) environ.attr("pop")(var, nb::none());
        return;
    }
    environ["HTTP_PROXY"] = http;
    environ["http_proxy"] = http;
    if (text_len(https) > 0) {
        environ["HTTPS_PROXY"] = https;
        environ["https_proxy"] = https;
    }
}

// The Key is taken by value and copied into the setter because one caller passes a temporary. Its
// pointers refer to string literals, which live as long as the program.
void add_text_key(kit::ClassBuilder &c, Key k, bool direct_store) {
    nb::str name(k.key);
    prop_rw(
        c, k.property, [name](nb::handle self) { return text_setting(self, name); },
        [k, direct_store](nb::handle self, nb::handle value) {
            // Type and line breaks are checked before anything is compared or stored, so a refused
            // value leaves the settings as they were.
            kit::require_str(value, "value");
            require_one_line(nb::str("network"), nb::str(k.key), value);
            if (unchanged(self, k.property, value)) return;
            if (direct_store)
                store_text(self, k.key, value);
            else
                self.attr("_save_value")("network", k.key, value);
        });
}

}  // namespace

void add_network_ops(kit::ClassBuilder &c) {
    c.def_prop_ro("proxy_enabled", &proxy_enabled);
    prop_rw(
        c, "network__proxy_host", [](nb::handle self) { return text_setting(self, nb::str("proxy_host")); },
        [](nb::handle self, nb::handle value) {
            kit::require_str(value, "value");
            require_one_line(nb::str("network"), nb::str("proxy_host"), value);
            if (unchanged(self, "network__proxy_host", value)) return;
            store_text(self, "proxy_host", value);
            // Refreshed after store_text has returned, so an error raised while saving leaves the
            // earlier cached answer in place.
            nb::setattr(self, KIT_NAME("_proxy_enabled"), nb::bool_(nb::len(value) > 2));
        });
    for (const Key &k : kTextKeys) add_text_key(c, k, false);
    for (const Key &k : kFlagKeys) {
        nb::str name(k.key);
        prop_rw(
            c, k.property, [name](nb::handle self) { return flag_setting(self, name); },
            [k](nb::handle self, nb::handle value) {
                if (unchanged(self, k.property, value)) return;
                self.attr("_save_value")("network", k.key, value);
            });
    }
    c.def("get_requests_proxy_settings", &get_requests_proxy_settings, "self"_a);
    add_text_key(c, {"aws_custom_vpc", "network__aws_custom_vpc"}, true);
    // None is accepted for force_overwrite and counts as false.
    c.def("apply_proxy_settings", &apply_proxy_settings, "self"_a, "force_overwrite"_a.none() = false);
    c.def("_get_proxy_setup", &get_proxy_setup, "self"_a);
    c.def("get_proxy_conf_tuple", &get_proxy_conf_tuple, "self"_a);
    c.def("get_proxy_conf_for_ssh", &get_proxy_conf_for_ssh, "self"_a);
}

}  // namespace kvt::base_settings
