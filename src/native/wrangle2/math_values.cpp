// The MATH family's helpers over single values that its scalar, vectorised
// and integer forms all use: numbers made and compared, the integer part of
// a number, a float beside a Decimal, rounding and truncation held exactly,
// folds of arguments, number texts, and the bounds on exact integer results.
// It calls no other unit of the family, so each of them may call it.
#include "native/wrangle2/math_internal.h"

#include <climits>
#include <cmath>
#include <optional>

namespace kvt::wrangle2 {

nb::object int_obj(long v) { return own(PyLong_FromLong(v)); }
nb::object float_obj(double v) { return own(PyFloat_FromDouble(v)); }
nb::object nan_obj() { return float_obj(std::nan("")); }

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// An integer part (math's trunc, floor or ceil by `name`) of a number. A
// Decimal reaching past what exact values hold (1E+999999999) is whole
// already and stays that Decimal, whose int would write out all its zeros;
// one far below a unit rounds to the int it reaches.
nb::object integer_part(nb::handle n, const char *name) {
    if (!kit::decimal_held(n)) {
        const char *rounding = name[0] == 't' ? "ROUND_DOWN" : name[0] == 'f' ? "ROUND_FLOOR" : "ROUND_CEILING";
        nb::object whole = n.attr("to_integral_value")("rounding"_a = kit::import("decimal").attr(rounding));
        return kit::decimal_held(whole) ? own(PyNumber_Long(whole.ptr())) : whole;
    }
    return kit::import("math").attr(name)(n);
}

// integer_part as a function of one number, for each_number.
nb::object integer_part_of(const char *name) {
    return nb::cpp_function([name](nb::handle n) { return integer_part(n, name); });
}

bool is_decimal_value(nb::handle v) {
    return PyObject_TypeCheck(v.ptr(), (PyTypeObject *)CACHED("decimal", "Decimal").ptr());
}

// A float that meets a Decimal in a sum or product, as the decimal it is
// written as (2.50 of the formula as Decimal('2.50')), so that the result
// is the exact Decimal the operators give; a blank (NaN) stays the float.
nb::object beside_decimal(nb::handle v, nb::handle other) {
    if (!PyFloat_Check(v.ptr()) || std::isnan(PyFloat_AS_DOUBLE(v.ptr())) || !is_decimal_value(other))
        return nb::borrow(v);
    return kit::decimal_of_float(v);
}

namespace {

// A float or numpy floating value as a double.
bool float_value(nb::handle v, double *out) {
    if (PyFloat_Check(v.ptr())) {
        *out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!kit::is_instance(v, CACHED("numpy", "floating"))) return false;
    *out = PyFloat_AsDouble(v.ptr());
    if (*out == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return true;
}

}  // namespace

// round(n, d), with d clamped: an integer rounded to more digits left of the
// point than it has is 0; any other number keeps its value for d > 400 and
// becomes 0.0 (a zero of its sign; NaN and infinities stay) for d < -400.
nb::object s_round(const Args &a) {
    nb::handle n = a[0], d = a[1];
    nb::handle round = CACHED("builtins", "round");
    // a Decimal rounds half to even at `d` places, however many digits it has,
    // in a context of its own: the exact one of the caller refuses rounding
    std::optional<kit::DecimalScope> rounding;
    if (PyObject_TypeCheck(n.ptr(), (PyTypeObject *)CACHED("decimal", "Decimal").ptr()))
        rounding.emplace(kit::decimal_context(kit::kExactResultDigits));
    int overflow = 0;
    long digits = PyLong_AsLongAndOverflow(d.ptr(), &overflow);
    if (digits == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object in = exact_int(n);
    if (in.is_valid() && (overflow < 0 || digits < 0)) {
        // 10 ** width > 2 * |n|: rounding there gives 0 as any further left would
        double l = log10_abs(in);
        long width = l > 0 ? (long)(l + 2) : 2;
        if (overflow < 0 || digits < -width) return round(n, -width);
        return round(n, d);
    }
    double x;
    // a whole float keeps its value at 0 or more digits (numpy's round of its
    // own floats scales it past 2**53 first: 9007199254740991.0 to ...990.0)
    if (overflow >= 0 && digits >= 0 && PyFloat_Check(n.ptr()) && float_value(n, &x) && std::trunc(x) == x)
        return nb::borrow(n);
    if (overflow == 0 && digits >= -kMaxRoundDigits && digits <= kMaxRoundDigits) return round(n, d);
    if (overflow > 0 || digits > kMaxRoundDigits) return in.is_valid() ? nb::borrow(n) : round(n, kMaxRoundDigits);
    if (float_value(n, &x)) return float_obj(std::isfinite(x) ? 0.0 * x : x);
    return round(n, -kMaxRoundDigits);
}

nb::object sign_value(nb::handle v) {
    __int128 c;
    int64_t e;
    // a Decimal of up to 38 digits by its coefficient, read in place (a zero of either sign: 0)
    if (is_decimal_value(v) && kit::decimal_parts(v.ptr(), &c, &e)) return int_obj(c > 0 ? 1 : c < 0 ? -1 : 0);
    nb::object z = int_obj(0);
    if (compare(v, z, Py_GT)) return int_obj(1);
    if (compare(v, z, Py_LT)) return int_obj(-1);
    if (is_nan_value(v)) return nan_obj();
    return int_obj(0);
}

// TRUNC of a number held exactly (an int, numpy's too, or a finite
// Decimal): toward zero after `digits` decimals, computed on the number
// itself. An int where no decimals are kept; a Decimal keeps its decimals up
// to `digits` where `keep_decimals`. An invalid object for any other value.
nb::object exact_trunc(nb::handle n, nb::handle digits, bool keep_decimals) {
    if (!PyLong_CheckExact(digits.ptr())) return {};
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(digits.ptr(), &overflow);
    if (overflow) d = overflow > 0 ? LONG_MAX : LONG_MIN;
    nb::object whole = exact_int(n);
    if (!whole.is_valid()) {
        int64_t exponent;
        if (!kit::decimal_exponent(n.ptr(), &exponent)) return {};  // no Decimal, or not finite
        if (keep_decimals && d > 0) {
            if (exponent >= -d) return nb::borrow(n);
            // the step and the context made once for a column of them: dropping
            // digits is the point, so a context that rounds toward zero, not the exact one
            static PyObject *context = nullptr, *step = nullptr;
            static long step_digits = 0;
            if (!context) {
                nb::object c = kit::decimal_context(kit::kExactResultDigits);
                nb::setattr(c, "rounding", CACHED("decimal", "ROUND_DOWN"));
                context = c.release().ptr();
            }
            if (!step || step_digits != d) {
                nb::object made = call_method(CACHED("decimal", "Decimal")(1), KIT_NAME("scaleb"), int_obj(-d));
                Py_XSETREF(step, made.release().ptr());
                step_digits = d;
            }
            return call_method(n, KIT_NAME("quantize"), nb::handle(step), nb::none(), nb::handle(context));
        }
        whole = integer_part(n, "trunc");
    }
    if (d >= 0) return whole;
    // whole multiples of 10**-d, toward zero; past the number's own digits 0
    double places = -(double)d;
    if (!kit::truthy(whole) || places > log10_abs(whole) + 1) return int_obj(0);
    nb::object step = own(PyNumber_Power(int_obj(10).ptr(), own(PyLong_FromDouble(places)).ptr(), Py_None));
    nb::object size = own(PyNumber_Absolute(whole.ptr()));
    nb::object kept = own(PyNumber_Multiply(own(PyNumber_FloorDivide(size.ptr(), step.ptr())).ptr(), step.ptr()));
    return compare(whole, int_obj(0), Py_LT) ? own(PyNumber_Negative(kept.ptr())) : kept;
}

nb::object fold_args(const Args &a, long start, bool square, bool nan_skip, bool product) {
    nb::object acc = int_obj(start);
    for (size_t i = 0; i < a.nrest; ++i) {
        nb::object v = nb::borrow(a.tail(i));
        if (nan_skip && kit::truthy(MATH("isnan")(v))) v = int_obj(start);
        if (square) v = own(PyNumber_Power(v.ptr(), int_obj(2).ptr(), Py_None));
        v = beside_decimal(v, acc);
        acc = beside_decimal(acc, v);
        // a blank beside a Decimal: the blank, as a float's NaN gives it beside any other number
        if ((PyFloat_Check(acc.ptr()) && is_decimal_value(v)) || (PyFloat_Check(v.ptr()) && is_decimal_value(acc))) {
            acc = float_obj(std::nan(""));
            continue;
        }
        acc = own(product ? PyNumber_InPlaceMultiply(acc.ptr(), v.ptr()) : PyNumber_InPlaceAdd(acc.ptr(), v.ptr()));
    }
    return acc;
}

// The text of the value, with ",", ".", "-", "E" and "e" removed, is a
// non-empty run of digits.
nb::object isnumber(nb::handle v) {
    nb::object text = PyUnicode_Check(v.ptr()) ? nb::borrow(v) : nb::object(nb::str(v));
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == ',' || c == '.' || c == '-' || c == 'E' || c == 'e') continue;
        if (!Py_UNICODE_ISDIGIT(c)) return nb::bool_(false);
        any = true;
    }
    return nb::bool_(any);
}

[[noreturn]] void raise_too_large(const char *name) {
    PyErr_Format(PyExc_ValueError, "%s result too large: it would have more than %d digits", name,
                 (int)kMaxResultDigits);
    throw nb::python_error();
}

double log10_abs(nb::handle x) {
    double d = PyLong_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        nb::object bits = x.attr("bit_length")();
        return PyLong_AsDouble(bits.ptr()) * std::log10(2.0);
    }
    return std::log10(std::fabs(d));
}

nb::object exact_int(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyLong_Check(p)) return nb::borrow(v);
    if (PyFloat_Check(p) || PyUnicode_Check(p) || p == Py_None) return {};
    if (!kit::is_instance(v, CACHED("numpy", "integer"))) return {};
    return own(PyNumber_Index(p));
}

}  // namespace kvt::wrangle2
