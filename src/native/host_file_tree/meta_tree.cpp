// LocalFileMetaTree: one folder listing (or the machine's starting points) as
// storage records, folders expanded to a depth bound, hidden and unreadable
// entries left out, file times in UTC or the local zone.
#include "native/host_file_tree/host_file_tree.h"

namespace kvt::host_file_tree {

namespace {

// Set once by define_local_file_meta_tree and holding its own reference to the class. is_hidden is
// static and has no self, so it reaches has_hidden_attribute through this pointer; it must be set
// before is_hidden runs on Windows.
PyObject *g_tree_cls = nullptr;

nb::object os() { return kit::import("os"); }
nb::object os_path() { return kit::import_attr("os", "path"); }
nb::object core_def(const char *name) { return kit::import_attr("korvantacore.base_terms", "CoreDef").attr(name); }
nb::object meta_cls() { return kit::import_attr("korvantacore.wire_types", "ObjectStorageMeta"); }
bool is_windows() { return kit::truthy(kit::import_attr("korvantacore.toolbox", "OSHelper").attr("is_windows")()); }
// Looks a helper up on the Python object instead of calling the C++ function directly, so a
// subclass or instance that replaces, say, _get_size changes what the walk uses.
nb::object method(nb::handle self, const char *name) { return nb::getattr(self, name); }

// Asks os.access, which answers false for a missing path as well as for a refused one, so callers
// treat both alike.
bool readable(nb::handle path) { return kit::truthy(os().attr("access")(path, os().attr("R_OK"))); }

void tree_init(nb::handle self, nb::handle max_level, nb::handle get_dates_in_utc) {
    kit::require_int(max_level, "max_level");
    nb::setattr(self, KIT_NAME("logger"), kit::logger("CORE"));
    nb::setattr(self, KIT_NAME("max_level"), max_level);
    nb::object tz = kit::import("dateutil.tz");
    // UTC is set first and replaced by the local zone only when get_dates_in_utc is falsy;
    // last_modified later reads whichever zone is stored.
    nb::setattr(self, KIT_NAME("time_zone"), tz.attr("tzutc")());
    if (!kit::truthy(get_dates_in_utc)) nb::setattr(self, KIT_NAME("time_zone"), tz.attr("tzlocal")());
}

// A folder's path as text, without a trailing separator unless it is a root.
nb::object folder_text(nb::handle path) {
    nb::object text = os().attr("fspath")(path);
    nb::object seps = is_windows() ? nb::object(nb::str("/\\")) : nb::object(nb::str("/"));
    nb::object stripped = text.attr("rstrip")(seps);
    // Stripping a root would change its meaning: "/" becomes empty and "C:\" becomes "C:", which
    // on Windows means the current folder of that drive. In both cases the original text is
    // returned, while "/data/" becomes "/data".
    if (!kit::truthy(stripped) || kit::truthy(stripped.attr("endswith")(":"))) return text;
    return stripped;
}

nb::object create_folder_meta(nb::handle name, nb::handle prefix, nb::handle level) {
    kit::require_str(name, "name");
    kit::require_str(prefix, "prefix");
    kit::require_int(level, "level");
    // The key is built with os.path.join, where an absolute second part replaces the first. The
    // home folder relies on this: with name and prefix both "/home/u", the key is "/home/u". An
    // empty prefix leaves the name alone, as for the drives.
    return meta_cls()("key"_a = os_path().attr("join")(prefix, name), "name"_a = name, "prefix"_a = prefix,
                      "is_folder"_a = true, "level"_a = level);
}

// last_modified_utc is passed on unchecked, because None is a valid value when the time could not
// be read. Despite its name it carries the zone chosen in tree_init. The size, in contrast, must
// be an integer.
nb::object create_file_meta(nb::handle name, nb::handle prefix, nb::handle level, nb::handle size,
                            nb::handle last_modified_utc) {
    kit::require_str(name, "name");
    kit::require_str(prefix, "prefix");
    kit::require_int(level, "level");
    kit::require_int(size, "size");
    return meta_cls()("key"_a = os_path().attr("join")(prefix, name), "name"_a = name, "prefix"_a = prefix,
                      "is_folder"_a = false, "level"_a = level, "size"_a = size, "last_modified"_a = last_modified_utc);
}

// Lists one folder and, through the Python method of the same name, recurses into its subfolders
// while level is below max_level. With max_level 1, a call at level 0 lists the folder and fills
// the children of its subfolders; those children are at level 1, so folders among them get no
// children or loaded status here.
nb::list tree_internal(nb::handle self, nb::handle path, nb::handle level) {
    kit::require_int(level, "level");
    nb::list out;
    nb::object prefix = folder_text(path);
    // A missing or unreadable folder gives an empty list, not an error. A path to a readable file
    // passes this test, and listdir then raises an error that is not a permission error and so
    // reaches the caller.
    if (!readable(prefix)) return out;
    nb::object join = os_path().attr("join");
    try {
        // Sorted by lower-cased name, so "b", "A", "C" come out as A, b, C; files and folders stay
        // mixed. The key is str.lower, so the names must be text.
        nb::object names = kit::import_attr("builtins", "sorted")(
            os().attr("listdir")(prefix), "key"_a = nb::handle((PyObject *)&PyUnicode_Type).attr("lower"));
        nb::object next_level = level + nb::int_(1);
        // The comparison yields -1 when Python raises, which would count as true in the test
        // below; hence the separate check.
        int expand = PyObject_RichCompareBool(level.ptr(), nb::getattr(self, KIT_NAME("max_level")).ptr(), Py_LT);
        if (expand < 0) throw nb::python_error();
        for (nb::handle name : names) {
            nb::object full = join(prefix, name);
            if (!readable(full)) continue;
            if (kit::truthy(method(self, "_is_hidden")(full))) continue;
            if (kit::truthy(os_path().attr("isdir")(full))) {
                nb::object record = method(self, "_create_folder_meta")(name, prefix, level);
                if (expand) {
                    nb::setattr(record, KIT_NAME("children"), method(self, "_get_tree_internal")(full, next_level));
                    nb::setattr(
                        record, KIT_NAME("children_loaded"),
                        kit::import_attr("korvantacore.wire_types", "StorageMetaChildrenLoadStatus").attr("LOADED"));
                }
                out.append(record);
            } else {
                // Size and time are read separately after the listing, so a file may vanish in
                // between. Both helpers then return None: the size becomes 0 to satisfy
                // _create_file_meta, and the time stays None.
                nb::object size = method(self, "_get_size")(full);
                nb::object modified = method(self, "_get_last_modified")(full);
                out.append(method(self, "_create_file_meta")(
                    name, prefix, level, size.is_none() ? nb::object(nb::int_(0)) : size, modified));
            }
        }
    } catch (nb::python_error &e) {
        // A refused folder ends its own listing; the walk above goes on.
        if (!e.matches(PyExc_PermissionError)) throw;
    }
    // After a permission error this still returns the records gathered before it.
    return out;
}

// Any Python error, such as a failed stat, gives None, so one bad file does not end the listing.
// Passing tz makes the datetime zone-aware.
nb::object last_modified(nb::handle self, nb::handle full_path) {
    try {
        kit::require_str(full_path, "full_path");
        nb::object seconds = os().attr("stat")(full_path).attr("st_mtime");
        return kit::import_attr("datetime", "datetime")
            .attr("fromtimestamp")(seconds, "tz"_a = nb::getattr(self, KIT_NAME("time_zone")));
    } catch (nb::python_error &) {
        return nb::none();
    }
}

nb::object size_of(nb::handle full_path) {
    try {
        kit::require_str(full_path, "full_path");
        return os_path().attr("getsize")(full_path);
    } catch (nb::python_error &) {
        return nb::none();
    }
}

bool has_hidden_attribute(nb::handle filepath) {
    kit::require_str(filepath, "filepath");
    nb::object query;
    // Only the lookup is guarded: ctypes has no windll outside Windows. The call itself is below
    // the try, so its errors are not mistaken for another platform.
    try {
        query = kit::import("ctypes").attr("windll").attr("kernel32").attr("GetFileAttributesW");
    } catch (nb::python_error &) {
        return false;  // not Windows
    }
    nb::object attrs = query(filepath);
    long value = PyLong_AsLong(attrs.ptr());
    // PyLong_AsLong returns -1 both on failure and for a real -1, so the pending error tells them
    // apart.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // The Windows call reports failure with all 32 bits set, seen as -1 or 4294967295 depending on
    // signedness. Without this test the bit check below would call such a path hidden. For a valid
    // value, 34 (32 + 2) has the hidden bit and 32 does not.
    if (value == -1 || value == 0xFFFFFFFFL) return false;
    return (value & 2) != 0;
}

// A leading dot hides an entry on every platform; the attribute is asked for on Windows only. The
// path should have no trailing separator, since the basename of "/a/.git/" is empty and the dot
// would go unseen.
bool is_hidden(nb::handle path) {
    nb::object text = os().attr("fspath")(path);
    nb::object name = os_path().attr("basename")(text);
    if (kit::truthy(name.attr("startswith")("."))) return true;
    if (!is_windows()) return false;
    return kit::truthy(nb::handle(g_tree_cls).attr("has_hidden_attribute")(kit::str(text)));
}

nb::object home_folder_tree(nb::handle self) {
    nb::object home = kit::str(os_path().attr("expanduser")("~"));
    return method(self, "_create_folder_meta")(home, home, nb::int_(0));
}

// The home folder comes first, then each existing drive from A to Z. These are bare level 0
// records without children, whatever max_level is.
nb::list windows_root_tree(nb::handle self) {
    nb::list out;
    out.append(method(self, "_get_home_folder_tree")());
    nb::object exists = os_path().attr("exists");
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char root[4] = {letter, ':', '\\', '\0'};
        nb::str drive(root);
        bool found = false;
        // A drive whose check raises is treated as absent, so the remaining letters are still
        // tried.
        try {
            found = kit::truthy(exists(drive));
        } catch (nb::python_error &) {
        }
        if (found) out.append(method(self, "_create_folder_meta")(drive, nb::str(""), nb::int_(0)));
    }
    return out;
}

nb::list unix_root_tree(nb::handle self) {
    nb::list out;
    out.append(method(self, "_get_home_folder_tree")());
    // The entries of /Volumes are listed at level 0 and expanded to max_level, unlike the home
    // record. Where that folder does not exist the list is empty and only home remains.
    out.extend(method(self, "_get_tree_internal")(nb::str("/Volumes"), nb::int_(0)));
    return out;
}

nb::object get_tree(nb::handle self, nb::handle prefix) {
    kit::require_str(prefix, "prefix", true);
    // An empty prefix counts as none and falls through to the starting points. The node test
    // precedes the platform test, so a node lists the contents of its home path on any system.
    if (!prefix.is_none() && kit::truthy(prefix)) return method(self, "_get_tree_internal")(prefix, nb::int_(0));
    if (kit::truthy(core_def("IS_FLEET_NODE")))
        return method(self, "_get_tree_internal")(core_def("NODE_HOME_PATH"), nb::int_(0));
    if (is_windows()) return method(self, "_get_windows_root_tree")();
    return method(self, "_get_unix_root_tree")();
}

}  // namespace

void load_imports(nb::module_ &m) {
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    m.attr("Log") = trace_hub.attr("Log");
    m.attr("get_logger") = trace_hub.attr("get_logger");
    m.attr("CoreDef") = kit::import_attr("korvantacore.base_terms", "CoreDef");
    nb::object wire_types = kit::import("korvantacore.wire_types");
    m.attr("ObjectStorageMeta") = wire_types.attr("ObjectStorageMeta");
    m.attr("StorageMetaChildrenLoadStatus") = wire_types.attr("StorageMetaChildrenLoadStatus");
}

void define_local_file_meta_tree(nb::module_ &m) {
    kit::ClassBuilder c(m, "LocalFileMetaTree");
    c.doc("The tree of local drives, folders and files.");
    c.def("__init__", &tree_init, "self"_a, "max_level"_a.none() = 1, "get_dates_in_utc"_a.none() = true);
    c.def("get_tree", &get_tree, "self"_a, "prefix"_a.none() = nb::none());
    // The underscored methods must stay registered under these exact names, because the C++ code
    // calls them by name through the Python object.
    c.def("_get_windows_root_tree", &windows_root_tree, "self"_a);
    c.def("_get_home_folder_tree", &home_folder_tree, "self"_a);
    c.def("_get_unix_root_tree", &unix_root_tree, "self"_a);
    // none() lets None reach the function, so that its own checks handle it instead of the
    // binding's overload matching.
    c.def("_get_tree_internal", &tree_internal, "self"_a, "path"_a.none(), "level"_a.none() = 0);
    c.def("_get_last_modified", &last_modified, "self"_a, "full_path"_a.none());
    c.def_static("_get_size", &size_of, "full_path"_a.none());
    c.def_static("has_hidden_attribute", &has_hidden_attribute, "filepath"_a.none());
    c.def_static("_is_hidden", &is_hidden, "path"_a.none());
    c.def_static("_create_file_meta", &create_file_meta, "name"_a.none(), "prefix"_a.none(), "level"_a.none(),
                 "size"_a.none(), "last_modified_utc"_a.none());
    c.def_static("_create_folder_meta", &create_folder_meta, "name"_a.none(), "prefix"_a.none(), "level"_a.none());
    c.doc("get_tree", "Lists the drives, folders and files under `prefix` (the roots or the home folder\nwhen none) down to the tree's depth. Returns the list of entry records.");
    c.doc("has_hidden_attribute", "Whether the file system marks `filepath` as hidden (Windows only; false elsewhere).");
    c.fields({{"max_level", "int"}, {"time_zone", "datetime.tzinfo"}});
    c.types("__init__", {{"max_level", "int"}, {"get_dates_in_utc", "bool"}, {"return", "None"}});
    c.types("get_tree", {{"prefix", "str | None"}, {"return", "list[ObjectStorageMeta]"}});
    c.types("_get_windows_root_tree", {{"return", "list[ObjectStorageMeta]"}});
    c.types("_get_home_folder_tree", {{"return", "ObjectStorageMeta"}});
    c.types("_get_unix_root_tree", {{"return", "list[ObjectStorageMeta]"}});
    c.types("_get_tree_internal", {{"level", "int"}, {"return", "list[ObjectStorageMeta]"}});
    c.types("_get_last_modified", {{"full_path", "str"}, {"return", "datetime.datetime | None"}});
    c.types("_get_size", {{"full_path", "str"}, {"return", "int | None"}});
    c.types("has_hidden_attribute", {{"filepath", "str"}, {"return", "bool"}});
    c.types("_is_hidden", {{"return", "bool"}});
    c.types("_create_file_meta", {{"name", "str"},
                                  {"prefix", "str"},
                                  {"level", "int"},
                                  {"size", "int"},
                                  {"last_modified_utc", "datetime.datetime | None"},
                                  {"return", "ObjectStorageMeta"}});
    c.types("_create_folder_meta", {{"name", "str"}, {"prefix", "str"}, {"level", "int"}, {"return", "ObjectStorageMeta"}});
    g_tree_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::host_file_tree
