#include "native/applet_kit/applet_kit.h"

namespace kvt::applet_kit {

kit::Globals global;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "sys"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "typing", {"TYPE_CHECKING", "Callable", "Optional", "Any"});
    kit::from_import(m, "korvantacore.wire_base", {"APISpec"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.site_control", {"Region", "regions"});
    kit::from_import(m, "korvantacore.toolbox", {"LocalProcessHelper", "VirtualEnvHelper", "KvtList"});
    kit::from_import(m, "korvantacore.cluster_types", {"AppMeta", "AppDeploymentSetting", "AppPrefix"});
}

const char *const APPS_DOC =
    "High-level interface for the lifecycle of Streamlit-based apps on Korvanta AI.\n\n"
    "Deploy an app (its UI code, API code and configuration) to the current region, where it is\n"
    "reached at a stable address; obtain short-lived session tokens for an app's API; test an app\n"
    "locally inside a worker before deploying it; call an app's API functions directly for\n"
    "debugging; and manage several versions of an app under a prefix and a name.\n\n"
    "Example:\n"
    "    ui_url, api_url = apps.deploy(deployment_setting_key=\"small\", prefix=\"sales\",\n"
    "                                  app_name=\"forecast\", visible_name=\"Sales forecast\",\n"
    "                                  description=\"Weekly sales forecast\", icon=\"fa:rocket\")\n"
    "    token = apps.get_session_token(api_url=api_url)\n"
    "    apps.test_app(app_dir=\"/home/me/forecast\")\n"
    "    apps.delete_version(version=1, prefix=\"sales\", app_name=\"forecast\")\n";

void define_facade(nb::module_ &m) {
    nb::object api = m.attr("ApiModuleHelper"), dep = m.attr("AppDeploymentHelper"), st = m.attr("StHelper");
    kit::ClassBuilder b(m, "apps");
    b.attr("__doc__", nb::str(APPS_DOC));
    struct Bind {
        nb::handle cls;
        const char *name;
    };
    const Bind binds[] = {
        {api, "api"},
        {dep, "deploy"}, {dep, "get_session_token"}, {dep, "test_app"}, {dep, "delete"},
        {dep, "delete_version"}, {dep, "get_list"}, {dep, "get_prefix_list"},
        {dep, "get_deployment_setting_list"}, {api, "test_api"}, {api, "analyze"},
        {dep, "prepare_db"}, {dep, "remove_db"},
        {st, "secure_page"}, {st, "get_user_id"}, {st, "get_username"}, {st, "get_user_email"},
        {st, "get_user_groups"}, {st, "user_is_admin"}, {st, "get_app_id"}, {st, "get_app_prefix"},
        {st, "get_app_name"}, {st, "get_app_version"}, {st, "development_mode"}, {st, "set_cookie"},
        {st, "get_cookie"}, {st, "delete_cookie"},
    };
    // The very function objects: static methods of the service classes.
    for (const Bind &x : binds) b.static_method(x.name, nb::getattr(x.cls, x.name));
    b.facade();
    b.finish();
}

}  // namespace

}  // namespace kvt::applet_kit

KIT_MODULE(applet_kit, m) {
    m.doc() = "Apps: the `apps` facade, page security for UI apps, discovery and analysis of API endpoint "
              "modules, deployment and local test runs.";
    using namespace kvt::applet_kit;
    global.bind(m);
    define_imports(m);
    define_session(m);     // KvtStSession
    define_st_helper(m);   // StHelper
    define_func_meta(m);   // ApiFuncMeta
    nb::setattr(m, "apps_logger", m.attr("get_logger")(m.attr("Log").attr("APPS")));
    define_api_helper(m);  // ApiModuleHelper
    define_deployment(m);  // AppDeploymentHelper
    define_facade(m);      // apps
}
