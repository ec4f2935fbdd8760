// Decimal objects read and made in place, and the readers of columns of
// them that the kit's units and the modules share.
//
// This unit is the one place that relies on the C decimal module's object
// layout, which is not part of its interface: the fields of a Decimal
// (MpdValue, DecimalObject), every read of them and every write into a new
// Decimal, and the checks that trust them (in_place_checked for reading,
// checked_maker for making). Where a check fails (another build, the
// pure-Python module) each value is read from its text and made by the
// language's own operators. Other units reach a Decimal's fields only
// through what decimal_parts.h declares (parts_in_place, DecimalMaker,
// money_cells, sign_of); the prefetch hints of their loops (an object's
// address and an offset) are hints only, nothing reads them.
#include "kit/decimal_objects.h"

#include "kit/columns.h"
#include "kit/decimal_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kit {

using namespace nb::literals;

namespace {

// ---------------------------------------------------------------- Decimals read natively
//
// The C decimal module keeps a Decimal's value in a libmpdec number inside
// the object: flags (sign, NaN, infinity), exponent, digit count, the words
// used, and the words themselves (the coefficient in base 10**19 on 64-bit
// builds, least significant first). Reading them in place costs a few loads,
// where the Decimal's text costs an allocation and a conversion. The layout
// is not part of the module's interface, so it is trusted only once a set of
// known Decimals reads back as their own as_tuple() says; anywhere else (an
// other build, the pure-Python module) each value is read from its text.

struct MpdValue {
    uint8_t flags;
    int64_t exp, digits, len, alloc;
    uint64_t *data;
};

struct DecimalObject {
    PyObject_HEAD Py_hash_t hash;
    MpdValue dec;
};

constexpr uint8_t kMpdNegative = 1, kMpdSpecial = 2 | 4 | 8;  // infinity, NaN, signalling NaN
constexpr uint8_t kMpdNan = 4 | 8, kMpdSignalling = 8;
constexpr uint64_t kMpdRadix = 10000000000000000000ULL;

}  // namespace

bool parts_in_place(PyObject *v, DecimalParts *out) {
    const MpdValue &d = ((const DecimalObject *)v)->dec;
    if (d.flags & kMpdSpecial || d.len < 1 || d.len > 2) return false;
    unsigned __int128 c = d.data[0];
    if (d.len == 2) c += (unsigned __int128)d.data[1] * kMpdRadix;
    out->negative = d.flags & kMpdNegative;
    out->coefficient = out->negative ? -(__int128)c : (__int128)c;
    out->exponent = d.exp;
    return true;
}

namespace {

// A Decimal's text: a sign, digits with a point or not, an exponent or not.
bool parts_of_text(const char *s, Py_ssize_t n, DecimalParts *out) {
    Py_ssize_t i = 0;
    out->negative = n > 0 && s[0] == '-';
    if (out->negative) ++i;
    __int128 c = 0;
    int64_t places = 0;
    bool point = false, any = false;
    for (; i < n && s[i] != 'E'; ++i) {
        char ch = s[i];
        if (ch == '.' && !point) {
            point = true;
            continue;
        }
        if (ch < '0' || ch > '9') return false;  // NaN, Infinity
        if (c >= kCoefficientBound / 10) return false;  // a 39th digit
        c = c * 10 + (ch - '0');
        places += point;
        any = true;
    }
    if (!any) return false;
    int64_t e = 0;
    if (i < n) {
        bool minus = ++i < n && s[i] == '-';
        if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
        if (i == n) return false;
        for (; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9' || e > (int64_t)1 << 40) return false;
            e = e * 10 + (s[i] - '0');
        }
        if (minus) e = -e;
    }
    out->coefficient = out->negative ? -c : c;
    out->exponent = e - places;
    return true;
}

bool parts_from_text(PyObject *v, DecimalParts *out) {
    nb::object text = nb::steal(PyObject_Str(v));
    if (!text.is_valid()) throw nb::python_error();
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!chars) throw nb::python_error();
    return parts_of_text(chars, size, out);
}

// Whether Decimals are read in place: the module's objects have the layout
// above, and known values read back as they are.
bool in_place_checked() {
    auto *type = (PyTypeObject *)decimal_type();
    if (type->tp_basicsize < (Py_ssize_t)sizeof(DecimalObject) || type->tp_itemsize != 0) return false;
    nb::object decimal = nb::borrow(decimal_type());
    // one word, two words, three (too long), signs, zeros, far exponents, not finite
    const char *known[] = {"19.99", "-0.000", "0", "-12345678901234567890123456789012345678",
                           "99999999999999999999999999999999999999", "10000000000000000000", "9999999999999999999",
                           "100000000000000000000000000000000000005", "1E+30", "-7E-999999", "0E+12",
                           "NaN", "-sNaN", "Infinity", "-Infinity"};
    for (const char *text : known) {
        nb::object d = decimal(text);
        DecimalParts got, want;
        bool read = parts_in_place(d.ptr(), &got), finite = truthy(d.attr("is_finite")());
        nb::object t = d.attr("as_tuple")();
        nb::object digits = nb::getattr(t, "digits");
        bool fits = finite && nb::len(digits) <= 38;
        if (read != fits) return false;
        if (!read) continue;
        __int128 c = 0;
        for (nb::handle digit : digits) c = c * 10 + nb::cast<int>(digit);
        want.negative = nb::cast<int>(nb::getattr(t, "sign")) == 1;
        want.coefficient = want.negative ? -c : c;
        want.exponent = nb::cast<int64_t>(nb::getattr(t, "exponent"));
        if (got.coefficient != want.coefficient || got.exponent != want.exponent || got.negative != want.negative)
            return false;
    }
    return true;
}

bool g_decimal_texts = false;

bool read_in_place() {
    static int known = -1;
    if (known < 0) known = in_place_checked() ? 1 : 0;
    return known == 1 && !g_decimal_texts;
}

}  // namespace

bool decimals_read_in_place() { return read_in_place(); }

bool decimal_cells(nb::handle col, ObjectCells *cells, bool *nones, bool *subclass) {
    if (!is_series(col) || !object_cells(col, cells)) return false;
    PyTypeObject *decimal = (PyTypeObject *)decimal_type();
    // a column of other values (texts) is told by its first value that is no blank
    for (size_t i = 0; i < cells->n; ++i) {
        PyObject *v = cells->cells[i];
        if (blank_cell(v)) continue;
        if (!PyObject_TypeCheck(v, decimal)) return false;
        break;
    }
    bool any = false, derived = false;
    *nones = false;
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells->n; ++i) {
        if (i + kAhead < cells->n) __builtin_prefetch((const char *)cells->cells[i + kAhead] + 8);  // the type
        PyObject *v = cells->cells[i];
        if (Py_IS_TYPE(v, decimal)) {
            any = true;
        } else if (v == Py_None) {
            *nones = true;
        } else if (PyObject_TypeCheck(v, decimal)) {
            any = derived = true;
        } else if (!PyFloat_CheckExact(v) || !std::isnan(PyFloat_AS_DOUBLE(v))) {
            return false;
        }
    }
    if (subclass) *subclass = derived;
    return any;
}

namespace {

// The Arrow decimals of a column (any width) as parts, blanks flagged; false
// for another column or a value past 38 digits.
bool arrow_decimal_parts(nb::handle col, DecimalColumn *out) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("pandas").attr("ArrowDtype"))) return false;
    nb::object type = dtype.attr("pyarrow_dtype");
    if (!truthy(import("pyarrow").attr("types").attr("is_decimal")(type))) return false;
    size_t width = nb::cast<size_t>(type.attr("bit_width")) / 8;
    int64_t exponent = -nb::cast<int64_t>(type.attr("scale"));
    if (width % 4 || width > 32) return false;
    nb::object chunked = col.attr("array").attr("__arrow_array__")();
    size_t n = nb::len(col);
    out->coefficient.resize(n);
    out->exponent.assign(n, exponent);
    out->flags.assign(n, 0);
    size_t row = 0;
    for (nb::handle chunk : chunked.attr("chunks")) {
        size_t m = nb::len(chunk), offset = nb::cast<size_t>(chunk.attr("offset"));
        nb::object buffers = chunk.attr("buffers")();
        nb::object validity = buffers[0], values = buffers[1];
        if (row + m > n || (m && values.is_none())) return false;
        const auto *data = m ? (const uint8_t *)PyLong_AsVoidPtr(nb::object(values.attr("address")).ptr()) : nullptr;
        const auto *bits =
            validity.is_none() ? nullptr : (const uint8_t *)PyLong_AsVoidPtr(nb::object(validity.attr("address")).ptr());
        if (PyErr_Occurred()) throw nb::python_error();
        if (width == 16 && m) {  // (decimal128: the values as they lie, checked below)
            std::memcpy(out->coefficient.data() + row, data + offset * 16, m * 16);
            for (size_t i = 0; i < m; ++i, ++row) {
                size_t k = offset + i;
                __int128 c = out->coefficient[row];
                if (bits && !((bits[k >> 3] >> (k & 7)) & 1)) {
                    out->coefficient[row] = 0;
                    out->flags[row] = DecimalColumn::kBlank;
                } else if (c >= kCoefficientBound || c <= -kCoefficientBound) {
                    return false;
                } else {
                    out->flags[row] = c < 0 ? DecimalColumn::kNegative : 0;
                }
            }
            continue;
        }
        for (size_t i = 0; i < m; ++i, ++row) {
            size_t k = offset + i;
            if (bits && !((bits[k >> 3] >> (k & 7)) & 1)) {
                out->coefficient[row] = 0;
                out->flags[row] = DecimalColumn::kBlank;
                continue;
            }
            // little-endian two's complement of `width` bytes: the low 16 and
            // the sign's extension above them
            const uint8_t *p = data + k * width;
            __int128 c = 0;
            std::memcpy(&c, p, std::min<size_t>(width, 16));
            if (width < 16) c = (c << (128 - 8 * width)) >> (128 - 8 * width);
            for (size_t b = 16; b < width; ++b)
                if (p[b] != (c < 0 ? 0xff : 0)) return false;
            if (c >= kCoefficientBound || c <= -kCoefficientBound) return false;
            out->coefficient[row] = c;
            out->flags[row] = c < 0 ? DecimalColumn::kNegative : 0;
        }
    }
    return row == n;
}

}  // namespace

bool read_decimals_from_texts(bool on) {
    bool was = read_in_place();
    g_decimal_texts = on;
    return was;
}

bool read_decimal_column(nb::handle col, DecimalColumn *out) {
    if (!is_series(col)) return false;
    ObjectCells cells;
    if (!object_cells(col, &cells)) return arrow_decimal_parts(col, out);
    PyTypeObject *decimal = (PyTypeObject *)decimal_type();
    size_t first = 0;  // a column of other values (texts) is told by its first value that is no blank
    while (first < cells.n && blank_cell(cells.cells[first])) ++first;
    if (first == cells.n || !Py_IS_TYPE(cells.cells[first], decimal)) return false;
    bool in_place = read_in_place(), any = false;
    out->coefficient.assign(cells.n, 0);
    out->exponent.assign(cells.n, 0);
    out->flags.assign(cells.n, 0);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (in_place && i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return false;
            out->flags[i] = DecimalColumn::kBlank;
            continue;
        }
        DecimalParts parts;
        if (!(in_place ? parts_in_place(v, &parts) : parts_from_text(v, &parts))) return false;
        if (parts.exponent < INT32_MIN || parts.exponent > INT32_MAX) return false;
        out->coefficient[i] = parts.coefficient;
        out->exponent[i] = (int32_t)parts.exponent;
        out->flags[i] = parts.negative ? DecimalColumn::kNegative : 0;
        any = true;
    }
    return any;
}

bool decimal_is_nan(PyObject *v) {
    if (read_in_place()) return ((const DecimalObject *)v)->dec.flags & kMpdNan;
    return truthy(nb::handle(v).attr("is_nan")());
}

nb::object object_blanks(nb::handle col) {
    ObjectCells cells;
    if (!read_in_place() || !object_cells(col, &cells)) return {};
    auto *decimal = (PyTypeObject *)decimal_type();
    uint8_t *out;
    nb::object blanks = new_array(cells.n, "bool", (void **)&out);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        if (v == Py_None) {
            out[i] = 1;
        } else if (PyFloat_CheckExact(v)) {
            out[i] = std::isnan(PyFloat_AS_DOUBLE(v));
        } else if (Py_IS_TYPE(v, decimal)) {
            uint8_t flags = ((const DecimalObject *)v)->dec.flags;
            if (flags & kMpdSignalling) return {};
            out[i] = (flags & kMpdNan) != 0;
        } else if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) {
            out[i] = 0;
        } else {
            return {};
        }
    }
    return blanks;
}

nb::object column_blanks(nb::handle col) {
    if (!is_series(col)) return {};
    nb::object blanks = object_blanks(col);
    if (!blanks.is_valid()) return {};
    return import("pandas").attr("Series")(blanks, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

// ---------------------------------------------------------------- Decimals made natively
//
// A result Decimal starts as a copy the module itself makes of a zero
// (copy_abs: its own allocation, flags and storage of a few words inside the
// object), whose value is then written as the reading above reads it: the
// sign, the exponent, the digit count and one or two words. Trusted only once
// known values written so hold the very fields the module gives them itself;
// anywhere else each result comes from the language's own operator.

const unsigned __int128 *powers_of_ten() {
    static const auto *table = [] {
        static unsigned __int128 p[39];
        p[0] = 1;
        for (int k = 1; k < 39; ++k) p[k] = p[k - 1] * 10;
        return p;
    }();
    return table;
}

namespace {

// The digits of a word below 10**19.
int64_t word_digits(uint64_t w) {
    int64_t k = 1;
    for (uint64_t p = 10; k < 19 && w >= p; p *= 10) ++k;
    return k;
}

}  // namespace

PyObject *DecimalMaker::make(bool negative, unsigned __int128 c, int64_t exponent) const {
    PyObject *r = call(copy_abs, &zero, 1, nullptr);
    if (!r) return nullptr;
    MpdValue &d = ((DecimalObject *)r)->dec;
    if (d.alloc < 2 || d.flags & (kMpdNegative | kMpdSpecial)) {  // never a copy of the zero checked
        Py_DECREF(r);
        PyErr_SetString(PyExc_SystemError, "a Decimal made natively has an unknown layout");
        return nullptr;
    }
    d.flags = (uint8_t)(d.flags | (negative ? kMpdNegative : 0));
    d.exp = exponent;
    if (c < kMpdRadix) {  // (most money: no division of 128 bits)
        d.len = 1;
        d.data[0] = (uint64_t)c;
        d.digits = word_digits(d.data[0]);
    } else {
        d.len = 2;
        d.data[1] = (uint64_t)divide_small(c, kMpdRadix, &d.data[0]);
        d.digits = 19 + word_digits(d.data[1]);
    }
    return r;
}

PyObject *DecimalMaker::make(const DecimalParts &p) const {
    __int128 c = p.coefficient;
    return make(p.negative, c < 0 ? -(unsigned __int128)c : (unsigned __int128)c, p.exponent);
}

const DecimalMaker *checked_maker() {
    static int known = -1;
    static DecimalMaker maker;
    if (!read_in_place()) return nullptr;
    if (known < 0) {
        known = 0;
        auto *type = (PyTypeObject *)decimal_type();
        nb::object decimal = nb::borrow(decimal_type());
        nb::object zero = decimal("0"), copy_abs = nb::getattr(decimal, "copy_abs");
        vectorcallfunc call = PyVectorcall_Function(copy_abs.ptr());
        if (!call) return nullptr;
        maker = {zero.ptr(), copy_abs.ptr(), call};
        const char *known_values[] = {"19.99", "-0.000", "0", "0E+12", "-7E-999999", "1E+30", "9999999999999999999",
                                      "10000000000000000000", "-12345678901234567890123456789012345678",
                                      "99999999999999999999999999999999999999", "123.4500", "-5"};
        bool same = true;
        for (const char *text : known_values) {
            nb::object want = decimal(text);
            DecimalParts parts;
            if (!parts_in_place(want.ptr(), &parts)) return nullptr;
            unsigned __int128 c = parts.coefficient < 0 ? -parts.coefficient : parts.coefficient;
            nb::object got = nb::steal(maker.make(parts.negative, c, parts.exponent));
            if (!got.is_valid()) {
                PyErr_Clear();
                return nullptr;
            }
            auto *o = (const char *)got.ptr();
            const MpdValue &g = ((const DecimalObject *)got.ptr())->dec, &w = ((const DecimalObject *)want.ptr())->dec;
            // the words inside the object, past its value's fields
            const char *words = (const char *)g.data;
            same = same && Py_IS_TYPE(got.ptr(), type) && words >= o + sizeof(DecimalObject) &&
                   words + g.alloc * sizeof(uint64_t) <= o + type->tp_basicsize;
            same = same && g.flags == w.flags && g.exp == w.exp && g.digits == w.digits && g.len == w.len;
            for (int64_t k = 0; same && k < g.len; ++k) same = g.data[k] == w.data[k];
            same = same && equals(nb::str(got), nb::str(want)) && equals(got.attr("as_tuple")(), want.attr("as_tuple")());
            if (!same) return nullptr;
        }
        zero.release();
        copy_abs.release();
        known = 1;
    }
    return known == 1 ? &maker : nullptr;
}

nb::object arrow_money(nb::handle col) {
    const DecimalMaker *maker = checked_maker();
    DecimalColumn parts;
    if (!maker || !is_series(col) || !arrow_decimal_parts(col, &parts)) return {};
    size_t n = parts.flags.size();
    if (n == 0) return {};
    PyObject **dst;
    nb::object out = new_objects(n, &dst);
    nb::object nan = import("numpy").attr("nan");
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (parts.flags[i] & DecimalColumn::kBlank) {
            Py_SETREF(dst[i], Py_NewRef(nan.ptr()));
            continue;
        }
        PyObject *made = maker->make({parts.coefficient[i], parts.exponent[i], parts.coefficient[i] < 0});
        if (!made) throw nb::python_error();
        Py_SETREF(dst[i], made);
        any = true;
    }
    if (!any) return {};
    return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "dtype"_a = "object", "copy"_a = false);
}

// ---------------------------------------------------------------- columns of Decimals and one Decimal

bool money_cells(nb::handle col, ObjectCells *cells) {
    if (!checked_maker() || !is_series(col) || !object_cells(col, cells)) return false;
    auto *decimal = (PyTypeObject *)decimal_type();
    for (size_t i = 0; i < cells->n; ++i) {
        PyObject *v = cells->cells[i];
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return false;
            continue;
        }
        const MpdValue &d = ((const DecimalObject *)v)->dec;
        if (!(d.flags & kMpdSpecial) && d.exp < 0) return true;
    }
    return false;
}

bool is_decimal_column(nb::handle col) {
    ObjectCells cells;
    bool nones = false;
    return decimal_cells(col, &cells, &nones);
}

bool scaled_decimals(nb::handle col, ScaledDecimals *out, bool whole) {
    // the column decimal_cells takes, told in the same pass that reads it
    ObjectCells cells;
    if (!is_series(col) || !object_cells(col, &cells)) return false;
    PyTypeObject *decimal = (PyTypeObject *)decimal_type();
    size_t n = cells.n;
    out->digits.assign(n, 0);
    out->places.assign(n, 0);
    out->blank.assign(n, 0);
    out->negative.assign(n, 0);
    bool in_place = read_in_place(), places = false;
    constexpr __int128 kDigits = (__int128)1000000000000000000;  // 10**18
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
        if (in_place && i + kAhead < n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return false;
            out->blank[i] = 1;
            continue;
        }
        DecimalParts parts;
        if (!(in_place ? parts_in_place(v, &parts) : parts_from_text(v, &parts))) return false;
        // whole numbers or places, of up to 18 digits and places
        if (parts.exponent > 0 || parts.exponent < -18 || parts.coefficient >= kDigits || parts.coefficient <= -kDigits)
            return false;
        out->digits[i] = (int64_t)parts.coefficient;
        out->places[i] = (uint8_t)-parts.exponent;
        out->negative[i] = parts.negative;
        places = places || parts.exponent < 0 || whole;
    }
    return places;
}

nb::object decimal_column(nb::handle col) {
    ObjectCells cells;
    bool nones = false, subclass = false;
    if (!decimal_cells(col, &cells, &nones, &subclass)) return {};
    if (!nones && !subclass) return nb::borrow(col);
    // a copy of the cells with NaN where one is None, and each Decimal of a
    // subclass as the plain Decimal of its value (copied exactly, no context)
    PyTypeObject *decimal = (PyTypeObject *)decimal_type();
    nb::object values = cells.keep.attr("copy")();
    ObjectCells copy;
    if (!object_cells(values, &copy)) throw nb::type_error("a column of objects is expected");
    PyObject **at = const_cast<PyObject **>(copy.cells);
    nb::object nan = nb::steal(PyFloat_FromDouble(std::nan("")));
    for (size_t i = 0; i < copy.n; ++i) {
        PyObject *v = at[i];
        if (v == Py_None) {
            at[i] = Py_NewRef(nan.ptr());
        } else if (!Py_IS_TYPE(v, decimal) && PyObject_TypeCheck(v, decimal)) {
            at[i] = PyObject_CallOneArg((PyObject *)decimal, v);
            if (!at[i]) {
                at[i] = v;
                throw nb::python_error();
            }
        } else {
            continue;
        }
        Py_DECREF(v);
    }
    return import("pandas").attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "dtype"_a = "object", "copy"_a = false);
}

bool decimal_has_places(nb::handle d) {
    if (read_in_place() && Py_IS_TYPE(d.ptr(), (PyTypeObject *)decimal_type())) {
        const MpdValue &v = ((const DecimalObject *)d.ptr())->dec;
        return !(v.flags & kMpdSpecial) && v.exp < 0;
    }
    nb::object exponent = d.attr("as_tuple")().attr("exponent");
    return PyLong_Check(exponent.ptr()) && PyLong_AsLong(exponent.ptr()) < 0;
}

nb::object whole_decimal_int(nb::handle v) {
    if (!Py_IS_TYPE(v.ptr(), (PyTypeObject *)decimal_type()) || !truthy(v.attr("is_finite")()) || !decimal_held(v) ||
        !truthy(v.attr("__eq__")(v.attr("to_integral_value")())))
        return {};
    return nb::steal(PyNumber_Long(v.ptr()));
}

int sign_of(PyObject *v) {
    if (is_decimal(v)) {
        if (read_in_place()) {
            const MpdValue &d = ((const DecimalObject *)v)->dec;
            if (d.flags & kMpdSpecial) return 2;
            bool zero = true;
            for (int64_t k = 0; k < d.len && zero; ++k) zero = d.data[k] == 0;
            return zero ? 0 : (d.flags & kMpdNegative) ? -1 : 1;
        }
        nb::handle h(v);
        if (!truthy(h.attr("is_finite")())) return 2;
        if (truthy(h.attr("is_zero")())) return 0;
        return truthy(h.attr("is_signed")()) ? -1 : 1;
    }
    nb::object zero = nb::int_(0);
    int above = PyObject_RichCompareBool(v, zero.ptr(), Py_GT);
    int below = above == 0 ? PyObject_RichCompareBool(v, zero.ptr(), Py_LT) : 0;
    if (above < 0 || below < 0) throw nb::python_error();
    return above ? 1 : below ? -1 : 0;
}

bool signed_zero(PyObject *v) {
    if (read_in_place()) return ((const DecimalObject *)v)->dec.flags & kMpdNegative;
    return truthy(nb::handle(v).attr("is_signed")());
}

bool decimal_held(nb::handle v) {
    if (!PyObject_TypeCheck(v.ptr(), (PyTypeObject *)decimal_type())) return true;
    if (read_in_place() && Py_IS_TYPE(v.ptr(), (PyTypeObject *)decimal_type())) {
        const MpdValue &d = ((const DecimalObject *)v.ptr())->dec;
        if (d.flags & kMpdSpecial) return true;
        int64_t at = d.exp + d.digits - 1;  // the exponent of its leading digit, as adjusted() tells it
        return at > -kExactDigits && at < kExactDigits;
    }
    if (!truthy(v.attr("is_finite")())) return true;
    long at = PyLong_AsLong(nb::object(v.attr("adjusted")()).ptr());
    if (at == -1 && PyErr_Occurred()) throw nb::python_error();
    return at > -kExactDigits && at < kExactDigits;
}

bool decimal_exponent(PyObject *v, int64_t *out) {
    if (!PyObject_TypeCheck(v, (PyTypeObject *)decimal_type())) return false;
    if (read_in_place()) {
        const MpdValue &d = ((const DecimalObject *)v)->dec;
        if (d.flags & kMpdSpecial) return false;
        *out = d.exp;
        return true;
    }
    nb::object exponent = nb::getattr(nb::handle(v).attr("as_tuple")(), "exponent");
    if (!PyLong_Check(exponent.ptr())) return false;  // 'n', 'N' or 'F'
    *out = PyLong_AsLongLong(exponent.ptr());
    return true;
}

bool decimal_parts(PyObject *v, __int128 *coefficient, int64_t *exponent) {
    if (!PyObject_TypeCheck(v, (PyTypeObject *)decimal_type())) return false;
    DecimalParts parts;
    if (!(read_in_place() ? parts_in_place(v, &parts) : parts_from_text(v, &parts))) return false;
    *coefficient = parts.coefficient;
    *exponent = parts.exponent;
    return true;
}

nb::object decimal_from_parts(__int128 coefficient, int64_t exponent) {
    unsigned __int128 c = coefficient < 0 ? -(unsigned __int128)coefficient : (unsigned __int128)coefficient;
    const DecimalMaker *maker = checked_maker();
    if (maker && exponent >= -kNativeExponent && exponent <= kNativeExponent) {
        PyObject *r = maker->make(coefficient < 0, c, exponent);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    std::string text;
    do text.push_back((char)('0' + (int)(c % 10)));
    while ((c /= 10) != 0);
    if (coefficient < 0) text.push_back('-');
    std::reverse(text.begin(), text.end());
    text += "E" + std::to_string(exponent);
    return nb::handle(decimal_type())(nb::str(text.c_str()));
}

long decimal_digits(nb::handle v) {
    bool in_place = read_in_place();
    auto digits_of = [in_place](PyObject *d) -> long {
        if (in_place && !(((const DecimalObject *)d)->dec.flags & kMpdSpecial)) return (long)((const DecimalObject *)d)->dec.digits;
        nb::object digits = nb::getattr(nb::handle(d).attr("as_tuple")(), "digits");
        return (long)PyTuple_GET_SIZE(digits.ptr());
    };
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)decimal_type())) return digits_of(v.ptr());
    if (!is_series(v) && !is_instance(v, import("numpy").attr("ndarray"))) return 0;
    nb::object dtype = nb::getattr(v, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return 0;
    nb::object values = is_series(v) ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    long most = 0;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyObject_TypeCheck(cells[i], (PyTypeObject *)decimal_type())) {
            long d = digits_of(cells[i]);
            if (d > most) most = d;
        }
    return most;
}

}  // namespace kit
