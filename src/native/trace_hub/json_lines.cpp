// JSON log lines: the three module flags and JsonFormatter.
#include "native/trace_hub/trace_hub.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace kvt::trace_hub {

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string &out, Py_UCS4 c) {
    char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    // The buffer has no terminating zero, so its length has to be given.
    out.append(buf, 6);
}

// A string as json.dumps writes it with its defaults (ensure_ascii).
void append_json_string(std::string &out, PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a string may exist without its final buffer; the kind, data and read
    // macros below hold only once it has been made ready.
    if (PyUnicode_READY(s) != 0) throw nb::python_error();
#endif
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Each `continue` goes on to the loop's next character; only characters without a short
        // escape reach the range test below.
        switch (c) {
            case '"':
                out.append("\\\"");
                continue;
            case '\\':
                out.append("\\\\");
                continue;
            case '\n':
                out.append("\\n");
                continue;
            case '\r':
                out.append("\\r");
                continue;
            case '\t':
                out.append("\\t");
                continue;
            case '\b':
                out.append("\\b");
                continue;
            case '\f':
                out.append("\\f");
                continue;
            default:
                break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
            // Control characters, 0x7F and the rest up to 0xFFFF land here. A lone surrogate does
            // too and keeps its own escape, so it cannot make the line fail to encode.
            append_u_escape(out, c);
        }
    }
    out.push_back('"');
}

// Texts and the three constants are written directly; other values, such as a number used as
// request id, go through json.dumps, whose error for a value it cannot serialise reaches the
// caller.
void append_json_value(std::string &out, nb::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        append_json_string(out, v.ptr());
    } else if (v.ptr() == Py_True) {
        out.append("true");
    } else if (v.ptr() == Py_False) {
        out.append("false");
    } else if (v.is_none()) {
        out.append("null");
    } else {
        nb::object text = kit::import("json").attr("dumps")(v);
        Py_ssize_t len = 0;
        // The bytes belong to `text`, which must stay alive until they are appended.
        const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
        if (!p) throw nb::python_error();
        out.append(p, static_cast<size_t>(len));
    }
}

// The present moment in UTC as "%Y-%m-%dT%H:%M:%S.%fZ".
nb::str utc_now_text() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long micros = static_cast<long>(us % 1000000);
    // Division truncates towards zero, so a clock before 1970 leaves a negative remainder: -1
    // microsecond gives 0 seconds and -1, turned here into second -1 and 999999 microseconds.
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    std::tm tm{};
    // gmtime_r fills the caller's struct, so threads that log at the same time do not share a
    // result buffer.
    gmtime_r(&secs, &tm);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return nb::str(buf, static_cast<size_t>(n));
}

// Reads the flag from the module on each call, so a changed attribute counts from the next record
// on; a missing one raises.
bool module_flag(nb::handle name) {
    PyObject *v = PyObject_GetAttr(module().ptr(), name.ptr());
    if (!v) throw nb::python_error();
    return kit::truthy(nb::steal(v));
}

using Members = std::vector<std::pair<nb::handle, nb::object>>;

// A value that is None or empty adds no member. The username is added before the request id is
// read, so it stays in the line when the second lookup fails.
void add_request_context(Members &members) {
    nb::object ctx = module_attr("RequestContext");
    nb::object username = nb::getattr(ctx, KIT_NAME("current_username")).attr("get")();
    if (kit::truthy(username)) members.emplace_back(KIT_NAME("username"), username);
    nb::object request_id = nb::getattr(ctx, KIT_NAME("request_id")).attr("get")();
    if (kit::truthy(request_id)) members.emplace_back(KIT_NAME("request_id"), request_id);
}

void add_tracing(Members &members) {
    nb::object trace = kit::import("opentelemetry.trace");
    nb::object span_context = trace.attr("get_current_span")().attr("get_span_context")();
    // Outside a valid span there are no ids worth writing, so nothing is added.
    if (span_context.is_none() || !kit::truthy(span_context.attr("is_valid"))) return;
    // The ids are integers, written as zero-padded lowercase hex of 32 and 16 digits: a span id of
    // 255 becomes 00000000000000ff. Both are formatted before either is added, so a failure here
    // leaves neither in the line.
    nb::object trace_id = nb::steal(PyObject_Format(span_context.attr("trace_id").ptr(), nb::str("032x").ptr()));
    if (!trace_id.is_valid()) throw nb::python_error();
    nb::object span_id = nb::steal(PyObject_Format(span_context.attr("span_id").ptr(), nb::str("016x").ptr()));
    if (!span_id.is_valid()) throw nb::python_error();
    members.emplace_back(KIT_NAME("trace_id"), trace_id);
    members.emplace_back(KIT_NAME("span_id"), span_id);
    // With sampling off the member is left out altogether, not written as false. With it on, the
    // SAMPLED bit of the span's flags decides.
    if (module_flag(KIT_NAME("tracing_sampling_enabled"))) {
        nb::object flags = span_context.attr("trace_flags");
        nb::object sampled = trace.attr("TraceFlags").attr("SAMPLED");
        nb::object bits = nb::steal(PyNumber_And(flags.ptr(), sampled.ptr()));
        if (!bits.is_valid()) throw nb::python_error();
        members.emplace_back(KIT_NAME("trace_sampled"), nb::bool_(kit::truthy(bits)));
    }
}

// Runs one optional step; an ordinary error is reported on standard output and
// formatting goes on with what the step added before it failed.
template <typename Step>
void guarded(Members &members, const char *error_prefix, Step step) {
    try {
        step(members);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object text = nb::str(e.value());
        print_line(nb::str(error_prefix) + text);
    }
}

// The four leading members are gathered outside `guarded`, so an error there, for example from
// arguments that do not fit the message, goes to the caller. The order of `members` is the order
// in the line.
nb::object json_format(nb::handle self, nb::handle record) {
    Members members;
    // Nine is the most a record can have: four fixed, two from the request, three from tracing.
    members.reserve(9);
    members.emplace_back(KIT_NAME("time"), utc_now_text());
    members.emplace_back(KIT_NAME("level"), nb::getattr(record, KIT_NAME("levelname")));
    members.emplace_back(KIT_NAME("name"), nb::getattr(record, KIT_NAME("name")));
    nb::object message = record.attr("getMessage")();
    nb::object exc_info = nb::getattr(record, KIT_NAME("exc_info"));
    if (kit::truthy(exc_info)) {
        // Called through `self`, so a subclass's own formatException is used. The line breaks of
        // the traceback are escaped later, which keeps the record on one line.
        nb::object exc_text = self.attr("formatException")(exc_info);
        message = message + nb::str("\n") + exc_text;
    }
    members.emplace_back(KIT_NAME("message"), message);

    if (module_flag(KIT_NAME("running_on_apphost_or_modelhost"))) {
        guarded(members, "ERROR: Could not add username, request id to logs. ", add_request_context);
        // Tracing is looked at only inside the host check: with the host flag off, the tracing
        // flag has no effect.
        if (module_flag(KIT_NAME("tracing_enabled")))
            guarded(members, "ERROR: Could not add tracing info to logs. ", add_tracing);
    }

    std::string out;
    out.reserve(160);
    out.push_back('{');
    bool first = true;
    for (auto &[key, value] : members) {
        // The separators ", " and ": " are json.dumps's defaults.
        if (!first) out.append(", ");
        first = false;
        append_json_string(out, key.ptr());
        out.append(": ");
        append_json_value(out, value);
    }
    out.push_back('}');
    // Strict ASCII decoding suffices, since the string writer escapes everything else and
    // json.dumps does so by default.
    return nb::steal(PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr));
}

}  // namespace

// Works the flags out once from the environment; variables changed later do not alter them.
void define_json_flags(nb::module_ &m) {
    bool app_or_model_host = env_has("KVT_APP_ID") || env_has("KVT_MODEL_DEPLOYMENT_KEY");
    bool tracing = env_has("OTEL_SERVICE_NAME");
    bool sampling = false;
    if (tracing) {
        nb::object arg = kit::import("os").attr("environ").attr("get")("OTEL_TRACES_SAMPLER_ARG", "1.0");
        try {
            nb::object ratio = nb::steal(PyNumber_Float(arg.ptr()));
            if (!ratio.is_valid()) throw nb::python_error();
            // Only a ratio below 1.0 turns sampling on: "0.25" does, while the default "1.0" does
            // not, so trace_sampled is then absent.
            sampling = PyFloat_AsDouble(ratio.ptr()) < 1.0;
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            // A ratio that is no number must not stop the process from logging.
            nb::object text = nb::str(e.value());
            print_line(nb::str("ERROR: Could not read OTEL_TRACES_SAMPLER_ARG, trace_sampled is left out: ") + text,
                       true);
        }
    }
    m.attr("running_on_apphost_or_modelhost") = nb::bool_(app_or_model_host);
    m.attr("tracing_enabled") = nb::bool_(tracing);
    m.attr("tracing_sampling_enabled") = nb::bool_(sampling);
}

void define_json_formatter(nb::module_ &m) {
    // Deriving from logging.Formatter supplies the constructor and the formatException that
    // `format` relies on.
    kit::ClassBuilder c(m, "JsonFormatter", {kit::import("logging").attr("Formatter")});
    c.doc("Formats log records as JSON lines with user, request and trace context.");
    c.def("format", &json_format, "self"_a, "record"_a.none());
    c.types("format", {{"record", "logging.LogRecord"}, {"return", "str"}});
    c.doc("format",
          "Returns the log record as one JSON line: time, level, logger name and message (with the\n"
          "exception's traceback), plus the user, request and trace context when known.");
    c.finish();
}

}  // namespace kvt::trace_hub
