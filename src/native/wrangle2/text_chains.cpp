// Chains of TEXT members over one column (TRIM, UPPER, LOWER and PROPER, as a
// formula nests them), in one pass over its texts instead of one per member:
// ASCII texts mapped a word at a time, other texts by code points with the
// case mappings the text methods give, and the texts Arrow stores written
// straight into a new Arrow array.
#include "native/wrangle2/text.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvt::wrangle2::texts {

namespace {

// ---------------------------------------------------------------- chains of text members

// White space as the text method strip() sees it, for ASCII characters.
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// One text through the text methods of the chain in turn.
PyObject *chain_methods(PyObject *x, const std::vector<TextStep> &steps) {
    PyObject *r = Py_NewRef(x);
    for (TextStep step : steps) {
        nb::handle method = step == TextStep::strip   ? STR_METHOD("strip")
                            : step == TextStep::upper ? STR_METHOD("upper")
                            : step == TextStep::lower ? STR_METHOD("lower")
                                                      : STR_METHOD("capitalize");
        PyObject *next = PyObject_Vectorcall(method.ptr(), &r, 1, nullptr);
        Py_DECREF(r);
        if (!next) return nullptr;
        r = next;
    }
    return r;
}

// A chain as it acts on an ASCII text. A case change neither makes nor
// removes white space there and the last case change alone decides each
// letter's case, so the chain is: the window its strips leave, and the last
// case change over it, whose first letter is the first of the window the
// strips before it left.
struct AsciiChain {
    bool strip_before_case = false, strip = false;
    int last_case = -1;  // a TextStep, or -1 for none

    explicit AsciiChain(const std::vector<TextStep> &steps) {
        for (TextStep step : steps)
            if (step == TextStep::strip)
                strip = true;
            else
                last_case = (int)step, strip_before_case = strip;
    }

    // The text's window [*b, *e) and the first letter *first of its case change.
    void window(const char *s, size_t len, size_t *b, size_t *e, size_t *first) const {
        size_t lo = 0, hi = len;
        auto trim = [&] {
            while (lo < hi && ascii_space((unsigned char)s[lo])) ++lo;
            while (hi > lo && ascii_space((unsigned char)s[hi - 1])) --hi;
        };
        if (strip_before_case) trim();
        *first = lo;
        if (strip) trim();
        *b = lo;
        *e = hi;
    }

    // The window of `s` mapped into `o`.
    void map(const char *s, size_t b, size_t e, size_t first, char *o) const {
        const size_t n = e - b;
        s += b;
        switch (last_case) {
            case (int)TextStep::upper:
                swar_case(s, o, n, 'a');
                break;
            case (int)TextStep::lower:
                swar_case(s, o, n, 'A');
                break;
            case (int)TextStep::capitalize:
                swar_case(s, o, n, 'A');
                if (first == b && n) o[0] = ascii_upper(s[0]);
                break;
            default:
                std::memcpy(o, s, n);
        }
    }

    // n ASCII bytes with the letters from `from` to `from` + 25 switched to
    // the other case, eight at a time: a byte's top bit tells whether adding
    // an offset carried it past the range's ends (no byte reaches 0x80 alone).
    static void swar_case(const char *s, char *o, size_t n, char from) {
        const uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
        const uint64_t at_least = ones * (uint64_t)(0x80 - from), beyond = ones * (uint64_t)(0x80 - (from + 26));
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            uint64_t in_range = (w + at_least) & ~(w + beyond) & tops;
            w ^= in_range >> 2;
            std::memcpy(o + i, &w, 8);
        }
        for (; i < n; ++i) {
            char c = s[i];
            o[i] = c >= from && c < from + 26 ? (char)(c ^ 0x20) : c;
        }
    }
};

// One text through the chain; an ASCII text is made in one pass into one new text.
PyObject *chain_one(PyObject *x, const std::vector<TextStep> &steps, const AsciiChain &ascii) {
    if (!PyUnicode_IS_ASCII(x)) return chain_methods(x, steps);
    const char *s = (const char *)PyUnicode_DATA(x);
    size_t b, e, first;
    ascii.window(s, (size_t)PyUnicode_GET_LENGTH(x), &b, &e, &first);
    PyObject *r = PyUnicode_New((Py_ssize_t)(e - b), 127);
    if (r) ascii.map(s, b, e, first, (char *)PyUnicode_DATA(r));
    return r;
}

// The case mapping of one code point beyond ASCII under a case step (the
// capitalize table holds the first letter's mapping), as the text methods
// give it; learnt from those methods on first use, the GIL guarding the tables.
const std::u32string &case_of(TextStep step, char32_t c) {
    static std::unordered_map<char32_t, std::u32string> tables[4];
    auto &table = tables[(int)step];
    auto found = table.find(c);
    if (found != table.end()) return found->second;
    nb::object ch = nb::steal(PyUnicode_FromOrdinal((int)c));
    if (!ch.is_valid()) throw nb::python_error();
    std::vector<TextStep> one{step};
    nb::object r = nb::steal(chain_methods(ch.ptr(), one));
    if (!r.is_valid()) throw nb::python_error();
    std::u32string mapped;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(r.ptr()); ++i)
        mapped.push_back((char32_t)PyUnicode_READ_CHAR(r.ptr(), i));
    return table.emplace(c, std::move(mapped)).first->second;
}

// Code points of valid UTF-8; false for anything else.
bool utf8_decode(const char *s, size_t len, std::u32string &out) {
    out.clear();
    const auto *u = (const unsigned char *)s;
    for (size_t i = 0; i < len;) {
        unsigned char b = u[i];
        size_t extra = b < 0x80                ? 0
                       : b >= 0xc2 && b < 0xe0 ? 1
                       : b >= 0xe0 && b < 0xf0 ? 2
                       : b >= 0xf0 && b < 0xf5 ? 3
                                               : 9;
        if (extra == 9 || i + extra >= len) return false;
        char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1f : extra == 2 ? b & 0x0f : b & 0x07;
        for (size_t k = 1; k <= extra; ++k) {
            if ((u[i + k] & 0xc0) != 0x80) return false;
            c = (c << 6) | (u[i + k] & 0x3f);
        }
        if ((extra == 2 && (c < 0x800 || (c >= 0xd800 && c < 0xe000))) || (extra == 3 && (c < 0x10000 || c > 0x10ffff)))
            return false;
        out.push_back(c);
        i += extra + 1;
    }
    return true;
}

void utf8_append(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back((char)c);
    } else if (c < 0x800) {
        out.push_back((char)(0xc0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back((char)(0xe0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else {
        out.push_back((char)(0xf0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3f)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    }
}

// A UTF-8 text beyond ASCII through the chain by code points, appended to
// `out`; false (nothing appended) when it is not valid UTF-8 or holds a
// capital sigma under a lower-casing step (its lower case depends on the
// letters around it), which the text methods then take.
bool utf8_chain(const char *s, size_t len, const std::vector<TextStep> &steps, std::string &out, std::u32string &text,
                std::u32string &next) {
    if (!utf8_decode(s, len, text)) return false;
    size_t b = 0, e = text.size();
    for (TextStep step : steps) {
        if (step == TextStep::strip) {
            while (b < e && Py_UNICODE_ISSPACE(text[b])) ++b;
            while (e > b && Py_UNICODE_ISSPACE(text[e - 1])) --e;
            continue;
        }
        next.clear();
        for (size_t i = b; i < e; ++i) {
            char32_t c = text[i];
            TextStep as = step == TextStep::capitalize && i != b ? TextStep::lower : step;
            if (c < 0x80) {
                next.push_back(as == TextStep::lower ? (char32_t)ascii_lower((char)c) : (char32_t)ascii_upper((char)c));
                continue;
            }
            if (c == 0x3a3 && step != TextStep::upper) return false;
            next += case_of(as, c);
        }
        text.swap(next);
        b = 0;
        e = text.size();
    }
    for (size_t i = b; i < e; ++i) utf8_append(out, text[i]);
    return true;
}

}  // namespace

nb::object arrow_text_chain(nb::handle col, const std::vector<TextStep> &steps) {
    std::vector<kit::ArrowTexts> chunks;
    if (!kit::arrow_chunks(col, &chunks)) return nb::object();
    size_t n = 0, bytes = 0;
    bool nullable = false;
    for (const kit::ArrowTexts &c : chunks) {
        n += c.length;
        bytes += c.bytes();
        nullable |= c.validity != nullptr;
    }
    AsciiChain ascii(steps);
    // ASCII texts never grow: the data is sized for them and grows only for others
    kit::ArrowTextsBuilder out(n, bytes, nullable);
    int64_t *offsets = out.offsets();
    size_t row = 0, at = 0;
    std::string other;
    std::u32string text, next;  // work space of texts beyond ASCII
    for (const kit::ArrowTexts &c : chunks) {
        bool chunk_ascii = kit::all_ascii(c.data + (c.length ? c.at(0) : 0), c.bytes());
        for (size_t i = 0; i < c.length; ++i, ++row) {
            if (!c.valid(i)) {
                out.set_missing(row);
                offsets[row + 1] = (int64_t)at;
                continue;
            }
            const char *s = c.text(i);
            size_t len = c.size(i);
            if (chunk_ascii || kit::all_ascii(s, len)) {
                size_t b, e, first;
                ascii.window(s, len, &b, &e, &first);
                out.reserve(at + e - b);
                ascii.map(s, b, e, first, out.data() + at);
                at += e - b;
            } else {
                other.clear();
                if (!utf8_chain(s, len, steps, other, text, next)) {
                    nb::object t = nb::steal(PyUnicode_DecodeUTF8(s, (Py_ssize_t)len, "strict"));
                    if (!t.is_valid()) throw nb::python_error();
                    nb::object r = nb::steal(chain_methods(t.ptr(), steps));
                    if (!r.is_valid()) throw nb::python_error();
                    Py_ssize_t size;
                    const char *u = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
                    if (!u) throw nb::python_error();
                    other.assign(u, (size_t)size);
                }
                out.reserve(at + other.size());
                std::memcpy(out.data() + at, other.data(), other.size());
                at += other.size();
            }
            offsets[row + 1] = (int64_t)at;
        }
    }
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    return wrap(col, out.finish(at, dtype), dtype);
}

}  // namespace kvt::wrangle2::texts

namespace kvt::wrangle2 {

using namespace texts;

// The chain over a column of general objects that holds only texts and
// missing values, or over one of a pandas text dtype, as the members one
// after the other give it; an invalid object for any other column.
nb::object text_chain(nb::handle col, const std::vector<TextStep> &steps) {
    Accessor acc;
    try {
        acc = accessor_of(col);
    } catch (nb::python_error &e) {  // no text accessor: the members refuse it in their own words
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    if (acc.source == Source::texts) {
        nb::object r = arrow_text_chain(col, steps);
        if (r.is_valid()) return r;
    }
    AsciiChain ascii(steps);
    return map_to_text(acc, [&](PyObject *x) { return chain_one(x, steps, ascii); });
}

}  // namespace kvt::wrangle2
