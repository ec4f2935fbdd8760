// File status lists: one record per file below a path, depth-first in name
// order, without ignored endings and hidden folders. The walk runs on bytes
// with the GIL released; records are made once it is done.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// One record of the walk in plain C++ types, so that it can be filled without the GIL. A path that
// stat cannot reach is kept too, with missing true, size -1 and epoch -1.0.
struct Found {
    std::string path;
    int64_t size;
    double epoch;
    bool missing;
};

// The options are filled in before the walk starts and the rest is written by it. A nonzero error
// stops the recursion, and the caller then raises it and drops what was found.
struct Walk {
    bool recursive = true, exclude_hidden = false, skip_hidden_folders = true;
    std::vector<std::string> ignored_endings;
    // A stack, not a set of visited folders: an entry stays only while that folder's names are
    // walked. Two sibling links to one folder are therefore both listed, and only a link back to
    // an enclosing folder is cut.
    std::vector<std::pair<dev_t, ino_t>> open_folders;  // the folders being walked, for link cycles
    std::vector<Found> found;
    int error = 0;  // a folder that could not be listed
    std::string error_path;
};

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The text after the last separator (empty when the path ends with one).
bool final_name_hidden(const std::string &path) {
    // For "a/.b" start is 2 and the name is hidden; for "a/.b/" start equals the size, so a folder
    // given with a trailing slash does not count as hidden.
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

// A sort key of a name by the code points the interpreter decodes it to
// (UTF-8, undecodable bytes as U+DC80..U+DCFF).
std::vector<uint32_t> code_points(const std::string &name) {
    // Plain byte order would differ for undecodable names: the byte 0xFF sorts after the lead byte
    // 0xF0, but its code point U+DCFF sorts before U+1F600.
    std::vector<uint32_t> out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name.data());
    size_t n = name.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // Zero marks bytes that can start no character: 0x80 to 0xC1, and those above 0xF4.
        size_t need = c < 0x80 ? 1 : c < 0xC2 ? 0 : c <= 0xDF ? 2 : c <= 0xEF ? 3 : c <= 0xF4 ? 4 : 0;
        // These bounds hold for the second byte only; they shut out overlong forms, surrogates and
        // values past U+10FFFF.
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        size_t ok = need >= 1 ? 1 : 0;
        while (ok < need && i + ok < n) {
            unsigned char b = p[i + ok];
            if (ok == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            ++ok;
        }
        // For the bytes E2 82 61, need is 3 but ok stops at 2: E2 and 82 become U+DCE2 and U+DC82,
        // and 61 is read next as "a".
        if (need == 0 || ok < need) {
            // An undecodable stretch: each byte stands for itself.
            size_t bad = need == 0 ? 1 : ok;
            for (size_t k = 0; k < bad; ++k) out.push_back(0xDC00u + p[i + k]);
            i += bad;
            continue;
        }
        // The mask drops the length bits of the lead byte. C3 A9 gives 3, then (3 << 6) | 0x29 =
        // 0xE9.
        uint32_t cp = need == 1 ? c : need == 2 ? (c & 0x1Fu) : need == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < need; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
        out.push_back(cp);
        i += need;
    }
    return out;
}

double epoch_of(const struct stat &st) {
    // As os.stat gives st_mtime: seconds plus nanoseconds times 1e-9.
    return (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec * 1e-9;
}

void walk(Walk &w, const std::string &path, bool top_level) {
    if (w.error) return;
    struct stat st;
    // stat follows links, so a link is recorded with its target's size and time. A dangling link
    // gets a missing record, and this comes before the filters, so an ignored ending does not hide
    // it.
    if (::stat(path.c_str(), &st) != 0) {
        w.found.push_back({path, -1, -1.0, true});
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        for (const std::string &tail : w.ignored_endings)
            if (ends_with(path, tail)) return;
        if (w.exclude_hidden && final_name_hidden(path)) return;
        w.found.push_back({path, (int64_t)st.st_size, epoch_of(st), false});
        return;
    }
    // Without recursion only the starting folder is opened, and only if the caller calls it top
    // level; otherwise a folder yields no records.
    if (!w.recursive && !top_level) return;
    if (w.skip_hidden_folders && final_name_hidden(path)) return;
    // A link back to a folder that is being walked would never end.
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(w.open_folders.begin(), w.open_folders.end(), id) != w.open_folders.end()) return;

    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        w.error = errno;
        w.error_path = path;
        return;
    }
    std::vector<std::pair<std::vector<uint32_t>, std::string>> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The move is only a cast here: code_points has read the name before the pair takes it
        // over.
        names.emplace_back(code_points(name), std::move(name));
    }
    // Saved at once, since closedir may overwrite errno.
    int list_error = errno;
    ::closedir(dir);
    if (list_error) {
        w.error = list_error;
        w.error_path = path;
        return;
    }
    std::sort(names.begin(), names.end());
    std::string prefix = path;
    // Keeps "/" from giving "//name".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The directory is already closed here, so deep trees do not hold one open descriptor per
    // level.
    w.open_folders.push_back(id);
    for (const auto &entry : names) walk(w, prefix + entry.second, false);
    w.open_folders.pop_back();
}

}  // namespace

nb::list lf_get_file_status(nb::handle file_path, nb::handle recursive, nb::handle is_top_level,
                            nb::handle exclude_hidden, nb::handle exclude_with_no_extension) {
    kit::require_str(file_path, "file_path");
    nb::handle file_status = file_status_cls();
    nb::list out;
    std::string top;
    // A path that cannot be turned into a file system path is answered with one missing record,
    // not with an exception.
    if (!kit::fs_path(file_path, top)) {
        out.append(file_status("file_path"_a = file_path, "file_size"_a = -1, "file_epoch"_a = -1.0));
        return out;
    }

    Walk w;
    w.recursive = kit::truthy(recursive);
    w.exclude_hidden = kit::truthy(exclude_hidden);
    w.skip_hidden_folders = kit::truthy(core_const("SYNC_IGNORE_UNIX_HIDDEN_FILES"));
    // Endings are encoded to bytes now, because the walk compares bytes and may touch no Python
    // object.
    for (nb::handle ending : core_const("SYNC_IGNORED_FILE_TYPES")) w.ignored_endings.push_back(kit::fs_encode(ending));
    bool top_level = kit::truthy(is_top_level);
    {
        nb::gil_scoped_release nogil;
        walk(w, top, top_level);
    }
    // Raised only after the scope above has taken the GIL back.
    if (w.error) raise_os_error(w.error, kit::fs_decode(w.error_path));

    bool need_extension = kit::truthy(exclude_with_no_extension);
    nb::object has_extension;
    if (need_extension) has_extension = local_file_cls().attr("_has_file_extension");
    for (const Found &f : w.found) {
        // The starting path is given back as the caller's own object; the others are decoded from
        // bytes.
        nb::object path = f.path == top ? nb::borrow(file_path) : kit::fs_decode(f.path);
        // Missing records skip the extension test, so they are reported whatever their name.
        if (!f.missing && need_extension && !kit::truthy(has_extension(path))) continue;
        out.append(file_status("file_path"_a = path, "file_size"_a = f.size, "file_epoch"_a = f.epoch));
    }
    return out;
}

bool lf_is_hidden(nb::handle path) {
    kit::require_str(path, "path");
    nb::object name = nb::borrow<nb::str>(path).attr("rsplit")("/", 1)[-1];
    return kit::truthy(name.attr("startswith")("."));
}

bool lf_has_file_extension(nb::handle path) {
    kit::require_str(path, "path");
    return kit::truthy(kit::import("korvantacore.toolbox").attr("FilePathUtil").attr("has_extension")(path));
}

bool lf_is_cloud_file(nb::handle path) {
    kit::require_str(path, "path");
    return kit::truthy(nb::borrow<nb::str>(path).attr("lower")().attr("startswith")("s3"));
}

}  // namespace kvt::host_file
