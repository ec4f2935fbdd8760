// The JSON writer of the JSON export: the layout pandas' to_json(date_format=
// "epoch") writes (orient "columns", ASCII with escapes, dates as
// milliseconds), produced straight from the column buffers for the kinds a
// worksheet's frame mostly holds: numpy integers, floats and truth values,
// naive dates of any unit, texts held as objects or in Arrow, and objects
// that are texts, numbers, truth values or Decimals, on a range or integer
// index without repeats. Floats are written with the shortest digits that
// read back as them (pandas keeps ten places, which turns 1.5e-12 into 0.0),
// Decimals as the texts of their own digits. A column of any other kind is
// pandas' text of that column alone; labels that are no texts, or another
// index, leave the whole frame to pandas: write_json answers false and
// writes nothing.
//
// Threading: the columns are read and checked under the GIL (object texts as
// pointers to their characters, the objects held by the writer's own lists);
// the text is then made with the GIL released, blocks of rows on worker
// threads, and written in order as it is made, so the whole text is never
// held.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/columns.h"
#include "kit/values.h"
#include "native/foliodesk/foliodesk.h"
#include "native/foliodesk/text_blocks.h"

namespace kvt::foliodesk {

namespace {

constexpr size_t kBlockRows = 65536;    // rows one worker makes at a time
constexpr size_t kBlocksPerThread = 3;  // blocks made ahead of the file, per worker
constexpr int64_t kNaT = INT64_MIN;
// room for a row's key (',"', an int64's digits or the 24 bytes a counted
// key copies, '":') and for a value other than a text
constexpr size_t kKeyRoom = 32, kValueRoom = 32;

enum class Kind { integer, float_, bool_, date, object_text, arrow_text, pandas_text };

// An object text's characters in place: code units of 1, 2 or 4 bytes (as
// the str keeps them); no data for a blank. A cell that is no text is its
// JSON text made beforehand (width kMade, `data` its start in the column's
// `made` text, counted from 1).
constexpr uint8_t kMade = 0xff;
struct TextRef {
    const void *data = nullptr;
    uint32_t length = 0;
    uint8_t width = 0;
};

struct Column {
    Kind kind = Kind::integer;
    std::string key;    // the label, as its JSON text (quoted, escaped)
    nb::object holder;  // keeps the values alive
    const char *data = nullptr;
    size_t itemsize = 0;
    bool is_signed = true;
    int64_t per_ms = 1, ms_per_unit = 1;  // dates: floor(value / per_ms) * ms_per_unit gives ms
    std::vector<TextRef> texts;           // object texts
    std::string made;                     // object cells that are no texts, as JSON; a column pandas wrote
    std::vector<kit::ArrowTexts> chunks;  // Arrow texts, and the row each chunk starts at
    std::vector<size_t> chunk_start;
};

// The escapes of pandas' encoder for the ASCII characters: quotes, backslash
// and '/' by a backslash, control characters by their short form or \u00XX;
// empty for a character written as it is.
struct Escapes {
    char text[128][7] = {};
    uint8_t size[128] = {};
    Escapes() {
        static const char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            std::snprintf(text[c], sizeof text[c], "\\u00%c%c", hex[c >> 4], hex[c & 15]);
            size[c] = 6;
        }
        auto set = [&](char c, const char *e) {
            std::strcpy(text[(int)c], e);
            size[(int)c] = (uint8_t)std::strlen(e);
        };
        const char *shorts[][2] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"/", "\\/"},  {"\b", "\\b"},
                                   {"\f", "\\f"}, {"\n", "\\n"},   {"\r", "\\r"}, {"\t", "\\t"}};
        for (auto &s : shorts) set(s[0][0], s[1]);
    }
};

const Escapes &escapes() {
    static const Escapes table;
    return table;
}

char *put_u(char *p, unsigned v) {
    static const char hex[] = "0123456789abcdef";
    p[0] = '\\', p[1] = 'u', p[2] = hex[(v >> 12) & 15], p[3] = hex[(v >> 8) & 15], p[4] = hex[(v >> 4) & 15],
    p[5] = hex[v & 15];
    return p + 6;
}

// A code point past ASCII: \u escapes, UTF-16 pairs past the first plane.
char *put_code_point(char *p, uint32_t cp) {
    if (cp < 0x10000) return put_u(p, cp);
    cp -= 0x10000;
    p = put_u(p, 0xd800 + (cp >> 10));
    return put_u(p, 0xdc00 + (cp & 0x3ff));
}

inline char *put_ascii(char *p, unsigned char c, const Escapes &e) {
    if (!e.size[c]) {
        *p++ = (char)c;
        return p;
    }
    std::memcpy(p, e.text[c], 6);  // (the table's texts have room for six)
    return p + e.size[c];
}

// The most a text of n code units (or UTF-8 bytes) takes quoted: six bytes a
// unit, twelve for a 4-byte one (a UTF-16 pair).
size_t text_room(size_t n, size_t width) { return (width == 4 ? 12 : 6) * n + 2; }

// A text of UTF-8 as pandas' encoder writes it (quoted, escaped, ASCII only).
char *put_utf8(char *p, const char *s, size_t n) {
    const Escapes &e = escapes();
    const unsigned char *q = (const unsigned char *)s, *end = q + n;
    *p++ = '"';
    while (q < end) {
        unsigned char c = *q;
        if (c < 0x80) {
            p = put_ascii(p, c, e);
            ++q;
            continue;
        }
        uint32_t cp;
        int more;
        if (c >= 0xf0) cp = c & 0x07, more = 3;
        else if (c >= 0xe0) cp = c & 0x0f, more = 2;
        else cp = c & 0x1f, more = 1;
        for (int k = 1; k <= more && q + k < end; ++k) cp = (cp << 6) | (q[k] & 0x3f);
        q += more + 1;
        p = put_code_point(p, cp);
    }
    *p++ = '"';
    return p;
}

// A text of code units as a str keeps them, written likewise.
template <typename Unit>
char *put_units(char *p, const Unit *s, size_t n) {
    const Escapes &e = escapes();
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        p = c < 0x80 ? put_ascii(p, (unsigned char)c, e) : put_code_point(p, c);
    }
    *p++ = '"';
    return p;
}

char *put_object_text(char *p, const TextRef &t, const std::string &made) {
    switch (t.width) {
        case kMade:
            std::memcpy(p, made.data() + ((uintptr_t)t.data - 1), t.length);
            return p + t.length;
        case 1: return put_units(p, (const uint8_t *)t.data, t.length);
        case 2: return put_units(p, (const uint16_t *)t.data, t.length);
        default: return put_units(p, (const uint32_t *)t.data, t.length);
    }
}

char *put_text(char *p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// "00" to "99", the digits written two at a time.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 0 and then 10, 100, ... 10**19: where the digits of a number grow.
constexpr auto kPowers = [] {
    std::array<uint64_t, 20> p{};
    uint64_t x = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = x *= 10;
    return p;
}();

char *put_digits(char *p, uint64_t v) {
    int guess = (64 - __builtin_clzll(v | 1)) * 1233 >> 12;  // about log10, from the bits
    int digits = guess - (v < kPowers[guess]) + 1;
    char *end = p + digits, *q = end;
    for (; v >= 100; v /= 100) q -= 2, std::memcpy(q, kPairs + 2 * (v % 100), 2);
    if (v >= 10) std::memcpy(q - 2, kPairs + 2 * v, 2);
    else q[-1] = (char)('0' + v);
    return end;
}

template <typename T>
char *put_int(char *p, T v) {
    if constexpr (std::is_signed_v<T>) {
        if (v < 0) {
            *p++ = '-';
            return put_digits(p, 0 - (uint64_t)(int64_t)v);
        }
    }
    return put_digits(p, (uint64_t)v);
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::string_view utf8_of(nb::handle text);

// The JSON text of a label that is a text or a whole number (keys of the
// index are its integers' digits, or its texts); false for any other label.
bool label_key(nb::handle label, std::string &key) {
    if (PyLong_CheckExact(label.ptr())) {  // pandas writes a whole number's digits
        key = "\"" + std::string(utf8_of(nb::steal(PyObject_Str(label.ptr())))) + "\"";
        return true;
    }
    if (!PyUnicode_Check(label.ptr())) return false;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(label.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    // (pandas writes a label only up to a NUL in it)
    if (std::memchr(s, 0, static_cast<size_t>(n))) return false;
    key.resize(text_room((size_t)n, 1));
    key.resize((size_t)(put_utf8(key.data(), s, (size_t)n) - key.data()));
    return true;
}

// Milliseconds per unit of a date column, as (divisor, multiplier).
bool date_unit(nb::handle dtype, Column &c) {
    std::string text = nb::cast<std::string>(nb::str(dtype));
    if (text == "datetime64[ns]") c.per_ms = 1000000;
    else if (text == "datetime64[us]") c.per_ms = 1000;
    else if (text == "datetime64[ms]") c.per_ms = 1;
    else if (text == "datetime64[s]") c.per_ms = 1, c.ms_per_unit = 1000;
    else return false;
    return true;
}

// A str code point pandas cannot encode: a lone surrogate.
template <typename Unit>
bool has_surrogate(const Unit *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] >= 0xd800 && s[i] <= 0xdfff) return true;
    return false;
}

std::string_view utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = text.is_valid() ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
    if (!s) throw nb::python_error();
    return {s, (size_t)n};
}

// An object cell's JSON text made now: a truth value, a whole number, a
// float (null where it is not finite, as pandas writes it), a Decimal as the
// text of its digits ("Infinity" for an infinite one); false for any other
// object.
bool make_cell(PyObject *v, PyObject *decimal_type, std::string &made, TextRef &t) {
    size_t at = made.size();
    if (PyBool_Check(v)) {
        made += v == Py_True ? "true" : "false";
    } else if (PyLong_CheckExact(v)) {
        made += utf8_of(nb::steal(PyObject_Str(v)));
    } else if (PyFloat_Check(v)) {
        double x = PyFloat_AS_DOUBLE(v);
        char buf[40];
        if (std::isfinite(x)) made.append(buf, (size_t)(put_float(buf, x) - buf));  // its shortest text
        else made += "null";
    } else if (Py_TYPE(v) == (PyTypeObject *)decimal_type) {
        made += '"';
        made += utf8_of(nb::steal(PyObject_Str(v)));  // (a Decimal's text is ASCII without quotes or escapes)
        made += '"';
    } else {
        return false;
    }
    t.width = kMade;
    t.length = (uint32_t)(made.size() - at);
    t.data = (const void *)(uintptr_t)(at + 1);
    return true;
}

// Cells held as objects: texts read in place, blanks (None, NaN), and the
// cells make_cell writes; false for anything else (another object, a str of
// another class, a lone surrogate), which pandas writes.
bool read_object_texts(nb::handle values, Column &c) {
    c.kind = Kind::object_text;
    c.holder = kit::import("numpy").attr("asarray")(values).attr("tolist")();
    Py_ssize_t n = PyList_GET_SIZE(c.holder.ptr());
    c.texts.resize(static_cast<size_t>(n));
    nb::object decimal = kit::import_attr("decimal", "Decimal");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(c.holder.ptr(), i);
        if (PyUnicode_CheckExact(v)) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(v) < 0) throw nb::python_error();  // (a str of the old API)
#endif
            TextRef &t = c.texts[(size_t)i];
            Py_ssize_t length = PyUnicode_GET_LENGTH(v);
            if (length > (Py_ssize_t)UINT32_MAX) return false;
            t.data = PyUnicode_DATA(v);
            t.length = (uint32_t)length;
            t.width = (uint8_t)PyUnicode_KIND(v);
            if ((t.width == 2 && has_surrogate((const uint16_t *)t.data, t.length)) ||
                (t.width == 4 && has_surrogate((const uint32_t *)t.data, t.length)))
                return false;
        } else if (v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
            continue;
        } else if (!make_cell(v, decimal.ptr(), c.made, c.texts[(size_t)i])) {
            return false;
        }
    }
    return true;
}

// The column read for writing from its values (a numpy array or a pandas
// array, as the frame holds them), or false where pandas must write it.
bool read_column(nb::handle values_held, nb::handle label, Column &c) {
    if (!label_key(label, c.key)) return false;
    nb::object np = kit::import("numpy");
    nb::object dtype = values_held.attr("dtype");
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr())) {
        // texts in Arrow (pandas' `str`), blanks as null
        if (!kit::arrow_chunks(values_held, &c.chunks)) return false;
        c.kind = Kind::arrow_text;
        size_t at = 0;
        for (const kit::ArrowTexts &chunk : c.chunks) c.chunk_start.push_back(at), at += chunk.length;
        return true;
    }
    std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    c.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    if (kind == "O") return read_object_texts(values_held, c);
    if (kind == "i" || kind == "u") c.kind = Kind::integer, c.is_signed = kind == "i";
    else if (kind == "f" && (c.itemsize == 8 || c.itemsize == 4)) c.kind = Kind::float_;
    else if (kind == "b") c.kind = Kind::bool_;
    else if (kind == "M" && date_unit(dtype, c)) c.kind = Kind::date;
    else return false;
    nb::object values = np.attr("ascontiguousarray")(values_held);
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

// The index's keys, the digits of its labels; counted when the labels are
// 0, 1, 2, ... from some label on, whose digits are then counted up rather
// than made from each label.
struct Keys {
    const int64_t *labels = nullptr;
    bool counted = false;
    std::vector<std::string> texts;  // an index of texts: each one's JSON text, without its quotes
};

// The key of one row after another, from row `from` on.
class KeyText {
   public:
    KeyText(const Keys &keys, size_t from, size_t to) : keys_(keys) {
        if (keys.counted && from < to) n_ = (size_t)(put_int(digits_, keys.labels[from]) - digits_);
    }
    // The key of row i (room for sizeof digits_ bytes), the next row's made ready.
    char *put(char *p, size_t i) {
        if (!keys_.texts.empty()) {
            std::memcpy(p, keys_.texts[i].data(), keys_.texts[i].size());
            return p + keys_.texts[i].size();
        }
        if (!keys_.counted) return put_int(p, keys_.labels[i]);
        std::memcpy(p, digits_, sizeof digits_);
        p += n_;
        size_t k = n_;
        while (k > 0 && digits_[k - 1] == '9') digits_[--k] = '0';
        if (k > 0) {
            ++digits_[k - 1];
        } else {  // 99 gives 100
            digits_[0] = '1';
            digits_[n_++] = '0';
        }
        return p;
    }

   private:
    const Keys &keys_;
    char digits_[24] = {};
    size_t n_ = 0;
};

// Rows [from, to) of a column, each as its key and its value: room(i) bounds
// what value i takes, put(p, i) writes it.
template <typename Room, typename Put>
void put_rows(Out &out, const Keys &keys, size_t from, size_t to, Room &&room, Put &&put) {
    KeyText key(keys, from, to);
    char *p = out.at(), *end = out.end();
    for (size_t i = from; i < to; ++i) {
        size_t need = kKeyRoom + room(i) + (keys.texts.empty() ? 0 : keys.texts[i].size());
        if ((size_t)(end - p) < need) {
            out.advance(p);
            out.reserve(need);
            p = out.at(), end = out.end();
        }
        if (i) *p++ = ',';
        *p++ = '"';
        p = key.put(p, i);
        *p++ = '"';
        *p++ = ':';
        p = put(p, i);
    }
    out.advance(p);
}

template <typename Put>
void put_fixed_rows(Out &out, const Keys &keys, size_t from, size_t to, Put &&put) {
    put_rows(out, keys, from, to, [](size_t) { return kValueRoom; }, put);
}

// f(values) with the column's integers as their own type, signed or not.
template <typename Signed, typename F>
void with_sign(const Column &c, F &&f) {
    if (c.is_signed) f(reinterpret_cast<const Signed *>(c.data));
    else f(reinterpret_cast<const std::make_unsigned_t<Signed> *>(c.data));
}

template <typename F>
void with_int_type(const Column &c, F &&f) {
    switch (c.itemsize) {
        case 1: with_sign<int8_t>(c, f); break;
        case 2: with_sign<int16_t>(c, f); break;
        case 4: with_sign<int32_t>(c, f); break;
        default: with_sign<int64_t>(c, f);
    }
}

// Dates in units of 1 / PerMs milliseconds (a constant, so that the division
// becomes a multiplication).
template <int64_t PerMs>
void put_dates(Out &out, const Keys &keys, const Column &c, size_t from, size_t to) {
    const int64_t *v = reinterpret_cast<const int64_t *>(c.data);
    const int64_t scale = c.ms_per_unit;
    put_fixed_rows(out, keys, from, to, [&](char *p, size_t i) {
        if (v[i] == kNaT) return put_text(p, "null");
        return put_int(p, (PerMs == 1 ? v[i] : floor_div(v[i], PerMs)) * scale);
    });
}

void put_arrow_texts(Out &out, const Keys &keys, const Column &c, size_t from, size_t to) {
    size_t k = (size_t)(std::upper_bound(c.chunk_start.begin(), c.chunk_start.end(), from) - c.chunk_start.begin()) - 1;
    while (from < to) {
        const kit::ArrowTexts &chunk = c.chunks[k];
        size_t start = c.chunk_start[k], end = std::min(to, start + chunk.length);
        put_rows(
            out, keys, from, end, [&](size_t i) { return text_room(chunk.size(i - start), 1); },
            [&](char *p, size_t i) {
                size_t r = i - start;
                return chunk.valid(r) ? put_utf8(p, chunk.text(r), chunk.size(r)) : put_text(p, "null");
            });
        from = end, ++k;
    }
}

// Rows [from, to) of a column, keys and values, into `out`.
void put_block(Out &out, const Keys &keys, const Column &c, size_t from, size_t to) {
    switch (c.kind) {
        case Kind::integer:
            with_int_type(c, [&](const auto *v) {
                put_fixed_rows(out, keys, from, to, [&](char *p, size_t i) { return put_int(p, v[i]); });
            });
            break;
        case Kind::float_: {
            auto put = [&](const auto *v) {
                put_fixed_rows(out, keys, from, to, [&](char *p, size_t i) {
                    auto x = v[i];  // (a float32 by its own shortest text)
                    return std::isfinite(x) ? put_float(p, x) : put_text(p, "null");
                });
            };
            if (c.itemsize == 4) put(reinterpret_cast<const float *>(c.data));
            else put(reinterpret_cast<const double *>(c.data));
            break;
        }
        case Kind::bool_: {
            const uint8_t *v = reinterpret_cast<const uint8_t *>(c.data);
            put_fixed_rows(out, keys, from, to, [&](char *p, size_t i) { return put_text(p, v[i] ? "true" : "false"); });
            break;
        }
        case Kind::date:
            switch (c.per_ms) {
                case 1: put_dates<1>(out, keys, c, from, to); break;
                case 1000: put_dates<1000>(out, keys, c, from, to); break;
                default: put_dates<1000000>(out, keys, c, from, to);
            }
            break;
        case Kind::object_text:
            put_rows(
                out, keys, from, to, [&](size_t i) { return text_room(c.texts[i].length, c.texts[i].width); },
                [&](char *p, size_t i) {
                    return c.texts[i].data ? put_object_text(p, c.texts[i], c.made) : put_text(p, "null");
                });
            break;
        case Kind::arrow_text: put_arrow_texts(out, keys, c, from, to); break;
        case Kind::pandas_text: break;  // written whole, as the column's first block
    }
}

}  // namespace

bool write_json(FrameColumns &frame_columns, nb::handle path, std::string_view record) {
    nb::handle df = frame_columns.frame();
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return false;
    nb::object index = df.attr("index");
    size_t rows = nb::len(df);
    // the index's keys: the digits of its integers, or its texts, which repeat nowhere
    Keys keys;
    nb::object labels;
    nb::object index_kind = nb::getattr(index.attr("dtype"), "kind", nb::str(""));
    if (kit::is_instance(index, pd.attr("RangeIndex")) ||
        (kit::text_is(index_kind, "i") && kit::truthy(index.attr("is_unique")))) {
        labels = kit::import("numpy").attr("ascontiguousarray")(index.attr("to_numpy")("dtype"_a = "int64"));
        keys.labels = reinterpret_cast<const int64_t *>(nb::cast<uintptr_t>(labels.attr("ctypes").attr("data")));
        keys.counted = rows > 0 && keys.labels[0] >= 0;
        for (size_t i = 1; i < rows && keys.counted; ++i) keys.counted = keys.labels[i] == keys.labels[i - 1] + 1;
    } else {
        if (rows == 0 || !kit::truthy(index.attr("is_unique"))) return false;
        keys.texts.reserve(rows);
        for (nb::handle label : index) {
            std::string key;
            if (!PyUnicode_CheckExact(label.ptr()) || !label_key(label, key)) return false;
            keys.texts.push_back(key.substr(1, key.size() - 2));
        }
    }
    nb::object columns = df.attr("columns");
    if (!kit::truthy(columns.attr("is_unique"))) return false;
    std::vector<Column> cols;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t at = 0;
    for (nb::handle label : columns) {
        Column c;
        Py_ssize_t i = at++;
        if (!read_column(kit::column_values(df, i), label, c)) {
            if (c.key.empty()) return false;  // a label that is no text
            // pandas' text of the column alone: its key and its object of rows
            nb::list one;
            one.append(nb::int_(i));
            std::string text = nb::cast<std::string>(pandas_json(df.attr("iloc")[nb::make_tuple(all_rows, one)]));
            if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
            c = Column();
            c.kind = Kind::pandas_text;
            c.made = text.substr(1, text.size() - 2);
        }
        cols.push_back(std::move(c));
    }
    if (!record.empty() && !cols.empty() && cols[0].kind == Kind::pandas_text) {
        // the record's key is the first column's: pandas' text of its label
        std::string_view first = cols[0].made;
        size_t end = 1;
        while (end < first.size() && first[end] != '"') end += first[end] == '\\' ? 2 : 1;
        cols[0].key = std::string(first.substr(0, end + 1));
    }
    nb::object file = kit::import("builtins").attr("open")(path, "wb", "buffering"_a = 0);
    int error = 0;
    try {
        int fd = nb::cast<int>(file.attr("fileno")());
        nb::gil_scoped_release released;
        // the frame's text: '{', each column as its key and a block of its
        // rows at a time (an empty column in one block), '}'
        size_t per_column = std::max<size_t>(1, (rows + kBlockRows - 1) / kBlockRows);
        size_t threads = rows * cols.size() < kFewValues ? 0 : worker_count();
        std::vector<Out> outs(kBlocksPerThread * std::max<size_t>(1, threads));
        if (!write_all(fd, "{", 1)) error = errno;
        // the kinds record first, under the first column's key, which the
        // column's own object then follows (a reader keeps the last one)
        if (!error && !record.empty() && !cols.empty()) {
            std::string head = cols[0].key + ":" + std::string(record) + ",";
            if (!write_all(fd, head.data(), head.size())) error = errno;
        }
        if (!error)
            error = write_blocks(cols.size() * per_column, threads, outs, fd, [&](size_t b, Out &out) {
                size_t k = b / per_column, part = b % per_column;
                const Column &c = cols[k];
                if (c.kind == Kind::pandas_text) {
                    if (part == 0) {
                        if (k) out.put(',');
                        out.put(c.made);
                    }
                    return;
                }
                if (part == 0) {
                    if (k) out.put(',');
                    out.put(c.key);
                    out.put(":{");
                }
                put_block(out, keys, c, part * kBlockRows, std::min(rows, (part + 1) * kBlockRows));
                if (part + 1 == per_column) out.put('}');
            });
        if (!error && !write_all(fd, "}", 1)) error = errno;
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    return true;
}

}  // namespace kvt::foliodesk
