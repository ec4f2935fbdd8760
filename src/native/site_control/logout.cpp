// Forgetting saved regions: Region.logout (this account on this host) and
// regions.logout (every saved region, or those of one region key).
//
// Saving the shortened region list makes its last record the default region;
// both keep the user's own default instead, and clear it when the forgotten
// region was the default, so the default never names a region that is gone.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

nb::object settings() { return SC_GLOBAL("base_settings_glbl"); }

// Saves `kept`, keeping the default region as described above.
void save_kept(nb::handle kept, nb::handle forgotten_keys) {
    nb::object s = settings();
    nb::object default_before = s.attr("k8s__default_region_key");
    s.attr("save_k8s_config_list")(kept);
    keep_default_after_forget(default_before, forgotten_keys);
}

}  // namespace

void region_logout(nb::handle self) {
    nb::object host = nb::getattr(self, KIT_NAME("host_dns"));
    nb::object username = nb::getattr(self, KIT_NAME("username"));
    nb::object key = nb::getattr(self, KIT_NAME("key"));
    nb::list kept, forgotten;
    for (nb::handle config : settings().attr("get_k8s_config_list")()) {
        if (equal(nb::getattr(config, KIT_NAME("host_dns")), host) &&
            equal(nb::getattr(config, KIT_NAME("username")), username))
            forgotten.append(nb::getattr(config, KIT_NAME("key")));
        else
            kept.append(config);
    }
    nb::object logger = region_logger();
    if (nb::len(forgotten) == 0) {
        logger.attr("warning")(nb::str("Could not logout from region: ") + nb::str(key) + nb::str("."));
        return;
    }
    forgotten.append(key);
    save_kept(kept, forgotten);
    nb::setattr(self, KIT_NAME("refresh_token"), nb::str(""));
    logger.attr("info")(nb::str("Logged out from region: ") + nb::str(key) + nb::str("."));
}

void logout(nb::handle region_key, nb::handle all_regions, nb::args, nb::kwargs) {
    kit::require_str(region_key, "region_key", true);
    nb::object s = settings();
    nb::object saved = s.attr("get_k8s_config_list")();
    nb::object logger = region_logger();

    if (kit::truthy(all_regions)) {
        size_t n = nb::len(saved);
        if (n > 0) {
            s.attr("save_k8s_config_list")(nb::list());
            nb::str line = nb::str("Logged out from{} {} region{}.").format(n == 1 ? "" : " all", n, n == 1 ? "" : "s");
            logger.attr("info")(line);
        } else {
            logger.attr("info")(KIT_NAME("No regions found to logout from."));
        }
        nb::setattr(s, "k8s__default_region_key", nb::str(""));
        return;
    }
    if (!has_value(region_key)) {
        logger.attr("error")(
            KIT_NAME("Please provide a region key to logout from, or set all regions parameter to true to logout from "
                     "all regions."));
        return;
    }

    nb::object key = strip_scheme(region_key);
    nb::object username = nb::none();
    nb::object host = key;
    if (contains(key, KIT_NAME("@"))) {
        nb::list parts = nb::borrow<nb::list>(key.attr("split")(KIT_NAME("@")));
        if (nb::len(parts) != 2)
            kit::raise(PyExc_ValueError, nb::str("Invalid region key ") + key +
                                             nb::str(": expected a host, or a user name, '@' and a host."));
        username = parts[0];
        host = parts[1];
    }
    nb::list kept, forgotten;
    for (nb::handle config : saved) {
        if (equal(nb::getattr(config, KIT_NAME("host_dns")), host) &&
            (!has_value(username) || equal(username, nb::getattr(config, KIT_NAME("username")))))
            forgotten.append(nb::getattr(config, KIT_NAME("key")));
        else
            kept.append(config);
    }
    if (nb::len(forgotten) == 0) {
        logger.attr("info")(KIT_NAME("No regions found to logout from."));
        return;
    }
    save_kept(kept, forgotten);
    logger.attr("info")(nb::str("Logged out from region") + nb::str(nb::len(forgotten) > 1 ? "s" : "") + nb::str(": ") +
                        nb::str(", ").attr("join")(forgotten));
}

}  // namespace kvt::site_control
