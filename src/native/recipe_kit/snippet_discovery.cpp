// Snippet discovery: a snippet root folder holds one folder per category, each
// holding snippet files; every file is read and analysed into a SnippetMeta.
#include "native/recipe_kit/recipe_kit.h"

namespace kvt::recipe_kit {

namespace {

// Makes a display name from a folder name: "10_data_prep" loses its number and becomes "Data
// prep", while "2_SQL" stays "SQL".
nb::object get_category_name(nb::handle snippet_dir) {
    kit::require_str(snippet_dir, "snippet_dir");
    nb::object name = nb::borrow(snippet_dir);
    Py_ssize_t sep = PyUnicode_FindChar(name.ptr(), '_', 0, PY_SSIZE_T_MAX, 1);
    // A missing underscore gives a negative position and a leading one gives 0; in both cases
    // nothing is cut off.
    if (sep > 0 && kit::truthy(substr(name, 0, sep).attr("isnumeric")())) name = substr(name, sep + 1);
    name = name.attr("replace")(KIT_NAME("_"), KIT_NAME(" "));
    int eq = PyObject_RichCompareBool(name.ptr(), name.attr("upper")().ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    // capitalize lowers every letter after the first, so names wholly in upper case are kept out
    // of it.
    return eq ? name : name.attr("capitalize")();
}

// The path with a leading home folder written as "~", and "/" for every backslash.
nb::object get_snippet_sharing_friendly_path(nb::handle snippet_path) {
    kit::require_str(snippet_path, "snippet_path");
    nb::object path = nb::borrow(snippet_path);
    // Without its trailing separators the home folder can be compared at a fixed length. A home of
    // "/" becomes empty and is skipped below.
    nb::object home = kit::import("os.path").attr("expanduser")("~").attr("rstrip")("/\\");
    Py_ssize_t home_len = nb::len(home);
    if (home_len > 0 && PyUnicode_Tailmatch(path.ptr(), home.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        Py_ssize_t len = nb::len(path);
        Py_UCS4 next = home_len < len ? PyUnicode_READ_CHAR(path.ptr(), home_len) : 0;
        // The prefix must end at a separator or at the end of the path: with the home /home/u, the
        // path /home/user/x also starts with it but is left alone.
        if (home_len == len || next == '/' || next == '\\') path = nb::str("~") + substr(path, home_len);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return path.attr("replace")(KIT_NAME("\\"), KIT_NAME("/"));
}

nb::list generate_snippets_for_dir(nb::handle snippet_dir_path, nb::handle system_snippet, nb::handle category) {
    kit::require_str(snippet_dir_path, "snippet_dir_path");
    kit::require_str(category, "category", true);
    nb::list metas;
    // The pattern does not descend into subfolders, and the records keep the order in which glob
    // delivers the files.
    nb::object entries = kit::import("pathlib").attr("Path")(snippet_dir_path).attr("glob")("*.py");
    for (nb::handle entry : entries) {
        nb::object path = nb::str(entry);
        // The try stands inside the loop, so a file that cannot be read or analysed is logged and
        // left out while the others go on. Files with syntax errors still get a record, from
        // get_snippet_meta.
        try {
            nb::object code = entry.attr("read_text")();
            metas.append(get_snippet_meta(get_snippet_sharing_friendly_path(path), code, system_snippet, category));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Makes the caught exception the current one, which exc_info=True needs to log its
            // traceback.
            kit::HandledException handled(nb::borrow(e.value()));
            nb::getattr(snippet_helper_cls(), KIT_NAME("logger"))
                .attr("error")(nb::str("Could not get snippet code for ") + path, "exc_info"_a = true);
        }
    }
    return metas;
}

nb::list generate_snippets_for_root_dir(nb::handle snippet_root_dir, nb::handle system_snippet) {
    kit::require_str(snippet_root_dir, "snippet_root_dir");
    nb::object os = kit::import("os");
    nb::object os_path = kit::import("os.path");
    // Names are sorted as text, so "10_b" comes before "2_a".
    nb::list names = nb::borrow<nb::list>(kit::import("builtins").attr("sorted")(os.attr("listdir")(snippet_root_dir)));
    nb::list listing;
    for (nb::handle name : names) {
        // Skips hidden folders; the test below skips plain files in the root.
        if (PyUnicode_Tailmatch(name.ptr(), KIT_NAME(".").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) continue;
        nb::object path = os_path.attr("join")(snippet_root_dir, name);
        if (!kit::truthy(os_path.attr("isdir")(path))) continue;
        nb::object category = get_category_name(name);
        // A category without snippet files is still listed, with an empty list.
        listing.append(nb::make_tuple(category, generate_snippets_for_dir(path, system_snippet, category)));
    }
    return listing;
}

}  // namespace

// Unlike in get_snippet_meta, system_snippet and category have no defaults here, so callers must
// pass them, if only as None.
void add_discovery(kit::ClassBuilder &c) {
    c.def_class(
        "generate_snippets_for_root_dir",
        [](nb::handle, nb::handle snippet_root_dir, nb::handle system_snippet) {
            return generate_snippets_for_root_dir(snippet_root_dir, system_snippet);
        },
        "cls"_a, "snippet_root_dir"_a.none(), "system_snippet"_a.none());
    c.def_class(
        "generate_snippets_for_dir",
        [](nb::handle, nb::handle snippet_dir_path, nb::handle system_snippet, nb::handle category) {
            return generate_snippets_for_dir(snippet_dir_path, system_snippet, category);
        },
        "cls"_a, "snippet_dir_path"_a.none(), "system_snippet"_a.none(), "category"_a.none());
    c.def_class(
        "get_category_name", [](nb::handle, nb::handle snippet_dir) { return get_category_name(snippet_dir); }, "cls"_a,
        "snippet_dir"_a.none());
    c.def_class(
        "get_snippet_sharing_friendly_path",
        [](nb::handle, nb::handle snippet_path) { return get_snippet_sharing_friendly_path(snippet_path); }, "cls"_a,
        "snippet_path"_a.none());
}

}  // namespace kvt::recipe_kit
