// K8sConsoleClient on a region's model and app registries: prefixes, models
// and apps, their versions and publication, deployments, registry access
// tokens and app database schemas. One request per call on the caller's
// thread; a refused reply becomes the converter's error result, except where
// an operation raises SystemError.
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

// Seconds a delete waits for the console.
constexpr int kDeleteTimeoutSec = 3;

nb::object normal_timeout(nb::handle self) { return timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")); }

nb::object converter(nb::handle self) { return nb::getattr(self, KIT_NAME("response_converter")); }

// Non-empty text only.
bool given(nb::handle text_or_none) { return has_value(text_or_none); }

// extra = {"params": params} unless there are none.
nb::dict with_params(nb::dict params) {
    nb::dict extra;
    if (nb::len(params) > 0) extra[KIT_NAME("params")] = params;
    return extra;
}

nb::dict with_form(nb::list form) {
    nb::dict extra;
    extra[KIT_NAME("data")] = form;
    return extra;
}

nb::list form(std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    nb::list pairs;
    for (auto [name, value] : fields) pairs.append(nb::make_tuple(name, value));
    return pairs;
}

// (records, OPResult) of a listing: each element of the reply's array converted.
nb::object listing(nb::handle self, const char *path, nb::dict params, const char *convert, const char *msg) {
    nb::object reply =
        send(self, KIT_NAME("get"), api_url(self, path), normal_timeout(self), with_params(std::move(params)));
    nb::list records;
    if (!reply_ok(reply)) return nb::make_tuple(records, failure_result(self, msg, reply));
    nb::object to_record = nb::getattr(converter(self), convert);
    for (nb::handle element : body_json(reply)) records.append(to_record(element));
    return nb::make_tuple(records, success_result());
}

// The first record whose fields equal the asked values (None for a value not asked).
nb::object first_matching(nb::handle records, std::initializer_list<std::pair<const char *, nb::handle>> wanted) {
    for (nb::handle record : records) {
        bool match = true;
        for (auto [path, value] : wanted) {
            if (!given(value)) continue;
            nb::object field = nb::borrow(record);
            nb::object rest = nb::str(path);
            for (nb::handle part : rest.attr("split")(".")) field = nb::getattr(field, part);
            if (!field.equal(value)) match = false;
        }
        if (match) return nb::borrow(record);
    }
    return nb::none();
}

// The id of a create reply: int of "id" when the decoded reply has it, else None.
nb::object created_id(nb::handle reply) {
    nb::object body = body_json(reply);
    if (!PyDict_Check(body.ptr()) || !contains(body, KIT_NAME("id"))) return nb::none();
    PyObject *id = PyNumber_Long(item(body, KIT_NAME("id")).ptr());
    if (!id) throw nb::python_error();
    return nb::steal(id);
}

// The console's answer to a delete as text: its "ok" value, or the whole decoded reply.
nb::object delete_answer(nb::handle reply) {
    nb::object body = body_json(reply);
    if (PyDict_Check(body.ptr()) && contains(body, KIT_NAME("ok"))) return text(item(body, KIT_NAME("ok")));
    return text(body);
}

// An "ok" of false is a refusal reported with a success status.
bool refused_ok(nb::handle reply) {
    nb::object body = body_json(reply);
    return PyDict_Check(body.ptr()) && contains(body, KIT_NAME("ok")) && !kit::truthy(item(body, KIT_NAME("ok")));
}

[[noreturn]] void raise_refusal(nb::handle prefix, nb::handle reply) {
    kit::raise(PyExc_SystemError,
               kit::concat_str({prefix, nb::int_(status_of(reply)), KIT_NAME(" "), body_text(reply)}));
}

// ---------------------------------------------------------------- prefixes

nb::dict prefix_params(nb::handle with_write_access, nb::handle prefix, nb::handle prefix_key) {
    kit::require_str(prefix, "prefix", true);
    kit::require_str(prefix_key, "prefix_key", true);
    nb::dict params;
    if (kit::truthy(with_write_access)) params[KIT_NAME("with_write_access")] = nb::bool_(true);
    if (given(prefix_key)) params[KIT_NAME("prefix_key")] = prefix_key;
    if (given(prefix)) params[KIT_NAME("prefix")] = prefix;
    return params;
}

nb::object get_model_prefixes(nb::handle self, nb::handle with_write_access, nb::handle prefix, nb::handle prefix_key) {
    return listing(self, "modelhost/model-prefixes/", prefix_params(with_write_access, prefix, prefix_key),
                   "convert_model_prefix_dict_to_model_prefix", "Could not get model prefix list.");
}

nb::object get_app_prefixes(nb::handle self, nb::handle with_write_access, nb::handle prefix, nb::handle prefix_key) {
    return listing(self, "apphost/app-prefixes/", prefix_params(with_write_access, prefix, prefix_key),
                   "convert_app_prefix_dict_to_app_prefix", "Could not get app prefix list.");
}

// A prefix picked by its text or key. An empty filter counts as not given: a
// pick without one would take an arbitrary prefix of the whole listing.
nb::object pick_prefix(nb::handle self, const char *listing_name, nb::handle prefix, nb::handle prefix_key) {
    kit::require_str(prefix, "prefix", true);
    kit::require_str(prefix_key, "prefix_key", true);
    if (!given(prefix) && !given(prefix_key)) {
        kit::check(false, kit::concat_str({KIT_NAME("You must either provide prefix or prefix_key. prefix: "), prefix,
                                           KIT_NAME(" , prefix_key :"), prefix_key}));
        return nb::none();
    }
    nb::tuple listed =
        kit::unpack(nb::getattr(self, listing_name)("prefix"_a = prefix, "prefix_key"_a = prefix_key), 2);
    if (!kit::truthy(nb::getattr(listed[1], KIT_NAME("success")))) return nb::none();
    return first_matching(listed[0], {{"prefix", prefix}, {"key", prefix_key}});
}

nb::object get_model_prefix(nb::handle self, nb::handle prefix, nb::handle prefix_key) {
    return pick_prefix(self, "get_model_prefixes", prefix, prefix_key);
}

nb::object get_app_prefix(nb::handle self, nb::handle prefix, nb::handle prefix_key) {
    return pick_prefix(self, "get_app_prefixes", prefix, prefix_key);
}

// ---------------------------------------------------------------- models and apps

nb::dict name_params(nb::handle prefix_key, nb::handle prefix, const char *name_key, nb::handle name) {
    kit::require_str(prefix_key, "prefix_key", true);
    kit::require_str(prefix, "prefix", true);
    kit::require_str(name, name_key, true);
    nb::dict params;
    if (given(prefix_key)) params[KIT_NAME("prefix_key")] = prefix_key;
    if (given(prefix)) params[KIT_NAME("prefix")] = prefix;
    if (given(name)) params[nb::str(name_key)] = name;
    return params;
}

nb::object get_models(nb::handle self, nb::handle prefix_key, nb::handle prefix, nb::handle model_name) {
    return listing(self, "modelhost/models/", name_params(prefix_key, prefix, "model_name", model_name),
                   "convert_model_dict_to_model_meta", "Could not get model list.");
}

nb::object get_apps(nb::handle self, nb::handle prefix_key, nb::handle prefix, nb::handle app_name) {
    return listing(self, "apphost/apps/", name_params(prefix_key, prefix, "app_name", app_name),
                   "convert_app_dict_to_app_meta", "Could not get app list.");
}

// The record of a prefix and name: the first listed whose name and prefix
// equal those asked (the console may match partially).
nb::object by_prefix_and_name(nb::handle self, const char *listing_name, const char *name_key, const char *prefix_path,
                              nb::handle prefix, nb::handle name) {
    kit::require_str(prefix, "prefix");
    kit::require_str(name, name_key);
    kit::check(given(prefix), KIT_NAME("prefix must not be None"));
    kit::check(given(name), kit::concat_str({nb::str(name_key), KIT_NAME(" must not be None")}));
    nb::dict kwargs;
    kwargs[KIT_NAME("prefix")] = prefix;
    kwargs[nb::str(name_key)] = name;
    nb::tuple listed = kit::unpack(nb::getattr(self, listing_name)(**kwargs), 2);
    nb::object result = listed[1];
    if (!kit::truthy(nb::getattr(result, KIT_NAME("success")))) return nb::make_tuple(nb::none(), result);
    return nb::make_tuple(first_matching(listed[0], {{"name", name}, {prefix_path, prefix}}), result);
}

nb::object get_model_by_prefix_and_name(nb::handle self, nb::handle prefix, nb::handle model_name) {
    return by_prefix_and_name(self, "get_models", "model_name", "model_prefix.prefix", prefix, model_name);
}

nb::object get_app_by_prefix_and_name(nb::handle self, nb::handle prefix, nb::handle app_name) {
    return by_prefix_and_name(self, "get_apps", "app_name", "app_prefix.prefix", prefix, app_name);
}

nb::object get_model_by_id(nb::handle self, nb::handle model_id) {
    kit::require_int(model_id, "model_id");
    nb::object url = api_url(self, "modelhost/models/") + text(model_id) + nb::str("/");
    nb::object reply = send(self, KIT_NAME("get"), url, normal_timeout(self));
    if (!reply_ok(reply))
        return nb::make_tuple(nb::none(),
                              nb::getattr(converter(self), KIT_NAME("get_exception_op_result"))(
                                  reply, "msg"_a = nb::str("Could not get model. model_id ") + text(model_id)));
    return nb::make_tuple(converter(self).attr("convert_model_dict_to_model_meta")(body_json(reply)), success_result());
}

// ---------------------------------------------------------------- creating and deleting

nb::object create_model(nb::handle self, nb::handle name, nb::handle prefix_key) {
    kit::require_str(name, "name");
    kit::require_str(prefix_key, "prefix_key");
    nb::object reply = send(self, KIT_NAME("post"), api_url(self, "modelhost/models/"), normal_timeout(self),
                            with_form(form({{"name", name}, {"prefix_key", prefix_key}})));
    if (!reply_ok(reply)) return nb::make_tuple(nb::none(), failure_result(self, "Could not create model", reply));
    return nb::make_tuple(created_id(reply), success_result());
}

nb::object get_or_create_app(nb::handle self, nb::handle name, nb::handle prefix_key, nb::handle deployment_setting_key,
                             nb::handle visible_name, nb::handle description, nb::handle startup_script,
                             nb::handle env_variables, nb::handle personal_secrets, nb::handle shared_secrets,
                             nb::handle icon) {
    kit::require_str(name, "name");
    kit::require_str(prefix_key, "prefix_key");
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    kit::require_str(visible_name, "visible_name", true);
    kit::require_str(description, "description", true);
    kit::require_str(startup_script, "startup_script", true);
    kit::require_dict(env_variables, "env_variables", true);
    kit::require_list(personal_secrets, "personal_secrets", true);
    kit::require_list(shared_secrets, "shared_secrets", true);
    kit::require_str(icon, "icon", true);

    nb::object url = api_url(self, "apphost/apps/");
    nb::dict body;
    body[KIT_NAME("name")] = name;
    body[KIT_NAME("prefix_key")] = prefix_key;
    body[KIT_NAME("deployment_setting_key")] = deployment_setting_key;
    for (auto [key, value] : {std::pair<const char *, nb::handle>{"visible_name", visible_name},
                              {"description", description},
                              {"startup_script", startup_script},
                              {"env_variables", env_variables},
                              {"personal_secrets", personal_secrets},
                              {"shared_secrets", shared_secrets},
                              {"icon", icon}})
        if (has_value(value)) body[nb::str(key)] = value;
    nb::object data = PR_GLOBAL("json").attr("dumps")(body).attr("encode")("utf-8");
    auto [proxies, verify] = proxy_settings();
    nb::object headers = nb::getattr(self, KIT_NAME("_get_auth_header"))();
    headers[KIT_NAME("Content-Type")] = nb::str("application/json");
    nb::object reply = PR_GLOBAL("requests")
                           .attr("post")(url, "data"_a = data, "headers"_a = headers, "proxies"_a = proxies,
                                         "verify"_a = verify, "timeout"_a = normal_timeout(self));
    if (!reply_ok(reply)) return nb::make_tuple(nb::none(), failure_result(self, "Could not create app", reply));
    return nb::make_tuple(created_id(reply), success_result());
}

nb::object delete_app(nb::handle self, nb::handle app_id) {
    kit::require_int(app_id, "app_id");
    nb::object url = api_url(self, "apphost/apps/") + text(app_id) + nb::str("/");
    nb::object reply = send(self, KIT_NAME("delete"), url, nb::int_(kDeleteTimeoutSec));
    nb::object refusal = kit::concat_str({KIT_NAME("Could not delete app with id: "), app_id, KIT_NAME(". \nError: ")});
    if (!reply_ok(reply) || refused_ok(reply)) raise_refusal(refusal, reply);
    return delete_answer(reply);
}

// ---------------------------------------------------------------- versions

nb::object create_version(nb::handle self, const char *path, const char *id_field, nb::handle id, const char *key_field,
                          nb::handle key, nb::handle version, const char *convert, const char *msg) {
    nb::list fields = form({{id_field, id}, {key_field, key}});
    if (!version.is_none()) fields.append(nb::make_tuple("version", version));
    nb::object reply = send(self, KIT_NAME("post"), api_url(self, path), normal_timeout(self), with_form(fields));
    if (!reply_ok(reply)) return nb::make_tuple(nb::none(), failure_result(self, msg, reply));
    return nb::make_tuple(nb::getattr(converter(self), convert)(body_json(reply)), success_result());
}

nb::object create_model_meta_version(nb::handle self, nb::handle model_id, nb::handle deployment_key,
                                     nb::handle version) {
    kit::require_int(model_id, "model_id");
    kit::require_str(deployment_key, "deployment_key");
    kit::require_str(version, "version", true);
    return create_version(self, "modelhost/model-versions/", "model_meta_id", model_id, "deployment_key",
                          deployment_key, version, "convert_model_version_dict_to_model_version",
                          "Could not create model version");
}

nb::object create_app_meta_version(nb::handle self, nb::handle app_id, nb::handle deployment_setting_key,
                                   nb::handle version) {
    kit::require_int(app_id, "app_id");
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    kit::require_str(version, "version", true);
    return create_version(self, "apphost/app-versions/", "app_meta_id", app_id, "deployment_setting_key",
                          deployment_setting_key, version, "convert_app_version_dict_to_app_version",
                          "Could not create app version");
}

nb::object publish(nb::handle self, const char *path, nb::handle version_id, const char *msg) {
    nb::object url = api_url(self, path) + text(version_id) + nb::str("/publish/");
    nb::object reply = send(self, KIT_NAME("patch"), url, normal_timeout(self));
    return reply_ok(reply) ? success_result() : failure_result(self, msg, reply);
}

nb::object publish_model_meta_version(nb::handle self, nb::handle model_meta_version_id) {
    kit::require_int(model_meta_version_id, "model_meta_version_id");
    return publish(self, "modelhost/model-versions/", model_meta_version_id, "Could not publish model meta version");
}

nb::object publish_app_meta_version(nb::handle self, nb::handle app_meta_version_id) {
    kit::require_int(app_meta_version_id, "app_meta_version_id");
    return publish(self, "apphost/app-versions/", app_meta_version_id, "Could not publish app meta version");
}

nb::object delete_app_version(nb::handle self, nb::handle app_id, nb::handle version, nb::handle app_version_id) {
    kit::require_int(app_id, "app_id");
    kit::require_int(app_version_id, "app_version_id");
    nb::object quote = kit::import("urllib.parse").attr("quote");
    nb::object url =
        kit::concat({api_url(self, "apphost/app-versions/"), text(app_version_id), nb::str("/?app_id="),
                     quote(text(app_id), "safe"_a = ""), nb::str("&version="), quote(text(version), "safe"_a = "")});
    nb::object reply = send(self, KIT_NAME("delete"), url, nb::int_(kDeleteTimeoutSec));
    nb::object refusal = kit::concat_str({KIT_NAME("Could not delete app version with app_id: "), app_id,
                                          KIT_NAME(" version: "), version, KIT_NAME(". \nError: ")});
    if (!reply_ok(reply) || refused_ok(reply)) raise_refusal(refusal, reply);
    return delete_answer(reply);
}

// ---------------------------------------------------------------- deployments

nb::object get_model_deployments(nb::handle self) {
    return listing(self, "modelhost/model-deployments/", nb::dict(),
                   "convert_model_deployment_dict_to_model_deployment", "Could not get model deployment list.");
}

nb::object get_app_deployment_settings(nb::handle self) {
    return listing(self, "apphost/app-deployments/", nb::dict(),
                   "convert_app_deployment_setting_dict_to_app_deployment_setting",
                   "Could not get app deployment setting list.");
}

}  // namespace

nb::object recreate_model_deployment(nb::handle self, nb::handle model_deployment_key) {
    kit::require_str(model_deployment_key, "model_deployment_key");
    nb::object error_text = kit::concat(
        {nb::str("Could not re-create model deployment with key "), nb::borrow(model_deployment_key), nb::str(".")});
    try {
        nb::object url =
            api_url(self, "modelhost/model-deployments/") + kit::path_segment(model_deployment_key) + nb::str("/recreate/");
        nb::object reply = send(self, KIT_NAME("post"), url, normal_timeout(self));
        if (!reply_ok(reply)) kit::raise(PyExc_SystemError, kit::concat({error_text, nb::str(". "), body_text(reply)}));
        logger_of(self).attr("info")(kit::concat({nb::str("Model deployment with key: "),
                                                  nb::borrow(model_deployment_key), nb::str(" is being recreated.")}));
        return nb::none();
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        raise_from(PyExc_SystemError, kit::concat({error_text, nb::str(". "), nb::str(exc)}), exc);
    }
}

namespace {

// ---------------------------------------------------------------- registry access tokens

nb::object token(nb::handle self, const char *path, const char *id_field, nb::handle id, nb::handle upload,
                 const char *msg) {
    nb::object reply = send(self, KIT_NAME("get"), api_url(self, path), normal_timeout(self),
                            with_form(form({{id_field, id}, {"upload", upload}})));
    if (!reply_ok(reply)) return nb::make_tuple(nb::none(), failure_result(self, msg, reply));
    return nb::make_tuple(item(body_json(reply), KIT_NAME("token")), success_result());
}

nb::object get_model_token(nb::handle self, nb::handle model_id, nb::handle upload) {
    kit::require_int(model_id, "model_id");
    return token(self, "modelhost/model-auth/", "model_id", model_id, upload, "Could not get model auth token");
}

nb::object get_app_token(nb::handle self, nb::handle app_id, nb::handle upload) {
    kit::require_int(app_id, "app_id");
    return token(self, "apphost/app-auth/", "app_id", app_id, upload, "Could not get app auth token.");
}

// ---------------------------------------------------------------- app databases

nb::object prepare_app_db(nb::handle self, nb::handle app_id, nb::handle deployment_setting_key) {
    kit::require_int(app_id, "app_id");
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    nb::object reply = send(self, KIT_NAME("post"), api_url(self, "apphost/app-dbs/"), normal_timeout(self),
                            with_form(form({{"app_id", app_id}, {"deployment_setting_key", deployment_setting_key}})));
    if (!reply_ok(reply))
        kit::raise(PyExc_SystemError, kit::concat_str({KIT_NAME("Could not create application db schema: "),
                                                       nb::int_(status_of(reply)), KIT_NAME(": "), body_text(reply)}));
    nb::object body = body_json(reply);
    if (!contains(body, KIT_NAME("db_schema"))) kit::raise(PyExc_ValueError, "db_schema not found in response");
    nb::object schema = text(item(body, KIT_NAME("db_schema")));
    if (!contains(body, KIT_NAME("db_conn_str"))) kit::raise(PyExc_ValueError, "db_conn_str not found in response");
    return nb::make_tuple(schema, text(item(body, KIT_NAME("db_conn_str"))));
}

nb::object remove_app_db(nb::handle self, nb::handle prefix_key, nb::handle app_name,
                         nb::handle deployment_setting_key) {
    kit::require_str(prefix_key, "prefix_key");
    kit::require_str(app_name, "app_name");
    kit::require_str(deployment_setting_key, "deployment_setting_key");
    nb::object reply = send(
        self, KIT_NAME("post"), api_url(self, "apphost/app-dbs/remove/"), normal_timeout(self),
        with_form(form(
            {{"prefix_key", prefix_key}, {"app_name", app_name}, {"deployment_setting_key", deployment_setting_key}})));
    if (!reply_ok(reply))
        kit::raise(PyExc_SystemError, kit::concat_str({KIT_NAME("Could not remove application db schema: "),
                                                       nb::int_(status_of(reply)), KIT_NAME(": "), body_text(reply)}));
    return nb::none();
}

}  // namespace

void define_hosting_operations(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def("get_model_prefix", &get_model_prefix, "self"_a, "prefix"_a.none() = none, "prefix_key"_a.none() = none,
          "The model prefix of this text or key, or None.");
    c.def("get_app_prefix", &get_app_prefix, "self"_a, "prefix"_a.none() = none, "prefix_key"_a.none() = none,
          "The app prefix of this text or key, or None.");
    c.def("get_model_prefixes", &get_model_prefixes, "self"_a, "with_write_access"_a.none() = false,
          "prefix"_a.none() = none, "prefix_key"_a.none() = none, "(model prefixes, OPResult) of the region.");
    c.def("get_app_prefixes", &get_app_prefixes, "self"_a, "with_write_access"_a.none() = false,
          "prefix"_a.none() = none, "prefix_key"_a.none() = none, "(app prefixes, OPResult) of the region.");
    c.def("get_model_by_prefix_and_name", &get_model_by_prefix_and_name, "self"_a, "prefix"_a.none(),
          "model_name"_a.none(), "(the model of this prefix and name or None, OPResult).");
    c.def("get_app_by_prefix_and_name", &get_app_by_prefix_and_name, "self"_a, "prefix"_a.none(), "app_name"_a.none(),
          "(the app of this prefix and name or None, OPResult).");
    c.def("delete_app", &delete_app, "self"_a, "app_id"_a.none(),
          "Deletes an app; returns the console's answer as text, raises SystemError when refused.");
    c.def("delete_app_version", &delete_app_version, "self"_a, "app_id"_a.none(), "version"_a.none(),
          "app_version_id"_a.none() = 0,
          "Deletes an app version; returns the console's answer as text, raises SystemError when refused.");
    c.def("prepare_app_db", &prepare_app_db, "self"_a, "app_id"_a.none(), "deployment_setting_key"_a.none(),
          "Has the console prepare an app's database schema: (schema name, connection string).");
    c.def("remove_app_db", &remove_app_db, "self"_a, "prefix_key"_a.none(), "app_name"_a.none(),
          "deployment_setting_key"_a.none(), "Has the console remove an app's database schema.");
    c.def("get_models", &get_models, "self"_a, "prefix_key"_a.none() = none, "prefix"_a.none() = none,
          "model_name"_a.none() = none, "(models, OPResult) of the region, optionally filtered.");
    c.def("get_apps", &get_apps, "self"_a, "prefix_key"_a.none() = none, "prefix"_a.none() = none,
          "app_name"_a.none() = none, "(apps, OPResult) of the region, optionally filtered.");
    c.def("get_model_deployments", &get_model_deployments, "self"_a, "(model deployments, OPResult) of the region.");
    c.def("get_app_deployment_settings", &get_app_deployment_settings, "self"_a,
          "(app deployment settings, OPResult) of the region.");
    c.def("create_model", &create_model, "self"_a, "name"_a.none(), "prefix_key"_a.none(),
          "Creates a model under a model prefix: (model id or None, OPResult).");
    c.def("get_or_create_app", &get_or_create_app, "self"_a, "name"_a.none(), "prefix_key"_a.none(),
          "deployment_setting_key"_a.none(), "visible_name"_a.none() = none, "description"_a.none() = none,
          "startup_script"_a.none() = none, "env_variables"_a.none() = none, "personal_secrets"_a.none() = none,
          "shared_secrets"_a.none() = none, "icon"_a.none() = none,
          "The id of the app of this prefix and name, created when needed: (app id or None, OPResult).");
    c.def("create_model_meta_version", &create_model_meta_version, "self"_a, "model_id"_a.none(),
          "deployment_key"_a.none(), "version"_a.none() = none,
          "Adds a version to a model: (ModelMetaVersion or None, OPResult).");
    c.def("create_app_meta_version", &create_app_meta_version, "self"_a, "app_id"_a.none(),
          "deployment_setting_key"_a.none(), "version"_a.none() = none,
          "Adds a version to an app: (AppMetaVersion or None, OPResult).");
    c.def("get_model_token", &get_model_token, "self"_a, "model_id"_a.none(), "upload"_a.none(),
          "A registry access token of a model: (token or None, OPResult).");
    c.def("get_model_by_id", &get_model_by_id, "self"_a, "model_id"_a.none(),
          "(the model of this id or None, OPResult).");
    c.def("publish_model_meta_version", &publish_model_meta_version, "self"_a, "model_meta_version_id"_a.none(),
          "Publishes a model version.");
    c.def("publish_app_meta_version", &publish_app_meta_version, "self"_a, "app_meta_version_id"_a.none(),
          "Publishes an app version.");
    c.def("get_app_token", &get_app_token, "self"_a, "app_id"_a.none(), "upload"_a.none(),
          "A registry access token of an app: (token or None, OPResult).");
}

}  // namespace kvt::plane_rest
