// Executor logs: every report reaches the adaptor's logger; all but debug
// lines also reach the executor's log file in the run folder (logs/rank_N.log)
// and, when that file cannot be written, the error log in the home folder.
// Each entry is one append of the whole encoded entry (date prefix, text and
// line feed) to a file opened for it alone, so entries of the executor's
// threads never interleave and are on disk when the call returns.
#include "native/cluster_run/cluster_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "kit/fswalk.h"

namespace kvt::cluster_run {

namespace {

constexpr const char *kHomeLogHeader =
    "The below error occurred during distributed job and the run directory is not ready yet. Please view details "
    "in standard system logs.";

// The local date and time as "%Y-%m-%d %H:%M:%S: ".
nb::object date_prefix() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S: ", &local);
    return nb::str(buf, n);
}

// The process's default text encoding, as open() in text mode uses it.
// Looked up once: not a guarded static, since the lookup runs Python code.
const char *text_encoding() {
    static std::string *encoding = nullptr;
    if (!encoding) encoding = new std::string(nb::cast<std::string>(kit::import_attr("locale", "getpreferredencoding")(false)));
    return encoding->c_str();
}

// Appends `entry` to the file at `path` (made when missing) in one write.
void append(nb::handle path, nb::handle entry) {
    nb::object data = nb::steal(PyUnicode_AsEncodedString(entry.ptr(), text_encoding(), "strict"));
    if (!data.is_valid()) throw nb::python_error();
    std::string fs_path = kit::fs_path(path);
    const char *p = fs_path.c_str();
    const char *bytes = PyBytes_AS_STRING(data.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    int err = 0;
    {
        nb::gil_scoped_release release;
        int fd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            Py_ssize_t done = 0;
            while (done < size) {
                ssize_t w = write(fd, bytes + done, size - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                done += w;
            }
            if (close(fd) != 0 && !err) err = errno;
        }
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
}

nb::object logger_of(nb::handle owner) { return nb::getattr(owner, KIT_NAME("logger")); }

// The flag for the logger: the failure being handled, when asked and when
// there is one.
nb::object exc_info_flag(nb::handle exc_info) {
    if (!kit::truthy(exc_info)) return nb::bool_(false);
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    bool any = value && value != Py_None;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nb::bool_(any);
}

}  // namespace

void log_error_to_home_dir(nb::handle log_text, nb::handle exc_info) {
    kit::require_str(log_text, "log_text");
    nb::object logger = logger_of(CR_GLOBAL("DistJobAdaptor"));
    logger.attr("error")(log_text, "exc_info"_a = exc_info_flag(exc_info));
    try {
        nb::object path = path_join({os_path().attr("expanduser")("~"), defaults("HOME_DIR_ERROR_FILE")});
        nb::object text = nb::borrow(log_text);
        if (!path_exists(path)) text = kit::concat({KIT_NAME(kHomeLogHeader), KIT_NAME("\n\n"), text});
        append(path, kit::concat({date_prefix(), text, KIT_NAME("\n")}));
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        logger.attr("warning")("Could not log to home dir.", "exc_info"_a = true);
    }
}

void log_to_run_dir(nb::handle self, nb::handle log_text, nb::handle append_date) {
    kit::require_str(log_text, "log_text");
    try {
        if (!kit::truthy(nb::getattr(self, KIT_NAME("log_in_run_dir")))) return;
        nb::object logs = path_join({nb::getattr(self, KIT_NAME("run_dir")), defaults("EXECUTOR_LOGS_DIR")});
        if (!path_exists(logs)) return;
        nb::object name = kit::concat_str(
            {defaults("EXECUTOR_STATE_FILE_PREFIX"), nb::getattr(self, KIT_NAME("rank")), KIT_NAME(".log")});
        nb::object path = path_join({logs, name});
        nb::object entry = kit::truthy(append_date) ? kit::concat({date_prefix(), log_text, KIT_NAME("\n")})
                                                    : kit::concat({log_text, KIT_NAME("\n")});
        append(path, entry);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        logger_of(self).attr("warning")("Could not log to distributed job run dir.", "exc_info"_a = true);
        nb::getattr(self, KIT_NAME("log_error_to_home_dir"))(log_text);
    }
}

void log_debug(nb::handle self, nb::handle log_text) {
    kit::require_str(log_text, "log_text");
    logger_of(self).attr("debug")(log_text);
}

void log_stdout(nb::handle self, nb::handle log_text) {
    kit::require_str(log_text, "log_text");
    nb::getattr(self, KIT_NAME("log_info"))(log_text, "append_date"_a = false);
}

void log_stderr(nb::handle self, nb::handle log_text) {
    kit::require_str(log_text, "log_text");
    nb::getattr(self, KIT_NAME("log_info"))(kit::concat({KIT_NAME("E>: "), log_text}), "append_date"_a = false);
}

void log_info(nb::handle self, nb::handle log_text, nb::handle append_date) {
    kit::require_str(log_text, "log_text");
    logger_of(self).attr("info")(log_text);
    nb::getattr(self, KIT_NAME("log_to_run_dir"))(log_text, append_date);
}

void log_warning(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date) {
    kit::require_str(log_text, "log_text");
    logger_of(self).attr("warning")(log_text, "exc_info"_a = exc_info_flag(exc_info));
    nb::getattr(self, KIT_NAME("log_to_run_dir"))(kit::concat({KIT_NAME("WARNING: "), log_text}), append_date);
}

void log_error(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date) {
    kit::require_str(log_text, "log_text");
    logger_of(self).attr("error")(log_text, "exc_info"_a = exc_info_flag(exc_info));
    nb::getattr(self, KIT_NAME("log_to_run_dir"))(kit::concat({KIT_NAME("ERROR: "), log_text}), append_date);
}

}  // namespace kvt::cluster_run
