// Declarations the units of the MATH family share: the scalar forms and the
// members' table (math.cpp), the vectorised forms (math_columns.cpp) and the
// forms with integer results (math_ints.cpp).
#pragma once

#include "native/wrangle2/kernels.h"
#include "native/wrangle2/wrangle2.h"
#include "kit/columns.h"
#include "kit/exact.h"

#include <cstring>

namespace kvt::wrangle2 {

// A module attribute, looked up once. Not a guarded static: its first lookup
// runs Python code, and a static's guard held across it can deadlock with
// the GIL; a repeated lookup by two threads is harmless.
#define CACHED(mod_, name_)                                                      \
    ([]() -> nb::handle {                                                        \
        static PyObject *p_ = nullptr;                                           \
        if (!p_) p_ = nb::object(kit::import(mod_).attr(name_)).release().ptr(); \
        return nb::handle(p_);                                                   \
    }())
#define MATH(name_) CACHED("math", name_)

// math.cpp
nb::object int_obj(long v);
nb::object float_obj(double v);
nb::object nan_obj();
bool compare(nb::handle a, nb::handle b, int op);
nb::object integer_part_of(const char *name);
bool is_decimal_value(nb::handle v);
nb::object beside_decimal(nb::handle v, nb::handle other);
nb::object power(nb::handle n, nb::handle p, const char *name);
nb::object s_round(const Args &a);
nb::object sign_value(nb::handle v);
nb::object exact_trunc(nb::handle n, nb::handle digits, bool keep_decimals);
nb::object fold_args(const Args &a, long start, bool square, bool nan_skip, bool product);
nb::object isnumber(nb::handle v);

// math_columns.cpp
nb::object module_of(nb::handle v);
nb::object module_of(nb::handle a, nb::handle b);
bool is_numpy(nb::handle mod);
nb::handle series_type();
nb::handle ndarray_type();
nb::object new_doubles(size_t n, double **data);
nb::object like_series(nb::handle values, nb::handle col, bool finalize = true);
nb::object unary(nb::handle col, const char *fn, kernels::Unary op);
nb::object f_abs(const Args &a);
nb::object f_negative(const Args &a);
nb::object f_sqrt(const Args &a);
nb::object f_sign(const Args &a);
nb::object f_ceiling2(const Args &a);
nb::object f_floor2(const Args &a);
nb::object f_around(const Args &a);
nb::object f_fix(const Args &a);
nb::object f_acos(const Args &a);
nb::object f_asin(const Args &a);
nb::object f_atan(const Args &a);
nb::object f_cos(const Args &a);
nb::object f_sin(const Args &a);
nb::object f_tan(const Args &a);
nb::object f_degrees(const Args &a);
nb::object f_radians(const Args &a);
nb::object f_log2(const Args &a);
nb::object f_log10(const Args &a);
nb::object f_ln(const Args &a);
nb::object f_exp(const Args &a);
nb::object f_sinh(const Args &a);
nb::object f_cosh(const Args &a);
nb::object f_tanh(const Args &a);
nb::object f_arcsinh(const Args &a);
nb::object f_arccosh(const Args &a);
nb::object f_arctanh(const Args &a);
nb::object f_cbrt(const Args &a);
nb::object f_cot(const Args &a);
nb::object f_acot(const Args &a);
nb::object f_log(const Args &a);
nb::object f_sqrtpi(const Args &a);
nb::object money_arith(const Args &a, kit::MoneyOp op);
nb::object f_mod(const Args &a);

// math_ints.cpp
bool object_values(nb::handle v);
nb::object f_power(const Args &a);
nb::object f_square(const Args &a);
nb::object f_quotient(const Args &a);
nb::object f_round(const Args &a);
nb::object f_trunc(const Args &a);
nb::object f_int(const Args &a);
nb::object f_int2(const Args &a);
nb::object f_float(const Args &a);
nb::object f_isnumber(const Args &a);
nb::object f_iseven(const Args &a);
nb::object f_isodd(const Args &a);
nb::object f_replace_empty_num(const Args &a);
nb::object binary(const Args &a, const char *fn, kernels::Binary op);
nb::object f_add(const Args &a);
nb::object f_subtract(const Args &a);
nb::object f_multiply(const Args &a);
nb::object f_divide(const Args &a);
nb::object f_heaviside(const Args &a);
nb::object f_remainder(const Args &a);
nb::object decimal_hypot(nb::handle x, nb::handle y);
nb::object f_hypot(const Args &a);
nb::object f_gcd(const Args &a);
nb::object f_lcm(const Args &a);
nb::object f_sum(const Args &a);
nb::object f_product(const Args &a);
nb::object f_nansum(const Args &a);
nb::object f_nanprod(const Args &a);
nb::object f_pi(const Args &);
nb::object f_create_indices(const Args &a);

// Digits past this many either way round nothing (a double has fewer) or
// everything to 0; they are clamped so that no huge power of ten is made.
constexpr long kMaxRoundDigits = 400;

// obj.name(args...), by vectorcall with an interned name.
template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, H... args) {
    PyObject *argv[] = {obj.ptr(), args.ptr()...};
    return own(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(H) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A contiguous 1-D float64 or int64 buffer behind a pandas Series or a numpy
// array of exactly those classes.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False (and nothing held) when `v` is anything else.
    bool open(nb::handle v, bool allow_int) {
        PyObject *tp = (PyObject *)Py_TYPE(v.ptr());
        if (tp == series_type().ptr()) {
            series_ = true;
            PyObject *values = PyObject_GetAttr(v.ptr(), KIT_NAME("values").ptr());
            if (!values) {
                PyErr_Clear();
                return false;
            }
            owner_ = nb::steal(values);
        } else if (tp == ndarray_type().ptr()) {
            owner_ = nb::borrow(v);
        } else {
            return false;
        }
        if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim != 1 || view_.itemsize != 8 || (view_.shape[0] > 1 && view_.strides[0] != 8)) return false;
        const char *f = view_.format;
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        if (std::strcmp(f, "d") == 0) return true;
        if (allow_int && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0)) {
            is_int_ = true;
            return true;
        }
        return false;
    }

    bool series() const { return series_; }
    bool is_int() const { return is_int_; }
    size_t size() const { return (size_t)view_.shape[0]; }
    const double *doubles() const { return (const double *)view_.buf; }
    kernels::Operand operand() const { return {view_.buf, is_int_, 0.0}; }

  private:
    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false, series_ = false, is_int_ = false;
};

// Runs a loop with the GIL released when it is long enough to pay.
template <class F>
bool run(size_t n, F f) {
    if (n < 16384) return f();
    nb::gil_scoped_release release;
    return f();
}

// `loop(in, out, n)` over a float64 column into a new float64 array (a Series
// like numpy's ufunc gives, for a Series, where `as_series`); an empty object
// when the column has no such buffer or the loop raised an FP exception.
template <class F>
nb::object native_column(nb::handle col, bool as_series, F loop) {
    Buffer in;
    if (!in.open(col, false)) return nb::object();
    double *out_data;
    size_t n = in.size();
    nb::object out = new_doubles(n, &out_data);
    if (!run(n, [&] { return loop(in.doubles(), out_data, n); })) return nb::object();
    return as_series && in.series() ? like_series(out, col) : out;
}

// The values of a column of numbers held as objects (ints past int64,
// Decimals), each through `fn` on its own, exactly; a blank stays NaN (numpy's
// loop over objects would stop at it). A column of the same rows.
template <class Fn>
nb::object each_number(nb::handle col, Fn fn) {
    nb::object values = col.attr("to_numpy")();
    nb::object items = own(PySequence_Fast(values.ptr(), "a column's values"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    nb::object out = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = is_blank(cells[i]) ? nan_obj() : nb::object(fn(nb::handle(cells[i])));
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return series_type()(out, "index"_a = nb::getattr(col, KIT_NAME("index")),
                         "name"_a = nb::getattr(col, KIT_NAME("name")), "dtype"_a = "object");
}

// `out`, an array of objects a native pass made over the rows of the column
// `col` but those in `left`, with those rows as each_number gives them: a
// Series of `col`'s index and name.
template <class Fn>
nb::object rows_left_to(nb::handle col, nb::handle out, const std::vector<size_t> &left, Fn fn) {
    kit::ObjectCells cells;
    if (!kit::object_cells(col, &cells)) return each_number(col, fn);
    for (size_t i : left) {
        nb::object v = is_blank(cells.cells[i]) ? nan_obj() : nb::object(fn(nb::handle(cells.cells[i])));
        if (PySequence_SetItem(out.ptr(), (Py_ssize_t)i, v.ptr()) < 0) throw nb::python_error();
    }
    return series_type()(out, "index"_a = nb::getattr(col, KIT_NAME("index")),
                         "name"_a = nb::getattr(col, KIT_NAME("name")), "dtype"_a = "object");
}

}  // namespace kvt::wrangle2
