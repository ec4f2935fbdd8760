// Worker configuration files: the writer `workflows._generate_worker_conf`
// ("default_worker.json" and one "<task>_worker.json" per task-specific
// configuration) and the two readers of the Airflow side, the file reader and
// the reader of Airflow's global variables. The readers never fail on a
// missing or broken source: they log and give an empty dictionary.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

// The Airflow variables a workflow's workers may be configured by, in the order they are read.
constexpr const char *AIRFLOW_VARIABLES[] = {"service_url", "worker_size", "worker_image", "email", "refresh_token"};

constexpr const char *USAGE_HINT =
    "custom_worker_configs parameter must be a list of tuples with task name and a kvt.WorkerConfig() instance. "
    "E.g. [ ('task_name', worker_config), ... ] ";

nb::object region_logger() { return DB_GLOBAL("get_logger")(DB_GLOBAL("Log").attr("REGION")); }

nb::object current_region() {
    nb::object region = DB_GLOBAL("regions").attr("current_region")();
    if (region.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    return region;
}

[[noreturn]] void raise_item(std::initializer_list<nb::handle> parts) {
    nb::list all;
    all.append(nb::str(USAGE_HINT));
    for (nb::handle p : parts) all.append(p);
    kit::raise(PyExc_ValueError, nb::str("").attr("join")(all));
}

nb::object short_type_name(nb::handle value) { return nb::str(Py_TYPE(value.ptr())->tp_name); }

bool empty_field(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

void write_json(nb::handle record, nb::handle path) {
    nb::object text = record.attr("model_dump_json")("exclude_none"_a = true);
    kit::write_text(path, text);
}

// Fills the empty credential fields of `config` from the current region,
// which is looked up only when a field is empty: nothing else needs it.
void fill_credentials(nb::handle config) {
    static const std::pair<const char *, const char *> fields[] = {
        {"service_url", "url"}, {"email", "email"}, {"refresh_token", "refresh_token"}};
    bool missing = false;
    for (auto [field, source] : fields) missing = missing || empty_field(nb::getattr(config, field));
    if (!missing) return;
    nb::object region = current_region();
    for (auto [field, source] : fields)
        if (empty_field(nb::getattr(config, field))) nb::setattr(config, field, nb::getattr(region, source));
}

void write_default_file(nb::handle files_path, nb::handle config, bool save_credentials) {
    if (save_credentials) fill_credentials(config);
    nb::object path = join(files_path, nb::str(DEFAULT_WORKER_FILE));
    nb::object logger = region_logger();
    logger.attr("info")(
        kit::concat({KIT_NAME("Saving default worker configuration file"),
                     save_credentials ? KIT_NAME(" with credentials") : KIT_NAME(""), KIT_NAME(" to "), path}));
    if (save_credentials && !empty_field(nb::getattr(config, "refresh_token")))
        logger.attr("warning")(kit::concat_str(
            {KIT_NAME("The refresh token is stored in clear text in "), path,
             KIT_NAME(" and in the workflow repository it is deployed to. Anyone who can read either can act as "
                      "this user until the token is revoked.")}));
    write_json(config, path);
}

// One item of custom_worker_configs checked: a (task name, WorkerConfig)
// pair whose task file exists, or is one of `to_come` (names whose file is
// about to be written). Gives the task name and the configuration.
std::pair<nb::object, nb::object> checked_item(nb::handle files_path, nb::handle item, nb::handle to_come) {
    if (!PyTuple_Check(item.ptr()))
        raise_item({KIT_NAME(" An item in the list '"), kit::str(item), KIT_NAME("' has wrong type: '"),
                    short_type_name(item), KIT_NAME("'")});
    Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    if (n != 2)
        raise_item({KIT_NAME(" An item in the list '"), kit::str(item),
                    KIT_NAME("' has wrong number of tuple elements of "), kit::str(nb::int_(n)), KIT_NAME(".")});
    nb::object task_name = kit::str(nb::borrow<nb::tuple>(item)[0]);
    nb::object config = nb::borrow<nb::tuple>(item)[1];
    nb::object task_file = join(files_path, task_name + nb::str(".py"));
    bool coming = to_come.is_valid() && kit::truthy(to_come.attr("__contains__")(task_name));
    if (!coming && !path_exists(task_file))
        raise_item({KIT_NAME(" Could not locate task file for '"), task_name,
                    KIT_NAME("' in the expected location "), kit::str(task_file)});
    if (!kit::is_instance(config, DB_GLOBAL("WorkerConfig")))
        raise_item({KIT_NAME(" worker_config object has a wrong type of: '"), short_type_name(config), KIT_NAME("'")});
    return {task_name, config};
}

// A task's configuration file is written in the folder, as its task file is:
// a name that would leave the folder (a path separator, an absolute path,
// "..") is refused as the flow's task names are. The task "default" has the
// default configuration's file as its own: its configuration would overwrite
// the default, or be read as every task's default. Items of another shape are
// left to checked_item.
void refuse_bad_file_names(nb::handle custom_worker_configs) {
    if (custom_worker_configs.is_none()) return;
    nb::object clash = nb::str(DEFAULT_WORKER_FILE).attr("removesuffix")(nb::str(TASK_WORKER_FILE_SUFFIX));
    for (nb::handle item : custom_worker_configs) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) continue;
        nb::object task_name = kit::str(nb::borrow<nb::tuple>(item)[0]);
        if (!plain_file_name(task_name))
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Invalid task name "), nb::repr(task_name),
                                    KIT_NAME(" in custom_worker_configs: a task name must not be empty, contain a "
                                             "path separator or be '.' or '..'.")}));
        if (kit::equals(task_name, clash))
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Invalid task name "), nb::repr(task_name),
                                    KIT_NAME(" in custom_worker_configs: its worker configuration file is "),
                                    nb::str(DEFAULT_WORKER_FILE),
                                    KIT_NAME(", the default worker configuration's. Please rename the task.")}));
    }
}

// The region serves only the log lines here, and they go through the
// region's class logger: no region is looked up.
void write_task_files(nb::handle files_path, nb::handle custom_worker_configs) {
    nb::object logger = region_logger();
    for (nb::handle item : custom_worker_configs) {
        auto [task_name, config] = checked_item(files_path, item, nb::handle());
        nb::object path = join(files_path, task_name + nb::str(TASK_WORKER_FILE_SUFFIX));
        logger.attr("info")(kit::concat_str(
            {KIT_NAME("Saving custom worker configuration file for '"), task_name, KIT_NAME("' to "), path}));
        write_json(config, path);
    }
}

nb::object read_from_airflow_global() {
    nb::object logger = airflow_logger();
    logger.attr("info")(KIT_NAME("Reading from Airflow global variables"));
    nb::object variable;
    try {
        variable = kit::import_from("airflow.models", "Variable");
    } catch (...) {
        kit::ordinary_exception_in_flight();
        logger.attr("error")(
            KIT_NAME("Could not import Airflow libraries. Most likely not running on Airflow. Please provide all "
                     "required Worker configuration setting info"));
        return nb::dict();
    }
    try {
        nb::dict values;
        for (const char *name : AIRFLOW_VARIABLES)
            values[name] = variable.attr("get")(name, "default_var"_a = nb::none());
        return values;
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", KIT_NAME("Could not read Worker config from Airflow variables."), exc);
        return nb::dict();
    }
}

nb::object read_from_file(nb::handle worker_config_json_path) {
    kit::check_arg(worker_config_json_path, &PyUnicode_Type, "worker_config_json_path");
    nb::object logger = airflow_logger();
    nb::object result = nb::dict();
    try {
        if (path_exists(worker_config_json_path)) {
            logger.attr("info")(kit::concat({KIT_NAME("Reading Worker config from "), worker_config_json_path}));
            result = kit::import("json").attr("loads")(kit::read_text(worker_config_json_path));
        } else {
            logger.attr("info")(kit::concat(
                {KIT_NAME("Worker configuration file "), worker_config_json_path,
                 KIT_NAME(" not found. Airflow DAG must provide settings via params passed from run DAG UI or global "
                          "Airflow configuration.")}));
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(
            logger, "error",
            kit::concat({KIT_NAME("Could not parse Worker config from file "), worker_config_json_path}), exc);
    }
    if (!result.is_none() && !PyDict_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %s", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return result;
}

}  // namespace

bool is_unset(nb::handle value) {
    if (value.is_none()) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_GET_LENGTH(value.ptr()) == 0 || PyUnicode_CompareWithASCIIString(value.ptr(), "None") == 0;
}

void generate_worker_conf(nb::handle files_path, nb::handle default_worker_config, nb::handle custom_worker_configs,
                          nb::handle save_credentials) {
    kit::check_arg(files_path, &PyUnicode_Type, "files_path", true);
    kit::check_arg(custom_worker_configs, &PyList_Type, "custom_worker_configs", true);
    refuse_bad_file_names(custom_worker_configs);
    if (!default_worker_config.is_none())
        write_default_file(files_path, default_worker_config, kit::truthy(save_credentials));
    if (!custom_worker_configs.is_none() && nb::len(custom_worker_configs) > 0)
        write_task_files(files_path, custom_worker_configs);
}

void prepare_worker_conf(nb::handle files_path, nb::handle default_worker_config, nb::handle custom_worker_configs,
                         nb::handle save_credentials, nb::handle to_come) {
    refuse_bad_file_names(custom_worker_configs);
    if (!default_worker_config.is_none() && kit::truthy(save_credentials)) fill_credentials(default_worker_config);
    if (!custom_worker_configs.is_none())
        for (nb::handle item : custom_worker_configs) checked_item(files_path, item, to_come);
}

void add_file_readers(kit::ClassBuilder &c) {
    c.def_static("_read_cloud_worker_config_from_airflow_global", &read_from_airflow_global);
    c.def_static("_read_cloud_worker_config_from_file", &read_from_file, "worker_config_json_path"_a.none());
}

}  // namespace kvt::dag_builder
