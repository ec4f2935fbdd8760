// The region's six cached registry lists (model prefixes, models, model
// deployments, app prefixes, apps, app deployment settings): one table row
// each, read through the age rule and reloaded from the console. A reload is
// stamped before it asks, so a failing or unreachable console is asked at
// most once per age window; a failure keeps the previous list.
#include <array>

#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

struct RegistryList {
    const char *property;
    const char *list_field;
    const char *stamp;
    const char *reload;
    const char *age_constant;
    const char *console_call;
    const char *reloading;     // debug line at the start of a reload
    const char *error_prefix;  // followed by the result's msgs
};

const RegistryList kLists[kRegistryLists] = {
    {"model_prefix_list", "_Region__model_prefix_list", "_Region__model_prefix_list_last_loaded",
     "reload_model_prefix_list", "SDK_RELOAD_MODEL_PREFIXES_SEC", "get_model_prefixes", "Reloading model prefixes...",
     "Could not load model prefixes: "},
    {"model_list", "_Region__model_list", "_Region__model_list_last_loaded", "reload_model_list",
     "SDK_RELOAD_MODEL_LIST_SEC", "get_models", "Refreshing models.", "Could not load models: "},
    {"model_deployment_list", "_Region__model_deployment_list", "_Region__model_deployment_list_last_loaded",
     "reload_model_deployment_list", "SDK_RELOAD_MODEL_DEPLOYMENTS_SEC", "get_model_deployments",
     "Reloading model deployments...", "Could not load model deployment list: "},
    {"app_prefix_list", "_Region__app_prefix_list", "_Region__app_prefix_list_last_loaded", "reload_app_prefix_list",
     "SDK_RELOAD_APP_PREFIXES_SEC", "get_app_prefixes", "Refreshing app prefixes.", "Could not load app prefixes: "},
    {"app_list", "_Region__app_list", "_Region__app_list_last_loaded", "reload_app_list", "SDK_RELOAD_APP_LIST_SEC",
     "get_apps", "Refreshing apps.", "Could not load apps: "},
    {"app_deployment_setting_list", "_Region__app_deployment_setting_list",
     "_Region__app_deployment_setting_list_last_loaded", "reload_app_deployment_setting_list",
     "SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC", "get_app_deployment_settings", "Reloading app deployment settings...",
     "Could not load app deployment setting list: "},
};

// The row's attribute names, interned once: reads are frequent.
struct RowNames {
    nb::handle list_field, stamp, reload, age_constant, console_call;
};

const RowNames &names_of(int index) {
    static const auto table = [] {
        std::array<RowNames, kRegistryLists> t;
        for (int i = 0; i < kRegistryLists; ++i)
            t[i] = {kit::intern(kLists[i].list_field), kit::intern(kLists[i].stamp), kit::intern(kLists[i].reload),
                    kit::intern(kLists[i].age_constant), kit::intern(kLists[i].console_call)};
        return t;
    }();
    return table[index];
}

}  // namespace

const char *registry_list_name(int index) { return kLists[index].property; }

const char *registry_reload_name(int index) { return kLists[index].reload; }

nb::object registry_list(nb::handle self, int index) {
    const RowNames &n = names_of(index);
    reload_if_stale(self, n.stamp, n.age_constant, n.reload);
    return read_only_copy(nb::getattr(self, n.list_field));
}

void reload_registry_list(nb::handle self, int index) {
    const RegistryList &l = kLists[index];
    const RowNames &n = names_of(index);
    nb::object logger = region_logger();
    logger.attr("debug")(nb::str(l.reloading));
    nb::setattr(self, n.stamp, now());
    nb::tuple reply = kit::unpack(nb::getattr(console_of(self), n.console_call)(), 2);
    nb::handle result = reply[1];
    if (!succeeded(result)) {
        logger.attr("error")(nb::str(l.error_prefix) + kit::str(nb::getattr(result, KIT_NAME("msgs"))));
        return;
    }
    nb::object fresh = SC_GLOBAL("KvtList")();
    fresh.attr("extend")(reply[0]);
    nb::setattr(self, n.list_field, fresh);
}

nb::object recreate_model_deployment(nb::handle self, nb::handle model_deployment_key) {
    kit::require_str(model_deployment_key, "model_deployment_key");
    return console_of(self).attr("recreate_model_deployment")(model_deployment_key);
}

}  // namespace kvt::site_control
