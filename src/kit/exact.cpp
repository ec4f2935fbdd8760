#include "kit/exact.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kit {

using namespace nb::literals;

namespace {

// numpy's scalar types that wide_value and plain_value change.
struct NumpyScalars {
    PyTypeObject *truth = nullptr, *int64 = nullptr, *float64 = nullptr;
    std::vector<PyTypeObject *> narrow_ints, narrow_floats;
};

const NumpyScalars &numpy_scalars() {
    static NumpyScalars *known = nullptr;  // not a guarded static: filling it imports numpy
    if (known) return *known;
    auto *k = new NumpyScalars();
    nb::object np = import("numpy");
    auto type_of = [&](const char *name) { return (PyTypeObject *)nb::object(np.attr(name)).release().ptr(); };
    k->truth = type_of("bool_");
    k->int64 = type_of("int64");
    k->float64 = type_of("float64");
    for (const char *name : {"int8", "int16", "int32", "uint8", "uint16", "uint32", "uint64"})
        k->narrow_ints.push_back(type_of(name));
    for (const char *name : {"float16", "float32"}) k->narrow_floats.push_back(type_of(name));
    known = k;
    return *known;
}

bool one_of(PyTypeObject *t, const std::vector<PyTypeObject *> &types) {
    for (PyTypeObject *u : types)
        if (t == u) return true;
    return false;
}

bool is_numpy_value(PyObject *p) { return std::strncmp(Py_TYPE(p)->tp_name, "numpy.", 6) == 0; }

nb::object as_int(nb::handle v) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    return nb::steal(i);
}

PyObject *decimal_type() {
    static PyObject *type = nullptr;
    if (!type) type = nb::object(import("decimal").attr("Decimal")).release().ptr();
    return type;
}

// What one cell of a column of objects is, for exact_column.
enum class Cell { number, blank, numpy_number, truth, numpy_truth, other };

Cell cell_of(PyObject *v) {
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v)) ? Cell::blank : Cell::number;
    if (PyLong_CheckExact(v)) return Cell::number;
    if (PyObject_TypeCheck(v, (PyTypeObject *)decimal_type())) return Cell::number;
    if (v == Py_None) return Cell::blank;
    if (PyBool_Check(v)) return Cell::truth;
    if (PyUnicode_Check(v)) return Cell::other;
    if (is_numpy_value(v)) {
        PyTypeObject *t = Py_TYPE(v);
        const NumpyScalars &np = numpy_scalars();
        if (t == np.truth) return Cell::numpy_truth;
        if (t == np.float64) return std::isnan(PyFloat_AS_DOUBLE(v)) ? Cell::blank : Cell::numpy_number;
        if (t == np.int64 || one_of(t, np.narrow_ints) || one_of(t, np.narrow_floats)) return Cell::numpy_number;
        return Cell::other;
    }
    nb::object pd = import("pandas");
    if (v == nb::getattr(pd, KIT_NAME("NA")).ptr() || v == nb::getattr(pd, KIT_NAME("NaT")).ptr()) return Cell::blank;
    return Cell::other;
}

bool is_series(nb::handle col) { return is_instance(col, import("pandas").attr("Series")); }

}  // namespace

bool float_holds(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        constexpr long long kExact = 1LL << 53;
        return !overflow && x >= -kExact && x <= kExact;
    }
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return equals(nb::handle(decimal_type())(nb::repr(f)), v);
}

namespace {

// A column of objects holding numbers only, as a CSV load of them would read
// where that kind holds every one exactly (int64 without a blank, float64),
// else as objects: the language's ints (whole Decimals among whole numbers
// too), Decimals and floats, blanks NaN. `col` itself when it holds anything
// else, or nothing to change.
nb::object exact_objects(nb::handle col) {
    nb::object values = col.attr("to_numpy")();
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    std::vector<Cell> kinds(n);
    bool any_number = false, any_truth = false, numpy_truths = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        kinds[i] = cell_of(cells[i]);
        if (kinds[i] == Cell::other) return nb::borrow(col);
        bool truth = kinds[i] == Cell::truth || kinds[i] == Cell::numpy_truth;
        any_truth = any_truth || truth;
        numpy_truths = numpy_truths || kinds[i] == Cell::numpy_truth;
        any_number = any_number || (!truth && kinds[i] != Cell::blank);
    }
    nb::object nan = nb::steal(PyFloat_FromDouble(std::nan("")));
    if (any_truth) {
        // truth values: numpy's as the language's, as a CSV load holds them with a blank
        if (any_number || !numpy_truths) return nb::borrow(col);
        nb::object out = nb::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object v = kinds[i] == Cell::blank ? nan : plain_value(cells[i]);
            PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
        }
        return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                                "dtype"_a = "object");
    }
    if (!any_number) return nb::borrow(col);
    // What the numbers are, looked at no further than the answer needs: all
    // whole ints, all in int64, all held by float64. A Decimal, whole or not,
    // computes as a Decimal: the column stays one of objects.
    bool blank = false, change = false, all_ints = true, fits_int64 = true, float_exact = true;
    PyTypeObject *decimal = (PyTypeObject *)decimal_type();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (kinds[i] == Cell::blank) {
            blank = true;
            change = change || !PyFloat_CheckExact(cells[i]);  // None, NA: NaN
            continue;
        }
        change = change || kinds[i] == Cell::numpy_number;
        nb::object v = kinds[i] == Cell::numpy_number ? plain_value(cells[i]) : nb::borrow(cells[i]);
        if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            fits_int64 = fits_int64 && !overflow;
            float_exact = float_exact && float_holds(v);
        } else if (PyObject_TypeCheck(v.ptr(), decimal)) {
            all_ints = float_exact = false;
            change = change || !Py_IS_TYPE(v.ptr(), decimal);  // a subclass: the Decimal it is
        } else {
            all_ints = false;
        }
    }
    bool as_int64 = all_ints && !blank && fits_int64;
    change = change || as_int64 || float_exact;
    if (!change) return nb::borrow(col);
    nb::object out = nb::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = kinds[i] == Cell::blank          ? nan
                       : kinds[i] == Cell::numpy_number ? plain_value(cells[i])
                                                        : nb::borrow(cells[i]);
        if (!Py_IS_TYPE(v.ptr(), decimal) && PyObject_TypeCheck(v.ptr(), decimal)) v = nb::handle(decimal)(v);
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    const char *dtype = as_int64 ? "int64" : float_exact ? "float64" : "object";
    return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "dtype"_a = dtype);
}

// An Int64 column as objects of the language's ints, NaN blanks, built from
// its values and mask.
nb::object masked_objects(nb::handle col) {
    MaskedInts ints;
    if (!masked_ints(col, &ints)) throw nb::type_error("an Int64 column is expected");
    const int64_t *x = ints.values;
    const uint8_t *m = ints.blank;
    auto n = (Py_ssize_t)ints.size;
    nb::object np = import("numpy");
    nb::object nan = nb::steal(PyFloat_FromDouble(std::nan("")));
    nb::object out = nb::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = m[i] ? Py_NewRef(nan.ptr()) : PyLong_FromLongLong(x[i]);
        if (!v) throw nb::python_error();
        PyList_SET_ITEM(out.ptr(), i, v);
    }
    return import("pandas").attr("Series")(np.attr("array")(out, "dtype"_a = "object"), "index"_a = col.attr("index"),
                                           "name"_a = col.attr("name"), "copy"_a = false);
}

// Whole numbers of a nullable or Arrow kind: int64 where there is no blank
// and they fit, else objects holding the language's ints with NaN blanks.
nb::object exact_integers(nb::handle col) {
    bool blanks = truthy(nb::getattr(col, KIT_NAME("hasnans")));
    if (!blanks) {
        // unsigned values past int64 would wrap in an int64 cast; an empty column has none
        if (nb::len(col) == 0) return col.attr("astype")("int64");
        nb::object top = col.attr("max")();
        int fits = PyObject_RichCompareBool(top.ptr(), nb::int_(INT64_MAX).ptr(), Py_LE);
        if (fits < 0) throw nb::python_error();
        if (fits) return col.attr("astype")("int64");
    }
    if (blanks && text_is(nb::str(nb::getattr(col, KIT_NAME("dtype"))), "Int64")) return masked_objects(col);
    nb::object objects = col.attr("astype")("object");
    if (!blanks) return objects;
    return objects.attr("where")(col.attr("notna")(), import("numpy").attr("nan"));
}

bool in_nanoseconds(nb::handle dtype) {
    if (text_is(nb::getattr(dtype, "unit", nb::none()), "ns")) return true;  // a zoned dtype
    nb::object code = nb::getattr(dtype, KIT_NAME("str"));
    return text_is(code, "<M8[ns]") || text_is(code, "<m8[ns]");
}

// The dtype of the same dates or durations in nanoseconds.
nb::object in_ns(nb::handle dtype) {
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype")))
        return pd.attr("DatetimeTZDtype")("unit"_a = "ns", "tz"_a = dtype.attr("tz"));
    return nb::str(text_is(nb::getattr(dtype, KIT_NAME("kind")), "M") ? "datetime64[ns]" : "timedelta64[ns]");
}

bool is_integer_kind(nb::handle dtype) {
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("ArrowDtype")))
        return truthy(import("pyarrow").attr("types").attr("is_integer")(dtype.attr("pyarrow_dtype")));
    static PyObject *masked = nullptr;
    if (!masked) masked = nb::object(import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")).release().ptr();
    if (!is_instance(dtype, masked)) return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    return text_is(kind, "i") || text_is(kind, "u");
}

// What exact_column does with a column of a dtype.
enum class Exact { keep, objects, integers, widen_int, widen_float, nanoseconds };

Exact exact_kind(nb::handle dtype) {
    nb::object pd = import("pandas");
    if (is_instance(dtype, import("numpy").attr("dtype"))) {
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        int size = nb::cast<int>(nb::getattr(dtype, KIT_NAME("itemsize")));
        if (text_is(kind, "O")) return Exact::objects;
        if (text_is(kind, "u")) return size == 8 ? Exact::integers : Exact::widen_int;
        if (text_is(kind, "i")) return size < 8 ? Exact::widen_int : Exact::keep;
        if (text_is(kind, "f")) return size < 8 ? Exact::widen_float : Exact::keep;
        if (text_is(kind, "M") || text_is(kind, "m")) return in_nanoseconds(dtype) ? Exact::keep : Exact::nanoseconds;
        return Exact::keep;
    }
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) return in_nanoseconds(dtype) ? Exact::keep : Exact::nanoseconds;
    return is_integer_kind(dtype) ? Exact::integers : Exact::keep;
}

}  // namespace

nb::object wide_value(nb::handle v) {
    if (!is_numpy_value(v.ptr())) return nb::borrow(v);
    const NumpyScalars &np = numpy_scalars();
    PyTypeObject *t = Py_TYPE(v.ptr());
    if (one_of(t, np.narrow_ints)) return as_int(v);
    if (one_of(t, np.narrow_floats)) return nb::handle((PyObject *)np.float64)(v);
    return nb::borrow(v);
}

nb::object plain_value(nb::handle v) {
    if (!is_numpy_value(v.ptr())) return nb::borrow(v);
    const NumpyScalars &np = numpy_scalars();
    PyTypeObject *t = Py_TYPE(v.ptr());
    if (t == np.int64) return as_int(v);
    if (t == np.truth) return nb::bool_(truthy(v));
    return wide_value(v);
}

namespace {

bool blank_cell(PyObject *v) { return v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))); }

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

// One finite Decimal of up to 38 digits.
struct DecimalParts {
    __int128 coefficient = 0;
    int64_t exponent = 0;
    bool negative = false;
};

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

// 10**38: no coefficient of 38 digits reaches it.
constexpr __int128 kCoefficientBound = (__int128)kMpdRadix * (__int128)kMpdRadix;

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

// The cells of a column decimal_column takes: Decimals only beside blanks
// (None or NaN), one at least, whole or with places (a database's NUMERIC(p,0)
// is as much a column of Decimals as its money); whether a blank of them is
// None, and whether a Decimal of them is of a subclass of Decimal (Money),
// which computes as the Decimal it is.
bool decimal_cells(nb::handle col, ObjectCells *cells, bool *nones, bool *subclass = nullptr) {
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

namespace {

// ---------------------------------------------------------------- Decimals made natively
//
// A result Decimal starts as a copy the module itself makes of a zero
// (copy_abs: its own allocation, flags and storage of a few words inside the
// object), whose value is then written as the reading above reads it: the
// sign, the exponent, the digit count and one or two words. Trusted only once
// known values written so hold the very fields the module gives them itself;
// anywhere else each result comes from the language's own operator.

}  // namespace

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

// n / d and, in `*rest`, n % d, for a divisor of 64 bits: two of the
// processor's divisions where it divides 128 bits by 64, not the general
// 128-bit division's loop.
unsigned __int128 divide_small(unsigned __int128 n, uint64_t d, uint64_t *rest) {
#if defined(__x86_64__)
    uint64_t high = (uint64_t)(n >> 64), low = (uint64_t)n;
    uint64_t q_high = high / d, r = high % d, q_low;
    __asm__("divq %[d]" : "=a"(q_low), "=d"(r) : [d] "r"(d), "a"(low), "d"(r));  // r < d: the quotient fits
    *rest = r;
    return ((unsigned __int128)q_high << 64) | q_low;
#else
    *rest = (uint64_t)(n % d);
    return n / d;
#endif
}

struct DecimalMaker {
    PyObject *zero = nullptr, *copy_abs = nullptr;
    vectorcallfunc call = nullptr;

    // A new Decimal of a coefficient below 10**38; null with the error set.
    PyObject *make(bool negative, unsigned __int128 c, int64_t exponent) const {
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

    // The Decimal of `p`.
    PyObject *make(const DecimalParts &p) const {
        __int128 c = p.coefficient;
        return make(p.negative, c < 0 ? -(unsigned __int128)c : (unsigned __int128)c, p.exponent);
    }
};

// The maker, once the objects it makes are checked: their storage lies
// inside them, and known values hold the module's own fields; null where
// Decimals are not read in place or the check fails.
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

}  // namespace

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

namespace {

// The most an exponent of a result made natively reaches either way.
constexpr int64_t kNativeExponent = 999999999;

// x <op> y exactly, as the language's decimal gives it in an exact context;
// false where the result has more than 38 digits or an exponent past
// kNativeExponent.
bool exact_parts(DecimalParts x, DecimalParts y, DecimalOp op, DecimalParts *r) {
    constexpr __int128 kBound = kCoefficientBound;
    if (op == DecimalOp::remainder) {
        // both at the lesser exponent, truncated as Decimal's % is, then
        // floored: a remainder of the other sign than the divisor's takes the
        // divisor once more, and a zero takes the divisor's sign
        if (y.coefficient == 0) return false;
        int64_t low = std::min(x.exponent, y.exponent);
        for (DecimalParts *v : {&x, &y}) {
            int64_t shift = v->exponent - low;
            if (v->coefficient != 0 && (shift > 38 || __builtin_mul_overflow(v->coefficient, (__int128)powers_of_ten()[shift],
                                                                              &v->coefficient)))
                return false;
        }
        __int128 rest = x.coefficient % y.coefficient;
        if (rest != 0 && (rest < 0) != (y.coefficient < 0)) rest += y.coefficient;
        r->coefficient = rest;
        r->exponent = low;
        r->negative = rest != 0 ? rest < 0 : y.coefficient < 0;
    } else if (op == DecimalOp::multiply) {
        // (most money: a product of 64 bits, without the 128-bit multiplication's checks)
        int64_t product;
        bool narrow = x.coefficient == (int64_t)x.coefficient && y.coefficient == (int64_t)y.coefficient &&
                      !__builtin_mul_overflow((int64_t)x.coefficient, (int64_t)y.coefficient, &product);
        if (narrow) r->coefficient = product;
        else if (__builtin_mul_overflow(x.coefficient, y.coefficient, &r->coefficient)) return false;
        r->exponent = x.exponent + y.exponent;
        r->negative = x.negative != y.negative;  // a zero too: -0.00 * 3 is -0.00
    } else {
        if (op == DecimalOp::subtract) {
            y.coefficient = -y.coefficient;
            y.negative = !y.negative;
        }
        // both at the lesser exponent
        DecimalParts &high = x.exponent > y.exponent ? x : y;
        int64_t shift = high.exponent - std::min(x.exponent, y.exponent);
        if (high.coefficient != 0) {
            if (shift > 38) return false;
            if (__builtin_mul_overflow(high.coefficient, (__int128)powers_of_ten()[shift], &high.coefficient))
                return false;
        }
        if (__builtin_add_overflow(x.coefficient, y.coefficient, &r->coefficient)) return false;
        r->exponent = std::min(x.exponent, y.exponent);
        // a sum of zero is -0 only where both are negative (-0.00 + -0 is -0.00, 1 - 1 is 0)
        r->negative = r->coefficient < 0 || (r->coefficient == 0 && x.negative && y.negative);
    }
    return r->coefficient < kBound && r->coefficient > -kBound && r->exponent <= kNativeExponent &&
           r->exponent >= -kNativeExponent;
}

// decimal_column_arith over the cells of a column of objects, whose every
// cell must be a Decimal or a blank (None, NaN): invalid where one is not.
nb::object cells_arith(const ObjectCells &cells, nb::handle number, DecimalOp op, bool number_first) {
    const DecimalMaker *maker = checked_maker();
    auto *decimal = (PyTypeObject *)decimal_type();
    DecimalParts y;
    if (!maker || !Py_IS_TYPE(number.ptr(), decimal) || !parts_in_place(number.ptr(), &y) ||
        y.exponent > kNativeExponent || y.exponent < -kNativeExponent)
        return {};
    nb::object np = import("numpy");
    PyObject **dst;
    nb::object out = new_objects(cells.n, &dst);
    nb::object nan = np.attr("nan");
    binaryfunc apply = op == DecimalOp::add ? PyNumber_Add : op == DecimalOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i], *r;
        DecimalParts x, result;
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return {};
            r = Py_NewRef(nan.ptr());
        } else if (((const DecimalObject *)v)->dec.flags & kMpdNan) {
            r = Py_NewRef(nan.ptr());
        } else if (parts_in_place(v, &x) && exact_parts(number_first ? y : x, number_first ? x : y, op, &result)) {
            r = maker->make(result);
        } else if (op == DecimalOp::remainder) {
            return {};  // one cell past what is computed natively: the whole column by the caller's way
        } else {
            r = number_first ? apply(number.ptr(), v) : apply(v, number.ptr());
        }
        if (!r) throw nb::python_error();
        Py_DECREF(dst[i]);
        dst[i] = r;
    }
    return out;
}

// The cells of a column of objects up to its first Decimal with places, as
// decimal_cells tells them, Decimals read in place: whether there is one
// (the cells past it are told in the pass that computes them).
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

}  // namespace

nb::object decimal_column_arith(nb::handle col, nb::handle number, DecimalOp op, bool number_first) {
    ObjectCells cells;
    if (!money_cells(col, &cells)) return {};
    nb::object out = cells_arith(cells, number, op, number_first);
    if (!out.is_valid()) return {};
    return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

nb::object decimal_columns_arith(nb::handle left, nb::handle right, DecimalOp op, bool square) {
    ObjectCells a, b;
    const DecimalMaker *maker = checked_maker();
    if (op == DecimalOp::remainder || !money_cells(left, &a) || !money_cells(right, &b) || a.n != b.n) return {};
    auto *decimal = (PyTypeObject *)decimal_type();
    PyObject **dst;
    nb::object out = new_objects(a.n, &dst);
    nb::object nan = import("numpy").attr("nan");
    binaryfunc apply = op == DecimalOp::add ? PyNumber_Add : op == DecimalOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    nb::object two = nb::int_(2);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while these are read
    for (size_t i = 0; i < a.n; ++i) {
        if (i + kAhead < a.n) {
            __builtin_prefetch((const char *)a.cells[i + kAhead] + 24);
            __builtin_prefetch((const char *)b.cells[i + kAhead] + 24);
        }
        PyObject *x = a.cells[i], *y = b.cells[i], *r;
        DecimalParts px, py, result;
        bool blank = false;
        for (PyObject *v : {x, y}) {
            if (!Py_IS_TYPE(v, decimal)) {
                if (!blank_cell(v)) return {};
                blank = true;
            } else if (((const DecimalObject *)v)->dec.flags & kMpdNan) {
                blank = true;
            }
        }
        if (blank) {
            r = Py_NewRef(nan.ptr());
        } else if (parts_in_place(x, &px) && parts_in_place(y, &py) && exact_parts(px, py, op, &result)) {
            if (square && px.coefficient == 0) result = DecimalParts();  // 0.00 ** 2 is 0
            r = maker->make(result);
        } else {
            r = square ? PyNumber_Power(x, two.ptr(), Py_None) : apply(x, y);
        }
        if (!r) throw nb::python_error();
        Py_SETREF(dst[i], r);
    }
    return import("pandas").attr("Series")(out, "index"_a = left.attr("index"), "copy"_a = false);
}

bool decimal_column_compare(nb::handle col, nb::handle number, DecimalOrder op, std::vector<uint8_t> *out) {
    ObjectCells cells;
    auto *decimal = (PyTypeObject *)decimal_type();
    DecimalParts y;
    if (!Py_IS_TYPE(number.ptr(), decimal) || !money_cells(col, &cells) || !parts_in_place(number.ptr(), &y)) return false;
    out->assign(cells.n, 2);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        DecimalParts x;
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return false;
            continue;
        }
        if (!parts_in_place(v, &x)) return false;
        // both at the lesser exponent (a zero at any)
        __int128 a = x.coefficient, b = y.coefficient;
        int64_t low = std::min(x.exponent, y.exponent);
        for (auto [c, e] : {std::pair<__int128 *, int64_t>{&a, x.exponent}, {&b, y.exponent}}) {
            int64_t shift = e - low;
            if (*c != 0 && (shift > 38 || __builtin_mul_overflow(*c, (__int128)powers_of_ten()[shift], c))) return false;
        }
        bool holds = op == DecimalOrder::less ? a < b : op == DecimalOrder::less_equal ? a <= b
                   : op == DecimalOrder::greater ? a > b : a >= b;
        (*out)[i] = holds ? 1 : 0;
    }
    return true;
}

namespace {

// ---------------------------------------------------------------- row functions of money
//
// AVERAGE, MAX, MIN, MEDIAN, SUMSQ, SUM, PRODUCT, FLOOR, CEILING, VAR and STDEV over
// columns of money and numbers of the formula, row by row, as the row functions compute them in decimal:
// each row's Decimals read in place, computed in 128-bit scaled integers and
// made natively. What a row needs beyond that (a blank, a result of more
// digits than the division's context keeps) is left to the caller.

int bits_of(unsigned __int128 v) {
    uint64_t high = (uint64_t)(v >> 64), low = (uint64_t)v;
    return high ? 128 - __builtin_clzll(high) : low ? 64 - __builtin_clzll(low) : 0;
}

// The digits of a coefficient below 10**38 (1 for zero): from its bits
// (1233 / 4096 is just below log10(2)), then one comparison.
int coefficient_digits(unsigned __int128 c) {
    int t = (bits_of(c) * 1233) >> 12;
    return std::clamp(t + (c >= powers_of_ten()[t]), 1, 38);
}

unsigned __int128 magnitude(__int128 c) { return c < 0 ? -(unsigned __int128)c : (unsigned __int128)c; }

// c * 10**k below 10**38; false where it passes.
bool scaled(__int128 c, int64_t k, __int128 *out) {
    if (c == 0 || k == 0) {
        *out = c;
        return true;
    }
    if (k < 0 || k > 38 || __builtin_mul_overflow(c, (__int128)powers_of_ten()[k], out)) return false;
    return *out < kCoefficientBound && *out > -kCoefficientBound;
}

bool in_native_range(const DecimalParts &p) { return p.exponent <= kNativeExponent && p.exponent >= -kNativeExponent; }

// The significant digits of a division's context: the default's, which the
// mean's quotient has where its total has no more.
constexpr int kQuotientDigits = 28;

// x / y in 28 digits, rounding half to even, at the places the language's
// division gives (the exponent x's less y's where the quotient is exact
// there, else the fewest more that hold it): `y` a divisor other than zero
// of up to 10 digits. False where x has more than 28 digits (the division's
// context then has more) or y more than 10. `*exact` tells whether the
// quotient is exact (else rounded to 28 digits).
bool quotient_parts(const DecimalParts &x, const DecimalParts &y, DecimalParts *r, bool *exact_out = nullptr) {
    unsigned __int128 mag = magnitude(x.coefficient), divisor = magnitude(y.coefficient);
    const unsigned __int128 *p = powers_of_ten();
    int digits = coefficient_digits(mag), divisor_digits = coefficient_digits(divisor);
    if (divisor == 0 || digits > kQuotientDigits || divisor_digits > 10) return false;
    unsigned __int128 q = 0, rest = 0;
    int64_t k = 0;
    // exact where the divisor's factors other than 2 and 5 divide x; then
    // as many places as its twos and fives need at most (a divisor of 10
    // digits and most money in 64 bits, without 128-bit divisions)
    uint64_t d = (uint64_t)divisor, other = d;
    int64_t twos = __builtin_ctzll(other), fives = 0;
    other >>= twos;
    while (other % 5 == 0) other /= 5, ++fives;
    int64_t places = std::max(twos, fives);
    bool narrow = digits + places <= 19;
    uint64_t left;
    bool exact = narrow ? (uint64_t)mag % other == 0 : (divide_small(mag, other, &left), left == 0);
    if (exact && digits + places > 38) return false;
    if (exact && narrow) {
        uint64_t m = (uint64_t)mag;
        for (k = 0; k <= places; ++k)
            if ((m * (uint64_t)p[k]) % d == 0) break;
        q = (m * (uint64_t)p[k]) / d;
    } else if (exact) {
        for (k = 0; k <= places; ++k)
            if (q = divide_small(mag * p[k], d, &left), left == 0) break;
        exact = coefficient_digits(q) <= kQuotientDigits;
    }
    if (!exact) {
        // 28 digits of the quotient, rounded half to even
        k = kQuotientDigits - digits + divisor_digits;
        q = divide_small(mag * p[k], d, &left);
        if (q >= p[kQuotientDigits]) --k, q = divide_small(mag * p[k], d, &left);
        rest = left;
        if (2 * rest > divisor || (2 * rest == divisor && (q & 1))) ++q;
        if (q == p[kQuotientDigits]) q = p[kQuotientDigits - 1], --k;
    }
    r->negative = x.negative != y.negative;
    r->coefficient = r->negative ? -(__int128)q : (__int128)q;
    r->exponent = x.exponent - y.exponent - k;
    if (exact_out) *exact_out = exact;
    return in_native_range(*r);
}

// The mean of `n` Decimals: their exact sum divided by n (quotient_parts).
bool row_mean(const DecimalParts *v, size_t n, DecimalParts *r) {
    DecimalParts total = v[0], count;
    for (size_t i = 1; i < n; ++i)
        if (!exact_parts(total, v[i], DecimalOp::add, &total)) return false;
    count.coefficient = (__int128)n;
    return quotient_parts(total, count, r);
}

// Whether a < b (`less`) or a > b; false where the two can't be aligned
// natively (`*known` false then).
bool passes(const DecimalParts &a, const DecimalParts &b, bool larger, bool *known) {
    int64_t low = std::min(a.exponent, b.exponent);
    __int128 x, y;
    *known = scaled(a.coefficient, a.exponent - low, &x) && scaled(b.coefficient, b.exponent - low, &y);
    return *known && (larger ? x > y : x < y);
}

// The multiple of significance `s` (0 <= s <= 1) below (above, `up`) `d`,
// as the language's decimal gives d / s, to an integral value and times s
// again in 28 digits rounding toward minus (plus) infinity; a zero `s` rounds
// to a whole number (quantize). False where a step would round (a quotient
// of 26 digits or more, a product past 28 digits).
bool row_multiple(DecimalParts d, DecimalParts s, bool up, DecimalParts *r) {
    const unsigned __int128 *p = powers_of_ten();
    // the integral value: the quotient floored (ceiled), at the exponent an
    // exact quotient of an exponent of 0 or more keeps
    __int128 i;
    int64_t exponent = 0;
    if (s.coefficient == 0) {
        if (!scaled(d.coefficient, std::max<int64_t>(d.exponent, 0), &i)) return false;
        if (d.exponent < 0) {
            if (-d.exponent > 38) return false;
            __int128 unit = (__int128)p[-d.exponent], rest = i % unit;
            i /= unit;
            if (rest != 0 && (rest < 0) != up) i += up ? 1 : -1;
        }
        if (coefficient_digits(magnitude(i)) > kQuotientDigits) return false;
    } else {
        int64_t low = std::min(d.exponent, s.exponent);
        __int128 dd, ss;
        if (!scaled(d.coefficient, d.exponent - low, &dd) || !scaled(s.coefficient, s.exponent - low, &ss)) return false;
        i = dd / ss;
        __int128 rest = dd % ss;
        if (rest != 0 && (rest < 0) != up) i += up ? 1 : -1;
        if (magnitude(i) >= p[26]) return false;
        int64_t ideal = d.exponent - s.exponent;
        if (rest == 0 && ideal > 0) {
            if (i == 0) {
                exponent = ideal;
            } else {
                while (exponent < ideal && i % 10 == 0) i /= 10, ++exponent;
            }
        }
        unsigned __int128 product;
        if (__builtin_mul_overflow(magnitude(i), (unsigned __int128)s.coefficient, &product) ||
            product >= p[kQuotientDigits])
            return false;
        i = (__int128)product;
        exponent += s.exponent;
    }
    // the sign of `d` throughout (the ceiling of -0.25 by 0.5 is -0.0)
    r->negative = d.negative;
    r->coefficient = d.negative ? -magnitude(i) : magnitude(i);
    r->exponent = exponent;
    return in_native_range(*r);
}

// ---- variance and standard deviation, of a sample or of a population
//
// As the language's statistics module gives them for Decimals: the sum of
// the squared deviations exactly, as a fraction, then one division in 28
// digits (a variance) or the correctly rounded root of that fraction (a
// deviation). With the values as counts c of 10**e, e the least of their
// exponents, the mean square is N / D * 10**(2e), where N = n * sum(c**2) -
// sum(c)**2 and D = n * (n - 1) for a sample, n**2 for a population.

// Unsigned integers below 2**256, as much of them as the root needs.
struct U256 {
    uint64_t w[4] = {};  // least significant first
};

U256 u256(unsigned __int128 v) {
    U256 r;
    r.w[0] = (uint64_t)v;
    r.w[1] = (uint64_t)(v >> 64);
    return r;
}

// a * b of two values below 2**128.
U256 product(unsigned __int128 a, unsigned __int128 b) {
    const uint64_t x[2] = {(uint64_t)a, (uint64_t)(a >> 64)}, y[2] = {(uint64_t)b, (uint64_t)(b >> 64)};
    U256 r;
    for (int i = 0; i < 2; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 2; ++j) {
            unsigned __int128 t = (unsigned __int128)x[i] * y[j] + r.w[i + j] + carry;
            r.w[i + j] = (uint64_t)t;
            carry = t >> 64;
        }
        r.w[i + 2] = (uint64_t)carry;
    }
    return r;
}

// *a *= m; false where the product passes 2**256.
bool times(U256 *a, uint64_t m) {
    unsigned __int128 carry = 0;
    for (uint64_t &w : a->w) {
        unsigned __int128 t = (unsigned __int128)w * m + carry;
        w = (uint64_t)t;
        carry = t >> 64;
    }
    return carry == 0;
}

int compare(const U256 &a, const U256 &b) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// a - b (a >= b) as a double.
double difference(const U256 &a, const U256 &b) {
    U256 d;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 t = (unsigned __int128)a.w[i] - b.w[i] - borrow;
        d.w[i] = (uint64_t)t;
        borrow = (t >> 64) != 0;
    }
    double v = 0;
    for (int i = 3; i >= 0; --i) v = v * 18446744073709551616.0 + (double)d.w[i];
    return v;
}

// s**2 * d; false where it passes 2**256.
bool square_times(unsigned __int128 s, uint64_t d, U256 *out) {
    *out = product(s, s);
    return times(out, d);
}

// The square root of N / D * 10**(2e) (N > 0) in 28 digits: `*c` the 28
// digits of the decimal nearest it, times 10**`*exponent`; `*whole` where
// that is the root exactly. False where the root lies halfway between two
// such decimals and where the integers pass 256 bits.
bool nearest_root(unsigned __int128 N, uint64_t D, int64_t e, unsigned __int128 *c_out, int64_t *exponent_out,
                  bool *whole_out) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    static const auto *tens = [] {
        static double t[64];
        for (int i = 0; i < 64; ++i) t[i] = std::pow(10.0, (double)i);
        return t;
    }();
    // s = isqrt(N * 10**(2j) / D) of 28 digits: the root's first, s**2 * D <=
    // target < (s + 1)**2 * D; j told from the floats' root, one more or less
    // where that was at a power of ten
    double root = std::sqrt((double)N / (double)D);
    if (!(root > 0)) return false;
    int64_t j = digits - 1 - (int64_t)std::floor(std::log10(root));
    U256 target, square, next;
    unsigned __int128 s = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || j < 0 || j >= 64) return false;
        target = u256(N);
        for (int64_t k = 2 * j; k > 0; k -= 19)
            if (!times(&target, (uint64_t)p[std::min<int64_t>(k, 19)])) return false;
        // from the floats' root (within 2**-51 of it: 2**42 for a root of
        // 10**28), one step of Newton's from the exact remainder (within a
        // unit then), then to the unit
        double estimate = root * tens[j];
        if (!(estimate >= 1 && estimate < 1e30)) return false;
        s = (unsigned __int128)estimate;
        if (!square_times(s, D, &square)) return false;
        double step = compare(square, target) <= 0 ? difference(target, square) : -difference(square, target);
        step /= 2.0 * (double)s * (double)D;
        if (!(std::fabs(step) < 1e18)) return false;
        s += (__int128)std::llround(step);
        for (int turn = 0;; ++turn) {
            if (turn == 8 || !square_times(s, D, &square)) return false;
            if (compare(square, target) > 0) {
                --s;
                continue;
            }
            if (!square_times(s + 1, D, &next)) return false;
            if (compare(next, target) <= 0) {
                ++s;
                continue;
            }
            break;
        }
        if (s >= p[digits]) --j;
        else if (s < p[digits - 1]) ++j;
        else break;
    }
    bool whole = compare(square, target) == 0;  // the root is s * 10**-j exactly
    // the root against s + 1/2: (2s + 1)**2 * D against 4 * target
    U256 middle = product(2 * s + 1, 2 * s + 1), quadruple = target;
    if (!times(&middle, D) || !times(&quadruple, 4)) return false;
    int side = compare(quadruple, middle);
    if (side == 0) return false;  // halfway
    unsigned __int128 c = s;
    int64_t exponent = e - j;
    if (side > 0 && ++c == p[digits]) {
        c = p[digits - 1];
        ++exponent;
    }
    *c_out = c;
    *exponent_out = exponent;
    *whole_out = whole;
    return true;
}

// c * 10**at, positive, as parts: false past the exponents made natively.
bool positive_parts(unsigned __int128 c, int64_t at, DecimalParts *r) {
    r->negative = false;
    r->coefficient = (__int128)c;
    r->exponent = at;
    return in_native_range(*r);
}

// c * 10**exponent (c > 0) as t * 10**g, t without trailing zeros.
void without_trailing_zeros(unsigned __int128 c, int64_t exponent, unsigned __int128 *t, int64_t *g) {
    *t = c;
    *g = exponent;
    for (uint64_t last = 0;; ++*g) {
        unsigned __int128 shorter = divide_small(*t, 10, &last);
        if (last != 0) break;
        *t = shorter;
    }
}

// The square root of N / D * 10**(2e) (N > 0) as the statistics module
// gives it for Decimals in 28 digits: the decimal of 28 digits nearest the
// exact root, written with all of them; where that root is exact with fewer
// digits and its square has at most 28 (so that the quotient is that square
// exactly), as Decimal's sqrt writes it: at its ideal exponent, half the
// quotient's, or the lowest 28 digits allow. False where the decimal
// module's own steps must tell it (an exact root halfway between two such
// decimals, a nearest decimal with trailing zeros that may be the exact root
// of the rounded quotient) and where the integers pass 256 bits.
bool spread_root(unsigned __int128 N, uint64_t D, int64_t e, DecimalParts *r) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    unsigned __int128 c, t;
    int64_t exponent, g;
    bool whole;
    if (!nearest_root(N, D, e, &c, &exponent, &whole)) return false;
    // the last digit of c (below 2**96), from its halves (2**64 ends in 6),
    // each x % 10 as x less ten times its tenth, x * ceil(2**67 / 10) / 2**67
    auto last_digit = [](uint64_t x) {
        return x - 10 * (uint64_t)(((unsigned __int128)x * 0xCCCCCCCCCCCCCCCDull) >> 67);
    };
    if (last_digit(last_digit((uint64_t)c) + 6 * last_digit((uint64_t)(c >> 64))) != 0)
        return positive_parts(c, exponent, r);  // all digits: its square has more than 28
    // c * 10**exponent as t * 10**g, of k digits
    without_trailing_zeros(c, exponent, &t, &g);
    int k = coefficient_digits(t);
    if (k > 19 || coefficient_digits(t * t) > digits) return positive_parts(c, exponent, r);
    if (!whole) return false;
    // the exact quotient t**2 * 10**(2g), at the exponent nearest 0 its digits allow, and its root
    int64_t quotient = 2 * g < 0 ? 2 * g : std::max<int64_t>(0, coefficient_digits(t * t) + 2 * g - digits);
    int64_t at = std::max<int64_t>(quotient < 0 ? g : quotient / 2, k + g - digits);
    return positive_parts(t * p[g - at], at, r);
}

// The reach of a root's exponent made natively: well within the default
// context's exponents (+-999999), which the caller's context must have.
constexpr int64_t kRootExponent = 900000;

// Decimal's sqrt of x (finite, not negative) in 28 digits, rounding half to
// even whatever the context's rounding: an inexact root with all 28 digits;
// an exact one at the ideal exponent, half x's rounded down, or the lowest
// 28 digits allow; a zero's keeps its sign. False where x has more than 38
// digits and where nearest_root leaves it.
bool root_parts(const DecimalParts &x, DecimalParts *r) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    int64_t ideal = x.exponent >= 0 ? x.exponent / 2 : -((1 - x.exponent) / 2);  // floor(exponent / 2)
    if (ideal > kRootExponent || ideal < -kRootExponent) return false;
    if (x.coefficient == 0) {
        *r = x;
        r->exponent = ideal;
        return in_native_range(*r);
    }
    if (x.coefficient < 0 || coefficient_digits(magnitude(x.coefficient)) > 37) return false;
    // x = N * 10**(2 * ideal), N its coefficient or ten times it
    unsigned __int128 N = (unsigned __int128)x.coefficient * (x.exponent - 2 * ideal == 1 ? 10 : 1), c, t;
    int64_t exponent, g;
    bool whole;
    if (!nearest_root(N, 1, ideal, &c, &exponent, &whole)) return false;
    if (!whole) return positive_parts(c, exponent, r);
    without_trailing_zeros(c, exponent, &t, &g);
    int64_t at = std::max<int64_t>(ideal, coefficient_digits(t) + g - digits);
    return positive_parts(t * p[g - at], at, r);
}

// The variance (or, `root`, the standard deviation) of the `n` values of a
// sample (or of a population): false where the values are not all of up to
// 28 digits, of exponents within exact values' reach and none above the
// units, or where a sum passes 128 bits, and for what the division or the
// root leaves.
bool spread_parts(const DecimalParts *v, size_t n, bool sample, bool root, DecimalParts *r) {
    if (n < (sample ? 2u : 1u) || n > 50000) return false;
    int64_t least = v[0].exponent, most = least;
    for (size_t i = 0; i < n; ++i) {
        least = std::min(least, v[i].exponent);
        most = std::max(most, v[i].exponent);
        if (coefficient_digits(magnitude(v[i].coefficient)) > kQuotientDigits) return false;
    }
    if (least > 0 || least < -kExactDigits || most > kExactDigits - 38) return false;
    __int128 sum = 0, squares = 0, c, square;
    for (size_t i = 0; i < n; ++i)
        if (!scaled(v[i].coefficient, v[i].exponent - least, &c) || __builtin_mul_overflow(c, c, &square) ||
            __builtin_add_overflow(squares, square, &squares) || __builtin_add_overflow(sum, c, &sum))
            return false;
    __int128 total, sum_squared, N;
    if (__builtin_mul_overflow((__int128)n, squares, &total) || __builtin_mul_overflow(sum, sum, &sum_squared) ||
        __builtin_sub_overflow(total, sum_squared, &N))
        return false;
    auto D = (uint64_t)(sample ? n * (n - 1) : n * n);
    if (N == 0) {
        // 0 / D, of the ideal exponent 0; its root that of Decimal('0.0')
        *r = DecimalParts();
        r->exponent = root ? -1 : 0;
        return true;
    }
    if (root) return spread_root((unsigned __int128)N, D, least, r);
    // Decimal(N) / Decimal(D * 10**-2e): exact at the ideal exponent 0 where it holds, else 28 digits
    DecimalParts x, y;
    x.coefficient = N;
    x.exponent = 2 * least;
    y.coefficient = (__int128)D;
    bool exact = false;
    if (!quotient_parts(x, y, r, &exact)) return false;
    // (a quotient of a positive N: its coefficient is positive)
    for (uint64_t last = 0; exact && r->exponent < 0; ++r->exponent) {
        auto shorter = (__int128)divide_small((unsigned __int128)r->coefficient, 10, &last);
        if (last != 0) break;
        r->coefficient = shorter;
    }
    return true;
}

}  // namespace

nb::object money_rows(MoneyRowOp op, const std::vector<nb::handle> &operands, std::vector<size_t> *left) {
    const DecimalMaker *maker = checked_maker();
    auto *decimal = (PyTypeObject *)decimal_type();
    size_t k = operands.size();
    if (!maker || k == 0) return {};
    struct Operand {
        ObjectCells cells;
        PyObject *number = nullptr;
        DecimalParts parts;
        bool any = false;
    };
    std::vector<Operand> in(k);
    size_t n = SIZE_MAX;
    for (size_t j = 0; j < k; ++j) {
        nb::handle o = operands[j];
        if (Py_IS_TYPE(o.ptr(), decimal)) {
            if (!parts_in_place(o.ptr(), &in[j].parts) || !in_native_range(in[j].parts)) return {};
            in[j].number = o.ptr();
            in[j].any = true;
            continue;
        }
        if (!is_series(o) || !object_cells(o, &in[j].cells) || (n != SIZE_MAX && in[j].cells.n != n)) return {};
        n = in[j].cells.n;
    }
    bool multiple = op == MoneyRowOp::floor || op == MoneyRowOp::ceiling;
    bool sample = op == MoneyRowOp::variance || op == MoneyRowOp::deviation;
    bool root = op == MoneyRowOp::deviation || op == MoneyRowOp::population_deviation;
    bool spread = sample || root || op == MoneyRowOp::population_variance;
    if (n == SIZE_MAX || (multiple && (k != 2 || in[0].number || !in[1].number || in[1].parts.coefficient < 0)) ||
        (sample && k < 2) || (op == MoneyRowOp::root && k != 1))
        return {};
    PyObject **dst;
    nb::object out = new_objects(n, &dst);
    std::vector<DecimalParts> row(k);
    std::vector<size_t> order;
    left->clear();
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < n; ++i) {
        bool native = true;
        for (size_t j = 0; j < k; ++j) {
            Operand &o = in[j];
            if (o.number) {
                row[j] = o.parts;
                continue;
            }
            if (i + kAhead < n) __builtin_prefetch((const char *)o.cells.cells[i + kAhead] + 24);
            PyObject *v = o.cells.cells[i];
            if (!Py_IS_TYPE(v, decimal)) {
                if (!blank_cell(v)) return {};
                native = false;
                continue;
            }
            o.any = true;
            native = native && parts_in_place(v, &row[j]) && in_native_range(row[j]);
        }
        PyObject *made = nullptr;
        DecimalParts r;
        if (!native) {
        } else if (op == MoneyRowOp::average) {
            if (row_mean(row.data(), k, &r)) made = maker->make(r);
        } else if (multiple) {
            if (row_multiple(row[0], row[1], op == MoneyRowOp::ceiling, &r)) made = maker->make(r);
        } else if (op == MoneyRowOp::sum_of_squares || op == MoneyRowOp::sum || op == MoneyRowOp::product) {
            // sums from the int 0, as the row functions fold them: 1E+2 squared is 10000
            bool product = op == MoneyRowOp::product, squares = op == MoneyRowOp::sum_of_squares;
            DecimalParts total = product ? row[0] : DecimalParts(), term;
            bool exact = true;
            for (size_t j = product ? 1 : 0; j < k && exact; ++j) {
                term = row[j];
                // a square as ** 2 gives it: a zero's is 0, whatever its places
                if (squares) exact = row[j].coefficient == 0 ? (term = DecimalParts(), true)
                                                             : exact_parts(row[j], row[j], DecimalOp::multiply, &term);
                exact = exact && exact_parts(total, term, product ? DecimalOp::multiply : DecimalOp::add, &total);
            }
            if (exact) made = maker->make(total);
        } else if (op == MoneyRowOp::root) {
            if (root_parts(row[0], &r)) made = maker->make(r);
        } else if (spread) {
            if (spread_parts(row.data(), k, sample, root, &r)) made = maker->make(r);
        } else if (op == MoneyRowOp::median) {
            // the values sorted, equal ones in their order: the middle one, or
            // the mean of the two about the middle
            order.resize(k);
            bool known = true;
            for (size_t j = 0; j < k; ++j) {
                size_t at = j;
                while (at > 0 && known && passes(row[j], row[order[at - 1]], false, &known)) {
                    order[at] = order[at - 1];
                    --at;
                }
                order[at] = j;
            }
            if (known && k % 2) {
                const Operand &middle = in[order[k / 2]];
                made = Py_NewRef(middle.number ? middle.number : middle.cells.cells[i]);
            } else if (known) {
                DecimalParts pair[2] = {row[order[k / 2 - 1]], row[order[k / 2]]};
                if (row_mean(pair, 2, &r)) made = maker->make(r);
            }
        } else {
            // the first value, then any that passes it strictly
            size_t best = 0;
            bool known = true;
            for (size_t j = 1; j < k && known; ++j)
                if (passes(row[j], row[best], op == MoneyRowOp::largest, &known)) best = j;
            if (known) made = Py_NewRef(in[best].number ? in[best].number : in[best].cells.cells[i]);
        }
        if (native && !made && PyErr_Occurred()) throw nb::python_error();
        if (!made) {
            left->push_back(i);
            continue;
        }
        Py_SETREF(dst[i], made);
    }
    for (const Operand &o : in)
        if (!o.any) return {};
    return out;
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

nb::object exact_column(nb::handle col) {
    if (!is_series(col)) return nb::borrow(col);
    if (nb::object money = decimal_column(col); money.is_valid()) return money;
    switch (exact_kind(nb::getattr(col, KIT_NAME("dtype")))) {
        case Exact::objects: return exact_objects(col);
        case Exact::integers: return exact_integers(col);
        case Exact::widen_int: return col.attr("astype")("int64");
        case Exact::widen_float: return col.attr("astype")("float64");
        case Exact::nanoseconds:
            try {
                return col.attr("astype")(in_ns(nb::getattr(col, KIT_NAME("dtype"))));
            } catch (nb::python_error &e) {
                // past the nanosecond range: their own unit, where a count of nanoseconds fails as pandas does
                if (!e.matches(PyExc_ValueError)) throw;
                return nb::borrow(col);
            }
        default: return nb::borrow(col);
    }
}

namespace {

// Whether an int64 column holds a value past what float64 holds exactly.
bool past_float_ints(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("str")), "<i8"))
        return false;
    nb::object values = import("numpy").attr("ascontiguousarray")(col.attr("to_numpy")());
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto *data = (const int64_t *)view.buf;
    size_t n = (size_t)view.len / sizeof(int64_t);
    constexpr int64_t kExact = int64_t(1) << 53;
    bool past = false;
    auto scan = [&] {
        for (size_t i = 0; i < n; ++i) past |= data[i] > kExact || data[i] < -kExact;
    };
    if (n < 65536) {
        scan();
    } else {
        nb::gil_scoped_release release;
        scan();
    }
    PyBuffer_Release(&view);
    return past;
}

}  // namespace

nb::object exact_argument(nb::handle col) {
    if (!is_series(col) || !past_float_ints(col)) return nb::borrow(col);
    return col.attr("astype")("object");
}

nb::object ints_as_int64(nb::handle col) {
    if (!is_series(col)) return nb::borrow(col);
    nb::object values = col.attr("to_numpy")();
    if (!text_is(nb::getattr(nb::getattr(values, KIT_NAME("dtype")), KIT_NAME("kind")), "O")) return nb::borrow(col);
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    auto n = (size_t)PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    int64_t *data;
    uint8_t *mask;
    nb::object ints = new_array(n, "int64", (void **)&data), blanks = new_array(n, "bool", (void **)&mask);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        mask[i] = v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
        if (mask[i]) {
            data[i] = 0;
            continue;
        }
        if (!PyLong_CheckExact(v)) return nb::borrow(col);
        int overflow = 0;
        data[i] = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return nb::borrow(col);
    }
    nb::object array = import("pandas").attr("arrays").attr("IntegerArray")(ints, blanks);
    return import("pandas").attr("Series")(array, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

nb::object exact_frame(nb::handle df, nb::handle labels) {
    nb::object pd = import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr() || !truthy(labels)) return nb::borrow(df);
    nb::object out;
    nb::object dtypes = nb::getattr(nb::getattr(df, KIT_NAME("dtypes")), "values");
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    Py_ssize_t i = 0;
    for (nb::handle dtype : dtypes) {
        Py_ssize_t at = i++;
        Exact kind = exact_kind(dtype);
        if (kind == Exact::keep || kind == Exact::nanoseconds) continue;
        int read = PySequence_Contains(labels.ptr(), nb::object(columns[at]).ptr());
        if (read < 0) throw nb::python_error();
        if (!read) continue;
        nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
        nb::object col = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all, at)];
        nb::object exact = exact_column(col);
        if (exact.is(col)) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        set_column_at(out, at, exact, nb::getattr(df, KIT_NAME("index")));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

bool holds_number_objects(nb::handle col) {
    if (!is_series(col)) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return false;
    nb::object values = col.attr("to_numpy")();
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    // every cell a number (blanks NaN): some rows of such a column may hold only blanks
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v) && !Py_IS_TYPE(v, (PyTypeObject *)decimal_type()))
            return false;
    }
    return n > 0;
}

bool mixes_truths_and_numbers(nb::handle col) {
    if (!is_series(col) && !is_instance(col, import("numpy").attr("ndarray"))) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return false;
    nb::object values = is_series(col) ? nb::object(col.attr("to_numpy")()) : nb::borrow(col);
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    bool truth = false, number = false;
    for (Py_ssize_t i = 0; i < n && !(truth && number); ++i) {
        Cell c = cell_of(cells[i]);
        truth = truth || c == Cell::truth || c == Cell::numpy_truth;
        number = number || c == Cell::number || c == Cell::numpy_number;
    }
    return truth && number;
}

namespace {

// The precisions whose contexts are copied from a template made once: the
// default one up to the digits of the widest Arrow decimal.
constexpr long kTemplateDigits = 76;

nb::object made_context(long precision) {
    nb::object decimal = import("decimal");
    return decimal.attr("Context")("prec"_a = precision, "rounding"_a = decimal.attr("ROUND_HALF_EVEN"),
                                   "Emax"_a = decimal.attr("MAX_EMAX"), "Emin"_a = decimal.attr("MIN_EMIN"));
}

// A new context like `model`, whose own is never handed out (nothing changes
// it); a copy costs a fraction of the keywords' context.
nb::object copy_of(PyObject *model) {
    PyObject *copy = PyObject_CallMethodNoArgs(model, KIT_NAME("copy").ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

}  // namespace

nb::object decimal_context(long precision) {
    if (precision < 28) precision = 28;
    if (precision > kTemplateDigits) return made_context(precision);
    static PyObject *models[kTemplateDigits + 1] = {};  // not a guarded static: making one runs the interpreter
    PyObject *&model = models[precision];
    if (!model) model = made_context(precision).release().ptr();
    return copy_of(model);
}

nb::object exact_decimal_context() {
    static PyObject *model = nullptr;
    if (!model) {
        nb::object context = made_context(kExactResultDigits);
        context.attr("traps")[import("decimal").attr("Inexact")] = true;
        model = context.release().ptr();
    }
    return copy_of(model);
}

namespace {

bool is_decimal(PyObject *v) { return PyObject_TypeCheck(v, (PyTypeObject *)decimal_type()); }

// A number's sign: -1, 0 or 1 (a zero's flag aside); 2 for an infinity or
// a NaN. Decimals read in place where they can be, else by their methods.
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

// Whether a Decimal zero carries the minus sign.
bool signed_zero(PyObject *v) {
    if (read_in_place()) return ((const DecimalObject *)v)->dec.flags & kMpdNegative;
    return truthy(nb::handle(v).attr("is_signed")());
}

// One result `r` of x <op> y floored where it is a finite Decimal (`y_sign`:
// the divisor's sign, 3 where it is to be read): a new reference to it or to
// its mended value.
nb::object floor_cell(bool quotient, PyObject *x, PyObject *y, PyObject *r, int y_sign = 3) {
    if (!is_decimal(r)) return nb::borrow(r);
    int r_sign = sign_of(r);
    if (r_sign == 2) return nb::borrow(r);
    if (y_sign == 3) y_sign = sign_of(y);
    if (y_sign == 0) return nb::borrow(r);
    bool y_negative = y_sign < 0;
    if (y_sign == 2) {
        // a finite result beside a divisor that is not finite: the divisor is an infinity
        nb::object zero = nb::int_(0);
        int below = PyObject_RichCompareBool(y, zero.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        y_negative = below == 1;
    }
    if (!quotient) {
        if (r_sign == 0) {
            if (signed_zero(r) == y_negative) return nb::borrow(r);
            nb::object sign = import("decimal").attr("Decimal")(y_negative ? -1 : 1);
            return nb::handle(r).attr("copy_sign")(sign);
        }
        if ((r_sign < 0) == y_negative) return nb::borrow(r);
        PyObject *mended = PyNumber_Add(r, y);
        if (!mended) throw nb::python_error();
        return nb::steal(mended);
    }
    // a truncated quotient of operands of two signs is one more than the floor, unless it divides exactly
    int x_sign = sign_of(x);
    if (x_sign == 0 || x_sign == 2 || (x_sign < 0) == y_negative) return nb::borrow(r);
    nb::object rest = nb::steal(PyNumber_Remainder(x, y));
    if (!rest.is_valid()) throw nb::python_error();
    if (sign_of(rest.ptr()) == 0) return nb::borrow(r);
    nb::object one = nb::int_(1);
    PyObject *mended = PyNumber_Subtract(r, one.ptr());
    if (!mended) throw nb::python_error();
    return nb::steal(mended);
}

bool is_cells(nb::handle v) {
    PyObject *p = v.ptr();
    if (is_decimal(p) || PyLong_Check(p) || PyFloat_Check(p)) return false;  // one number: no look at its attributes
    return nb::hasattr(v, "dtype") && nb::hasattr(v, "shape");
}

}  // namespace

nb::object floor_decimals(bool quotient, nb::handle x, nb::handle y, nb::object r) {
    if (is_decimal(r.ptr())) return is_cells(x) || is_cells(y) ? r : floor_cell(quotient, x.ptr(), y.ptr(), r.ptr());
    ObjectCells out;
    if (!is_cells(r) || !object_cells(r, &out)) return r;
    size_t n = out.n, first = n;
    for (size_t i = 0; i < n && first == n; ++i)
        if (is_decimal(out.cells[i])) first = i;
    if (first == n) return r;
    ObjectCells xs, ys;
    if (is_cells(x)) any_cells(x, &xs);
    if (is_cells(y)) any_cells(y, &ys);
    if ((xs.cells && xs.n != n) || (ys.cells && ys.n != n)) return r;
    int y_sign = ys.cells ? 3 : sign_of(y.ptr());  // one divisor: its sign read once
    nb::object mended;
    PyObject **dst = nullptr;
    for (size_t i = first; i < n; ++i) {
        PyObject *c = out.cells[i];
        if (!is_decimal(c)) continue;
        nb::object v =
            floor_cell(quotient, xs.cells ? xs.cells[i] : x.ptr(), ys.cells ? ys.cells[i] : y.ptr(), c, y_sign);
        if (v.ptr() == c) continue;
        if (!dst) {
            mended = new_objects(n, &dst);
            for (size_t k = 0; k < n; ++k) {
                Py_XDECREF(dst[k]);
                dst[k] = Py_NewRef(out.cells[k]);
            }
        }
        Py_SETREF(dst[i], v.release().ptr());
    }
    if (!mended.is_valid()) return r;
    if (!nb::hasattr(r, "index")) return mended;
    return import("pandas").attr("Series")(mended, "index"_a = r.attr("index"), "name"_a = r.attr("name"),
                                           "copy"_a = false);
}

namespace {

PyObject *floored(bool quotient, PyObject *x, PyObject *y) {
    PyObject *r = quotient ? PyNumber_FloorDivide(x, y) : PyNumber_Remainder(x, y);
    if (!r) return nullptr;
    try {
        return floor_decimals(quotient, x, y, nb::steal(r)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

PyObject *floor_remainder(PyObject *x, PyObject *y) { return floored(false, x, y); }
PyObject *floor_divide(PyObject *x, PyObject *y) { return floored(true, x, y); }

nb::object money_beside_number(MoneyOp op, ExactOperand left, ExactOperand right) {
    for (bool number_first : {false, true}) {
        nb::handle col = number_first ? right.value : left.value, number = number_first ? left.value : right.value;
        PyObject *n = number.ptr();
        bool whole = PyLong_CheckExact(n);
        if (!(whole || PyFloat_Check(n)) || (!whole && std::isnan(PyFloat_AS_DOUBLE(n))) || !is_series(col) ||
            !text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none()), "O"))
            continue;
        // the number made once, not once a row
        nb::object decimal = whole ? nb::handle(decimal_type())(number) : decimal_of_float(number);
        const ExactOperand operands[2] = {left, right};
        // a cell that fails: past exact digits it is worded, any other fault is the caller's way's
        auto failed = [&]() -> nb::object {
            if (word_past_exact_digits(operands, 2) || !PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();
            return {};
        };
        if (op != MoneyOp::divide && op != MoneyOp::floor_divide) {
            DecimalOp natively = op == MoneyOp::add        ? DecimalOp::add
                                 : op == MoneyOp::subtract ? DecimalOp::subtract
                                 : op == MoneyOp::multiply ? DecimalOp::multiply
                                                           : DecimalOp::remainder;
            try {
                DecimalScope exact(exact_decimal_context());
                if (nb::object r = decimal_column_arith(col, decimal, natively, number_first); r.is_valid()) return r;
            } catch (nb::python_error &e) {
                e.restore();
                return failed();
            }
        }
        ObjectCells cells;
        bool nones = false;
        if (!decimal_cells(col, &cells, &nones)) return {};
        PyObject *(*apply)(PyObject *, PyObject *) = op == MoneyOp::add         ? PyNumber_Add
                                                     : op == MoneyOp::subtract  ? PyNumber_Subtract
                                                     : op == MoneyOp::multiply  ? PyNumber_Multiply
                                                     : op == MoneyOp::divide    ? PyNumber_TrueDivide
                                                     : op == MoneyOp::remainder ? floor_remainder
                                                                                : floor_divide;
        nb::object np = import("numpy");
        PyObject **dst;
        nb::object out = new_objects(cells.n, &dst);
        long precision = op == MoneyOp::divide ? std::max(decimal_digits(col), decimal_digits(decimal)) : 0;
        DecimalScope scope(op == MoneyOp::divide ? decimal_context(precision) : exact_decimal_context());
        // a division in the default's 28 digits natively, where its operands are read in place
        const DecimalMaker *maker = op == MoneyOp::divide && precision <= kQuotientDigits ? checked_maker() : nullptr;
        DecimalParts number_parts, cell, quotient;
        if (maker && (!parts_in_place(decimal.ptr(), &number_parts) || !in_native_range(number_parts))) maker = nullptr;
        auto *type = (PyTypeObject *)decimal_type();
        nb::object nan = np.attr("nan");
        for (size_t i = 0; i < cells.n; ++i) {
            PyObject *v = cells.cells[i], *r;
            if (PyObject_TypeCheck(v, type) && !decimal_is_nan(v)) {
                if (maker && parts_in_place(v, &cell) && in_native_range(cell) &&
                    quotient_parts(number_first ? number_parts : cell, number_first ? cell : number_parts, &quotient))
                    r = maker->make(quotient);
                else
                    r = number_first ? apply(decimal.ptr(), v) : apply(v, decimal.ptr());
                if (!r) return failed();
            } else {
                r = Py_NewRef(nan.ptr());
            }
            Py_SETREF(dst[i], r);
        }
        return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                               "copy"_a = false);
    }
    return {};
}

namespace {

// left / right over the cells of two columns of money: each row to as many
// digits as the widest Decimal of either column has (28 at least), natively
// in the default's 28 where the Decimals are read in place.
nb::object money_quotients(const ObjectCells &a, const ObjectCells &b, nb::handle left, nb::handle right) {
    long precision = std::max(decimal_digits(left), decimal_digits(right));
    DecimalScope scope(decimal_context(precision));
    const DecimalMaker *maker = precision <= kQuotientDigits ? checked_maker() : nullptr;
    auto *type = (PyTypeObject *)decimal_type();
    PyObject **dst;
    nb::object out = new_objects(a.n, &dst);
    nb::object nan = import("numpy").attr("nan");
    DecimalParts x, y, q;
    for (size_t i = 0; i < a.n; ++i) {
        PyObject *u = a.cells[i], *v = b.cells[i], *r;
        if (!PyObject_TypeCheck(u, type) || decimal_is_nan(u) || !PyObject_TypeCheck(v, type) || decimal_is_nan(v))
            r = Py_NewRef(nan.ptr());
        else if (maker && parts_in_place(u, &x) && parts_in_place(v, &y) && in_native_range(x) && in_native_range(y) &&
                 quotient_parts(x, y, &q))
            r = maker->make(q);
        else
            r = PyNumber_TrueDivide(u, v);
        if (!r) throw nb::python_error();
        Py_SETREF(dst[i], r);
    }
    return import("pandas").attr("Series")(out, "index"_a = left.attr("index"), "copy"_a = false);
}

}  // namespace

nb::object money_beside_money(MoneyOp op, ExactOperand left, ExactOperand right, bool square) {
    if (op != MoneyOp::add && op != MoneyOp::subtract && op != MoneyOp::multiply && op != MoneyOp::divide) return {};
    ObjectCells a, b;
    bool nones = false;
    if (!decimal_cells(left.value, &a, &nones) || !decimal_cells(right.value, &b, &nones) || a.n != b.n) return {};
    const ExactOperand operands[2] = {left, right};
    if (op == MoneyOp::divide) {
        try {
            return money_quotients(a, b, left.value, right.value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};  // a zero divisor: the caller's way words it
        }
    }
    DecimalOp natively = op == MoneyOp::add ? DecimalOp::add : op == MoneyOp::subtract ? DecimalOp::subtract
                                                                                      : DecimalOp::multiply;
    binaryfunc apply = op == MoneyOp::add ? PyNumber_Add : op == MoneyOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    try {
        DecimalScope exact(exact_decimal_context());
        if (nb::object r = decimal_columns_arith(left.value, right.value, natively, square); r.is_valid()) return r;
        // Decimals not made in place: each cell by the language's operator
        auto *type = (PyTypeObject *)decimal_type();
        PyObject **dst;
        nb::object out = new_objects(a.n, &dst);
        nb::object nan = import("numpy").attr("nan"), two = nb::int_(2);
        for (size_t i = 0; i < a.n; ++i) {
            PyObject *x = a.cells[i], *y = b.cells[i], *r;
            bool both = PyObject_TypeCheck(x, type) && !decimal_is_nan(x) && PyObject_TypeCheck(y, type) && !decimal_is_nan(y);
            r = !both ? Py_NewRef(nan.ptr()) : square ? PyNumber_Power(x, two.ptr(), Py_None) : apply(x, y);
            if (!r) throw nb::python_error();
            Py_SETREF(dst[i], r);
        }
        return import("pandas").attr("Series")(out, "index"_a = left.value.attr("index"), "copy"_a = false);
    } catch (nb::python_error &e) {
        // past exact digits it is worded, any other fault is the caller's way's
        e.restore();
        if (word_past_exact_digits(operands, 2) || !PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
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

namespace {

// The Decimal of `values` (one value, a column or array of objects) reaching
// furthest from the units, and the column's name (invalid where none).
struct Widest {
    nb::object value, column;
    long reach = -1;
};

void widest_of(nb::handle values, nb::handle label, Widest &w) {
    static PyObject *adjusted = PyUnicode_InternFromString("adjusted");
    auto look = [&](PyObject *d, nb::handle column) {
        if (!PyObject_TypeCheck(d, (PyTypeObject *)decimal_type())) return;
        // (the reach of one not finite is 0: asked whether it is only when it would be the widest)
        nb::object exponent = nb::steal(PyObject_CallMethodNoArgs(d, adjusted));
        if (!exponent.is_valid()) throw nb::python_error();
        long at = PyLong_AsLong(exponent.ptr());
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        long reach = at < 0 ? -at : at;
        if (reach <= w.reach || !truthy(nb::handle(d).attr("is_finite")())) return;
        w.reach = reach;
        w.value = nb::borrow(d);
        w.column = column.is_valid() ? nb::borrow(column) : nb::object();
    };
    bool column = is_series(values);
    if (!column && !is_instance(values, import("numpy").attr("ndarray"))) return look(values.ptr(), label);
    nb::object dtype = nb::getattr(values, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return;
    nb::object cells = column ? nb::object(values.attr("to_numpy")()) : nb::borrow(values);
    nb::object items = nb::steal(PySequence_Fast(cells.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    nb::object name = column ? nb::object(nb::getattr(values, KIT_NAME("name"))) : nb::borrow(label);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **p = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) look(p[i], name);
}

// "column 'x' holds 1E+999999999" (or "the value 1E+999999999").
nb::object widest_text(const Widest &w) {
    nb::object value = nb::str(w.value);
    if (w.column.is_valid() && !w.column.is_none()) return nb::str("column {!r} holds {}").format(w.column, value);
    return nb::str("the value {}").format(value);
}

// What a step does about a value past exact computation.
constexpr const char *kReplaceIt = "replace the value (or filter it out) first";

}  // namespace

bool word_past_exact_digits(const ExactOperand *operands, size_t n) {
    if (!PyErr_Occurred()) return false;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // no lookup runs with an error in flight
    static PyObject *inexact = nullptr;
    if (!inexact) inexact = nb::object(import("decimal").attr("Inexact")).release().ptr();
    if (!PyErr_GivenExceptionMatches(type, inexact)) {
        PyErr_Restore(type, value, trace);
        return false;
    }
    // the message below says all it said
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    Widest w;
    for (size_t i = 0; i < n; ++i)
        if (operands[i].value.is_valid())
            widest_of(operands[i].value, operands[i].label.is_valid() ? operands[i].label : nb::none(), w);
    nb::object what = w.value.is_valid() ? widest_text(w) : nb::str("a value");
    nb::object text =
        nb::str("{}: its exact result needs more than {} digits; {}").format(what, kExactResultDigits, kReplaceIt);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    return true;
}

void require_held_decimals(nb::handle values) {
    Widest w;
    widest_of(values, nb::none(), w);
    if (w.reach < kExactDigits) return;
    nb::object text = nb::str("{}, which reaches 10**{} either way, further than exact values go; {}")
                          .format(widest_text(w), kExactDigits, kReplaceIt);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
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

nb::handle written_number_type() {
    static PyObject *type = nullptr;  // not a guarded static: making it runs the interpreter
    if (!type) {
        nb::dict body;
        body["__slots__"] = nb::make_tuple("text");
        // the formula module binds it under this name, so that it pickles as itself
        body["__module__"] = "korvantacore.wrangle";
        body["__qualname__"] = "_WrittenNumber";
        body["__doc__"] = "A number of a formula with the text it was written as.";
        nb::object bases = nb::make_tuple(nb::handle((PyObject *)&PyFloat_Type));
        type = nb::object(import("builtins").attr("type")("_WrittenNumber", bases, body)).release().ptr();
    }
    return type;
}

nb::object written_number(double value, nb::handle text) {
    nb::object n = written_number_type()(value);
    nb::setattr(n, "text", text);
    return n;
}

nb::object decimal_of_float(nb::handle f) {
    if (is_written_number(f.ptr())) return nb::handle(decimal_type())(nb::getattr(f, "text"));
    return nb::handle(decimal_type())(nb::repr(f));
}

namespace {

// The cells of a 1-D column of objects (a pandas Series or a numpy array)
// into `read`, or false for any other value (another library's column too,
// whose cells are not here).
bool column_object_cells(nb::handle v, nb::object &values, ObjectCells &read) {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p) || PyUnicode_Check(p) || p == Py_None) return false;
    if (!is_series(v) && !PyObject_TypeCheck(p, (PyTypeObject *)import("numpy").attr("ndarray").ptr())) return false;
    PyObject *dtype = PyObject_GetAttr(p, KIT_NAME("dtype").ptr());
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    nb::object type = nb::steal(dtype);
    bool objects = text_is(nb::getattr(type, KIT_NAME("kind"), nb::none()), "O");
    // pandas' texts say "O" too, but hold texts and blanks only: nothing to look for
    if (objects && is_instance(type, import("pandas").attr("StringDtype"))) return false;
    if (!objects || !nb::hasattr(v, "shape") || nb::len(nb::getattr(v, KIT_NAME("shape"))) != 1 ||
        nb::hasattr(v, "__dask_graph__"))
        return false;
    values = is_series(v) ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    // the cells read in place (a list of a million of them costs more than the look)
    any_cells(values, &read);
    return true;
}

// `v` (a Series or an array whose cells are `values`) with the cells from
// `first` on that `mend` gives a value for (an invalid object for the others)
// replaced; `v` itself where none is.
template <class Mend>
nb::object mended_cells(nb::handle v, nb::handle values, const ObjectCells &read, size_t first, Mend mend) {
    nb::object out;
    for (size_t i = first; i < read.n; ++i) {
        nb::object m = mend(read.cells[i]);
        if (!m.is_valid()) continue;
        if (!out.is_valid()) out = import("numpy").attr("array")(values, "dtype"_a = "object");
        out[nb::int_(i)] = m;
    }
    if (!out.is_valid()) return nb::borrow(v);
    if (!is_series(v)) return out;
    return import("pandas").attr("Series")(out, "index"_a = v.attr("index"), "name"_a = v.attr("name"));
}

}  // namespace

nb::object floats_beside_decimals(nb::handle v) {
    nb::object values;
    ObjectCells read;
    if (!column_object_cells(v, values, read)) return nb::borrow(v);
    auto held = [](PyObject *c) { return PyFloat_Check(c) && std::isfinite(PyFloat_AS_DOUBLE(c)); };
    size_t first = read.n;
    bool decimals = false;
    for (size_t i = 0; i < read.n && !(decimals && first < read.n); ++i) {
        decimals = decimals || is_decimal(read.cells[i]);
        if (first == read.n && held(read.cells[i])) first = i;
    }
    if (!decimals || first == read.n) return nb::borrow(v);
    return mended_cells(v, values, read, first,
                        [&](PyObject *c) { return held(c) ? decimal_of_float(c) : nb::object(); });
}

nb::object float_beside_decimals(nb::handle number, nb::handle other) {
    PyObject *f = number.ptr();
    if (!PyFloat_Check(f) || !std::isfinite(PyFloat_AS_DOUBLE(f))) return nb::borrow(number);
    bool decimals = is_decimal(other.ptr());
    nb::object values;
    ObjectCells read;
    if (!decimals && column_object_cells(other, values, read))
        for (size_t i = 0; i < read.n && !decimals; ++i) decimals = is_decimal(read.cells[i]);
    return decimals ? decimal_of_float(number) : nb::borrow(number);
}

nb::object plain_written(nb::handle v) {
    if (is_written_number(v.ptr())) return nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v.ptr())));
    nb::object values;
    ObjectCells read;
    if (!column_object_cells(v, values, read)) return nb::borrow(v);
    size_t first = 0;
    while (first < read.n && !is_written_number(read.cells[first])) ++first;
    if (first == read.n) return nb::borrow(v);
    return mended_cells(v, values, read, first, [](PyObject *c) {
        return is_written_number(c) ? nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(c))) : nb::object();
    });
}

namespace {

// decimal.getcontext and decimal.setcontext, looked up once.
struct ContextCalls {
    PyObject *get = nullptr, *set = nullptr;
};

const ContextCalls &context_calls() {
    static ContextCalls calls;  // not a guarded static: the lookups run the interpreter
    if (!calls.set) {
        nb::object decimal = import("decimal");
        calls.get = nb::object(decimal.attr("getcontext")).release().ptr();
        calls.set = nb::object(decimal.attr("setcontext")).release().ptr();
    }
    return calls;
}

}  // namespace

DecimalScope::DecimalScope(nb::handle context) {
    const ContextCalls &calls = context_calls();
    PyObject *saved = PyObject_CallNoArgs(calls.get);
    if (!saved) throw nb::python_error();
    saved_ = nb::steal(saved);
    PyObject *r = PyObject_CallOneArg(calls.set, context.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

DecimalScope::~DecimalScope() {
    nb::error_scope keep;  // an error in flight stays the caller's
    PyObject *r = PyObject_CallOneArg(context_calls().set, saved_.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

}  // namespace kit
