// Folder mirroring: makes a destination tree a copy of a source tree, hidden
// entries (names starting with ".") left out. Phase 1 walks the destination
// bottom-up and removes what has no counterpart in the source; phase 2 walks
// the source top-down and copies every file (content, permission bits and
// times) and creates every folder. Plain POSIX calls with the GIL released;
// the first failing call ends the operation with its OSError.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kit/fswalk.h"
#include "native/dag_deployer/dag_deployer.h"

namespace kvt::dag_deployer {

namespace {

bool hidden(const std::string &name) { return !name.empty() && name[0] == '.'; }

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// shutil.copy2: into a folder under the file's own name; content, mode and times.
void copy_file(const std::string &src, std::string dst) {
    if (is_dir(dst)) dst = kit::path_join(dst, src.substr(src.find_last_of('/') + 1));
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw kit::FsError{errno, src};
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        throw kit::FsError{err, src};
    }
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        throw kit::FsError{err, dst};
    }
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::sendfile(out, in, nullptr, (size_t)left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(in);
            ::close(out);
            throw kit::FsError{err, dst};
        }
        left -= n;
    }
    ::close(in);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    int rc = ::futimens(out, times);
    if (rc == 0) rc = ::fchmod(out, st.st_mode & 07777);
    int err = errno;
    ::close(out);
    if (rc != 0) throw kit::FsError{err, dst};
}

// Phase 1 over the destination folder `dir`, whose path below the
// destination root is `rel` ("" for the root).
void remove_missing(const std::string &dest_root, const std::string &source_root, const std::string &rel) {
    std::string dir = rel.empty() ? dest_root : kit::path_join(dest_root, rel);
    kit::Listing entries;
    if (!kit::list_dir(dir, entries)) return;
    for (size_t i = 0; i < entries.dirs.size(); ++i)
        if (!entries.dir_links[i]) remove_missing(dest_root, source_root, kit::path_join(rel, entries.dirs[i]));
    for (const std::string &name : entries.files) {
        if (hidden(name)) continue;
        std::string r = kit::path_join(rel, name);
        if (!exists(kit::path_join(source_root, r))) {
            std::string path = kit::path_join(dir, name);
            if (::unlink(path.c_str()) != 0) throw kit::FsError{errno, path};
        }
    }
    for (const std::string &name : entries.dirs) {
        if (hidden(name)) continue;
        std::string r = kit::path_join(rel, name);
        if (!exists(kit::path_join(source_root, r))) remove_tree(kit::path_join(dir, name));
    }
}

// Phase 2 over the source folder at `rel`.
void copy_all(const std::string &source_root, const std::string &dest_root, const std::string &rel) {
    std::string dir = rel.empty() ? source_root : kit::path_join(source_root, rel);
    kit::Listing entries;
    if (!kit::list_dir(dir, entries)) return;
    for (const std::string &name : entries.files) {
        if (hidden(name)) continue;
        std::string dest = kit::path_join(dest_root, kit::path_join(rel, name));
        make_dirs(parent_of(dest));
        copy_file(kit::path_join(dir, name), dest);
    }
    for (const std::string &name : entries.dirs)
        if (!hidden(name)) make_dirs(kit::path_join(dest_root, kit::path_join(rel, name)));
    for (size_t i = 0; i < entries.dirs.size(); ++i)
        if (!hidden(entries.dirs[i]) && !entries.dir_links[i])
            copy_all(source_root, dest_root, kit::path_join(rel, entries.dirs[i]));
}

}  // namespace

void sync_source_to_destination(nb::handle source_dir, nb::handle destination_dir) {
    kit::check_arg(source_dir, &PyUnicode_Type, "source_dir");
    kit::check_arg(destination_dir, &PyUnicode_Type, "destination_dir");
    std::string source = kit::fs_encode(source_dir), dest = kit::fs_encode(destination_dir);
    kit::FsError failure{0, {}};
    {
        nb::gil_scoped_release unlocked;
        try {
            remove_missing(dest, source, "");
            copy_all(source, dest, "");
        } catch (const kit::FsError &e) {
            failure = e;
        }
    }
    if (failure.err) kit::raise_fs_error(failure);
}

}  // namespace kvt::dag_deployer
