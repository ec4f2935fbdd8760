// The JSON writer of the JSON export: the bytes pandas' to_json(date_format=
// "epoch") writes (orient "columns", ten decimal places, ASCII with escapes,
// dates as milliseconds), produced straight from the column buffers for the
// kinds a worksheet's frame mostly holds: numpy integers, floats and truth
// values, naive dates of any unit, and texts held as objects, on a range or
// integer index without repeats. Anything else (other kinds, labels that are
// no texts, a frame of another library) is left to pandas: write_json answers
// false and writes nothing.
//
// Threading: the columns are read and checked under the GIL (texts as UTF-8
// views into their objects, which the writer's own lists keep alive); the
// text is then made with the GIL released, blocks of rows on worker threads,
// and written in order as it is made, so the whole text is never held.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

constexpr size_t kFlushBytes = 1 << 20;  // the text written to the file at a time
constexpr size_t kBlockRows = 65536;      // rows one worker makes at a time
constexpr size_t kMaxThreads = 8;
constexpr int64_t kNaT = INT64_MIN;

enum class Kind { int_, uint_, float_, bool_, date, text };

struct Column {
    Kind kind;
    std::string key;  // the label, as its JSON text (quoted, escaped)
    nb::object holder;  // keeps the buffer alive
    const char *data = nullptr;
    size_t itemsize = 0;
    int64_t ns_per_ms_num = 1, ms_per_unit = 1;  // dates: value / num * ms_per_unit gives ms (floor)
    std::vector<std::string_view> texts;          // texts: the values, views into their objects
    std::vector<bool> blank;                      // texts: None or NaN
};

// A text as pandas' encoder writes it: quotes, backslash and '/' escaped,
// control characters and everything past ASCII as \u escapes (UTF-16 pairs
// past the first plane).
void append_text(std::string &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    auto u = [&](unsigned v) {
        out += "\\u";
        out += hex[(v >> 12) & 15];
        out += hex[(v >> 8) & 15];
        out += hex[(v >> 4) & 15];
        out += hex[v & 15];
    };
    out += '"';
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()), *end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c >= 0x80) {
            unsigned cp;
            int n;
            if (c >= 0xf0) cp = c & 0x07, n = 3;
            else if (c >= 0xe0) cp = c & 0x0f, n = 2;
            else cp = c & 0x1f, n = 1;
            for (int k = 1; k <= n && p + k < end; ++k) cp = (cp << 6) | (p[k] & 0x3f);
            p += n + 1;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                u(0xd800 + (cp >> 10));
                u(0xdc00 + (cp & 0x3ff));
            } else {
                u(cp);
            }
            continue;
        }
        ++p;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) u(c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// A double as pandas' encoder writes it with ten decimal places: fixed with
// the places rounded (half to odd, as the encoder does) and trailing zeros
// dropped, ".0" for a whole number; "%.10g" beyond 1e16 and below 1e-15.
// The largest doubles, whose ten digits round past the largest one (a reader
// takes 1.797693135e+308 for infinity), are written as the largest double, as
// the export mends pandas' own text of them.
void append_double(std::string &out, double value) {
    const double thres_max = 1e16 - 1, thres_min = 1e-15, pow10 = 1e10;
    bool neg = value < 0;
    if (neg) value = -value;
    char buf[64];
    if (value > thres_max || (value != 0.0 && std::fabs(value) < thres_min)) {
        double signed_value = neg ? -value : value;
        int n = std::snprintf(buf, sizeof buf, "%.10g", signed_value);
        if (value > 1e308 && std::isinf(std::strtod(buf, nullptr)))
            n = std::snprintf(buf, sizeof buf, "%s1.7976931348623157e+308", neg ? "-" : "");
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    unsigned long long whole = static_cast<unsigned long long>(value);
    double tmp = (value - static_cast<double>(whole)) * pow10;
    unsigned long long frac = static_cast<unsigned long long>(tmp);
    double diff = tmp - static_cast<double>(frac);
    if (diff > 0.5) ++frac;
    else if (diff == 0.5 && (frac == 0 || (frac & 1))) ++frac;
    if (static_cast<double>(frac) >= pow10) frac = 0, ++whole;
    if (neg) out += '-';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, whole);
    out.append(buf, static_cast<size_t>(end - buf));
    out += '.';
    if (frac == 0) {
        out += '0';
        return;
    }
    char digits[10];
    for (int i = 9; i >= 0; --i) digits[i] = static_cast<char>('0' + frac % 10), frac /= 10;
    int last = 9;
    while (digits[last] == '0') --last;
    out.append(digits, static_cast<size_t>(last + 1));
}

template <typename T>
void append_int(std::string &out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(end - buf));
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The JSON text of a label that is a text (keys of the index are its
// integers' digits); false for any other label.
bool label_key(nb::handle label, std::string &key) {
    if (!PyUnicode_Check(label.ptr())) return false;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(label.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    // (pandas writes a label only up to a NUL in it)
    if (std::memchr(s, 0, static_cast<size_t>(n))) return false;
    append_text(key, std::string_view(s, static_cast<size_t>(n)));
    return true;
}

// Milliseconds per unit of a date column, as (divisor, multiplier).
bool date_unit(nb::handle dtype, Column &c) {
    std::string text = nb::cast<std::string>(nb::str(dtype));
    if (text == "datetime64[ns]") c.ns_per_ms_num = 1000000;
    else if (text == "datetime64[us]") c.ns_per_ms_num = 1000;
    else if (text == "datetime64[ms]") c.ns_per_ms_num = 1;
    else if (text == "datetime64[s]") c.ns_per_ms_num = 1, c.ms_per_unit = 1000;
    else return false;
    return true;
}

// The column read for writing, or false where pandas must write it.
bool read_column(nb::handle series, nb::handle label, Column &c) {
    if (!label_key(label, c.key)) return false;
    nb::object np = kit::import("numpy");
    nb::object dtype = series.attr("dtype");
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr())) return false;
    std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    c.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    if (kind == "O") {
        // texts and blanks only (None, NaN); a number or anything else: pandas
        c.kind = Kind::text;
        c.holder = series.attr("to_numpy")().attr("tolist")();
        Py_ssize_t n = PyList_GET_SIZE(c.holder.ptr());
        c.texts.resize(static_cast<size_t>(n));
        c.blank.assign(static_cast<size_t>(n), false);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(c.holder.ptr(), i);
            if (PyUnicode_CheckExact(v)) {
                Py_ssize_t len;
                const char *t = PyUnicode_AsUTF8AndSize(v, &len);
                if (!t) {
                    PyErr_Clear();  // a lone surrogate: pandas says what it makes of it
                    return false;
                }
                c.texts[i] = std::string_view(t, static_cast<size_t>(len));
            } else if (v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
                c.blank[i] = true;
            } else {
                return false;
            }
        }
        return true;
    }
    if (kind == "i") c.kind = Kind::int_;
    else if (kind == "u") c.kind = Kind::uint_;
    else if (kind == "f" && (c.itemsize == 8 || c.itemsize == 4)) c.kind = Kind::float_;
    else if (kind == "b") c.kind = Kind::bool_;
    else if (kind == "M" && date_unit(dtype, c)) c.kind = Kind::date;
    else return false;
    nb::object values = np.attr("ascontiguousarray")(series.attr("to_numpy")());
    if (c.kind == Kind::date) values = values.attr("view")("int64"), c.itemsize = 8;
    c.holder = values;
    c.data = reinterpret_cast<const char *>(nb::cast<uintptr_t>(values.attr("ctypes").attr("data")));
    if (c.kind == Kind::date && c.ms_per_unit > 1) {
        // seconds past what milliseconds count: pandas' own refusal
        const int64_t *v = reinterpret_cast<const int64_t *>(c.data);
        const int64_t limit = INT64_MAX / c.ms_per_unit;
        for (size_t i = 0, n = nb::len(values); i < n; ++i)
            if (v[i] != kNaT && (v[i] > limit || v[i] < -limit)) return false;
    }
    return true;
}

void append_value(std::string &out, const Column &c, size_t i) {
    switch (c.kind) {
        case Kind::int_:
            switch (c.itemsize) {
                case 1: append_int(out, reinterpret_cast<const int8_t *>(c.data)[i]); break;
                case 2: append_int(out, reinterpret_cast<const int16_t *>(c.data)[i]); break;
                case 4: append_int(out, reinterpret_cast<const int32_t *>(c.data)[i]); break;
                default: append_int(out, reinterpret_cast<const int64_t *>(c.data)[i]);
            }
            break;
        case Kind::uint_:
            switch (c.itemsize) {
                case 1: append_int(out, reinterpret_cast<const uint8_t *>(c.data)[i]); break;
                case 2: append_int(out, reinterpret_cast<const uint16_t *>(c.data)[i]); break;
                case 4: append_int(out, reinterpret_cast<const uint32_t *>(c.data)[i]); break;
                default: append_int(out, reinterpret_cast<const uint64_t *>(c.data)[i]);
            }
            break;
        case Kind::float_: {
            double v = c.itemsize == 4 ? static_cast<double>(reinterpret_cast<const float *>(c.data)[i])
                                       : reinterpret_cast<const double *>(c.data)[i];
            if (std::isfinite(v)) append_double(out, v);
            else out += "null";
            break;
        }
        case Kind::bool_: out += reinterpret_cast<const uint8_t *>(c.data)[i] ? "true" : "false"; break;
        case Kind::date: {
            int64_t v = reinterpret_cast<const int64_t *>(c.data)[i];
            if (v == kNaT) out += "null";
            else append_int(out, floor_div(v, c.ns_per_ms_num) * c.ms_per_unit);
            break;
        }
        case Kind::text:
            if (c.blank[i]) out += "null";
            else append_text(out, c.texts[i]);
            break;
    }
}

}  // namespace

bool write_json(nb::handle df, nb::handle path) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return false;
    nb::object index = df.attr("index");
    size_t rows = nb::len(df);
    // the index's keys: the digits of its integers, which repeat nowhere
    nb::object keys;
    if (kit::is_instance(index, pd.attr("RangeIndex"))) {
    } else if (kit::text_is(nb::getattr(index.attr("dtype"), "kind", nb::str("")), "i") &&
               kit::truthy(index.attr("is_unique"))) {
    } else {
        return false;
    }
    nb::object labels = kit::import("numpy").attr("ascontiguousarray")(index.attr("to_numpy")("dtype"_a = "int64"));
    const int64_t *label_at = reinterpret_cast<const int64_t *>(nb::cast<uintptr_t>(labels.attr("ctypes").attr("data")));
    nb::object columns = df.attr("columns");
    if (!kit::truthy(columns.attr("is_unique"))) return false;
    std::vector<Column> cols;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t at = 0;
    for (nb::handle label : columns) {
        Column c;
        if (!read_column(df.attr("iloc")[nb::make_tuple(all_rows, at++)], label, c)) return false;
        cols.push_back(std::move(c));
    }
    std::string file_name = nb::cast<std::string>(nb::str(path));
    int error = 0;
    {
        nb::gil_scoped_release released;
        std::FILE *f = std::fopen(file_name.c_str(), "wb");
        if (!f) {
            error = errno;
        } else {
            std::string out;
            out.reserve(kFlushBytes + 4096);
            auto flush = [&] {
                if (!error && !out.empty() && std::fwrite(out.data(), 1, out.size(), f) != out.size()) error = errno;
                out.clear();
            };
            // every column repeats the index's keys: made once, as ',"label":'
            std::string keys;
            std::vector<size_t> key_at(rows + 1);
            for (size_t i = 0; i < rows; ++i) {
                key_at[i] = keys.size();
                keys += i ? ",\"" : "\"";
                append_int(keys, label_at[i]);
                keys += "\":";
            }
            key_at[rows] = keys.size();
            // a column's rows are made in blocks, a round of them at a time on
            // worker threads, and written in their order
            size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
            std::vector<std::string> blocks(threads);
            auto make = [&](const Column &c, size_t b, size_t from) {
                std::string &text = blocks[b];
                text.clear();
                for (size_t i = from, to = std::min(rows, from + kBlockRows); i < to; ++i) {
                    text.append(keys, key_at[i], key_at[i + 1] - key_at[i]);
                    append_value(text, c, i);
                }
            };
            out += '{';
            for (size_t k = 0; k < cols.size() && !error; ++k) {
                if (k) out += ',';
                out += cols[k].key;
                out += ":{";
                for (size_t from = 0; from < rows && !error; from += threads * kBlockRows) {
                    size_t used = std::min(threads, (rows - from + kBlockRows - 1) / kBlockRows);
                    std::vector<std::thread> workers;
                    for (size_t b = 1; b < used; ++b) workers.emplace_back(make, std::cref(cols[k]), b, from + b * kBlockRows);
                    make(cols[k], 0, from);
                    for (std::thread &w : workers) w.join();
                    for (size_t b = 0; b < used; ++b) {
                        out += blocks[b];
                        if (out.size() >= kFlushBytes) flush();
                    }
                }
                out += '}';
            }
            out += '}';
            flush();
            if (std::fclose(f) != 0 && !error) error = errno;
        }
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    return true;
}

}  // namespace kvt::foliodesk
