// Add-ons: the list of the current region's add-ons and session tokens for
// an add-on's API. Every call looks the current region up anew and hands the
// work to its add-on operations.
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::extras_kit {

namespace {

kit::Globals g_names;

nb::object current_region() { return kit::current_region(g_names(KIT_NAME("regions"))); }

nb::object get_list() { return current_region().attr("addon_list"); }

nb::object get_session_token(nb::handle url, nb::handle key, nb::handle addon, nb::handle token) {
    kit::require_str(url, "url", true);
    kit::require_str(key, "key", true);
    kit::require_str(token, "token", true);
    return current_region().attr("get_addon_session_token")("url"_a = url, "key"_a = key, "addon"_a = addon,
                                                            "token"_a = token);
}

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "AddOnHelper");
    c.doc("The add-ons (third-party services) of a region.");
    c.attr("logger", g_names(KIT_NAME("get_logger"))(g_names(KIT_NAME("Log")).attr("ADDONS")));
    c.def_static("get_session_token", &get_session_token, "url"_a.none() = nb::none(), "key"_a.none() = nb::none(),
                 "addon"_a.none() = nb::none(), "token"_a.none() = nb::none(),
                 "A session token for an add-on's API, the add-on given by `addon`, `url` or `key`; a `token` "
                 "still valid for 30 seconds comes back unchanged.");
    c.def_static("get_list", &get_list, "The add-ons of the current region that you can access (read-only).");
    c.types("get_session_token",
            {{"url", "str | None"}, {"key", "str | None"}, {"addon", "AddOn | None"}, {"token", "str | None"},
             {"return", "str"}});
    c.types("get_list", {{"return", "KvtList[AddOn]"}});
    c.finish();
}

void define_addons(nb::module_ &m) {
    kit::ClassBuilder c(m, "addons");
    c.attr("__doc__", nb::str("Helper methods for Korvanta AI Add-ons."));
    nb::object helper = g_names(KIT_NAME("AddOnHelper"));
    c.static_method("get_session_token", helper.attr("get_session_token"));
    c.static_method("get_list", helper.attr("get_list"));
    c.facade_use_methods();
    c.finish();
}

}  // namespace

}  // namespace kvt::extras_kit

KIT_MODULE(extras_kit, m) {
    m.doc() = "Add-ons of a region: the `addons` facade.";
    using namespace kvt::extras_kit;
    g_names.bind(m);
    kit::from_import(m, "korvantacore.site_control", {"regions"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.cluster_types", {"AddOn"});
    kit::from_import(m, "korvantacore.toolbox", {"KvtList"});
    define_helper(m);  // AddOnHelper
    define_addons(m);  // addons
}
