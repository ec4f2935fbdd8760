// Folder mirroring: makes a destination tree a copy of a source tree, hidden
// entries (names starting with ".") left out. Phase 1 walks the destination
// bottom-up and removes what has no counterpart in the source; phase 2 walks
// the source top-down and copies every file (content, permission bits and
// times) and creates every folder. Links below the two roots are never
// followed: a source link is copied as a link, a destination link the source
// lacks is removed as a link, and a destination link that phase 2 would
// write to or into ends the operation (the destination may be a clone whose
// committed links point anywhere). Plain POSIX calls with the GIL released;
// the first failing call ends the operation with its OSError.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "kit/fswalk.h"
#include "native/dag_deployer/dag_deployer.h"

namespace kvt::dag_deployer {

namespace {

// A destination link where phase 2 would write: refused, never followed.
struct LinkRefused {
    std::string path;
};

bool hidden(const std::string &name) { return !name.empty() && name[0] == '.'; }

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder itself, not a link to one.
bool is_real_dir(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// os.makedirs(path, exist_ok=True).
void make_dirs(const std::string &path) {
    if (path.empty()) return;
    std::string head = parent_of(path);
    if (!head.empty() && head != path && !exists(head)) make_dirs(head);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == EEXIST && is_dir(path)) return;
    throw kit::FsError{err, path};
}

// A removed folder goes with everything in it; a link to a folder goes alone.
void remove_tree(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) throw kit::FsError{errno, path};
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw kit::FsError{ec.value(), path};
}

// A folder of the destination below its root: made when missing, refused
// when a link stands there.
void make_folder(const std::string &path) {
    if (is_link(path)) throw LinkRefused{path};
    make_dirs(path);
}

// Closes a descriptor and, unless released, removes the unfinished copy.
struct PendingCopy {
    int fd;
    std::string path;
    ~PendingCopy() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// shutil.copy2 that never writes through a link or into a file's other
// names: into a folder under the file's own name; content, mode and times
// go to a new file beside the target, which then replaces it, so a hard
// link of the old file keeps its content.
void copy_file(const std::string &src, std::string dst) {
    if (is_link(dst)) throw LinkRefused{dst};
    if (is_dir(dst)) dst = kit::path_join(dst, src.substr(src.find_last_of('/') + 1));
    PendingCopy in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), {}};
    if (in.fd < 0) throw kit::FsError{errno, src};
    struct stat st;
    if (::fstat(in.fd, &st) != 0) throw kit::FsError{errno, src};
    std::string folder = parent_of(dst);
    std::string name = kit::path_join(folder.empty() ? "." : folder, ".kvt-copy-XXXXXX");
    PendingCopy out{::mkostemp(name.data(), O_CLOEXEC), {}};
    if (out.fd < 0) throw kit::FsError{errno, dst};
    out.path = name;
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::sendfile(out.fd, in.fd, nullptr, (size_t)left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw kit::FsError{n < 0 ? errno : EIO, dst};
        left -= n;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.fd, st.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0)
        throw kit::FsError{errno, dst};
    if (::rename(name.c_str(), dst.c_str()) != 0) throw kit::FsError{errno, dst};
    out.path.clear();
}

// A source link becomes the same link (its target text unchanged) in place
// of whatever the destination holds there.
void copy_link(const std::string &src, const std::string &dst) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) throw kit::FsError{errno, src};
    if ((size_t)n == target.size()) throw kit::FsError{ENAMETOOLONG, src};
    target.resize((size_t)n);
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            remove_tree(dst);
        else if (::unlink(dst.c_str()) != 0)
            throw kit::FsError{errno, dst};
    }
    if (::symlink(target.c_str(), dst.c_str()) != 0) throw kit::FsError{errno, dst};
}

// Phase 1 over the destination folder `dir`, whose path below the
// destination root is `rel` ("" for the root). `source_dir` tells whether
// its counterpart is a folder of the source (not a link to one): below
// anything else nothing of the source exists.
void remove_missing(const std::string &dest_root, const std::string &source_root, const std::string &rel,
                    bool source_dir) {
    std::string dir = rel.empty() ? dest_root : kit::path_join(dest_root, rel);
    kit::Listing entries;
    if (!kit::list_dir(dir, entries)) return;
    auto counterpart = [&](const std::string &r) {
        struct stat st;
        return source_dir && ::lstat(kit::path_join(source_root, r).c_str(), &st) == 0;
    };
    for (size_t i = 0; i < entries.dirs.size(); ++i)
        if (!entries.dir_links[i]) {
            std::string r = kit::path_join(rel, entries.dirs[i]);
            remove_missing(dest_root, source_root, r, source_dir && is_real_dir(kit::path_join(source_root, r)));
        }
    for (const std::string &name : entries.files) {
        if (hidden(name)) continue;
        if (!counterpart(kit::path_join(rel, name))) {
            std::string path = kit::path_join(dir, name);
            if (::unlink(path.c_str()) != 0) throw kit::FsError{errno, path};
        }
    }
    for (const std::string &name : entries.dirs) {
        if (hidden(name)) continue;
        if (!counterpart(kit::path_join(rel, name))) remove_tree(kit::path_join(dir, name));
    }
}

// Phase 2 over the source folder at `rel`; its destination folder is the
// root or was made by the visit of its parent.
void copy_all(const std::string &source_root, const std::string &dest_root, const std::string &rel) {
    std::string dir = rel.empty() ? source_root : kit::path_join(source_root, rel);
    kit::Listing entries;
    if (!kit::list_dir(dir, entries)) return;
    std::string dest_dir = rel.empty() ? dest_root : kit::path_join(dest_root, rel);
    for (const std::string &name : entries.files) {
        if (hidden(name)) continue;
        std::string src = kit::path_join(dir, name), dest = kit::path_join(dest_dir, name);
        make_dirs(dest_dir);
        if (is_link(src))
            copy_link(src, dest);
        else
            copy_file(src, dest);
    }
    for (size_t i = 0; i < entries.dirs.size(); ++i) {
        const std::string &name = entries.dirs[i];
        if (hidden(name)) continue;
        std::string dest = kit::path_join(dest_dir, name);
        if (entries.dir_links[i]) {
            make_dirs(dest_dir);
            copy_link(kit::path_join(dir, name), dest);
        } else {
            make_folder(dest);
        }
    }
    for (size_t i = 0; i < entries.dirs.size(); ++i)
        if (!hidden(entries.dirs[i]) && !entries.dir_links[i])
            copy_all(source_root, dest_root, kit::path_join(rel, entries.dirs[i]));
}

}  // namespace

void sync_source_to_destination(nb::handle source_dir, nb::handle destination_dir) {
    kit::check_arg(source_dir, &PyUnicode_Type, "source_dir");
    kit::check_arg(destination_dir, &PyUnicode_Type, "destination_dir");
    std::string source = kit::fs_path(source_dir), dest = kit::fs_path(destination_dir);
    kit::FsError failure{0, {}};
    bool refused = false;
    {
        nb::gil_scoped_release unlocked;
        try {
            remove_missing(dest, source, "", is_dir(source));
            copy_all(source, dest, "");
        } catch (const kit::FsError &e) {
            failure = e;
        } catch (const LinkRefused &e) {
            failure = {ELOOP, e.path};
            refused = true;
        }
    }
    if (refused) {
        nb::object error = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", ELOOP,
                                                           "Link in the destination not followed",
                                                           kit::fs_decode(failure.path).ptr()));
        if (!error.is_valid()) throw nb::python_error();
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw nb::python_error();
    }
    if (failure.err) kit::raise_fs_error(failure);
}

}  // namespace kvt::dag_deployer
