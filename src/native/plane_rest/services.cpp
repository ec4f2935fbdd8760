// The console services of the client: the region's saved connections, the
// users' personal and shared secrets, the AI assistant configurations and the
// add-on services, with the converters of their records.
//
// Each operation is one blocking request on the caller's thread (a lookup is
// one listing); nothing is kept between calls. A reply of status 400 or above
// becomes an error result; every other failure reaches the caller raised.
// Log lines carry names and keys, never a secret's value, a configuration or
// a token; identifiers placed in a path are one percent-encoded segment.
#include "native/plane_rest/plane_rest.h"
#include "kit/describe.h"

namespace kvt::plane_rest {

namespace {

nb::object converter_of(nb::handle self) { return nb::getattr(self, KIT_NAME("response_converter")); }

nb::object normal_timeout(nb::handle self) { return timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")); }

// The keyword arguments of a request whose body is the form (requests sends a
// dict form-encoded, in insertion order, and leaves out fields set to None).
nb::dict form_body(nb::dict form) {
    nb::dict extra;
    extra[KIT_NAME("data")] = form;
    return extra;
}

void debug(nb::handle self, std::initializer_list<nb::handle> parts) {
    logger_of(self).attr("debug")(kit::concat_str(parts));
}

// dict.get(key, fallback) for an exact dict.
nb::object get_or(nb::handle dict, nb::handle key, nb::handle fallback) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
}

[[noreturn]] void raise_not_object(const char *what, nb::handle value) {
    PyErr_Format(PyExc_TypeError, "%s is not a JSON object but %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// The body of a successful reply, which must be a JSON object.
nb::object json_object(nb::handle response) {
    nb::object body = body_json(response);
    if (!PyDict_Check(body.ptr())) raise_not_object("The console's reply", body);
    return body;
}

[[noreturn]] void raise_not_array(const char *what, nb::handle value) {
    PyErr_Format(PyExc_TypeError, "%s is not a JSON array but %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// The body of a successful reply, which must be a JSON array.
nb::object json_array(nb::handle response) {
    nb::object body = body_json(response);
    if (!PyList_Check(body.ptr())) raise_not_array("The console's reply", body);
    return body;
}

// Whether a decoded list reply has entries to walk: an array does; an empty
// object or text reads as an empty list; any other value is refused.
bool has_items(nb::handle value, const char *what) {
    if (PyList_Check(value.ptr())) return true;
    if ((PyDict_Check(value.ptr()) || PyUnicode_Check(value.ptr())) && !kit::truthy(value)) return false;
    raise_not_array(what, value);
}

// OPResult(error=True, msg=msg)
nb::object error_op_result(nb::handle msg) { return PR_GLOBAL("OPResult")("error"_a = true, "msg"_a = msg); }

// The (records, result) pair of a listing.
std::pair<nb::object, nb::object> listing(nb::handle self, const char *operation) {
    nb::tuple pair = kit::unpack(nb::getattr(self, nb::str(operation))(), 2);
    return {pair[0], pair[1]};
}

bool succeeded(nb::handle result) { return kit::truthy(nb::getattr(result, KIT_NAME("success"))); }

// ---------------------------------------------------------------- connections

// "conn/connection/<uuid>/" with the uuid as one percent-encoded segment: a
// crafted uuid ("../secret/delete") cannot move the Bearer token to another
// endpoint, and an empty one, which would address the collection itself, is
// refused before anything is sent (also under python -O).
nb::object connection_url(nb::handle self, nb::handle conn_uuid, const char *action) {
    if (PyUnicode_GET_LENGTH(conn_uuid.ptr()) == 0)
        kit::raise(PyExc_AssertionError, nb::str("conn_uuid must be provided to {}").format(action));
    return api_url(self, "conn/connection/") + kit::path_segment(conn_uuid) + nb::str("/");
}

// The fields of a connection to save; a configuration value without a JSON
// form fails here, before anything is sent.
nb::dict connection_form(nb::handle name, nb::handle conn_conf, nb::handle tree_path, nb::handle can_write,
                         bool with_type) {
    nb::object configuration = PR_GLOBAL("json").attr("dumps")(conn_conf.attr("model_dump")());
    nb::dict form;
    form[KIT_NAME("name")] = name;
    if (with_type) form[KIT_NAME("connection_type")] = kit::str(nb::getattr(conn_conf, KIT_NAME("conn_type")));
    form[KIT_NAME("connection_configuration")] = configuration;
    form[KIT_NAME("can_write")] = kit::str(can_write);
    if (!tree_path.is_none()) form[KIT_NAME("tree_path")] = tree_path;
    return form;
}

nb::object convert_connection(nb::handle self, nb::handle conn_dict) {
    return nb::getattr(converter_of(self), KIT_NAME("convert_conn_dict_to_saved_connection"))(
        conn_dict, nb::getattr(self, KIT_NAME("region")), KIT_NAME("Connections"));
}

// ---------------------------------------------------------------- add-ons

// The record class of each add-on kind, by the names of the kind's member and
// of the class; other kinds get ExternalService.
struct AddOnKind {
    nb::handle member, record;
};
const AddOnKind (&add_on_kinds())[6] {
    static const AddOnKind kinds[] = {
        {KIT_NAME("AIRFLOW"), KIT_NAME("WorkflowService")},      {KIT_NAME("MLFLOW"), KIT_NAME("ExperimentService")},
        {KIT_NAME("GRAFANA"), KIT_NAME("ObservabilityService")}, {KIT_NAME("SUPERSET"), KIT_NAME("SupersetService")},
        {KIT_NAME("HARBOR"), KIT_NAME("HarborService")},         {KIT_NAME("GITEA"), KIT_NAME("GiteaService")},
    };
    return kinds;
}

// An optional text member of an add-on entry: None when absent or empty.
nb::object optional_text(nb::handle entry, nb::handle key) {
    nb::object value = get_or(entry, key, nb::none());
    if (!has_value(value)) return nb::none();
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "add-on member '%U' must be str, not %s", key.ptr(),
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    return value;
}

// The "configuration" member: JSON text of an object, or nothing.
nb::object add_on_configuration(nb::handle entry) {
    nb::object value = get_or(entry, KIT_NAME("configuration"), nb::none());
    if (!has_value(value)) return nb::none();
    nb::object decoded = nb::getattr(PR_GLOBAL("json"), KIT_NAME("loads"))(value);
    if (!decoded.is_none() && !PyDict_Check(decoded.ptr())) raise_not_object("The add-on configuration", decoded);
    return decoded;
}

// The listing filtered to one record class; a failed listing's result is
// handed on with an empty list.
nb::object services_of_class(nb::handle self, nb::handle cls) {
    auto [services, result] = listing(self, "get_external_services");
    nb::list kept;
    if (!succeeded(result)) return nb::make_tuple(kept, result);
    for (nb::handle service : services)
        if (kit::is_instance(service, cls)) kept.append(service);
    return nb::make_tuple(kept, result);
}

// One add-on fetch: a GET whose form body names the add-on.
nb::object fetch_add_on(nb::handle self, nb::handle service_key, const char *path, const char *failure,
                        bool token_only) {
    kit::require_str(service_key, "service_key");
    nb::object url = api_url(self, path);
    nb::dict form;
    form[KIT_NAME("ext_svc_key")] = service_key;
    nb::object response = send(self, KIT_NAME("get"), url, normal_timeout(self), form_body(form));
    if (!reply_ok(response)) return nb::make_tuple(nb::none(), failure_result(self, failure, response));
    nb::object body = body_json(response);
    return nb::make_tuple(token_only ? item(body, KIT_NAME("token")) : body, success_result());
}

}  // namespace

// ---------------------------------------------------------------- converters

nb::object get_conn_conf_class(nb::handle conn_type) {
    return nb::getattr(PR_GLOBAL("ConnConfClassFactory"), KIT_NAME("get_conn_conf_class"))(conn_type);
}

nb::object convert_conn_dict(nb::handle conn_dict, nb::handle region, nb::handle key_prefix) {
    kit::require_dict(conn_dict, "conn_dict");
    kit::require_str(key_prefix, "key_prefix", true);

    nb::object key = text(item(conn_dict, KIT_NAME("name")));
    nb::object tree_path = get_or(conn_dict, KIT_NAME("tree_path"), nb::none());
    if (kit::truthy(tree_path)) {
        nb::object path = text(tree_path);
        if (!kit::truthy(nb::getattr(path, KIT_NAME("endswith"))(KIT_NAME("/")))) path = path + KIT_NAME("/");
        key = path + key;
    }
    if (has_value(key_prefix)) {
        nb::object prefix = nb::borrow(key_prefix) + KIT_NAME("/");
        if (!kit::truthy(nb::getattr(key, KIT_NAME("startswith"))(prefix))) key = prefix + key;
    }

    bool can_write = contains(conn_dict, KIT_NAME("can_write")) && flag_rule(item(conn_dict, KIT_NAME("can_write")));

    nb::object conn_type =
        nb::getattr(PR_GLOBAL("KVTConn"), KIT_NAME("from_value"))(item(conn_dict, KIT_NAME("connection_type")));
    nb::object cls = nb::getattr(PR_GLOBAL("K8sResponseConverter"), KIT_NAME("_get_conn_conf_class"))(conn_type);

    nb::object conn_conf;
    if (contains(conn_dict, KIT_NAME("conn_conf"))) {
        nb::object given = item(conn_dict, KIT_NAME("conn_conf"));
        if (!PyDict_Check(given.ptr())) raise_not_object("conn_conf", given);
        // Members the class does not declare are dropped, not refused.
        nb::object declared = nb::getattr(cls, KIT_NAME("model_fields"));
        nb::dict fields;
        for (auto [name, value] : nb::borrow<nb::dict>(given))
            if (contains(declared, name)) fields[name] = value;
        conn_conf = nb::getattr(cls, KIT_NAME("model_validate"))(fields);
        nb::setattr(conn_conf, KIT_NAME("uuid"), text(item(conn_dict, KIT_NAME("uuid"))));
    } else {
        conn_conf = cls("uuid"_a = text(item(conn_dict, KIT_NAME("uuid"))));
    }

    nb::object owner_email = nb::borrow(KIT_NAME("?@?.?"));
    if (contains(conn_dict, KIT_NAME("owner_email"))) owner_email = text(item(conn_dict, KIT_NAME("owner_email")));
    nb::object login_email = nb::getattr(nb::getattr(region, KIT_NAME("k8s_config")), KIT_NAME("email"));
    bool editable = kit::equals(owner_email, login_email);

    return PR_GLOBAL("DefinedConnection")("uuid"_a = text(item(conn_dict, KIT_NAME("uuid"))), "conn_conf"_a = conn_conf,
                                          "key"_a = key, "region"_a = region, "can_write"_a = can_write,
                                          "editable"_a = editable, "owner_email"_a = owner_email);
}

nb::object convert_ext_svc(nb::handle self, nb::handle ext_svc_dict) {
    kit::require_dict(ext_svc_dict, "ext_svc_dict");
    nb::object logger = nb::getattr(self, KIT_NAME("logger"));
    nb::object kinds = PR_GLOBAL("ExternalServiceType");
    nb::object kind;
    try {
        kind = nb::getattr(kinds, KIT_NAME("from_value"))(item(ext_svc_dict, KIT_NAME("service_type")));
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        log_with_trace(logger, "error", nb::str("Could not convert add-on dict ") + kit::str(ext_svc_dict), exc);
        return nb::none();
    }
    if (!kit::truthy(kind)) {
        logger.attr("warning")(nb::str("Could not convert add-on dict ") + kit::str(ext_svc_dict) +
                               nb::str(". Ignoring service."));
        return nb::none();
    }

    nb::dict fields;
    for (nb::handle name :
         {KIT_NAME("url"), KIT_NAME("oauth_key"), KIT_NAME("db_key"), KIT_NAME("obj_key"), KIT_NAME("git_key")})
        fields[name] = optional_text(ext_svc_dict, name);
    fields[KIT_NAME("configuration")] = add_on_configuration(ext_svc_dict);

    nb::object record = PR_GLOBAL("ExternalService");
    bool typed = false;
    for (const AddOnKind &k : add_on_kinds()) {
        if (kit::equals(kind, nb::getattr(kinds, k.member))) {
            record = global(k.record);
            typed = true;
            break;
        }
    }
    fields[KIT_NAME("key")] = text(item(ext_svc_dict, KIT_NAME("key")));
    fields[KIT_NAME("name")] = text(item(ext_svc_dict, KIT_NAME("name")));
    if (!typed) fields[KIT_NAME("service_type")] = kind;
    return record(**fields);
}

// ---------------------------------------------------------------- connections

nb::object get_connections(nb::handle self) {
    nb::object url = api_url(self, "conn/connection/");
    nb::object response = send(self, KIT_NAME("get"), url, normal_timeout(self));
    debug(self, {KIT_NAME("Getting connections for region "),
                 nb::getattr(nb::getattr(self, KIT_NAME("region")), KIT_NAME("name"))});
    nb::list connections;
    if (!reply_ok(response))
        return nb::make_tuple(connections, failure_result(self, "Could not get defined connections.", response));
    for (nb::handle element : json_array(response)) connections.append(convert_connection(self, element));
    return nb::make_tuple(connections, success_result());
}

nb::object get_connection_by_uuid(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    nb::object url = connection_url(self, conn_uuid, "get");
    nb::object response = send(self, KIT_NAME("get"), url, normal_timeout(self));
    if (!reply_ok(response))
        return nb::make_tuple(nb::none(), failure_result(self, "Could not get defined connection.", response));
    return nb::make_tuple(convert_connection(self, body_json(response)), success_result());
}

nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write) {
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    nb::object url = api_url(self, "conn/connection/");
    nb::dict form = connection_form(name, conn_conf, tree_path, can_write, true);
    nb::object response = send(self, KIT_NAME("post"), url, normal_timeout(self), form_body(form));
    debug(self, {KIT_NAME("Creating connection "), name});
    if (!reply_ok(response))
        return nb::make_tuple(nb::none(), failure_result(self, "Could not create connection", response));
    nb::object body = json_object(response);
    nb::object uuid = contains(body, KIT_NAME("uuid")) ? text(item(body, KIT_NAME("uuid"))) : nb::none();
    return nb::make_tuple(uuid, success_result());
}

nb::object update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                             nb::handle tree_path, nb::handle can_write) {
    kit::require_str(conn_uuid, "conn_uuid");
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    nb::object url = connection_url(self, conn_uuid, "update");
    nb::dict form = connection_form(name, conn_conf, tree_path, can_write, false);
    nb::object response = send(self, KIT_NAME("put"), url, normal_timeout(self), form_body(form));
    if (reply_ok(response)) return success_result();
    return failure_result(self, "Could not update connection", response);
}

nb::object delete_connection(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    nb::object url = connection_url(self, conn_uuid, "delete");
    nb::object response = send(self, KIT_NAME("delete"), url, normal_timeout(self));
    if (reply_ok(response)) return success_result();
    return failure_result(self, "Could not delete connection.", response);
}

// ---------------------------------------------------------------- secrets

nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared) {
    kit::require_str(name, "name");
    nb::object url = api_url(self, "conn/secret/retrieve/");
    nb::dict form;
    form[KIT_NAME("name")] = name;
    if (!shared.is_none()) form[KIT_NAME("shared")] = kit::str(shared);
    nb::object kind = (!shared.is_none() && kit::truthy(shared)) ? nb::str("shared") : nb::str("personal");
    nb::object response = send(self, KIT_NAME("post"), url, normal_timeout(self), form_body(form));
    debug(self, {KIT_NAME("Getting "), kind, KIT_NAME(" secret '"), name, KIT_NAME("'")});
    if (!reply_ok(response)) {
        // The refusal is the caller's to report: the conversion logs nothing.
        nb::object result = nb::getattr(converter_of(self), KIT_NAME("get_exception_op_result"))(
            response, "msg"_a = nb::str("Could not get ") + kind + nb::str(" secret."), "log_error"_a = false);
        return nb::make_tuple(nb::none(), -1, result);
    }
    nb::object body = json_object(response);
    nb::object value = get_or(body, KIT_NAME("decrypted_key"), nb::none());
    kit::require_str(value, "decrypted_key", true);
    nb::object age = get_or(body, KIT_NAME("age"), nb::int_(-1));
    kit::require_int(age, "age", true);
    if (value.is_none() || PyUnicode_GET_LENGTH(value.ptr()) == 0)
        kit::raise(PyExc_ValueError,
                   "Could not receive decrypted_key from server. Please retry, if the error persists, recreate key.");
    return nb::make_tuple(value, age, success_result());
}

nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key) {
    kit::require_str(name, "name");
    kit::require_str(key, "key");
    nb::object url = api_url(self, "conn/secret/create-or-update/");
    nb::dict form;
    form[KIT_NAME("name")] = name;
    form[KIT_NAME("key")] = key;
    nb::object response = send(self, KIT_NAME("post"), url, normal_timeout(self), form_body(form));
    debug(self, {KIT_NAME("Creating or updating personal secret '"), name, KIT_NAME("'")});
    if (!reply_ok(response))
        return nb::make_tuple(nb::none(),
                              failure_result(self, "Could not create or update personal secret.", response));
    return nb::make_tuple(get_or(json_object(response), KIT_NAME("detail"), KIT_NAME("?")), success_result());
}

nb::object delete_secret(nb::handle self, nb::handle name) {
    kit::require_str(name, "name");
    nb::object url = api_url(self, "conn/secret/delete/");
    nb::dict form;
    form[KIT_NAME("name")] = name;
    nb::object response = send(self, KIT_NAME("post"), url, normal_timeout(self), form_body(form));
    debug(self, {KIT_NAME("Deleting personal secret '"), name, KIT_NAME("'")});
    if (reply_ok(response)) return success_result();
    return failure_result(self, "Could not delete personal secret.", response);
}

// ---------------------------------------------------------------- AI assistants

nb::object get_ai_assistants(nb::handle self, nb::handle include_custom_tokens) {
    nb::object url = api_url(self, "ml/ai-assistants/");
    nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")));
    if (!reply_ok(response))
        return nb::make_tuple(nb::none(), failure_result(self, "Could not get AI Assistants list", response));
    nb::object assistants = body_json(response);
    // Hidden tokens: each top-level truthy "custom_token" reads "removed".
    if (!kit::truthy(include_custom_tokens) && has_items(assistants, "The AI assistant list")) {
        for (nb::handle config : assistants) {
            if (!PyDict_Check(config.ptr())) raise_not_object("An AI assistant configuration", config);
            nb::object token = get_or(config, KIT_NAME("custom_token"), nb::none());
            if (kit::truthy(token)) nb::borrow<nb::dict>(config)[KIT_NAME("custom_token")] = KIT_NAME("removed");
        }
    }
    return nb::make_tuple(assistants, success_result());
}

nb::object get_ai_assistant_config(nb::handle self, nb::handle key) {
    kit::require_str(key, "key");
    // The key is one percent-encoded segment, like every identifier in a path.
    nb::object url = api_url(self, "ml/ai-assistants/") + kit::path_segment(key) + nb::str("/");
    nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")));
    if (!reply_ok(response)) {
        nb::object msg = nb::str("Could not get AI Assistant with key ") + key;
        return nb::make_tuple(
            nb::none(), nb::getattr(converter_of(self), KIT_NAME("get_exception_op_result"))(response, "msg"_a = msg));
    }
    return nb::make_tuple(body_json(response), success_result());
}

// ---------------------------------------------------------------- add-ons

nb::object get_external_services(nb::handle self) {
    nb::object url = api_url(self, "externalservice/externalservices/");
    nb::object response = send(self, KIT_NAME("get"), url, normal_timeout(self));
    nb::list services;
    if (!reply_ok(response))
        return nb::make_tuple(services, failure_result(self, "Could not get add-ons list.", response));
    nb::object entries = body_json(response);
    if (has_items(entries, "The add-on list")) {
        nb::object convert = nb::getattr(converter_of(self), KIT_NAME("convert_ext_svc_dict_to_external_svc"));
        for (nb::handle entry : entries) {
            nb::object service = convert(entry);
            if (!service.is_none()) services.append(service);
        }
    }
    return nb::make_tuple(services, success_result());
}

nb::object get_workflow_services(nb::handle self) { return services_of_class(self, PR_GLOBAL("WorkflowService")); }
nb::object get_experiment_services(nb::handle self) { return services_of_class(self, PR_GLOBAL("ExperimentService")); }
nb::object get_observability_services(nb::handle self) {
    return services_of_class(self, PR_GLOBAL("ObservabilityService"));
}

nb::object get_workflow_service_by_key(nb::handle self, nb::handle service_key) {
    kit::require_str(service_key, "service_key");
    auto [services, result] = listing(self, "get_workflow_services");
    if (!succeeded(result)) return nb::make_tuple(nb::none(), result);
    for (nb::handle service : services)
        if (kit::equals(nb::getattr(service, KIT_NAME("key")), service_key))
            return nb::make_tuple(service, success_result());
    return nb::make_tuple(nb::none(),
                          error_op_result(nb::str("Service with key : ") + service_key + nb::str(" not found")));
}

nb::object get_experiment_service(nb::handle self, nb::handle service_key, nb::handle service_name) {
    kit::require_str(service_key, "service_key", true);
    kit::require_str(service_name, "service_name", true);
    bool by_key = has_value(service_key), by_name = has_value(service_name);
    kit::check(by_key || by_name, KIT_NAME("service_key or service_name must be provided"));
    auto [services, result] = listing(self, "get_experiment_services");
    if (!succeeded(result)) return nb::make_tuple(nb::none(), result);
    for (nb::handle service : services) {
        if ((by_key && kit::equals(nb::getattr(service, KIT_NAME("key")), service_key)) ||
            (by_name && kit::equals(nb::getattr(service, KIT_NAME("name")), service_name)))
            return nb::make_tuple(service, success_result());
    }
    return nb::make_tuple(
        nb::none(), error_op_result(kit::concat_str({KIT_NAME("Service with key: "), service_key, KIT_NAME(" name: "),
                                                     service_name, KIT_NAME(" not found")})));
}

nb::object get_external_service_deployment_meta(nb::handle self, nb::handle service_key) {
    return fetch_add_on(self, service_key, "externalservice/externalservices/deployment-meta/",
                        "Could not get add-on deployment meta", false);
}

nb::object get_external_service_token(nb::handle self, nb::handle service_key) {
    return fetch_add_on(self, service_key, "externalservice/externalservices/auth/", "Could not get add-on token.",
                        true);
}

// ---------------------------------------------------------------- docstrings and annotations

using kit::describe;

void describe_services(kit::ClassBuilder &c) {
    describe(
        c,
        {
            {"create_connection", "Saves a new connection in the console; returns (its uuid, result).", nullptr},
            {"update_connection", "Changes a saved connection's name, configuration, write flag or folder.", nullptr},
            {"get_connections", "The region's saved connections as DefinedConnection records, with the result.",
             nullptr},
            {"get_connection_by_uuid", "One saved connection by its uuid, with the result.", nullptr},
            {"delete_connection", "Removes a saved connection.", nullptr},
            {"create_or_update_secret", "Stores a personal secret's value; returns (the console's detail, result).",
             nullptr},
            {"get_secret", "A personal (or, with shared=True, shared) secret: (value, age in days, result).", nullptr},
            {"delete_secret", "Removes a personal secret.", nullptr},
            {"get_ai_assistants", "The AI assistant configurations; custom tokens hidden unless include_custom_tokens.",
             nullptr},
            {"get_ai_assistant_config", "One AI assistant configuration by its key, with the result.", nullptr},
            {"get_workflow_service_by_key", "The first workflow add-on with this key, with the result.",
             "tuple[Optional[WorkflowService], OPResult]"},
            {"get_experiment_service", "The first experiment-tracking add-on with this key or name, with the result.",
             "tuple[Optional[ExperimentService], OPResult]"},
            {"get_workflow_services", "The region's workflow add-ons, with the listing's result.",
             "tuple[list[WorkflowService], OPResult]"},
            {"get_experiment_services", "The region's experiment-tracking add-ons, with the listing's result.",
             "tuple[list[ExperimentService], OPResult]"},
            {"get_observability_services", "The region's observability add-ons, with the listing's result.",
             "tuple[list[ObservabilityService], OPResult]"},
            {"get_external_services", "Every add-on service of the region as a typed record, with the result.",
             "tuple[list[ExternalService], OPResult]"},
            {"get_external_service_token", "An access token for the add-on with this key, with the result.",
             "tuple[str | None, OPResult]"},
            {"get_external_service_deployment_meta", "The deployment metadata of the add-on with this key.",
             "tuple[dict | None, OPResult]"},
        });
}

void describe_service_conversions(kit::ClassBuilder &c) {
    describe(c, {
                    {"convert_conn_dict_to_saved_connection",
                     "A console connection object as a DefinedConnection of the region.", nullptr},
                    {"_get_conn_conf_class", "The configuration class of a connection type.", nullptr},
                    {"convert_ext_svc_dict_to_external_svc",
                     "An add-on entry as its service record; None for a skipped entry.", "Optional[ExternalService]"},
                });
}

}  // namespace kvt::plane_rest
