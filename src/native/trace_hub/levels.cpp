// Log levels: the default level and the per-module level text, each from its
// environment variable, else its level file, else a fallback; their parsing
// and the level rule of one logger.
#include "native/trace_hub/trace_hub.h"

namespace kvt::trace_hub {

namespace {

// Looked up at each use, so a level file path changed on the class counts from the next call.
nb::object log_manager() { return module_attr("LogManager"); }

bool path_exists(nb::handle path) { return kit::truthy(kit::import("os.path").attr("exists")(path)); }

// An empty variable counts as unset and the file is tried next. The variable's text is returned
// unstripped, the file's stripped: "DEBUG\n" becomes "DEBUG". An existing but empty file yields
// "", not the fallback.
nb::object stored_setting(const char *var, nb::handle file_attr, const char *fallback) {
    nb::object v = env_get(var);
    if (!v.is_none() && kit::truthy(v)) return v;
    nb::object path = nb::getattr(log_manager(), file_attr);
    if (path_exists(path)) return kit::import("pathlib").attr("Path")(path).attr("read_text")().attr("strip")();
    return nb::str(fallback);
}

void store_setting(const char *var, nb::handle file_attr, nb::handle value, nb::handle write_host_file) {
    // The variable is set whether or not the file gets written. As stored_setting reads it first,
    // a non-empty value takes effect here at once, and child processes started later inherit it.
    kit::import("os").attr("environ")[var] = value;
    nb::object path = nb::getattr(log_manager(), file_attr);
    // A missing file is created only when write_host_file is true; an existing one is rewritten in
    // either case, so that it agrees with the variable.
    if (!kit::truthy(write_host_file) && !path_exists(path)) return;
    kit::import("pathlib").attr("Path")(path).attr("write_text")(value);
}

nb::object get_default_log_level() {
    return stored_setting("KVT_LOG_LEVEL", KIT_NAME("_default_log_level_file"), "INFO");
}

// The "" fallback means no rules: parse_modules_custom_log_levels then returns an empty dict and
// an empty list.
nb::object get_modules_log_level() {
    return stored_setting("KVT_MODULES_LOG_LEVEL", KIT_NAME("_modules_log_level_file"), "");
}

void set_default_log_level(nb::handle log_level, nb::handle write_host_file) {
    // Checked before anything is stored, so a wrong type leaves both the variable and the file as
    // they were.
    kit::require_str(log_level, "log_level");
    store_setting("KVT_LOG_LEVEL", KIT_NAME("_default_log_level_file"), log_level, write_host_file);
}

void set_modules_log_level(nb::handle modules_log_level, nb::handle write_host_file) {
    kit::require_str(modules_log_level, "modules_log_level");
    store_setting("KVT_MODULES_LOG_LEVEL", KIT_NAME("_modules_log_level_file"), modules_log_level, write_host_file);
}

// With "app:DEBUG, db: INFO" and ["app"] the result is ({"app": "DEBUG", "db": "INFO"}, ["db"]).
// The level's text is not checked here, only the shape of each entry.
nb::object parse_modules_custom_log_levels(nb::handle text, nb::handle current_sys_modules) {
    kit::require_str(text, "modules_custom_log_levels_str", true);
    kit::require_list(current_sys_modules, "current_sys_modules");
    nb::dict custom;
    nb::list new_names;
    // None asks for the stored rules, while "" is taken as given and means no rules.
    nb::object levels = text.is_none() ? log_manager().attr("get_modules_log_level")() : nb::borrow(text);
    if (kit::truthy(levels)) {
        for (nb::handle raw : levels.attr("split")(",")) {
            nb::object entry = raw.attr("strip")();
            nb::object fields = entry.attr("split")(":");
            // An entry needs exactly one colon. "app", "a:b:c" and the empty entry after a
            // trailing comma are reported and skipped; the other entries still count.
            if (nb::len(fields) != 2) {
                print_line(nb::str("Could not parse custom log conf: ") + entry, true);
                continue;
            }
            nb::object name = fields[0].attr("strip")();
            // The result is -1 when a comparison raises, which must not be taken for "known".
            int known = PySequence_Contains(current_sys_modules.ptr(), name.ptr());
            if (known < 0) throw nb::python_error();
            if (!known) new_names.append(name);
            // When a name occurs twice, its last rule wins.
            custom[name] = fields[1].attr("strip")();
        }
    }
    return nb::make_tuple(custom, new_names);
}

// The first match decides: the logger's own rule, the "*" rule, WARNING for a system module, the
// given default, the stored default. Names must match exactly, so a rule for "app" does not reach
// "app.db".
nb::object get_log_level(nb::handle log_name, nb::handle custom_log_levels, nb::handle default_log_level,
                         nb::handle is_system_module) {
    kit::require_str(log_name, "log_name");
    kit::require_dict(custom_log_levels, "custom_log_levels");
    kit::require_str(default_log_level, "default_log_level", true);
    nb::dict custom = nb::borrow<nb::dict>(custom_log_levels);
    if (custom.contains(log_name)) return custom[log_name];
    // Tested before the system module case, so "*:DEBUG" also lifts system modules above their
    // WARNING default in detail.
    if (custom.contains(KIT_NAME("*"))) return custom[KIT_NAME("*")];
    if (kit::truthy(is_system_module)) return nb::str("WARNING");
    // An empty default counts like None and leads to the stored level.
    if (!default_log_level.is_none() && kit::truthy(default_log_level)) return nb::borrow(default_log_level);
    // Goes through the class attribute rather than the C++ function, so a replacement set on
    // LogManager is used.
    return log_manager().attr("get_default_log_level")();
}

}  // namespace

void add_level_ops(kit::ClassBuilder &c) {
    c.def_static("get_default_log_level", &get_default_log_level);
    c.def_static("get_modules_log_level", &get_modules_log_level);
    // `.none()` lets None through the binding, so the function's own type check answers it. The
    // false default for write_host_file means a plain call never creates a level file.
    c.def_static("set_default_log_level", &set_default_log_level, "log_level"_a.none(),
                 "write_host_file"_a.none() = false);
    c.def_static("set_modules_log_level", &set_modules_log_level, "modules_log_level"_a.none(),
                 "write_host_file"_a.none() = false);
    c.def_static("parse_modules_custom_log_levels", &parse_modules_custom_log_levels,
                 "modules_custom_log_levels_str"_a.none(), "current_sys_modules"_a.none());
    c.def_static("_get_log_level", &get_log_level, "log_name"_a.none(), "custom_log_levels"_a.none(),
                 "default_log_level"_a.none(), "is_system_module"_a.none());
    c.types("get_default_log_level", {{"return", "str"}});
    c.types("get_modules_log_level", {{"return", "str"}});
    c.types("set_default_log_level", {{"log_level", "str"}, {"write_host_file", "bool"}, {"return", "None"}});
    c.types("set_modules_log_level", {{"modules_log_level", "str"}, {"write_host_file", "bool"}, {"return", "None"}});
    c.types("parse_modules_custom_log_levels", {{"modules_custom_log_levels_str", "str | None"},
                                                {"current_sys_modules", "list[str]"},
                                                {"return", "tuple[dict[str, str], list[str]]"}});
    c.types("_get_log_level", {{"log_name", "str"},
                               {"custom_log_levels", "dict[str, str]"},
                               {"default_log_level", "str | None"},
                               {"is_system_module", "bool"},
                               {"return", "str"}});
    c.doc("get_default_log_level",
          "Returns the default log level: KVT_LOG_LEVEL, else the level file's text, else \"INFO\".");
    c.doc("get_modules_log_level",
          "Returns the per-module level rules: KVT_MODULES_LOG_LEVEL, else the level file's text, else \"\".");
    c.doc("set_default_log_level",
          "Sets KVT_LOG_LEVEL to `log_level` and writes the level file when it exists or write_host_file is\n"
          "true. Returns None; raises TypeError when log_level is not text.");
    c.doc("set_modules_log_level",
          "Sets KVT_MODULES_LOG_LEVEL to `modules_log_level` and writes the level file when it exists or\n"
          "write_host_file is true. Returns None; raises TypeError when the rules are not text.");
    c.doc("parse_modules_custom_log_levels",
          "Parses comma-separated \"module:LEVEL\" rules (the stored rules when None is given). Returns the\n"
          "pair (rules by module name, names not in current_sys_modules); unreadable rules are reported and skipped.");
}

}  // namespace kvt::trace_hub
