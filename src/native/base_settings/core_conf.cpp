// CoreConf: the package's settings over "core.conf", its paths, the transfer
// and disk size keys, the map-service key, the login name, and the
// process-wide instance base_settings_glbl.
#include "native/base_settings/base_settings.h"

#include <dlfcn.h>

namespace kvt::base_settings {

namespace {

// The folder this extension module was loaded from.
nb::object module_folder() {
    // dladdr looks up which loaded library contains the address of this very function, which finds
    // the extension without asking Python for its module. It returns 0 when nothing matches.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&module_folder), &info) == 0 || info.dli_fname == nullptr)
        kit::raise(PyExc_OSError, "cannot locate the settings module");
    // Links are resolved before the file name is cut off, so a linked library yields the folder of
    // the real file, where its data files are expected.
    return kit::import("os.path").attr("dirname")(kit::import("os.path").attr("realpath")(info.dli_fname));
}

// The folder of the installed defaults file: the module's own folder; in an
// editable install the data files stay in the source folder, another entry
// of the package's search path.
nb::object get_default_config_dir(nb::handle self) {
    // Asked through self, so a subclass that overrides get_conf_file_name also changes which file
    // is searched for.
    nb::object name = self.attr("get_conf_file_name")();
    nb::object own = module_folder();
    // The module's own folder wins even when another folder on the search path holds a file of the
    // same name.
    if (path_exists(path_join(own, name))) return own;
    for (nb::handle folder : kit::import("korvantacore").attr("__path__"))
        if (path_exists(path_join(folder, name))) return nb::str(folder);
    // Reached when no folder has the file. The caller still gets a folder, so getting a result is
    // no proof that the defaults file exists.
    return own;
}

// Only joins text. os.path.join drops everything before an absolute part, so CONFIG_DIR has to be
// relative for the log to stay under the home folder.
nb::object log_path(nb::handle) {
    nb::object config_dir = module_attr("CoreDef").attr("CONFIG_DIR");
    return kit::import("os.path").attr("join")(home_dir(), config_dir, "logs", "korvanta.log");
}

// getpass.getuser looks at the login environment variables first and then at the user database,
// and raises when neither helps, as in a container whose user id has no entry. That failure is
// logged and replaced by a fixed name.
nb::object current_username(nb::handle self) {
    try {
        return kit::import("getpass").attr("getuser")();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        // With exc_info=True the logger takes the exception Python is currently handling, and a
        // C++ catch block does not set one. The guard therefore has to stay alive during the
        // logging call.
        kit::HandledException handled(e.value());
        logger_of(self).attr("error")("Could not run getpass", "exc_info"_a = true);
        return nb::str("korvanta_ai");
    }
}

// A checked integer key: (check, message) pairs handed to _get.
struct IntKey {
    // Section and key as they stand in the settings file; both are passed to _get.
    const char *section;
    const char *name;
    // Name of the Python property. define_core_conf attaches docs and types by the same text, so
    // the two must be changed together.
    const char *property;
    long low;
    // Chooses the lower test: true gives >= low, false gives > low. The upper test is <= in both
    // cases.
    bool low_inclusive;
    long high;
    long floor;  // 0: none
};

// For whole numbers, a low of 0 that is not inclusive means 1 or more, so the chunk sizes run from
// 1 to 1000. The disk sizes include their low, so 20 and 60 are accepted themselves. For these two
// rows floor equals low, and the pair should be changed together.
const IntKey kIntKeys[] = {
    {"cloud", "upload_chunk_mb", "cloud__upload_chunk_mb", 0, false, 1000, 0},
    {"cloud", "download_chunk_mb", "cloud__download_chunk_mb", 0, false, 1000, 0},
    {"cloud", "default_cpu_node_disk_size", "cloud__default_cpu_node_disk_size", 20, true, 100000, 20},
    {"cloud", "default_gpu_node_disk_size", "cloud__default_gpu_node_disk_size", 60, true, 100000, 60},
    // How long a RUN_SQL step's statement may run before it is interrupted (up to a week).
    {"wrangle", "sql_timeout_sec", "wrangle__sql_timeout_sec", 0, false, 604800, 0},
};

// Makes a Python callable that tests value op bound, with both captured by value so it can outlive
// this call. With bound 20 and Py_GE, 19 gives False and 20 gives True. None is let through to the
// comparison, which raises TypeError for it.
nb::object bound_check(long bound, int op) {
    return nb::cpp_function(
        [bound, op](nb::handle v) {
            nb::object limit = nb::int_(bound);
            int r = PyObject_RichCompareBool(v.ptr(), limit.ptr(), op);
            // A negative result means the comparison itself raised, which is different from a
            // failed check.
            if (r < 0) throw nb::python_error();
            return r != 0;
        },
        "value"_a.none());
}

// Joins a check with the message for its failure: bound 20 with ">=" reads "Must be >= 20".
// Nothing ties op to symbol, so the caller must pass two that agree.
nb::tuple pair_of(long bound, int op, const char *symbol) {
    return nb::make_tuple(bound_check(bound, op), nb::str("Must be {} {}").format(symbol, bound));
}

// Registers one read-only property. The two checks are built once here and shared by all later
// reads, while the value itself is fetched through _get at each read.
void add_int_key(kit::ClassBuilder &c, const IntKey &k) {
    nb::tuple first = k.low_inclusive ? pair_of(k.low, Py_GE, ">=") : pair_of(k.low, Py_GT, ">");
    nb::tuple second = pair_of(k.high, Py_LE, "<=");
    nb::str section(k.section), key(k.name);
    long floor = k.floor;
    // The lambda holds its own references to the checks and names, since it is called long after
    // this function has returned.
    c.def_prop_ro(k.property, [first, second, section, key, floor](nb::handle self) -> nb::object {
        nb::object v = self.attr("_get")(section, key, nb::handle((PyObject *)&PyLong_Type), first, second);
        // A result that is not an int is passed through int(), which raises if it cannot convert.
        // Subclasses of int pass the test and are returned as they are.
        if (!PyLong_Check(v.ptr())) v = nb::handle((PyObject *)&PyLong_Type)(v);
        if (floor == 0) return v;
        nb::object lowest = nb::int_(floor);
        // With floor 20, a 15 from _get would be returned as 20, while 64 is returned unchanged.
        int below = PyObject_RichCompareBool(v.ptr(), lowest.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        return below ? lowest : v;
    });
}

}  // namespace

void add_core_ops(kit::ClassBuilder &c) {
    c.def(
        "__init__",
        [](nb::handle self) {
            // Runs the base set-up first; the field set after it belongs to CoreConf alone.
            conf_base_init(self);
            // None means "not worked out yet". proxy_enabled replaces it with a bool at the first
            // read, and the proxy host setter refreshes it.
            nb::setattr(self, KIT_NAME("_proxy_enabled"), nb::none());
        },
        "self"_a);
    c.def("get_default_config_dir", &get_default_config_dir, "self"_a);
    // BASE_SETTINGS is looked up at each call, so a changed module attribute takes effect without
    // a new instance.
    c.def("get_conf_file_name", [](nb::handle) { return module_attr("BASE_SETTINGS"); }, "self"_a);
    c.def_prop_ro("log_path", &log_path);
    for (const IntKey &k : kIntKeys) add_int_key(c, k);
}

// Added after the region and network members; the two properties here use neither of those groups.
void add_closing_ops(kit::ClassBuilder &c) {
    c.def_prop_ro("current_username", &current_username);
    prop_rw(
        c, "cloud__google_maps_api_key",
        [](nb::handle self) -> nb::object {
            // A missing key, a failed conversion and an empty value all read as the empty text, so
            // callers never have to handle None or an ordinary error.
            try {
                nb::object v =
                    nb::str(self.attr("_get")("cloud", "google_maps_api_key", nb::handle((PyObject *)&PyUnicode_Type)));
                return kit::truthy(v) ? v : nb::str("");
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                return nb::str("");
            }
        },
        [](nb::handle self, nb::handle value) {
            kit::require_str(value, "value", true);
            // None is stored as the empty text, which is also what the getter reports for no key.
            nb::object v = value.is_none() ? nb::str("") : nb::borrow(value);
            // Compares with what the getter reports. Assigning None while no key is stored
            // compares "" with "" and writes nothing.
            if (self.attr("cloud__google_maps_api_key").equal(v)) return;
            self.attr("_save_value")("cloud", "google_maps_api_key", v);
        });
}

// ConfBase is read from the module as the parent class, so define_conf_base must have run. Members
// are added first, then documented and typed by their text names, and finish closes the class.
// Renaming a member means changing its entries here too.
void define_core_conf(nb::module_ &m) {
    kit::ClassBuilder c(m, "CoreConf", {m.attr("ConfBase")});
    c.doc("The package's settings file: network and proxy settings, transfer sizes, saved regions and\n"
          "connections.");
    add_core_ops(c);
    add_region_ops(c);
    add_network_ops(c);
    add_closing_ops(c);
    c.doc("get_default_config_dir", "Returns the folder that holds the installed settings module (home of the defaults file).");
    c.doc("get_conf_file_name", "Returns the settings file name, \"core.conf\".");
    c.doc("log_path", "The path of the package's log file under the user's settings folder; creates nothing.");
    c.doc("cloud__upload_chunk_mb", "Size of one upload chunk in mebibytes (1 to 1000). Raises an error when the stored value fails its range check.");
    c.doc("cloud__download_chunk_mb", "Size of one download chunk in megabytes (1 to 1000). Raises an error when the stored value fails its range check.");
    c.doc("cloud__default_cpu_node_disk_size", "Default disk size of a CPU node, never below 20. Raises an error when the stored value fails its range check.");
    c.doc("cloud__default_gpu_node_disk_size", "Default disk size of a GPU node, never below 60. Raises an error when the stored value fails its range check.");
    c.doc("wrangle__sql_timeout_sec", "Time-out of an SQL query in seconds (1 to 604800). Raises an error when the stored value fails its range check.");
    c.doc("cloud_config_list", "The saved cloud configurations as a list of dictionaries; assigning a list saves it (TypeError for a non-list).");
    c.doc("k8s__default_region_key", "The key of the default region; the empty text when it cannot be read. Assigning saves it when changed.");
    c.doc("get_k8s_config_list", "Returns the saved region configurations (K8sConfig), in saved order.");
    c.doc("save_k8s_config_list",
          "Saves the region configurations, one per region, and makes the last one's key the default region.\n"
          "Raises TypeError when k8s_config_list is not a list.");
    c.doc("saved_conn_confs", "The saved connection configurations; assigning stores them in the settings file.");
    c.doc("proxy_enabled", "Whether a proxy host is configured; True or False, computed once and kept.");
    c.doc("network__proxy_host", "The proxy's host name or address, or None; assigning a one-line text saves it.");
    c.doc("network__proxy_port", "The proxy's port as text, or None; assigning a one-line text saves it.");
    c.doc("network__proxy_user", "The proxy user name, or None; assigning a one-line text saves it.");
    c.doc("network__proxy_pwd", "The proxy password, or None; assigning a one-line text saves it.");
    c.doc("network__proxy_custom_ssh", "A complete SSH proxy option text used instead of a built one, or None; assigning saves it.");
    c.doc("network__bypass_ssl_verification", "Whether TLS certificate verification is turned off; assigning saves the flag.");
    c.doc("network__trust_local_certificates", "Whether local certificates are trusted (stored only); assigning saves the flag.");
    c.doc("get_requests_proxy_settings", "Returns the pair (proxies mapping or None, verify flag) for HTTP calls.");
    c.doc("network__aws_custom_vpc", "A custom AWS VPC (stored only), or None; assigning a one-line text saves it.");
    c.doc("apply_proxy_settings",
          "Sets the HTTP(S) proxy environment variables from the proxy settings; with force_overwrite and\n"
          "no proxy configured, removes them. Returns None.");
    c.doc("get_proxy_conf_tuple", "Returns the pair (http proxy URL, https proxy URL), or (None, None) without a proxy.");
    c.doc("get_proxy_conf_for_ssh", "Returns the SSH proxy option text, or None without a proxy.");
    c.doc("current_username", "The login name of the user running the process, or \"korvanta_ai\" when it cannot be determined.");
    c.doc("cloud__google_maps_api_key", "The Google Maps API key; the empty text when there is none. Assigning text or None saves it.");
    c.types("get_default_config_dir", {{"return", "str"}});
    c.types("get_conf_file_name", {{"return", "str"}});
    for (const char *name : {"log_path", "current_username", "cloud__google_maps_api_key", "k8s__default_region_key"})
        c.types(name, {{"return", "str"}});
    for (const char *name : {"cloud__upload_chunk_mb", "cloud__download_chunk_mb", "cloud__default_cpu_node_disk_size",
                             "cloud__default_gpu_node_disk_size"})
        c.types(name, {{"return", "int"}});
    c.types("cloud_config_list", {{"return", "list[dict]"}});
    c.types("get_k8s_config_list", {{"return", "list[K8sConfig]"}});
    c.types("save_k8s_config_list", {{"k8s_config_list", "list[K8sConfig]"}, {"return", "None"}});
    c.types("_get_unique_k8s_config_list", {{"k8s_config_list", "list[K8sConfig]"}, {"return", "list[K8sConfig]"}});
    c.types("saved_conn_confs", {{"return", "DefinedConnectionConfigurations"}});
    c.types("proxy_enabled", {{"return", "bool"}});
    for (const char *name : {"network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd",
                             "network__proxy_custom_ssh", "network__aws_custom_vpc"})
        c.types(name, {{"return", "str | None"}});
    c.types("network__bypass_ssl_verification", {{"return", "bool"}});
    c.types("network__trust_local_certificates", {{"return", "bool"}});
    c.types("_get_proxy_setup", {{"return", "tuple[str | None, str | None, str | None]"}});
    c.types("get_proxy_conf_tuple", {{"return", "tuple[str | None, str | None]"}});
    c.types("get_requests_proxy_settings", {{"return", "tuple[dict | None, bool]"}});
    c.types("get_proxy_conf_for_ssh", {{"return", "str | None"}});
    c.types("apply_proxy_settings", {{"force_overwrite", "bool"}, {"return", "None"}});
    c.finish();
}

// Creates the process-wide instance while the module loads, so CoreConf must already be defined
// and an error in its __init__ makes the import fail. Users of this object share one configuration
// and one cached proxy flag.
void define_glbl(nb::module_ &m) { m.attr("base_settings_glbl") = m.attr("CoreConf")(); }

}  // namespace kvt::base_settings
