// Exact kinds of columns and of a formula's numbers: a column read in a kind
// numpy computes on exactly (exact_column, exact_frame), one cell as a formula
// reads it (wide_value, plain_value), and whether a column of objects holds
// numbers only or truth values beside them. Decimals themselves are read and
// made in decimal_objects.cpp; columns of money compute in money.cpp.
#include "kit/exact.h"

#include "kit/columns.h"
#include "kit/decimal_parts.h"
#include "kit/values.h"

#include <cmath>
#include <cstdint>
#include <cstring>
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

}  // namespace kit
