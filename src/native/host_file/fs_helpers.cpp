// Small file-system operations of LocalFile: finding a file in a folder, tests
// of what a path names, reading a zip archive into memory, creating folders
// and deleting files and folders.
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

nb::object os() { return kit::import("os"); }
nb::object os_path() { return kit::import("os").attr("path"); }

bool exists(nb::handle path) { return kit::truthy(os_path().attr("exists")(path)); }

// Whether a name stays inside the folder it is joined to: not absolute, and
// no ".." that climbs above the folder.
bool stays_inside(nb::handle name) {
    if (kit::truthy(os_path().attr("isabs")(name))) return false;
    nb::object normal = os_path().attr("normpath")(name);
    if (kit::truthy(normal.attr("__eq__")(".."))) return false;
    return !kit::truthy(normal.attr("startswith")(nb::str("..") + nb::str(os().attr("sep"))));
}

// Whether an absolute path names something inside `folder`: as written (after
// ".." and "." are folded) or once links are resolved on both sides.
bool lies_inside(nb::handle path, nb::handle folder) {
    nb::object p = os_path();
    auto within = [&](const char *resolve) {
        nb::object target = p.attr(resolve)(path), base = p.attr(resolve)(folder);
        if (kit::truthy(target.attr("__eq__")(base))) return false;  // the folder itself is no file of it
        return kit::truthy(p.attr("commonpath")(nb::make_tuple(target, base)).attr("__eq__")(base));
    };
    return within("abspath") || within("realpath");
}

}  // namespace

nb::object lf_get_full_path(nb::handle file_name_or_path, nb::handle parent_dir) {
    kit::require_str(file_name_or_path, "file_name_or_path");
    kit::require_str(parent_dir, "parent_dir");
    // Names come from model configurations: they resolve inside the model
    // folder only, so a crafted configuration cannot reach other files.
    if (stays_inside(file_name_or_path)) {
        nb::object joined = os_path().attr("join")(parent_dir, file_name_or_path);
        if (exists(joined)) return joined;
    } else if (kit::truthy(os_path().attr("isabs")(file_name_or_path)) && exists(file_name_or_path) &&
               lies_inside(file_name_or_path, parent_dir)) {
        return nb::borrow(file_name_or_path);
    }
    kit::raise(PyExc_FileNotFoundError,
               nb::str("File ") + nb::str(file_name_or_path) + nb::str(" not found in dir ") + nb::str(parent_dir));
}

bool lf_can_app_open(nb::handle path) {
    kit::require_str(path, "path", true);
    if (path.is_none() || PyUnicode_GET_LENGTH(path.ptr()) == 0) return false;
    nb::object endings = nb::make_tuple(".csv", core_const("APP_FILE_TYPE"), ".parquet", ".part", ".xlsx");
    return kit::truthy(path.attr("endswith")(endings));
}

bool lf_is_zip_file(nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    try {
        // is_zipfile answers false itself for a file that cannot be opened.
        return kit::truthy(kit::import("zipfile").attr("is_zipfile")(file_path));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kit::import("builtins")
            .attr("print")(nb::str("Could not detect if ") + nb::str(file_path) + nb::str(" is a zip file"),
                           "file"_a = kit::import("sys").attr("stderr"));
        return false;
    }
}

nb::dict extract_entries(nb::handle input_zip, nb::handle ignored_files, nb::handle in_memory) {
    bool skip = !ignored_files.is_none() && nb::len(ignored_files) > 0;
    nb::dict out;
    nb::object archive = kit::import("zipfile").attr("ZipFile")(input_zip, "r");
    try {
        // an archive on disk: the blocks a worksheet file's writer records are inflated in parallel
        bool on_disk = PyUnicode_Check(input_zip.ptr()) || nb::hasattr(input_zip, "__fspath__");
        for (nb::handle info : archive.attr("infolist")()) {
            nb::object name = info.attr("filename");
            if (skip && PySequence_Contains(ignored_files.ptr(), name.ptr()) == 1) continue;
            int to_file = in_memory.is_valid() ? PySequence_Contains(in_memory.ptr(), name.ptr()) : 0;
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object data = on_disk ? read_blocks(input_zip, info, to_file == 1) : nb::object();
            out[name] = data.is_valid() ? data : archive.attr("read")(name);
        }
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
    return out;
}

nb::dict lf_extract_zip(nb::handle input_zip, nb::handle ignored_files) {
    kit::require_list(ignored_files, "ignored_files", true);
    return extract_entries(input_zip, ignored_files, nb::handle());
}

void lf_create_folder(nb::handle full_path) {
    kit::require_str(full_path, "full_path");
    if (!exists(full_path)) os().attr("makedirs")(full_path);
}

void lf_delete_keys(nb::handle self, nb::handle keys, nb::handle delete_sub_keys) {
    kit::require_list(keys, "keys");
    for (nb::handle key : nb::borrow<nb::list>(keys)) {
        if (kit::truthy(self.attr("_is_directory")(key)))
            self.attr("_delete_directory")("key"_a = key, "delete_sub_keys"_a = delete_sub_keys);
        else
            self.attr("_delete_file")("key"_a = key);
    }
}

void lf_delete_directory(nb::handle, nb::handle key, nb::handle delete_sub_keys) {
    kit::require_str(key, "key");
    if (kit::truthy(delete_sub_keys)) {
        kit::import("shutil").attr("rmtree")(key, "ignore_errors"_a = true);
        log("info", nb::str("Deleted all files and folders under key : ") + nb::str(key));
    } else {
        os().attr("rmdir")(key);
        log("info", nb::str("Deleted empty folder : ") + nb::str(key));
    }
}

void lf_delete_file(nb::handle, nb::handle key) {
    kit::require_str(key, "key");
    os().attr("remove")(key);
    log("info", nb::str("Deleted file : ") + nb::str(key));
}

bool lf_is_directory(nb::handle key) {
    kit::require_str(key, "key");
    return kit::truthy(os_path().attr("isdir")(key));
}

}  // namespace kvt::host_file
