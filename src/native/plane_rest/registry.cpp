// K8sResponseConverter: the console's registry replies into registry records
// (model and app prefixes, models and apps with their versions, model
// deployments and app deployment settings). Nested objects are converted
// through the converter object the outer conversion was called on.
#include <initializer_list>
#include <utility>

#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

// ---------------------------------------------------------------- value rules

// d[key] as text; KeyError when missing.
nb::object required_text(nb::handle d, nb::handle key) { return text(item(d, key)); }

// int(d[key]): an integer as it is, a fraction cut toward zero, a decimal text parsed.
nb::object to_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object required_int(nb::handle d, nb::handle key) { return to_int(item(d, key)); }

// A present, non-empty value as it is; else "".
nb::object value_or_empty(nb::handle d, nb::handle key) {
    nb::object v = get_or_none(d, key);
    return has_value(v) ? v : nb::str("");
}

nb::object optional_int(nb::handle d, nb::handle key) {
    nb::object v = get_or_none(d, key);
    return has_value(v) ? to_int(v) : nb::none();
}

// True exactly when the text form of the value, lowered, reads "true".
bool true_text(nb::handle value) { return text(value).attr("lower")().equal(nb::str("true")); }

nb::object flag(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::bool_(false);
    }
    // JSON true and false decide without a text form.
    if (v == Py_True || v == Py_False) return nb::bool_(v == Py_True);
    return nb::bool_(true_text(v));
}

nb::object stage(nb::handle d) {
    nb::object v = item(d, KIT_NAME("stage"));
    return has_value(v) ? text(v) : nb::none();
}

nb::object nested(nb::handle self, nb::handle converter, nb::handle d, nb::handle key) {
    return nb::getattr(self, converter)(item(d, key));
}

// The kept versions of a model or an app: drafts left out, the reply's order kept.
nb::object versions(nb::handle self, nb::handle converter, nb::handle d, nb::handle key) {
    nb::list kept;
    if (!contains(d, key)) return kept;
    nb::object convert = nb::getattr(self, converter);
    for (nb::handle version : item(d, key)) {
        if (contains(version, KIT_NAME("draft")) && true_text(item(version, KIT_NAME("draft")))) continue;
        kept.append(convert(version));
    }
    return kept;
}

// cluster_types.<name>(**fields), the keywords in the order given.
nb::object build(const char *name, std::initializer_list<std::pair<nb::handle, nb::handle>> fields) {
    nb::dict kwargs;
    for (auto [key, value] : fields) kwargs[key] = value;
    return kit::import_attr("korvantacore.cluster_types", name)(**kwargs);
}

// ---------------------------------------------------------------- converters

nb::object model_prefix(nb::handle d) {
    kit::require_dict(d, "model_prefix_dict");
    nb::object key = required_text(d, KIT_NAME("key"));
    nb::object prefix = required_text(d, KIT_NAME("prefix"));
    return build("ModelPrefix", {{KIT_NAME("key"), key}, {KIT_NAME("prefix"), prefix}});
}

nb::object app_prefix(nb::handle d) {
    kit::require_dict(d, "app_prefix_dict");
    nb::object key = required_text(d, KIT_NAME("key"));
    nb::object prefix = required_text(d, KIT_NAME("prefix"));
    nb::object visible_name = value_or_empty(d, KIT_NAME("visible_name"));
    nb::object description = value_or_empty(d, KIT_NAME("description"));
    nb::object icon = value_or_empty(d, KIT_NAME("icon"));
    nb::object sort_order = optional_int(d, KIT_NAME("sort_order"));
    nb::object has_extra_conf = flag(d, KIT_NAME("has_extra_conf"));
    return build("AppPrefix", {{KIT_NAME("key"), key},
                               {KIT_NAME("prefix"), prefix},
                               {KIT_NAME("visible_name"), visible_name},
                               {KIT_NAME("description"), description},
                               {KIT_NAME("icon"), icon},
                               {KIT_NAME("sort_order"), sort_order},
                               {KIT_NAME("has_extra_conf"), has_extra_conf}});
}

nb::object model_meta(nb::handle self, nb::handle d) {
    kit::require_dict(d, "model_dict");
    nb::object model_versions =
        versions(self, KIT_NAME("convert_model_version_dict_to_model_version"), d, KIT_NAME("model_versions"));
    nb::object model_id = required_int(d, KIT_NAME("id"));
    nb::object name = required_text(d, KIT_NAME("name"));
    nb::object prefix =
        nested(self, KIT_NAME("convert_model_prefix_dict_to_model_prefix"), d, KIT_NAME("model_prefix"));
    return build("ModelMeta", {{KIT_NAME("model_id"), model_id},
                               {KIT_NAME("name"), name},
                               {KIT_NAME("model_prefix"), prefix},
                               {KIT_NAME("model_versions"), model_versions}});
}

nb::object app_meta(nb::handle self, nb::handle d) {
    kit::require_dict(d, "app_dict");
    nb::object app_id = required_int(d, KIT_NAME("id"));
    nb::object name = required_text(d, KIT_NAME("name"));
    nb::object prefix = nested(self, KIT_NAME("convert_app_prefix_dict_to_app_prefix"), d, KIT_NAME("app_prefix"));
    nb::object app_versions =
        versions(self, KIT_NAME("convert_app_version_dict_to_app_version"), d, KIT_NAME("app_versions"));
    nb::object visible_name = value_or_empty(d, KIT_NAME("visible_name"));
    nb::object description = value_or_empty(d, KIT_NAME("description"));
    nb::object owner_email = value_or_empty(d, KIT_NAME("owner_email"));
    nb::object icon = value_or_empty(d, KIT_NAME("icon"));
    nb::object sort_order = optional_int(d, KIT_NAME("sort_order"));
    nb::object has_extra_conf = flag(d, KIT_NAME("has_extra_conf"));
    nb::object has_secrets = flag(d, KIT_NAME("has_secrets"));
    return build("AppMeta", {{KIT_NAME("app_id"), app_id},
                             {KIT_NAME("name"), name},
                             {KIT_NAME("app_prefix"), prefix},
                             {KIT_NAME("app_versions"), app_versions},
                             {KIT_NAME("visible_name"), visible_name},
                             {KIT_NAME("description"), description},
                             {KIT_NAME("owner_email"), owner_email},
                             {KIT_NAME("icon"), icon},
                             {KIT_NAME("sort_order"), sort_order},
                             {KIT_NAME("has_extra_conf"), has_extra_conf},
                             {KIT_NAME("has_secrets"), has_secrets}});
}

nb::object model_version(nb::handle self, nb::handle d) {
    kit::require_dict(d, "version_dict");
    nb::object version_id = required_int(d, KIT_NAME("id"));
    nb::object version = required_text(d, KIT_NAME("version"));
    nb::object deployment =
        nested(self, KIT_NAME("convert_model_deployment_dict_to_model_deployment"), d, KIT_NAME("model_deployment"));
    nb::object version_stage = stage(d);
    return build("ModelMetaVersion", {{KIT_NAME("version_id"), version_id},
                                      {KIT_NAME("version"), version},
                                      {KIT_NAME("model_deployment"), deployment},
                                      {KIT_NAME("stage"), version_stage}});
}

nb::object app_version(nb::handle self, nb::handle d) {
    kit::require_dict(d, "version_dict");
    nb::object version_id = required_int(d, KIT_NAME("id"));
    nb::object version = required_text(d, KIT_NAME("version"));
    nb::object setting = nested(self, KIT_NAME("convert_app_deployment_setting_dict_to_app_deployment_setting"), d,
                                KIT_NAME("app_deployment_setting"));
    nb::object version_stage = stage(d);
    return build("AppMetaVersion", {{KIT_NAME("version_id"), version_id},
                                    {KIT_NAME("version"), version},
                                    {KIT_NAME("app_deployment_setting"), setting},
                                    {KIT_NAME("stage"), version_stage}});
}

// The five fields both deployment records share after their flags, as keywords.
nb::kwargs deployment_fields(nb::handle d, nb::handle startup_script) {
    nb::kwargs fields;
    fields[KIT_NAME("key")] = required_text(d, KIT_NAME("key"));
    fields[KIT_NAME("name")] = required_text(d, KIT_NAME("name"));
    fields[KIT_NAME("worker_type")] = value_or_empty(d, KIT_NAME("worker_type"));
    fields[KIT_NAME("scaling")] = text(value_or_empty(d, KIT_NAME("scaling")));
    fields[KIT_NAME("startup_script")] = startup_script;
    fields[KIT_NAME("custom_image")] = value_or_empty(d, KIT_NAME("custom_image"));
    return fields;
}

nb::object model_deployment(nb::handle d) {
    kit::require_dict(d, "model_depl_dict");
    nb::object startup_script = flag(d, KIT_NAME("startup_script"));
    return kit::import_attr("korvantacore.cluster_types", "ModelDeployment")(**deployment_fields(d, startup_script));
}

nb::object app_deployment_setting(nb::handle d) {
    kit::require_dict(d, "app_depl_setting_dict");
    nb::object startup_script = flag(d, KIT_NAME("startup_script"));
    nb::object db_enabled = flag(d, KIT_NAME("db_enabled"));
    nb::kwargs fields = deployment_fields(d, startup_script);
    fields[KIT_NAME("db_enabled")] = db_enabled;
    return kit::import_attr("korvantacore.cluster_types", "AppDeploymentSetting")(**fields);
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
    c.def_static("convert_model_deployment_dict_to_model_deployment", &model_deployment, "model_depl_dict"_a.none(),
                 "A ModelDeployment from the console's deployment object.");
    c.def_static("convert_app_deployment_setting_dict_to_app_deployment_setting", &app_deployment_setting,
                 "app_depl_setting_dict"_a.none(),
                 "An AppDeploymentSetting from the console's deployment setting object.");
}

}  // namespace kvt::plane_rest
