// The MATH family of formula functions: scalar forms with the interpreter's
// own operators and its math, decimal, statistics and random modules;
// vectorised forms with numpy (or cupy for GPU operands). Where numpy would
// compute a float64 column with exact IEEE operations, a native loop does the
// same work without the pandas dispatch and with the GIL released; anything
// else (other dtypes, engines, single values, FP exceptions) goes to the
// array module unchanged, so results, dtypes and warnings stay numpy's.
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

// A Decimal and a float of the formula as two Decimals, the float as the
// decimal it is written as (as the operators take them); any others as they are.
#define BESIDE(a) beside_decimal(a[0], a[1]).ptr(), beside_decimal(a[1], a[0]).ptr()

nb::object s_mod(const Args &a) { return own(kit::floor_remainder(BESIDE(a))); }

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

}  // namespace

nb::object decimal_hypot(nb::handle x, nb::handle y);

namespace {

nb::object s_hypot(const Args &a) {
    if (nb::object r = decimal_hypot(a[0], a[1]); r.is_valid()) return r;
    return MATH("hypot")(a[0], a[1]);
}
nb::object s_sqrtpi(const Args &a) { return MATH("sqrt")(own(PyNumber_Multiply(a[0].ptr(), MATH("pi").ptr()))); }
nb::object s_pi(const Args &) { return nb::borrow(MATH("pi")); }

// The nearest even whole number; NaN stays NaN, as in the vectorised form.
nb::object s_around(const Args &a) {
    if (is_nan_value(a[0])) return nan_obj();
    nb::object half = own(PyNumber_TrueDivide(a[0].ptr(), float_obj(2.0).ptr()));
    nb::object r = CACHED("builtins", "round")(half);
    return own(PyNumber_Multiply(r.ptr(), int_obj(2).ptr()));
}

nb::object s_sign(const Args &a) { return sign_value(a[0]); }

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
    {"kvt_base", s_base, false, false, false, false, true},  // a row of whole numbers beside a blank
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

void define_formula_operators(nb::module_ &m) {
    // a << b in a formula; an integer result past kMaxResultDigits is refused
    m.def("_formula_lshift", &lshift, "a"_a.none(), "b"_a.none(), "a << b of a formula, bounded in size.");
}

ImplTable math_members() { return table_of(members); }

}  // namespace kvt::wrangle2
