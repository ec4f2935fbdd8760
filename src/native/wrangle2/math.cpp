// The MATH family of formula functions: scalar forms with the interpreter's
// own operators and its math, decimal, statistics and random modules;
// vectorised forms with numpy (or cupy for GPU operands). Where numpy would
// compute a float64 column with exact IEEE operations, a native loop does the
// same work without the pandas dispatch and with the GIL released; anything
// else (other dtypes, engines, single values, FP exceptions) goes to the
// array module unchanged, so results, dtypes and warnings stay numpy's.
#include "native/wrangle2/kernels.h"
#include "native/wrangle2/wrangle2.h"
#include "kit/columns.h"
#include "kit/exact.h"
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

// ================================================================ scalar forms

#define SCALAR_MATH(fn, attr) \
    nb::object fn(const Args &a) { return MATH(attr)(a[0]); }

SCALAR_MATH(s_acos, "acos")
SCALAR_MATH(s_asin, "asin")
SCALAR_MATH(s_atan, "atan")
SCALAR_MATH(s_cos, "cos")
SCALAR_MATH(s_degrees, "degrees")
SCALAR_MATH(s_log2, "log2")
SCALAR_MATH(s_log10, "log10")
SCALAR_MATH(s_radians, "radians")
SCALAR_MATH(s_sinh, "sinh")
SCALAR_MATH(s_cosh, "cosh")
SCALAR_MATH(s_tanh, "tanh")
SCALAR_MATH(s_arcsinh, "asinh")
SCALAR_MATH(s_arccosh, "acosh")
SCALAR_MATH(s_arctanh, "atanh")
SCALAR_MATH(s_sin, "sin")
SCALAR_MATH(s_tan, "tan")
SCALAR_MATH(s_exp, "exp")
SCALAR_MATH(s_ceiling2, "ceil")
SCALAR_MATH(s_floor2, "floor")
// A real cube root, exact for perfect cubes as numpy's cbrt is.
SCALAR_MATH(s_cbrt, "cbrt")
// The largest n whose factorial has at most kMaxResultDigits digits.
constexpr long kMaxFactorial = 1558;

[[noreturn]] void refuse_factorial(const char *name, const char *what, nb::handle n) {
    PyErr_Format(PyExc_ValueError, "%s: %s %R is past the limit of %ld (its factorial would have more than %d digits)",
                 name, what, n.ptr(), kMaxFactorial, (int)kMaxResultDigits);
    throw nb::python_error();
}

bool past_factorial_limit(nb::handle n) {
    nb::object i = exact_int(n);
    if (!i.is_valid()) return false;  // math.factorial refuses it on its own
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
    return overflow > 0 || v > kMaxFactorial;
}

// FACT gives the exact integer factorial, for numbers up to kMaxFactorial.
nb::object s_fact(const Args &a) {
    if (past_factorial_limit(a[0])) refuse_factorial("FACT", "the number", a[0]);
    return MATH("factorial")(a[0]);
}

nb::object s_abs(const Args &a) { return own(PyNumber_Absolute(a[0].ptr())); }

nb::object s_cot(const Args &a) { return own(PyNumber_TrueDivide(int_obj(1).ptr(), MATH("tan")(a[0]).ptr())); }

nb::object s_acot(const Args &a) {
    nb::object half_pi = own(PyNumber_TrueDivide(MATH("pi").ptr(), int_obj(2).ptr()));
    return own(PyNumber_Subtract(half_pi.ptr(), MATH("atan")(a[0]).ptr()));
}

nb::object s_int(const Args &a) {
    if (PyUnicode_Check(a[0].ptr())) return int_of_text(a[0]);
    if (!kit::decimal_held(a[0])) return integer_part(a[0], "trunc");
    return own(PyNumber_Long(a[0].ptr()));
}

nb::object s_log(const Args &a) { return MATH("log")(a[0], a[1]); }
nb::object s_ln(const Args &a) { return MATH("log")(a[0], MATH("e")); }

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

// A Decimal and a float of the formula as two Decimals, the float as the
// decimal it is written as (as the operators take them); any others as they are.
#define BESIDE(a) beside_decimal(a[0], a[1]).ptr(), beside_decimal(a[1], a[0]).ptr()

nb::object s_mod(const Args &a) { return own(kit::floor_remainder(BESIDE(a))); }
// The language's power operator. Integers (numpy's too) compute as exact
// integers of any size, up to kMaxResultDigits digits: a larger result is
// refused before any work.
nb::object power(nb::handle n, nb::handle p, const char *name) {
    if (nb::object d = decimal_power(n, p); d.is_valid()) return d;
    nb::object in = exact_int(n), ip = exact_int(p);
    if (!in.is_valid() || !ip.is_valid()) return own(PyNumber_Power(n.ptr(), p.ptr(), Py_None));
    if (compare(ip, int_obj(0), Py_GT)) {
        double lp = PyLong_AsDouble(ip.ptr());
        if (lp == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            lp = HUGE_VAL;
        }
        double ln = log10_abs(in);  // 0 and 1 keep any power small
        if (ln > 0 && !(lp * ln <= kMaxResultDigits)) raise_too_large(name);
    }
    return own(PyNumber_Power(in.ptr(), ip.ptr(), Py_None));
}
nb::object s_power(const Args &a) { return power(a[0], a[1], "POWER"); }
nb::object s_quotient(const Args &a) { return own(kit::floor_divide(BESIDE(a))); }
nb::object s_square(const Args &a) { return power(a[0], int_obj(2), "SQUARE"); }
nb::object s_negative(const Args &a) { return own(PyNumber_Multiply(a[0].ptr(), int_obj(-1).ptr())); }
nb::object s_subtract(const Args &a) { return own(PyNumber_Subtract(BESIDE(a))); }
nb::object s_multiply(const Args &a) { return own(PyNumber_Multiply(BESIDE(a))); }
nb::object s_divide(const Args &a) { return own(PyNumber_TrueDivide(BESIDE(a))); }
nb::object s_add(const Args &a) { return own(PyNumber_Add(BESIDE(a))); }
nb::object s_remainder(const Args &a) { return own(kit::floor_remainder(BESIDE(a))); }
nb::object s_gcd(const Args &a) { return MATH("gcd")(a[0], a[1]); }
nb::object s_lcm(const Args &a) { return MATH("lcm")(a[0], a[1]); }
nb::object decimal_hypot(nb::handle x, nb::handle y);
nb::object s_hypot(const Args &a) {
    if (nb::object r = decimal_hypot(a[0], a[1]); r.is_valid()) return r;
    return MATH("hypot")(a[0], a[1]);
}
nb::object s_sqrtpi(const Args &a) { return MATH("sqrt")(own(PyNumber_Multiply(a[0].ptr(), MATH("pi").ptr()))); }
nb::object s_pi(const Args &) { return nb::borrow(MATH("pi")); }

// Digits past this many either way round nothing (a double has fewer) or
// everything to 0; they are clamped so that no huge power of ten is made.
constexpr long kMaxRoundDigits = 400;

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
    if (overflow == 0 && digits >= -kMaxRoundDigits && digits <= kMaxRoundDigits) return round(n, d);
    double x;
    if (overflow > 0 || digits > kMaxRoundDigits) return in.is_valid() ? nb::borrow(n) : round(n, kMaxRoundDigits);
    if (float_value(n, &x)) return float_obj(std::isfinite(x) ? 0.0 * x : x);
    return round(n, -kMaxRoundDigits);
}

// The nearest even whole number; NaN stays NaN, as in the vectorised form.
nb::object s_around(const Args &a) {
    if (is_nan_value(a[0])) return nan_obj();
    nb::object half = own(PyNumber_TrueDivide(a[0].ptr(), float_obj(2.0).ptr()));
    nb::object r = CACHED("builtins", "round")(half);
    return own(PyNumber_Multiply(r.ptr(), int_obj(2).ptr()));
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
nb::object s_sign(const Args &a) { return sign_value(a[0]); }

// obj.name(args...), by vectorcall with an interned name.
template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, H... args) {
    PyObject *argv[] = {obj.ptr(), args.ptr()...};
    return own(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(H) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// SQRT of one value: math's, but a Decimal's own root, as the whole-column
// form gives it (a negative one refused with math's domain error, a NaN a
// blank).
nb::object s_sqrt(const Args &a) {
    nb::handle v = a[0];
    if (!is_decimal_value(v)) return MATH("sqrt")(v);
    if (kit::decimal_is_nan(v.ptr())) return nan_obj();
    if (compare(v, int_obj(0), Py_LT)) {
        PyErr_SetString(PyExc_ValueError, "math domain error");
        throw nb::python_error();
    }
    return call_method(v, KIT_NAME("sqrt"));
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

// Truncation toward zero after `digits` decimals, as an integer.
nb::object s_trunc(const Args &a) {
    if (is_nan_value(a[0])) return nan_obj();
    if (nb::object exact = exact_trunc(a[0], a[1], false); exact.is_valid()) return exact;
    nb::object stepper = own(PyNumber_Power(float_obj(10.0).ptr(), a[1].ptr(), Py_None));
    nb::object t = MATH("trunc")(own(PyNumber_Multiply(stepper.ptr(), a[0].ptr())));
    nb::object q = own(PyNumber_TrueDivide(t.ptr(), stepper.ptr()));
    return own(PyNumber_Long(q.ptr()));
}

nb::object s_fix(const Args &a) {
    if (is_nan_value(a[0])) return nan_obj();
    return integer_part(a[0], "floor");
}

// CEILING and FLOOR: the nearest multiple of the significance above (below)
// the number, computed in decimal with a context of their own (the default
// precision, rounding toward plus or minus infinity), so the thread's decimal
// context is neither read nor changed. A significance of 0 rounds to a whole
// number.
nb::object ceiling_floor(const Args &a, bool up) {
    nb::handle n = a[0], sig = a[1];
    static PyObject *contexts[2] = {nullptr, nullptr};
    PyObject *&slot = contexts[up ? 1 : 0];
    if (!slot) {
        nb::object decimal = kit::import("decimal");
        // the largest exponents: a Decimal far from the units (1E+999999999) is read, not refused
        slot = decimal
                   .attr("Context")("rounding"_a = decimal.attr(up ? "ROUND_CEILING" : "ROUND_FLOOR"),
                                    "Emax"_a = decimal.attr("MAX_EMAX"), "Emin"_a = decimal.attr("MIN_EMIN"))
                   .release()
                   .ptr();
    }
    nb::handle ctx(slot), Decimal = CACHED("decimal", "Decimal");
    // a Decimal (money) gives a Decimal, its significance read as the decimal it is written as
    bool decimal = is_decimal_value(n);
    nb::object d = decimal ? nb::borrow(n) : nb::object(Decimal(own(PyObject_Str(n.ptr())), ctx));
    // the significance read once for a column of rows: each row gives the formula's same number
    struct Significance {
        PyObject *source = nullptr;
        bool as_written = false, finite = false, nan = false, zero = false;
        nb::object value;
    };
    static Significance *last = new Significance();  // kept to the end, past the interpreter's
    bool as_written = decimal && PyFloat_Check(sig.ptr());
    if (last->source != sig.ptr() || last->as_written != as_written) {
        if (compare(sig, int_obj(1), Py_GT)) kit::raise(PyExc_NotImplementedError, "significance > 1 not supported");
        if (compare(sig, int_obj(0), Py_LT)) kit::raise(PyExc_NotImplementedError, "significance < 0 not supported");
        nb::object read = as_written ? kit::decimal_of_float(sig) : nb::object(Decimal(own(PyObject_Str(sig.ptr())), ctx));
        last->finite = kit::truthy(call_method(read, KIT_NAME("is_finite")));
        last->nan = kit::truthy(call_method(read, KIT_NAME("is_nan")));
        last->zero = kit::truthy(call_method(read, KIT_NAME("is_zero")));
        last->value = read;
        last->as_written = as_written;
        Py_XSETREF(last->source, Py_NewRef(sig.ptr()));  // held, so that no other number takes its address
    }
    nb::object s = last->value;
    int64_t exponent;
    bool finite = decimal ? kit::decimal_exponent(d.ptr(), &exponent) : kit::truthy(call_method(d, KIT_NAME("is_finite")));
    nb::object r;
    if (!finite || !last->finite) {
        if (kit::truthy(call_method(d, KIT_NAME("is_nan"))) || last->nan) return nan_obj();
        r = call_method(d, KIT_NAME("quantize"), s, nb::none(), ctx);  // an infinity has no multiple
    } else if (last->zero) {
        r = call_method(d, KIT_NAME("quantize"), Decimal(1), nb::none(), ctx);
    } else {
        nb::object q = call_method(ctx, KIT_NAME("divide"), d, s);
        r = call_method(ctx, KIT_NAME("multiply"), call_method(q, KIT_NAME("to_integral_value"), nb::none(), ctx), s);
    }
    return decimal ? r : own(PyNumber_Float(r.ptr()));
}
nb::object s_ceiling(const Args &a) { return ceiling_floor(a, true); }
nb::object s_floor(const Args &a) { return ceiling_floor(a, false); }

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
nb::object s_sum(const Args &a) { return fold_args(a, 0, false, false, false); }
nb::object s_nansum(const Args &a) { return fold_args(a, 0, false, true, false); }
nb::object s_sumsq(const Args &a) { return fold_args(a, 0, true, false, false); }
nb::object s_product(const Args &a) { return fold_args(a, 1, false, false, true); }
nb::object s_nanprod(const Args &a) { return fold_args(a, 1, false, true, true); }

// (sum of the numbers)! / the product of their factorials; the sum may not
// pass the limit of FACT.
nb::object s_multinomial(const Args &a) {
    nb::object total = int_obj(0), denominator = int_obj(1);
    for (size_t i = 0; i < a.nrest; ++i) total = own(PyNumber_Add(total.ptr(), a.tail(i).ptr()));
    if (past_factorial_limit(total)) refuse_factorial("MULTINOMIAL", "the sum of the numbers", total);
    for (size_t i = 0; i < a.nrest; ++i) {
        if (past_factorial_limit(a.tail(i))) refuse_factorial("MULTINOMIAL", "the number", a.tail(i));
        denominator = own(PyNumber_Multiply(denominator.ptr(), MATH("factorial")(a.tail(i)).ptr()));
    }
    return own(PyNumber_TrueDivide(MATH("factorial")(total).ptr(), denominator.ptr()));
}

// The half of a Decimal sum, made natively; an invalid object for a zero or
// a coefficient of 38 digits.
nb::object exact_half(nb::handle sum) {
    __int128 c;
    int64_t e;
    if (!kit::decimal_parts(sum.ptr(), &c, &e) || c == 0) return {};
    if (c % 2 == 0) return kit::decimal_from_parts(c / 2, e);
    const __int128 limit = (__int128)10000000000000000000ULL * 2000000000000000000LL;  // 5c below 10**38
    if (c >= limit || c <= -limit) return {};
    return kit::decimal_from_parts(5 * c, e - 1);
}

// The median of the values; beside a Decimal each float as the decimal it is
// written as, so that money's median is the Decimal the language gives.
nb::object s_median(const Args &a) {
    nb::list values;
    bool decimals = false;
    for (size_t i = 0; i < a.nrest && !decimals; ++i) decimals = is_decimal_value(a.tail(i));
    for (size_t i = 0; i < a.nrest; ++i) {
        nb::handle v = a.tail(i);
        // a blank beside money (a Decimal NaN, which pandas reads as one, too): a blank
        if (decimals && (v.is_none() || is_nan_value(v) || (is_decimal_value(v) && kit::decimal_is_nan(v.ptr()))))
            return nan_obj();
        bool written = decimals && PyFloat_Check(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
        // an int beside money as the Decimal it equals: the median may be that very value
        bool whole = decimals && PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
        values.append(written ? kit::decimal_of_float(v)
                      : whole ? nb::object(CACHED("decimal", "Decimal")(v))
                              : nb::borrow(v));
    }
    bool all_decimals = decimals;
    for (nb::handle v : values) all_decimals = all_decimals && is_decimal_value(v);
    // a NaN has no place among sorted values (the sort leaves them in no
    // order, and its middle is any value): the median of a blank is a blank
    for (nb::handle v : values)
        if (!all_decimals && is_nan_value(v)) return nan_obj();
    if (!all_decimals) return CACHED("statistics", "median")(values);
    // statistics.median's own steps: the middle value, or the half of the two
    // middle ones' sum (exact in the caller's context). That half is exact,
    // at the sum's exponent or one below: c * 10**e halves to c / 2 * 10**e
    // for an even c, else to 5c * 10**(e - 1), as Decimal's division gives
    // it; a zero (whose sign the quotient keeps) and a long sum are divided
    // in one digit more than the sum has, where the exact context's digits
    // would cost many times the work for the same Decimal
    if (PyList_Sort(values.ptr()) < 0) throw nb::python_error();
    size_t n = nb::len(values);
    if (n % 2 == 1) return values[n / 2];
    nb::object sum = own(PyNumber_Add(values[n / 2 - 1].ptr(), values[n / 2].ptr()));
    if (nb::object half = exact_half(sum); half.is_valid()) return half;
    return call_method(kit::decimal_context(kit::decimal_digits(sum) + 1), KIT_NAME("divide"), sum, int_obj(2));
}

nb::object s_base(const Args &a) {
    if (!a[2].is_none()) kit::raise(PyExc_NotImplementedError, "min_length is not supported");
    long radix = PyLong_AsLong(a[1].ptr());
    if (radix == -1 && PyErr_Occurred()) PyErr_Clear();
    if (radix != 2 && radix != 16)
        kit::raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
    nb::object text = own(PyNumber_ToBase(a[0].ptr(), (int)radix));
    nb::object digits = text.attr("replace")(radix == 2 ? "0b" : "0x", "");
    return radix == 16 ? nb::object(digits.attr("upper")()) : digits;
}

nb::object s_decimal(const Args &a) { return nb::handle((PyObject *)&PyLong_Type)(a[0], a[1]); }

nb::object s_rand(const Args &) { return kit::import("random").attr("uniform")(0, 1); }
nb::object s_randbetween(const Args &a) { return kit::import("random").attr("uniform")(a[0], a[1]); }

nb::object s_iseven(const Args &a) {
    nb::object r = own(PyNumber_Remainder(a[0].ptr(), int_obj(2).ptr()));
    return nb::bool_(compare(r, int_obj(0), Py_EQ));
}
nb::object s_isodd(const Args &a) {
    nb::object r = own(PyNumber_Remainder(a[0].ptr(), int_obj(2).ptr()));
    return nb::bool_(!compare(r, int_obj(0), Py_EQ));
}

nb::object s_float(const Args &a) { return own(PyFloat_FromString(a[0].ptr())); }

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
nb::object s_isnumber(const Args &a) { return isnumber(a[0]); }

// N: booleans to 0/1, numbers and number texts to numbers (whole ones as int),
// "yyyy-mm-dd hh:mm:ss" texts to spreadsheet day numbers, anything else None.
nb::object s_n(const Args &a) {
    nb::handle x = a[0];
    if (x.ptr() == Py_True) return int_obj(1);
    if (x.ptr() == Py_False) return int_obj(0);
    auto failed = [] {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    };
    if (PyObject *d = PyNumber_Float(x.ptr())) {
        nb::object df = nb::steal(d);
        if (PyObject *i = PyNumber_Long(d)) {
            nb::object di = nb::steal(i);
            return compare(di, df, Py_EQ) ? di : df;
        }
        failed();
    } else {
        failed();
    }
    try {
        nb::object dt = kit::import("datetime").attr("datetime");
        nb::object when = dt.attr("strptime")(x, "%Y-%m-%d %H:%M:%S");
        nb::object delta = own(PyNumber_Subtract(when.ptr(), dt(1900, 1, 1).ptr()));
        return own(PyNumber_Add(delta.attr("days").ptr(), int_obj(2).ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

nb::object s_replace_empty_num(const Args &a) { return a[0].is_none() ? nb::borrow(a[1]) : nb::borrow(a[0]); }

nb::object s_heaviside(const Args &a) {
    nb::object z = int_obj(0);
    if (compare(a[0], z, Py_LT)) return int_obj(0);
    if (compare(a[0], z, Py_EQ)) return nb::borrow(a[1]);
    if (compare(a[0], z, Py_GT)) return int_obj(1);
    if (is_nan_value(a[0])) return nan_obj();
    return int_obj(0);
}

nb::object s_create_indices(const Args &) { return int_obj(0); }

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

// The array module of one tested operand, or of two.
nb::object module_of(nb::handle v) { return on_gpu(v) ? gpu_module() : kit::import("numpy"); }
nb::object module_of(nb::handle a, nb::handle b) {
    return on_gpu(a) && on_gpu(b) ? gpu_module() : kit::import("numpy");
}
bool is_numpy(nb::handle mod) { return mod.ptr() == kit::import("numpy").ptr(); }

nb::handle series_type() { return CACHED("pandas", "Series"); }
nb::handle ndarray_type() { return CACHED("numpy", "ndarray"); }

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

// A new float64 array of n values and its writable data.
nb::object new_doubles(size_t n, double **data) {
    nb::object arr = kit::import("numpy").attr("empty")(n, "dtype"_a = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = (double *)view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    return arr;
}

// Runs a loop with the GIL released when it is long enough to pay.
template <class F>
bool run(size_t n, F f) {
    if (n < 16384) return f();
    nb::gil_scoped_release release;
    return f();
}

// The Series that numpy's ufunc gives for a single Series operand.
nb::object like_series(nb::handle values, nb::handle col, bool finalize = true) {
    nb::object s = series_type()(values, "index"_a = nb::getattr(col, KIT_NAME("index")),
                                 "name"_a = nb::getattr(col, KIT_NAME("name")), "copy"_a = false);
    return finalize ? nb::object(s.attr("__finalize__")(col)) : s;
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

nb::object generic1(nb::handle col, const char *fn) { return module_of(col).attr(fn)(col); }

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

#define FAST_GENERIC(fn, attr) \
    nb::object fn(const Args &a) { return generic1(a[2], attr); }
#define FAST_NATIVE(fn, attr, op) \
    nb::object fn(const Args &a) { return unary(a[2], attr, kernels::Unary::op); }
// An integer part: of numbers held as objects, exactly by the language's own.
#define FAST_WHOLE(fn, attr, op, exact)                                                             \
    nb::object fn(const Args &a) {                                                                  \
        if (kit::holds_number_objects(a[2])) return each_number(a[2], integer_part_of(exact));     \
        return unary(a[2], attr, kernels::Unary::op);                                               \
    }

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
    kit::ObjectCells cells;
    if (!kit::object_cells(a[2], &cells)) return each_number(a[2], root);
    for (size_t i : left) {
        nb::object v = is_blank(cells.cells[i]) ? nan_obj() : root(cells.cells[i]);
        if (PySequence_SetItem(out.ptr(), (Py_ssize_t)i, v.ptr()) < 0) throw nb::python_error();
    }
    return series_type()(out, "index"_a = nb::getattr(a[2], KIT_NAME("index")),
                         "name"_a = nb::getattr(a[2], KIT_NAME("name")), "dtype"_a = "object");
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

// A column of money beside one number of the formula, as the operators
// compute it (the number as the decimal it is written as); an invalid object
// for any other operands, which take the float way.
nb::object money_arith(const Args &a, kit::MoneyOp op) { return kit::money_beside_number(op, {a[2], {}}, {a[3], {}}); }

// Decimals floored as ints and floats are (Decimal's own operators truncate).
nb::object f_mod(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::remainder); r.is_valid()) return r;
    return kit::floor_decimals(false, a[2], a[3], module_of(a[2]).attr("mod")(a[2], a[3]));
}

// ---------------------------------------------------------------- integer results

// f() inside numpy's errstate context `state`.
template <class F>
nb::object quietly(nb::handle state, F f) {
    return kit::within(state, [&](nb::handle) { return f(); });
}

// An operand whose integer arithmetic numpy does in int64 (or uint64): a
// number of the language that fits, a numpy integer, or a numpy or pandas
// column of a numpy integer dtype. Nullable and other engines' columns are not.
bool numpy_integer(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyBool_Check(p)) return false;
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(p, &overflow);
        return overflow == 0;
    }
    nb::handle tp = nb::handle((PyObject *)Py_TYPE(p));
    if (!tp.is(series_type()) && !tp.is(ndarray_type()) && !kit::is_instance(v, CACHED("numpy", "integer")))
        return false;
    nb::object dtype = nb::getattr(v, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, CACHED("numpy", "dtype"))) return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    return PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
           PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0;
}

// The operand's values as float64 (a Series stays a Series).
nb::object as_floats(nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) return own(PyNumber_Float(v.ptr()));
    return v.attr("astype")("float64");
}

// `ints`, numpy's int64 arithmetic, when every value of it is exact (it
// agrees with `floats`, the same computed in float64, up to float rounding:
// a wrapped value is off by a multiple of 2**64); `floats` otherwise.
nb::object exact_or_floats(nb::handle ints, nb::handle floats) {
    nb::handle np = kit::import("numpy");
    nb::object fi = np.attr("asarray")(ints, "dtype"_a = "float64");
    nb::object ff = np.attr("asarray")(floats, "dtype"_a = "float64");
    nb::object off = np.attr("abs")(own(PyNumber_Subtract(fi.ptr(), ff.ptr())));
    nb::object bound = own(PyNumber_Multiply(np.attr("abs")(ff).ptr(), float_obj(1e-9).ptr()));
    nb::object within = own(PyObject_RichCompare(off.ptr(), bound.ptr(), Py_LE));
    bool finite = kit::truthy(np.attr("all")(np.attr("isfinite")(ff)));
    return finite && kit::truthy(np.attr("all")(within)) ? nb::borrow(ints) : nb::borrow(floats);
}

// POWER and SQUARE of integers over whole columns, as the language's * gives
// products: the exact int64 powers when every exponent is at least 0 and every
// power fits, else (one past int64) the exact powers as the language's ints
// for the whole result, bounded as the scalar POWER bounds them; float64
// powers where an exponent is negative, as the language's own are floats.
using kernels::int_power;

// Rows a thread takes at least in the powers of a column by one exponent.
constexpr size_t kPowerRowsPerThread = 1 << 18;

// One int64 operand of integer_power: a column's values or one number.
struct IntOperand {
    Buffer buffer;
    const int64_t *data = nullptr;
    int64_t value = 0;
    bool open(nb::handle v) {
        if (PyLong_CheckExact(v.ptr())) {
            int overflow = 0;
            value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            return !overflow && !PyErr_Occurred();
        }
        if (!buffer.open(v, true) || !buffer.is_int()) return false;
        data = (const int64_t *)buffer.operand().data;
        return true;
    }
    int64_t at(size_t i) const { return data ? data[i] : value; }
};

// The int64 powers of int64 operands (one at least a column), natively; an
// empty object when an operand is of another kind, the lengths differ, an
// exponent is negative or a power overflows.
nb::object native_int_power(nb::handle col, nb::handle p) {
    IntOperand b, e;
    if (!b.open(col) || !e.open(p) || (!b.data && !e.data)) return {};
    if (b.data && e.data && b.buffer.size() != e.buffer.size()) return {};
    if (b.buffer.series() && e.buffer.series()) return {};  // two indexes to align: numpy's way
    size_t n = b.data ? b.buffer.size() : e.buffer.size();
    nb::object out = kit::import("numpy").attr("empty")(n, "dtype"_a = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    auto *o = (int64_t *)view.buf;
    PyBuffer_Release(&view);
    bool exact = run(n, [&] {
        if (!e.data) {
            if (e.value < 0) return false;
            // in ranges on the machine's cores; one that overflowed makes the whole column exact ints
            std::atomic<bool> fits{true};
            size_t threads = std::min(kit::data_threads(), std::max<size_t>(1, n / kPowerRowsPerThread));
            kit::parallel_ranges(n, threads, 4096, [&](size_t, size_t begin, size_t end) {
                if (!fits.load(std::memory_order_relaxed)) return;
                if (!kernels::int_powers(b.data + begin, e.value, o + begin, end - begin))
                    fits.store(false, std::memory_order_relaxed);
            });
            return fits.load();
        }
        for (size_t i = 0; i < n; ++i)
            if (e.at(i) < 0 || !int_power(b.at(i), e.at(i), &o[i])) return false;
        return true;
    });
    if (!exact) return {};
    if (b.buffer.series()) return like_series(out, col);
    if (e.buffer.series()) return like_series(out, p);
    return out;
}

nb::object bounded_object_power(nb::handle col, nb::handle p);

// A column's values (or one value) as the language's own: ints for int64.
nb::object as_objects(nb::handle v) { return nb::hasattr(v, "astype") ? nb::object(v.attr("astype")("object")) : nb::borrow(v); }

nb::object integer_power(nb::handle col, nb::handle p) {
    nb::handle np = kit::import("numpy");
    if (nb::object r = native_int_power(col, p); r.is_valid()) return r;
    // an overflow to infinity is the float result, not a fault
    nb::object floats = quietly(np.attr("errstate")("over"_a = "ignore"),
                                [&] { return np.attr("power")(as_floats(col), as_floats(p)); });
    if (kit::truthy(np.attr("any")(own(PyObject_RichCompare(np.attr("asarray")(p).ptr(), int_obj(0).ptr(), Py_LT)))))
        return floats;
    nb::object ints = exact_or_floats(np.attr("power")(col, p), floats);
    return ints.is(floats) ? bounded_object_power(as_objects(col), as_objects(p)) : ints;
}

// A lazily computed column of integers (Dask): whether its powers fit is
// unknown until it is computed, so they are computed in float64.
bool lazy_integers(nb::handle v) {
    PyObject *mod = PyObject_GetAttr((PyObject *)Py_TYPE(v.ptr()), KIT_NAME("__module__").ptr());
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    nb::object m = nb::steal(mod);
    if (!PyUnicode_Check(mod) || PyUnicode_Tailmatch(mod, KIT_NAME("dask").ptr(), 0, PY_SSIZE_T_MAX, -1) != 1)
        return false;
    nb::object dtype = nb::getattr(v, "dtype", nb::none());
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    return PyUnicode_Check(kind.ptr()) && (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
                                           PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0);
}

// A column of the language's own values (numpy's object dtype).
bool object_values(nb::handle v) {
    nb::object dtype = nb::getattr(v, "dtype", nb::none());
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0;
}

// The scalar POWER as a numpy ufunc, for columns of the language's own values:
// numpy's power would apply the unbounded power operator to each of them.
nb::object bounded_object_power(nb::handle col, nb::handle p) {
    static PyObject *ufunc = nullptr;
    if (!ufunc) {
        nb::object scalar = nb::cpp_function([](nb::handle n, nb::handle e) { return power(n, e, "POWER"); });
        ufunc = kit::import("numpy").attr("frompyfunc")(scalar, 2, 1).release().ptr();
    }
    return nb::handle(ufunc)(col, p);
}

nb::object power_of(nb::handle col, nb::handle p) {
    nb::object npx = module_of(col);
    if (is_numpy(npx) && numpy_integer(col) && numpy_integer(p)) return integer_power(col, p);
    if (is_numpy(npx) && (object_values(col) || object_values(p))) return bounded_object_power(col, p);
    if (lazy_integers(col) && (numpy_integer(p) || lazy_integers(p)))
        return npx.attr("power")(col.attr("astype")("float64"), as_floats(p));
    return npx.attr("power")(col, p);
}

nb::object f_power(const Args &a) { return power_of(a[2], a[3]); }

nb::object f_square(const Args &a) {
    if ((is_numpy(module_of(a[2])) && (numpy_integer(a[2]) || object_values(a[2]))) || lazy_integers(a[2]))
        return power_of(a[2], int_obj(2));
    return unary(a[2], "square", kernels::Unary::square);
}
nb::object f_quotient(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::floor_divide); r.is_valid()) return r;
    return kit::floor_decimals(true, a[2], a[3], module_of(a[2]).attr("divmod")(a[2], a[3])[0]);
}

// numpy's round scales by a power of ten, which overflows for digits far from
// a value's own: a finite value whose rounding is not finite keeps its value
// (d > 0: a double has no digits that far right) or becomes a zero of its sign
// (d < 0: it is less than half that power of ten).
nb::object mend_round(nb::handle npx, nb::handle col, nb::handle rounded, long decimals) {
    nb::object dtype = nb::getattr(rounded, KIT_NAME("dtype"), nb::none());
    if (dtype.is_none() || !PyUnicode_Check(nb::getattr(dtype, KIT_NAME("kind")).ptr()) ||
        PyUnicode_CompareWithASCIIString(nb::getattr(dtype, KIT_NAME("kind")).ptr(), "f") != 0)
        return nb::borrow(rounded);
    nb::object lost = own(PyNumber_And(npx.attr("isfinite")(col).ptr(),
                                       own(PyNumber_Invert(npx.attr("isfinite")(rounded).ptr())).ptr()));
    if (!kit::truthy(npx.attr("any")(lost))) return nb::borrow(rounded);
    nb::object kept = decimals > 0 ? nb::borrow(col) : own(PyNumber_Multiply(col.ptr(), float_obj(0.0).ptr()));
    return npx.attr("where")(lost, kept, rounded);
}

// round(col, decimals) for one number of digits, clamped to +-kMaxRoundDigits.
nb::object round_column(nb::handle npx, nb::handle col, long decimals) {
    if (decimals > kMaxRoundDigits) decimals = kMaxRoundDigits;
    if (decimals < -kMaxRoundDigits) decimals = -kMaxRoundDigits;
    if (is_numpy(npx)) {
        nb::object r = native_column(col, true, [decimals](const double *in, double *out, size_t n) {
            return kernels::round(in, out, n, decimals);
        });
        if (r.is_valid()) return r;
        // int64 rounding left of the 19th digit only wraps: every value rounds to 0
        if (decimals < -18 && numpy_integer(col) && !PyLong_Check(col.ptr()))
            return own(PyNumber_Multiply(col.ptr(), int_obj(0).ptr()));
    }
    if (!is_numpy(npx)) return npx.attr("round")(col, decimals);
    // past 10**308 numpy's scaling overflows for every value: the rows are mended below
    nb::object rounded = decimals > -300 && decimals < 300
                             ? nb::object(npx.attr("round")(col, decimals))
                             : quietly(npx.attr("errstate")("all"_a = "ignore"),
                                       [&] { return nb::object(npx.attr("round")(col, decimals)); });
    return mend_round(npx, col, rounded, decimals);
}

// ROUND over whole columns. A column of digits rounds each row by its own
// digits (clamped as above) into a float64 result; a missing digit gives NaN,
// a digit that is not a whole number is refused as the scalar form refuses it.
nb::object round_by_rows(nb::handle /*npx*/, nb::handle col, nb::handle d) {
    nb::handle np = kit::import("numpy");
    nb::object digits = nb::handle((PyObject *)Py_TYPE(d.ptr())).is(series_type())
                            ? d.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"))
                            : np.attr("asarray")(d, "dtype"_a = "float64");
    nb::object values = np.attr("asarray")(col, "dtype"_a = "float64");
    if (nb::len(digits) != nb::len(values))
        kit::raise(PyExc_ValueError, "ROUND: the column of digits and the column of numbers differ in length");
    nb::object missing = np.attr("isnan")(digits);
    nb::object known = own(PyNumber_Invert(missing.ptr()));
    nb::object whole = np.attr("equal")(digits, np.attr("trunc")(digits));
    if (!kit::truthy(np.attr("all")(own(PyNumber_Or(whole.ptr(), missing.ptr())))))
        kit::raise(PyExc_TypeError, "ROUND: digits must be whole numbers");
    nb::object zeroed = np.attr("where")(missing, 0, digits);
    nb::object clamped = np.attr("clip")(zeroed, -kMaxRoundDigits, kMaxRoundDigits).attr("astype")("int64");
    nb::object out = np.attr("full")(nb::len(values), np.attr("nan"));
    nb::object unique = np.attr("unique")(clamped[known]);
    for (nb::handle u : unique) {
        long decimals = PyLong_AsLong(u.ptr());
        nb::object these = own(PyObject_RichCompare(clamped.ptr(), u.ptr(), Py_EQ));
        nb::object rows = own(PyNumber_And(known.ptr(), these.ptr()));
        out[rows] = round_column(np, values[rows], decimals);
    }
    if (nb::handle((PyObject *)Py_TYPE(col.ptr())).is(series_type()))
        return series_type()(out, "index"_a = nb::getattr(col, KIT_NAME("index")),
                             "name"_a = nb::getattr(col, KIT_NAME("name")));
    return out;
}

nb::object f_round(const Args &a) {
    nb::handle col = a[2], d = a[3];
    nb::object npx = module_of(col);
    if (PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr())) {
        int overflow = 0;
        long decimals = PyLong_AsLongAndOverflow(d.ptr(), &overflow);
        if (overflow) decimals = overflow > 0 ? kMaxRoundDigits : -kMaxRoundDigits;
        // Decimals round each as the scalar ROUND rounds it, into Decimals, however many digits
        if (kit::holds_number_objects(col) && kit::decimal_digits(col) > 0) {
            nb::object digits = nb::borrow(d);
            return each_number(col, [digits](nb::handle v) {
                PyObject *fixed[] = {v.ptr(), digits.ptr()};
                return s_round(Args{"ROUND", fixed, 2, nullptr, 0});
            });
        }
        return round_column(npx, col, decimals);
    }
    if (is_numpy(npx) && is_numpy(module_of(d)) && nb::hasattr(d, "dtype") && nb::len(nb::getattr(d, "shape")) == 1)
        return round_by_rows(npx, col, d);
    return npx.attr("round")(col, d);
}

nb::object f_trunc(const Args &a) {
    nb::handle col = a[2];
    if (kit::holds_number_objects(col) && PyLong_CheckExact(a[3].ptr())) {
        // each number on its own: exactly, a float among them as floats are
        nb::object digits = nb::borrow(a[3]);
        nb::object stepper = own(PyNumber_Power(float_obj(10.0).ptr(), digits.ptr(), Py_None));
        nb::object one = nb::cpp_function([digits, stepper](nb::handle v) -> nb::object {
            if (nb::object exact = exact_trunc(v, digits, true); exact.is_valid()) return exact;
            double st = PyFloat_AsDouble(stepper.ptr()), x = PyFloat_AsDouble(v.ptr());
            if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return float_obj(std::trunc(st * x) / st);
        });
        return each_number(col, one);
    }
    nb::object npx = module_of(col);
    nb::object stepper = own(PyNumber_Power(float_obj(10.0).ptr(), a[3].ptr(), Py_None));
    if (is_numpy(npx) && PyFloat_Check(stepper.ptr())) {
        double st = PyFloat_AS_DOUBLE(stepper.ptr());
        nb::object r = native_column(
            col, true, [st](const double *in, double *out, size_t n) { return kernels::trunc_digits(in, out, n, st); });
        if (r.is_valid()) return r;
    }
    nb::object scaled = npx.attr("trunc")(own(PyNumber_Multiply(stepper.ptr(), col.ptr())));
    return own(PyNumber_TrueDivide(scaled.ptr(), stepper.ptr()));
}

// INT: the truncation of the values as a plain array of the module.
nb::object as_module_array(nb::handle npx, nb::handle col) {
    int r = PyObject_IsInstance(col.ptr(), npx.attr("ndarray").ptr());
    if (r < 0) throw nb::python_error();
    return r ? nb::borrow(col) : nb::object(npx.attr("array")(col));
}

}  // namespace

nb::object int_of_text(nb::handle text) {
    PyObject *r = PyNumber_Long(text.ptr());
    if (r) return nb::steal(r);
    nb::python_error e;
    if (!e.matches(PyExc_ValueError)) throw std::move(e);
    throw TextNotNumber{std::move(e)};
}

namespace {

// Texts among INT's values read as the scalar INT reads them, with int()
// ('12' is 12, '12.5' a value error); blanks beside them become NaN.
nb::object int_of_texts(nb::handle col) {
    if (PyUnicode_Check(col.ptr())) return int_of_text(col);
    if (!holds_texts(col) || nb::hasattr(col, "__dask_graph__")) return nb::borrow(col);
    nb::object values = nb::hasattr(col, "to_numpy") ? nb::object(col.attr("to_numpy")("dtype"_a = "object"))
                                                     : nb::object(kit::import("numpy").attr("asarray")(col, "dtype"_a = "object"));
    nb::object items = own(PySequence_Fast(values.ptr(), "a column's values"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **cells = PySequence_Fast_ITEMS(items.ptr());
    nb::object read = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        nb::object r = PyUnicode_Check(v) ? int_of_text(v)
                       : is_blank(v)      ? own(PyFloat_FromDouble(std::nan("")))
                                          : nb::borrow(v);
        PyList_SET_ITEM(read.ptr(), i, r.release().ptr());
    }
    return kit::import("numpy").attr("array")(read);
}

nb::object f_int(const Args &a) {
    if (kit::holds_number_objects(a[2])) return each_number(a[2], integer_part_of("trunc")).attr("to_numpy")();
    nb::object col = int_of_texts(a[2]);
    nb::object npx = module_of(col);
    if (is_numpy(npx)) {
        nb::object r = native_column(col, false, [](const double *in, double *out, size_t n) {
            return kernels::unary(kernels::Unary::trunc, in, out, n);
        });
        if (r.is_valid()) return r;
    }
    return npx.attr("trunc")(as_module_array(npx, col));
}

// Dates and durations count nanoseconds whatever their unit; a blank stays
// blank (the integers then come as a nullable integer array).
nb::object f_int2(const Args &a) {
    Nanoseconds ns;
    if (nanosecond_counts(a[2], ns)) {
        if (!ns.any_blank) return ns.counts;
        return kit::import("pandas").attr("arrays").attr("IntegerArray")(ns.counts, ns.blank);
    }
    nb::object npx = module_of(a[2]);
    nb::object floats = as_module_array(npx, a[2]).attr("astype")(nb::handle((PyObject *)&PyFloat_Type));
    return npx.attr("trunc")(floats).attr("astype")(nb::handle((PyObject *)&PyLong_Type));
}

nb::object f_float(const Args &a) {
    Nanoseconds ns;
    if (nanosecond_counts(a[2], ns)) {
        nb::object np = kit::import("numpy");
        nb::object floats = ns.counts.attr("astype")("float64");
        return ns.any_blank ? nb::object(np.attr("where")(ns.blank, np.attr("nan"), floats)) : floats;
    }
    nb::object npx = module_of(a[2]);
    return as_module_array(npx, a[2]).attr("astype")(nb::handle((PyObject *)&PyFloat_Type));
}

nb::object f_isnumber(const Args &a) {
    // one value (a text, a number): the scalar form's answer, which fills every row
    if (!nb::hasattr(a[2], "dtype")) return isnumber(a[2]);
    nb::object chars = module_of(a[2]).attr("char").attr("array")(a[2]);
    for (const char *c : {",", ".", "-", "E", "e"}) chars = chars.attr("replace")(c, "");
    return chars.attr("isdigit")();
}

nb::object f_iseven(const Args &a) {
    nb::object r = own(PyNumber_Remainder(a[2].ptr(), int_obj(2).ptr()));
    return own(PyObject_RichCompare(r.ptr(), int_obj(0).ptr(), Py_EQ));
}
nb::object f_isodd(const Args &a) {
    nb::object r = own(PyNumber_Remainder(a[2].ptr(), int_obj(2).ptr()));
    return own(PyObject_RichCompare(r.ptr(), int_obj(0).ptr(), Py_NE));
}

// A Python number that numpy turns into the same float64.
bool plain_number(nb::handle v, double *out) {
    if (PyFloat_CheckExact(v.ptr())) {
        *out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        *out = (double)i;
        return true;
    }
    return false;
}

nb::object f_replace_empty_num(const Args &a) {
    nb::handle col = a[2];
    // numbers held as objects keep every digit; nan_to_num would not see their blanks
    if (kit::holds_number_objects(col))
        return col.attr("where")(col.attr("notna")(), kit::float_beside_decimals(a[3], col))
            .attr("to_numpy")("dtype"_a = "object");
    nb::object npx = module_of(col);
    double r;
    if (is_numpy(npx) && plain_number(a[3], &r)) {
        nb::object out = native_column(
            col, false, [r](const double *in, double *o, size_t n) { return kernels::nan_to_num(in, o, n, r); });
        if (out.is_valid()) return out;
    }
    return npx.attr("nan_to_num")(col, true, a[3]);
}

// Two-operand template with dtype float: natively for float64/int64 columns
// and plain numbers, with the index and name pandas gives.
nb::object binary(const Args &a, const char *fn, kernels::Binary op) {
    nb::handle x = a[2], y = a[3];
    nb::object npx = module_of(x, y);
    if (is_numpy(npx)) {
        Buffer bx, by;
        kernels::Operand ox, oy;
        bool xa = bx.open(x, true), ya = by.open(y, true);
        bool ok = (xa || plain_number(x, &ox.value)) && (ya || plain_number(y, &oy.value)) && (xa || ya);
        if (ok && xa && ya && bx.size() != by.size()) ok = false;
        nb::handle series;  // the Series whose index the result carries
        bool finalize = true;
        if (ok) {
            if (xa) ox = bx.operand();
            if (ya) oy = by.operand();
            if (xa && bx.series()) series = x;
            if (ya && by.series()) {
                if (series.is_valid()) {
                    nb::object ix = nb::getattr(x, KIT_NAME("index")), iy = nb::getattr(y, KIT_NAME("index"));
                    ok = ix.is(iy) || kit::truthy(ix.attr("equals")(iy));
                    finalize = false;
                } else {
                    series = y;
                }
            }
        }
        if (ok) {
            size_t n = xa ? bx.size() : by.size();
            double *out_data;
            nb::object out = new_doubles(n, &out_data);
            if (run(n, [&] { return kernels::binary(op, ox, oy, out_data, n); })) {
                if (!series.is_valid()) return out;
                if (finalize) return like_series(out, series);
                // Two Series: pandas keeps the name only when both share it.
                nb::object names = nb::steal(PySet_New(nullptr));
                PySet_Add(names.ptr(), nb::getattr(x, KIT_NAME("name")).ptr());
                PySet_Add(names.ptr(), nb::getattr(y, KIT_NAME("name")).ptr());
                nb::object name = PySet_GET_SIZE(names.ptr()) == 1 ? nb::getattr(x, KIT_NAME("name")) : nb::none();
                return series_type()(out, "index"_a = nb::getattr(x, KIT_NAME("index")), "name"_a = name,
                                     "copy"_a = false);
            }
        }
    }
    return npx.attr(fn)(x, y, "dtype"_a = "float");
}

nb::object generic2(const Args &a, const char *fn, const char *dtype) {
    return module_of(a[2], a[3]).attr(fn)(a[2], a[3], "dtype"_a = dtype);
}

// A column of dates or durations in a unit coarser than nanoseconds: the
// column view keeps them so only where nanoseconds can't count them all
// (before 1677, after 2262).
bool coarse_dates(nb::handle v) {
    if (!nb::hasattr(v, "dtype") || !nb::hasattr(v, "shape")) return false;
    nb::object dtype = nb::getattr(v, KIT_NAME("dtype"));
    nb::object unit = nb::getattr(dtype, "unit", nb::none());
    if (unit.is_none()) {
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (!kit::text_is(kind, "M") && !kit::text_is(kind, "m")) return false;
        unit = kit::import("numpy").attr("datetime_data")(dtype)[0];
    }
    return !kit::text_is(unit, "ns");
}

// A number operand of ADD or SUBTRACT beside dates (one number, or a column
// of numbers): it counts nanoseconds.
bool counts_nanoseconds(nb::handle v) {
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return !PyBool_Check(v.ptr());
    if (kit::is_instance(v, CACHED("numpy", "number"))) return true;
    if (!nb::hasattr(v, "dtype") || !nb::hasattr(v, "shape")) return false;
    nb::object kind = nb::getattr(nb::getattr(v, KIT_NAME("dtype")), "kind", nb::none());
    return kit::text_is(kind, "i") || kit::text_is(kind, "u") || kit::text_is(kind, "f");
}

// ADD and SUBTRACT count a number beside dates or durations in nanoseconds,
// which dates past their range can't be given: refused, naming the column,
// rather than counted in the column's own unit.
void refuse_coarse_dates(const Args &a, const char *function) {
    for (int i : {2, 3}) {
        if (!coarse_dates(a[i]) || !counts_nanoseconds(a[i == 2 ? 3 : 2])) continue;
        nb::object name = nb::getattr(a[i], "name", nb::none());
        bool dates = kit::text_is(nb::getattr(nb::getattr(a[i], KIT_NAME("dtype")), "kind", nb::none()), "M") ||
                     nb::hasattr(nb::getattr(a[i], KIT_NAME("dtype")), "tz");
        PyErr_Format(PyExc_ValueError,
                     "%s counts a number beside %s in nanoseconds, but column %R holds %s past what nanoseconds "
                     "count (%s)",
                     function, dates ? "dates" : "durations", name.ptr(), dates ? "dates" : "durations",
                     dates ? "1677-09-21 to 2262-04-11" : "about 292 years either way");
        throw nb::python_error();
    }
}

nb::object f_add(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::add); r.is_valid()) return r;
    refuse_coarse_dates(a, "ADD");
    return binary(a, "add", kernels::Binary::add);
}
nb::object f_subtract(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::subtract); r.is_valid()) return r;
    refuse_coarse_dates(a, "SUBTRACT");
    return binary(a, "subtract", kernels::Binary::subtract);
}
nb::object f_multiply(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::multiply); r.is_valid()) return r;
    return binary(a, "multiply", kernels::Binary::multiply);
}
nb::object f_divide(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::divide); r.is_valid()) return r;
    return binary(a, "divide", kernels::Binary::divide);
}
nb::object f_heaviside(const Args &a) { return binary(a, "heaviside", kernels::Binary::heaviside); }
nb::object f_remainder(const Args &a) {
    if (nb::object r = money_arith(a, kit::MoneyOp::remainder); r.is_valid()) return r;
    return kit::floor_decimals(false, a[2], a[3], generic2(a, "remainder", "float"));
}
// HYPOT of two numbers one of which is a Decimal (money), the other a number
// (a float as the decimal it is written as): the root of the exact sum of
// their squares, to as many digits as the wider has (28 at least); NaN beside
// a blank. An invalid object for any other values.
nb::object decimal_hypot(nb::handle x, nb::handle y) {
    if (!is_decimal_value(x) && !is_decimal_value(y)) return {};
    for (nb::handle v : {x, y})
        if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || is_decimal_value(v)))
            return {};
    for (nb::handle v : {x, y})
        if (v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())))) return nan_obj();
    nb::object dx = beside_decimal(x, y), dy = beside_decimal(y, x);
    nb::object sum;
    {
        kit::DecimalScope exact(kit::exact_decimal_context());
        sum = own(PyNumber_Add(own(PyNumber_Multiply(dx.ptr(), dx.ptr())).ptr(),
                               own(PyNumber_Multiply(dy.ptr(), dy.ptr())).ptr()));
    }
    kit::DecimalScope root(kit::decimal_context(std::max(kit::decimal_digits(dx), kit::decimal_digits(dy))));
    return call_method(sum, KIT_NAME("sqrt"));
}

// HYPOT over whole columns: beside a column of money, row by row as above.
nb::object f_hypot(const Args &a) {
    nb::handle x = a[2], y = a[3];
    bool on_x = kit::is_decimal_column(x);
    if (on_x || kit::is_decimal_column(y)) {
        nb::handle col = on_x ? x : y, other = on_x ? y : x;
        bool two = nb::hasattr(other, "index");
        nb::object mine = col.attr("to_numpy")("dtype"_a = "object");
        nb::object theirs = two ? nb::object(other.attr("to_numpy")("dtype"_a = "object")) : nb::borrow(other);
        if (!two || nb::len(theirs) == nb::len(mine)) {
            nb::object values = kit::import("numpy").attr("empty")(nb::len(mine), "dtype"_a = "object");
            for (size_t i = 0, n = nb::len(mine); i < n; ++i) {
                nb::object m = mine[nb::int_(i)], t = two ? nb::object(theirs[nb::int_(i)]) : theirs;
                nb::handle first = on_x ? m : t, second = on_x ? t : m;
                nb::object r = decimal_hypot(first, second);
                if (!r.is_valid())
                    r = is_nan_value(first) || is_nan_value(second) || first.is_none() || second.is_none()
                            ? nan_obj()
                            : nb::object(MATH("hypot")(first, second));
                values[nb::int_(i)] = r;
            }
            return like_series(values, col, false);
        }
    }
    return generic2(a, "hypot", "float");
}
// A whole float (a whole number the column view holds as float64 beside a
// blank) or a whole Decimal (5, 5.00, 1E+2 of a column of Decimals) as the
// language's int; any other value as it is.
nb::object whole_int(PyObject *v) {
    if (PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v)) && PyFloat_AS_DOUBLE(v) == std::trunc(PyFloat_AS_DOUBLE(v)))
        return own(PyNumber_Long(v));
    if (nb::object whole = kit::whole_decimal_int(v); whole.is_valid()) return whole;
    return nb::borrow(v);
}

// Whether GCD and LCM take a column row by row: whole numbers held as
// objects, or as float64 beside a blank (as the view holds ints beside a
// blank), which numpy's integer functions refuse. Floats with no blank are
// decimals, which they refuse.
bool whole_rows(nb::handle v) {
    if (kit::holds_number_objects(v)) return true;
    if (!nb::hasattr(v, "dtype") || !nb::hasattr(v, "shape") ||
        !kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), "kind", nb::none()), "f"))
        return false;
    return kit::truthy(kit::import("numpy").attr("isnan")(v).attr("any")());
}

// `fn` of each row's pair of whole numbers (whole floats as ints), one of
// which (or both) a column, the other a column or one value; a blank in
// either gives NaN. Int64 where it holds every result, else a column of
// objects, of the same rows.
nb::object each_pair(nb::handle x, nb::handle y, nb::handle fn) {
    bool x_column = nb::hasattr(x, "dtype") && nb::hasattr(x, "shape");
    nb::handle col = x_column ? x : y;
    auto cells_of = [](nb::handle v, Py_ssize_t n) {
        if (!nb::hasattr(v, "dtype") || !nb::hasattr(v, "shape")) {
            nb::object same = own(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(same.ptr(), i, Py_NewRef(v.ptr()));
            return same;
        }
        return own(PySequence_List(nb::object(v.attr("to_numpy")("dtype"_a = "object")).ptr()));
    };
    Py_ssize_t n = (Py_ssize_t)nb::len(col);
    nb::object xs = cells_of(x, n), ys = cells_of(y, n);
    nb::object out = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *u = PyList_GET_ITEM(xs.ptr(), i), *v = PyList_GET_ITEM(ys.ptr(), i);
        nb::object r = is_blank(u) || is_blank(v) ? nan_obj() : nb::object(fn(whole_int(u), whole_int(v)));
        PyList_SET_ITEM(out.ptr(), i, r.release().ptr());
    }
    nb::object index = nb::hasattr(col, "index") ? nb::object(nb::getattr(col, KIT_NAME("index"))) : nb::object(nb::none());
    nb::object result = series_type()(out, "index"_a = index, "name"_a = nb::getattr(col, "name", nb::none()),
                                      "dtype"_a = "object");
    return kit::ints_as_int64(result);
}

// numpy's `fn` (gcd, lcm) of whole numbers the view holds as float64 beside
// blanks and an int or an int64 column, on their int64 values, blanks kept:
// Int64. An invalid object where the operands are no such pair.
nb::object whole_floats_pair(nb::handle x, nb::handle y, const char *fn) {
    nb::handle np = kit::import("numpy");
    auto floats = [](nb::handle v) {
        return nb::hasattr(v, "dtype") && nb::hasattr(v, "shape") &&
               kit::text_is(nb::str(nb::getattr(v, KIT_NAME("dtype"))), "float64");
    };
    auto ints = [](nb::handle v) {
        int overflow = 0;
        if (PyLong_CheckExact(v.ptr())) {
            PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            return overflow == 0;
        }
        return nb::hasattr(v, "dtype") && nb::hasattr(v, "shape") &&
               kit::text_is(nb::str(nb::getattr(v, KIT_NAME("dtype"))), "int64");
    };
    nb::handle col = floats(x) ? x : y, other = floats(x) ? y : x;
    if (!floats(col) || !(ints(other) || floats(other))) return {};
    nb::object values = np.attr("asarray")(col), blank = np.attr("isnan")(values);
    nb::object present = np.attr("where")(blank, 0.0, values);
    nb::object others = np.attr("asarray")(other);
    if (floats(other)) {
        blank = np.attr("logical_or")(blank, np.attr("isnan")(others));
        others = np.attr("where")(np.attr("isnan")(others), 0.0, others);
        if (!kit::truthy(np.attr("array_equal")(others, np.attr("trunc")(others)))) return {};
        if (!kit::truthy(np.attr("all")(np.attr("abs")(others).attr("__le__")(9007199254740992.0)))) return {};
        others = others.attr("astype")("int64");
    }
    // whole and within 2**53, as the view holds ints beside a blank
    if (!kit::truthy(np.attr("array_equal")(present, np.attr("trunc")(present)))) return {};
    if (!kit::truthy(np.attr("all")(np.attr("abs")(present).attr("__le__")(9007199254740992.0)))) return {};
    nb::object r = np.attr(fn)(present.attr("astype")("int64"), others);
    nb::object array = kit::import("pandas").attr("arrays").attr("IntegerArray")(r.attr("astype")("int64"), blank);
    return series_type()(array, "index"_a = nb::getattr(col, "index", nb::none()),
                         "name"_a = nb::getattr(col, "name", nb::none()));
}

// GCD: of whole numbers beside a blank or held as objects (past int64) by
// the language's own, row by row where numpy's can't take them, else numpy's.
nb::object f_gcd(const Args &a) {
    if (whole_rows(a[2]) || whole_rows(a[3])) {
        if (nb::object r = whole_floats_pair(a[2], a[3], "gcd"); r.is_valid()) return r;
        return each_pair(a[2], a[3], MATH("gcd"));
    }
    return generic2(a, "gcd", "int");
}
// LCM of integers: exact in int64 where every multiple fits, else the float64
// products |x| / gcd * |y| for the whole result.
nb::object f_lcm(const Args &a) {
    nb::handle x = a[2], y = a[3];
    // row by row beside a blank: the lcm of whole numbers within 2**53 may pass int64
    if (whole_rows(x) || whole_rows(y)) return each_pair(x, y, MATH("lcm"));
    if (!is_numpy(module_of(x, y)) || !numpy_integer(x) || !numpy_integer(y)) return generic2(a, "lcm", "int");
    nb::handle np = kit::import("numpy");
    nb::object g = np.attr("gcd")(x, y, "dtype"_a = "int");
    // gcd 0 only for x = y = 0, whose multiple is 0
    nb::object divisor = np.attr("where")(own(PyObject_RichCompare(g.ptr(), int_obj(0).ptr(), Py_EQ)), 1, g);
    nb::object part = np.attr("floor_divide")(np.attr("abs")(x), divisor);
    nb::object floats = np.attr("multiply")(part, np.attr("abs")(y), "dtype"_a = "float64");
    return exact_or_floats(np.attr("lcm")(x, y, "dtype"_a = "int"), floats);
}

// The variadic template over numbers held exactly (a column of objects among
// the operands: ints past 2**53, Decimals): each row folded as the scalar form
// folds its arguments, so nothing is rounded to float64. An object array of
// one value per row; single values count in every row.
nb::object exact_fold(const Args &a, long start, bool nan_skip, bool product) {
    size_t k = a.nrest, n = 0;
    std::vector<nb::object> cells(k);
    for (size_t i = 0; i < k; ++i) {
        nb::handle v = a.tail(i);
        if (!nb::hasattr(v, "shape")) continue;
        nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")("dtype"_a = "object"))
                                                      : nb::object(v.attr("astype")("object"));
        cells[i] = own(PySequence_Fast(values.ptr(), "a column's values"));
        n = (size_t)PySequence_Fast_GET_SIZE(cells[i].ptr());
    }
    for (size_t i = 0; i < k; ++i)
        if (cells[i].is_valid() && (size_t)PySequence_Fast_GET_SIZE(cells[i].ptr()) != n)
            kit::raise(PyExc_ValueError, "the columns of a sum or product differ in length");
    nb::object out = own(PyList_New((Py_ssize_t)n));
    std::vector<PyObject *> row(k);
    for (size_t j = 0; j < n; ++j) {
        for (size_t i = 0; i < k; ++i)
            row[i] = cells[i].is_valid() ? PySequence_Fast_ITEMS(cells[i].ptr())[j] : a.tail(i).ptr();
        Args one{a.name, nullptr, 0, row.data(), k};
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t)j, fold_args(one, start, false, nan_skip, product).release().ptr());
    }
    return kit::import("numpy").attr("array")(out, "dtype"_a = "object");
}

// The sums or products of whole-number operands only (int64 columns, ints)
// where float64 would round one (past 2**53), exactly, as the language's *
// gives them: int64 where every one fits, else the language's ints; an
// invalid object where an operand is a float or float64 holds every result
// (the float64 fold then gives the same values).
nb::object whole_fold(const Args &a, kernels::Fold op, const std::vector<kernels::Operand> &ops, size_t n) {
    size_t k = ops.size();
    std::vector<int64_t> constants(k);
    for (size_t i = 0; i < k; ++i) {
        if (ops[i].data ? !ops[i].is_int : !PyLong_CheckExact(a.tail(i).ptr())) return {};
        if (!ops[i].data) constants[i] = PyLong_AsLongLong(a.tail(i).ptr());  // within int64: plain_number read it
    }
    bool product = op == kernels::Fold::prod || op == kernels::Fold::nanprod;
    int64_t *out_data;
    nb::object out = kit::new_array(n, "int64", (void **)&out_data);
    constexpr int64_t kHeld = int64_t(1) << 53;
    auto past = [](int64_t r) { return r > kHeld || r < -kHeld; };
    // on the way: a sum or product float64 rounds even where the result is held
    bool fits = true, rounds = false, held = true;
    {
        nb::gil_scoped_release release;
        for (size_t j = 0; j < n && fits; ++j) {
            int64_t r = product ? 1 : 0;
            for (size_t i = 0; i < k && fits; ++i) {
                int64_t v = ops[i].data ? ((const int64_t *)ops[i].data)[j] : constants[i];
                fits = !(product ? __builtin_mul_overflow(r, v, &r) : __builtin_add_overflow(r, v, &r));
                rounds = rounds || past(v) || past(r);
            }
            out_data[j] = r;
            held = held && !past(r);
        }
    }
    if (!fits) return exact_fold(a, product ? 1 : 0, false, product);
    if (!rounds) return {};
    return held ? nb::object(out.attr("astype")("float64")) : out;
}

// Variadic template: every operand widened to a float column of row_count
// values, reduced across the operands row by row.
nb::object variadic(const Args &a, const char *fn, kernels::Fold op) {
    size_t k = a.nrest;
    for (size_t i = 0; i < k; ++i)
        if (kit::holds_number_objects(a.tail(i))) {
            bool product = op == kernels::Fold::prod || op == kernels::Fold::nanprod;
            bool nan_skip = op == kernels::Fold::nansum || op == kernels::Fold::nanprod;
            return exact_fold(a, product ? 1 : 0, nan_skip, product);
        }
    long long rows = -1;
    if (PyLong_CheckExact(a[1].ptr())) {
        int overflow = 0;
        rows = PyLong_AsLongLongAndOverflow(a[1].ptr(), &overflow);
        if (overflow || rows < 0) rows = -1;
        PyErr_Clear();
    }
    if (k > 0 && rows >= 0) {
        std::vector<Buffer> buffers(k);
        std::vector<kernels::Operand> ops(k);
        bool ok = true;
        for (size_t i = 0; i < k && ok; ++i) {
            nb::handle v = a.tail(i);
            if (buffers[i].open(v, true))
                ok = buffers[i].size() == (size_t)rows, ops[i] = buffers[i].operand();
            else
                ok = plain_number(v, &ops[i].value);
        }
        if (ok) {
            size_t n = (size_t)rows;
            if (nb::object whole = whole_fold(a, op, ops, n); whole.is_valid()) return whole;
            double *out_data;
            nb::object out = new_doubles(n, &out_data);
            if (run(n * k, [&] { return kernels::fold(op, ops.data(), k, out_data, n); })) return out;
        }
    }
    nb::object pdx = get_pdx(a[0]);
    nb::list cols;
    nb::str dtype("float");
    for (size_t i = 0; i < k; ++i) cols.append(get_column(pdx, a[1], dtype, a.tail(i)));
    return kit::import("numpy").attr(fn)(cols, "axis"_a = 0, "dtype"_a = "float");
}

nb::object f_sum(const Args &a) { return variadic(a, "sum", kernels::Fold::sum); }
nb::object f_product(const Args &a) { return variadic(a, "prod", kernels::Fold::prod); }
nb::object f_nansum(const Args &a) { return variadic(a, "nansum", kernels::Fold::nansum); }
nb::object f_nanprod(const Args &a) { return variadic(a, "nanprod", kernels::Fold::nanprod); }

nb::object f_pi(const Args &) { return kit::import("numpy").attr("pi"); }

nb::object f_create_indices(const Args &a) {
    nb::object dims = nb::make_tuple(a[1], 1);
    return kit::import("numpy").attr("indices")(dims)[0];
}

// Whether a value may hold Decimals: one Decimal, or a column of objects.
bool may_hold_decimals(nb::handle v) {
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject *)CACHED("decimal", "Decimal").ptr())) return true;
    return nb::hasattr(v, "dtype") && object_values(v);
}

bool any_decimals(const Args &a) {
    for (size_t i = 0; i < a.nfixed; ++i)
        if (may_hold_decimals(a[i])) return true;
    for (size_t i = 0; i < a.nrest; ++i)
        if (may_hold_decimals(a.tail(i))) return true;
    return false;
}

// `body` with Decimal arithmetic exact where an argument may hold Decimals:
// sums, products, negations, absolute values and roundings keep every digit,
// whatever decimal context the caller set.
template <Impl body>
nb::object exact_decimals(const Args &a) {
    if (!any_decimals(a)) return body(a);
    kit::DecimalScope scope(kit::exact_decimal_context());
    try {
        return body(a);
    } catch (nb::python_error &e) {
        e.restore();
        std::vector<kit::ExactOperand> operands;
        for (size_t i = 0; i < a.nfixed; ++i) operands.push_back({a[i], nb::handle()});
        for (size_t i = 0; i < a.nrest; ++i) operands.push_back({a.tail(i), nb::handle()});
        kit::word_past_exact_digits(operands.data(), operands.size());
        throw nb::python_error();
    }
}

// `body` (a division) with Decimals divided to as many digits as the widest
// of them has, 28 at least, whatever decimal context the caller set.
template <Impl body>
nb::object wide_decimals(const Args &a) {
    if (!any_decimals(a)) return body(a);
    long digits = 0;
    for (size_t i = 0; i < a.nfixed; ++i) digits = std::max(digits, kit::decimal_digits(a[i]));
    kit::DecimalScope scope(kit::decimal_context(digits));
    return body(a);
}

const ImplEntry members[] = {
    {"kvt_abs", exact_decimals<s_abs>},
    {"kvt_abs_fast", exact_decimals<f_abs>},
    {"kvt_acos", s_acos},
    {"kvt_acos_fast", f_acos},
    {"kvt_asin", s_asin},
    {"kvt_asin_fast", f_asin},
    {"kvt_atan", s_atan},
    {"kvt_atan_fast", f_atan},
    {"kvt_cos", s_cos},
    {"kvt_cos_fast", f_cos},
    {"kvt_cot", s_cot},
    {"kvt_cot_fast", f_cot},
    {"kvt_acot", s_acot},
    {"kvt_acot_fast", f_acot},
    {"kvt_degrees", s_degrees},
    {"kvt_degrees_fast", f_degrees},
    {"kvt_fact", s_fact},
    {"kvt_int", s_int},
    {"kvt_int_fast", f_int},
    {"kvt_int2", s_int},
    {"kvt_int2_fast", f_int2},
    {"kvt_log", s_log},
    {"kvt_log_fast", f_log},
    {"kvt_log2", s_log2},
    {"kvt_log2_fast", f_log2},
    {"kvt_log10", s_log10},
    {"kvt_log10_fast", f_log10},
    {"kvt_mod", exact_decimals<s_mod>},
    {"kvt_mod_fast", exact_decimals<f_mod>},
    {"kvt_power", s_power},
    {"kvt_power_fast", f_power, false, false, true},
    {"kvt_radians", s_radians},
    {"kvt_radians_fast", f_radians},
    {"kvt_around", s_around},
    {"kvt_around_fast", f_around},
    {"kvt_round", exact_decimals<s_round>},
    {"kvt_round_fast", f_round},
    {"kvt_sinh", s_sinh},
    {"kvt_sinh_fast", f_sinh},
    {"kvt_cosh", s_cosh},
    {"kvt_cosh_fast", f_cosh},
    {"kvt_tanh", s_tanh},
    {"kvt_tanh_fast", f_tanh},
    {"kvt_arcsinh", s_arcsinh},
    {"kvt_arcsinh_fast", f_arcsinh},
    {"kvt_arccosh", s_arccosh},
    {"kvt_arccosh_fast", f_arccosh},
    {"kvt_arctanh", s_arctanh},
    {"kvt_arctanh_fast", f_arctanh},
    {"kvt_sin", s_sin},
    {"kvt_sin_fast", f_sin},
    {"kvt_sign", s_sign},
    {"kvt_sign_fast", f_sign},
    {"kvt_sqrt", s_sqrt},
    {"kvt_sqrt_fast", f_sqrt},
    {"kvt_tan", s_tan},
    {"kvt_tan_fast", f_tan},
    {"kvt_trunc", s_trunc},
    {"kvt_trunc_fast", f_trunc},
    {"kvt_pi", s_pi},
    {"kvt_pi_fast", f_pi},
    {"kvt_sumsq", exact_decimals<s_sumsq>},
    {"kvt_product", exact_decimals<s_product>},
    {"kvt_product_fast", exact_decimals<f_product>, false, false, true},
    {"kvt_quotient", exact_decimals<s_quotient>},
    {"kvt_quotient_fast", exact_decimals<f_quotient>},
    {"kvt_sqrtpi", s_sqrtpi},
    {"kvt_sqrtpi_fast", f_sqrtpi},
    {"kvt_ceiling", s_ceiling},
    {"kvt_ceiling2", s_ceiling2},
    {"kvt_ceiling2_fast", f_ceiling2},
    {"kvt_floor", s_floor},
    {"kvt_floor2", s_floor2},
    {"kvt_floor2_fast", f_floor2},
    {"kvt_exp", s_exp},
    {"kvt_exp_fast", f_exp},
    {"kvt_ln", s_ln},
    {"kvt_ln_fast", f_ln},
    {"kvt_multinomial", s_multinomial},
    {"kvt_base", s_base},
    {"kvt_decimal", s_decimal},
    {"kvt_rand", s_rand},
    {"kvt_randbetween", s_randbetween},
    {"kvt_median", exact_decimals<s_median>},
    {"kvt_iseven", s_iseven},
    {"kvt_iseven_fast", f_iseven},
    {"kvt_isodd", s_isodd},
    {"kvt_isodd_fast", f_isodd},
    {"kvt_value", s_float},
    {"kvt_value_fast", f_float},
    {"kvt_float", s_float},
    {"kvt_float_fast", f_float},
    {"kvt_isnumber", s_isnumber},
    {"kvt_isnumber_fast", f_isnumber},
    {"kvt_sum", exact_decimals<s_sum>},
    {"kvt_sum_fast", exact_decimals<f_sum>, false, false, true},
    {"kvt_nansum", exact_decimals<s_nansum>},
    {"kvt_nansum_fast", exact_decimals<f_nansum>, false, false, true},
    {"kvt_nanprod", exact_decimals<s_nanprod>},
    {"kvt_nanprod_fast", exact_decimals<f_nanprod>, false, false, true},
    {"kvt_cbrt", s_cbrt},
    {"kvt_cbrt_fast", f_cbrt},
    {"kvt_square", exact_decimals<s_square>},
    {"kvt_square_fast", exact_decimals<f_square>, false, false, true},
    {"kvt_negative", exact_decimals<s_negative>},
    {"kvt_negative_fast", exact_decimals<f_negative>},
    {"kvt_n", s_n},
    {"kvt_replace_empty_num", s_replace_empty_num, false, false, false, true},
    {"kvt_replace_empty_num_fast", f_replace_empty_num},
    {"kvt_fix", s_fix},
    {"kvt_fix_fast", f_fix},
    {"kvt_subtract", exact_decimals<s_subtract>},
    {"kvt_subtract_fast", f_subtract},
    {"kvt_multiply", exact_decimals<s_multiply>},
    {"kvt_multiply_fast", f_multiply},
    {"kvt_divide", wide_decimals<s_divide>},
    {"kvt_divide_fast", f_divide},
    {"kvt_gcd", s_gcd},
    {"kvt_gcd_fast", f_gcd},
    {"kvt_lcm", s_lcm},
    {"kvt_lcm_fast", f_lcm},
    {"kvt_add", exact_decimals<s_add>},
    {"kvt_add_fast", f_add},
    {"kvt_remainder", exact_decimals<s_remainder>},
    {"kvt_remainder_fast", exact_decimals<f_remainder>},
    {"kvt_hypot", exact_decimals<s_hypot>},
    {"kvt_hypot_fast", exact_decimals<f_hypot>},
    {"kvt_heaviside", s_heaviside},
    {"kvt_heaviside_fast", f_heaviside},
    {"kvt_create_indices", s_create_indices},
    {"kvt_create_indices_fast", f_create_indices},
};

nb::object lshift(nb::handle a, nb::handle b) {
    nb::object ia = exact_int(a), ib = exact_int(b);
    if (ia.is_valid() && ib.is_valid() && kit::truthy(ia) && compare(ib, int_obj(0), Py_GT)) {
        double shift = PyLong_AsDouble(ib.ptr());
        if (shift == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            shift = HUGE_VAL;
        }
        if (!((log10_abs(ia) + shift * std::log10(2.0)) <= kMaxResultDigits)) raise_too_large("Shift");
    }
    return own(PyNumber_Lshift(a.ptr(), b.ptr()));
}

}  // namespace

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

void define_formula_operators(nb::module_ &m) {
    // a << b in a formula; an integer result past kMaxResultDigits is refused
    m.def("_formula_lshift", &lshift, "a"_a.none(), "b"_a.none(), "a << b of a formula, bounded in size.");
}

ImplTable math_members() { return table_of(members); }

}  // namespace kvt::wrangle2
