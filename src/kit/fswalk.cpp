#include "kit/fswalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace kit {

bool list_dir(const std::string &path, Listing &out) {
    DIR *d = ::opendir(path.empty() ? "." : path.c_str());
    if (!d) return false;
    while (dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        bool is_dir = e->d_type == DT_DIR, is_link = false;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            std::string full = path_join(path, n);
            struct stat st;
            is_link = e->d_type == DT_LNK || (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
            is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            out.dirs.emplace_back(n);
            out.dir_links.push_back(is_link);
        } else {
            out.files.emplace_back(n);
        }
    }
    ::closedir(d);
    return true;
}

std::string path_join(const std::string &a, const std::string &b) {
    if (!b.empty() && b[0] == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

void raise_fs_error(const FsError &e) {
    nb::object name = fs_decode(e.path);
    errno = e.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

static bool convert_path(nb::handle path, std::string &out) {
    PyObject *b = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &b)) return false;
    out.assign(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return true;
}

std::string fs_path(nb::handle path) {
    std::string out;
    if (!convert_path(path, out)) throw nb::python_error();
    return out;
}

bool fs_path(nb::handle path, std::string &out) {
    if (convert_path(path, out)) return true;
    PyErr_Clear();
    return false;
}

std::string fs_encode(nb::handle text) {
    nb::object b = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}

nb::object fs_decode(const std::string &path) {
    nb::object s = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

}  // namespace kit
