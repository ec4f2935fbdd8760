// The `regions` facade with its shortcuts to the default or current region,
// and the `auth` facade, which offers nine of its operations as they are.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

nb::object facade() { return SC_GLOBAL("regions"); }

nb::object default_region() { return facade().attr("get_default_region")(); }

nb::object factory_region(nb::handle worker_config) { return facade().attr("region_factory")(worker_config); }

bool running_on_a_worker() { return kit::truthy(SC_GLOBAL("base_runtime_glbl").attr("is_worker")); }

nb::object get_refresh_token() { return default_region().attr("get_refresh_token")(); }

nb::object get_refresh_and_access_token() { return default_region().attr("get_refresh_and_access_token")(); }

nb::object get_access_token(nb::handle token) {
    kit::require_str(token, "token", true);
    return default_region().attr("get_access_token")("token"_a = token);
}

void change_password(nb::handle old_password, nb::handle new_password) {
    kit::require_str(old_password, "old_password");
    kit::require_str(new_password, "new_password");
    default_region().attr("change_password")("old_password"_a = old_password, "new_password"_a = new_password);
}

nb::object get_workspace_credentials(nb::handle instance_id) {
    kit::require_str(instance_id, "instance_id");
    return default_region().attr("get_workspace_credentials")(instance_id);
}

nb::object get_local_worker(nb::args, nb::kwargs) {
    return facade().attr("current_region")().attr("get_local_worker")();
}

nb::object create_worker(nb::handle worker_config, nb::handle wait_until_ready, nb::kwargs kwargs) {
    return factory_region(worker_config)
        .attr("create_worker")("worker_config"_a = worker_config, "wait_until_ready"_a = wait_until_ready, **kwargs);
}

nb::object create_workspace(nb::handle worker_config, nb::kwargs kwargs) {
    return factory_region(worker_config).attr("create_workspace")("worker_config"_a = worker_config, **kwargs);
}

nb::object get_or_create_worker(nb::handle worker_config, nb::kwargs kwargs) {
    return factory_region(worker_config).attr("get_or_create_worker")(worker_config, **kwargs);
}

nb::object run_task(nb::handle file_name, nb::handle files_path, nb::handle upload_files,
                    nb::handle file_path_on_worker, nb::handle worker_config, nb::handle terminate_on_completion,
                    nb::handle capture_task_output, nb::handle python_venv_name, nb::handle max_files_to_upload,
                    nb::args, nb::kwargs) {
    kit::require_str(file_name, "file_name", true);
    kit::require_str(files_path, "files_path", true);
    kit::require_str(file_path_on_worker, "file_path_on_worker", true);
    kit::require_str(python_venv_name, "python_venv_name", true);
    kit::require_int(max_files_to_upload, "max_files_to_upload");
    return factory_region(worker_config)
        .attr("run_task")("file_name"_a = file_name, "files_path"_a = files_path, "upload_files"_a = upload_files,
                          "file_path_on_worker"_a = file_path_on_worker, "worker_config"_a = worker_config,
                          "terminate_on_completion"_a = terminate_on_completion,
                          "capture_task_output"_a = capture_task_output, "python_venv_name"_a = python_venv_name,
                          "max_files_to_upload"_a = max_files_to_upload);
}

}  // namespace

// What help(), inspect and the stubs show of the regions facade (auth shares
// nine of its functions).
static void describe_regions(kit::ClassBuilder &c) {
    c.types("running_on_a_worker", {{"return", "bool"}});
    c.doc("running_on_a_worker", "Whether this code runs on a worker of a region.");
    c.types("login", {{"url", "str | None"}, {"email", "str | None"}, {"password", "str | None"},
                      {"one_time_password", "str | None"}, {"refresh_token", "str | None"},
                      {"access_token", "str | None"}, {"token", "str | None"}, {"save_password", "bool"},
                      {"save_config", "bool"}, {"return", "Region"}});
    c.doc("login", "Logs in to the region at `url` (or the one the environment names) with a password or a\n"
                   "token; when `save_config`, adds it to the saved region list. Returns the region.");
    c.types("logout", {{"region_key", "str | None"}, {"all_regions", "bool"}});
    c.doc("logout", "Logs out of one saved region, or of all of them.");
    c.types("get_region_list", {{"return", "KvtList[Region]"}});
    c.doc("get_region_list", "The saved regions.");
    c.types("get_region", {{"region_key", "str | None"}, {"return", "Region"}});
    c.doc("get_region", "The saved region of `region_key` (the last one selected when none is given).");
    c.types("get_default_region", {{"return", "Region"}});
    c.doc("get_default_region", "The saved default region.");
    c.types("current_region", {{"return", "Region"}});
    c.doc("current_region", "The region selected last, else the default region.");
    c.types("region_factory", {{"worker_config", "WorkerConfig | str | dict | None"}, {"return", "Region"}});
    c.doc("region_factory", "The region a worker configuration names, else the current one.");
    c.types("set_default_region", {{"region_key", "str"}, {"return", "bool"}});
    c.doc("set_default_region", "Makes the saved region of `region_key` the default.");
    c.types("get_local_worker", {{"return", "Worker"}});
    c.doc("get_local_worker", "The worker this code runs on.");
    c.types("create_worker", {{"worker_config", "WorkerConfig | str | dict | None"},
                              {"wait_until_ready", "bool | None"},
                              {"return", "Worker"}});
    c.doc("create_worker", "Creates and launches a worker in the region the configuration names.");
    c.types("create_workspace", {{"worker_config", "WorkerConfig | str | dict | None"}, {"return", "Worker"}});
    c.doc("create_workspace", "Creates a workspace worker.");
    c.types("get_or_create_worker", {{"worker_config", "WorkerConfig | str | dict | None"}, {"return", "Worker"}});
    c.doc("get_or_create_worker", "A running worker that fits the configuration, else a new one.");
    c.types("run_task", {{"file_name", "str | None"}, {"files_path", "str | None"}, {"upload_files", "bool"},
                         {"file_path_on_worker", "str | None"}, {"worker_config", "WorkerConfig | str | dict | None"},
                         {"terminate_on_completion", "bool"}, {"capture_task_output", "bool"},
                         {"python_venv_name", "str | None"}, {"max_files_to_upload", "int"},
                         {"return", "tuple[Worker | None, bool]"}});
    c.doc("run_task", "Runs a Python file as a task on a new worker (uploading its folder first); returns the\n"
                      "worker, or None, and whether the task succeeded.");
    c.types("auto_login", {{"return", "Region"}});
    c.doc("auto_login", "Logs in from the environment or the saved default region.");
    c.types("change_password", {{"old_password", "str"}, {"new_password", "str"}});
    c.doc("change_password", "Changes the user's password in the current region.");
    c.types("get_access_token", {{"token", "str | None"}, {"return", "str"}});
    c.doc("get_access_token", "An access token of the current region.");
    c.types("get_refresh_token", {{"return", "str"}});
    c.doc("get_refresh_token", "The refresh token of the current region.");
    c.types("get_refresh_and_access_token", {{"return", "tuple[str, str]"}});
    c.doc("get_refresh_and_access_token", "The refresh token and an access token of the current region.");
    c.types("get_workspace_credentials", {{"instance_id", "str"}, {"return", "tuple[str, str]"}});
    c.doc("get_workspace_credentials", "The credentials of a workspace worker.");
}

void define_regions(nb::module_ &m) {
    kit::ClassBuilder c(m, "regions");
    c.doc("Regions: log in and out, region lists, the default and current region, workers.");
    c.attr("_regions__last_region", nb::none());
    auto none = nb::none();
    c.facade();
    c.def_static("running_on_a_worker", &running_on_a_worker);
    c.def_static("login", &login, "url"_a.none() = none, "email"_a.none() = none, "password"_a.none() = none,
                 "one_time_password"_a.none() = none, "refresh_token"_a.none() = none, "access_token"_a.none() = none,
                 "token"_a.none() = none, "save_password"_a.none() = false, "save_config"_a.none() = true, "args"_a,
                 "kwargs"_a);
    c.def_static("logout", &logout, "region_key"_a.none() = none, "all_regions"_a.none() = true, "args"_a, "kwargs"_a);
    c.def_static("get_region_list", &get_region_list);
    c.def_static("get_region", &get_region, "region_key"_a.none() = none, "args"_a, "kwargs"_a);
    c.def_static("get_default_region", &get_default_region, "args"_a, "kwargs"_a);
    c.def_static("current_region", &current_region, "args"_a, "kwargs"_a);
    c.def_static("region_factory", &region_factory, "worker_config"_a.none() = none);
    c.def_static("set_default_region", &set_default_region, "region_key"_a.none(), "args"_a, "kwargs"_a);
    c.def_static("get_local_worker", &get_local_worker, "args"_a, "kwargs"_a);
    c.def_static("create_worker", &create_worker, "worker_config"_a.none() = none, "wait_until_ready"_a.none() = none,
                 "kwargs"_a);
    c.def_static("create_workspace", &create_workspace, "worker_config"_a.none() = none, "kwargs"_a);
    c.def_static("get_or_create_worker", &get_or_create_worker, "worker_config"_a.none() = none, "kwargs"_a);
    c.def_static("run_task", &run_task, "file_name"_a.none() = none, "files_path"_a.none() = none,
                 "upload_files"_a.none() = true, "file_path_on_worker"_a.none() = none, "worker_config"_a.none() = none,
                 "terminate_on_completion"_a.none() = true, "capture_task_output"_a.none() = true,
                 "python_venv_name"_a.none() = none, "max_files_to_upload"_a.none() = 250, "args"_a, "kwargs"_a);
    c.def_static("auto_login", &auto_login);
    c.def_static("change_password", &change_password, "old_password"_a.none(), "new_password"_a.none());
    c.def_static("get_access_token", &get_access_token, "token"_a.none() = none);
    c.def_static("get_refresh_token", &get_refresh_token);
    c.def_static("get_refresh_and_access_token", &get_refresh_and_access_token);
    c.def_static("get_workspace_credentials", &get_workspace_credentials, "instance_id"_a.none());
    describe_regions(c);
    c.finish();
}

void define_auth(nb::module_ &m) {
    kit::ClassBuilder c(m, "auth");
    c.doc("Logging in and out, the default region, access tokens, password changes and workspace credentials.");
    // The very staticmethod objects of regions: auth.login is regions.login.
    nb::object from = SC_GLOBAL("regions").attr("__dict__");
    for (const char *name :
         {"set_default_region", "login", "logout", "auto_login", "change_password", "get_workspace_credentials",
          "get_access_token", "get_refresh_token", "get_refresh_and_access_token"})
        c.attr(name, nb::object(from[name]));
    c.facade();
    c.finish();
}

}  // namespace kvt::site_control
