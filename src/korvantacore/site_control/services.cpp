// Region services: model and app registries and deployments, workflow
// deployment, session tokens of model and app APIs, add-ons, connections and
// secrets. Each group is added to Region in its place of the class.
#include "korvantacore/site_control/site_control.h"

namespace kvt::site_control {

// The number given to pending_operation counts the named parameters, self included: deploy_model
// has self plus four, hence 5. Change it together with the annotations. A property getter receives
// self alone, hence 1. An annotation with .none() lets the caller pass None, but without a default
// the argument must still be given.
void add_registry_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def_prop_ro("model_prefix_list", pending_operation<1>("Region.model_prefix_list"));
    c.def_prop_ro("model_list", pending_operation<1>("Region.model_list"));
    c.def_prop_ro("app_list", pending_operation<1>("Region.app_list"));
    c.def_prop_ro("app_prefix_list", pending_operation<1>("Region.app_prefix_list"));
    c.def("reload_model_prefix_list", pending_operation<1>("Region.reload_model_prefix_list"), "self"_a);
    c.def("reload_model_list", pending_operation<1>("Region.reload_model_list"), "self"_a);
    c.def("reload_app_list", pending_operation<1>("Region.reload_app_list"), "self"_a);
    c.def("reload_app_prefix_list", pending_operation<1>("Region.reload_app_prefix_list"), "self"_a);
    c.def_prop_ro("model_deployment_list", pending_operation<1>("Region.model_deployment_list"));
    c.def_prop_ro("app_deployment_setting_list", pending_operation<1>("Region.app_deployment_setting_list"));
    c.def("reload_model_deployment_list", pending_operation<1>("Region.reload_model_deployment_list"), "self"_a);
    c.def("reload_app_deployment_setting_list", pending_operation<1>("Region.reload_app_deployment_setting_list"),
          "self"_a);
    c.def("deploy_model", pending_operation<5>("Region.deploy_model"), "self"_a, "deployment_key"_a.none(),
          "prefix"_a.none(), "model_name"_a.none(), "model_dir"_a.none() = none);
    // Twelve is self plus eleven arguments. The first three after self must be given; the rest
    // arrive as None when left out.
    c.def("deploy_app", pending_operation<12>("Region.deploy_app"), "self"_a, "deployment_setting_key"_a.none(),
          "prefix"_a.none(), "app_name"_a.none(), "app_dir"_a.none() = none, "visible_name"_a.none() = none,
          "description"_a.none() = none, "startup_script"_a.none() = none, "env_variables"_a.none() = none,
          "personal_secrets"_a.none() = none, "shared_secrets"_a.none() = none, "icon"_a.none() = none);
    // No argument is required at this level, so a call that names no app by app_id, prefix or
    // app_name still reaches the operation.
    c.def("delete_app", pending_operation<4>("Region.delete_app"), "self"_a, "app_id"_a.none() = none,
          "prefix"_a.none() = none, "app_name"_a.none() = none);
    // Here version is the first positional argument, ahead of app_id, so positional arguments do
    // not line up with those of delete_app.
    c.def("delete_app_version", pending_operation<5>("Region.delete_app_version"), "self"_a, "version"_a.none(),
          "app_id"_a.none() = none, "prefix"_a.none() = none, "app_name"_a.none() = none);
    c.def("prepare_app_db", pending_operation<4>("Region.prepare_app_db"), "self"_a, "prefix"_a.none(),
          "app_name"_a.none(), "deployment_setting_key"_a.none() = none);
    // Unlike prepare_app_db, deployment_setting_key has no default here: the caller must pass it,
    // even if the value is None.
    c.def("remove_app_db", pending_operation<4>("Region.remove_app_db"), "self"_a, "prefix"_a.none(),
          "app_name"_a.none(), "deployment_setting_key"_a.none());
    // The two true flags go with the trailing args and kwargs, which the 5 does not count.
    // Positional arguments fill service_key, dag_key, files_path and max_files_to_upload first; a
    // fifth one lands in args.
    c.def("deploy_workflow", pending_operation<5, true, true>("Region.deploy_workflow"), "self"_a,
          "service_key"_a.none(), "dag_key"_a.none(), "files_path"_a.none() = none,
          "max_files_to_upload"_a.none() = 250, "args"_a, "kwargs"_a);
}

void add_session_token_and_addon_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    // api_url must be given here, while get_app_api_session_token gives it a default of None and
    // puts app_id second. The second positional argument is therefore for_upload in this method
    // and app_id in that one.
    c.def("get_model_api_session_token", pending_operation<5>("Region.get_model_api_session_token"), "self"_a,
          "api_url"_a.none(), "for_upload"_a.none() = false, "token"_a.none() = none, "retry"_a.none() = 3);
    c.def("get_app_api_session_token", pending_operation<6>("Region.get_app_api_session_token"), "self"_a,
          "api_url"_a.none() = none, "app_id"_a.none() = none, "for_upload"_a.none() = false, "token"_a.none() = none,
          "retry"_a.none() = 3);
    c.def_prop_ro("addon_list", pending_operation<1>("Region.addon_list"));
    c.def("reload_addon_list", pending_operation<1>("Region.reload_addon_list"), "self"_a);
    c.def("get_addon", pending_operation<2>("Region.get_addon"), "self"_a, "key"_a.none());
    c.def("open_addon", pending_operation<2>("Region.open_addon"), "self"_a, "key"_a.none());
    // A call may leave out url, key and addon alike; the binding does not ask for one of them, so
    // the operation receives three None values in that case.
    c.def("get_addon_session_token", pending_operation<5>("Region.get_addon_session_token"), "self"_a,
          "url"_a.none() = none, "key"_a.none() = none, "addon"_a.none() = none, "token"_a.none() = none);
}

void add_connection_lookup_ops(kit::ClassBuilder &c) {
    c.def("get_connection", pending_operation<2>("Region.get_connection"), "self"_a, "uuid_or_name"_a.none());
}

void add_connection_and_secret_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    // Python mangles a private name such as __conn_list_sort_key inside class Region, but a name
    // registered from C++ is taken as written. The mangled form is therefore spelled out, while
    // the operation label keeps the plain one. The method is static, so the 1 counts conn, not
    // self.
    c.def_static("_Region__conn_list_sort_key", pending_operation<1>("Region.__conn_list_sort_key"), "conn"_a.none());
    c.def_prop_ro("connection_list", pending_operation<1>("Region.connection_list"));
    c.def("reload_connection_list", pending_operation<1>("Region.reload_connection_list"), "self"_a);
    c.def("create_connection", pending_operation<5>("Region.create_connection"), "self"_a, "name"_a.none(),
          "conn_conf"_a.none(), "tree_path"_a.none() = none, "can_write"_a.none() = true);
    // conn_uuid comes before name, which shifts the other arguments by one against
    // create_connection. An omitted can_write is passed as true and an omitted tree_path as None,
    // so the operation receives these defaults, not the connection's current values.
    c.def("update_connection", pending_operation<6>("Region.update_connection"), "self"_a, "conn_uuid"_a.none(),
          "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = none, "can_write"_a.none() = true);
    c.def("create_or_update_secret", pending_operation<3>("Region.create_or_update_secret"), "self"_a, "name"_a.none(),
          "key"_a.none());
    // shared defaults to None and not to false, so the operation can tell an omitted choice from
    // an explicit one.
    c.def("get_secret", pending_operation<3>("Region.get_secret"), "self"_a, "name"_a.none(), "shared"_a.none() = none);
    c.def("delete_secret", pending_operation<2>("Region.delete_secret"), "self"_a, "name"_a.none());
}

void add_model_deployment_ops(kit::ClassBuilder &c) {
    c.def("recreate_model_deployment", pending_operation<2>("Region.recreate_model_deployment"), "self"_a,
          "model_deployment_key"_a.none());
}

}  // namespace kvt::site_control
