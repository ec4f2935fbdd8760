// Decimals of a CSV column that a double cannot hold (123456789012.123456789):
// the parser reads every numeral as the nearest double, so such a column is
// told by its texts where the read's bytes were looked at (a text of more
// than 15 significant digits or a far exponent, see the host's look), else
// by its doubles (one whose shortest text has more digits than a double
// always keeps, 15, or a whole one past 2**53, may stand for a longer text;
// a column whose every long text rounds to a double of a short text,
// 100000000000.000000001, is not told so), and read again from its texts,
// each the Decimal it is written as, where one of them is no double's.
#include "kit/csv_decimals.h"

#include "kit/columns.h"
#include "kit/decimal_objects.h"
#include "kit/values.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

using namespace nb::literals;

namespace {

// The most significant digits a text has that every double near it reads
// back as (DBL_DIG): a double's shortest text of more may be a rounded
// longer one.
constexpr int kHeldDigits = 15;

// The significant digits of a finite double's shortest text.
int shortest_digits(double x) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    if (ec != std::errc()) return 0;
    int digits = 0, zeros = 0;
    bool leading = true;
    for (const char *p = buf; p < end && *p != 'e'; ++p) {
        if (*p < '0' || *p > '9') continue;
        if (*p == '0') {
            if (!leading) ++zeros;  // trailing zeros of a whole number are no digits of its own
            continue;
        }
        leading = false;
        digits += zeros + 1;
        zeros = 0;
    }
    return digits;
}

// Exact powers of ten as doubles (10**22 is the last).
constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a finite double is the nearest double of a decimal of at most 15
// significant digits (its shortest text has no more): scaled to 15 whole
// digits, rounded to a whole number and scaled back, it is itself. Both
// scalings are by an exact power of ten, so the way back is correctly
// rounded, and the rounding to a whole number recovers the decimal's digits
// (the scaled double is within 0.2 of them). Doubles out of the range of
// those powers are told by their shortest text.
bool short_double(double x) {
    double a = std::fabs(x);
    if (a == 0) return true;
    if (!(a >= 1e-7 && a < 1e22)) return shortest_digits(x) <= kHeldDigits;
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    int e2 = (int)(bits >> 52) - 1023;  // a in [2**e2, 2**(e2 + 1)): a is normal here
    // the power of ten of a's first digit, or one below it (78913 / 2**18 is just below log10(2))
    int e10 = (e2 * 78913) >> 18;
    int p = kHeldDigits - 1 - e10;
    double scaled = p >= 0 ? a * kTens[p] : a / kTens[-p];
    if (scaled >= 1e15) {
        --p;
        scaled = p >= 0 ? a * kTens[p] : a / kTens[-p];
    }
    // rounded to the nearest whole number by the addition (below 2**52 a double's units are whole)
    constexpr double kUnits = 4503599627370496.0;  // 2**52
    double digits = (scaled + kUnits) - kUnits;
    return (p >= 0 ? digits / kTens[p] : digits * kTens[-p]) == a;
}

// Whether a double of magnitude `a` is told short by four places alone: of
// magnitude below 10**11, scaled by 10**4 and rounded to a whole number q
// (at most 10**15), q / 10**4 is itself. Then it is the nearest double of that
// decimal of at most 15 significant digits, as short_double would find; a
// double not told so here (more places, or larger) is asked short_double.
// Money, rates and counts are told so without a branch that the data decides
// (short_double's scale is one place off for about half of them), several
// times as fast.
bool short_by_places(double a) {
    if (!(a < 1e11)) return false;
    constexpr double kUnits = 4503599627370496.0;  // 2**52
    double q = (a * 1e4 + kUnits) - kUnits;
    return q / 1e4 == a;
}

// Whether a Decimal is the infinity `x` is, of the same sign.
bool same_infinity(PyObject *d, double x) {
    if (!std::isinf(x)) return false;
    nb::handle v(d);
    return truthy(v.attr("is_infinite")()) && truthy(v.attr("is_signed")()) == std::signbit(x);
}

// Doubles a kernel looks at per thread, at least.
constexpr Py_ssize_t kDoublesPerThread = 1 << 17;

}  // namespace

bool float_may_be_rounded(const char *base, Py_ssize_t n, Py_ssize_t stride) {
    constexpr double kWhole = 9007199254740992.0;  // 2**53: past it a double skips whole numbers
    std::atomic<bool> may{false};
    auto look = [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if ((i & 4095) == 0 && may.load(std::memory_order_relaxed)) return;
            double x;
            std::memcpy(&x, base + (Py_ssize_t)i * stride, sizeof x);
            double a = std::fabs(x);
            if (short_by_places(a)) continue;
            // (a whole double past 2**53 in a column of doubles was written with places or an exponent)
            if (std::isfinite(x) && (a >= kWhole || !short_double(x))) {
                may.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    size_t pieces = std::min(data_threads(), (size_t)std::max<Py_ssize_t>(1, n / kDoublesPerThread));
    {
        nb::gil_scoped_release nogil;
        parallel_ranges((size_t)n, pieces, 1, look);
    }
    return may.load();
}

bool float_may_be_rounded(nb::handle values) {
    nb::object array = nb::hasattr(values, "to_numpy") ? nb::object(values.attr("to_numpy")()) : nb::borrow(values);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    bool may = view.ndim == 1 && view.itemsize == 8 &&
               float_may_be_rounded(static_cast<const char *>(view.buf), view.shape[0],
                                    view.strides ? view.strides[0] : 8);
    PyBuffer_Release(&view);
    return may;
}

nb::object decimals_from_texts(nb::handle texts, nb::handle floats) {
    nb::object decimal = import("decimal").attr("Decimal"), nan = import("numpy").attr("nan");
    nb::object values = import("numpy").attr("ascontiguousarray")(floats, "dtype"_a = "float64");
    ObjectCells cells;
    any_cells(texts.attr("to_numpy")("dtype"_a = "object"), &cells);
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto *x = static_cast<const double *>(view.buf);
    size_t n = (size_t)view.len / sizeof(double);
    PyBuffer_Release(&view);  // `values` keeps the memory
    if (n != cells.n) return {};
    // most columns told are doubles written with 17 digits, each text its double's shortest: told without a Decimal
    bool rounded = false;
    for (size_t i = 0; i < n && !rounded; ++i) {
        PyObject *v = cells.cells[i];
        if (!PyUnicode_Check(v) || std::isnan(x[i])) continue;
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(v, &size);
        if (!text) throw nb::python_error();
        // (a numeral's cost grows with its digits: past the bound the parser's reading stays)
        if (size > kExactDigits) return {};
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x[i]);
        if (ec == std::errc() && end - buf == size && std::memcmp(buf, text, (size_t)size) == 0) continue;
        nb::object d = nb::steal(PyObject_CallOneArg(decimal.ptr(), v));
        if (!d.is_valid()) {
            PyErr_Clear();
            d = decimal(nb::handle(v).attr("strip")());  // (blanks about it; no numeral fails below)
        }
        rounded = !equals(d, decimal(nb::repr(nb::float_(x[i]))));
    }
    if (!rounded) return {};
    PyObject **dst;
    nb::object out = new_objects(n, &dst);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = cells.cells[i];
        if (!PyUnicode_Check(v) || std::isnan(x[i])) {
            if (!std::isnan(x[i])) return {};  // a number the parser read where no text is
            Py_SETREF(dst[i], Py_NewRef(nan.ptr()));
            continue;
        }
        nb::object text = nb::borrow(v);
        Py_ssize_t size = PyUnicode_GET_LENGTH(v);
        if (size > kExactDigits) return {};
        if (size && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(v, 0)) || Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(v, size - 1))))
            text = text.attr("strip")();
        PyObject *d = PyObject_CallOneArg(decimal.ptr(), text.ptr());
        int64_t exponent;
        // an infinity word ("inf", "-Infinity") is the infinity the parser read it as
        if (!d || !(decimal_exponent(d, &exponent) || same_infinity(d, x[i]))) {
            Py_XDECREF(d);
            PyErr_Clear();
            return {};
        }
        Py_SETREF(dst[i], d);
    }
    return import("pandas").attr("Series")(out, "index"_a = texts.attr("index"), "dtype"_a = "object", "copy"_a = false);
}

namespace {

std::string_view trimmed(const char *s, size_t n) {
    size_t b = 0, e = n;
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return {s + b, e - b};
}


// A numeral: a sign, digits with a point among them, an exponent.
bool numeral(std::string_view t, bool *whole) {
    size_t i = 0, digits = 0;
    bool point = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size(); ++i) {
        if (t[i] == '.' && !point) point = true;
        else if (t[i] >= '0' && t[i] <= '9') ++digits;
        else break;
    }
    if (!digits) return false;
    bool exponent = i < t.size() && (t[i] == 'e' || t[i] == 'E');
    if (exponent) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == from) return false;
    }
    *whole = !point && !exponent;
    return i == t.size();
}

// A word the parser reads as an infinity: "inf" or "infinity" in any case, signed or not.
bool infinity_word(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t.size() != 3 && t.size() != 8) return false;
    static constexpr std::string_view kWord = "infinity";
    for (size_t i = 0; i < t.size(); ++i)
        if ((t[i] | 0x20) != kWord[i]) return false;
    return true;
}

// Whether a whole numeral lies past the greatest whole number `most` (or,
// negative, below minus `least`), both written without leading zeros.
bool whole_past(std::string_view t, std::string_view most, std::string_view least) {
    bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
    std::string_view limit = negative ? least : most;
    return t.size() != limit.size() ? t.size() > limit.size() : t > limit;
}

// Whether a whole numeral lies past int64: the parser reads a column that
// holds one beside a decimal as texts, in the range of uint64 too.
bool past_int64(std::string_view t) { return whole_past(t, "9223372036854775807", "9223372036854775808"); }

// The parser's missing-value words ("NA", "null", "", ...).
bool missing_word(std::string_view t) {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> all;
        for (nb::handle w : import("pandas._libs.parsers").attr("STR_NA_VALUES")) all.emplace_back(nb::str(w).c_str());
        return all;
    }();
    return t.empty() || std::find(words.begin(), words.end(), t) != words.end();
}

}  // namespace

bool past_64_bits(std::string_view t) { return whole_past(t, "18446744073709551615", "9223372036854775808"); }

int texts_of_numerals(nb::handle col) {
    bool past = false, fraction = false, words = false;
    // false where the text is neither a numeral nor a missing-value word
    auto read = [&](const char *s, size_t n) {
        std::string_view t = trimmed(s, n);
        if (t.size() > (size_t)kExactDigits) return false;  // past the bound the parser's texts stay
        if (past_int64(t)) return past = true;
        bool whole = false;
        if (numeral(t, &whole) || infinity_word(t)) {
            fraction = fraction || !whole;
            return true;
        }
        if (n == 0) return true;
        return words = missing_word(std::string_view(s, n));
    };
    auto told = [&] { return past && fraction ? (words ? 2 : 1) : 0; };
    std::vector<ArrowTexts> chunks;
    if (arrow_chunks(col, &chunks)) {
        for (const ArrowTexts &c : chunks)
            for (size_t i = 0; i < c.length; ++i)
                if (c.valid(i) && !read(c.text(i), c.size(i))) return 0;
        return told();
    }
    nb::object values = nb::hasattr(col, "array") ? nb::object(col.attr("array")) : nb::borrow(col);
    for (nb::handle v : values) {
        if (PyUnicode_Check(v.ptr())) {
            Py_ssize_t n = 0;
            const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
            if (!s) throw nb::python_error();
            if (!read(s, (size_t)n)) return 0;
        } else if (!truthy(import("pandas").attr("isna")(v))) {
            return 0;
        }
    }
    return told();
}

namespace {

// The doubles of a column of Arrow texts by Arrow's own reading (correctly
// rounded), empty texts blank; an invalid object where one is no numeral
// Arrow reads (blanks about it, a word), or the column holds other texts.
nb::object arrow_doubles(nb::handle texts) {
    std::vector<ArrowTexts> chunks;
    if (!arrow_chunks(texts, &chunks)) return {};
    nb::object pc = import("pyarrow.compute"), pa = import("pyarrow");
    nb::object array = nb::getattr(nb::getattr(texts, KIT_NAME("array")), "_pa_array");
    try {
        nb::object blanked = pc.attr("if_else")(pc.attr("equal")(array, ""), nb::none(), array);
        nb::object doubles = pc.attr("cast")(blanked, pa.attr("float64")());
        return import("pandas").attr("Series")(doubles.attr("to_numpy")("zero_copy_only"_a = false),
                                               "index"_a = texts.attr("index"), "name"_a = texts.attr("name"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

}  // namespace

nb::object numbers_from_texts(nb::handle texts) {
    nb::object floats = arrow_doubles(texts);
    if (!floats.is_valid()) {
        try {
            floats = import("pandas").attr("to_numeric")(texts);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            return {};
        }
    }
    nb::object dtype = nb::getattr(floats, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("str")), "<f8"))
        return {};
    nb::object exact = decimals_from_texts(texts, floats);
    return exact.is_valid() ? exact : floats;
}

}  // namespace kit
