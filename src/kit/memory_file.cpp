// Texts in memory as files opened by their paths (memory_file.h).
//
// Threading: bytes are written and counted without the GIL, on the data
// threads; files are made, handed to streams and closed with it.
#include "kit/memory_file.h"
#include "kit/columns.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// Whether the descriptor is of a MemoryFile's file.
bool is_memory_file(int fd) {
    char target[64];
    ssize_t n = readlink(fd_path(fd).c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    std::string_view seen(target, (size_t)n);
    std::string prefix = std::string("/memfd:") + kName;
    return seen.substr(0, prefix.size()) == prefix && (seen.size() == prefix.size() || seen[prefix.size()] == ' ');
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
    int fd = memfd_create(kName, MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    MemoryFile file(fd, n);
    struct stat st;
    if (stat(fd_path(fd).c_str(), &st) != 0 || ftruncate(fd, (off_t)n) != 0) return std::nullopt;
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
    void *map = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return out;
    out.lines = text_lines((const char *)map, n);
    munmap(map, n);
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
