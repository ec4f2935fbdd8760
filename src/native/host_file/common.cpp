// What the units of host_file share: the module's imports and classes, the
// class logger, errors shaped like the interpreter's own, and a file reader
// that works on bytes with the GIL released.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"

namespace kvt::host_file {

namespace {
// Each pointer is null until its setter or load_imports fills it, then holds a reference of its
// own; the getters below hand it out as a borrowed handle.
PyObject *g_local_file = nullptr;
PyObject *g_read_stats = nullptr;
PyObject *g_folio_file = nullptr;
PyObject *g_file_status = nullptr;
}  // namespace

void load_imports(nb::module_ &m) {
    nb::object base_terms = kit::import("korvantacore.base_terms");
    m.attr("CoreDef") = base_terms.attr("CoreDef");
    nb::object trace_hub = kit::import("korvantacore.trace_hub");
    m.attr("Log") = trace_hub.attr("Log");
    m.attr("get_logger") = trace_hub.attr("get_logger");
    // The result is dropped: what counts is that an import that fails does so here, before any
    // call of pandas().
    kit::import("pandas");
    m.attr("SamplingSettings") = kit::import("korvantacore.sampling").attr("SamplingSettings");
    nb::object file_status = kit::import("korvantacore.wire_types").attr("FileStatus");
    m.attr("FileStatus") = file_status;
    // The local object gives up its reference at the end of this function, so the global takes one
    // more.
    g_file_status = file_status.inc_ref().ptr();
}

nb::object core_def() { return kit::import("korvantacore.base_terms").attr("CoreDef"); }
nb::object core_const(const char *name) { return core_def().attr(name); }
nb::object pandas() { return kit::import("pandas"); }

nb::handle local_file_cls() { return g_local_file; }
nb::handle read_stats_cls() { return g_read_stats; }
nb::handle folio_file_cls() { return g_folio_file; }
nb::handle file_status_cls() { return g_file_status; }
void set_local_file_cls(nb::handle cls) { g_local_file = cls.inc_ref().ptr(); }
void set_read_stats_cls(nb::handle cls) { g_read_stats = cls.inc_ref().ptr(); }
void set_folio_file_cls(nb::handle cls) { g_folio_file = cls.inc_ref().ptr(); }

// `level` is the name of the logger's method, such as "warning". The logger is looked up on the
// class at each call, so set_local_file_cls must have run before the first message.
void log(const char *level, nb::handle message, bool exc_info) {
    nb::object logger = nb::getattr(local_file_cls(), KIT_NAME("logger"));
    nb::object fn = logger.attr(level);
    if (exc_info)
        fn(message, "exc_info"_a = true);
    else
        fn(message);
}

void log(const char *level, const char *message, bool exc_info) { log(level, nb::str(message), exc_info); }

bool logs_at(int level) {
    nb::object logger = nb::getattr(local_file_cls(), KIT_NAME("logger"));
    return kit::truthy(logger.attr(KIT_NAME("isEnabledFor"))(level));
}

// Needs the GIL. The error number comes as an argument because errno may have changed since the
// failed call; it is put back for Python, which reads it there and picks the subclass, so ENOENT
// raises FileNotFoundError.
void raise_os_error(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

void raise_zero_division() { kit::raise(PyExc_ZeroDivisionError, "division by zero"); }

void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Call it only inside a catch block: the bare `throw;` ends the process where no exception is in
// flight. The Python exception is returned, not raised; a fault of neither kind tested below keeps
// the infinity text.
nb::object exception_object() {
    try {
        throw;
    } catch (const scan::ArithmeticFault &fault) {
        PyObject *type = PyExc_OverflowError;
        const char *text = "cannot convert float infinity to integer";
        if (fault.kind == scan::ArithmeticFault::ZeroDivision) {
            type = PyExc_ZeroDivisionError;
            text = "division by zero";
        } else if (fault.kind == scan::ArithmeticFault::NotANumber) {
            type = PyExc_ValueError;
            text = "cannot convert float NaN to integer";
        }
        PyObject *e = PyObject_CallFunction(type, "s", text);
        if (!e) throw nb::python_error();
        return nb::steal(e);
    } catch (...) {
        return kit::exception_in_flight();
    }
}

bool greater_than(nb::handle a, nb::handle b) {
    // The comparison can run Python code and fail, which gives -1; unchecked, that would read as
    // true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

InFile::InFile(nb::handle path) : path_(nb::borrow(path)) {
    std::string p = kit::fs_path(path);
    int fd, err = 0;
    bool is_dir = false;
    {
        nb::gil_scoped_release nogil;
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, since taking the GIL back may overwrite errno.
            err = errno;
        } else {
            struct stat st;
            // Opening a directory read-only succeeds on Linux, so open alone does not refuse one.
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                // A constructor that raises runs no destructor: close it here.
                is_dir = true;
                ::close(fd);
            }
        }
    }
    // Raised only here, past the block, because building a Python exception needs the GIL.
    if (fd < 0) raise_os_error(err, path);
    if (is_dir) raise_os_error(EISDIR, path);
    fd_ = fd;
}

InFile::~InFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t InFile::size() const {
    // This moves the descriptor's offset, which read_at_nogil does not depend on: pread is given
    // its own.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) raise_os_error(errno, path_);
    return (int64_t)end;
}

// Appends to `out`, keeping what it holds. With 10 bytes in it, n = 100 and 30 left in the file,
// it grows to 110 and is cut back to 40. After an error the bytes read before it stay.
int InFile::read_at_nogil(std::string &out, int64_t offset, int64_t n) const {
    size_t base = out.size();
    if (n <= 0 || offset < 0) return 0;
    out.resize(base + (size_t)n);
    int64_t got = 0;
    int err = read_at_nogil(out.data() + base, offset, n, &got);
    out.resize(base + (size_t)got);
    return err;
}

int InFile::read_at_nogil(char *out, int64_t offset, int64_t n, int64_t *got) const {
    *got = 0;
    if (n <= 0 || offset < 0) return 0;
    while (*got < n) {
        // One pread may return fewer bytes than asked, so the loop goes on from `*got`.
        ssize_t r = ::pread(fd_, out + *got, (size_t)(n - *got), (off_t)(offset + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The file's end is no error: the return is 0 and only `*got` below n tells of it.
        if (r == 0) break;
        *got += r;
    }
    return 0;
}

int64_t InFile::size_nogil(int *err) const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    *err = end < 0 ? errno : 0;
    return (int64_t)end;
}

void InFile::read_at_into(std::string &out, int64_t offset, int64_t n) const {
    int err;
    {
        nb::gil_scoped_release nogil;
        err = read_at_nogil(out, offset, n);
    }
    if (err) raise_os_error(err, path_);
}

std::string InFile::read_at(int64_t offset, int64_t n) const {
    std::string out;
    read_at_into(out, offset, n);
    return out;
}

namespace {
// The bytes a PartReader maps at a time: few enough that a file's pages are
// not all in the process's view at once, many enough that mapping them costs
// nothing beside their reading.
constexpr int64_t kWindow = int64_t(8) << 20;
}  // namespace

// The pointer holds until the next call, which may replace the window or the buffer. Null with
// `*err` 0 means the file ended early or memory ran out; null with `*err` set is a failed read.
const char *PartReader::at(int64_t from, int64_t want, int *err) {
    static const char kNone = 0;
    *err = 0;
    if (want <= 0) return &kNone;
    // The whole range must lie in the window. With 8388608 bytes mapped at 0, 16 bytes from
    // 8388600 end at 8388616, so a new window is mapped from 8388600.
    if (window_ && from >= window_at_ && from + want <= window_at_ + (int64_t)window_->size())
        return window_->data() + (from - window_at_);
    if (mapping_) {
        // The window's answer goes with it, so it is kept in cut_ before the reset.
        if (window_ && window_->cut()) cut_ = true;
        window_.reset();
        int64_t n = std::min(std::max(want, kWindow), size_ - from);
        // n is below `want` where the range passes size_; nothing is mapped then and the read
        // below finds what is there.
        if (n >= want) window_ = kit::FileMap::of(file_.fd(), from, (size_t)n);
        if (window_) {
            window_at_ = from;
            return window_->data();
        }
        mapping_ = false;  // not mapped here: read from now on
    }
    if (want > buffer_size_) {
        // nothrow gives null instead of an exception; the size then goes to 0, so a later call
        // tries to allocate again.
        buffer_.reset(new (std::nothrow) char[(size_t)want]);
        buffer_size_ = buffer_ ? want : 0;
        if (!buffer_) return nullptr;
    }
    int64_t got = 0;
    *err = file_.read_at_nogil(buffer_.get(), from, want, &got);
    return *err == 0 && got == want ? buffer_.get() : nullptr;
}

// Covers the windows already dropped, through cut_, and the present one; once true it stays true.
bool PartReader::cut() {
    if (window_ && window_->cut()) cut_ = true;
    return cut_;
}

}  // namespace kvt::host_file
