// Regions (CloudRegion, LocalRegion, K8sRegion) and the process-wide region
// list CloudRegions.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

// Describes where workers run and keeps one shared list of the known regions. A region is a few
// texts plus identities derived from them, and the Kubernetes kind takes its hash texts, key and
// user name from its configuration instead. The list is built from the settings on first use,
// stored on the CloudRegions class and then reused by the searches until it is reset or replaced.
// Replacing it happens under a lock held on the same class. This pointer is set once CloudRegion
// is finished.
PyObject *g_region_cls = nullptr;  // CloudRegion, for the type test of equality

// Seconds the region list waits for its lock before giving up.
constexpr int kRegionListLockTimeoutSec = 3;

// ---------------------------------------------------------------- CloudRegion

void region_init(nb::handle self, nb::handle cloud, nb::handle name, nb::handle long_name, nb::handle short_name) {
    // All four texts are checked before the first is stored, so a wrong type leaves no partly
    // filled region. The constructors of both subclasses come through here as well.
    kit::require_str(cloud, "cloud");
    kit::require_str(name, "name");
    kit::require_str(long_name, "long_name");
    kit::require_str(short_name, "short_name");
    nb::setattr(self, KIT_NAME("cloud"), cloud);
    nb::setattr(self, KIT_NAME("name"), name);
    nb::setattr(self, KIT_NAME("long_name"), long_name);
    nb::setattr(self, KIT_NAME("short_name"), short_name);
}

// The keys are also the attribute names, and region_from_dict reads the same four back.
nb::dict region_to_dict(nb::handle self) {
    nb::dict d;
    for (nb::handle key : {KIT_NAME("cloud"), KIT_NAME("name"), KIT_NAME("long_name"), KIT_NAME("short_name")})
        d[key] = attr(self, key);
    return d;
}

nb::object region_from_dict(nb::handle d) {
    kit::require_dict(d, "d");
    nb::str cloud(dict_item(d, KIT_NAME("cloud")));
    // Kubernetes regions are sent to their own reader before the other keys are looked at, because
    // they also need `k8s_config`. This lets callers restore either kind through
    // CloudRegion.from_dict.
    if (PyUnicode_CompareWithASCIIString(cloud.ptr(), "k8s") == 0) return FM_GLOBAL("K8sRegion").attr("from_dict")(d);
    nb::str c(dict_item(d, KIT_NAME("cloud")));
    nb::str name(dict_item(d, KIT_NAME("name")));
    nb::str long_name(dict_item(d, KIT_NAME("long_name")));
    nb::str short_name(dict_item(d, KIT_NAME("short_name")));
    return FM_GLOBAL("CloudRegion")(c, name, long_name, short_name);
}

// The text form is the long name, checked to be text because Python requires a string from
// `__str__`.
nb::object region_str(nb::handle self) { return str_result(attr(self, KIT_NAME("long_name")), "long_name"); }

// The cloud comes before the name, so equal names in different clouds give different texts. A
// local region gives "local-local".
nb::object region_hash_text(nb::handle self) {
    return concat({nb::str(attr(self, KIT_NAME("cloud"))), KIT_NAME("-"), nb::str(attr(self, KIT_NAME("name")))});
}

// Hashes `hash_text` as read through the object, so a subclass that changes the text changes the
// key with it.
nb::object region_hash_key(nb::handle self) { return md5_hex(attr(self, KIT_NAME("hash_text"))); }

// Derived from `hash_key`, so it is the same each time for the same region. For a Kubernetes
// region it follows the key in the configuration.
nb::object region_uuid(nb::handle self) { return uuid_text(attr(self, KIT_NAME("hash_key"))); }

// Only cloud and name count; regions that differ just in their long or short names are equal. An
// object that is no region gives False.
bool region_eq(nb::handle self, nb::handle other) {
    int is_region = PyObject_IsInstance(other.ptr(), g_region_cls);
    if (is_region < 0) throw nb::python_error();
    if (!is_region) return false;
    return equal(attr(self, KIT_NAME("cloud")), attr(other, KIT_NAME("cloud"))) &&
           equal(attr(self, KIT_NAME("name")), attr(other, KIT_NAME("name")));
}

// The login name of the user running the process; "korvanta_ai" when it
// cannot be had.
nb::object os_username() {
    try {
        nb::object name = kit::import("getpass").attr("getuser")();
        // A result that is neither text nor None falls through to the fixed name below.
        if (PyUnicode_Check(name.ptr()) || name.is_none()) return name;
    } catch (nb::python_error &e) {
        // Only ordinary errors lead to the fallback. KeyboardInterrupt and SystemExit do not
        // derive from Exception and are passed on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::str("korvanta_ai");
}

// A plain region has no key, so reading the property raises NotImplementedError. K8sRegion
// overrides it with the key of its configuration.
void region_key(nb::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

// ---------------------------------------------------------------- LocalRegion

void local_init(nb::handle self, nb::handle k8s_config) {
    // The texts are fixed, so all local regions are equal and share one hash key, whatever
    // configuration they carry.
    region_init(self, KIT_NAME("local"), KIT_NAME("local"), KIT_NAME("Local File System"), KIT_NAME("Local"));
    nb::setattr(self, KIT_NAME("k8s_config"), k8s_config);
}

// ---------------------------------------------------------------- K8sRegion

nb::object host_dns(nb::handle config) {
    nb::object v = attr(config, KIT_NAME("host_dns"));
    // None is let through here besides text; another type raises an error that names `host_dns`.
    if (!PyUnicode_Check(v.ptr()) && !v.is_none()) kit::raise_type("host_dns", "str", v, true);
    return v;
}

void k8s_init(nb::handle self, nb::handle k8s_config, nb::handle name, nb::handle long_name, nb::handle short_name) {
    kit::require_str(name, "name", true);
    kit::require_str(long_name, "long_name", true);
    kit::require_str(short_name, "short_name", true);
    nb::object region_name = nb::borrow(name);
    // A name that is None or empty becomes "k8s", so the region still has a usable name for
    // comparison and for its dictionary.
    if (name.is_none() || PyUnicode_GET_LENGTH(name.ptr()) == 0) region_name = nb::borrow(KIT_NAME("k8s"));
    nb::object long_dns = host_dns(k8s_config);
    nb::object short_dns = host_dns(k8s_config);
    region_init(self, KIT_NAME("k8s"), region_name, long_dns, short_dns);
    nb::setattr(self, KIT_NAME("k8s_config"), k8s_config);
}

// A text-or-None value read through the configuration.
nb::object config_text(nb::handle self, nb::handle name, const char *what) {
    // The configuration is read on each access, so a later change to it shows at once. The value
    // must be text or None, and `what` names the source should the check fail.
    return str_result(attr(attr(self, KIT_NAME("k8s_config")), name), what, true);
}

nb::dict k8s_to_dict(nb::handle self) {
    // Starts from the four common keys and adds the configuration as a nested dictionary, which
    // k8s_from_dict needs to rebuild the region.
    nb::dict d = region_to_dict(self);
    d[KIT_NAME("k8s_config")] = attr(self, KIT_NAME("k8s_config")).attr("to_dict")();
    return d;
}

nb::object k8s_from_dict(nb::handle d) {
    kit::require_dict(d, "d");
    // The configuration is restored first, because the constructor reads from it.
    nb::object config = FM_GLOBAL("K8sConfig").attr("from_dict")(dict_item(d, KIT_NAME("k8s_config")));
    nb::object name = dict_item(d, KIT_NAME("name"));
    nb::object long_name = dict_item(d, KIT_NAME("long_name"));
    nb::object short_name = dict_item(d, KIT_NAME("short_name"));
    // The name is passed on as found, without conversion to text, so a stored None reaches the
    // constructor and gets its default there.
    return FM_GLOBAL("K8sRegion")(config, name, long_name, short_name);
}

nb::object k8s_username(nb::handle self) {
    try {
        // A value that can be read is returned as it is, even None or empty text; only an error
        // leads to the fallback.
        return config_text(self, KIT_NAME("username"), "k8s_config.username");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message =
            concat({KIT_NAME("ERROR: Could not get user name from k8s_config. Err: "), nb::str(e.value())});
        // The error is printed and not raised, so a configuration that cannot name its user still
        // yields the login name of the process.
        kit::import("builtins").attr("print")(message);
    }
    return os_username();
}

// Gives "user@host". Both parts go through str(), so a missing one appears as "None" instead of
// raising.
nb::object k8s_str(nb::handle self) {
    nb::object config = attr(self, KIT_NAME("k8s_config"));
    return concat(
        {nb::str(attr(config, KIT_NAME("username"))), KIT_NAME("@"), nb::str(attr(config, KIT_NAME("host_dns")))});
}

// ---------------------------------------------------------------- CloudRegions

nb::object regions_cls() { return FM_GLOBAL("CloudRegions"); }

// Builds new region objects on every call, one for each configuration in the settings and in the
// same order. The cached list is available_regions' concern, not this function's.
nb::list k8s_regions() {
    nb::object configs = FM_GLOBAL("base_settings_glbl").attr("get_k8s_config_list")();
    nb::object region_cls = FM_GLOBAL("K8sRegion");
    nb::list out;
    for (nb::handle config : configs)
        out.append(region_cls("k8s_config"_a = config, "name"_a = attr(config, KIT_NAME("region_name"))));
    return out;
}

nb::object available_regions() {
    nb::object cls = regions_cls();
    nb::object stored = attr(cls, KIT_NAME("_region_list"));
    // None means not built yet. An empty list is a valid stored result and is returned as it is,
    // so a configuration added later appears only after a reset.
    if (!stored.is_none()) return stored;
    nb::list fresh;
    // Called through the class, so a replacement set there is honoured. Copying into a list
    // satisfies the type check in `_set_region_list`.
    for (nb::handle region : cls.attr("get_k8s_regions")()) fresh.append(region);
    cls.attr("_set_region_list")(fresh);
    // This is the very list that was just stored, not a copy, so a caller that changes it changes
    // what later searches see.
    return fresh;
}

// Replaces the stored list under the region-list lock.
void store_region_list(nb::handle value) {
    nb::object cls = regions_cls();
    nb::object lock = attr(cls, KIT_NAME("_region_list_lock"));
    // acquire() gives False when the time runs out. TimeoutError is then raised with the stored
    // list untouched and without a release, since the lock was never obtained. The lock is not
    // reentrant, so code that already holds it must not call this.
    if (!kit::truthy(lock.attr("acquire")("timeout"_a = kRegionListLockTimeoutSec))) {
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
    try {
        nb::setattr(cls, KIT_NAME("_region_list"), value);
    } catch (...) {
        // The lock has to be given back on failure too; otherwise each later attempt to store a
        // list would wait out the timeout and fail.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

void set_region_list(nb::handle region_list) {
    // Accepts only a list. Clearing goes through reset_region_list, which hands None straight to
    // the store.
    kit::require_list(region_list, "region_list");
    store_region_list(region_list);
}

// Stores None, so the next call of available_regions reads the settings again.
void reset_region_list() { store_region_list(nb::none()); }

// Compares keys in list order and returns the first match, or None when there is none. The first
// search after a reset also builds the list.
nb::object find_with_hash_key(nb::handle hash_key) {
    kit::require_str(hash_key, "hash_key");
    for (nb::handle region : available_regions())
        if (equal(attr(region, KIT_NAME("hash_key")), hash_key)) return nb::borrow(region);
    return nb::none();
}

nb::object find_region(nb::handle cloud, nb::handle region_name) {
    kit::require_str(cloud, "cloud");
    kit::require_str(region_name, "region_name");
    // Searches the same shared list as find_with_hash_key, so it too may build the list first.
    return find_by_cloud_and_name(available_regions(), cloud, region_name, KIT_NAME("name"));
}

// Makes a new object on each call. The list built by available_regions holds only Kubernetes
// regions, so the local one has to be asked for here.
nb::object local_region() { return FM_GLOBAL("LocalRegion")(); }

bool region_lists_same(nb::handle list1, nb::handle list2) {
    kit::require_list(list1, "region_list1");
    kit::require_list(list2, "region_list2");
    Py_ssize_t n = PyList_GET_SIZE(list1.ptr());
    // Empty lists never count as the same, not even two of them. The equal lengths ensured here
    // also keep the loop below within both lists.
    if (n == 0 || PyList_GET_SIZE(list2.ptr()) == 0 || n != PyList_GET_SIZE(list2.ptr())) return false;
    // Compares position by position, so order matters: the regions A, B against B, A give False.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object a = attr(PyList_GET_ITEM(list1.ptr(), i), KIT_NAME("hash_key"));
        nb::object b = attr(PyList_GET_ITEM(list2.ptr(), i), KIT_NAME("hash_key"));
        if (!equal(a, b)) return false;
    }
    return true;
}

}  // namespace

// CloudRegion has to be finished before the other two region classes, which take it as their base.
void define_regions(nb::module_ &m) {
    kit::ClassBuilder region(m, "CloudRegion");
    region.def("__init__", &region_init, "self"_a, "cloud"_a.none(), "name"_a.none(), "long_name"_a.none(),
               "short_name"_a.none());
    region.def("to_dict", &region_to_dict, "self"_a);
    region.def_static("from_dict", &region_from_dict, "d"_a.none());
    region.def("__str__", &region_str, "self"_a);
    region.def_prop_ro("is_local", [](nb::handle) { return false; });
    region.def_prop_ro("is_k8s", [](nb::handle) { return false; });
    region.def_prop_ro("hash_text", &region_hash_text);
    region.def_prop_ro("hash_key", &region_hash_key);
    region.def_prop_ro("uuid", &region_uuid);
    region.def("__eq__", &region_eq, "self"_a, "o"_a.none());
    // A plain or local region reports the user running this process; K8sRegion overrides this with
    // the user in its configuration.
    region.def_prop_ro("username", [](nb::handle) { return os_username(); });
    region.def_prop_ro("key", &region_key);
    region.types("__init__", {{"cloud", "str"}, {"name", "str"}, {"long_name", "str"}, {"short_name", "str"}});
    region.types("to_dict", {{"return", "dict"}});
    region.types("from_dict", {{"d", "dict"}, {"return", "CloudRegion"}});
    region.types("__str__", {{"return", "str"}});
    for (const char *name : {"is_local", "is_k8s"}) region.types(name, {{"return", "bool"}});
    for (const char *name : {"hash_text", "hash_key", "uuid", "username", "key"}) region.types(name, {{"return", "str"}});
    region.types("__eq__", {{"o", "object"}, {"return", "bool"}});
    region.fields({{"cloud", "str"}, {"name", "str"}, {"long_name", "str"}, {"short_name", "str"}});
    nb::object region_cls = region.finish();
    // Needed by region_eq for its type test, and set before a region can be compared.
    g_region_cls = region_cls.ptr();

    // Inherits everything but its constructor and `is_local`, so its hashes come from the fixed
    // local texts.
    kit::ClassBuilder local(m, "LocalRegion", {region_cls});
    local.attr("__doc__", nb::str("\n    Local file system, the most primitive region\n    "));
    local.def("__init__", &local_init, "self"_a, "k8s_config"_a.none() = nb::none());
    local.def_prop_ro("is_local", [](nb::handle) { return true; });
    local.types("__init__", {{"k8s_config", "K8sConfig | None"}});
    local.types("is_local", {{"return", "bool"}});
    local.finish();

    kit::ClassBuilder k8s(m, "K8sRegion", {region_cls});
    k8s.def("__init__", &k8s_init, "self"_a, "k8s_config"_a.none(), "name"_a.none() = nb::none(),
            "long_name"_a.none() = nb::none(), "short_name"_a.none() = nb::none());
    k8s.def_prop_ro("is_k8s", [](nb::handle) { return true; });
    // Hash text and hash key are both taken from the configuration, so the MD5 step of the base
    // class is not used here.
    k8s.def_prop_ro("hash_text",
                    [](nb::handle self) { return config_text(self, KIT_NAME("hash_text"), "k8s_config.hash_text"); });
    k8s.def_prop_ro("hash_key",
                    [](nb::handle self) { return config_text(self, KIT_NAME("hash_key"), "k8s_config.hash_key"); });
    k8s.def("to_dict", &k8s_to_dict, "self"_a);
    k8s.def_static("from_dict", &k8s_from_dict, "d"_a.none());
    k8s.def_prop_ro("username", &k8s_username);
    k8s.def("__str__", &k8s_str, "self"_a);
    k8s.def_prop_ro("key", [](nb::handle self) { return config_text(self, KIT_NAME("key"), "k8s_config.key"); });
    k8s.types("__init__", {{"k8s_config", "K8sConfig"},
                           {"name", "str | None"},
                           {"long_name", "str | None"},
                           {"short_name", "str | None"}});
    k8s.types("is_k8s", {{"return", "bool"}});
    for (const char *name : {"hash_text", "hash_key", "username", "key"}) k8s.types(name, {{"return", "str"}});
    k8s.types("to_dict", {{"return", "dict"}});
    k8s.types("from_dict", {{"d", "dict"}, {"return", "K8sRegion"}});
    k8s.finish();

    // Serves as a holder for shared state: its functions are static, and the list and lock are
    // class attributes, so no instance is needed.
    kit::ClassBuilder regions(m, "CloudRegions");
    nb::dict annotations;
    annotations["_region_list"] = "Optional[list[CloudRegion]]";
    regions.attr("__annotations__", annotations);
    regions.attr("_region_list", nb::none());
    // Created once with the class and shared by all threads; store_region_list looks it up here
    // each time.
    regions.attr("_region_list_lock", kit::import("threading").attr("Lock")());
    regions.def_static("get_k8s_regions", &k8s_regions);
    regions.def_static("get_available_regions_list", &available_regions);
    regions.def_static("_set_region_list", &set_region_list, "region_list"_a.none());
    regions.def_static("reset_region_list", &reset_region_list);
    regions.def_static("find_with_hash_key", &find_with_hash_key, "hash_key"_a.none());
    regions.def_static("find", &find_region, "cloud"_a.none(), "region_name"_a.none());
    regions.def_static("get_local_region", &local_region);
    regions.def_static("are_region_lists_same", &region_lists_same, "region_list1"_a.none(), "region_list2"_a.none());
    regions.types("get_k8s_regions", {{"return", "list[K8sRegion]"}});
    regions.types("get_available_regions_list", {{"return", "list[CloudRegion]"}});
    regions.types("_set_region_list", {{"region_list", "list[CloudRegion]"}});
    regions.types("find_with_hash_key", {{"hash_key", "str"}, {"return", "CloudRegion | None"}});
    regions.types("find", {{"cloud", "str"}, {"region_name", "str"}, {"return", "CloudRegion"}});
    regions.types("get_local_region", {{"return", "CloudRegion"}});
    regions.types("are_region_lists_same",
                  {{"region_list1", "list[CloudRegion]"}, {"region_list2", "list[CloudRegion]"}, {"return", "bool"}});
    regions.finish();
}

}  // namespace kvt::fleet_model
