// The settings store: ConfBase with its two INI documents, the settings folder
// and the save of the user's settings file under the write lock.
#include "native/base_settings/base_settings.h"

namespace kvt::base_settings {

namespace {

PyObject *g_module = nullptr;

nb::object os_mod() { return kit::import("os"); }

nb::object new_document() { return kit::import("configparser").attr("ConfigParser")("interpolation"_a = nb::none()); }

void ignore_errors(void (*fn)(nb::handle), nb::handle arg) {
    try {
        fn(arg);
    } catch (nb::python_error &) {
    }
}

// Removes the temporary files that killed saves of `target` left in its
// folder (each holds a copy of the settings, proxy password included). A file
// younger than the stale age may belong to a save running in another process.
void remove_stale_temporaries(nb::handle folder, nb::handle prefix) {
    nb::object os = os_mod();
    double stale_before = nb::cast<double>(kit::import("time").attr("time")()) -
                          nb::cast<double>(module_attr("_STALE_TEMP_FILE_SEC"));
    nb::object entries;
    try {
        entries = os.attr("scandir")(folder);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    nb::object stale = nb::list();
    for (nb::handle entry : entries) {
        nb::object name = entry.attr("name");
        if (!kit::truthy(name.attr("startswith")(prefix)) || !kit::truthy(name.attr("endswith")(".tmp"))) continue;
        try {
            nb::object info = entry.attr("stat")("follow_symlinks"_a = false);
            if (nb::cast<double>(info.attr("st_mtime")) < stale_before) stale.attr("append")(entry.attr("path"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    entries.attr("close")();
    for (nb::handle path : stale) ignore_errors([](nb::handle h) { kit::import("os").attr("unlink")(h); }, path);
}

// Replaces the file at `path` with `data` (bytes). The text goes to a
// temporary file in the same folder, owner-only from its creation, which is
// then renamed over the old file: a save that is interrupted leaves the
// previous file whole, and the settings (proxy password, saved connections)
// are never readable by others.
void write_private_file(nb::handle path, nb::handle data) {
    nb::object os = os_mod();
    nb::object target = os.attr("path").attr("realpath")(path);
    nb::object folder = os.attr("path").attr("dirname")(target);
    nb::object prefix = nb::str(".") + os.attr("path").attr("basename")(target) + nb::str(".");
    remove_stale_temporaries(folder, prefix);
    nb::tuple made = nb::borrow<nb::tuple>(
        kit::import("tempfile").attr("mkstemp")("prefix"_a = prefix, "suffix"_a = ".tmp", "dir"_a = folder));
    nb::object fd = made[0], tmp = made[1];
    nb::object file;
    try {
        file = os.attr("fdopen")(fd, "wb");
    } catch (nb::python_error &) {
        ignore_errors([](nb::handle h) { kit::import("os").attr("close")(h); }, fd);
        ignore_errors([](nb::handle h) { kit::import("os").attr("unlink")(h); }, tmp);
        throw;
    }
    try {
        os.attr("fchmod")(file.attr("fileno")(), 0600);
        file.attr("write")(data);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (nb::python_error &) {
        ignore_errors([](nb::handle f) { f.attr("close")(); }, file);
        ignore_errors([](nb::handle h) { kit::import("os").attr("unlink")(h); }, tmp);
        throw;
    }
}

nb::object get_default_config_file_path(nb::handle self) {
    return path_join(self.attr("get_default_config_dir")(), self.attr("get_conf_file_name")());
}

nb::object get_config_dir(nb::handle self) { return path_join(home_dir(), nb::getattr(self, KIT_NAME("CONFIG_DIR"))); }

nb::object get_config_file_path(nb::handle self) {
    return path_join(self.attr("get_config_dir")(), self.attr("get_conf_file_name")());
}

void create_base_settings(nb::handle self) {
    nb::object source = self.attr("get_default_config_file_path")();
    nb::object data = kit::import("pathlib").attr("Path")(source).attr("read_bytes")();
    write_private_file(path_join(self.attr("get_config_dir")(), self.attr("get_conf_file_name")()), data);
}

void create_config_dir(nb::handle self) {
    nb::object folder = path_join(home_dir(), nb::getattr(self, KIT_NAME("CONFIG_DIR")));
    if (path_exists(folder)) return;
    nb::object os = os_mod();
    os.attr("makedirs")(folder, "mode"_a = 0700, "exist_ok"_a = true);
    os.attr("chmod")(folder, 0700);
    self.attr("create_base_settings")();
    nb::object helper = module_attr("OSHelper");
    if (kit::truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(folder);
}

void write_config(nb::handle self) {
    nb::object folder = path_join(home_dir(), nb::getattr(self, KIT_NAME("CONFIG_DIR")));
    if (!path_exists(folder)) self.attr("create_config_dir")();
    nb::object buffer = kit::import("io").attr("StringIO")();
    config_of(self).attr("write")(buffer);
    nb::object data = buffer.attr("getvalue")().attr("encode")("utf-8");
    write_private_file(self.attr("get_config_file_path")(), data);
}

void conf_save(nb::handle self) {
    WriteLock held(self);
    write_or_warn(self);
}

nb::object abstract_op(nb::handle) { kit::raise(PyExc_NotImplementedError, "implemented by the settings class"); }

}  // namespace

nb::object acquire_write_lock(nb::handle self) {
    nb::object lock = nb::getattr(self, KIT_NAME("write_lock"));
    nb::object timeout = module_attr("_SAVE_LOCK_TIMEOUT_SEC");
    if (!kit::truthy(lock.attr("acquire")("timeout"_a = timeout))) {
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
    return lock;
}

nb::object write_or_warn(nb::handle self) {
    try {
        write_config(self);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object error = nb::borrow(e.value());
        kit::HandledException handled(error);
        logger_of(self).attr("warning")("Could not save to core config file. Setting will not be preserved.",
                                        "exc_info"_a = true);
        return error;
    }
    return nb::none();
}

WriteLock::WriteLock(nb::handle self) : lock_(acquire_write_lock(self)) {}

WriteLock::~WriteLock() {
    try {
        lock_.attr("release")();
    } catch (nb::python_error &) {
    }
}

void set_module(nb::handle m) { g_module = nb::borrow(m).release().ptr(); }

nb::object module_attr(const char *name) { return nb::getattr(nb::handle(g_module), name); }

bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void require_one_line(nb::handle section, nb::handle key, nb::handle text) {
    nb::str value = nb::str(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The line boundaries of str.splitlines: the settings file reader splits on some of them.
        switch (PyUnicode_READ_CHAR(value.ptr(), i)) {
            case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x1c: case 0x1d: case 0x1e: case 0x85:
            case 0x2028: case 0x2029:
                kit::raise(PyExc_ValueError, nb::str("Settings value [{}] {} cannot hold a line break: each setting "
                                                     "is kept on one line of the settings file")
                                                 .format(section, key));
            default: break;
        }
    }
}

void set_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value) {
    require_one_line(section, key, section);
    require_one_line(section, key, key);
    require_one_line(section, key, value);
    nb::object config = config_of(self);
    if (!kit::truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
    config.attr("set")(section, key, value);
}

nb::object path_join(nb::handle a, nb::handle b) { return kit::import("os.path").attr("join")(a, b); }

bool path_exists(nb::handle path) { return kit::truthy(kit::import("os.path").attr("exists")(path)); }

nb::object home_dir() { return nb::str(kit::import("pathlib").attr("Path").attr("home")()); }

nb::object logger_of(nb::handle self) { return nb::getattr(self, KIT_NAME("logger")); }

nb::object config_of(nb::handle self) { return nb::getattr(self, KIT_NAME("config")); }

void conf_base_init(nb::handle self) {
    nb::object defaults = new_document();
    nb::setattr(self, KIT_NAME("default_config"), defaults);
    nb::object default_path = self.attr("get_default_config_file_path")();
    if (!path_exists(default_path)) {
        nb::object msg = nb::str("Configuration file ") + nb::str(default_path) + nb::str(" cannot be found.");
        kit::raise(PyExc_FileNotFoundError, msg);
    }
    defaults.attr("read")(default_path, "encoding"_a = "utf-8");

    nb::object config = new_document();
    nb::setattr(self, KIT_NAME("config"), config);
    nb::object user_path = self.attr("get_config_file_path")();
    if (!path_exists(user_path)) user_path = self.attr("get_default_config_file_path")();
    config.attr("read")(user_path, "encoding"_a = "utf-8");

    nb::setattr(self, KIT_NAME("write_lock"), kit::import("threading").attr("Lock")());
    nb::setattr(self, KIT_NAME("raise_validation_error"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("validation_error"), nb::str(""));
}

void define_imports(nb::module_ &m) {
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    m.attr("get_logger") = trace_hub.attr("get_logger");
    m.attr("Log") = trace_hub.attr("Log");
    m.attr("K8sConfig") = kit::import("korvantacore.cluster_types").attr("K8sConfig");
    m.attr("CoreDef") = kit::import("korvantacore.base_terms").attr("CoreDef");
    m.attr("OSHelper") = kit::import("korvantacore.toolbox").attr("OSHelper");
    // How long a save waits for another thread's save.
    m.attr("_SAVE_LOCK_TIMEOUT_SEC") = 3;
    // A save's temporary file untouched this long was left by a save that died.
    m.attr("_STALE_TEMP_FILE_SEC") = 60;
}

void add_store_ops(kit::ClassBuilder &c) {
    c.def("__init__", &conf_base_init, "self"_a);
    nb::object abstract = kit::import("abc").attr("abstractmethod");
    for (const char *name : {"get_default_config_dir", "get_conf_file_name"}) {
        c.def_function(name, &abstract_op, "self"_a);
        nb::object fn = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
        if (!fn.is_valid()) throw nb::python_error();
        abstract(fn);
    }
    c.def("get_default_config_file_path", &get_default_config_file_path, "self"_a);
    c.def("get_config_dir", &get_config_dir, "self"_a);
    c.def("create_base_settings", &create_base_settings, "self"_a);
    c.def("create_config_dir", &create_config_dir, "self"_a);
    c.def("get_config_file_path", &get_config_file_path, "self"_a);
    c.def("_save", &conf_save, "self"_a);
}

void define_conf_base(nb::module_ &m) {
    kit::ClassBuilder c(m, "ConfBase", {kit::import("abc").attr("ABC")});
    c.doc("Abstract base of a per-user INI settings file: typed, validated reads with a defaults file,\n"
          "numbered section lists and saves under a lock. Subclasses name the defaults folder and file.");
    c.attr("CONFIG_DIR", nb::str(".korvanta"));
    c.attr("LOG_DIR", nb::str("logs"));
    c.attr("INSTANCES_DIR", nb::str("instances"));
    c.attr("KEY_PAIRS_DIR", nb::str("key_pairs"));
    c.attr("logger", m.attr("get_logger")(m.attr("Log").attr("CORE")));
    add_store_ops(c);
    add_value_ops(c);
    add_section_ops(c);
    add_save_value(c);
    c.doc("get_default_config_dir", "Abstract: returns the folder that holds the defaults file.");
    c.doc("get_conf_file_name", "Abstract: returns the file name of both the defaults file and the user's file.");
    c.doc("get_default_config_file_path",
          "Returns the path of the defaults file: get_default_config_dir() joined with get_conf_file_name().");
    c.doc("get_config_dir", "Returns the user's settings folder: the home folder joined with CONFIG_DIR.");
    c.doc("create_base_settings",
          "Copies the defaults file into the user's settings folder, replacing any file there.\n"
          "Creates no folder; returns None and passes file errors to the caller.");
    c.doc("create_config_dir", "Creates the user's settings folder when it is absent; returns None.");
    c.doc("get_config_file_path",
          "Returns the path of the user's settings file: get_config_dir() joined with get_conf_file_name().");
    for (const char *name : {"get_default_config_dir", "get_conf_file_name", "get_default_config_file_path",
                             "get_config_dir", "get_config_file_path"})
        c.types(name, {{"return", "str"}});
    for (const char *name : {"create_base_settings", "create_config_dir", "_save"}) c.types(name, {{"return", "None"}});
    c.types("_convert_key_value", {{"key_type", "type"}});
    c.types("_get", {{"section", "str"}, {"key", "str"}, {"key_type", "type"}, {"return", "str | int | float | bool"}});
    c.types("_get_list", {{"section_dict", "dict"}, {"key_format", "str"}, {"return", "list[str]"}});
    c.types("_get_section_list", {{"section_prefix", "str"}, {"type_dict", "dict | None"}, {"return", "list[dict]"}});
    c.types("_save_section_list", {{"section_prefix", "str"}, {"value", "list[dict]"}, {"return", "None"}});
    c.types("_save_value", {{"section", "str"}, {"key", "str"}, {"return", "None"}});
    c.finish();
}

}  // namespace kvt::base_settings
