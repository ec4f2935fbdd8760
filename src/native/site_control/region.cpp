// Region: construction, identity and text forms, the console client, tokens
// and account operations, and the class with all its operations in order (the
// worker and service operations live in the units of their areas).
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

const char *const kCsvHeader = "key,url,username,email,is_default";

// The cached lists, each with its load stamp "<list>_last_loaded".
const char *const kCachedLists[][2] = {
    {"_Region__addon_list", "_Region__addon_list_last_loaded"},
    {"_Region__worker_list", "_Region__worker_list_last_loaded"},
    {"_Region__model_prefix_list", "_Region__model_prefix_list_last_loaded"},
    {"_Region__model_deployment_list", "_Region__model_deployment_list_last_loaded"},
    {"_Region__model_list", "_Region__model_list_last_loaded"},
    {"_Region__app_prefix_list", "_Region__app_prefix_list_last_loaded"},
    {"_Region__app_deployment_setting_list", "_Region__app_deployment_setting_list_last_loaded"},
    {"_Region__app_list", "_Region__app_list_last_loaded"},
    {"_Region__connection_list", "_Region__connection_list_last_loaded"},
    {"_Region__worker_size_list", "_Region__worker_size_list_last_loaded"},
    {"_Region__worker_image_list", "_Region__worker_image_list_last_loaded"},
};

nb::object field(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

nb::object console_client_of(nb::handle self) { return field(self, KIT_NAME("_console_client")); }

nb::object token_manager_of(nb::handle self) { return field(console_client_of(self), KIT_NAME("k8s_token_manager")); }

// ---------------------------------------------------------------- construction

void region_init(nb::handle self, nb::handle url, nb::handle email, nb::handle username, nb::handle refresh_token,
                 nb::handle access_token) {
    kit::require_str(url, "url");
    kit::require_str(email, "email", true);
    kit::require_str(username, "username", true);
    kit::require_str(refresh_token, "refresh_token", true);
    kit::require_str(access_token, "access_token", true);
    nb::setattr(self, KIT_NAME("url"), url);
    nb::setattr(self, KIT_NAME("email"), email);
    nb::setattr(self, KIT_NAME("username"), username);
    nb::setattr(self, KIT_NAME("refresh_token"), refresh_token);
    nb::setattr(self, KIT_NAME("_access_token"), access_token);
    nb::setattr(self, KIT_NAME("_console_client"), nb::getattr(self, KIT_NAME("_create_console_client"))());
    nb::object list_type = SC_GLOBAL("KvtList");
    for (const auto &names : kCachedLists) {
        nb::setattr(self, names[0], list_type());
        nb::setattr(self, names[1], nb::none());
    }
}

// ---------------------------------------------------------------- identity and text forms

nb::object host_dns(nb::handle self) { return strip_scheme(field(self, KIT_NAME("url"))); }

nb::object key(nb::handle self) {
    return nb::str(field(self, KIT_NAME("username"))) + nb::str("@") + nb::str(host_dns(self));
}

bool is_default(nb::handle self) {
    return equal(SC_GLOBAL("base_settings_glbl").attr("k8s__default_region_key"), key(self));
}

nb::object get_csv_header(nb::handle) { return nb::str(kCsvHeader); }

// format(value, ""), as an f-string writes a value.
nb::object formatted(nb::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), KIT_NAME("").ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

nb::object csv_line(nb::handle self) {
    nb::list values;
    values.append(formatted(key(self)));
    values.append(formatted(field(self, KIT_NAME("url"))));
    values.append(formatted(field(self, KIT_NAME("username"))));
    values.append(formatted(field(self, KIT_NAME("email"))));
    values.append(formatted(nb::bool_(is_default(self))));
    nb::object line = nb::str(",").attr("join")(values);
    return line.attr("replace")(KIT_NAME("\n"), KIT_NAME(" ")).attr("replace")(KIT_NAME("\r"), KIT_NAME(" "));
}

nb::object region_repr(nb::handle self) {
    nb::object line = csv_line(self);
    nb::list names = nb::borrow<nb::list>(nb::getattr(self, KIT_NAME("get_csv_header"))().attr("split")(","));
    nb::list values = nb::borrow<nb::list>(line.attr("split")(","));
    if (nb::len(names) != nb::len(values)) {
        region_logger().attr("warning")(
            KIT_NAME("Could not show the region field by field: one of its values holds a comma."));
        return line;
    }
    nb::list lines;
    for (size_t i = 0; i < nb::len(names); ++i) lines.append(kit::str(names[i]) + nb::str(": ") + kit::str(values[i]));
    return nb::str("\n").attr("join")(lines);
}

bool region_eq(nb::handle self, nb::handle other) {
    int is_region = PyObject_IsInstance(other.ptr(), SC_GLOBAL("Region").ptr());
    if (is_region < 0) throw nb::python_error();
    if (!is_region) kit::raise(PyExc_AttributeError, "Not comparing to a region object");
    return equal(key(self), nb::getattr(other, KIT_NAME("key")));
}

void set_default(nb::handle self) {
    nb::object k = key(self);
    nb::setattr(SC_GLOBAL("base_settings_glbl"), "k8s__default_region_key", k);
    region_logger().attr("info")(nb::str("Changed default region to: ") + k);
}

// ---------------------------------------------------------------- console client

nb::object create_console_client(nb::handle self) {
    return SC_GLOBAL("K8sConsoleClientFactory")
        .attr("create")(
            "host_url"_a = field(self, KIT_NAME("url")), "refresh_token"_a = field(self, KIT_NAME("refresh_token")),
            "email"_a = field(self, KIT_NAME("email")), "access_token"_a = field(self, KIT_NAME("_access_token")));
}

nb::object get_k8s_region(nb::handle self) { return field(console_client_of(self), KIT_NAME("region")); }

// ---------------------------------------------------------------- tokens and account

nb::object get_access_token(nb::handle self, nb::handle token) {
    kit::require_str(token, "token", true);
    if (has_value(token)) {
        bool expired = true;
        try {
            expired = kit::truthy(SC_GLOBAL("JWTInfo")(token).attr("expired"));
        } catch (...) {
            ordinary_error_in_flight();
            region_logger().attr("error")(
                KIT_NAME("The given access token could not be parsed; a new one will be fetched."));
        }
        if (!expired) {
            region_logger().attr("debug")(KIT_NAME("Reusing the given access token: it is not expired."));
            return nb::borrow(token);
        }
    }
    return token_manager_of(self).attr("get_access_token")();
}

nb::object get_refresh_and_access_token(nb::handle self) {
    nb::object tokens = token_manager_of(self).attr("login_with_credentials")();
    return nb::make_tuple(field(tokens, KIT_NAME("refresh_token")), field(tokens, KIT_NAME("access_token")));
}

nb::object get_refresh_token(nb::handle self) {
    nb::object pair = nb::getattr(self, KIT_NAME("get_refresh_and_access_token"))();
    PyObject *first = PySequence_GetItem(pair.ptr(), 0);
    if (!first) throw nb::python_error();
    return nb::steal(first);
}

void change_password(nb::handle self, nb::handle old_password, nb::handle new_password) {
    kit::require_str(old_password, "old_password");
    kit::require_str(new_password, "new_password");
    nb::object reason = SC_GLOBAL("PasswordUtil").attr("is_complex_password")(new_password);
    if (has_value(reason)) kit::raise(PyExc_ValueError, reason);
    nb::object result = console_client_of(self).attr("change_password")("old_password"_a = old_password,
                                                                        "new_password"_a = new_password);
    if (!kit::truthy(result.attr("success"))) kit::raise(PyExc_SystemError, result.attr("msgs"));
    region_logger().attr("info")(KIT_NAME("Changed password"));
}

nb::object get_groups(nb::handle self) { return console_client_of(self).attr("get_groups")(); }

nb::object get_workspace_credentials(nb::handle self, nb::handle instance_id) {
    kit::require_str(instance_id, "instance_id");
    return console_client_of(self).attr("get_workspace_credentials")(instance_id);
}

nb::object get_ai_assistants(nb::handle self, nb::handle include_custom_tokens) {
    region_logger().attr("debug")(KIT_NAME("Getting AI Assistants list"));
    nb::object client = nb::getattr(self, KIT_NAME("console_client"));
    nb::object pair = client.attr("get_ai_assistants")(include_custom_tokens);
    nb::object assistants = nb::steal(PySequence_GetItem(pair.ptr(), 0));
    if (!assistants.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PySequence_GetItem(pair.ptr(), 1));
    if (!result.is_valid()) throw nb::python_error();
    if (!kit::truthy(result.attr("success")))
        kit::raise(PyExc_ConnectionError,
                   nb::str("Could not get AI Assistants list: ") + kit::str(result.attr("msgs")));
    kit::check(!assistants.is_none(), KIT_NAME("op_result.success is True but assistant_list is None"));
    return assistants;
}

// Declared types of the worker, deployment, token, connection and secret
// operations of Region.
void describe_region_operations(kit::ClassBuilder &c) {
    c.types("worker_size_list", {{"return", "KvtList[WorkerSize]"}});
    c.types("worker_image_list", {{"return", "KvtList[WorkerImage]"}});
    c.types("_Region__worker_image_list_sort_key", {{"worker_image", "WorkerImage"}, {"return", "int"}});
    c.types("get_worker", {{"worker_name_or_num", "str | int"}, {"return", "Worker | None"}});
    c.types("remove_worker_from_cache", {{"worker_name", "str"}, {"return", "None"}});
    c.types("terminate_worker", {{"worker_name_or_num", "str | int | None"}, {"all_workers", "bool"},
                                 {"instance_id", "str | None"}, {"stop_reason", "str"}, {"return", "bool"}});
    c.types("terminate_all_workers", {{"return", "bool"}});
    c.types("run_task", {{"file_name", "str | None"}, {"files_path", "str | None"}, {"upload_files", "bool"},
                         {"file_path_on_worker", "str | None"}, {"worker_config", "WorkerConfig | str | dict | None"},
                         {"terminate_on_completion", "bool"}, {"capture_task_output", "bool"},
                         {"python_venv_name", "str | None"}, {"max_files_to_upload", "int"},
                         {"return", "tuple[Worker | None, bool]"}});
    c.types("deploy_model", {{"deployment_key", "str"}, {"prefix", "str"}, {"model_name", "str"},
                             {"model_dir", "str | None"}, {"return", "tuple[str, str, str]"}});
    c.types("deploy_app", {{"deployment_setting_key", "str"}, {"prefix", "str"}, {"app_name", "str"},
                           {"app_dir", "str | None"}, {"visible_name", "str | None"}, {"description", "str | None"},
                           {"startup_script", "str | None"}, {"env_variables", "dict | None"},
                           {"personal_secrets", "list[str] | None"}, {"shared_secrets", "list[str] | None"},
                           {"icon", "str | None"}, {"return", "tuple[str, str]"}});
    c.types("delete_app", {{"app_id", "int | None"}, {"prefix", "str | None"}, {"app_name", "str | None"},
                           {"return", "None"}});
    c.types("delete_app_version", {{"version", "int | str"}, {"app_id", "int | None"}, {"prefix", "str | None"},
                                   {"app_name", "str | None"}, {"return", "None"}});
    c.types("prepare_app_db", {{"prefix", "str"}, {"app_name", "str"}, {"deployment_setting_key", "str | None"},
                               {"return", "tuple[str, str]"}});
    c.types("remove_app_db", {{"prefix", "str"}, {"app_name", "str"}, {"deployment_setting_key", "str"},
                              {"return", "None"}});
    c.types("deploy_workflow", {{"service_key", "str"}, {"dag_key", "str"}, {"files_path", "str | None"},
                                {"max_files_to_upload", "int"}});
    c.types("get_model_api_session_token", {{"api_url", "str"}, {"for_upload", "bool"}, {"token", "str | None"},
                                            {"retry", "int"}, {"return", "str | None"}});
    c.types("get_app_api_session_token", {{"api_url", "str | None"}, {"app_id", "int | None"}, {"for_upload", "bool"},
                                          {"token", "str | None"}, {"retry", "int"}, {"return", "str | None"}});
    c.types("get_addon_session_token", {{"url", "str | None"}, {"key", "str | None"}, {"addon", "AddOn | None"},
                                        {"token", "str | None"}, {"return", "str"}});
    c.types("get_addon", {{"key", "str"}});
    c.types("open_addon", {{"key", "str"}});
    c.types("connection_list", {{"return", "KvtList[Connection]"}});
    c.types("get_connection", {{"uuid_or_name", "str"}, {"return", "Connection | None"}});
    c.types("create_connection", {{"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "str | None"},
                                  {"return", "str"}});
    c.types("update_connection", {{"conn_uuid", "str"}, {"name", "str"}, {"conn_conf", "ConnConf"},
                                  {"tree_path", "str | None"}});
    c.types("get_secret", {{"name", "str"}, {"shared", "bool | None"}, {"return", "tuple[str, int]"}});
    c.types("create_or_update_secret", {{"name", "str"}, {"key", "str"}, {"return", "str"}});
    c.types("delete_secret", {{"name", "str"}});
    c.types("_Region__conn_list_sort_key", {{"conn", "Connection"}});
    c.types("_create_worker", {{"config", "dict"}, {"return", "Worker"}});
    c.types("_launch_new_k8s_node", {{"cloud_worker_config", "dict"}, {"return", "K8sCloudNode"}});
    c.types("_Region__shall_worker_wait_until_ready", {{"worker_config", "WorkerConfig"}, {"return", "bool"}});
    c.types("get_groups", {{"return", "list[str]"}});
    c.types("get_ai_assistants", {{"include_custom_tokens", "bool"}, {"return", "list[dict]"}});
}

// What help(), inspect and the stubs show of the members of Region that carry
// no help text of their own.
void describe_region(kit::ClassBuilder &c) {
    c.fields({{"url", "str"}, {"email", "str | None"}, {"username", "str | None"}, {"refresh_token", "str | None"}});
    c.types("__init__", {{"url", "str"}, {"email", "str | None"}, {"username", "str | None"},
                         {"refresh_token", "str | None"}, {"access_token", "str | None"}});
    c.types("get_csv_header", {{"return", "str"}});
    c.doc("get_csv_header", "The header line of the region's CSV form.");
    c.types("host_dns", {{"return", "str"}});
    c.doc("host_dns", "The region's address without its scheme.");
    c.types("key", {{"return", "str"}});
    c.doc("key", "The region's key: user name and host.");
    c.types("is_default", {{"return", "bool"}});
    c.doc("is_default", "Whether this is the saved default region.");
    c.types("console_client", {{"return", "K8sConsoleClient"}});
    c.doc("console_client", "The region's console client.");
    c.types("worker_list", {{"return", "KvtList[Worker]"}});
    c.doc("worker_list", "The region's workers, reloaded when the list is stale.");
    c.types("reload_worker_list", {{"service_type", "str | None"}});
    c.doc("reload_worker_list", "Reloads the worker list from the console.");
    c.types("get_default_worker_size", {{"return", "str"}});
    c.doc("get_default_worker_size", "The name of the default worker size.");
    c.types("get_default_worker_image", {{"service_type", "str"}, {"return", "str"}});
    c.doc("get_default_worker_image", "The address of the default worker image of a service type.");
    c.doc("create_worker", "Creates and launches a worker; waits until it is ready when asked (or when the\n"
                           "configuration says so).");
    c.types("create_workspace", {{"return", "Worker"}});
    c.doc("create_workspace", "Creates a workspace worker.");
    c.types("get_local_worker", {{"return", "Worker"}});
    c.doc("get_local_worker", "The worker this code runs on.");
    c.types("get_or_create_worker", {{"worker_config", "WorkerConfig | str | dict | None"}, {"service_type", "str"},
                                     {"return", "Worker"}});
    c.doc("get_or_create_worker", "A running worker that fits the configuration, else a new one.");
    c.doc("logout", "Removes the region from the saved region list and clears its refresh token.");
    c.doc("set_default", "Makes this region the saved default.");
    c.doc("run_task", "Runs a Python file as a task on a new worker (uploading its folder first); returns the\n"
                      "worker, or None, and whether the task succeeded.");
    c.types("get_access_token", {{"token", "str | None"}, {"return", "str"}});
    c.doc("get_access_token", "An access token of the region.");
    c.types("get_refresh_token", {{"return", "str"}});
    c.doc("get_refresh_token", "The region's refresh token.");
    c.types("get_refresh_and_access_token", {{"return", "tuple[str, str]"}});
    c.doc("get_refresh_and_access_token", "The region's refresh token and an access token.");
    c.types("get_workspace_credentials", {{"instance_id", "str"}, {"return", "tuple[str, str]"}});
    c.doc("get_workspace_credentials", "The credentials of a workspace worker.");
    c.types("change_password", {{"old_password", "str"}, {"new_password", "str"}});
    c.doc("change_password", "Changes the user's password in this region.");
    describe_region_operations(c);
}

}  // namespace

void define_region(nb::module_ &m) {
    kit::ClassBuilder c(m, "Region");
    c.doc("One region of the platform: identity, tokens, console client, workers and deployments.");
    c.attr("logger", SC_GLOBAL("get_logger")(SC_GLOBAL("Log").attr("REGION")));

    auto none = nb::none();
    c.def("__init__", &region_init, "self"_a, "url"_a.none(), "email"_a.none() = none, "username"_a.none() = none,
          "refresh_token"_a.none() = none, "access_token"_a.none() = none);
    c.def("get_csv_header", &get_csv_header, "self"_a);
    c.def("__str__", &csv_line, "self"_a);
    c.def("__repr__", &region_repr, "self"_a);
    c.def("__eq__", &region_eq, "self"_a, "other"_a.none());
    c.def_prop_ro("host_dns", &host_dns);
    c.def_prop_ro("key", &key);
    c.def_prop_ro("is_default", &is_default);
    c.def("_create_console_client", &create_console_client, "self"_a);
    c.def("_get_k8s_region", &get_k8s_region, "self"_a);
    c.def_prop_ro("console_client", &console_client_of);
    add_worker_creation_ops(c);
    add_registry_ops(c);
    c.def("logout", &region_logout, "self"_a);
    c.def("set_default", &set_default, "self"_a);
    add_task_ops(c);
    add_session_token_and_addon_ops(c);
    add_worker_lookup_ops(c);
    add_connection_lookup_ops(c);
    add_worker_termination_ops(c);
    c.def("get_groups", &get_groups, "self"_a);
    add_terminate_all_ops(c);
    add_connection_and_secret_ops(c);
    add_worker_catalogue_ops(c);
    c.def("get_access_token", &get_access_token, "self"_a, "token"_a.none() = none);
    c.def("get_refresh_token", &get_refresh_token, "self"_a);
    c.def("get_refresh_and_access_token", &get_refresh_and_access_token, "self"_a);
    c.def("get_workspace_credentials", &get_workspace_credentials, "self"_a, "instance_id"_a.none());
    add_model_deployment_ops(c);
    c.def("change_password", &change_password, "self"_a, "old_password"_a.none(), "new_password"_a.none());
    c.def("get_ai_assistants", &get_ai_assistants, "self"_a, "include_custom_tokens"_a.none() = true);
    describe_region(c);
    c.doc("get_worker", "Finds one of the region's workers whose name ends with the given name or\nnumber (case does not matter). Returns the Worker, or None when none matches.");
    c.doc("remove_worker_from_cache", "Drops the worker of that name from the cached worker list.");
    c.doc("terminate_worker", "Stops a worker given by name or number, or by instance_id, or every worker\nwhen all_workers is true. Returns True when the termination succeeded.\nRaises ValueError when neither a worker nor an instance id is given.");
    c.doc("get_groups", "Lists the groups of the signed-in user.\nRaises ConnectionError when the console refuses.");
    c.doc("terminate_all_workers", "Stops every worker of the user in this region.\nReturns True when all were stopped, False when none was found or one remains.");
    c.doc("worker_size_list", "The worker sizes that this region offers, as a read-only list; reloaded from\nthe console when the list is stale.");
    c.doc("reload_worker_size_list", "Forces a reload of the worker size list from the region.");
    c.doc("worker_image_list", "The worker images that this region offers, as a read-only list; reloaded from\nthe console when the list is stale.");
    c.doc("reload_worker_image_list", "Forces a reload of the worker image list from the region.");
    c.doc("get_ai_assistants", "Lists the AI assistants configured in this region, with their custom\ntokens unless include_custom_tokens is false.\nRaises ConnectionError when the console refuses.");
    c.finish();
}

}  // namespace kvt::site_control
