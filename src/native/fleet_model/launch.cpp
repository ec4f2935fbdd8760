// Launch parameters of a worker (AdditionalParams) and worker image
// templates (InstanceTemplate).
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

nb::object params_dict(nb::handle self) { return nb::getattr(self, KIT_NAME("_additional_params_dict")); }

// ---------------------------------------------------------------- AdditionalParams

// Stores through the object's own `set`.
void store(nb::handle self, nb::handle key, nb::handle value) { self.attr("set")(key, value); }

// The local choices that travel with every launch, unless the caller gave them.
void params_init(nb::handle self, nb::handle initial_dict) {
    kit::require_dict(initial_dict, "initial_dict", true);
    nb::object d = initial_dict.is_none() ? nb::object(nb::dict()) : nb::borrow(initial_dict);
    nb::setattr(self, KIT_NAME("_additional_params_dict"), d);

    if (!contains(d, KIT_NAME("KVT_LOG_LEVEL"))) {
        nb::object level = FM_GLOBAL("LogManager").attr("get_default_log_level")();
        if (!equal(level, KIT_NAME("INFO"))) store(self, KIT_NAME("KVT_LOG_LEVEL"), level);
    }
    if (!contains(d, KIT_NAME("KVT_MODULES_LOG_LEVEL"))) {
        nb::object levels = FM_GLOBAL("LogManager").attr("get_modules_log_level")();
        if (kit::truthy(levels)) store(self, KIT_NAME("KVT_MODULES_LOG_LEVEL"), levels);
    }
    if (!contains(d, KIT_NAME("bypass_ssl_verification")) &&
        kit::truthy(nb::getattr(FM_GLOBAL("base_settings_glbl"), KIT_NAME("network__bypass_ssl_verification"))))
        store(self, KIT_NAME("bypass_ssl_verification"), Py_True);
    if (!contains(d, KIT_NAME("GOOGLE_MAPS_API_KEY")) &&
        kit::truthy(nb::getattr(FM_GLOBAL("base_settings_glbl"), KIT_NAME("cloud__google_maps_api_key"))))
        store(self, KIT_NAME("GOOGLE_MAPS_API_KEY"),
              nb::getattr(FM_GLOBAL("base_settings_glbl"), KIT_NAME("cloud__google_maps_api_key")));
}

void params_set(nb::handle self, nb::handle key, nb::handle value) {
    kit::require_str(key, "key");
    if (PyObject_SetItem(params_dict(self).ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

void params_set_startup_script(nb::handle self, nb::handle startup_script) {
    kit::require_str(startup_script, "startup_script");
    nb::object encoded = kit::import("base64").attr("b64encode")(startup_script.attr("encode")("utf-8"));
    store(self, KIT_NAME("startup_script_b64"), encoded.attr("decode")("ascii"));
}

void params_set_image_pull_policy(nb::handle self, nb::handle policy) {
    kit::require_str(policy, "policy");
    bool known = false;
    for (const char *p : {"Always", "IfNotPresent", "Never"})
        known = known || PyUnicode_CompareWithASCIIString(policy.ptr(), p) == 0;
    kit::check(known, KIT_NAME("image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'"));
    nb::object d = params_dict(self);
    if (!contains(d, KIT_NAME("image_conf_dict"))) d[KIT_NAME("image_conf_dict")] = nb::dict();
    nb::object image_conf = d[KIT_NAME("image_conf_dict")];
    if (PyObject_SetItem(image_conf.ptr(), KIT_NAME("pull_policy").ptr(), policy.ptr()) != 0) throw nb::python_error();
}

void params_set_dict(nb::handle self, nb::handle value, const char *param, nb::handle key) {
    kit::require_dict(value, param);
    store(self, key, value);
}

// ---------------------------------------------------------------- InstanceTemplate

void template_init(nb::handle self, nb::handle instance_template_id, nb::handle region, nb::handle name,
                   nb::handle created_date, nb::handle is_gpu, nb::handle version, nb::handle min_app_version,
                   nb::handle rec_app_version, nb::handle startup_script, nb::handle order, nb::handle description,
                   nb::handle service_type) {
    kit::require_str(instance_template_id, "instance_template_id");
    kit::require_str(name, "name", true);
    kit::require_str(version, "version", true);
    kit::require_str(min_app_version, "min_app_version", true);
    kit::require_str(rec_app_version, "rec_app_version", true);
    kit::require_str(startup_script, "startup_script");
    kit::require_int(order, "order", true);
    kit::require_str(description, "description");
    kit::require_str(service_type, "service_type");
    nb::setattr(self, KIT_NAME("instance_template_id"), instance_template_id);
    bool named = !name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0;
    nb::setattr(self, KIT_NAME("name"), named ? name : instance_template_id);
    nb::setattr(self, KIT_NAME("created_date"),
                kit::truthy(created_date) ? nb::borrow(created_date) : FM_GLOBAL("datetime").attr("now")());
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("is_gpu"), is_gpu);
    nb::setattr(self, KIT_NAME("version"), version);
    nb::setattr(self, KIT_NAME("min_app_version"), min_app_version);
    nb::setattr(self, KIT_NAME("rec_app_version"), rec_app_version);
    nb::setattr(self, KIT_NAME("startup_script"), startup_script);
    nb::setattr(self, KIT_NAME("order"), order);
    nb::setattr(self, KIT_NAME("description"), description);
    nb::setattr(self, KIT_NAME("service_type"), service_type);
}

nb::object template_str(nb::handle self) {
    return concat({KIT_NAME("InstanceTemplate: id:"), nb::str(nb::getattr(self, KIT_NAME("instance_template_id"))),
                   KIT_NAME(" , pay_type : "), KIT_NAME(",  version : "),
                   nb::str(nb::getattr(self, KIT_NAME("version"))), KIT_NAME(" ,  name: "),
                   nb::str(nb::getattr(self, KIT_NAME("name")))});
}

}  // namespace

void define_additional_params(nb::module_ &m) {
    kit::ClassBuilder c(m, "AdditionalParams");
    c.attr("__init__", annotated(c, "__init__", {{"initial_dict", "dict | None"}, {"return", "None"}}, &params_init,
                                 "self"_a, "initial_dict"_a.none() = nb::none()));
    c.attr("set", annotated(c, "set", {{"key", "str"}, {"value", "Any"}}, &params_set, "self"_a, "key"_a.none(),
                            "value"_a.none()));
    c.attr("set_startup_script", annotated(c, "set_startup_script", {{"startup_script", "str"}},
                                           &params_set_startup_script, "self"_a, "startup_script"_a.none()));
    c.attr("set_image_pull_policy", annotated(c, "set_image_pull_policy", {{"policy", "str"}},
                                              &params_set_image_pull_policy, "self"_a, "policy"_a.none()));
    c.attr("set_bypass_ssl_verification",
           annotated(
               c, "set_bypass_ssl_verification", {{"bypass", "bool"}},
               [](nb::handle self, nb::handle bypass) { store(self, KIT_NAME("bypass_ssl_verification"), bypass); },
               "self"_a, "bypass"_a.none() = false));
    c.attr("set_distributed_conf_dict", annotated(
                                            c, "set_distributed_conf_dict", {{"distributed_conf_dict", "dict"}},
                                            [](nb::handle self, nb::handle d) {
                                                params_set_dict(self, d, "distributed_conf_dict",
                                                                KIT_NAME("distributed_conf_dict"));
                                            },
                                            "self"_a, "distributed_conf_dict"_a.none()));
    c.attr("set_image_conf_dict", annotated(
                                      c, "set_image_conf_dict", {{"image_conf_dict", "dict"}},
                                      [](nb::handle self, nb::handle d) {
                                          params_set_dict(self, d, "image_conf_dict", KIT_NAME("image_conf_dict"));
                                      },
                                      "self"_a, "image_conf_dict"_a.none()));
    c.attr("to_dict", annotated(c, "to_dict", {{"return", "dict"}}, &params_dict, "self"_a));
    c.finish();
}

void define_instance_template(nb::module_ &m) {
    kit::ClassBuilder c(m, "InstanceTemplate");
    nb::dict annotations;
    annotations["DATE_FORMAT"] = "str";
    c.attr("__annotations__", annotations);
    c.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"));
    c.attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", nb::int_(0));
    c.attr("NAME_GROUP_VERSION_INDEX", nb::int_(1));
    c.attr("NAME_GROUP_MIN_APP_VERSION_INDEX", nb::int_(3));
    c.attr("NAME_GROUP_REC_APP_VERSION_INDEX", nb::int_(5));
    c.attr("__init__", annotated(c, "__init__", {{"return", "None"}}, &template_init, "self"_a, "instance_template_id"_a.none(), "region"_a.none(),
                                 "name"_a.none() = nb::none(), "created_date"_a.none() = nb::none(),
                                 "is_gpu"_a.none() = false, "version"_a.none() = nb::none(),
                                 "min_app_version"_a.none() = nb::none(), "rec_app_version"_a.none() = nb::none(),
                                 "startup_script"_a.none() = "", "order"_a.none() = -1000000,
                                 "description"_a.none() = "", "service_type"_a.none() = "cloud_worker"));
    c.def("__str__", &template_str, "self"_a);
    c.def_prop_ro("friendly_name",
                  [](nb::handle self) { return str_result(nb::getattr(self, KIT_NAME("name")), "name"); });
    c.types("__str__", {{"return", "str"}});
    c.types("friendly_name", {{"return", "str"}});
    // Each field with the declared type of its constructor parameter; the
    // constructor fills in a name and a creation time when none is given.
    struct Field {
        const char *name, *param_type, *field_type;
    };
    static const Field fields[] = {
        {"instance_template_id", "str", "str"},
        {"name", "str | None", "str"},
        {"created_date", "datetime | None", "datetime"},
        {"region", "CloudRegion", "CloudRegion"},
        {"is_gpu", "bool", "bool"},
        {"version", "str | None", "str | None"},
        {"min_app_version", "str | None", "str | None"},
        {"rec_app_version", "str | None", "str | None"},
        {"startup_script", "str", "str"},
        {"order", "int | None", "int | None"},
        {"description", "str", "str"},
        {"service_type", "str", "str"},
    };
    for (const Field &f : fields) {
        c.types("__init__", {{f.name, f.param_type}});
        c.fields({{f.name, f.field_type}});
    }
    c.finish();
}

}  // namespace kvt::fleet_model
