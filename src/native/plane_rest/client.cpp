// K8sConsoleClient: the constructor, the two address rules, the Bearer
// header, and the class with its operations in their order (the operations
// themselves live in the unit of their area).
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

void client_init(nb::handle self, nb::handle region) {
    logger_of(self).attr("debug")(KIT_NAME("Creating Control Plane (console) client."));
    int is_region = PyObject_IsInstance(region.ptr(), PR_GLOBAL("K8sRegion").ptr());
    if (is_region < 0) throw nb::python_error();
    kit::check(is_region != 0);
    nb::setattr(self, KIT_NAME("region"), region);
    nb::object config = nb::getattr(region, KIT_NAME("k8s_config"));
    nb::setattr(self, KIT_NAME("k8s_token_manager"),
                PR_GLOBAL("K8sTokenManager")("host_url"_a = nb::getattr(config, KIT_NAME("host_url")),
                                             "refresh_token"_a = nb::getattr(config, KIT_NAME("refresh_token")),
                                             "email"_a = nb::getattr(config, KIT_NAME("email")),
                                             "password"_a = nb::getattr(config, KIT_NAME("password_in_plain_text")),
                                             "access_token"_a = nb::getattr(config, KIT_NAME("access_token"))));
    nb::setattr(self, KIT_NAME("response_converter"), PR_GLOBAL("K8sResponseConverter")());
}

nb::object host_url(nb::handle self) {
    return nb::str(
        nb::getattr(nb::getattr(nb::getattr(self, KIT_NAME("region")), KIT_NAME("k8s_config")), KIT_NAME("host_url")));
}

nb::object get_auth_header(nb::handle self) {
    try {
        nb::object token = nb::getattr(self, KIT_NAME("k8s_token_manager")).attr("get_access_token")();
        kit::check(has_value(token), KIT_NAME("No access token obtained"));
        nb::dict header;
        header[KIT_NAME("Authorization")] = nb::str("Bearer ") + nb::str(token);
        return header;
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        log_with_trace(logger_of(self), "error", KIT_NAME("Could not get access token"), exc);
        throw;
    }
}

nb::object get_full_url(nb::handle self, nb::handle url_part) {
    kit::require_str(url_part, "url_part");
    nb::object part = nb::borrow(url_part);
    if (kit::truthy(part.attr("startswith")("/"))) {
        PyObject *rest = PySequence_GetSlice(part.ptr(), 1, PY_SSIZE_T_MAX);
        if (!rest) throw nb::python_error();
        part = nb::steal(rest);
    }
    if (!kit::truthy(part.attr("endswith")("/"))) part = part + nb::str("/");
    return host_url(self) + nb::str("/") + part;
}

nb::object get_console_api_url(nb::handle self, nb::handle api_name) {
    kit::require_str(api_name, "api_name");
    return host_url(self) + nb::str("/console/api/") + api_name;
}

}  // namespace

void define_console_client(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sConsoleClient");
    c.doc("The HTTPS client of a region's console REST API.");
    c.attr("logger", PR_GLOBAL("get_logger")(PR_GLOBAL("Log").attr("CORE")));
    c.attr("QUICK_APIS_TIMEOUT", nb::int_(5));
    c.attr("NORMAL_APIS_TIMEOUT", nb::int_(10));
    c.attr("SLOW_APIS_TIMEOUT", nb::int_(300));

    c.def("__init__", &client_init, "self"_a, "region"_a.none());
    c.def("_get_auth_header", &get_auth_header, "self"_a);
    c.def("get_full_url", &get_full_url, "self"_a, "url_part"_a.none());
    c.def("_get_console_api_url", &get_console_api_url, "self"_a, "api_name"_a.none());
    c.def("get_fleet_nodes", &get_fleet_nodes, "self"_a, "service_type"_a.none() = nb::none());
    c.def("launch_node", &launch_node, "self"_a, "instance_type_def"_a.none(), "instance_config"_a.none(),
          "auto_shut_down_minutes"_a.none() = nb::none(), "service_type"_a.none() = "cloud_worker",
          "network_protocol"_a.none() = nb::none(), "additional_params"_a.none() = nb::none());
    c.def("terminate_node", &terminate_node, "self"_a, "instance_id"_a.none(), "stop_reason"_a.none() = nb::none(),
          "args"_a, "kwargs"_a);
    c.def("get_cluster_definition", &get_cluster_definition, "self"_a);
    c.def("change_password", &change_password, "self"_a, "old_password"_a.none(), "new_password"_a.none());
    c.def("get_groups", &get_groups, "self"_a);
    c.def("reset_password", &reset_password, "self"_a, "email"_a.none(), "temp_code"_a.none() = "",
          "new_password"_a.none() = nb::none());
    c.def("list_instance_types", &list_instance_types, "self"_a);
    c.def("list_instance_templates", &list_instance_templates, "self"_a);
    c.def("get_new_worker_counter", &get_new_worker_counter, "self"_a);
    c.def("get_workspace_credentials", &get_workspace_credentials, "self"_a, "instance_id"_a.none());

    // The model and app registries, connections, secrets, add-ons and assistants.
    auto none = nb::none();
    c.def("recreate_model_deployment", &recreate_model_deployment, "self"_a, "model_deployment_key"_a.none(),
          "Asks the console to re-create a model deployment; raises SystemError when it cannot.");
    c.def("create_connection", &create_connection, "self"_a, "name"_a.none(),
          "conn_conf"_a.none(), "tree_path"_a.none() = none, "can_write"_a.none() = true);
    c.def("update_connection", &update_connection, "self"_a,
          "conn_uuid"_a.none(), "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = none,
          "can_write"_a.none() = true);
    c.def("get_connections", &get_connections, "self"_a);
    c.def("get_connection_by_uuid", &get_connection_by_uuid, "self"_a,
          "conn_uuid"_a.none());
    c.def("delete_connection", &delete_connection, "self"_a,
          "conn_uuid"_a.none());
    c.def("create_or_update_secret", &create_or_update_secret, "self"_a,
          "name"_a.none(), "key"_a.none());
    c.def("get_secret", &get_secret, "self"_a, "name"_a.none(),
          "shared"_a.none() = none);
    c.def("delete_secret", &delete_secret, "self"_a, "name"_a.none());
    c.def("get_ai_assistants", &get_ai_assistants, "self"_a,
          "include_custom_tokens"_a.none() = true);
    c.def("get_ai_assistant_config", &get_ai_assistant_config, "self"_a,
          "key"_a.none());
    define_hosting_operations(c);  // the model and app registries
    c.def("get_workflow_service_by_key", &get_workflow_service_by_key, "self"_a,
          "service_key"_a.none());
    c.def("get_experiment_service", &get_experiment_service, "self"_a,
          "service_key"_a.none() = none, "service_name"_a.none() = none);
    c.def("get_workflow_services", &get_workflow_services, "self"_a);
    c.def("get_experiment_services", &get_experiment_services, "self"_a);
    c.def("get_observability_services", &get_observability_services, "self"_a);
    c.def("get_external_services", &get_external_services, "self"_a);
    c.def("get_external_service_token", &get_external_service_token, "self"_a,
          "service_key"_a.none());
    c.def("get_external_service_deployment_meta",
          &get_external_service_deployment_meta, "self"_a,
          "service_key"_a.none());

    c.def("push_files_to_git", &push_files_to_git, "self"_a, "git_key"_a.none(), "push_folder_name"_a.none(),
          "file_paths"_a.none());
    c.def("get_console_browser_session_cookies", &get_console_browser_session_cookies, "self"_a);
    describe_services(c);
    c.doc("get_full_url", "Joins the region's console address and an API path into a full URL.");
    c.doc("get_fleet_nodes", "Lists the region's worker and workspace nodes, optionally of one service type.\nReturns the node records and an OPResult.");
    c.doc("launch_node", "Asks the console to start a new worker node of the given type and configuration.\nReturns the new node and an OPResult.");
    c.doc("terminate_node", "Asks the console to stop the node with the given instance id.\nReturns an OPResult.");
    c.doc("get_cluster_definition", "Fetches the region's cluster definition from the console.\nReturns the definition (None on failure) and an OPResult.");
    c.doc("change_password", "Changes the signed-in user's password from old_password to new_password.\nReturns an OPResult.");
    c.doc("get_groups", "Lists the groups of the signed-in user.\nReturns the list of groups; raises ConnectionError when the console refuses.");
    c.doc("reset_password", "Starts or completes a password reset for the given e-mail address:\nwithout a temporary code a code is sent, with one the new password is set.\nReturns an OPResult.");
    c.doc("list_instance_types", "Lists the worker types (sizes) that the region offers.\nReturns the instance type definitions and an OPResult.");
    c.doc("list_instance_templates", "Lists the worker templates (images) that the region offers.\nReturns the instance templates and an OPResult.");
    c.doc("get_new_worker_counter", "Asks the console for the next worker number of the user.\nReturns the number, or a random number when the console gives none.");
    c.doc("get_workspace_credentials", "Fetches the sign-in credentials of the workspace with the given instance id.\nReturns (username, password); raises SystemError when they cannot be had.");
    c.doc("push_files_to_git", "Sends local files to the git repository registered under git_key,\ninto the folder push_folder_name. Returns an OPResult.");
    c.doc("get_console_browser_session_cookies", "Signs in to the console in a browser-like session and returns its cookies,\nor None when the sign-in fails.");
    c.types("__init__", {{"region", "K8sRegion"}});
    c.types("_get_auth_header", {{"return", "dict"}});
    c.types("get_full_url", {{"url_part", "str"}, {"return", "str"}});
    c.types("_get_console_api_url", {{"api_name", "str"}, {"return", "str"}});
    c.types("get_fleet_nodes", {{"service_type", "str | None"}, {"return", "tuple[list[K8sCloudNode] | None, OPResult]"}});
    c.types("launch_node", {{"instance_type_def", "CloudInstanceTypeDef"},
                            {"instance_config", "CloudInstanceConfig"},
                            {"auto_shut_down_minutes", "int | None"},
                            {"service_type", "str"},
                            {"network_protocol", "str | None"},
                            {"additional_params", "AdditionalParams | None"},
                            {"return", "tuple[K8sCloudNode | None, OPResult]"}});
    c.types("terminate_node", {{"instance_id", "str"}, {"stop_reason", "str | None"}, {"return", "OPResult"}});
    c.types("get_cluster_definition", {{"return", "tuple[Optional[K8sClusterDefinition], OPResult]"}});
    c.types("change_password", {{"old_password", "str"}, {"new_password", "str"}, {"return", "OPResult"}});
    c.types("get_groups", {{"return", "list[str]"}});
    c.types("reset_password",
            {{"email", "str"}, {"temp_code", "str | None"}, {"new_password", "str | None"}, {"return", "OPResult"}});
    c.types("list_instance_types", {{"return", "tuple[list[CloudInstanceTypeDef], OPResult]"}});
    c.types("list_instance_templates", {{"return", "tuple[list[InstanceTemplate], OPResult]"}});
    c.types("get_new_worker_counter", {{"return", "int"}});
    c.types("get_workspace_credentials", {{"instance_id", "str"}, {"return", "tuple[str, str]"}});
    c.types("recreate_model_deployment", {{"model_deployment_key", "str"}, {"return", "None"}});
    c.types("create_connection", {{"name", "str"},
                                  {"conn_conf", "ConnConf"},
                                  {"tree_path", "str | None"},
                                  {"can_write", "bool"},
                                  {"return", "tuple[str | None, OPResult]"}});
    c.types("update_connection", {{"conn_uuid", "str"},
                                  {"name", "str"},
                                  {"conn_conf", "ConnConf"},
                                  {"tree_path", "str | None"},
                                  {"can_write", "bool"},
                                  {"return", "OPResult"}});
    c.types("get_connections", {{"return", "tuple[list[DefinedConnection], OPResult]"}});
    c.types("get_connection_by_uuid", {{"conn_uuid", "str"}, {"return", "tuple[DefinedConnection | None, OPResult]"}});
    c.types("delete_connection", {{"conn_uuid", "str"}, {"return", "OPResult"}});
    c.types("create_or_update_secret", {{"name", "str"}, {"key", "str"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("get_secret", {{"name", "str"}, {"shared", "bool | None"}, {"return", "tuple[str | None, int, OPResult]"}});
    c.types("delete_secret", {{"name", "str"}, {"return", "OPResult"}});
    c.types("get_ai_assistants", {{"include_custom_tokens", "bool"}, {"return", "tuple[list[dict] | None, OPResult]"}});
    c.types("get_ai_assistant_config", {{"key", "str"}, {"return", "tuple[dict | None, OPResult]"}});
    c.types("get_workflow_service_by_key",
            {{"service_key", "str"}, {"return", "tuple[Optional[WorkflowService], OPResult]"}});
    c.types("get_experiment_service", {{"service_key", "str | None"},
                                       {"service_name", "str | None"},
                                       {"return", "tuple[Optional[ExperimentService], OPResult]"}});
    c.types("get_workflow_services", {{"return", "tuple[list[WorkflowService], OPResult]"}});
    c.types("get_experiment_services", {{"return", "tuple[list[ExperimentService], OPResult]"}});
    c.types("get_observability_services", {{"return", "tuple[list[ObservabilityService], OPResult]"}});
    c.types("get_external_services", {{"return", "tuple[list[ExternalService], OPResult]"}});
    c.types("get_external_service_token", {{"service_key", "str"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("get_external_service_deployment_meta", {{"service_key", "str"}, {"return", "tuple[dict | None, OPResult]"}});
    c.types("push_files_to_git",
            {{"git_key", "str"}, {"push_folder_name", "str"}, {"file_paths", "list[str]"}, {"return", "OPResult"}});
    c.types("get_console_browser_session_cookies", {{"return", "dict | None"}});
    // The model and app registry.
    c.types("get_model_prefix", {{"prefix", "str | None"}, {"prefix_key", "str | None"}, {"return", "ModelPrefix | None"}});
    c.types("get_app_prefix", {{"prefix", "str | None"}, {"prefix_key", "str | None"}, {"return", "AppPrefix | None"}});
    c.types("get_model_prefixes", {{"with_write_access", "bool"},
                                   {"prefix", "str | None"},
                                   {"prefix_key", "str | None"},
                                   {"return", "tuple[list[ModelPrefix], OPResult]"}});
    c.types("get_app_prefixes", {{"with_write_access", "bool"},
                                 {"prefix", "str | None"},
                                 {"prefix_key", "str | None"},
                                 {"return", "tuple[list[AppPrefix], OPResult]"}});
    c.types("get_models", {{"prefix_key", "str | None"},
                           {"prefix", "str | None"},
                           {"model_name", "str | None"},
                           {"return", "tuple[list[ModelMeta], OPResult]"}});
    c.types("get_apps", {{"prefix_key", "str | None"},
                         {"prefix", "str | None"},
                         {"app_name", "str | None"},
                         {"return", "tuple[list[AppMeta], OPResult]"}});
    c.types("get_model_by_prefix_and_name",
            {{"prefix", "str"}, {"model_name", "str"}, {"return", "tuple[Optional[ModelMeta], OPResult]"}});
    c.types("get_app_by_prefix_and_name",
            {{"prefix", "str"}, {"app_name", "str"}, {"return", "tuple[AppMeta | None, OPResult]"}});
    c.types("get_model_by_id", {{"model_id", "int"}, {"return", "tuple[Optional[ModelMeta], OPResult]"}});
    c.types("create_model", {{"name", "str"}, {"prefix_key", "str"}, {"return", "tuple[int | None, OPResult]"}});
    c.types("get_or_create_app", {{"name", "str"},
                                  {"prefix_key", "str"},
                                  {"deployment_setting_key", "str"},
                                  {"visible_name", "str | None"},
                                  {"description", "str | None"},
                                  {"startup_script", "str | None"},
                                  {"env_variables", "dict | None"},
                                  {"personal_secrets", "list[str] | None"},
                                  {"shared_secrets", "list[str] | None"},
                                  {"icon", "str | None"},
                                  {"return", "tuple[int | None, OPResult]"}});
    c.types("delete_app", {{"app_id", "int"}, {"return", "str"}});
    c.types("create_model_meta_version", {{"model_id", "int"},
                                          {"deployment_key", "str"},
                                          {"version", "str | None"},
                                          {"return", "tuple[ModelMetaVersion | None, OPResult]"}});
    c.types("create_app_meta_version", {{"app_id", "int"},
                                        {"deployment_setting_key", "str"},
                                        {"version", "str | None"},
                                        {"return", "tuple[AppMetaVersion | None, OPResult]"}});
    c.types("publish_model_meta_version", {{"model_meta_version_id", "int"}, {"return", "OPResult"}});
    c.types("publish_app_meta_version", {{"app_meta_version_id", "int"}, {"return", "OPResult"}});
    c.types("delete_app_version", {{"app_id", "int"}, {"version", "int | str"}, {"app_version_id", "int"}, {"return", "str"}});
    c.types("get_model_deployments", {{"return", "tuple[list[ModelDeployment], OPResult]"}});
    c.types("get_app_deployment_settings", {{"return", "tuple[list[AppDeploymentSetting], OPResult]"}});
    c.types("get_model_token", {{"model_id", "int"}, {"upload", "bool"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("get_app_token", {{"app_id", "int"}, {"upload", "bool"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("prepare_app_db", {{"app_id", "int"}, {"deployment_setting_key", "str"}, {"return", "tuple[str, str]"}});
    c.types("remove_app_db",
            {{"prefix_key", "str"}, {"app_name", "str"}, {"deployment_setting_key", "str"}, {"return", "None"}});
    c.finish();
}

}  // namespace kvt::plane_rest
