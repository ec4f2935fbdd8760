// The MATH family's vectorised forms (see math.cpp): numpy's (or cupy's)
// over a column, natively where numpy would compute a float64 column with
// exact IEEE operations.
#include "native/wrangle2/math_internal.h"
#include "kit/statements.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace kvt::wrangle2 {

namespace {

// ================================================================ vectorised forms

// The class of a value comes from cudf or cupy: the value lives on a GPU.
bool on_gpu(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || PyBool_Check(p) || p == Py_None)
        return false;
    PyObject *mod = PyObject_GetAttr((PyObject *)Py_TYPE(p), KIT_NAME("__module__").ptr());
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    nb::object m = nb::steal(mod);
    if (!PyUnicode_Check(mod)) return false;
    const char *s = PyUnicode_AsUTF8(mod);
    if (!s) throw nb::python_error();
    return std::strncmp(s, "cudf", 4) == 0 || std::strncmp(s, "cupy", 4) == 0;
}

nb::object gpu_module() {
    try {
        return nb::module_::import_("cupy");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kit::import("numpy");
    }
}

}  // namespace

// The array module of one tested operand, or of two.
nb::object module_of(nb::handle v) { return on_gpu(v) ? gpu_module() : kit::import("numpy"); }
nb::object module_of(nb::handle a, nb::handle b) {
    return on_gpu(a) && on_gpu(b) ? gpu_module() : kit::import("numpy");
}
bool is_numpy(nb::handle mod) { return mod.ptr() == kit::import("numpy").ptr(); }

nb::handle series_type() { return CACHED("pandas", "Series"); }
nb::handle ndarray_type() { return CACHED("numpy", "ndarray"); }

// A new float64 array of n values and its writable data.
nb::object new_doubles(size_t n, double **data) {
    nb::object arr = kit::import("numpy").attr("empty")(n, "dtype"_a = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = (double *)view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    return arr;
}

// The Series that numpy's ufunc gives for a single Series operand.
nb::object like_series(nb::handle values, nb::handle col, bool finalize) {
    nb::object s = series_type()(values, "index"_a = nb::getattr(col, KIT_NAME("index")),
                                 "name"_a = nb::getattr(col, KIT_NAME("name")), "copy"_a = false);
    return finalize ? nb::object(s.attr("__finalize__")(col)) : s;
}

// One-operand template: the module's `fn` of `col`, natively where it can be.
nb::object unary(nb::handle col, const char *fn, kernels::Unary op) {
    nb::object npx = module_of(col);
    if (is_numpy(npx)) {
        nb::object r = native_column(
            col, true, [op](const double *in, double *out, size_t n) { return kernels::unary(op, in, out, n); });
        if (r.is_valid()) return r;
    }
    return npx.attr(fn)(col);
}

namespace {

nb::object generic1(nb::handle col, const char *fn) { return module_of(col).attr(fn)(col); }

#define FAST_GENERIC(fn, attr) \
    nb::object fn(const Args &a) { return generic1(a[2], attr); }
#define FAST_NATIVE(fn, attr, op) \
    nb::object fn(const Args &a) { return unary(a[2], attr, kernels::Unary::op); }

}  // namespace

// An integer part: of numbers held as objects, exactly by the language's own.
#define FAST_WHOLE(fn, attr, op, exact)                                                             \
    nb::object fn(const Args &a) {                                                                  \
        if (kit::holds_number_objects(a[2])) return each_number(a[2], integer_part_of(exact));     \
        return unary(a[2], attr, kernels::Unary::op);                                               \
    }

namespace {

// Whether a column is numpy's int64 holding its least value, whose absolute
// value and negation int64 cannot hold (they wrap to it).
bool holds_least_int64(nb::handle col) {
    if (!nb::hasattr(col, "dtype") || !nb::hasattr(col, "shape") ||
        !kit::text_is(nb::str(nb::getattr(col, KIT_NAME("dtype"))), "int64"))
        return false;
    nb::object values = kit::import("numpy").attr("asarray")(col);
    return kit::truthy(values.attr("__eq__")(int_obj(INT64_MIN)).attr("any")());
}

// `fn` of each value of an int64 column (a Series or an array) as the
// language's ints: objects, of the same rows.
nb::object each_int(nb::handle col, nb::handle fn) {
    nb::object objects = col.attr("astype")("object");
    if (nb::hasattr(col, "index")) return each_number(objects, fn);
    nb::object values = own(PySequence_List(objects.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        nb::object v = fn(nb::handle(PyList_GET_ITEM(values.ptr(), i)));
        PyList_SetItem(values.ptr(), i, v.release().ptr());
    }
    return kit::import("numpy").attr("array")(values, "dtype"_a = "object");
}

}  // namespace

// ABS and NEGATIVE: natively, but exactly as the language's ints where int64
// would wrap.
nb::object f_abs(const Args &a) {
    if (holds_least_int64(a[2])) return each_int(a[2], CACHED("builtins", "abs"));
    return unary(a[2], "absolute", kernels::Unary::absolute);
}
nb::object f_negative(const Args &a) {
    if (holds_least_int64(a[2])) return each_int(a[2], CACHED("operator", "neg"));
    return unary(a[2], "negative", kernels::Unary::negative);
}

namespace {

// Whether the caller's decimal context takes a Decimal's root as
// kit::money_rows does: in 28 digits (a root rounds half to even, whatever
// the context's rounding), over the default's exponents or more, trapping
// nothing a root that rounds signals.
bool native_root_context() {
    nb::object context = CACHED("decimal", "getcontext")();
    if (nb::cast<long>(context.attr("prec")) != 28 || nb::cast<long>(context.attr("Emax")) < 999999 ||
        nb::cast<long>(context.attr("Emin")) > -999999 || nb::cast<long>(context.attr("clamp")) != 0)
        return false;
    nb::object traps = context.attr("traps");
    for (const char *signal : {"Inexact", "Rounded", "Subnormal", "Underflow", "Clamped"})
        if (kit::truthy(traps[kit::import("decimal").attr(signal)])) return false;
    return true;
}

}  // namespace

// SQRT of money: each Decimal's own root (to the digits of the decimal
// context), a negative's NaN as float64's is, rather than the whole column
// in float64; natively where the context's digits are the default's.
nb::object f_sqrt(const Args &a) {
    if (!kit::is_decimal_column(a[2])) return unary(a[2], "sqrt", kernels::Unary::sqrt);
    auto root = [](nb::handle v) -> nb::object {
        if (!is_decimal_value(v)) return nb::borrow(v);
        if (kit::decimal_is_nan(v.ptr())) return nan_obj();  // a blank, as pandas reads it
        __int128 c;
        int64_t e;
        // (a zero of either sign has its root: -0's is -0)
        if (kit::decimal_parts(v.ptr(), &c, &e) ? c < 0 : compare(v, int_obj(0), Py_LT)) return nan_obj();
        return call_method(v, KIT_NAME("sqrt"));
    };
    std::vector<size_t> left;
    nb::object out = native_root_context() ? kit::money_rows(kit::MoneyRowOp::root, {a[2]}, &left) : nb::object();
    if (!out.is_valid()) return each_number(a[2], root);
    // the rows it leaves (blanks, negatives, NaN and infinities) as each_number gives them
    return rows_left_to(a[2], out, left, root);
}
// SIGN of numbers held as objects: each number's own sign, as the row's form
// gives it (a Decimal too small for a float keeps its sign).
nb::object f_sign(const Args &a) {
    // (ints beside blanks as the row's form gives them: float64)
    if (kit::holds_number_objects(a[2]) && nb::hasattr(a[2], "index"))
        return each_number(a[2], [](nb::handle v) { return sign_value(v); }).attr("infer_objects")();
    return unary(a[2], "sign", kernels::Unary::sign);
}
FAST_WHOLE(f_ceiling2, "ceil", ceil, "ceil")
FAST_WHOLE(f_floor2, "floor", floor, "floor")
FAST_NATIVE(f_around, "around", rint)
// numpy's fix rounds toward zero: trunc, signed zeros included.
FAST_WHOLE(f_fix, "fix", trunc, "trunc")
FAST_GENERIC(f_acos, "arccos")
FAST_GENERIC(f_asin, "arcsin")
FAST_GENERIC(f_atan, "arctan")
FAST_GENERIC(f_cos, "cos")
FAST_GENERIC(f_sin, "sin")
FAST_GENERIC(f_tan, "tan")
FAST_GENERIC(f_degrees, "degrees")
FAST_GENERIC(f_radians, "radians")
FAST_GENERIC(f_log2, "log2")
FAST_GENERIC(f_log10, "log10")
FAST_GENERIC(f_ln, "log")
FAST_GENERIC(f_exp, "exp")
FAST_GENERIC(f_sinh, "sinh")
FAST_GENERIC(f_cosh, "cosh")
FAST_GENERIC(f_tanh, "tanh")
FAST_GENERIC(f_arcsinh, "arcsinh")
FAST_GENERIC(f_arccosh, "arccosh")
FAST_GENERIC(f_arctanh, "arctanh")
FAST_GENERIC(f_cbrt, "cbrt")

nb::object f_cot(const Args &a) {
    nb::object t = module_of(a[2]).attr("tan")(a[2]);
    return own(PyNumber_TrueDivide(int_obj(1).ptr(), t.ptr()));
}

nb::object f_acot(const Args &a) {
    nb::object npx = module_of(a[2]);
    nb::object half_pi = own(PyNumber_TrueDivide(npx.attr("pi").ptr(), int_obj(2).ptr()));
    return own(PyNumber_Subtract(half_pi.ptr(), npx.attr("arctan")(a[2]).ptr()));
}

nb::object f_log(const Args &a) {
    nb::object npx = module_of(a[2]);
    return own(PyNumber_TrueDivide(npx.attr("log")(a[2]).ptr(), npx.attr("log")(a[3]).ptr()));
}

nb::object f_sqrtpi(const Args &a) {
    nb::object npx = module_of(a[2]);
    nb::object x = own(PyNumber_Multiply(a[2].ptr(), npx.attr("pi").ptr()));
    return unary(x, "sqrt", kernels::Unary::sqrt);
}

// A column of money beside one number of the formula (the number as the
// decimal it is written as) or beside money, as the operators compute it; an
// invalid object for any other operands, which take the float way.
nb::object money_arith(const Args &a, kit::MoneyOp op) {
    if (nb::object r = kit::money_beside_number(op, {a[2], {}}, {a[3], {}}); r.is_valid()) return r;
    return kit::money_beside_money(op, {a[2], {}}, {a[3], {}});
}

// Decimals floored as ints and floats are (Decimal's own operators truncate).
nb::object f_mod(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::remainder); r.is_valid()) return r;
    return kit::floor_decimals(false, a[2], a[3], module_of(a[2]).attr("mod")(a[2], a[3]));
}

}  // namespace kvt::wrangle2
