// Instance families, instance-type records, the class decorator static_init,
// the process-wide instance list CloudInstances and launch settings.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

bool starts_with(nb::handle text, const char *prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------- CloudInstanceTypeDef

// A declared float parameter: floats as they are, other numbers converted,
// texts not parsed.
nb::object float_param(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(PyFloat_FromDouble(d));
}

void type_def_init(nb::handle self, nb::handle cloud, nb::handle instance_type, nb::handle power, nb::handle cpu_cores,
                   nb::handle memory_gb, nb::handle gpu_cores, nb::handle local_ssd, nb::handle network,
                   nb::handle instance_family_list, nb::handle available_regions, nb::handle discount,
                   nb::handle development_instance, nb::handle default_, nb::handle distributed) {
    nb::object power_f = float_param(power);
    nb::object cpu_f = float_param(cpu_cores);
    nb::object memory_f = float_param(memory_gb);
    nb::object gpu_f = float_param(gpu_cores);
    nb::object discount_f = float_param(discount);
    kit::require_str(cloud, "cloud");
    kit::require_str(instance_type, "instance_type");
    kit::require_str(local_ssd, "local_ssd", true);
    kit::require_str(network, "network", true);
    kit::require_list(instance_family_list, "instance_family_list");
    kit::require_list(available_regions, "available_regions");
    nb::setattr(self, KIT_NAME("cloud"), cloud);
    nb::setattr(self, KIT_NAME("instance_type"), instance_type);
    nb::setattr(self, KIT_NAME("power"), power_f);
    nb::setattr(self, KIT_NAME("cpu_cores"), cpu_f);
    nb::setattr(self, KIT_NAME("memory_gb"), memory_f);
    nb::setattr(self, KIT_NAME("gpu_cores"), gpu_f);
    nb::setattr(self, KIT_NAME("local_ssd"), local_ssd);
    nb::setattr(self, KIT_NAME("network"), network);
    nb::setattr(self, KIT_NAME("instance_family_list"), instance_family_list);
    nb::setattr(self, KIT_NAME("available_regions"), available_regions);
    nb::setattr(self, KIT_NAME("discount"), discount_f);
    nb::setattr(self, KIT_NAME("development_instance"), development_instance);
    nb::setattr(self, KIT_NAME("default"), default_);
    nb::setattr(self, KIT_NAME("distributed"), distributed);
}

// A placeholder record of no size, offered everywhere.
nb::object empty_type_def(const char *cloud, const char *instance_type) {
    nb::list families;
    families.append(FM_GLOBAL("CloudInstanceFamily").attr("GENERAL_PURPOSE"));
    nb::float_ zero(0.0);
    return FM_GLOBAL("CloudInstanceTypeDef")(cloud, instance_type, zero, zero, zero, zero, nb::none(), nb::none(),
                                             families, nb::list(), zero);
}

bool type_def_is_free_tier(nb::handle self) {
    return equal(attr(self, KIT_NAME("cloud")), KIT_NAME("AWS")) &&
           equal(attr(self, KIT_NAME("instance_type")), KIT_NAME("t3.micro"));
}

// ---------------------------------------------------------------- static_init

nb::object static_init(nb::handle cls) {
    nb::object init;
    if (PyObject *v = PyObject_GetAttr(cls.ptr(), KIT_NAME("static_init").ptr())) {
        init = nb::steal(v);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        init = nb::none();
    } else {
        throw nb::python_error();
    }
    if (kit::truthy(init)) init();
    return nb::borrow(cls);
}

// ---------------------------------------------------------------- CloudInstances

nb::object cell(nb::handle row, Py_ssize_t i) {
    PyObject *v = PySequence_GetItem(row.ptr(), i);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object number_cell(nb::handle row, Py_ssize_t i) {
    PyObject *v = PyNumber_Float(cell(row, i).ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Development types: the local ones and the small t3 sizes above t3.micro.
bool is_development(nb::handle cloud, nb::handle instance_type) {
    if (starts_with(cloud.attr("lower")(), "local")) return true;
    nb::object it = instance_type.attr("lower")();
    return starts_with(it, "t3") && !starts_with(it, "t3.micro");
}

// Builds the records of every catalogue row aside and installs them in one
// assignment: readers never see a partial list, and a failing row leaves the
// previous list in place.
void instances_static_init(nb::handle cls) {
    nb::object type_def = FM_GLOBAL("CloudInstanceTypeDef");
    nb::list records;
    for (nb::handle row : attr(cls, KIT_NAME("instance_type_def_list"))) {
        nb::str cloud(cell(row, 0));
        nb::str instance_type(cell(row, 1));
        nb::object power = number_cell(row, 2);
        nb::object cpu_cores = number_cell(row, 3);
        nb::object memory_gb = number_cell(row, 4);
        nb::object gpu_cores = number_cell(row, 5);
        nb::object local_ssd = cell(row, 6);
        kit::require_str(local_ssd, "local_ssd", true);
        nb::object network = cell(row, 7);
        kit::require_str(network, "network", true);
        nb::object families = cell(row, 8);
        kit::require_list(families, "instance_family_list", true);
        nb::object regions = cell(row, 9);
        kit::require_list(regions, "available_regions", true);
        nb::object discount = number_cell(row, 10);
        bool development = is_development(cloud, instance_type);
        records.append(type_def("cloud"_a = cloud, "instance_type"_a = instance_type, "power"_a = power,
                                "cpu_cores"_a = cpu_cores, "memory_gb"_a = memory_gb, "gpu_cores"_a = gpu_cores,
                                "local_ssd"_a = local_ssd, "network"_a = network, "instance_family_list"_a = families,
                                "available_regions"_a = regions, "discount"_a = discount,
                                "development_instance"_a = development));
    }
    nb::setattr(cls, KIT_NAME("instance_type_list"), records);
}

nb::object instances_find(nb::handle cloud, nb::handle instance_type) {
    kit::require_str(cloud, "cloud");
    kit::require_str(instance_type, "instance_type");
    nb::object records = nb::getattr(FM_GLOBAL("CloudInstances"), KIT_NAME("instance_type_list"));
    return find_by_cloud_and_name(records, cloud, instance_type, KIT_NAME("instance_type"));
}

nb::object default_instance_type_def(nb::handle cloud, nb::handle is_gpu) {
    kit::require_str(cloud, "cloud");
    return instances_find(cloud, kit::truthy(is_gpu) ? KIT_NAME("g4dn.xlarge") : KIT_NAME("t3.micro"));
}

nb::list instances_filter(nb::handle cls, nb::handle family, nb::handle region_name, nb::handle include_dev) {
    kit::require_str(region_name, "region_name", true);
    nb::list out;
    for (nb::handle record : attr(cls, KIT_NAME("instance_type_list"))) {
        if (kit::truthy(attr(record, KIT_NAME("development_instance"))) && !kit::truthy(include_dev)) continue;
        if (!contains(attr(record, KIT_NAME("instance_family_list")), family)) continue;
        if (!region_name.is_none()) {
            nb::object regions = attr(record, KIT_NAME("available_regions"));
            if (kit::truthy(regions) && !contains(regions, region_name)) continue;
        }
        out.append(record);
    }
    return out;
}

// ---------------------------------------------------------------- CloudInstanceConfig

void instance_config_init(nb::handle self, nb::handle disk_size, nb::handle launch_instance_settings,
                          nb::handle instance_template, nb::handle name) {
    kit::require_int(disk_size, "disk_size", true);
    kit::require_dict(launch_instance_settings, "launch_instance_settings", true);
    kit::require_str(name, "name", true);
    nb::setattr(self, KIT_NAME("uuid"), nb::str(FM_GLOBAL("uuid4")()));
    nb::setattr(self, KIT_NAME("disk_size"), disk_size);
    nb::setattr(self, KIT_NAME("launch_instance_settings"), launch_instance_settings);
    nb::setattr(self, KIT_NAME("instance_template"), instance_template);
    nb::setattr(self, KIT_NAME("name"), name);
}

}  // namespace

void define_instance_family(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudInstanceFamily", {&PyUnicode_Type, FM_GLOBAL("Enum")});
    c.attr("POPULAR", nb::str("Popular"));
    c.attr("GENERAL_PURPOSE", nb::str("General Purpose"));
    c.attr("MEMORY_OPTIMIZED", nb::str("Memory Optimized"));
    c.attr("ACCELERATED_COMPUTING", nb::str("Accelerated Computing"));
    c.class_method("to_list", annotated(
                                  c, "to_list", {{"return", "list['CloudInstanceFamily']"}},
                                  [](nb::handle cls) { return kit::enum_members(cls); }, "cls"_a));
    c.finish();
}

void define_instance_type_def(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudInstanceTypeDef");
    c.attr("__init__", annotated(c, "__init__", {}, &type_def_init, "self"_a, "cloud"_a.none(), "instance_type"_a.none(), "power"_a.none(),
                                 "cpu_cores"_a.none(), "memory_gb"_a.none(), "gpu_cores"_a.none(), "local_ssd"_a.none(),
                                 "network"_a.none(), "instance_family_list"_a.none(), "available_regions"_a.none(),
                                 "discount"_a.none(), "development_instance"_a.none() = false,
                                 "default"_a.none() = false, "distributed"_a.none() = false));
    c.def(
        "__str__", [](nb::handle self) { return str_result(attr(self, KIT_NAME("instance_type")), "instance_type"); },
        "self"_a);
    c.def_static("get_empty_aws", [] { return empty_type_def("AWS", "m5.large"); });
    c.def_static("get_empty_k8s", [] { return empty_type_def("k8s", "Medium"); });
    c.def_prop_ro("is_free_tier", &type_def_is_free_tier);
    c.types("__str__", {{"return", "str"}});
    c.types("get_empty_aws", {{"return", "CloudInstanceTypeDef"}});
    c.types("get_empty_k8s", {{"return", "CloudInstanceTypeDef"}});
    c.types("is_free_tier", {{"return", "bool"}});
    // The record's fields, in constructor order; the first eleven parameters
    // declare the same types, the three flags none.
    static const std::pair<const char *, const char *> fields[] = {
        {"cloud", "str"},
        {"instance_type", "str"},
        {"power", "float"},
        {"cpu_cores", "float"},
        {"memory_gb", "float"},
        {"gpu_cores", "float"},
        {"local_ssd", "str | None"},
        {"network", "str | None"},
        {"instance_family_list", "list[CloudInstanceFamily]"},
        {"available_regions", "list[str]"},
        {"discount", "float"},
        {"development_instance", "Any"},
        {"default", "Any"},
        {"distributed", "Any"},
    };
    for (size_t i = 0; i < std::size(fields); ++i) {
        c.fields({fields[i]});
        if (i < 11) c.types("__init__", {fields[i]});
    }
    c.finish();
}

void define_static_init(nb::module_ &m) { m.def("static_init", &static_init, "cls"_a.none()); }

void define_instance_list(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudInstances");
    nb::dict annotations;
    annotations["instance_type_def_list"] = "list[list]";
    annotations["instance_type_list"] = "list[CloudInstanceTypeDef]";
    c.attr("__annotations__", annotations);
    c.attr("instance_type_def_list", catalogue_rows(FM_GLOBAL("CloudInstanceFamily")));
    c.attr("instance_type_list", nb::list());
    c.def_class("static_init", &instances_static_init, "cls"_a);
    c.def_static("add_dev_instances", [] { FM_GLOBAL("CloudInstances").attr("static_init")(); });
    c.def_static("find", &instances_find, "cloud"_a.none(), "instance_type"_a.none());
    c.def_static("get_default_local_instance_type",
                 [] { return instances_find(KIT_NAME("local"), KIT_NAME("local.container")); });
    c.def_static("get_default_instance_type_def", &default_instance_type_def, "cloud"_a.none(), "is_gpu"_a.none());
    c.def_class("filter", &instances_filter, "cls"_a, "family"_a.none(), "region_name"_a.none() = nb::none(),
                "include_development_instances"_a.none() = false);
    c.types("find", {{"cloud", "str"}, {"instance_type", "str"}, {"return", "CloudInstanceTypeDef"}});
    c.types("get_default_local_instance_type", {{"return", "CloudInstanceTypeDef"}});
    c.types("get_default_instance_type_def", {{"cloud", "str"}, {"is_gpu", "bool"}, {"return", "CloudInstanceTypeDef"}});
    c.types("filter", {{"family", "CloudInstanceFamily"},
                       {"region_name", "str | None"},
                       {"return", "list[CloudInstanceTypeDef]"}});
    // Created without binding, so that the decorator runs before the name exists.
    nb::object cls = nb::borrow((PyObject *)&PyType_Type)(c.name(), nb::tuple(), c.namespace_());
    nb::object decorated = FM_GLOBAL("static_init")(cls);
    nb::setattr(m, "CloudInstances", decorated);
}

void define_instance_config(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudInstanceConfig");
    c.def("__init__", &instance_config_init, "self"_a, "disk_size"_a.none() = nb::none(),
          "launch_instance_settings"_a.none() = nb::none(), "instance_template"_a.none() = nb::none(),
          "name"_a.none() = nb::none());
    c.types("__init__", {{"disk_size", "int | None"},
                         {"launch_instance_settings", "dict | None"},
                         {"instance_template", "InstanceTemplate | None"},
                         {"name", "str | None"}});
    c.finish();
}

}  // namespace kvt::fleet_model
