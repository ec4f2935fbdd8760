// Shared by the model host and app host clients: ApiErrorConverter (a failed
// host reply into an error result), the in-cluster address rules, whole-file
// reads and the multipart body of an upload.
//
// The multipart body is a small native reader over the parts' own buffers:
// requests streams it in blocks, so an upload holds each file once, not once
// as read and again inside an encoded body.
#include "kit/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit/fswalk.h"
#include "kit/statements.h"

using namespace nanobind::literals;

namespace kit {

namespace {

nb::object base_terms(const char *name) { return import("korvantacore.base_terms").attr(name); }

nb::object body_text(nb::handle response) { return nb::getattr(response, KIT_NAME("text")); }
nb::object status_code(nb::handle response) { return nb::getattr(response, KIT_NAME("status_code")); }

// ---------------------------------------------------------------- failed replies

// A "msg" value in its text form: a JSON string as it is, any other value as
// JSON writes it (true, null, 3, {"a": 1}).
nb::object host_message(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return import("json").attr("dumps")(value);
}

nb::object read_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    nb::object body = nb::getattr(response, KIT_NAME("json"))();
    nb::object new_msg = nb::borrow(msg), new_details = nb::borrow(details);
    // A JSON body that is not an object carries neither member: the caller's
    // message stays and the body text becomes the details.
    bool is_object = PyDict_Check(body.ptr());
    if (is_object && contains(body, KIT_NAME("msg"))) {
        nb::object text = host_message(item(body, KIT_NAME("msg"))).attr("replace")("\\n", "\n");
        new_msg = concat({new_msg, KIT_NAME("\n"), text});
    }
    if (is_object && contains(body, KIT_NAME("details")))
        new_details = concat({new_details, item(body, KIT_NAME("details"))});  // TypeError unless text
    else
        new_details = concat({new_details, body_text(response)});
    return nb::make_tuple(new_msg, new_details);
}

nb::object exception_op_result(nb::handle self, nb::handle response, nb::handle msg, nb::handle details) {
    require_str(msg, "msg");
    require_str(details, "details");
    nb::object codes = base_terms("OPResultErrorCode");
    nb::object error_code = codes.attr("UNKNOWN");
    nb::object cur_msg = nb::borrow(msg), cur_details = nb::borrow(details);
    try {
        if (equals(status_code(response), nb::int_(401))) error_code = codes.attr("UNAUTHORIZED_OPERATION");
        nb::object pair = nb::getattr(self, KIT_NAME("get_response_err_details"))(
            "response"_a = response, "msg"_a = cur_msg, "details"_a = cur_details);
        nb::tuple both = unpack(pair, 2);
        cur_msg = both[0];
        cur_details = both[1];
        return base_terms("OPResult")("error"_a = true, "msg"_a = cur_msg.attr("strip")(),
                                      "details"_a = cur_details.attr("strip")(), "error_code"_a = error_code);
    } catch (...) {
        nb::object exc = ordinary_exception_in_flight();
        bool not_found = equals(status_code(response), nb::int_(404));
        nb::object code = nb::str(status_code(response));
        log_with_trace(nb::getattr(self, KIT_NAME("logger")), "error",
                       concat({KIT_NAME("Could not parse API error response. Response status: "), code}), exc);
        return base_terms("OPResult")(
            "error"_a = true, "msg"_a = cur_msg,
            "details"_a = concat({cur_details, body_text(response), KIT_NAME("\nResponse code:"), code}),
            "error_code"_a = error_code);
    }
}

// ---------------------------------------------------------------- multipart body

// A read-only stream over byte segments, in order. It also iterates in
// blocks, so requests treats it as a stream and can rewind it on a redirect.
struct Multipart {
    PyObject_HEAD
    std::vector<PyObject *> *segments;  // owned bytes objects
    Py_ssize_t total;
    Py_ssize_t pos;
    size_t seg;      // the segment holding `pos`
    Py_ssize_t off;  // `pos` inside that segment
};

constexpr Py_ssize_t kIterBlock = 1 << 16;

Multipart *as_body(PyObject *self) { return reinterpret_cast<Multipart *>(self); }

void body_dealloc(PyObject *self) {
    Multipart *b = as_body(self);
    if (b->segments) {
        for (PyObject *s : *b->segments) Py_DECREF(s);
        delete b->segments;
    }
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

void move_to(Multipart *b, Py_ssize_t pos) {
    b->pos = pos;
    b->seg = 0;
    b->off = pos;
    auto &segs = *b->segments;
    while (b->seg < segs.size() && b->off >= PyBytes_GET_SIZE(segs[b->seg])) {
        b->off -= PyBytes_GET_SIZE(segs[b->seg]);
        ++b->seg;
    }
}

PyObject *take(Multipart *b, Py_ssize_t n) {
    Py_ssize_t left = b->total - b->pos;
    if (n < 0 || n > left) n = left;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n);
    if (!out) return nullptr;
    char *dst = PyBytes_AS_STRING(out);
    auto &segs = *b->segments;
    Py_ssize_t done = 0;
    while (done < n) {
        PyObject *s = segs[b->seg];
        Py_ssize_t avail = PyBytes_GET_SIZE(s) - b->off;
        Py_ssize_t k = std::min(avail, n - done);
        std::memcpy(dst + done, PyBytes_AS_STRING(s) + b->off, (size_t)k);
        done += k;
        b->off += k;
        if (b->off == PyBytes_GET_SIZE(s)) {
            ++b->seg;
            b->off = 0;
        }
    }
    b->pos += n;
    return out;
}

PyObject *body_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "read() takes at most 1 argument");
        return nullptr;
    }
    Py_ssize_t n = -1;
    if (nargs == 1 && args[0] != Py_None) {
        n = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) return nullptr;
    }
    return take(as_body(self), n);
}

PyObject *body_seek(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "seek() takes 1 or 2 arguments");
        return nullptr;
    }
    Py_ssize_t offset = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    long whence = 0;
    if (nargs == 2) {
        whence = PyLong_AsLong(args[1]);
        if (whence == -1 && PyErr_Occurred()) return nullptr;
    }
    Multipart *b = as_body(self);
    Py_ssize_t base = whence == 0 ? 0 : whence == 1 ? b->pos : whence == 2 ? b->total : -1;
    if (base < 0) {
        PyErr_Format(PyExc_ValueError, "invalid whence (%ld, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    Py_ssize_t pos = base + offset;
    if (pos < 0) {
        PyErr_Format(PyExc_ValueError, "negative seek value %zd", pos);
        return nullptr;
    }
    move_to(b, std::min(pos, b->total));
    return PyLong_FromSsize_t(b->pos);
}

PyObject *body_tell(PyObject *self, PyObject *) { return PyLong_FromSsize_t(as_body(self)->pos); }

Py_ssize_t body_len(PyObject *self) { return as_body(self)->total; }

PyObject *body_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *body_next(PyObject *self) {
    Multipart *b = as_body(self);
    if (b->pos >= b->total) return nullptr;  // StopIteration
    return take(b, kIterBlock);
}

PyMethodDef body_methods[] = {
    {"read", (PyCFunction)(void (*)())body_read, METH_FASTCALL, "read(size=-1): the next bytes of the body."},
    {"seek", (PyCFunction)(void (*)())body_seek, METH_FASTCALL, "seek(offset, whence=0): move in the body."},
    {"tell", body_tell, METH_NOARGS, "The position in the body."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot body_slots[] = {{Py_tp_dealloc, (void *)body_dealloc},
                            {Py_tp_methods, (void *)body_methods},
                            {Py_sq_length, (void *)body_len},
                            {Py_tp_iter, (void *)body_iter},
                            {Py_tp_iternext, (void *)body_next},
                            {Py_tp_doc, (void *)"A multipart/form-data upload body, read in order."},
                            {0, nullptr}};

PyType_Spec body_spec = {"korvantacore.MultipartBody", sizeof(Multipart), 0, Py_TPFLAGS_DEFAULT, body_slots};

PyTypeObject *body_type() {
    static PyTypeObject *tp = [] {
        PyObject *t = PyType_FromSpec(&body_spec);
        if (!t) throw nb::python_error();
        return (PyTypeObject *)t;
    }();
    return tp;
}

nb::object utf8(nb::handle text) {
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}

// The header parameter formatter requests' multipart encoding uses (urllib3's).
nb::object header_param_formatter() {
    nb::object fields = import("urllib3.fields");
    if (nb::hasattr(fields, "format_multipart_header_param")) return fields.attr("format_multipart_header_param");
    return fields.attr("format_header_param_html5");
}

}  // namespace

void define_api_error_converter(nb::module_ &m) {
    ClassBuilder c(m, "ApiErrorConverter");
    c.attr("__doc__", nb::str("Turns a failed reply of a model or app host into an error OPResult."));
    c.attr("logger", logger("CORE"));
    c.def_static("get_response_err_details", &response_err_details, "response"_a.none(), "msg"_a.none() = "",
                 "details"_a.none() = "",
                 "(msg, details) of a failed reply: the caller's texts extended by the host's \"msg\" and "
                 "\"details\", or \"Connection error <status>\" and the body when the body does not read.");
    c.def("get_exception_op_result", &exception_op_result, "self"_a, "response"_a.none(), "msg"_a.none() = "",
          "details"_a.none() = "",
          "An error OPResult for a failed reply: the host's message and details after the caller's, "
          "UNAUTHORIZED_OPERATION for status 401 and UNKNOWN otherwise.");
    c.finish();
}

nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    require_str(msg, "msg");
    require_str(details, "details");
    try {
        return read_err_details(response, msg, details);
    } catch (...) {
        ordinary_exception_in_flight();
    }
    try {
        return nb::make_tuple(concat({KIT_NAME("Connection error "), nb::str(status_code(response))}),
                              body_text(response));
    } catch (...) {
        ordinary_exception_in_flight();
    }
    return nb::make_tuple(nb::str("Unknown connection error."), nb::str(""));
}

nb::object cluster_service_domain(nb::handle runtime) {
    return concat({KIT_NAME("svc."), nb::getattr(runtime, KIT_NAME("k8s_cluster_domain"))});
}

bool in_cluster_address(nb::handle runtime, nb::handle host_url) {
    if (!truthy(nb::getattr(runtime, KIT_NAME("is_k8s")))) return false;
    nb::object netloc = import("urllib.parse").attr("urlparse")(host_url).attr("netloc");
    for (nb::handle host : nb::getattr(runtime, KIT_NAME("k8s_host_list")))
        if (equals(netloc, host)) return true;
    return contains(host_url, cluster_service_domain(runtime));
}

nb::object in_cluster_service_url(nb::handle runtime, nb::handle service) {
    return concat({KIT_NAME("http://"), service, KIT_NAME("."), nb::getattr(runtime, KIT_NAME("k8s_namespace")),
                   KIT_NAME("."), cluster_service_domain(runtime), KIT_NAME(":8000")});
}

nb::dict bearer_header(nb::handle token) {
    require_str(token, "token");
    nb::dict headers;
    headers[KIT_NAME("Authorization")] = concat({KIT_NAME("Bearer "), token});
    return headers;
}

bool failed_status(nb::handle response) {
    nb::object code = status_code(response);
    int low = PyObject_RichCompareBool(code.ptr(), nb::int_(400).ptr(), Py_GE);
    if (low < 0) throw nb::python_error();
    int high = PyObject_RichCompareBool(code.ptr(), nb::int_(599).ptr(), Py_LE);
    if (high < 0) throw nb::python_error();
    return low && high;
}

MultipartForm multipart_form(nb::handle parts) {
    nb::object pairs = nb::list(parts);
    if (nb::len(pairs) == 0) return {nb::none(), nb::none()};
    nb::object boundary = import("urllib3.filepost").attr("choose_boundary")();
    nb::object format = header_param_formatter();
    nb::object dash = concat({KIT_NAME("--"), boundary, KIT_NAME("\r\n")});

    auto *segments = new std::vector<PyObject *>();
    nb::object body = nb::steal(PyType_GenericAlloc(body_type(), 0));
    if (!body.is_valid()) {
        delete segments;
        throw nb::python_error();
    }
    Multipart *b = as_body(body.ptr());
    b->segments = segments;  // freed with the body from here on
    auto add = [&](nb::handle bytes) {
        segments->push_back(Py_NewRef(bytes.ptr()));
        b->total += PyBytes_GET_SIZE(bytes.ptr());
    };

    bool first = true;
    for (nb::handle pair : pairs) {
        nb::tuple both = unpack(pair, 2);
        nb::object name = both[0], content = both[1];
        nb::object head = concat({first ? KIT_NAME("") : KIT_NAME("\r\n"), dash,
                                  KIT_NAME("Content-Disposition: form-data; "), format("name", name),
                                  KIT_NAME("; "), format("filename", name), KIT_NAME("\r\n\r\n")});
        add(utf8(head));
        if (PyUnicode_Check(content.ptr()))
            add(utf8(content));
        else if (PyBytes_Check(content.ptr()))
            add(content);
        else
            raise_type("content", "bytes or str", content);
        first = false;
    }
    add(utf8(concat({KIT_NAME("\r\n--"), boundary, KIT_NAME("--\r\n")})));
    move_to(b, 0);
    return {body, concat({KIT_NAME("multipart/form-data; boundary="), boundary})};
}

// ---------------------------------------------------------------- whole files

FileReader::FileReader(nb::handle path) : path_(nb::borrow(path)) {
    std::string encoded = fs_path(path);
    const char *c_path = encoded.c_str();
    int fd, err = 0;
    bool is_dir = false;
    {
        nb::gil_scoped_release release;
        do {
            fd = ::open(c_path, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            err = errno;
        } else {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                is_dir = true;
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        errno = is_dir ? EISDIR : err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    fd_ = fd;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

nb::object FileReader::read_all() {
    struct stat st;
    Py_ssize_t cap = 8192;
    if (fstat(fd_, &st) == 0 && st.st_size > 0) cap = (Py_ssize_t)st.st_size + 1;  // +1 sees the end at once
    PyObject *out = PyBytes_FromStringAndSize(nullptr, cap);
    if (!out) throw nb::python_error();
    Py_ssize_t filled = 0;
    int err = 0;
    while (true) {
        ssize_t got;
        {
            nb::gil_scoped_release release;
            char *buf = PyBytes_AS_STRING(out);
            got = 0;
            while (filled < cap) {
                got = ::read(fd_, buf + filled, (size_t)(cap - filled));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                filled += got;
            }
            if (got < 0) err = errno;
        }
        if (err) {
            Py_DECREF(out);
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        if (filled < cap) break;  // the end of the file
        cap *= 2;                 // the file grew since it was measured
        if (_PyBytes_Resize(&out, cap) < 0) throw nb::python_error();
    }
    if (_PyBytes_Resize(&out, filled) < 0) throw nb::python_error();
    return nb::steal(out);
}

// ---------------------------------------------------------------- upload requests

namespace {

// Seconds a host has to accept an upload and to send each piece of its reply.
constexpr int kUploadTimeoutSec = 60;

}  // namespace

bool less_than(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object missing_folder(nb::handle logger, const char *what, nb::handle folder) {
    nb::object msg = concat({nb::str(what), folder});
    logger.attr("error")(msg);
    return nb::make_tuple(nb::none(), base_terms("OPResult")("error"_a = true, "msg"_a = msg));
}

nb::object post_upload(const UploadRequest &request, const UploadWording &wording) {
    nb::handle logger = request.logger;
    nb::object op_result = base_terms("OPResult")("error"_a = true, "msg"_a = "Upload failed");
    nb::dict headers;
    headers.update(request.headers);
    nb::dict extra;
    if (!request.form.body.is_none()) {
        headers[KIT_NAME("Content-Type")] = request.form.content_type;
        extra[KIT_NAME("data")] = request.form.body;
    }
    extra[KIT_NAME("headers")] = headers;
    extra[KIT_NAME("proxies")] = request.proxies;
    extra[KIT_NAME("verify")] = request.verify;
    extra[KIT_NAME("timeout")] = kUploadTimeoutSec;
    nb::object attempt = nb::int_(0);
    while (less_than(attempt, request.core_def.attr(wording.retry_count))) {
        attempt = attempt + nb::int_(1);
        logger.attr("debug")(concat_str({nb::str(wording.attempt), attempt}));
        // Every attempt sends the whole body again.
        if (!request.form.body.is_none()) request.form.body.attr("seek")(0);
        nb::object response = request.requests.attr("post")(request.url, **extra);
        if (!failed_status(response)) return nb::none();
        bool not_found = equals(status_code(response), nb::int_(404));
        nb::object code = nb::str(status_code(response));
        nb::object msg = nb::str(wording.failed);
        nb::object details = concat({nb::str(wording.status), code, nb::str(wording.response), body_text(response)});
        if (!not_found) {
            logger.attr("error")(concat({KIT_NAME(" msg: "), msg, nb::str(wording.details), details}));
            return base_terms("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = details);
        }
        op_result = base_terms("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = details);
        nb::object wait = request.core_def.attr(wording.retry_wait);
        logger.attr("debug")(concat_str({nb::str(wording.retry_line), code, KIT_NAME(". Sleeping "), wait,
                                         KIT_NAME(" secs before retry")}));
        request.time.attr("sleep")(wait);
    }
    return op_result;
}

nb::object upload_failure(nb::handle logger, nb::handle msg) {
    nb::object exc = exception_in_flight();
    if (!is_instance(exc, PyExc_Exception) && !is_instance(exc, PyExc_KeyboardInterrupt)) throw;
    log_with_trace(logger, "error", msg, exc);
    HandledException handled(exc);
    return nb::make_tuple(nb::none(),
                          base_terms("OPResult")("error"_a = true, "msg"_a = msg, "exc_info"_a = true));
}

}  // namespace kit
