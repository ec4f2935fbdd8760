// LogManager: the logging configuration of the whole process (formatters,
// console and rotating-file handlers, one entry per logger) and
// set_logging_level.
#include "native/trace_hub/trace_hub.h"

#include <string>

namespace kvt::trace_hub {

namespace {

const char *const kSysModules[] = {"root",
                                   "requests",
                                   "urllib3",
                                   "urllib3.connectionpool",
                                   "botocore",
                                   "pyspark",
                                   "py4j",
                                   "sqlalchemy",
                                   "sqlalchemy.engine",
                                   "sqlalchemy.engine.Engine",
                                   "alembic",
                                   "alembic.runtime",
                                   "alembic.runtime.migration"};

const char *const kLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

const char kAirflowSkip[] =
    "Skipping to configure custom logging since korvantacore is running inside Airflow. Please view korvantacore "
    "logs using Airflow UI or other Airflow aware logging system";

// Why the log folder could not be created at load, reported when the log file
// then cannot be opened.
std::string g_log_dir_error;

nb::object log_manager() { return module_attr("LogManager"); }

nb::object path_join(nb::handle a, const char *b) { return kit::import("os.path").attr("join")(a, b); }

nb::dict text_format(const char *fmt) {
    nb::dict d;
    d["format"] = fmt;
    return d;
}

void create_log_dir(nb::handle config_dir, nb::handle log_dir) {
    nb::object makedirs = kit::import("os").attr("makedirs");
    try {
        // Owner-only: the settings folder also holds the user's settings file.
        makedirs(config_dir, "mode"_a = 0700, "exist_ok"_a = true);
        makedirs(log_dir, "mode"_a = 0700, "exist_ok"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::str text(e.value());
        g_log_dir_error = text.c_str();
    }
}

nb::object get_log_conf_base_dict(nb::handle cls) {
    nb::dict formatters;
    formatters["default"] = text_format("%(levelname)s: %(message)s");
    formatters["detailed_formatter"] = text_format("%(levelname)s: %(name)s | %(asctime)s | %(message)s");
    nb::dict json;
    json["()"] = module_attr("JsonFormatter");
    formatters["json_formatter"] = json;

    nb::dict d, handlers;
    d["version"] = 1;
    d["disable_existing_loggers"] = false;
    d["formatters"] = formatters;
    d["handlers"] = handlers;
    d["loggers"] = nb::dict();

    if (!disable_stdio_logging()) {
        nb::dict console;
        console["formatter"] = nb::getattr(cls, KIT_NAME("_default_formatter"));
        console["class"] = "logging.StreamHandler";
        console["stream"] = "ext://sys.stdout";
        handlers["default"] = console;
    }
    if (disable_file_logging()) return d;
    nb::dict file;
    file["class"] = "logging.handlers.RotatingFileHandler";
    file["formatter"] = "detailed_formatter";
    file["filename"] = path_join(nb::getattr(cls, KIT_NAME("_log_dir")), "korvanta.log");
    file["maxBytes"] = 10485760;
    file["backupCount"] = 1;
    file["mode"] = "a";
    handlers[disable_stdio_logging() ? "default" : "file"] = file;
    return d;
}

// A copy of a base that the caller's dictionaries do not share: the handler
// and logger tables are filled in place.
nb::dict copy_base(nb::handle base) {
    nb::dict result = nb::borrow<nb::dict>(nb::steal(PyDict_Copy(base.ptr())));
    nb::object handlers = result.get("handlers", nb::none());
    if (PyDict_Check(handlers.ptr())) {
        nb::dict copied;
        for (auto [name, handler] : nb::borrow<nb::dict>(handlers))
            copied[name] = PyDict_Check(handler.ptr()) ? nb::steal(PyDict_Copy(handler.ptr())) : nb::borrow(handler);
        result["handlers"] = copied;
    }
    nb::object loggers = result.get("loggers", nb::none());
    if (PyDict_Check(loggers.ptr())) result["loggers"] = nb::steal(PyDict_Copy(loggers.ptr()));
    return result;
}

// A level the logging facility accepts: names in any letter case; anything
// else is reported once per configuration and replaced by INFO, so a mistyped
// level never stops the process from logging.
nb::object usable_level(nb::handle level, nb::set &reported) {
    nb::object known = kit::import("logging").attr("_nameToLevel");
    if (PyUnicode_Check(level.ptr())) {
        int r = PySequence_Contains(known.ptr(), level.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return nb::borrow(level);
        nb::object upper = level.attr("upper")();
        r = PySequence_Contains(known.ptr(), upper.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return upper;
    }
    if (!reported.contains(level)) {
        reported.add(level);
        print_line(nb::str("ERROR: Unknown log level {!r}, using INFO").format(level), true);
    }
    return nb::str("INFO");
}

void check_config_args(nb::handle base, nb::handle default_level, nb::handle additional_sys_logs,
                       nb::handle modules_levels) {
    kit::require_dict(base, "log_conf_base_dict", true);
    kit::require_str(default_level, "default_log_level", true);
    kit::require_list(additional_sys_logs, "additional_sys_logs", true);
    kit::require_str(modules_levels, "modules_custom_log_levels_str", true);
}

nb::object generate_log_conf_dict(nb::handle base, nb::handle default_level, nb::handle additional_sys_logs,
                                  nb::handle additional_log_enum, nb::handle modules_levels, nb::handle force_json,
                                  nb::handle no_cache) {
    check_config_args(base, default_level, additional_sys_logs, modules_levels);
    nb::object lm = log_manager();
    nb::object source =
        (base.is_none() || kit::truthy(no_cache)) ? lm.attr("get_log_conf_base_dict")() : nb::borrow(base);
    nb::dict result = copy_base(source);

    if (kit::truthy(force_json)) {
        try {
            result["handlers"]["default"]["formatter"] = "json_formatter";
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            print_line(nb::str("ERROR: Could not force formatter to json: ") + nb::str(e.value()));
        }
    }

    nb::object sys_modules = nb::getattr(lm, KIT_NAME("_sys_modules"));
    nb::list sys_names = nb::steal<nb::list>(PySequence_List(sys_modules.ptr()));
    if (!additional_sys_logs.is_none() && nb::len(additional_sys_logs) > 0) sys_names.extend(additional_sys_logs);
    nb::tuple parsed = nb::borrow<nb::tuple>(lm.attr("parse_modules_custom_log_levels")(
        "modules_custom_log_levels_str"_a = modules_levels, "current_sys_modules"_a = sys_modules));
    nb::object custom = parsed[0];
    nb::object extra = parsed[1];
    if (kit::truthy(extra)) sys_names.extend(extra);

    nb::list package_names;
    for (nb::handle member : module_attr("Log")) package_names.append(nb::getattr(member, KIT_NAME("value")));
    if (!additional_log_enum.is_none()) {
        for (nb::handle member : additional_log_enum) {
            nb::object value = nb::getattr(member, KIT_NAME("value"));
            int r = PySequence_Contains(package_names.ptr(), value.ptr());
            if (r < 0) throw nb::python_error();
            if (!r) package_names.append(value);
        }
    }

    nb::list handler_names;
    handler_names.append("default");
    if (!disable_file_logging() && !disable_stdio_logging()) handler_names.append("file");

    nb::object loggers = result["loggers"];
    nb::object level_rule = lm.attr("_get_log_level");
    nb::set reported;
    auto add_entries = [&](nb::handle names, bool is_system) {
        for (nb::handle name : names) {
            nb::object level = level_rule("log_name"_a = name, "custom_log_levels"_a = custom,
                                          "default_log_level"_a = default_level, "is_system_module"_a = is_system);
            nb::dict entry;
            entry["handlers"] = handler_names;
            entry["level"] = usable_level(level, reported);
            entry["propagate"] = false;
            loggers[name] = entry;
        }
    };
    add_entries(sys_names, true);
    add_entries(package_names, false);
    return result;
}

// A log file that cannot be opened (folder missing or not writable) would
// make the whole configuration fail; its handler is dropped instead.
void drop_unopenable_files(nb::handle conf) {
    nb::object handlers = nb::borrow<nb::dict>(conf).get("handlers", nb::none());
    if (!PyDict_Check(handlers.ptr())) return;
    nb::list names = nb::borrow<nb::dict>(handlers).keys();
    for (nb::handle name : names) {
        nb::object handler = handlers[name];
        if (!PyDict_Check(handler.ptr())) continue;
        nb::object filename = nb::borrow<nb::dict>(handler).get("filename", nb::none());
        if (filename.is_none()) continue;
        try {
            kit::import("builtins").attr("open")(filename, "a").attr("close")();
            continue;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            bool folder_missing =
                !kit::truthy(kit::import("os.path").attr("isdir")(kit::import("os.path").attr("dirname")(filename)));
            nb::object why =
                (folder_missing && !g_log_dir_error.empty()) ? nb::str(g_log_dir_error.c_str()) : nb::str(e.value());
            print_line(nb::str("ERROR: Could not open the log file, logging to it is off: ") + why, true);
        }
        PyObject_DelItem(handlers.ptr(), name.ptr());
        nb::object loggers = nb::borrow<nb::dict>(conf).get("loggers", nb::none());
        if (!PyDict_Check(loggers.ptr())) continue;
        for (auto [logger_name, entry] : nb::borrow<nb::dict>(loggers)) {
            if (!PyDict_Check(entry.ptr())) continue;
            nb::object listed = nb::borrow<nb::dict>(entry).get("handlers", nb::none());
            if (!PyList_Check(listed.ptr())) continue;
            nb::list kept;
            for (nb::handle h : listed)
                if (!h.equal(name)) kept.append(h);
            entry["handlers"] = kept;
        }
    }
}

bool skip_configuring() {
    try {
        if (env_has("AIRFLOW_HOME") || env_has("AIRFLOW_CTX_DAG_ID")) {
            print_line(nb::str(kAirflowSkip));
            return true;
        }
        return false;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        print_line(nb::str("ERROR: Could not check to skip log conf. ") + nb::str(e.value()), true);
        return false;
    }
}

void configure_global_logger(nb::handle base, nb::handle default_level, nb::handle additional_sys_logs,
                             nb::handle additional_log_enum, nb::handle modules_levels, nb::handle force_json,
                             nb::handle no_cache) {
    check_config_args(base, default_level, additional_sys_logs, modules_levels);
    nb::object lm = log_manager();
    if (kit::truthy(lm.attr("skip_configuring")())) return;
    nb::object conf = lm.attr("generate_log_conf_dict")(
        "log_conf_base_dict"_a = base, "default_log_level"_a = default_level,
        "additional_sys_logs"_a = additional_sys_logs, "additional_log_enum"_a = additional_log_enum,
        "modules_custom_log_levels_str"_a = modules_levels, "force_json_formatter"_a = force_json,
        "disable_global_config_cache"_a = no_cache);
    drop_unopenable_files(conf);
    kit::import("logging.config").attr("dictConfig")(conf);
}

void set_logging_level(nb::handle log_level, nb::handle modules_log_level) {
    kit::require_str(log_level, "log_level", true);
    kit::require_str(modules_log_level, "modules_log_level");
    bool has_level = !log_level.is_none() && kit::truthy(log_level);
    bool has_modules = kit::truthy(modules_log_level);
    if (!has_level && !has_modules) kit::raise(PyExc_ValueError, "You must set log_level, modules_log_level or both");
    nb::object lm = log_manager();
    if (has_level) {
        nb::object names = nb::getattr(lm, KIT_NAME("LOG_LEVELS"));
        int r = PySequence_Contains(names.ptr(), log_level.ptr());
        if (r < 0) throw nb::python_error();
        if (!r)
            kit::raise(PyExc_ValueError, nb::str("Incorrect log level '{}'. Must be one of {}")
                                             .format(log_level, nb::str(", ").attr("join")(names)));
    }
    if (has_level) lm.attr("set_default_log_level")(log_level, "write_host_file"_a = false);
    if (has_modules) lm.attr("set_modules_log_level")(modules_log_level, "write_host_file"_a = false);
    lm.attr("configure_global_logger")("default_log_level"_a = log_level,
                                       "modules_custom_log_levels_str"_a = modules_log_level);
}

const char kSetLoggingLevelDoc[] =
    "Change the logging levels of this process at run time.\n\n"
    ":param log_level: the global level, one of DEBUG, INFO, WARNING, ERROR, CRITICAL; None leaves the global\n"
    "    level unchanged.\n"
    ":param modules_log_level: a comma-separated list of module rules such as \"korvanta:DEBUG\",\n"
    "    \"urllib3:INFO\" or \"*:DEBUG\" (DEBUG for all modules); rules can be combined, as in\n"
    "    \"korvanta:DEBUG,urllib3:INFO\".\n";

}  // namespace

void add_config_ops(kit::ClassBuilder &c) {
    c.def_static("configure_global_logger", &configure_global_logger, "log_conf_base_dict"_a.none() = nb::none(),
                 "default_log_level"_a.none() = nb::none(), "additional_sys_logs"_a.none() = nb::none(),
                 "additional_log_enum"_a.none() = nb::none(), "modules_custom_log_levels_str"_a.none() = nb::none(),
                 "force_json_formatter"_a.none() = false, "disable_global_config_cache"_a.none() = false);
    c.def_static("skip_configuring", &skip_configuring);
    c.def_static("generate_log_conf_dict", &generate_log_conf_dict, "log_conf_base_dict"_a.none(),
                 "default_log_level"_a.none(), "additional_sys_logs"_a.none(), "additional_log_enum"_a.none(),
                 "modules_custom_log_levels_str"_a.none(), "force_json_formatter"_a.none() = false,
                 "disable_global_config_cache"_a.none() = false);
    c.def_class("get_log_conf_base_dict", &get_log_conf_base_dict, "cls"_a);
    // Both take the same seven settings; they differ in the result.
    for (const auto &[name, result] :
         {std::pair{"configure_global_logger", "None"}, {"generate_log_conf_dict", "dict"}})
        c.types(name, {{"log_conf_base_dict", "dict | None"},
                       {"default_log_level", "str | None"},
                       {"additional_sys_logs", "list[str] | None"},
                       {"additional_log_enum", "type[enum.Enum] | None"},
                       {"modules_custom_log_levels_str", "str | None"},
                       {"force_json_formatter", "bool"},
                       {"disable_global_config_cache", "bool"},
                       {"return", result}});
    c.types("skip_configuring", {{"return", "bool"}});
    c.types("get_log_conf_base_dict", {{"return", "dict"}});
    c.doc("configure_global_logger",
          "Configures the process's logging from generate_log_conf_dict with these arguments, dropping a file\n"
          "handler whose file cannot be opened. Does nothing when skip_configuring() is true. Returns None.");
    c.doc("skip_configuring", "Returns True when logging is left to the host (under Airflow), else False.");
    c.doc("generate_log_conf_dict",
          "Returns a logging configuration dictionary: the base dictionary with the levels of the package's\n"
          "loggers, extra system loggers and per-module rules applied; JSON lines when force_json_formatter.");
    c.doc("get_log_conf_base_dict",
          "Returns a new base logging configuration: formatters, the console and rotating file handlers (each\n"
          "unless switched off) and an empty logger table.");
}

void define_log_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "LogManager");
    c.doc("The logging configuration: console and rotating file handlers and levels.");
    nb::list level_names;
    for (const char *name : kLevelNames) level_names.append(name);
    c.attr("LOG_LEVELS", level_names);
    nb::list sys_modules;
    for (const char *name : kSysModules) sys_modules.append(name);
    c.attr("_sys_modules", sys_modules);

    nb::object home = nb::str(kit::import("pathlib").attr("Path").attr("home")());
    nb::object config_dir = path_join(home, ".korvanta");
    nb::object log_dir = path_join(config_dir, "logs");
    c.attr("_config_dir", config_dir);
    c.attr("_default_log_level_file", path_join(config_dir, "log_level.conf"));
    c.attr("_modules_log_level_file", path_join(config_dir, "modules_log_level.conf"));
    c.attr("_log_dir", log_dir);
    if (!disable_file_logging()) create_log_dir(config_dir, log_dir);

    bool on_k8s = env_has("KUBERNETES_SERVICE_HOST");
    bool interactive = env_true("KVT_INTERACTIVE");
    c.attr("_on_k8s", nb::bool_(on_k8s));
    c.attr("_interactive", nb::bool_(interactive));
    c.attr("_default_formatter", nb::str(on_k8s && !interactive ? "json_formatter" : "default"));

    add_level_ops(c);
    add_config_ops(c);
    c.finish();
}

void configure_at_load(nb::module_ &m) { m.attr("LogManager").attr("configure_global_logger")(); }

void define_set_logging_level(nb::module_ &m) {
    m.def("set_logging_level", &set_logging_level, "log_level"_a.none() = nb::none(), "modules_log_level"_a.none() = "",
          kSetLoggingLevelDoc);
    kit::types(m, "set_logging_level", {{"log_level", "str | None"}, {"modules_log_level", "str"}, {"return", "None"}});
}

}  // namespace kvt::trace_hub
