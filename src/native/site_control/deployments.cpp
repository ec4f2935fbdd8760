// Region deployments: a model or app folder published as a new version on the
// region's hosts, an app's database schema prepared and removed, apps and app
// versions deleted, workflow files deployed to a workflow service. Each runs
// on the caller's thread as a chain of console and host requests; a failed
// step raises with a message of its own followed by the result's texts, and
// nothing done before it is undone.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

nb::object field(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

nb::object info(nb::handle message) { return region_logger().attr("info")(message); }
nb::object debug(nb::handle message) { return region_logger().attr("debug")(message); }

// SystemError `head` + msg + " " + details of the result (None shows "None").
[[noreturn]] void fail(nb::handle head, nb::handle result) {
    kit::raise(PyExc_SystemError, kit::concat_str({head, field(result, KIT_NAME("msg")), KIT_NAME(" "),
                                                   field(result, KIT_NAME("details"))}));
}

// The host address of the console client's region, on which the hosts'
// version addresses are built.
nb::object console_host_url(nb::handle self) {
    return field(field(field(console_of(self), KIT_NAME("region")), KIT_NAME("k8s_config")), KIT_NAME("host_url"));
}

nb::object getcwd() { return SC_GLOBAL("os").attr("getcwd")(); }

// ---------------------------------------------------------------- models

// The id of the model, found or created under its prefix.
nb::object model_id_for(nb::handle self, nb::handle prefix, nb::handle model_name) {
    nb::object client = console_of(self);
    nb::tuple found =
        kit::unpack(client.attr("get_model_by_prefix_and_name")("prefix"_a = prefix, "model_name"_a = model_name), 2);
    nb::handle result = found[1];
    // A failed lookup says nothing about the model: creating one then could
    // register a second model of the same name.
    if (!succeeded(result))
        kit::raise(PyExc_SystemError,
                   nb::str("Could not upload model files: \n") + kit::str(field(result, KIT_NAME("msgs"))));
    if (!found[0].is_none()) return field(found[0], KIT_NAME("model_id"));

    nb::object prefix_record = client.attr("get_model_prefix")("prefix"_a = prefix);
    if (prefix_record.is_none())
        kit::raise(
            PyExc_SystemError,
            kit::concat_str({KIT_NAME("Could not upload model files: \nModelPrefix not found with prefix: "), prefix}));
    nb::object prefix_key = field(prefix_record, KIT_NAME("key"));
    nb::tuple created = kit::unpack(client.attr("create_model")("name"_a = model_name, "prefix_key"_a = prefix_key), 2);
    if (!succeeded(created[1]) || created[0].is_none())
        fail(kit::concat_str({KIT_NAME("Could not upload model files: \nCouldn't create model with prefix_key: "),
                              prefix_key, KIT_NAME(" \n")}),
             created[1]);
    return created[0];
}

// ---------------------------------------------------------------- apps

nb::object app_prefix_key(nb::handle self, nb::handle prefix, const char *failure_head) {
    nb::object record = console_of(self).attr("get_app_prefix")("prefix"_a = prefix);
    if (record.is_none())
        kit::raise(PyExc_SystemError,
                   kit::concat_str({nb::str(failure_head), KIT_NAME("AppPrefix not found with prefix: "), prefix}));
    return field(record, KIT_NAME("key"));
}

// An empty prefix or app name would let the console pick an arbitrary prefix
// (a prefix lookup without a filter answers the region's first one).
void require_app_named(nb::handle prefix, nb::handle app_name) {
    require(has_value(prefix), KIT_NAME("prefix not provided"));
    require(has_value(app_name), KIT_NAME("app_name not provided"));
}

// The app id: `app_id` when given (not None or 0), else looked up by prefix and name.
nb::object resolve_app_id(nb::handle self, nb::handle app_id, nb::handle prefix, nb::handle app_name) {
    kit::require_int(app_id, "app_id", true);
    kit::require_str(prefix, "prefix", true);
    kit::require_str(app_name, "app_name", true);
    if (has_value(app_id)) return nb::borrow(app_id);
    require(has_value(prefix) && has_value(app_name),
            KIT_NAME("If app id is not provided, prefix and app name must be provided"));
    nb::tuple found = kit::unpack(
        console_of(self).attr("get_app_by_prefix_and_name")("prefix"_a = prefix, "app_name"_a = app_name), 2);
    if (!succeeded(found[1]) || found[0].is_none())
        fail(kit::concat_str({KIT_NAME("Could not delete app: \nCould not find app with prefix: "), prefix,
                              KIT_NAME(" and name: "), app_name, KIT_NAME(" \n")}),
             found[1]);
    nb::object id = field(found[0], KIT_NAME("app_id"));
    info(kit::concat_str(
        {KIT_NAME("Located app_id: "), id, KIT_NAME(" using prefix: "), prefix, KIT_NAME(" and name: "), app_name}));
    return id;
}

}  // namespace

nb::object deploy_model(nb::handle self, nb::handle deployment_key, nb::handle prefix, nb::handle model_name,
                        nb::handle model_dir_arg) {
    kit::require_str(deployment_key, "deployment_key");
    kit::require_str(prefix, "prefix");
    kit::require_str(model_name, "model_name");
    kit::require_str(model_dir_arg, "model_dir", true);
    nb::object model_dir = model_dir_arg.is_none() ? getcwd() : nb::borrow(model_dir_arg);
    nb::object client = console_of(self);

    nb::object model_id = model_id_for(self, prefix, model_name);
    nb::tuple version = kit::unpack(
        client.attr("create_model_meta_version")("model_id"_a = model_id, "deployment_key"_a = deployment_key), 2);
    if (version[0].is_none() || !succeeded(version[1]))
        fail(KIT_NAME("Could not create model version for model upload. \n"), version[1]);
    nb::tuple token = kit::unpack(client.attr("get_model_token")(model_id, "upload"_a = true), 2);
    if (token[0].is_none() || !succeeded(token[1]))
        fail(KIT_NAME("Could not get token for model upload. \n"), token[1]);

    nb::object host = late_name("korvantacore.serving_link", "ModelHostClient")();
    nb::tuple upload =
        kit::unpack(host.attr("upload_model_files")(
                        "host_url"_a = console_host_url(self), "deployment_key"_a = deployment_key,
                        "token"_a = token[0], "prefix"_a = prefix, "model_id"_a = model_id, "model_name"_a = model_name,
                        "version"_a = field(version[0], KIT_NAME("version")), "model_dir"_a = model_dir),
                    2);
    if (!succeeded(upload[1])) fail(KIT_NAME("Could not upload model files. \n"), upload[1]);
    nb::object published = client.attr("publish_model_meta_version")(field(version[0], KIT_NAME("id")));
    if (!succeeded(published)) fail(KIT_NAME("Could not publish model as new version. \n"), published);
    nb::getattr(self, KIT_NAME("reload_model_list"))();

    nb::object dynamic_url = kit::concat_str(
        {field(self, KIT_NAME("url")), KIT_NAME("/"), prefix, KIT_NAME("/"), model_name, KIT_NAME("/")});
    nb::object meta_url = upload[0];
    nb::object version_url =
        nb::str(meta_url).attr("replace")(SC_GLOBAL("CoreDef").attr("MODEL_GET_META_QUERY_STRING"), KIT_NAME(""));
    info(kit::concat_str({KIT_NAME("Model deployment completed. Model URLs are: \nDynamic version routing: "),
                          dynamic_url, KIT_NAME(" \nThis version           : "), version_url,
                          KIT_NAME(" \nMetadata               : "), meta_url, KIT_NAME(" \n")}));
    return nb::make_tuple(dynamic_url, version_url, meta_url);
}

nb::object deploy_app(nb::handle self, nb::handle deployment_setting_key, nb::handle prefix, nb::handle app_name,
                      nb::handle app_dir, nb::handle visible_name, nb::handle description, nb::handle startup_script,
                      nb::handle env_variables, nb::handle personal_secrets, nb::handle shared_secrets,
                      nb::handle icon) {
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    kit::require_str(prefix, "prefix");
    kit::require_str(app_name, "app_name");
    kit::require_str(app_dir, "app_dir", true);
    kit::require_str(visible_name, "visible_name", true);
    kit::require_str(description, "description", true);
    kit::require_str(startup_script, "startup_script", true);
    kit::require_dict(env_variables, "env_variables", true);
    kit::require_list(personal_secrets, "personal_secrets", true);
    kit::require_list(shared_secrets, "shared_secrets", true);
    kit::require_str(icon, "icon", true);
    require(has_value(app_dir), KIT_NAME("No app_dir provided"));
    require(has_value(deployment_setting_key), KIT_NAME("deployment_setting_key not provided"));
    require_app_named(prefix, app_name);

    nb::object client = console_of(self);
    nb::object prefix_key = app_prefix_key(self, prefix, "Could not upload app files: \n");
    nb::tuple app = kit::unpack(
        client.attr("get_or_create_app")(
            "name"_a = app_name, "prefix_key"_a = prefix_key, "deployment_setting_key"_a = deployment_setting_key,
            "visible_name"_a = visible_name, "description"_a = description, "startup_script"_a = startup_script,
            "env_variables"_a = env_variables, "personal_secrets"_a = personal_secrets,
            "shared_secrets"_a = shared_secrets, "icon"_a = icon),
        2);
    if (!succeeded(app[1]) || app[0].is_none())
        fail(kit::concat_str({KIT_NAME("Could not upload app files: \nCould not create app with prefix key: "),
                              prefix_key, KIT_NAME(" \n")}),
             app[1]);
    nb::object app_id = app[0];

    nb::tuple version = kit::unpack(client.attr("create_app_meta_version")(
                                        "app_id"_a = app_id, "deployment_setting_key"_a = deployment_setting_key),
                                    2);
    if (version[0].is_none()) fail(KIT_NAME("Could not create app version. \n"), version[1]);
    nb::object version_number = field(version[0], KIT_NAME("version"));
    info(kit::concat_str({KIT_NAME("Creating "), prefix, KIT_NAME("/"), app_name, KIT_NAME("/v"), version_number,
                          KIT_NAME("/ (app id: "), app_id, KIT_NAME(")")}));
    if (!succeeded(version[1])) fail(KIT_NAME("Could not create app version. \n"), version[1]);

    nb::tuple token = kit::unpack(client.attr("get_app_token")(app_id, "upload"_a = true), 2);
    if (token[0].is_none() || !succeeded(token[1])) fail(KIT_NAME("Could not get token to deploy app. \n"), token[1]);

    nb::object host = late_name("korvantacore.applet_uplink", "AppHostClient")();
    nb::tuple upload =
        kit::unpack(host.attr("upload_app_files")("host_url"_a = console_host_url(self), "token"_a = token[0],
                                                  "prefix"_a = prefix, "app_id"_a = app_id, "app_name"_a = app_name,
                                                  "version"_a = version_number, "app_dir"_a = app_dir),
                    2);
    if (!succeeded(upload[1])) fail(KIT_NAME("Could not upload app files. \n"), upload[1]);
    nb::object published = client.attr("publish_app_meta_version")(field(version[0], KIT_NAME("id")));
    if (!succeeded(published)) fail(KIT_NAME("Could not publish app as new version. \n"), published);
    nb::getattr(self, KIT_NAME("reload_app_list"))();

    nb::handle urls = upload[0];
    require(!urls.is_none(), KIT_NAME("Could not locate newly deployed APP URL"));
    nb::object ui_url = field(urls, KIT_NAME("ui_url")), api_url = field(urls, KIT_NAME("api_url"));
    info(kit::concat_str({KIT_NAME("App version deployment is completed. \nBooting endpoints: \n  UI: "), ui_url,
                          KIT_NAME(" \n API: "), api_url, KIT_NAME(" \n")}));
    return nb::make_tuple(ui_url, api_url);
}

// ---------------------------------------------------------------- app databases

nb::object prepare_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle deployment_setting_key) {
    kit::require_str(prefix, "prefix");
    kit::require_str(app_name, "app_name");
    kit::require_str(deployment_setting_key, "deployment_setting_key", true);
    require_app_named(prefix, app_name);
    // The console names the schema's database by the deployment setting.
    if (!has_value(deployment_setting_key))
        kit::raise(PyExc_ValueError, "deployment_setting_key must be provided to prepare an app database");
    debug(kit::concat_str({KIT_NAME("Preparing application database schema for prefix: '"), prefix,
                           KIT_NAME("' app_name: '"), app_name, KIT_NAME("' deployment_setting_key: '"),
                           deployment_setting_key, KIT_NAME("'")}));
    nb::object client = console_of(self);
    nb::object prefix_key = app_prefix_key(self, prefix, "Could not create app db schema: \n");
    nb::object app_id;
    try {
        nb::tuple app =
            kit::unpack(client.attr("get_or_create_app")("name"_a = app_name, "prefix_key"_a = prefix_key,
                                                         "deployment_setting_key"_a = deployment_setting_key),
                        2);
        if (!succeeded(app[1]) || app[0].is_none())
            fail(kit::concat_str({KIT_NAME("Could not create app db schema: \nCould not create app with prefix key: "),
                                  prefix_key, KIT_NAME(" \n")}),
                 app[1]);
        app_id = app[0];
    } catch (...) {
        nb::object error = ordinary_error_in_flight();
        raise_after(PyExc_SystemError,
                    KIT_NAME("Could not create app db schema. Failed to get existing app or create a new one."), error,
                    true);
    }
    return client.attr("prepare_app_db")("app_id"_a = app_id, "deployment_setting_key"_a = deployment_setting_key);
}

void remove_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle deployment_setting_key) {
    kit::require_str(prefix, "prefix");
    kit::require_str(app_name, "app_name");
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    require_app_named(prefix, app_name);
    debug(kit::concat_str({KIT_NAME("Removing application db schema for prefix: '"), prefix, KIT_NAME("' app_name: '"),
                           app_name, KIT_NAME("' deployment_setting_key: '"), deployment_setting_key, KIT_NAME("'")}));
    nb::object prefix_key = app_prefix_key(self, prefix, "Could not create app db schema: \n");
    console_of(self).attr("remove_app_db")("prefix_key"_a = prefix_key, "app_name"_a = app_name,
                                           "deployment_setting_key"_a = deployment_setting_key);

    nb::object os = SC_GLOBAL("os");
    nb::object path = os.attr("path");
    nb::object versions = path.attr("join")(getcwd(), KIT_NAME("db"), KIT_NAME("migrations"), KIT_NAME("versions"));
    if (kit::truthy(path.attr("exists")(versions))) {
        for (nb::handle entry : os.attr("listdir")(versions)) {
            nb::object file = path.attr("join")(versions, entry);
            if (!kit::truthy(path.attr("isfile")(file))) continue;
            info(nb::str("Removing old db version file: ") + kit::str(file));
            os.attr("remove")(file);
        }
    }
    info(KIT_NAME("Completing removing application db."));
}

// ---------------------------------------------------------------- app removal

void delete_app(nb::handle self, nb::handle app_id_arg, nb::handle prefix, nb::handle app_name) {
    nb::object app_id = resolve_app_id(self, app_id_arg, prefix, app_name);
    debug(nb::str("Deleting app_id: ") + kit::str(app_id));
    info(console_of(self).attr("delete_app")(app_id));
}

void delete_app_version(nb::handle self, nb::handle version, nb::handle app_id_arg, nb::handle prefix,
                        nb::handle app_name) {
    nb::object app_id = resolve_app_id(self, app_id_arg, prefix, app_name);
    debug(kit::concat_str({KIT_NAME("Deleting App version: app_id: "), app_id, KIT_NAME(" version: "), version}));
    info(console_of(self).attr("delete_app_version")("app_id"_a = app_id, "version"_a = version));
}

// ---------------------------------------------------------------- workflows

void deploy_workflow(nb::handle self, nb::handle service_key, nb::handle dag_key, nb::handle files_path_arg,
                     nb::handle max_files_to_upload, nb::args, nb::kwargs) {
    kit::require_str(service_key, "service_key");
    kit::require_str(dag_key, "dag_key");
    kit::require_str(files_path_arg, "files_path", true);
    kit::require_int(max_files_to_upload, "max_files_to_upload");
    if (!kit::truthy(SC_GLOBAL("PythonModuleNameValidator").attr("is_valid")(dag_key)))
        kit::raise(PyExc_ValueError, "Invalid DAG key, please use letters, numbers (cannot start with) and _");
    nb::object files_path = nb::borrow(files_path_arg);
    if (!has_value(files_path)) {
        files_path = getcwd();
        debug(nb::str("Defaulting files_path to ") + kit::str(files_path));
    }
    nb::object refresh_token = field(self, KIT_NAME("refresh_token"));
    require(has_value(refresh_token), KIT_NAME("Could not get a refresh token. Please login again."));
    nb::object manager =
        late_name("korvantacore.dag_deployer", "WorkflowDeployMgrFactory")
            .attr("create")("host_url"_a = field(self, KIT_NAME("url")), "refresh_token"_a = refresh_token);
    nb::object destination = kit::concat_str({field(self, KIT_NAME("username")), KIT_NAME("/"), dag_key});
    info(kit::concat_str({KIT_NAME("Deploying to Airflow service key: '"), service_key, KIT_NAME("' for DAG: '"),
                          dag_key, KIT_NAME("' Git location: "), destination, KIT_NAME(" and files from: "),
                          files_path}));
    nb::object result =
        manager.attr("deploy_workflow")("workflow_service_key"_a = service_key, "destination_dir_path"_a = destination,
                                        "files_dir_path"_a = files_path, "max_files_to_upload"_a = max_files_to_upload);
    if (!succeeded(result))
        kit::raise(PyExc_SystemError,
                   nb::str("Could not deploy workflow files. \n") + kit::str(field(result, KIT_NAME("msgs"))));
    nb::object path = SC_GLOBAL("os").attr("path");
    nb::object dag_file = path.attr("join")(files_path, kit::concat({dag_key, KIT_NAME("_dag.py")}));
    if (!kit::truthy(path.attr("exists")(dag_file)))
        region_logger().attr("warning")(kit::concat_str(
            {KIT_NAME("Default DAG file "), dag_file, KIT_NAME(" was not located for dag_key '"), dag_key,
             KIT_NAME("'. Although not mandatory, Korvanta AI recommends using a standard naming convention for DAG "
                      "files.")}));
}

}  // namespace kvt::site_control
