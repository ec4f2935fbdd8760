// K8sResponseConverter: the console's registry replies into registry records
// (model and app prefixes, models and apps with their versions, model
// deployments and app deployment settings). Nested objects are converted
// through the converter object the outer conversion was called on.
#include "korvantacore/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

// ---------------------------------------------------------------- value rules

// d[key] as text; KeyError when missing.
nb::object required_text(nb::handle d, const char *key) { return text(item(d, nb::str(key))); }

// int(d[key]): an integer as it is, a fraction cut toward zero, a decimal text parsed.
nb::object to_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object required_int(nb::handle d, const char *key) { return to_int(item(d, nb::str(key))); }

// d.get(key), None when missing.
nb::object optional(nb::handle d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), nb::str(key).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

// A present, non-empty value as it is; else "".
nb::object value_or_empty(nb::handle d, const char *key) {
    nb::object v = optional(d, key);
    return has_value(v) ? v : nb::str("");
}

nb::object optional_int(nb::handle d, const char *key) {
    nb::object v = optional(d, key);
    return has_value(v) ? to_int(v) : nb::none();
}

// True exactly when the text form of the value, lowered, reads "true".
bool true_text(nb::handle value) { return text(value).attr("lower")().equal(nb::str("true")); }

nb::object flag(nb::handle d, const char *key) {
    if (!contains(d, nb::str(key))) return nb::bool_(false);
    return nb::bool_(true_text(item(d, nb::str(key))));
}

nb::object stage(nb::handle d) {
    nb::object v = item(d, KIT_NAME("stage"));
    return has_value(v) ? text(v) : nb::none();
}

nb::object nested(nb::handle self, const char *converter, nb::handle d, const char *key) {
    return nb::getattr(self, converter)(item(d, nb::str(key)));
}

// The kept versions of a model or an app: drafts left out, the reply's order kept.
nb::object versions(nb::handle self, const char *converter, nb::handle d, const char *key) {
    nb::list kept;
    if (!contains(d, nb::str(key))) return kept;
    nb::object convert = nb::getattr(self, converter);
    for (nb::handle version : item(d, nb::str(key))) {
        if (contains(version, KIT_NAME("draft")) && true_text(item(version, KIT_NAME("draft")))) continue;
        kept.append(convert(version));
    }
    return kept;
}

nb::object record(const char *name) { return kit::import_attr("korvantacore.cluster_types", name); }

// ---------------------------------------------------------------- converters

nb::object model_prefix(nb::handle d) {
    kit::require_dict(d, "model_prefix_dict");
    nb::object key = required_text(d, "key");
    nb::object prefix = required_text(d, "prefix");
    return record("ModelPrefix")("key"_a = key, "prefix"_a = prefix);
}

nb::object app_prefix(nb::handle d) {
    kit::require_dict(d, "app_prefix_dict");
    nb::object key = required_text(d, "key");
    nb::object prefix = required_text(d, "prefix");
    nb::object visible_name = value_or_empty(d, "visible_name");
    nb::object description = value_or_empty(d, "description");
    nb::object icon = value_or_empty(d, "icon");
    nb::object sort_order = optional_int(d, "sort_order");
    nb::object has_extra_conf = flag(d, "has_extra_conf");
    return record("AppPrefix")("key"_a = key, "prefix"_a = prefix, "visible_name"_a = visible_name,
                               "description"_a = description, "icon"_a = icon, "sort_order"_a = sort_order,
                               "has_extra_conf"_a = has_extra_conf);
}

nb::object model_meta(nb::handle self, nb::handle d) {
    kit::require_dict(d, "model_dict");
    nb::object model_versions =
        versions(self, "convert_model_version_dict_to_model_version", d, "model_versions");
    nb::object model_id = required_int(d, "id");
    nb::object name = required_text(d, "name");
    nb::object prefix = nested(self, "convert_model_prefix_dict_to_model_prefix", d, "model_prefix");
    return record("ModelMeta")("model_id"_a = model_id, "name"_a = name, "model_prefix"_a = prefix,
                               "model_versions"_a = model_versions);
}

nb::object app_meta(nb::handle self, nb::handle d) {
    kit::require_dict(d, "app_dict");
    nb::object app_id = required_int(d, "id");
    nb::object name = required_text(d, "name");
    nb::object prefix = nested(self, "convert_app_prefix_dict_to_app_prefix", d, "app_prefix");
    nb::object app_versions = versions(self, "convert_app_version_dict_to_app_version", d, "app_versions");
    nb::object visible_name = value_or_empty(d, "visible_name");
    nb::object description = value_or_empty(d, "description");
    nb::object owner_email = value_or_empty(d, "owner_email");
    nb::object icon = value_or_empty(d, "icon");
    nb::object sort_order = optional_int(d, "sort_order");
    nb::object has_extra_conf = flag(d, "has_extra_conf");
    nb::object has_secrets = flag(d, "has_secrets");
    return record("AppMeta")("app_id"_a = app_id, "name"_a = name, "app_prefix"_a = prefix,
                             "app_versions"_a = app_versions, "visible_name"_a = visible_name,
                             "description"_a = description, "owner_email"_a = owner_email, "icon"_a = icon,
                             "sort_order"_a = sort_order, "has_extra_conf"_a = has_extra_conf,
                             "has_secrets"_a = has_secrets);
}

nb::object model_version(nb::handle self, nb::handle d) {
    kit::require_dict(d, "version_dict");
    nb::object version_id = required_int(d, "id");
    nb::object version = required_text(d, "version");
    nb::object deployment =
        nested(self, "convert_model_deployment_dict_to_model_deployment", d, "model_deployment");
    nb::object version_stage = stage(d);
    return record("ModelMetaVersion")("version_id"_a = version_id, "version"_a = version,
                                      "model_deployment"_a = deployment, "stage"_a = version_stage);
}

nb::object app_version(nb::handle self, nb::handle d) {
    kit::require_dict(d, "version_dict");
    nb::object version_id = required_int(d, "id");
    nb::object version = required_text(d, "version");
    nb::object setting = nested(self, "convert_app_deployment_setting_dict_to_app_deployment_setting", d,
                                "app_deployment_setting");
    nb::object version_stage = stage(d);
    return record("AppMetaVersion")("version_id"_a = version_id, "version"_a = version,
                                    "app_deployment_setting"_a = setting, "stage"_a = version_stage);
}

// The five fields both deployment records share after their flags, as keywords.
nb::kwargs deployment_fields(nb::handle d, nb::handle startup_script) {
    nb::kwargs fields;
    fields["key"] = required_text(d, "key");
    fields["name"] = required_text(d, "name");
    fields["worker_type"] = value_or_empty(d, "worker_type");
    fields["scaling"] = text(value_or_empty(d, "scaling"));
    fields["startup_script"] = startup_script;
    fields["custom_image"] = value_or_empty(d, "custom_image");
    return fields;
}

nb::object model_deployment(nb::handle d) {
    kit::require_dict(d, "model_depl_dict");
    nb::object startup_script = flag(d, "startup_script");
    return record("ModelDeployment")(**deployment_fields(d, startup_script));
}

nb::object app_deployment_setting(nb::handle d) {
    kit::require_dict(d, "app_depl_setting_dict");
    nb::object startup_script = flag(d, "startup_script");
    nb::object db_enabled = flag(d, "db_enabled");
    nb::kwargs fields = deployment_fields(d, startup_script);
    fields["db_enabled"] = db_enabled;
    return record("AppDeploymentSetting")(**fields);
}

}  // namespace

void define_registry_converters(kit::ClassBuilder &c) {
    c.def_static("convert_model_prefix_dict_to_model_prefix", &model_prefix, "model_prefix_dict"_a.none(),
                 "A ModelPrefix from the console's prefix object.");
    c.def_static("convert_app_prefix_dict_to_app_prefix", &app_prefix, "app_prefix_dict"_a.none(),
                 "An AppPrefix from the console's prefix object.");
    c.def("convert_model_dict_to_model_meta", &model_meta, "self"_a, "model_dict"_a.none(),
          "A ModelMeta from the console's model object (draft versions left out).");
    c.def("convert_app_dict_to_app_meta", &app_meta, "self"_a, "app_dict"_a.none(),
          "An AppMeta from the console's app object (draft versions left out).");
    c.def("convert_app_version_dict_to_app_version", &app_version, "self"_a, "version_dict"_a.none(),
          "An AppMetaVersion from the console's version object.");
    c.def("convert_model_version_dict_to_model_version", &model_version, "self"_a, "version_dict"_a.none(),
          "A ModelMetaVersion from the console's version object.");
    c.def_static("convert_model_deployment_dict_to_model_deployment", &model_deployment,
                 "model_depl_dict"_a.none(), "A ModelDeployment from the console's deployment object.");
    c.def_static("convert_app_deployment_setting_dict_to_app_deployment_setting", &app_deployment_setting,
                 "app_depl_setting_dict"_a.none(),
                 "An AppDeploymentSetting from the console's deployment setting object.");
}

}  // namespace kvt::plane_rest
