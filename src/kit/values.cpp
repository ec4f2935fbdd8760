#include "kit/values.h"

#include "kit/columns.h"
#include "kit/csv_decimals.h"
#include "kit/decimal_objects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kit {

using namespace nb::literals;

namespace {

// What a dtype says about a column without looking at its values.
enum class DtypeSays { plain, look, convert, leave };

// The kind letter of a dtype ("i", "f", "O", ...), or 0.
char dtype_kind(nb::handle dtype) {
    PyObject *kind = PyObject_GetAttr(dtype.ptr(), KIT_NAME("kind").ptr());
    if (!kind) {
        PyErr_Clear();
        return 0;
    }
    nb::object k = nb::steal(kind);
    if (!PyUnicode_Check(kind) || PyUnicode_GetLength(kind) != 1) return 0;
    Py_UCS4 c = PyUnicode_ReadChar(kind, 0);
    return c < 128 ? (char)c : 0;
}

Py_ssize_t itemsize(nb::handle dtype) { return nb::cast<Py_ssize_t>(nb::getattr(dtype, KIT_NAME("itemsize"))); }

// Whether a numpy date or duration dtype counts nanoseconds ("<M8[ns]", "<m8[ns]").
bool in_nanoseconds(nb::handle dtype) {
    nb::object text = nb::getattr(dtype, KIT_NAME("str"));
    const char *s = PyUnicode_AsUTF8(text.ptr());
    if (!s) throw nb::python_error();
    size_t n = std::strlen(s);
    return n >= 4 && std::strcmp(s + n - 4, "[ns]") == 0;
}

// The text dtype a CSV load gives: `str` where pandas keeps texts in a string
// dtype with NaN blanks, the general object dtype on older pandas.
nb::handle csv_text_dtype() {
    static PyObject *dtype = nullptr;
    if (!dtype) {
        nb::object pd = import("pandas");
        dtype = nb::object(pd.attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype")).release().ptr();
    }
    return dtype;
}

bool is_numpy_dtype(nb::handle dtype) { return is_instance(dtype, import("numpy").attr("dtype")); }

bool is_object_dtype(nb::handle dtype) { return dtype_kind(dtype) == 'O' && is_numpy_dtype(dtype); }

nb::handle masked_dtype() {
    static PyObject *masked = nullptr;
    if (!masked) masked = nb::object(import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")).release().ptr();
    return masked;
}

DtypeSays judge_dtype(nb::handle dtype) {
    if (is_numpy_dtype(dtype)) {
        switch (dtype_kind(dtype)) {
            case 'O': return DtypeSays::look;
            case 'b': return DtypeSays::plain;
            case 'i': return itemsize(dtype) == 8 ? DtypeSays::plain : DtypeSays::convert;
            case 'f': {  // float16 and float32 widen; a long double is left as it is
                Py_ssize_t size = itemsize(dtype);
                return size == 8 ? DtypeSays::plain : size < 8 ? DtypeSays::convert : DtypeSays::leave;
            }
            case 'u': return DtypeSays::convert;  // int64 where they fit, else Python ints
            case 'M':
            case 'm': return in_nanoseconds(dtype) ? DtypeSays::plain : DtypeSays::convert;
            default: return DtypeSays::leave;
        }
    }
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype")))
        return text_is(nb::getattr(dtype, KIT_NAME("unit")), "ns") ? DtypeSays::plain : DtypeSays::convert;
    if (is_instance(dtype, pd.attr("StringDtype"))) {
        if (dtype.equal(csv_text_dtype())) return DtypeSays::plain;
        return DtypeSays::convert;
    }
    if (is_instance(dtype, pd.attr("CategoricalDtype")) || is_instance(dtype, pd.attr("ArrowDtype")))
        return DtypeSays::convert;
    if (is_instance(dtype, masked_dtype())) return DtypeSays::convert;
    return DtypeSays::leave;
}

nb::object pd_attr(const char *name) { return import("pandas").attr(name); }

nb::object astype(nb::handle col, nb::handle dtype) { return col.attr("astype")(dtype); }
nb::object astype(nb::handle col, const char *dtype) { return col.attr("astype")(dtype); }

bool has_blanks(nb::handle col) { return truthy(nb::getattr(col, KIT_NAME("hasnans"))); }

// Whether an object is None or a float NaN, the blanks of an object column
// as the language's own values.
bool is_blank_object(PyObject *v) { return v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))); }

nb::handle decimal_type();

// Whether a value is a blank (None, NaN, NA, NaT), the common scalars told
// without calling pandas.
bool is_blank(nb::handle v) {
    PyObject *p = v.ptr();
    if (p == Py_None) return true;
    if (PyFloat_CheckExact(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
    if (PyLong_CheckExact(p) || PyBool_Check(p) || PyUnicode_CheckExact(p)) return false;
    // a Decimal is a value unless it is a NaN (whose test pandas makes: it refuses a signalling one)
    if (Py_IS_TYPE(p, (PyTypeObject *)decimal_type().ptr()) && !decimal_is_nan(p)) return false;
    return truthy(import("pandas").attr("isna")(v));
}

// A column of these values (NaN for a blank), with the column's index and name.
nb::object object_column(nb::handle col, nb::handle values) {
    return import("pandas").attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "dtype"_a = "object");
}

bool compare(nb::handle a, int op, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------- numbers by what they are

// The scalar kinds a column of numbers held as objects mixes.
enum class Scalar { whole, fraction, decimal, other };

nb::handle decimal_type() {
    static PyObject *type = nullptr;
    if (!type) type = nb::object(import("decimal").attr("Decimal")).release().ptr();
    return type;
}

Scalar scalar_of(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyBool_Check(p)) return Scalar::other;
    if (PyLong_Check(p)) return Scalar::whole;
    if (PyFloat_Check(p)) return Scalar::fraction;
    if (Py_IS_TYPE(p, (PyTypeObject *)decimal_type().ptr())) return Scalar::decimal;
    static PyObject *truth = nullptr, *integer = nullptr, *floating = nullptr;
    if (!truth) {
        nb::object np = import("numpy");
        integer = nb::object(np.attr("integer")).release().ptr();
        floating = nb::object(np.attr("floating")).release().ptr();
        truth = nb::object(np.attr("bool_")).release().ptr();
    }
    if (is_instance(v, truth)) return Scalar::other;
    if (is_instance(v, integer)) return Scalar::whole;
    if (is_instance(v, floating)) return Scalar::fraction;
    if (is_instance(v, decimal_type())) return Scalar::decimal;
    return Scalar::other;
}

// 2**53: past it float64 skips whole numbers.
nb::object float_whole_limit() {
    static PyObject *limit = nb::int_(1LL << 53).release().ptr();
    return nb::borrow(limit);
}

bool within(nb::handle v, nb::handle low, nb::handle high) {
    return !compare(v, Py_LT, low) && !compare(v, Py_GT, high);
}

nb::object int64_low() {
    static PyObject *v = nb::int_(INT64_MIN).release().ptr();
    return nb::borrow(v);
}

nb::object int64_high() {
    static PyObject *v = nb::int_(INT64_MAX).release().ptr();
    return nb::borrow(v);
}

// Whether float64 holds the value as a CSV load of its text would read it: a
// whole number within 2**53, any float, a Decimal whose float reads back as it.
bool float_holds(nb::handle v, Scalar s) {
    switch (s) {
        case Scalar::fraction: return true;
        case Scalar::whole: {
            nb::object limit = float_whole_limit();
            return within(nb::int_(nb::handle(v)), -limit, limit);
        }
        case Scalar::decimal: {
            nb::object as_float = nb::float_(nb::handle(v));
            return compare(decimal_type()(nb::repr(as_float)), Py_EQ, v);
        }
        default: return false;
    }
}

// A new numpy array of n values of `dtype` and its writable data, typed.
template <class T>
nb::object new_array(size_t n, const char *dtype, T **data) {
    void *raw = nullptr;
    nb::object arr = kit::new_array(n, dtype, &raw);
    *data = static_cast<T *>(raw);
    return arr;
}

nb::object series_like(nb::handle col, nb::handle values) {
    return import("pandas").attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

constexpr int64_t kFloatWhole = int64_t(1) << 53;

// The whole numbers of an Int64 column read natively from its values and
// mask, as whole_numbers reads them (float64 with NaN blanks where a blank
// and every value within 2**53 allow, else as it is); an invalid object for
// other nullable kinds.
nb::object masked_whole_numbers(nb::handle col) {
    MaskedInts ints;
    if (!masked_ints(col, &ints)) return {};
    const int64_t *x = ints.values;
    const uint8_t *m = ints.blank;
    size_t n = ints.size;
    bool blank = false, within = true, any = false;
    // in blocks, until the three are told: the mask's bytes looked for as
    // memchr looks, and a value's bits past 2**54 after 2**53 is added, in a
    // loop without a branch per row, telling that it may be past 2**53 (2**53
    // itself too), which its rows then tell exactly
    constexpr size_t kBlock = 4096;
    for (size_t at = 0; at < n && !(blank && any && !within); at += kBlock) {
        size_t end = std::min(n, at + kBlock);
        uint64_t far = 0;
        for (size_t i = at; i < end; ++i) far |= ((uint64_t)x[i] + (uint64_t)kFloatWhole) >> 54;
        // the mask's bytes are numpy's truth values, 0 and 1
        if (!blank) blank = std::memchr(m + at, 1, end - at) != nullptr;
        if (!any) any = std::memchr(m + at, 0, end - at) != nullptr;
        if (far)
            for (size_t i = at; i < end && within; ++i) within = m[i] || (x[i] >= -kFloatWhole && x[i] <= kFloatWhole);
    }
    if (!any) return astype(col, "float64");  // only blanks
    if (!blank) return astype(col, "int64");
    if (!within) return nb::borrow(col);
    double *out;
    nb::object floats = new_array(n, "float64", &out);
    for (size_t i = 0; i < n; ++i) out[i] = m[i] ? std::nan("") : (double)x[i];
    return series_like(col, floats);
}

// The whole numbers of an Arrow int64 column through Arrow's own kernels, as
// whole_numbers reads them: int64 without a blank, float64 with NaN blanks
// where every value is within 2**53; an invalid object otherwise.
nb::object arrow_whole_numbers(nb::handle col) {
    nb::object pa_type = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), "pyarrow_dtype");
    if (!equals(pa_type, import("pyarrow").attr("int64")())) return {};
    nb::object chunked = nb::getattr(col.attr("array"), "_pa_array");
    long long blanks = nb::cast<long long>(nb::getattr(chunked, "null_count"));
    if (blanks == 0) return astype(col, "int64");
    if (blanks == (long long)nb::len(chunked)) return {};
    nb::object bounds = import("pyarrow.compute").attr("min_max")(chunked);
    long long low = nb::cast<long long>(bounds["min"].attr("as_py")());
    long long high = nb::cast<long long>(bounds["max"].attr("as_py")());
    if (low < -kFloatWhole || high > kFloatWhole) return {};
    return series_like(col, chunked.attr("to_numpy")());
}

// Whole numbers held as the language's ints (blanks None or NaN), read
// natively as whole_numbers reads them: int64 without a blank, float64 with
// NaN blanks where every one is within 2**53, else Int64. An invalid object
// for any other column (other values, nothing but blanks, numbers past
// int64), which the general reading takes.
nb::object native_object_ints(nb::handle col) {
    nb::object np = import("numpy");
    nb::object values = np.attr("ascontiguousarray")(col.attr("to_numpy")());
    if (!text_is(nb::getattr(nb::getattr(values, KIT_NAME("dtype")), KIT_NAME("kind")), "O")) return {};
    size_t n = nb::cast<size_t>(nb::getattr(values, KIT_NAME("size")));
    nb::object address = nb::getattr(values, "__array_interface__")["data"][0];
    auto *cells = (PyObject *const *)PyLong_AsVoidPtr(address.ptr());
    if (!cells && n) throw nb::python_error();
    bool blank = false, within = true, any = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return {};
            any = true;
            within &= x >= -kFloatWhole && x <= kFloatWhole;
        } else if (is_blank_object(v)) {
            blank = true;
        } else {
            return {};
        }
    }
    if (!any) return {};
    if (blank && !within) {
        // Int64, as whole_numbers gives a blank beside a number past 2**53
        int64_t *data;
        uint8_t *mask;
        nb::object ints = new_array(n, "int64", &data), blanks = new_array(n, "bool", &mask);
        for (size_t i = 0; i < n; ++i) {
            bool number = PyLong_CheckExact(cells[i]);
            mask[i] = !number;
            data[i] = number ? PyLong_AsLongLong(cells[i]) : 0;
        }
        return series_like(col, import("pandas").attr("arrays").attr("IntegerArray")(ints, blanks));
    }
    if (!blank) {
        int64_t *out;
        nb::object ints = new_array(n, "int64", &out);
        for (size_t i = 0; i < n; ++i) out[i] = PyLong_AsLongLong(cells[i]);
        return series_like(col, ints);
    }
    double *out;
    nb::object floats = new_array(n, "float64", &out);
    for (size_t i = 0; i < n; ++i)
        out[i] = PyLong_CheckExact(cells[i]) ? (double)PyLong_AsLongLong(cells[i]) : std::nan("");
    return series_like(col, floats);
}

// Whole numbers that fit int64 as Int64. An Arrow column (ints, or decimals
// holding whole numbers) is taken from its Arrow values: pandas' own cast
// judges them by a float of the largest one (2**53 + 1 reads as 2**53).
nb::object as_masked_int64(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (text_is(kit::str(dtype), "Int64")) return nb::borrow(col);
    nb::object pd = import("pandas");
    nb::object pa_types = import("pyarrow").attr("types");
    if (is_instance(dtype, pd.attr("ArrowDtype")) &&
        (truthy(pa_types.attr("is_integer")(dtype.attr("pyarrow_dtype"))) ||
         truthy(pa_types.attr("is_decimal")(dtype.attr("pyarrow_dtype"))))) {
        nb::object pa = import("pyarrow");
        nb::object values = pa.attr("array")(col).attr("cast")(pa.attr("int64")());
        nb::object masked = pd.attr("Int64Dtype")().attr("__from_arrow__")(values);
        return pd.attr("Series")(masked, "index"_a = col.attr("index"), "name"_a = col.attr("name"), "copy"_a = false);
    }
    return astype(col, "Int64");
}

// Whole numbers in the kind that holds them: int64 without blanks, float64
// with blanks where every value is within 2**53 (as a CSV load gives them),
// Int64 where a blank and their size need it, Python ints as objects (NaN
// blanks) past int64. `col` holds whole numbers of any kind.
nb::object whole_numbers(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (is_instance(dtype, masked_dtype()))
        if (nb::object fast = masked_whole_numbers(col); fast.is_valid()) return fast;
    if (is_instance(dtype, import("pandas").attr("ArrowDtype")))
        if (nb::object fast = arrow_whole_numbers(col); fast.is_valid()) return fast;
    bool blanks = has_blanks(col);
    auto as_floats = [&] {
        // objects (Decimals of a decimal128 column) may hold NA blanks, which float() refuses
        if (is_object_dtype(nb::getattr(col, KIT_NAME("dtype"))))
            return astype(col.attr("where")(col.attr("notna")(), import("numpy").attr("nan")), "float64");
        return astype(col, "float64");
    };
    nb::object low = col.attr("min")(), high = col.attr("max")();
    if (is_blank(low)) return as_floats();  // only blanks
    low = nb::int_(low);
    high = nb::int_(high);
    bool fits = !compare(low, Py_LT, int64_low()) && !compare(high, Py_GT, int64_high());
    nb::object limit = float_whole_limit();
    if (!blanks && fits) return astype(col, "int64");
    if (blanks && !compare(low, Py_LT, -limit) && !compare(high, Py_GT, limit)) return as_floats();
    if (fits) return as_masked_int64(col);
    // past int64: Python ints; a column already so is kept (numpy's uint64 made natively)
    if (nb::object ints = uint64_objects(col); ints.is_valid()) return object_column(col, ints);
    nb::list values;
    bool same = is_object_dtype(nb::getattr(col, KIT_NAME("dtype")));
    nb::object nan = import("numpy").attr("nan");
    ObjectCells cells;
    any_cells(col, &cells);
    for (size_t i = 0; i < cells.n; ++i) {
        nb::handle v = cells.cells[i];
        if (is_blank(v)) {
            same &= PyFloat_Check(v.ptr());
            values.append(nan);
        } else {
            same &= PyLong_CheckExact(v.ptr());
            values.append(nb::int_(v));
        }
    }
    return same ? nb::borrow(col) : object_column(col, values);
}

// Numbers (blanks NaN) as Decimals: floats by their shortest text, as a CSV
// load reads it, whole numbers exactly.
nb::list as_decimals(nb::handle values) {
    nb::list decimals;
    for (nb::handle v : values) {
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) {
            decimals.append(v);
            continue;
        }
        Scalar s = scalar_of(v);
        decimals.append(s == Scalar::decimal    ? nb::borrow(v)
                        : s == Scalar::fraction ? decimal_type()(nb::repr(nb::float_(v)))
                                                : decimal_type()(nb::int_(v)));
    }
    return decimals;
}

// Decimal numbers: float64 where it holds every value as a CSV load of its
// text reads it and none is a Decimal, else Decimal objects (NaN blanks),
// which keep every digit. A column of Decimals stays one however short they
// are: float64 "holds" 0.10, but adds it in binary.
nb::object decimal_numbers(nb::handle col) {
    nb::list values;
    bool floats = true, same = is_object_dtype(nb::getattr(col, KIT_NAME("dtype")));
    nb::object nan = import("numpy").attr("nan");
    ObjectCells cells;
    any_cells(col, &cells);
    for (size_t i = 0; i < cells.n; ++i) {
        nb::handle v = cells.cells[i];
        if (is_blank(v)) {
            same &= PyFloat_Check(v.ptr());
            values.append(nan);
            continue;
        }
        Scalar s = scalar_of(v);
        floats = floats && s != Scalar::decimal && float_holds(v, s);
        same &= s == Scalar::decimal;
        values.append(v);
    }
    if (floats) return astype(object_column(col, values), "float64");
    if (same) return nb::borrow(col);
    return object_column(col, as_decimals(values));
}

// Numbers held as objects, of any scalar kinds: whole numbers (ints) as
// whole_numbers gives them, others (a Decimal among them, whole or not) as
// decimal_numbers does; an invalid object when a value is no number.
nb::object object_numbers(nb::handle col) {
    bool whole = true;
    nb::list values;
    nb::object nan = import("numpy").attr("nan");
    ObjectCells cells;
    any_cells(col, &cells);
    for (size_t i = 0; i < cells.n; ++i) {
        nb::handle v = cells.cells[i];
        if (is_blank(v)) {
            values.append(nan);
            continue;
        }
        Scalar s = scalar_of(v);
        if (s == Scalar::other) return nb::object();
        if (s == Scalar::fraction || s == Scalar::decimal) whole = false;
        values.append(v);
    }
    if (!whole) return decimal_numbers(col);
    nb::list ints;
    bool python_ints = true;
    for (nb::handle v : values) {
        if (PyFloat_Check(v.ptr())) {
            ints.append(v);
        } else {
            python_ints &= PyLong_CheckExact(v.ptr());
            ints.append(nb::int_(v));
        }
    }
    return whole_numbers(python_ints ? nb::borrow(col) : object_column(col, ints));
}

nb::object in_ns_or_fail(nb::handle col);

// Dates and durations count nanoseconds, whatever unit holds them; a column
// with a date that nanoseconds cannot count (before 1677 or after 2262)
// stays in its unit, for the step that reads it to treat as its own rules say.
nb::object in_ns(nb::handle col) {
    try {
        return in_ns_or_fail(col);
    } catch (nb::python_error &e) {
        nb::object errors = import("pandas.errors");
        if (!e.matches(errors.attr("OutOfBoundsDatetime")) && !e.matches(errors.attr("OutOfBoundsTimedelta"))) throw;
    }
    return nb::borrow(col);
}

nb::object in_ns_or_fail(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    char kind = dtype_kind(dtype);
    if (kind == 'm') return in_nanoseconds(dtype) ? nb::borrow(col) : astype(col, "timedelta64[ns]");
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) {
        if (text_is(nb::getattr(dtype, KIT_NAME("unit")), "ns")) return nb::borrow(col);
        return astype(col, pd.attr("DatetimeTZDtype")("ns", dtype.attr("tz")));
    }
    if (kind == 'M') return in_nanoseconds(dtype) ? nb::borrow(col) : astype(col, "datetime64[ns]");
    return nb::borrow(col);
}

// Whether every blank of a column of objects is a float NaN (rather than
// None, NA or NaT) and every value a Python truth value (not a numpy one,
// whose sum is a truth value rather than a count).
bool plain_truths(nb::handle col) {
    ObjectCells cells;
    any_cells(col, &cells);
    for (size_t i = 0; i < cells.n; ++i) {
        if (PyBool_Check(cells.cells[i])) continue;
        if (!PyFloat_Check(cells.cells[i])) return false;
    }
    return true;
}

// Truth values with blanks: objects True and False, NaN for a blank (as a
// CSV load of such a column gives them).
nb::object truths(nb::handle col) {
    if (!has_blanks(col)) return astype(col, "bool");
    if (is_object_dtype(nb::getattr(col, KIT_NAME("dtype"))) && plain_truths(col)) return nb::borrow(col);
    nb::list values;
    nb::object nan = import("numpy").attr("nan");
    ObjectCells cells;
    any_cells(col, &cells);
    for (size_t i = 0; i < cells.n; ++i) {
        nb::handle v = cells.cells[i];
        values.append(is_blank(v) ? nan : nb::bool_(truthy(v)));
    }
    return object_column(col, values);
}

// Texts held as the language's str (blanks None or NaN) in the CSV text
// dtype, as astype gives them: the Arrow buffers filled straight from each
// str's own characters (ASCII in place, others by their UTF-8). An invalid
// object for any other column (another value, nothing but blanks, a lone
// surrogate, texts the dtype does not keep in Arrow, a Series of another
// class, whose astype keeps its class), which the general reading takes.
nb::object native_object_texts(nb::handle col) {
    nb::handle dtype = csv_text_dtype();
    if (!text_is(nb::getattr(dtype, "storage", nb::none()), "pyarrow")) return {};
    if (col.type().ptr() != import("pandas").attr("Series").ptr()) return {};
    nb::object values = import("numpy").attr("ascontiguousarray")(col.attr("to_numpy")());
    if (!text_is(nb::getattr(nb::getattr(values, KIT_NAME("dtype")), KIT_NAME("kind")), "O")) return {};
    size_t n = nb::cast<size_t>(nb::getattr(values, KIT_NAME("size")));
    nb::object address = nb::getattr(values, "__array_interface__")["data"][0];
    auto *cells = (PyObject *const *)PyLong_AsVoidPtr(address.ptr());
    if (!cells && n) throw nb::python_error();
    // the first value tells: texts go on, anything else is left at once
    size_t first = 0;
    while (first < n && is_blank_object(cells[first])) ++first;
    if (first == n || !PyUnicode_CheckExact(cells[first])) return {};
    ArrowTextsBuilder texts(n, n * 16, true);
    int64_t *offsets = texts.offsets();
    size_t used = 0, capacity = n * 16;
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const char *ahead = (const char *)cells[i + kAhead];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        PyObject *v = cells[i];
        const char *text;
        Py_ssize_t size;
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            text = (const char *)PyUnicode_DATA(v);
            size = PyUnicode_GET_LENGTH(v);
        } else if (PyUnicode_CheckExact(v)) {
            if (!(text = PyUnicode_AsUTF8AndSize(v, &size))) {
                PyErr_Clear();
                return {};
            }
        } else if (is_blank_object(v)) {
            texts.set_missing(i);
            offsets[i + 1] = (int64_t)used;
            continue;
        } else {
            return {};
        }
        if (used + (size_t)size > capacity) {
            capacity = std::max(2 * capacity, used + (size_t)size);
            texts.reserve(capacity);
        }
        std::memcpy(texts.data() + used, text, (size_t)size);
        used += (size_t)size;
        offsets[i + 1] = (int64_t)used;
    }
    // with the column's attrs and flags, as astype passes them on
    return series_like(col, texts.finish(used, dtype)).attr("__finalize__")(col);
}

// A column of general objects, by what its values are. `not_money`: the
// caller has found it no column of money.
nb::object plain_objects(nb::handle col, bool not_money = false) {
    if (nb::object money = not_money ? nb::object() : decimal_column(col); money.is_valid()) return money;
    if (nb::object ints = native_object_ints(col); ints.is_valid()) return ints;
    if (nb::object texts = native_object_texts(col); texts.is_valid()) return texts;
    nb::object pd = import("pandas");
    nb::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(col, "skipna"_a = true);
    try {
        if (text_is(inferred, "string")) {
            if (is_object_dtype(csv_text_dtype())) return nb::borrow(col);
            return astype(col, csv_text_dtype());
        }
        if (text_is(inferred, "floating")) return astype(col, "float64");
        if (text_is(inferred, "integer") || text_is(inferred, "decimal") || text_is(inferred, "mixed-integer-float") ||
            text_is(inferred, "mixed-integer") || text_is(inferred, "mixed")) {
            nb::object numbers = object_numbers(col);
            if (numbers.is_valid()) return numbers;
            return nb::borrow(col);
        }
        if (text_is(inferred, "boolean")) return truths(col);
        if (text_is(inferred, "datetime64") || text_is(inferred, "datetime") || text_is(inferred, "date"))
            return in_ns(pd.attr("to_datetime")(col));
        if (text_is(inferred, "timedelta64") || text_is(inferred, "timedelta"))
            return in_ns(pd.attr("to_timedelta")(col));
    } catch (nb::python_error &e) {
        // dates in several zones: they stay objects
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::borrow(col);
}

// An Arrow column by its Arrow type.
nb::object plain_arrow(nb::handle col, nb::handle dtype) {
    nb::object types = import("pyarrow").attr("types");
    nb::object pa_type = dtype.attr("pyarrow_dtype");
    auto is = [&](const char *test) { return truthy(types.attr(test)(pa_type)); };
    if (is("is_integer")) return whole_numbers(col);
    if (is("is_floating")) return astype(col, "float64");
    if (is("is_decimal")) {
        // Decimals, whole (a database's NUMERIC(p,0)) or with places
        if (nb::object money = arrow_money(col); money.is_valid()) return money;  // read from its buffers
        return decimal_numbers(astype(col, "object"));
    }
    if (is("is_boolean")) return truths(col);
    if (is("is_string") || is("is_large_string")) return astype(col, csv_text_dtype());
    // in their own unit first (the unit a date past nanoseconds then stays in)
    if (is("is_timestamp")) {
        return in_ns(numpy_stamps(col));
    }
    if (is("is_date")) return in_ns(astype(col, "datetime64[s]"));  // days, as their Python dates read
    if (is("is_duration")) return in_ns(astype(col, nb::str("timedelta64[{}]").format(pa_type.attr("unit"))));
    if (is("is_dictionary"))  // the values themselves, by their own type
        return plain_column(astype(col, import("pandas").attr("ArrowDtype")(pa_type.attr("value_type"))));
    return nb::borrow(col);
}

nb::object convert(nb::handle col, nb::handle dtype) {
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("CategoricalDtype"))) {
        if (nb::object plain = plain_by_codes(col); plain.is_valid()) return plain;
        // The categories' values row by row (blanks NaN), then by what they
        // are; with blanks as objects, so whole categories keep every digit.
        nb::object np = import("numpy");
        nb::object values;
        if (has_blanks(col)) {  // code -1 picks the NaN put after the categories
            nb::object cat = col.attr("cat");
            nb::object categories = np.attr("asarray")(cat.attr("categories"), "dtype"_a = "object");
            nb::object with_blank = np.attr("append")(categories, np.attr("array")(nb::make_tuple(np.attr("nan")),
                                                                                   "dtype"_a = "object"));
            values = with_blank[np.attr("asarray")(cat.attr("codes"))];
        } else {
            values = np.attr("asarray")(col);
        }
        nb::object plain = pd.attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                             "copy"_a = false);
        return plain_column(plain);
    }
    if (is_instance(dtype, pd.attr("ArrowDtype"))) return plain_arrow(col, dtype);
    if (is_instance(dtype, pd.attr("StringDtype"))) return astype(col, csv_text_dtype());
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) return in_ns(col);
    bool numpy = is_numpy_dtype(dtype);
    switch (dtype_kind(dtype)) {  // narrow numpy kinds widen; the nullable ones by their values
        case 'i':
            if (numpy) return astype(col, "int64");
            return whole_numbers(col);
        case 'u':
            if (numpy && itemsize(dtype) < 8) return astype(col, "int64");
            return whole_numbers(col);
        case 'f': return astype(col, "float64");
        case 'b': return truths(col);
        case 'M':
        case 'm': return in_ns(col);
        default: return nb::borrow(col);
    }
}

bool is_series(nb::handle col) { return is_instance(col, import("pandas").attr("Series")); }

}  // namespace

nb::object plain_column(nb::handle col) {
    if (!is_series(col)) return nb::borrow(col);
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    switch (judge_dtype(dtype)) {
        case DtypeSays::plain:
        case DtypeSays::leave: return nb::borrow(col);
        case DtypeSays::look: return plain_objects(col);
        case DtypeSays::convert: return convert(col, dtype);
    }
    return nb::borrow(col);
}

bool is_plain_column(nb::handle col) {
    if (!is_series(col)) return true;
    DtypeSays says = judge_dtype(nb::getattr(col, KIT_NAME("dtype")));
    if (says == DtypeSays::plain || says == DtypeSays::leave) return true;
    return plain_column(col).is(col);
}

void set_column_at(nb::handle out, Py_ssize_t at, nb::handle col, nb::handle index) {
    bool own_index = kit::truthy(nb::getattr(col, KIT_NAME("index")).attr("is_")(index));
    out.attr("isetitem")(at, own_index ? nb::borrow(col) : nb::object(nb::getattr(col, KIT_NAME("array"))));
}

nb::object plain_frame(nb::handle df, nb::handle labels, nb::list *exact) {
    nb::object pd = import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return nb::borrow(df);
    nb::object dtypes = nb::getattr(df, KIT_NAME("dtypes"));
    nb::object columns = labels.is_valid() ? nb::object(nb::getattr(df, KIT_NAME("columns"))) : nb::object();
    nb::object out;
    Py_ssize_t i = 0;
    for (nb::handle dtype : dtypes.attr("values")) {
        Py_ssize_t at = i++;
        DtypeSays says = judge_dtype(dtype);
        if (says == DtypeSays::plain || says == DtypeSays::leave) continue;
        if (labels.is_valid()) {
            int read = PySequence_Contains(labels.ptr(), nb::object(columns[at]).ptr());
            if (read < 0) throw nb::python_error();
            if (!read) continue;
        }
        nb::object col = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
        nb::object plain;
        if (says == DtypeSays::look && exact) {
            plain = decimal_column(col);
            if (plain.is_valid())
                exact->append(nb::object(columns.is_valid() ? columns : nb::getattr(df, KIT_NAME("columns")))[at]);
            else
                plain = plain_objects(col, true);
        } else {
            plain = plain_column(col);
        }
        if (plain.is(col)) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        set_column_at(out, at, plain, nb::getattr(df, KIT_NAME("index")));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

namespace {

// Whether a float64 column read from a CSV text holds a blank beside whole
// numbers only, one of them past 2**53 (where float64 may have changed it).
bool float_lost_digits(nb::handle col) {
    nb::object values = nb::hasattr(col, "to_numpy") ? nb::object(col.attr("to_numpy")()) : nb::borrow(col);
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    bool blank = false, past = false, whole = view.ndim == 1 && view.itemsize == 8;
    if (whole) {
        const char *base = static_cast<const char *>(view.buf);
        Py_ssize_t stride = view.strides ? view.strides[0] : 8;
        constexpr double kLimit = 9007199254740992.0;  // 2**53
        for (Py_ssize_t i = 0; i < view.shape[0] && whole; ++i) {
            double x;
            std::memcpy(&x, base + i * stride, sizeof x);
            if (std::isnan(x)) {
                blank = true;
            } else if (std::isinf(x) || x != std::floor(x)) {
                whole = false;
            } else if (std::fabs(x) >= kLimit) {
                past = true;
            }
        }
    }
    PyBuffer_Release(&view);
    return whole && blank && past;
}

// Whether a text is a whole number as a CSV holds one: a sign, then digits
// (blanks and tabs around them), no more of them than the language reads as
// an int (a longer numeral stays the file's text, as the parser leaves it).
bool whole_text(const char *s, Py_ssize_t n, bool *past_int64) {
    Py_ssize_t b = 0, e = n;
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    Py_ssize_t digits_from = b < e && (s[b] == '-' || s[b] == '+') ? b + 1 : b;
    if (digits_from == e || e - digits_from > kExactDigits) return false;
    for (Py_ssize_t i = digits_from; i < e; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    Py_ssize_t digits = e - digits_from;
    while (digits > 1 && s[digits_from] == '0') ++digits_from, --digits;
    if (digits >= 19) *past_int64 = true;  // the exact test is the integers' own
    return true;
}

bool whole_text(nb::handle text, bool *past_int64) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    return whole_text(s, n, past_int64);
}

// Whether a column the parser left as texts holds whole numbers only, one of
// them long enough to pass int64 (why the parser could not take them).
bool texts_lost_numbers(nb::handle col) {
    bool past = false, any = false;
    std::vector<ArrowTexts> chunks;
    if (arrow_chunks(col, &chunks)) {  // the texts where Arrow keeps them, natively
        for (const ArrowTexts &c : chunks)
            for (size_t i = 0; i < c.length; ++i) {
                if (!c.valid(i) || c.size(i) == 0) continue;
                if (!whole_text(c.text(i), (Py_ssize_t)c.size(i), &past)) return false;
                any = true;
            }
        return any && past;
    }
    nb::object values = nb::hasattr(col, "array") ? nb::object(col.attr("array")) : nb::borrow(col);
    for (nb::handle v : values) {
        if (PyUnicode_Check(v.ptr())) {
            if (PyUnicode_GET_LENGTH(v.ptr()) == 0) continue;  // how the parser leaves some blanks
            if (!whole_text(v, &past)) return false;
            any = true;
        } else if (!is_blank(v)) {
            return false;
        }
    }
    return any && past;
}

// Whether the parser left a column's missing-value words ("NA", "", "null")
// as texts: it does so in a column where a whole number passes int64 beside
// values that are no numbers, though it blanks them everywhere else (such a
// column holds no blank of its own). Such numbers, of 19 characters at
// least, are looked for first, natively; the words only then.
bool texts_kept_blanks(nb::handle col) {
    constexpr Py_ssize_t kPastInt64 = 19;
    bool past = false;
    std::vector<ArrowTexts> chunks;
    if (arrow_chunks(col, &chunks)) {
        for (const ArrowTexts &c : chunks)
            for (size_t i = 0; i < c.length && !past; ++i) {
                bool beyond = false;
                past = c.valid(i) && (Py_ssize_t)c.size(i) >= kPastInt64 &&
                       whole_text(c.text(i), (Py_ssize_t)c.size(i), &beyond) && beyond;
            }
    } else {
        nb::object values = nb::hasattr(col, "array") ? nb::object(col.attr("array")) : nb::borrow(col);
        for (nb::handle v : values) {
            bool beyond = false;
            if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) >= kPastInt64 && whole_text(v, &beyond) &&
                beyond) {
                past = true;
                break;
            }
        }
    }
    if (!past) return false;
    static PyObject *words = [] {
        nb::list all;
        for (nb::handle w : import("pandas._libs.parsers").attr("STR_NA_VALUES")) all.append(w);
        all.append(nb::str(""));
        return all.release().ptr();
    }();
    nb::object series = import("pandas").attr("Series")(col, "copy"_a = false);
    return !truthy(nb::getattr(series, KIT_NAME("hasnans"))) &&
           truthy(series.attr("isin")(nb::handle(words)).attr("any")());
}

// A column of texts read as whole numbers in their exact kind, or an invalid
// object when a text is no whole number.
nb::object whole_from_texts(nb::handle texts) {
    nb::list values;
    nb::object nan = import("numpy").attr("nan");
    bool past = false;
    nb::object array = texts.attr("array");
    for (nb::handle v : array) {
        if (!PyUnicode_Check(v.ptr()) || PyUnicode_GET_LENGTH(v.ptr()) == 0) {
            if (PyUnicode_Check(v.ptr()) || is_blank(v)) {
                values.append(nan);
                continue;
            }
            return nb::object();
        }
        if (!whole_text(v, &past)) return nb::object();
        values.append(nb::int_(v.attr("strip")()));
    }
    return whole_numbers(object_column(texts, values));
}

}  // namespace

// float_lost_digits for every column of a 2-D float64 array at once: a wide
// frame's columns are not taken out one by one (each costs pandas a copy).
std::vector<bool> float_columns_lost_digits(nb::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw nb::python_error();
    std::vector<bool> lost;
    if (view.ndim == 2 && view.itemsize == 8) {
        Py_ssize_t rows = view.shape[0], cols = view.shape[1];
        lost.assign((size_t)cols, false);
        const char *base = static_cast<const char *>(view.buf);
        constexpr double kLimit = 9007199254740992.0;  // 2**53
        for (Py_ssize_t j = 0; j < cols; ++j) {
            bool blank = false, past = false, whole = true;
            for (Py_ssize_t i = 0; i < rows && whole; ++i) {
                double x;
                std::memcpy(&x, base + i * view.strides[0] + j * view.strides[1], sizeof x);
                if (std::isnan(x))
                    blank = true;
                else if (std::isinf(x) || x != std::floor(x))
                    whole = false;
                else if (std::fabs(x) >= kLimit)
                    past = true;
            }
            lost[(size_t)j] = whole && blank && past;
        }
    }
    PyBuffer_Release(&view);
    return lost;
}

// Float columns past which they are looked into as one array.
constexpr size_t kManyFloatColumns = 64;

nb::object exact_integers(nb::handle df, const ReadTexts &read_texts, const std::vector<char> *long_texts,
                          bool no_long_run) {
    nb::object pd = import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return nb::borrow(df);
    if (nb::len(df) == 0) return nb::borrow(df);  // no value to hold
    nb::list positions;
    Py_ssize_t at = 0;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    std::vector<Py_ssize_t> float_at, text_at;
    for (nb::handle dtype : column_dtypes(df)) {
        Py_ssize_t i = at++;
        if (is_numpy_dtype(dtype) && dtype_kind(dtype) == 'f' && itemsize(dtype) == 8)
            float_at.push_back(i);
        else if (!no_long_run && (is_instance(dtype, pd.attr("StringDtype")) || is_object_dtype(dtype)))
            text_at.push_back(i);
    }
    std::vector<Py_ssize_t> found;
    if (long_texts && long_texts->size() != (size_t)at) long_texts = nullptr;  // not this frame's columns
    if (long_texts) {
        for (Py_ssize_t i : float_at)
            if ((*long_texts)[(size_t)i] || float_lost_digits(column_values(df, i))) found.push_back(i);
    } else if (float_at.size() > kManyFloatColumns) {
        nb::list columns;
        for (Py_ssize_t i : float_at) columns.append(nb::int_(i));
        nb::object array = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, columns)].attr("to_numpy")(
            "dtype"_a = "float64");
        std::vector<bool> lost = float_columns_lost_digits(array);
        Py_buffer view;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw nb::python_error();
        for (size_t k = 0; k < lost.size(); ++k)
            if (lost[k] || (view.ndim == 2 && float_may_be_rounded(static_cast<const char *>(view.buf) +
                                                                       (Py_ssize_t)k * view.strides[1],
                                                                   view.shape[0], view.strides[0])))
                found.push_back(float_at[k]);
        PyBuffer_Release(&view);
    } else {
        for (Py_ssize_t i : float_at) {
            nb::object values = column_values(df, i);
            if (float_lost_digits(values) || float_may_be_rounded(values)) found.push_back(i);
        }
    }
    std::vector<Py_ssize_t> worded;  // text columns whose missing-value words the parser kept
    std::vector<Py_ssize_t> numerals, read_now;  // text columns of decimals beside a whole number past 64 bits
    for (Py_ssize_t i : text_at) {
        nb::object values = column_values(df, i);
        if (arrow_texts_shorter_than(values, 19)) continue;  // none long enough for a whole number past int64
        if (texts_lost_numbers(values)) {
            found.push_back(i);
        } else if (int numbers = texts_of_numerals(values)) {
            (numbers == 1 ? read_now : found).push_back(i);  // with missing-value words: read again
            numerals.push_back(i);
        } else if (texts_kept_blanks(values)) {
            found.push_back(i);
            worded.push_back(i);
        }
    }
    std::sort(found.begin(), found.end());
    for (Py_ssize_t i : found) positions.append(nb::int_(i));
    if (nb::len(positions) == 0 && read_now.empty()) return nb::borrow(df);
    nb::object out = df.attr("copy")("deep"_a = false);
    for (Py_ssize_t i : read_now)
        if (nb::object exact = numbers_from_texts(nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, i)]); exact.is_valid())
            out.attr("isetitem")(i, nb::getattr(exact, KIT_NAME("array")));
    if (nb::len(positions) == 0) return out;
    nb::object again = read_texts(positions);
    for (size_t k = 0; k < nb::len(positions); ++k) {
        nb::object texts = nb::getattr(again, KIT_NAME("iloc"))[nb::make_tuple(all_rows, (Py_ssize_t)k)];
        if (nb::len(texts) != nb::len(df)) continue;  // not the same rows: the parser's reading stays
        Py_ssize_t at_k = nb::cast<Py_ssize_t>(positions[k]);
        nb::object exact = whole_from_texts(texts);
        if (!exact.is_valid() && std::binary_search(float_at.begin(), float_at.end(), at_k))
            exact = decimals_from_texts(texts, column_values(df, at_k));
        if (!exact.is_valid() && std::find(numerals.begin(), numerals.end(), at_k) != numerals.end())
            exact = numbers_from_texts(texts);
        // texts with their missing-value words blank, in the kind the parser gave them
        if (!exact.is_valid() && std::find(worded.begin(), worded.end(), at_k) != worded.end())
            exact = texts.attr("astype")(nb::getattr(df, KIT_NAME("dtypes")).attr("iloc")[nb::int_(at_k)]);
        if (!exact.is_valid()) continue;
        out.attr("isetitem")(positions[k], nb::getattr(exact, KIT_NAME("array")));
    }
    return out;
}

namespace {

// How a number text reads, told from its characters: a sign, digits, a
// point and an exponent, with blanks around them.
struct NumberText {
    bool blank = false;        // empty, or blanks only
    bool known = false;        // of the form above (not "nan", "inf", ...)
    bool whole = false;        // a sign and digits only
    bool fits = false;         // whole, and within int64
    bool float_holds = false;  // float64 surely holds its value: 15 significant digits at most
    int64_t value = 0;         // when it fits
};

bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

NumberText read_number_text(const char *s, size_t n) {
    NumberText t;
    size_t b = 0, e = n;
    while (b < e && blank_char(s[b])) ++b;
    while (e > b && blank_char(s[e - 1])) --e;
    if (b == e) {
        t.blank = true;
        return t;
    }
    bool negative = s[b] == '-';
    if (s[b] == '-' || s[b] == '+') ++b;
    size_t digits = 0, significant = 0;
    bool leading = true, point = false, overflow = false;
    uint64_t magnitude = 0;
    size_t i = b;
    for (; i < e; ++i) {
        char c = s[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        ++digits;
        if (leading && c == '0') continue;
        leading = false;
        ++significant;
        if (!point) {
            unsigned d = (unsigned)(c - '0');
            if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
            else magnitude = magnitude * 10 + d;
        }
    }
    if (digits == 0) return t;
    long exponent = 0;
    bool has_exponent = i < e && (s[i] == 'e' || s[i] == 'E');
    if (has_exponent) {
        ++i;
        bool exp_negative = i < e && s[i] == '-';
        if (i < e && (s[i] == '-' || s[i] == '+')) ++i;
        size_t from = i;
        for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i)
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        if (i == from) return t;
        if (exp_negative) exponent = -exponent;
    }
    if (i != e) return t;
    t.known = true;
    t.whole = !point && !has_exponent;
    t.float_holds = significant <= 15 && exponent > -280 && exponent < 280;
    if (t.whole && !overflow) {
        constexpr uint64_t kMaxMagnitude = (uint64_t)INT64_MAX + 1;
        if (negative ? magnitude <= kMaxMagnitude : magnitude <= (uint64_t)INT64_MAX) {
            t.fits = true;
            t.value = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
        }
    }
    return t;
}

// Each value of a column of texts read by read_number_text (a missing value
// reads as blank), natively where Arrow keeps the texts; false when a value
// is neither a text nor missing.
bool number_texts(nb::handle col, std::vector<NumberText> *out) {
    std::vector<ArrowTexts> chunks;
    if (arrow_chunks(col, &chunks)) {
        for (const ArrowTexts &c : chunks)
            for (size_t i = 0; i < c.length; ++i) {
                if (!c.valid(i)) {
                    NumberText blank;
                    blank.blank = true;
                    out->push_back(blank);
                } else {
                    out->push_back(read_number_text(c.text(i), c.size(i)));
                }
            }
        return true;
    }
    nb::object values = col.attr("to_numpy")("dtype"_a = "object").attr("tolist")();
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    out->reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), i);
        if (PyUnicode_Check(v)) {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(v, &size);
            if (!text) throw nb::python_error();
            out->push_back(read_number_text(text, (size_t)size));
        } else if (is_blank(v)) {
            NumberText blank;
            blank.blank = true;
            out->push_back(blank);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

TextNumbers summarize_number_texts(nb::handle texts, nb::handle parsed) {
    TextNumbers sum;
    std::vector<NumberText> read;
    if (!number_texts(texts, &read)) {
        sum.readable = false;
        return sum;
    }
    bool unknown = false, long_texts = false;  // a text the parser alone reads; a long one past int64 or with places
    for (const NumberText &t : read) {
        if (t.blank) {
            sum.blanks = true;
            continue;
        }
        sum.any = true;
        sum.held = sum.held && t.known && t.float_holds;
        sum.fit = sum.fit && t.fits;
        sum.whole = sum.whole && t.known && t.whole;
        unknown = unknown || !t.known;
        if (t.fits) {
            sum.low = std::min(sum.low, t.value);
            sum.high = std::max(sum.high, t.value);
            // float64 holds a whole number exactly when it converts back to it
            double d = (double)t.value;
            if (!t.float_holds && (d >= 0x1p63 || (int64_t)d != t.value)) sum.long_held = false;
        } else if (t.known && !t.float_holds) {
            long_texts = true;
        }
    }
    if (!unknown && !(long_texts && sum.long_held)) return sum;
    // the parser first, for its errors; then whether its float64 holds each long text as the text reads
    nb::object own = parsed.is_valid() ? nb::borrow(parsed) : nb::object(import("pandas").attr("to_numeric")(texts));
    if (read.size() != nb::len(own)) {
        sum.readable = false;
        return sum;
    }
    if (!long_texts || !sum.long_held) return sum;
    nb::object text_values = texts.attr("to_numpy")("dtype"_a = "object").attr("tolist")();
    nb::object parsed_values = own.attr("to_numpy")("dtype"_a = "object").attr("tolist")();
    for (size_t i = 0; i < read.size() && sum.long_held; ++i) {
        const NumberText &t = read[i];
        nb::handle p(PyList_GET_ITEM(parsed_values.ptr(), (Py_ssize_t)i));
        if (is_blank(p) || !t.known || t.float_holds || t.fits) continue;
        sum.long_held = compare(decimal_type()(nb::repr(nb::float_(p))), Py_EQ,
                                decimal_type()(nb::handle(PyList_GET_ITEM(text_values.ptr(), (Py_ssize_t)i))));
    }
    return sum;
}

void TextNumbers::merge(const TextNumbers &o) {
    readable = readable && o.readable;
    held = held && o.held;
    fit = fit && o.fit;
    whole = whole && o.whole;
    long_held = long_held && o.long_held;
    blanks = blanks || o.blanks;
    any = any || o.any;
    low = std::min(low, o.low);
    high = std::max(high, o.high);
}

TextNumbers::Reading TextNumbers::reading() const {
    if (held) return Reading::parsed;
    if (fit) return Reading::int64s;
    if (whole) return Reading::ints;
    return long_held ? Reading::parsed : Reading::decimals;
}

const char *TextNumbers::dtype() const {
    switch (reading()) {
        case Reading::parsed: return held && whole && !blanks && any ? "int64" : "float64";
        case Reading::int64s: return !blanks ? "int64" : low >= -kFloatWhole && high <= kFloatWhole ? "float64" : "Int64";
        case Reading::ints:
        case Reading::decimals: break;
    }
    return "object";
}

nb::object numbers_from_texts(nb::handle texts, nb::handle parsed, const TextNumbers &column) {
    if (!column.readable) return plain_column(parsed);
    auto as_column = [&](nb::object part) {
        const char *dtype = column.dtype();
        return text_is(kit::str(nb::getattr(part, KIT_NAME("dtype"))), dtype) ? part : astype(part, dtype);
    };
    TextNumbers::Reading reading = column.reading();
    if (reading == TextNumbers::Reading::parsed) return as_column(plain_column(parsed));
    std::vector<NumberText> read;
    if (!number_texts(texts, &read) || read.size() != nb::len(parsed)) return plain_column(parsed);
    size_t n = read.size();
    if (reading == TextNumbers::Reading::int64s) {  // whole numbers within int64: their own values, natively
        int64_t *v;
        bool *m;
        nb::object values = new_array(n, "int64", &v), missing = new_array(n, "bool", &m);
        for (size_t i = 0; i < n; ++i) {
            m[i] = read[i].blank;
            v[i] = read[i].blank ? 0 : read[i].value;
        }
        nb::object array = pd_attr("arrays").attr("IntegerArray")(values, missing);
        return as_column(pd_attr("Series")(array, "index"_a = texts.attr("index"), "name"_a = texts.attr("name")));
    }
    // Each text by its own value: whole numbers as Python ints, else a
    // Decimal for every value, which keeps every digit. A text this reading
    // does not know ("inf") keeps the parser's value.
    nb::object text_values = texts.attr("to_numpy")("dtype"_a = "object").attr("tolist")();
    nb::object parsed_values = parsed.attr("to_numpy")("dtype"_a = "object").attr("tolist")();
    bool whole = reading == TextNumbers::Reading::ints;
    nb::handle make = whole ? nb::handle((PyObject *)&PyLong_Type) : decimal_type();
    nb::object values = nb::steal(PyList_New((Py_ssize_t)n));
    if (!values.is_valid()) throw nb::python_error();
    nb::object nan = import("numpy").attr("nan");
    for (size_t i = 0; i < n; ++i) {
        nb::handle p(PyList_GET_ITEM(parsed_values.ptr(), (Py_ssize_t)i));
        nb::handle text(PyList_GET_ITEM(text_values.ptr(), (Py_ssize_t)i));
        nb::object v = is_blank(p)        ? nan
                       : read[i].known    ? make(text)  // int() and Decimal() take blanks around
                       : whole            ? nb::borrow(p)
                                          : decimal_type()(nb::repr(nb::float_(p)));
        PyList_SET_ITEM(values.ptr(), (Py_ssize_t)i, v.release().ptr());
    }
    return object_column(texts, values);
}

nb::object numbers_from_texts(nb::handle texts, nb::handle parsed) {
    TextNumbers column = summarize_number_texts(texts, parsed);
    nb::object out = numbers_from_texts(texts, parsed, column);
    // past int64, as the view keeps whole numbers
    return column.readable && column.reading() == TextNumbers::Reading::ints ? whole_numbers(out) : out;
}

nb::object number_of_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::object();
    Py_ssize_t size = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw nb::python_error();
    NumberText t = read_number_text(s, (size_t)size);
    if (!t.known) return nb::object();
    if (t.fits) return nb::int_(t.value);
    nb::object stripped = text.attr("strip")();
    if (t.whole) return nb::borrow((PyObject *)&PyLong_Type)(stripped);
    return decimal_type()(stripped);
}

nb::object integers_from_texts(nb::handle texts) {
    nb::list values;
    nb::object int_type = nb::borrow((PyObject *)&PyLong_Type);
    for (nb::handle v : texts.attr("to_numpy")("dtype"_a = "object").attr("tolist")())
        values.append(int_type(PyUnicode_Check(v.ptr()) ? nb::object(v.attr("strip")()) : nb::borrow(v)));
    return whole_numbers(object_column(texts, values));
}

bool nullable_numbers(nb::handle dtype) {
    if (is_instance(dtype, masked_dtype())) {
        char kind = dtype_kind(dtype);
        return kind == 'i' || kind == 'u' || kind == 'f';
    }
    if (!is_instance(dtype, import("pandas").attr("ArrowDtype"))) return false;
    nb::object types = import("pyarrow").attr("types");
    nb::object pa_type = dtype.attr("pyarrow_dtype");
    if (truthy(types.attr("is_dictionary")(pa_type))) pa_type = pa_type.attr("value_type");
    return truthy(types.attr("is_integer")(pa_type)) || truthy(types.attr("is_floating")(pa_type));
}

nb::object exact_int64(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!nullable_numbers(dtype) || dtype_kind(dtype) == 'f') return nb::object();
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("ArrowDtype")) &&
        !truthy(import("pyarrow").attr("types").attr("is_integer")(dtype.attr("pyarrow_dtype")))) {
        nb::object pa_type = dtype.attr("pyarrow_dtype");  // a dictionary: of whole numbers, by its values
        if (!truthy(import("pyarrow").attr("types").attr("is_integer")(pa_type.attr("value_type"))))
            return nb::object();
        nb::object plain = plain_column(col);
        nb::object kind = kit::str(nb::getattr(plain, KIT_NAME("dtype")));
        if (text_is(kind, "Int64")) return plain;
        return text_is(kind, "float64") || text_is(kind, "int64") ? astype(plain, "Int64") : nb::object();
    }
    if (dtype_kind(dtype) == 'u') {  // unsigned ones past int64 have no Int64
        nb::object high = col.attr("max")();
        if (!is_blank(high) && compare(nb::int_(high), Py_GT, int64_high())) return nb::object();
    }
    return as_masked_int64(col);
}

namespace {

// Whether every value present in a float64 column is a whole number.
bool whole_floats(nb::handle col) {
    nb::object present = col.attr("dropna")();
    return truthy(present.attr("eq")(import("numpy").attr("floor")(present)).attr("all")());
}

}  // namespace

nb::object whole_int64(nb::handle col) {
    nb::object ints = exact_int64(col);
    if (ints.is_valid()) return ints;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (nullable_numbers(dtype) || dtype_kind(dtype) == 'f') return nb::object();
    nb::object pd = import("pandas");
    nb::object held = nb::borrow(col);
    if (is_instance(dtype, pd.attr("CategoricalDtype"))) {
        held = dtype.attr("categories");
        if (dtype_kind(nb::getattr(held, KIT_NAME("dtype"))) == 'f') return nb::object();
    }
    nb::object held_dtype = nb::getattr(held, KIT_NAME("dtype"));
    // (Arrow ints are exact_int64's; Arrow decimals, whole or not, compute as decimals)
    if (is_instance(held_dtype, pd.attr("ArrowDtype"))) return nb::object();
    if (dtype_kind(held_dtype) == 'O') {
        // objects holding floats are floats, and Decimals Decimals: only ints are whole numbers here
        nb::object inferred = import("pandas.api.types").attr("infer_dtype")(held, "skipna"_a = true);
        if (!text_is(inferred, "integer")) return nb::object();
    } else if (dtype_kind(held_dtype) != 'i' && dtype_kind(held_dtype) != 'u') {
        return nb::object();
    }
    nb::object plain = plain_column(col);
    if (!text_is(kit::str(nb::getattr(plain, KIT_NAME("dtype"))), "float64") || !whole_floats(plain))
        return nb::object();
    return astype(plain, "Int64");
}

nb::object result_column(nb::handle results, nb::handle source_dtype) {
    nb::object plain = plain_column(results);
    if (!nullable_numbers(source_dtype) || value_kind(plain) != ValueKind::numbers) return plain;
    nb::object dtype = nb::getattr(plain, KIT_NAME("dtype"));
    if (!is_numpy_dtype(dtype)) return plain;  // Int64 already, or exact objects
    char kind = dtype_kind(dtype);
    if (kind == 'i') return astype(plain, "Int64");
    if (kind != 'f') return plain;
    // whole results (sums, least values) stay whole; a float64 of them holds
    // each exactly, within 2**53
    char given = dtype_kind(nb::getattr(results, KIT_NAME("dtype")));
    bool whole = given != 'f' && whole_floats(plain);
    return astype(plain, whole ? "Int64" : "Float64");
}

namespace {

nb::handle fraction_type() {
    static PyObject *type = nullptr;
    if (!type) type = nb::object(import("fractions").attr("Fraction")).release().ptr();
    return type;
}

// The places after which a quotient's decimals end (its denominator has no
// prime factor but 2 and 5), or -1 where they never do.
long end_places(nb::handle q) {
    // the denominator is 2**twos * 5**fives exactly when the decimals end: the
    // twos are its trailing zero bits, the fives told from the rest's length
    // and one power (not a division per factor, which costs the square of its digits)
    nb::object d = q.attr("denominator");
    long twos = nb::cast<long>(d.attr("__and__")(-d).attr("bit_length")()) - 1;
    nb::object odd = d.attr("__rshift__")(nb::int_(twos));
    if (compare(odd, Py_EQ, nb::int_(1))) return twos;
    long bits = nb::cast<long>(odd.attr("bit_length")());
    long estimate = (long)((double)(bits - 1) / std::log2(5.0));  // 5**k has floor(k * log2(5)) + 1 bits
    for (long fives = std::max(1L, estimate - 1); fives <= estimate + 1; ++fives)
        if (compare(nb::int_(5).attr("__pow__")(nb::int_(fives)), Py_EQ, odd)) return std::max(twos, fives);
    return -1;
}

// The quotient as a Decimal: exact where its decimals end (at `places`
// places at least), else rounded 18 places past its whole digits and the
// inputs' places.
nb::object as_decimal(nb::handle q, int places) {
    nb::object num = q.attr("numerator"), den = q.attr("denominator");
    long k = end_places(q);
    if (k >= 0) {  // num * 10**k / den is whole: its digits, k places in
        nb::object ten = nb::int_(10);
        // at the inputs' places at least, as the language's decimal divides their total (6.00 / 2 is 3.00)
        if (k < places) k = places;
        nb::object digits = (num * ten.attr("__pow__")(nb::int_(k))).attr("__floordiv__")(den);
        while (k > places && compare(digits.attr("__mod__")(ten), Py_EQ, nb::int_(0)))
            digits = digits.attr("__floordiv__")(ten), --k;
        nb::object t = decimal_type()(digits).attr("as_tuple")();
        return decimal_type()(nb::make_tuple(t.attr("sign"), t.attr("digits"), nb::int_(-k)));
    }
    nb::object whole_digits = nb::int_(nb::len(kit::str(num.attr("__abs__")().attr("__floordiv__")(den))));
    nb::object context = import("decimal").attr("Context")("prec"_a = whole_digits + nb::int_(places + 18));
    return context.attr("divide")(decimal_type()(num), decimal_type()(den));
}

bool quotient_fits_float(nb::handle q, int places) {
    PyObject *made = PyNumber_Float(q.ptr());
    if (!made) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();  // past float64's range: no float holds it
        return false;
    }
    nb::object as_float = nb::steal(made);
    if (compare(fraction_type()(as_float), Py_EQ, q)) return true;
    if (end_places(q) >= 0) return compare(decimal_type()(nb::repr(as_float)), Py_EQ, as_decimal(q, places));
    nb::object scaled = q.attr("__abs__")() * nb::int_(10).attr("__pow__")(nb::int_(places));
    return compare(scaled, Py_LT, float_whole_limit());
}

}  // namespace

nb::object exact_quotients(nb::handle results, int places, bool decimals) {
    nb::list values;
    bool floats = places == 0 && !decimals;
    for (nb::handle v : results.attr("array")) {
        if (is_blank(v)) {
            values.append(import("numpy").attr("nan"));
            continue;
        }
        if (!decimal_held(v)) {  // a far Decimal's own exact quotient
            floats = false;
            values.append(v);
            continue;
        }
        nb::object q = is_instance(v, fraction_type()) ? nb::borrow(v) : nb::object(fraction_type()(v));
        floats = floats && quotient_fits_float(q, places);
        values.append(q);
    }
    nb::list out;
    for (nb::handle v : values) {
        if (PyFloat_Check(v.ptr()) || !decimal_held(v)) out.append(v);
        else if (floats) out.append(nb::float_(v));
        // a whole quotient of whole numbers (a median of ids) is the whole number it is
        else if (!decimals && places == 0 && equals(v.attr("denominator"), nb::int_(1))) out.append(v.attr("numerator"));
        else out.append(as_decimal(v, places));
    }
    nb::object col = object_column(results, out);
    return floats ? astype(col, "float64") : col;
}

ValueKind value_kind(nb::handle plain_col) {
    nb::object dtype = nb::getattr(plain_col, KIT_NAME("dtype"));
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) return ValueKind::dates;
    if (is_instance(dtype, pd.attr("StringDtype"))) return ValueKind::texts;
    switch (dtype_kind(dtype)) {
        case 'i':
        case 'u':
        case 'f': return ValueKind::numbers;
        case 'b': return ValueKind::truths;
        case 'M': return ValueKind::dates;
        case 'm': return ValueKind::durations;
        case 'O': break;
        default: return ValueKind::other;
    }
    if (is_decimal_column(plain_col)) return ValueKind::numbers;  // money, told without a call per value
    nb::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(plain_col, "skipna"_a = true);
    if (text_is(inferred, "boolean")) return ValueKind::truths;
    if (text_is(inferred, "string")) return ValueKind::texts;
    if (text_is(inferred, "empty")) return ValueKind::blank;
    // the exact forms: Python ints past int64, Decimals float64 cannot hold
    if (text_is(inferred, "integer") || text_is(inferred, "decimal")) return ValueKind::numbers;
    return ValueKind::other;
}

}  // namespace kit

namespace kit {

bool holds_decimals(nb::handle plain_col) {
    if (!is_series(plain_col) || !is_object_dtype(nb::getattr(plain_col, KIT_NAME("dtype")))) return false;
    nb::object values = plain_col.attr("to_numpy")().attr("tolist")();
    PyObject **cells = PySequence_Fast_ITEMS(values.ptr());
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.ptr()); i < n; ++i)
        if (Py_IS_TYPE(cells[i], (PyTypeObject *)decimal_type().ptr())) return true;
    return false;
}

nb::object decimal_objects(nb::handle plain_col) {
    nb::list values;
    nb::object nan = import("numpy").attr("nan");
    for (nb::handle v : plain_col.attr("to_numpy")("dtype"_a = "object")) values.append(is_blank(v) ? nan : nb::borrow(v));
    return object_column(plain_col, as_decimals(values));
}

}  // namespace kit
