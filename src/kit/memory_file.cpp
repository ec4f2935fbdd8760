// Texts in memory as files opened by their paths (memory_file.h).
//
// Threading: bytes are written and counted without the GIL, on the data
// threads; files are made, handed to streams and closed with it.
#include "kit/memory_file.h"
#include "kit/columns.h"
#include "kit/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kit {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPartBytes = size_t(8) << 20;  // the least a thread copies or counts
constexpr size_t kMostWrite = size_t(1) << 30;  // one write() at most (Linux writes no more than 2 GiB less a page)

constexpr const char *kName = "kvt-text";  // the files' name, which /proc/self/fd shows as "/memfd:kvt-text"

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The unnamed files of the temporary folder made here, by device and inode
// (the last of them: a file's entry is wanted only while a reopen reads it).
struct MadeFiles {
    std::mutex lock;
    std::deque<std::pair<dev_t, ino_t>> files;
};
MadeFiles &made_files() {
    static MadeFiles *made = new MadeFiles();  // (never destroyed: threads beside may ask at exit)
    return *made;
}
constexpr size_t kMadeKept = 64;

void note_made(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    MadeFiles &made = made_files();
    std::lock_guard<std::mutex> guard(made.lock);
    made.files.emplace_back(st.st_dev, st.st_ino);
    if (made.files.size() > kMadeKept) made.files.pop_front();
}

// Whether the descriptor is of a MemoryFile's file: a memory file of its
// name, or an unnamed file (no link to it anywhere) made here.
bool is_memory_file(int fd) {
    char target[64];
    ssize_t n = readlink(fd_path(fd).c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    std::string_view seen(target, (size_t)n);
    std::string prefix = std::string("/memfd:") + kName;
    if (seen.substr(0, prefix.size()) == prefix && (seen.size() == prefix.size() || seen[prefix.size()] == ' '))
        return true;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return false;
    MadeFiles &made = made_files();
    std::lock_guard<std::mutex> guard(made.lock);
    return std::find(made.files.begin(), made.files.end(), std::make_pair(st.st_dev, st.st_ino)) != made.files.end();
}

// An unnamed file (O_TMPFILE, readable and writable by this user alone) in
// the temporary folder (tempfile's), or -1 where the folder makes none or
// has not room for n bytes beside what it keeps free. Its pages are the
// system's page cache, which keeps a large file in large pages: written,
// mapped and freed at a fraction of a memory file's cost (whose pages are
// each of 4 KiB here). Nothing of it reaches the disk while it is read (the
// system writes a file's pages back only minutes after they are written,
// and a file with no name is dropped at its close), except where the memory
// runs short: the system may then write its pages back to take them, where a
// memory file's pages, with no swap, cannot be taken at all.
int unnamed_file(size_t n) {
    nb::object folder;
    try {
        folder = import("tempfile").attr("gettempdir")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
    nb::object encoded = import("os").attr("fsencode")(folder);
    int fd = open(PyBytes_AS_STRING(encoded.ptr()), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    constexpr uint64_t kKeptFree = uint64_t(1) << 30;  // what other writers of the folder may want meanwhile
    struct statvfs room;
    if (fstatvfs(fd, &room) != 0 || (uint64_t)room.f_bavail * room.f_frsize < (uint64_t)n + kKeptFree) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t pieces_of(size_t n) { return std::max<size_t>(1, std::min(data_threads(), n / kPartBytes)); }

// The line breaks of data[begin, end) (a \r\n counted once, by its \n, also
// where the range ends between the two).
int64_t breaks(const char *data, size_t n, size_t begin, size_t end) {
    int64_t count = 0;
    for (size_t i = begin; i < end; ++i) {
        char c = data[i];
        count += c == '\n' || (c == '\r' && (i + 1 == n || data[i + 1] != '\n'));
    }
    return count;
}

int64_t lines_of(const char *data, size_t n) {
    if (n == 0) return 0;
    std::atomic<int64_t> lines{0};
    parallel_ranges(n, pieces_of(n), kPage,
                    [&](size_t, size_t begin, size_t end) { lines += breaks(data, n, begin, end); });
    return lines + (data[n - 1] != '\n' && data[n - 1] != '\r');
}

}  // namespace

std::optional<MemoryFile> MemoryFile::make(size_t n) {
    int fd = unnamed_file(n);
    bool unnamed = fd >= 0;
    if (!unnamed) fd = memfd_create(kName, MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    MemoryFile file(fd, n);
    struct stat st;
    if (stat(fd_path(fd).c_str(), &st) != 0 || ftruncate(fd, (off_t)n) != 0) return std::nullopt;
    if (unnamed) note_made(fd);
    return file;
}

std::optional<MemoryFile> MemoryFile::of(const char *data, size_t n) {
    std::optional<MemoryFile> file = make(n);
    if (!file || n == 0) return file;
    std::atomic<bool> written{true};
    {
        nb::gil_scoped_release release;
        parallel_ranges(n, pieces_of(n), kPage, [&](size_t, size_t begin, size_t end) {
            if (!file->write_at(data + begin, end - begin, begin)) written = false;
        });
    }
    if (!written) return std::nullopt;
    return file;
}

bool MemoryFile::write_at(const char *data, size_t n, size_t at) const {
    while (n > 0) {
        ssize_t put = pwrite(fd_, data, std::min<size_t>(n, kMostWrite), (off_t)at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        at += (size_t)put;
        n -= (size_t)put;
    }
    return true;
}

MemoryFile::MemoryFile(MemoryFile &&other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

MemoryFile &MemoryFile::operator=(MemoryFile &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

void MemoryFile::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

MemoryFile::~MemoryFile() { release(); }

nb::str MemoryFile::path() const { return nb::str(fd_path(fd_).c_str()); }

nb::object MemoryFile::stream() && {
    nb::object opened = import("io").attr("FileIO")(fd_, "rb", nb::arg("closefd") = true);
    fd_ = -1;  // the stream's now
    return opened;
}

nb::object file_stream_path(nb::handle stream) {
    if (!PyObject_TypeCheck(stream.ptr(), (PyTypeObject *)import("io").attr("FileIO").ptr())) return {};
    int fd = nb::cast<int>(stream.attr("fileno")());
    return nb::str(fd_path(fd).c_str());
}

FileLines file_stream_lines(nb::handle stream, bool count_lines) {
    FileLines out;
    int fd = nb::cast<int>(stream.attr("fileno")());
    struct stat st;
    if (fstat(fd, &st) != 0) return out;
    out.size = (int64_t)st.st_size;
    if (!count_lines) return out;
    size_t n = (size_t)st.st_size;
    if (n == 0) {
        out.lines = 0;
        return out;
    }
    std::optional<FileMap> map = FileMap::of(fd, 0, n);
    if (!map) return out;
    int64_t lines = text_lines(map->data(), n);
    if (!map->cut()) out.lines = lines;
    return out;
}

void free_file_beside(nb::handle stream) {
    if (!PyObject_TypeCheck(stream.ptr(), (PyTypeObject *)import("io").attr("FileIO").ptr())) return;
    int fd = nb::cast<int>(stream.attr("fileno")());
    if (!is_memory_file(fd) || !threads_may_start(1)) return;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the thread's, whatever the stream's descriptor comes to name
    if (own < 0) return;
    try {
        std::thread([own] {
            int freed = ftruncate(own, 0);  // (where it fails, the last close frees them)
            (void)freed;
            close(own);
        }).detach();
    } catch (const std::system_error &) {
        close(own);
    }
}

int64_t text_lines(const char *data, size_t n) {
    nb::gil_scoped_release release;
    return lines_of(data, n);
}

bool parse_on_one_thread(int64_t bytes) {
    int64_t room = memory_room();
    if (room < 0) return false;
    constexpr int64_t kThreadsRoom = int64_t(256) << 20;  // their stacks and arenas
    return room < kThreadsRoom + 8 * bytes;
}

nb::object parsed(bool one, const std::function<nb::object()> &read) {
    if (!one) return read();
    nb::object scope = import("pandas").attr("option_context")("mode.max_threads", 1);
    scope.attr("__enter__")();
    nb::object df;
    try {
        df = read();
    } catch (...) {
        call_quietly(scope, "__exit__", {nb::none(), nb::none(), nb::none()});
        throw;
    }
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return df;
}

}  // namespace kit
