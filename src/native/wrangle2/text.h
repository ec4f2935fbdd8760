// What the units of the TEXT family (text.cpp, text_columns.cpp,
// text_chains.cpp, text_joins.cpp) share: the interpreter's text methods,
// small helpers of positions and texts, and how a column of texts reaches
// their native loops (an object array read in place, the string accessor,
// its results' kinds). Not for the module's other units.
#pragma once

#include "native/wrangle2/wrangle2.h"

#include "kit/columns.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace kvt::wrangle2::texts {

// A method of the interpreter's text type (the descriptor, called with the
// text first), looked up once.
#define STR_METHOD(name_)                                                    \
    ([]() -> nb::handle {                                                    \
        static PyObject *p_ = nullptr;                                       \
        if (!p_) {                                                           \
            p_ = PyObject_GetAttrString((PyObject *)&PyUnicode_Type, name_); \
            if (!p_) throw nb::python_error();                               \
        }                                                                    \
        return nb::handle(p_);                                               \
    }())

template <class... H>
nb::object vcall(nb::handle fn, H... args) {
    PyObject *argv[] = {nb::handle(args).ptr()...};
    return own(PyObject_Vectorcall(fn.ptr(), argv, sizeof...(H), nullptr));
}

template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, H... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return own(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(H) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline nb::object int_obj(Py_ssize_t v) { return own(PyLong_FromSsize_t(v)); }

// A pandas dtype of Arrow's string or large_string.
bool is_arrow_text(nb::handle dtype);

inline nb::object empty_text() { return own(PyUnicode_New(0, 0)); }
inline nb::object bool_obj(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// An integer as a position in a text: an overflow error beyond a machine word.
Py_ssize_t index_of(nb::handle v);

// Refuses a repetition of `length` characters `n` times beyond the limit.
void check_repeat(Py_ssize_t length, nb::handle n);

// The character of a code, by the scalar rules: a signed 32-bit integer, then
// a code point.
nb::object char_of(nb::handle n);

// pandas, as the formula module imports it.
inline nb::handle module_pd() { return CACHED("korvantacore.wrangle2", "pd"); }

// ---------------------------------------------------------------- text columns

inline nb::handle series_type() { return CACHED("pandas", "Series"); }

inline nb::handle object_dtype() {
    static PyObject *p = nullptr;
    if (!p) p = kit::import("numpy").attr("dtype")("O").release().ptr();
    return nb::handle(p);
}

// A new numpy array of n elements of `dtype` and its writable data.
nb::object new_array(size_t n, const char *dtype, void **data);

// The elements of an object array, read in place.
class ObjectValues {
  public:
    ObjectValues() = default;
    ObjectValues(const ObjectValues &) = delete;
    ObjectValues &operator=(const ObjectValues &) = delete;
    ~ObjectValues() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False when `values` is not a contiguous one-dimensional object array.
    bool open(nb::object values) {
        owner_ = std::move(values);
        if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return view_.ndim == 1 && view_.format && std::strcmp(view_.format, "O") == 0 &&
               view_.itemsize == (Py_ssize_t)sizeof(PyObject *) &&
               (view_.shape[0] <= 1 || view_.strides[0] == view_.itemsize);
    }

    size_t size() const { return (size_t)view_.shape[0]; }
    PyObject *operator[](size_t i) const { return ((PyObject *const *)view_.buf)[i]; }
    nb::handle array() const { return owner_; }

  private:
    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
};

enum class Cell : unsigned char { text, missing, other };

// How the accessor sees one element of a plain column: an exact text, a
// missing value it passes through (None or a float NaN), or anything else.
inline Cell cell_of(PyObject *x) {
    if (PyUnicode_CheckExact(x)) return Cell::text;
    if (x == Py_None || (PyFloat_CheckExact(x) && std::isnan(PyFloat_AS_DOUBLE(x)))) return Cell::missing;
    return Cell::other;
}

// A Series of `values` with the column's index and name, as the accessor
// wraps its results.
nb::object wrap(nb::handle col, nb::handle values, nb::handle dtype);
nb::object wrap(nb::handle col, nb::handle values);

// How a text column reaches the native loops.
enum class Source : unsigned char {
    pandas,   // the accessor does the work
    objects,  // a Series of general objects: its own array, when it holds only texts and missing values
    texts,    // a Series of a pandas text dtype: its texts as objects, missing values as None
};

// The string accessor of a column and how its element-wise methods run.
struct Accessor {
    nb::object col, str;
    Source source = Source::pandas;
    bool na_missing = false;  // a text dtype whose missing value is pd.NA (results nullable)

    // The cells of the column, or false when the accessor must do the work.
    bool open(ObjectValues &in) const {
        if (source == Source::objects) return in.open(nb::getattr(col, KIT_NAME("values")));
        if (source == Source::texts)
            return in.open(col.attr("to_numpy")("dtype"_a = object_dtype(), "na_value"_a = nb::none()));
        return false;
    }
};

// The string accessor of a column, and whether its texts reach the native
// loops (a Series of general objects holding only texts and missing values,
// or of a pandas text dtype).
Accessor accessor_of(nb::handle col);

// The text argument of a vectorised form as a column (the text template) and its accessor.
// A column without texts is refused by the accessor's attribute error, in
// the formula's terms: the function, the column and the column's type.
Accessor text_accessor(const Args &a, size_t i);

// The accessor's map with a text result: the texts mapped by `op` (a new
// reference, or nullptr with an error set), missing values kept. An empty
// object when the column is not plain.
template <class Op>
nb::object map_to_text(const Accessor &acc, Op op) {
    ObjectValues in;
    if (!acc.open(in)) return nb::object();
    size_t n = in.size();
    PyObject **out;
    nb::object arr = new_array(n, "O", (void **)&out);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i], *r;
        switch (cell_of(x)) {
            case Cell::text:
                r = op(x);
                if (!r) throw nb::python_error();
                break;
            case Cell::missing:
                r = Py_NewRef(x);
                break;
            default:
                return nb::object();
        }
        PyObject *old = out[i];
        out[i] = r;
        Py_XDECREF(old);
    }
    // a text dtype keeps its dtype; general objects stay general objects
    if (acc.source == Source::texts) return wrap(acc.col, arr, nb::getattr(acc.col, KIT_NAME("dtype")));
    return wrap(acc.col, arr);
}

// The accessor gives a column of general objects that holds only missing
// values back as it was.
nb::object all_missing(const Accessor &acc, const ObjectValues &in);

// An integer result in place of a missing value.
constexpr long long kMissingInteger = LLONG_MIN;

// Integers as the accessor gives them, `missing` of them kMissingInteger:
// Int64 with its mask where the column's missing value is pd.NA
// (`na_missing`), else int64 without missing values, float64 with NaN where
// they are.
nb::object integer_result(nb::handle col, const std::vector<long long> &r, size_t missing, bool na_missing);

// The accessor's map with an integer result, over general objects: int64
// without missing values, float64 with NaN where they are. `op(text)` returns
// the integer, or a value below -1 with an error set.
template <class Op>
nb::object map_to_integer(const Accessor &acc, Op op) {
    ObjectValues in;
    if (acc.source != Source::objects || !acc.open(in)) return nb::object();
    size_t n = in.size(), missing = 0;
    std::vector<long long> r(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i];
        switch (cell_of(x)) {
            case Cell::text:
                r[i] = op(x);
                if (r[i] < -1) throw nb::python_error();
                break;
            case Cell::missing:
                r[i] = kMissingInteger;
                ++missing;
                break;
            default:
                return nb::object();
        }
    }
    if (n > 0 && missing == n) return all_missing(acc, in);
    return integer_result(acc.col, r, missing, false);
}

// The accessor's map with a boolean result. General objects: a bool column
// without missing values, else an object column of True, False and the
// missing values. A text dtype: bool with False where a value is missing, or
// the nullable boolean dtype when its missing value is pd.NA. `op(text)`
// returns 1, 0, or -1 with an error set.
template <class Op>
nb::object map_to_bool(const Accessor &acc, Op op) {
    ObjectValues in;
    if (!acc.open(in)) return nb::object();
    size_t n = in.size(), missing = 0;
    std::vector<signed char> r(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = in[i];
        switch (cell_of(x)) {
            case Cell::text:
                r[i] = (signed char)op(x);
                if (r[i] < 0) throw nb::python_error();
                break;
            case Cell::missing:
                r[i] = 2;
                ++missing;
                break;
            default:
                return nb::object();
        }
    }
    if (acc.source == Source::texts || missing == 0) {
        bool *values, *mask;
        nb::object arr = new_array(n, "bool", (void **)&values);
        for (size_t i = 0; i < n; ++i) values[i] = r[i] == 1;
        if (!acc.na_missing) return wrap(acc.col, arr);
        nb::object na = new_array(n, "bool", (void **)&mask);
        for (size_t i = 0; i < n; ++i) mask[i] = r[i] == 2;
        return wrap(acc.col, CACHED("pandas.arrays", "BooleanArray")(arr, na));
    }
    if (n > 0 && missing == n) return all_missing(acc, in);
    PyObject **out;
    nb::object arr = new_array(n, "O", (void **)&out);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = r[i] == 2 ? in[i] : (r[i] ? Py_True : Py_False);
        PyObject *old = out[i];
        out[i] = Py_NewRef(v);
        Py_XDECREF(old);
    }
    return wrap(acc.col, arr);
}

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr size_t kRowsPerThread = 1 << 15;

inline size_t threads_for(size_t rows) { return std::min(kit::data_threads(), std::max<size_t>(1, rows / kRowsPerThread)); }

// The chain over a column whose texts Arrow stores, written straight into the
// buffers of a new Arrow array: ASCII texts in one pass, any other text
// through the text methods. TRIM of such a column is Arrow's trim of white
// space, which strips the very characters the text method strip() strips.
nb::object arrow_text_chain(nb::handle col, const std::vector<TextStep> &steps);

}  // namespace kvt::wrangle2::texts
