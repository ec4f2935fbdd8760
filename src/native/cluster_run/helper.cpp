// DistJobHelper's own statics: the default ports of each job kind, completing
// a job configuration with them, the adaptor factory with the loader of a
// user's own adaptor class, and the two forms of a job folder name.
#include "native/cluster_run/cluster_run.h"

#include <cstring>

namespace kvt::cluster_run {

namespace {

nb::object helper_logger() { return nb::getattr(CR_GLOBAL("DistJobHelper"), "logger"); }

nb::object job_type_member(const char *name) { return nb::getattr(CR_GLOBAL("DistJobType"), name); }

bool is_kind(nb::handle job_type, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (kit::equals(job_type, job_type_member(n))) return true;
    return false;
}

nb::object ports_list(std::initializer_list<nb::handle> ports) {
    nb::list l;
    for (nb::handle p : ports) l.append(p);
    return l;
}

// The kind's `value` as messages show it; "not-known" for a kind that tests false.
nb::object kind_text(nb::handle job_type) {
    if (!kit::truthy(job_type)) return nb::str("not-known");
    return nb::getattr(job_type, "value", nb::str(job_type));
}

nb::object get_default_ports(nb::handle job_type) {
    if (is_kind(job_type, {"python", "custom"})) return nb::make_tuple(52000, nb::none());
    if (is_kind(job_type, {"spark"}))
        return nb::make_tuple(7077, ports_list({defaults("SPARK_WEB_UI_PORT"), nb::int_(7078), nb::int_(7079)}));
    if (is_kind(job_type, {"dask"})) return nb::make_tuple(8786, ports_list({defaults("DASK_WEB_UI_PORT")}));
    if (is_kind(job_type, {"ray"}))
        return nb::make_tuple(6379, ports_list({defaults("RAY_DASHBOARD_PORT"), defaults("RAY_CLIENT_SERVER_PORT")}));
    if (is_kind(job_type, {"torch", "deepspeed", "fairscale"})) return nb::make_tuple(29500, nb::none());
    if (is_kind(job_type, {"horovod"})) return nb::make_tuple(12355, ports_list({nb::int_(29501)}));
    kit::raise(PyExc_NotImplementedError,
               kit::concat_str({KIT_NAME("Default ports for Job Type: "), kind_text(job_type),
                                KIT_NAME(" is not implemented. Please select the port your job needs explicitly.")}));
}

nb::object prepare_cluster_run_config_or_get_none(nb::handle conf) {
    if (kit::truthy(nb::getattr(conf, "auto_distributed"))) return nb::none();
    if (!nb::getattr(conf, "coordinator_port").is_none() && !nb::getattr(conf, "additional_ports").is_none())
        return nb::none();
    nb::object job_type = nb::getattr(conf, "job_type");
    nb::tuple ports = kit::unpack(nb::getattr(CR_GLOBAL("DistJobHelper"), "get_default_ports")(job_type), 2);
    nb::object logger = helper_logger();
    if (nb::getattr(conf, "coordinator_port").is_none()) {
        logger.attr("info")(kit::concat_str({KIT_NAME("Coordinator port not defined, defaulting to: "), ports[0],
                                             KIT_NAME(" for "), kind_text(job_type)}));
        nb::setattr(conf, "coordinator_port", ports[0]);
    }
    if (nb::getattr(conf, "additional_ports").is_none() && !ports[1].is_none()) {
        logger.attr("info")(kit::concat_str({KIT_NAME("Additional ports are not defined, defaulting to: "),
                                             nb::repr(ports[1]), KIT_NAME(" for "), kind_text(job_type)}));
        nb::setattr(conf, "additional_ports", ports[1]);
    }
    return nb::borrow(conf);
}

// Raises `type(message)` while the guard around it turns it into its own error.
[[noreturn]] void fail(PyObject *type, nb::handle message) { kit::raise(type, message); }

nb::object load_custom_adaptor_class(nb::handle conf) {
    try {
        helper_logger().attr("debug")("Loading custom distributed job adaptor.");
        nb::object reference = nb::getattr(conf, "custom_adaptor");
        if (!kit::truthy(reference))
            fail(PyExc_ValueError,
                 nb::str("Distributed job \"job_type\": \"custom\" requires a custom job adaptor in job config. Please "
                         "provide using the following format \"custom_adaptor\": "
                         "\"my_adaptor_python_file.MyAdaptor\". If you need to run custom python code, simply use "
                         "\"job_type\": \"distributed_python\"."));
        if (!kit::truthy(reference.attr("__contains__")(".")))
            fail(PyExc_ValueError, kit::concat_str({KIT_NAME("Custom adaptor: "), reference,
                                                    KIT_NAME(" must use py_file_name.ClassName format")}));
        nb::tuple parts = kit::unpack(reference.attr("rsplit")(".", 1), 2);
        nb::object file_part = parts[0], class_name = parts[1];
        nb::object file_path =
            path_join({nb::getattr(conf, "job_dir"), kit::concat({file_part, KIT_NAME(".py")})});
        if (!path_exists(file_path))
            fail(PyExc_FileNotFoundError, kit::concat_str({KIT_NAME("Distributed job custom adaptor file '"),
                                                           file_path, KIT_NAME("' not found.")}));
        nb::object util = nb::module_::import_("importlib.util");
        nb::object spec = util.attr("spec_from_file_location")(file_part, file_path);
        if (spec.is_none())
            fail(PyExc_ImportError, kit::concat_str({KIT_NAME("Could not load distribute job custom adaptor module '"),
                                                     file_path, KIT_NAME("'.")}));
        nb::object module = util.attr("module_from_spec")(spec);
        spec.attr("loader").attr("exec_module")(module);
        if (!nb::hasattr(module, class_name))
            fail(PyExc_AttributeError, kit::concat_str({KIT_NAME("Class '"), class_name, KIT_NAME("' not found in '"),
                                                        file_path, KIT_NAME("'.")}));
        nb::object cls = nb::getattr(module, class_name);
        if (!PyType_Check(cls.ptr()))
            fail(PyExc_TypeError, kit::concat_str({KIT_NAME("'"), class_name, KIT_NAME("' is not a class.")}));
        nb::object base = CR_GLOBAL("DistJobAdaptor");
        int sub = PyObject_IsSubclass(cls.ptr(), base.ptr());
        if (sub < 0) throw nb::python_error();
        if (!sub)
            fail(PyExc_TypeError, kit::concat_str({KIT_NAME("'"), class_name, KIT_NAME("' is not a subclass of "),
                                                   base, KIT_NAME(".")}));
        helper_logger().attr("info")(kit::concat_str({KIT_NAME("Loaded distributed job custom adaptor: "), cls}));
        return cls;
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_SystemError,
                        kit::concat_str({KIT_NAME("Could not load distributed job custom adaptor module. "), exc}), exc);
    }
}

// The kinds of the factory, in the order they are tried.
constexpr std::pair<const char *, const char *> kAdaptors[] = {
    {"python", "PythonAdaptor"},       {"dask", "DaskAdaptor"},
    {"ray", "RayAdaptor"},             {"spark", "SparkAdaptor"},
    {"torch", "DistributedTorchAdaptor"}, {"deepspeed", "DeepSpeedAdaptor"},
    {"fairscale", "FairScaleAdaptor"}, {"horovod", "HorovodAdaptor"},
};

nb::object job_adaptor_factory(nb::handle conf) {
    nb::object job_type = nb::none();
    try {
        helper_logger().attr("debug")("Loading distributed job adaptor.");
        job_type = nb::getattr(conf, "job_type");
        nb::dict kwargs;
        kwargs["cluster_run_conf"] = conf;
        for (const auto &[kind, cls] : kAdaptors)
            if (kit::equals(job_type, job_type_member(kind))) return g_names(nb::str(cls))(**kwargs);
        if (kit::equals(job_type, job_type_member("custom"))) {
            nb::object cls = nb::getattr(CR_GLOBAL("DistJobHelper"), "_load_custom_adaptor_class")(conf);
            return cls(**kwargs);
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_ModuleNotFoundError,
                        kit::concat_str({KIT_NAME("Could not instantiate distributed job adaptor class. "), exc}), exc);
    }
    kit::raise(PyExc_NotImplementedError, kit::concat_str({KIT_NAME("Distributed job adaptor for type "), job_type,
                                                           KIT_NAME(" is not implemented yet.")}));
}

nb::object home_folder() { return os_path().attr("expanduser")("~"); }

bool starts_with(nb::handle text, nb::handle prefix) {
    return PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// Only the home folder itself, or a path going on with "/" after it, is shortened.
nb::object to_user_friendly_dir(nb::handle path) {
    kit::require_str(path, "path");
    nb::object home = home_folder();
    if (kit::equals(path, home)) return nb::str("~");
    nb::object with_sep = kit::concat({home, KIT_NAME("/")});
    if (kit::equals(home, KIT_NAME("/")) || !starts_with(path, with_sep)) return nb::borrow(path);
    nb::object tail = path[nb::slice(nb::int_(nb::len(home)), nb::none(), nb::none())];
    return kit::concat({KIT_NAME("~"), tail});
}

// Only a leading "~" stands for the home folder; any other "~" is part of a name.
nb::object from_user_friendly_dir(nb::handle path) {
    kit::require_str(path, "path");
    if (!starts_with(path, KIT_NAME("~"))) return nb::borrow(path);
    nb::object tail = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return kit::concat({home_folder(), tail});
}

}  // namespace

nb::object implemented(const char *cls, const char *name) {
    struct Entry {
        const char *cls, *name;
        nb::object (*fn)(nb::handle);
        const char *arg;
    };
    static constexpr Entry entries[] = {
        {"DistJobHelper", "get_default_ports", &get_default_ports, "job_type"},
        {"DistJobHelper", "prepare_cluster_run_config_or_get_none", &prepare_cluster_run_config_or_get_none,
         "cluster_run_conf"},
        {"DistJobHelper", "_load_custom_adaptor_class", &load_custom_adaptor_class, "cluster_run_conf"},
        {"DistJobHelper", "job_adaptor_factory", &job_adaptor_factory, "cluster_run_conf"},
        {"DistJobHelper", "to_user_friendly_dir", &to_user_friendly_dir, "path"},
        {"DistJobHelper", "from_user_friendly_dir", &from_user_friendly_dir, "path"},
        {"PythonAdaptor", "py_file", &python_py_file, "self"},
        {"PythonAdaptor", "py_file_path", &python_py_file_path, "self"},
        {"PythonAdaptor", "measure_utilization", &python_measure_utilization, "self"},
        {"PythonAdaptor", "get_job_script", &python_get_job_script, "self"},
        {"PythonAdaptor", "validate", &python_validate, "self"},
        {"DistributedTorchAdaptor", "py_file", &torch_py_file, "self"},
        {"DistributedTorchAdaptor", "get_os_env_variables", &torch_get_os_env_variables, "self"},
        {"DistributedTorchAdaptor", "validate", &torch_validate, "self"},
        {"DistributedTorchAdaptor", "get_job_script", &torch_get_job_script, "self"},
        {"HorovodAdaptor", "get_job_script", &horovod_get_job_script, "self"},
        {"DeepSpeedAdaptor", "_create_deepspeed_hostfile", &deepspeed_create_hostfile, "self"},
        {"DeepSpeedAdaptor", "_prepare_for_deepspeed", &deepspeed_prepare_for_deepspeed, "self"},
        {"DeepSpeedAdaptor", "prepare", &deepspeed_prepare, "self"},
        {"DeepSpeedAdaptor", "validate", &deepspeed_validate, "self"},
        {"DeepSpeedAdaptor", "get_job_script", &deepspeed_get_job_script, "self"},
        {"InteractiveClusterAdaptor", "py_file_path", &interactive_py_file_path, "self"},
        {"InteractiveClusterAdaptor", "get_job_script", &interactive_get_job_script, "self"},
        {"InteractiveClusterAdaptor", "sleep_between_retries", &interactive_sleep_between_retries, "self"},
        {"InteractiveClusterAdaptor", "retries", &interactive_retries, "self"},
        {"InteractiveClusterAdaptor", "world_size", &interactive_world_size, "self"},
        {"InteractiveClusterAdaptor", "_run_cluster_coordinator_command", &interactive_child_must_implement, "self"},
        {"InteractiveClusterAdaptor", "_run_cluster_agent_command", &interactive_child_must_implement, "self"},
        {"InteractiveClusterAdaptor", "run_cluster_coordinator", &interactive_run_cluster_coordinator, "self"},
        {"InteractiveClusterAdaptor", "run_cluster_agent", &interactive_run_cluster_agent, "self"},
        {"InteractiveClusterAdaptor", "wait_for_agents_to_join", &interactive_wait_for_agents_to_join, "self"},
        {"SparkAdaptor", "get_os_env_variables", &spark_get_os_env_variables, "self"},
        {"SparkAdaptor", "_spark_master_url", &spark_master_url, "self"},
        {"SparkAdaptor", "_run_cluster_coordinator_command", &spark_coordinator_command, "self"},
        {"SparkAdaptor", "_run_cluster_agent_command", &spark_agent_command, "self"},
        {"DaskAdaptor", "get_os_env_variables", &dask_get_os_env_variables, "self"},
        {"DaskAdaptor", "_dask_scheduler_tcp_address", &dask_scheduler_tcp_address, "self"},
        {"DaskAdaptor", "_run_cluster_coordinator_command", &dask_coordinator_command, "self"},
        {"DaskAdaptor", "_run_cluster_agent_command", &dask_agent_command, "self"},
        {"RayAdaptor", "get_os_env_variables", &ray_get_os_env_variables, "self"},
        {"RayAdaptor", "_ray_head_address", &ray_head_address, "self"},
        {"RayAdaptor", "_run_cluster_coordinator_command", &ray_coordinator_command, "self"},
        {"RayAdaptor", "_run_cluster_agent_command", &ray_agent_command, "self"},
    };
    // The members that take the cluster client.
    struct ClientEntry {
        const char *cls, *name;
        nb::object (*fn)(nb::handle, nb::handle);
    };
    static constexpr ClientEntry client_entries[] = {
        {"InteractiveClusterAdaptor", "_get_active_agent_count",
         [](nb::handle self, nb::handle) { return interactive_child_must_implement(self); }},
        {"SparkAdaptor", "_get_active_agent_count", &spark_get_active_agent_count},
        {"SparkAdaptor", "_get_active_worker_count_with_spark_session", &spark_worker_count_with_session},
        {"DaskAdaptor", "_get_active_agent_count", &dask_get_active_agent_count},
        {"RayAdaptor", "_get_active_agent_count", &ray_get_active_agent_count},
    };
    for (const ClientEntry &e : client_entries)
        if (std::strcmp(e.cls, cls) == 0 && std::strcmp(e.name, name) == 0)
            return nb::cpp_function(e.fn, nb::name(name), "self"_a, "client"_a.none());
    for (const Entry &e : entries)
        if (std::strcmp(e.cls, cls) == 0 && std::strcmp(e.name, name) == 0)
            return nb::cpp_function(e.fn, nb::name(name), nb::arg(e.arg).none());
    return nb::object();
}

}  // namespace kvt::cluster_run
