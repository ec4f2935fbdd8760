// Region services: model and app registries and deployments, workflow
// deployment, session tokens of model and app APIs, add-ons, connections and
// secrets. Each group is added to Region in its place of the class, with the
// help texts users read through help(Region).
#include "kit/describe.h"
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

// The registry table's rows in the order of the class.
enum Row { kModelPrefixes = 0, kModels = 1, kModelDeployments = 2, kAppPrefixes = 3, kApps = 4, kAppSettings = 5 };

// The row number is a template argument because a property getter is handed nothing but self. Each
// instantiation is thus a plain function with its row fixed at compile time, and
// read_list<kModels> calls registry_list(self, 1). No capturing lambda or per-list function is
// needed.
template <int Row>
nb::object read_list(nb::handle self) {
    // Inside these templates Row is the int parameter, which hides the enum of the same name. The
    // unscoped enumerators convert to int implicitly, so read_list<kApps> gets 4. The number
    // indexes the registry table directly, so the enumerator values have to agree with that
    // table's rows, 0 to kRegistryLists - 1.
    return registry_list(self, Row);
}

// The reload counterpart of read_list, with the row fixed in the same way. It returns void, which
// Python sees as None, so a caller who wants the fresh records reads the list property again
// afterwards.
template <int Row>
void reload_list(nb::handle self) {
    reload_registry_list(self, Row);
}

// Adds one registry list as a property without a setter. The Python name and the getter are both
// chosen by the same Row, so a name cannot end up on another list's data as long as the table row
// itself is right.
template <int Row>
void add_list(kit::ClassBuilder &c) {
    c.def_prop_ro(registry_list_name(Row), &read_list<Row>);
}

// Adds the reload method that belongs to a list. The method name comes from the same table row as
// the list name, so the pair stays together when a row is renamed.
template <int Row>
void add_reload(kit::ClassBuilder &c) {
    c.def(registry_reload_name(Row), &reload_list<Row>, "self"_a);
}

}  // namespace

// Binds the six registry lists with their reloads, then the deployment operations, and attaches
// the help texts last. The parameters of the bound operations are plain handles, so nanobind
// checks the number and names of arguments but not their types. Type checks are left to the bound
// functions.
void add_registry_ops(kit::ClassBuilder &c) {
    // One None object shared as the default of the optional parameters below. The .none() mark is
    // separate from a default: it lets an explicit None through the binding. A parameter with
    // .none() and no default, such as prefix, must still be passed, but None then reaches the C++
    // function instead of being refused with nanobind's overload error.
    auto none = nb::none();
    // The order of these calls sets the order in which members are added, while the enumerator
    // sets which data they show. The two are independent: kApps is row 4 and is added before
    // kAppPrefixes, row 3. Reordering the calls is therefore harmless to the data, but renumbering
    // the enum is not.
    add_list<kModelPrefixes>(c);
    add_list<kModels>(c);
    add_list<kApps>(c);
    add_list<kAppPrefixes>(c);
    add_reload<kModelPrefixes>(c);
    add_reload<kModels>(c);
    add_reload<kApps>(c);
    add_reload<kAppPrefixes>(c);
    // The second block repeats the pattern of lists first and reloads after them. A new registry
    // list needs a table row, a matching enumerator, a higher kRegistryLists, an add_list and an
    // add_reload call, and two help rows below.
    add_list<kModelDeployments>(c);
    add_list<kAppSettings>(c);
    add_reload<kModelDeployments>(c);
    add_reload<kAppSettings>(c);
    // The first three arguments must be given, and a call without one of them fails with TypeError
    // before deploy_model runs. An omitted model_dir arrives as None, so the fallback to a
    // directory is decided inside deploy_model and not here.
    c.def("deploy_model", &deploy_model, "self"_a, "deployment_key"_a.none(), "prefix"_a.none(), "model_name"_a.none(),
          "model_dir"_a.none() = none);
    // Names are tied to the C++ parameters by position, not by spelling. The twelve annotations
    // here follow the twelve parameters of deploy_app in the header. Since they are all
    // nb::handle, swapping two names, say personal_secrets and shared_secrets, still compiles but
    // hands each value to the wrong parameter. A new option has to go into both places at the same
    // position.
    c.def("deploy_app", &deploy_app, "self"_a, "deployment_setting_key"_a.none(), "prefix"_a.none(),
          "app_name"_a.none(), "app_dir"_a.none() = none, "visible_name"_a.none() = none, "description"_a.none() = none,
          "startup_script"_a.none() = none, "env_variables"_a.none() = none, "personal_secrets"_a.none() = none,
          "shared_secrets"_a.none() = none, "icon"_a.none() = none);
    // Every argument is optional because an app can be named by its id or by prefix and name. The
    // binding cannot express that either-or rule, so region.delete_app() is accepted here and
    // reaches delete_app with three Nones. app_id comes first, so delete_app(7) passes 7 as the
    // id.
    c.def("delete_app", &delete_app, "self"_a, "app_id"_a.none() = none, "prefix"_a.none() = none,
          "app_name"_a.none() = none);
    // version is the one required argument and stands before app_id, unlike in delete_app. In
    // delete_app_version(2, 7) the 2 is the version and 7 the app id. Moving version behind the
    // optional arguments would change the meaning of positional calls.
    c.def("delete_app_version", &delete_app_version, "self"_a, "version"_a.none(), "app_id"_a.none() = none,
          "prefix"_a.none() = none, "app_name"_a.none() = none);
    // The setting key may be left out here but not in remove_app_db: prepare_app_db("apps",
    // "my-app") enters the function with None as the key.
    c.def("prepare_app_db", &prepare_app_db, "self"_a, "prefix"_a.none(), "app_name"_a.none(),
          "deployment_setting_key"_a.none() = none);
    // The key has no default for this operation, which deletes data, so remove_app_db("apps",
    // "my-app") ends in a TypeError at the binding and nothing is run. An explicit None still
    // passes, because of .none().
    c.def("remove_app_db", &remove_app_db, "self"_a, "prefix"_a.none(), "app_name"_a.none(),
          "deployment_setting_key"_a.none());
    // args and kwargs match the nb::args and nb::kwargs parameters at the end of deploy_workflow.
    // They collect what the four named parameters do not take: a fifth positional value lands in
    // args, and an unknown keyword lands in kwargs instead of raising TypeError. With
    // max_files=10, for example, max_files_to_upload stays at 250 and kwargs holds the 10.
    c.def("deploy_workflow", &deploy_workflow, "self"_a, "service_key"_a.none(), "dag_key"_a.none(),
          "files_path"_a.none() = none, "max_files_to_upload"_a.none() = 250, "args"_a, "kwargs"_a);

    // Each row gives a member name, its help text and its return type as text. The names of the
    // twelve list and reload members are written out here, while the members themselves take
    // theirs from registry_list_name and registry_reload_name. A rename in the registry table has
    // to be repeated in these rows. Defaults named in the texts are hand-written too and do not
    // follow the annotations above.
    kit::describe(
        c,
        {
            {"model_prefix_list",
             "Retrieves a list of configured model prefixes available in this region.\n\n"
             "A model prefix groups models under a common path of the model hosts; models are deployed under one.\n\n"
             "Returns:\n    KvtList[ModelPrefix]: A read-only list of model prefixes.\n\n"
             "Example:\n    for prefix in region.model_prefix_list:\n        print(prefix.prefix)",
             "KvtList[ModelPrefix]"},
            {"model_list",
             "Retrieves a list of all models known to this region.\n\n"
             "Each record is a model registered under a model prefix, with its versions.\n\n"
             "Returns:\n    KvtList[ModelMeta]: A read-only list of models.\n\n"
             "Example:\n    for model in region.model_list:\n        print(model.name)",
             "KvtList[ModelMeta]"},
            {"app_list",
             "Retrieves a list of all applications known to this region.\n\n"
             "Each record is an app registered under an app prefix, with its versions.\n\n"
             "Returns:\n    KvtList[AppMeta]: A read-only list of apps.\n\n"
             "Example:\n    for app in region.app_list:\n        print(app.name)",
             "KvtList[AppMeta]"},
            {"app_prefix_list",
             "Retrieves a list of app prefixes available in this region.\n\n"
             "An app prefix groups apps under a common path of the app hosts; apps are deployed under one.\n\n"
             "Returns:\n    KvtList[AppPrefix]: A read-only list of app prefixes.\n\n"
             "Example:\n    for prefix in region.app_prefix_list:\n        print(prefix.prefix)",
             "KvtList[AppPrefix]"},
            {"reload_model_prefix_list",
             "Forces a reload of the model prefix list from the region.\n\nExample:\n"
             "    region.reload_model_prefix_list()",
             "None"},
            {"reload_model_list",
             "Forces a reload of the model list from the region.\n\nExample:\n    region.reload_model_list()", "None"},
            {"reload_app_list",
             "Forces a reload of the app list from the region.\n\nExample:\n    region.reload_app_list()", "None"},
            {"reload_app_prefix_list",
             "Forces a reload of the app prefix list from the region.\n\nExample:\n"
             "    region.reload_app_prefix_list()",
             "None"},
            {"model_deployment_list",
             "Retrieves a list of all model deployments currently defined in this region.\n\n"
             "A model deployment, defined by the region's administrator, says how model versions deployed with "
             "its key are served.\n\n"
             "Returns:\n    KvtList[ModelDeployment]: A read-only list of model deployments.\n\n"
             "Example:\n    for deployment in region.model_deployment_list:\n        print(deployment.key)",
             "KvtList[ModelDeployment]"},
            {"app_deployment_setting_list",
             "Retrieves a list of all application deployment settings defined in this region.\n\n"
             "An app deployment setting, defined by the region's administrator, says how app versions deployed "
             "with its key are run.\n\n"
             "Returns:\n    KvtList[AppDeploymentSetting]: A read-only list of app deployment settings.\n\n"
             "Example:\n    for setting in region.app_deployment_setting_list:\n        print(setting.key)",
             "KvtList[AppDeploymentSetting]"},
            {"reload_model_deployment_list",
             "Forces a reload of the model deployment list from the region.\n\nExample:\n"
             "    region.reload_model_deployment_list()",
             "None"},
            {"reload_app_deployment_setting_list",
             "Forces a reload of the app deployment setting list from the region.\n\nExample:\n"
             "    region.reload_app_deployment_setting_list()",
             "None"},
            {"deploy_model",
             "Deploys a ML model to this region.\n\n"
             "Publishes the files of model_dir as a new version of the model prefix/model_name, creating the model "
             "when it does not exist yet.\n\n"
             "Args:\n"
             "    deployment_key (str): The model deployment key defined by admin.\n"
             "    prefix (str): The model prefix.\n"
             "    model_name (str): The name of the model.\n"
             "    model_dir (str | None): Directory containing model files. If None, current directory is used.\n\n"
             "Returns:\n"
             "    tuple[str, str, str]: (Dynamic version API URL, Specific version API URL, Metadata API URL)\n\n"
             "Example:\n"
             "    urls = region.deploy_model(\"default\", \"models\", \"churn\", \"./model\")",
             "tuple[str, str, str]"},
            {"deploy_app",
             "Deploys an application to this region.\n\n"
             "Publishes the files of app_dir as a new version of the app prefix/app_name, registering the app when "
             "it does not exist yet.\n\n"
             "Args:\n"
             "    deployment_setting_key (str): The deployment setting key defined by admin.\n"
             "    prefix (str): The app prefix.\n"
             "    app_name (str): The name of the app.\n"
             "    app_dir (str): Directory containing the app files.\n"
             "    visible_name (str | None): User-facing name of the app.\n"
             "    description (str | None): Short description of the app.\n"
             "    startup_script (str | None): Startup script to run each time the app kubernetes pod starts.\n"
             "        Note: App deployment setting can also have a startup script defined, in which case that "
             "script would run first.\n"
             "    env_variables (dict | None): OS environment variables to pass to the App. Shared for all app "
             "versions.\n"
             "    personal_secrets (list[str] | None): List of personal secrets to pull from the vault.\n"
             "        You can use PERSONAL_SECRET_1:NEW_OS_ENV format to rename the OS environment variable.\n"
             "    shared_secrets (list[str] | None): Shared secrets saved by the admin in the vault.\n"
             "        You can use SHARED_SECRET_1:NEW_OS_ENV format to rename the OS environment variable.\n"
             "    icon (str | None): Font Awesome icon name.\n\n"
             "Returns:\n    tuple[str, str]: (UI URL, API URL)\n\n"
             "Example:\n"
             "    ui_url, api_url = region.deploy_app(\"default\", \"apps\", \"my-app\", app_dir=\"./app\")",
             "tuple[str, str]"},
            {"delete_app",
             "Deletes an entire application (all versions) from this region.\n\n"
             "Args:\n"
             "    app_id (int | None): The app ID. If not provided, prefix and app_name must be given.\n"
             "    prefix (str | None): The app prefix.\n"
             "    app_name (str | None): The name of the app.\n\n"
             "Example:\n    region.delete_app(prefix=\"apps\", app_name=\"my-app\")",
             "None"},
            {"delete_app_version",
             "Deletes a specific version of an app from this region.\n\n"
             "Args:\n"
             "    version (int | str): The version to delete.\n"
             "    app_id (int | None): The app ID. If not provided, prefix and app_name must be given.\n"
             "    prefix (str | None): The app prefix.\n"
             "    app_name (str | None): The name of the app.\n\n"
             "Example:\n    region.delete_app_version(2, prefix=\"apps\", app_name=\"my-app\")",
             "None"},
            {"prepare_app_db",
             "Prepares database for an app by creating a database schema dedicated for the selected app_prefix "
             "and app_name, using database settings from deployment_setting_key.\n"
             "Since app versions can have a different deployment_settings, please make sure database schema and "
             "settings are compatible\n"
             "for all app versions.\n\n"
             "Args:\n"
             "    prefix (str): The app prefix.\n"
             "    app_name (str): The name of the app.\n"
             "    deployment_setting_key (str): The deployment setting whose database holds the schema.\n\n"
             "Returns:\n    tuple[str, str]: (schema name, connection string)",
             "tuple[str, str]"},
            {"remove_app_db",
             "**DELETES DATA** from the db dedicated to the app.\n"
             "Resets database for the app by deleting the database schema dedicated for the selected app_prefix "
             "and app_name,\n"
             "using the db configuration of deployment_setting_key.\n\n"
             "The migration version files in ./db/migrations/versions are deleted as well.",
             "None"},
            {"deploy_workflow",
             "Deploys a workflow (e.g., an Airflow DAG) to this region.\n\n"
             "Args:\n"
             "    service_key (str): The key of the workflow service add-on defined by admin.\n"
             "    dag_key (str): The DAG key: letters, numbers and _, not starting with a number.\n"
             "    files_path (str | None): The directory with workflow files. Defaults to current directory.\n"
             "    max_files_to_upload (int): The largest number of files deployed.\n\n"
             "Example:\n"
             "    region.deploy_workflow(service_key=\"airflow\", dag_key=\"daily_sales\", files_path=\"./dags\")",
             "None"},
        });
}

// Binds the token operations of session_tokens.cpp and the add-on operations of vault.cpp. The
// three token getters share one pattern: a held token that still counts as valid is returned
// before any other work, so the remaining arguments matter just when a new token is needed.
void add_session_token_and_addon_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    // With retry=3, with_retries makes up to four attempts: failures 0, 1 and 2 are each followed
    // by a one-second pause, and the fourth raises its error. retry=0 gives a single attempt. An
    // explicit None passes the binding but raises TypeError in at_limit, where it is compared with
    // the failure count. api_url may be None for the binding too, and kit::require_str in the
    // function then does the checking.
    c.def("get_model_api_session_token", &get_model_api_session_token, "self"_a, "api_url"_a.none(),
          "for_upload"_a.none() = false, "token"_a.none() = none, "retry"_a.none() = 3);
    // Both api_url and app_id have defaults, since either one is enough. With neither, and no
    // reusable token, the function raises AssertionError. When both are given, app_id is used and
    // the app host is not asked. An id found from api_url is kept for later attempts, so a refused
    // token does not repeat the lookup.
    c.def("get_app_api_session_token", &get_app_api_session_token, "self"_a, "api_url"_a.none() = none,
          "app_id"_a.none() = none, "for_upload"_a.none() = false, "token"_a.none() = none, "retry"_a.none() = 3);
    // The add-on list has its own getter and reload function and does not go through the registry
    // table, so the row templates above do not apply to it.
    c.def_prop_ro("addon_list", &addon_list);
    c.def("reload_addon_list", &reload_addon_list, "self"_a);
    c.def("get_addon", &get_addon, "self"_a, "key"_a.none());
    c.def("open_addon", &open_addon, "self"_a, "key"_a.none());
    // The argument order is not the order of precedence. A non-empty key wins, then addon.key, and
    // url is read when there is no key and no addon; its first host label in lower case becomes
    // the key. url is the first positional argument, so get_addon_session_token("airflow") treats
    // the word as a URL, finds no host in it and raises ValueError; a bare key is passed as
    // key="airflow". There is no retry parameter: one request is made, and a refusal raises
    // SystemError.
    c.def("get_addon_session_token", &get_addon_session_token, "self"_a, "url"_a.none() = none, "key"_a.none() = none,
          "addon"_a.none() = none, "token"_a.none() = none);

    // The 30 seconds in the first text are not set in this unit. The function tests the expired
    // field of JWTInfo and logs its min_token_validity_sec, so a change of that margin has to be
    // carried into the text by hand.
    kit::describe(
        c,
        {
            {"get_model_api_session_token",
             "Gets a short-lived session token for calling a deployed model's API.\n\n"
             "Pass the last token you got as `token`: while it stays valid for 30 more seconds it is returned "
             "as it is, which saves a round trip to the region's security API.\n\n"
             "Args:\n"
             "    api_url (str): The model's API URL.\n"
             "    for_upload (bool): A token that may upload model files.\n"
             "    token (str | None): A token you already hold.\n"
             "    retry (int): How many times a failed attempt is repeated, one second apart.",
             "str | None"},
            {"get_app_api_session_token",
             "Gets a short-lived session token for calling a deployed app's API.\n\n"
             "Pass the last token you got as `token`: while it is not expired it is returned as it is, which "
             "saves a round trip to the region's security API.\n\n"
             "Args:\n"
             "    api_url (str | None): The app's API URL (with /api/ in it).\n"
             "    app_id (int | None): The app ID; found from api_url when not given.\n"
             "    for_upload (bool): A token that may upload a new app version.\n"
             "    token (str | None): A token you already hold.\n"
             "    retry (int): How many times a failed attempt is repeated, one second apart.",
             "str | None"},
            {"addon_list",
             "Retrieves a list of add-ons (3rd party services) integrated into this region.\n\n"
             "Returns:\n    KvtList[AddOn]: A read-only list of add-ons.\n\n"
             "Example:\n    for addon in region.addon_list:\n        print(addon.key, addon.name)",
             "KvtList[AddOn]"},
            {"reload_addon_list",
             "Forces a reload of the add-on list from the region.\n\nExample:\n    region.reload_addon_list()", "None"},
            {"get_addon",
             "Retrieves an AddOn by its key.\n\n"
             "Args:\n    key (str): The add-on's unique identifier.\n\n"
             "Returns:\n    AddOn | None: The matching add-on, or None if not found.",
             "AddOn | None"},
            {"open_addon",
             "Opens the specified add-on in a browser or a suitable interface if supported.\n\n"
             "Args:\n    key (str): The add-on's unique identifier.",
             "None"},
            {"get_addon_session_token",
             "Gets a short-lived session token for calling an add-on's API.\n\n"
             "The add-on is named by `key`, by an `addon` of addon_list, or by its `url` (whose first host label "
             "is the key). A `token` you already hold is returned while it is not expired.",
             "str"},
        });
}

// get_connection has a function to itself, apart from the other connection operations, so that the
// code building the class can add it at a different point in the member order.
void add_connection_lookup_ops(kit::ClassBuilder &c) {
    // One parameter takes both a uuid and a name. The binding passes the value on untouched, and
    // telling the two apart is the work of get_connection.
    c.def("get_connection", &get_connection, "self"_a, "uuid_or_name"_a.none());
    // The outer braces are the list of rows and the inner ones its single row; a second member
    // added here would get its own inner pair.
    kit::describe(c, {{"get_connection",
                       "Retrieves a data connection by UUID or name.\n\n"
                       "Names are not guaranteed unique, so it's recommended to use UUIDs in production.\n"
                       "Letter case is ignored; several connections of the name raise NameError.\n\n"
                       "Args:\n    uuid_or_name (str): The connection's uuid, or its name (with its tree path).\n\n"
                       "Returns:\n    Connection | None: The connection, or None if not found.\n\n"
                       "Example:\n    conn = region.get_connection(\"sales-bucket\")",
                       "Connection | None"}});
}

// Binds the connection and secret operations of vault.cpp, the sort key first. get_connection is
// not among them, as add_connection_lookup_ops adds it.
void add_connection_and_secret_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    // Python rewrites a name such as __conn_list_sort_key to _Region__conn_list_sort_key when it
    // compiles the body of class Region. Names bound from C++ are not rewritten, so the full form
    // is spelled out; under the short name, code that relies on the rewriting would not find it.
    // It is static, so it takes just the connection and can serve directly as a sort key function.
    c.def_static("_Region__conn_list_sort_key", &conn_list_sort_key, "conn"_a.none());
    c.def_prop_ro("connection_list", &connection_list);
    c.def("reload_connection_list", &reload_connection_list, "self"_a);
    // can_write defaults to True, so a connection meant for reading needs an explicit
    // can_write=False. tree_path and can_write can be passed by position, which makes their order
    // part of the interface.
    c.def("create_connection", &create_connection, "self"_a, "name"_a.none(), "conn_conf"_a.none(),
          "tree_path"_a.none() = none, "can_write"_a.none() = true);
    // The uuid comes first and the rest matches create_connection, defaults included.
    // update_connection cannot tell an omitted argument from one passed with the default value:
    // leaving out can_write sends True and leaving out tree_path sends None, also for a connection
    // created with other values. Callers who want to keep such settings pass them again.
    c.def("update_connection", &update_connection, "self"_a, "conn_uuid"_a.none(), "name"_a.none(),
          "conn_conf"_a.none(), "tree_path"_a.none() = none, "can_write"_a.none() = true);
    // Here key is the secret's content and name is what identifies it, so the two must not be
    // swapped in a positional call; both are handles and the compiler would not notice.
    c.def("create_or_update_secret", &create_or_update_secret, "self"_a, "name"_a.none(), "key"_a.none());
    // shared defaults to None rather than False, so get_secret can see whether the caller chose a
    // vault, though the help text gives both values the same meaning. delete_secret below has no
    // such parameter, as it deals with personal secrets.
    c.def("get_secret", &get_secret, "self"_a, "name"_a.none(), "shared"_a.none() = none);
    c.def("delete_secret", &delete_secret, "self"_a, "name"_a.none());

    // The third field of a row may be null: update_connection passes nullptr there, while
    // reload_connection_list and delete_secret, which return nothing either, pass the text "None".
    kit::describe(
        c, {
               {"_Region__conn_list_sort_key", "The sort key of the connection list: the lower-case name.", "str"},
               {"connection_list",
                "Retrieves a sorted list of all data connections defined in this region.\n\n"
                "Returns:\n    KvtList[Connection]: A read-only list of connections sorted by name.\n\n"
                "Example:\n    for conn in region.connection_list:\n        print(conn.name, conn.uuid)",
                "KvtList[Connection]"},
               {"reload_connection_list",
                "Forces a reload of the data connection list from the region.\n\nExample:\n"
                "    region.reload_connection_list()",
                "None"},
               {"create_connection",
                "Creates a new data connection in this region.\n\n"
                "Args:\n"
                "    name (str): The connection's name.\n"
                "    conn_conf (ConnConf): The connection configuration.\n"
                "    tree_path (str | None): Optional hierarchical path for organising the connection, e.g. "
                "\"teamA/projects\".\n"
                "    can_write (bool): Allows write operations through the connection.\n\n"
                "Returns:\n    str: The uuid of the new connection.\n\n"
                "Example:\n"
                "    uuid = region.create_connection(\"sales-bucket\", S3ConnConf(bucket=\"sales\"))",
                "str"},
               {"update_connection",
                "Updates an existing data connection's configuration.\n\n"
                "Args:\n"
                "    conn_uuid (str): The uuid of the connection.\n"
                "    name (str): The connection's name: the old one, or a new one.\n"
                "    conn_conf (ConnConf): The new connection configuration.\n"
                "    tree_path (str | None): Optional hierarchical path for organising the connection.\n"
                "    can_write (bool): Allows write operations through the connection.\n\n"
                "Example:\n"
                "    region.update_connection(uuid, \"sales-bucket\", S3ConnConf(bucket=\"sales-2\"))",
                nullptr},
               {"create_or_update_secret",
                "Creates or updates a secret in the vault.\n\n"
                "Args:\n"
                "    name (str): The unique identifier of the secret.\n"
                "    key (str): The secret data or key to store.\n\n"
                "Returns:\n    str: The action string.",
                "str"},
               {"get_secret",
                "Retrieves a secret from the vault.\n\n"
                "Args:\n"
                "    name (str): The name of the secret.\n"
                "    shared (bool | None): True reads a secret an admin shared with you or your groups; False or "
                "None reads your personal vault.\n\n"
                "Returns:\n    tuple[str, int]: The secret value and its age in days.\n\n"
                "Example:\n    value, age = region.get_secret(\"API_KEY\")",
                "tuple[str, int]"},
               {"delete_secret",
                "Deletes a personal secret from the vault.\n\n"
                "Args:\n    name (str): The name of the secret.\n\nReturns:\n    None",
                "None"},
           });
}

// This one operation is implemented in registry.cpp beside the registry lists, yet it is bound
// apart from add_registry_ops so that it can take its own place in the class.
void add_model_deployment_ops(kit::ClassBuilder &c) {
    // The key has no default, so a bare recreate_model_deployment() fails with TypeError and
    // cannot touch a deployment by accident.
    c.def("recreate_model_deployment", &recreate_model_deployment, "self"_a, "model_deployment_key"_a.none());
    kit::describe(c, {{"recreate_model_deployment",
                       "Re-creates a model deployment, deleting and recreating it. This is an admin operation often "
                       "used in testing.\n\n"
                       "Args:\n    model_deployment_key (str): The key of the model deployment to recreate.\n\n"
                       "Example:\n    region.recreate_model_deployment(\"default\")",
                       "None"}});
}

}  // namespace kvt::site_control
