// The STATISTICS family: statistics across the values of one row (the
// arguments of one call), never down a column, so every member is a scalar
// form. Values are read by one of three rules (strict, A, skipping); sums go
// through the interpreter's `sum`, spreads through its `statistics` module
// and quantiles through numpy, so results equal what those give. Values
// among which a Decimal is, all of them finite numbers (money beside a number
// of the formula), compute as Decimals instead, to the same values.
#include "native/wrangle2/wrangle2.h"
#include "kit/exact.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvt::wrangle2 {

namespace {

nb::object int_obj(long long v) { return own(PyLong_FromLongLong(v)); }

// a <op> b by the interpreter's comparison (no shortcut for identical
// objects: NaN is unequal to itself).
bool compare(nb::handle a, nb::handle b, int op) {
    nb::object r = own(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return kit::truthy(r);
}

// float(v), as a new float; a failure is raised.
nb::object to_float(nb::handle v) { return own(PyNumber_Float(v.ptr())); }

// float(v), or nothing when the conversion fails in an ordinary way.
nb::object try_float(nb::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (f) return nb::steal(f);
    drop_exception();
    return nb::object();
}

double as_double(nb::handle f) { return PyFloat_AS_DOUBLE(f.ptr()); }

// The values of a call: the whole tail, or all of it but the last item.
struct Values {
    const Args &a;
    size_t n;
    nb::handle operator[](size_t i) const { return a.tail(i); }
};
Values all_of(const Args &a) { return {a, a.nrest}; }
Values before_last(const Args &a) { return {a, a.nrest - 1}; }

nb::object new_list(size_t n) { return own(PyList_New((Py_ssize_t)n)); }

// ---------------------------------------------------------------- reading rules

// Strict reading: every value through float(), the first failure raised.
nb::object strict(const Values &v) {
    nb::object list = new_list(v.n);
    for (size_t i = 0; i < v.n; ++i) PyList_SET_ITEM(list.ptr(), i, to_float(v[i]).release().ptr());
    return list;
}

// A reading: True as 1, False as 0, every other value as float() or, when
// that fails, 0. Nothing is dropped.
nb::object a_reading(const Values &v) {
    nb::object list = new_list(v.n);
    for (size_t i = 0; i < v.n; ++i) {
        PyObject *x = v[i].ptr();
        nb::object e;
        if (x == Py_True)
            e = int_obj(1);
        else if (x == Py_False)
            e = int_obj(0);
        else {
            e = try_float(x);
            if (!e.is_valid()) e = int_obj(0);
        }
        PyList_SET_ITEM(list.ptr(), i, e.release().ptr());
    }
    return list;
}

// Skipping reading: the values that float() reads, the others left out.
nb::object skipping(const Values &v) {
    nb::object list = new_list(0);
    for (size_t i = 0; i < v.n; ++i) {
        nb::object f = try_float(v[i]);
        if (f.is_valid() && PyList_Append(list.ptr(), f.ptr()) < 0) throw nb::python_error();
    }
    return list;
}

nb::object as_list(const Values &v) {
    nb::object list = new_list(v.n);
    for (size_t i = 0; i < v.n; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(v[i].ptr()));
    return list;
}

// sum(list) / len(list), as the interpreter computes them.
nb::object mean_of(nb::handle list) {
    nb::object total = CACHED("builtins", "sum")(list);
    return own(PyNumber_TrueDivide(total.ptr(), int_obj(PyList_GET_SIZE(list.ptr())).ptr()));
}

// ---------------------------------------------------------------- extremes

// A number float() would round (an int past 2**53, a long Decimal), read as
// it is; an invalid object for any other value.
nb::object exact_number(PyObject *x) {
    if (PyFloat_Check(x) || PyBool_Check(x)) return {};
    bool number = PyLong_Check(x) || PyObject_TypeCheck(x, (PyTypeObject *)CACHED("decimal", "Decimal").ptr());
    if (!number || kit::float_holds(x)) return {};
    if (!PyLong_Check(x) && !kit::truthy(nb::handle(x).attr("is_finite")())) return {};
    return nb::borrow(x);
}

bool is_decimal(PyObject *x) { return PyObject_TypeCheck(x, (PyTypeObject *)CACHED("decimal", "Decimal").ptr()); }

bool is_numpy_int(PyObject *x) { return kit::is_instance(x, CACHED("numpy", "integer")); }

// A number beside which a Decimal computes as one: an int (numpy's too), a
// float or a Decimal; no truth value, no text.
bool decimal_peer(PyObject *x) {
    if (PyBool_Check(x)) return false;
    return PyLong_Check(x) || PyFloat_Check(x) || is_decimal(x) || is_numpy_int(x);
}

// A number as a Decimal: a float as the decimal it is written as (a number
// of the formula as its text; numpy's float64 as the plain float it holds),
// an int (numpy's too) as the Decimal it equals.
nb::object as_decimal(nb::handle x) {
    if (PyFloat_CheckExact(x.ptr()) || kit::is_written_number(x.ptr())) return kit::decimal_of_float(x);
    if (PyFloat_Check(x.ptr())) return kit::decimal_of_float(own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(x.ptr()))));
    if (is_decimal(x.ptr())) return nb::borrow(x);
    return CACHED("decimal", "Decimal")(own(PyNumber_Index(x.ptr())));
}

// The extreme of values among which a Decimal is, all of them numbers (no
// truth value, no text): compared exactly and given back as Decimals, a float
// as the decimal it is written as (a number of the formula as its text), so
// that a column of Decimals gives Decimals; an invalid object for other
// values. A NaN first stays, and never replaces a result after.
nb::object decimal_extreme(const Args &a, bool largest) {
    bool decimals = false;
    for (size_t i = 0; i < a.nrest; ++i) {
        PyObject *x = a.tail(i).ptr();
        if (!decimal_peer(x)) return {};
        decimals = decimals || is_decimal(x);
    }
    if (!decimals) return {};
    nb::object best;
    for (size_t i = 0; i < a.nrest; ++i) {
        nb::object d = as_decimal(a.tail(i));
        if (!best.is_valid()) {
            best = d;
            continue;
        }
        if (kit::truthy(best.attr("is_nan")()) || kit::truthy(d.attr("is_nan")())) continue;
        if (compare(d, best, largest ? Py_GT : Py_LT)) best = d;
    }
    return kit::truthy(best.attr("is_nan")()) ? own(PyFloat_FromDouble(std::nan(""))) : best;
}

// The first value, then any value strictly greater (smaller): NaN never
// replaces a result, and a NaN in the first place stays. Values are compared
// as floats, except numbers float64 does not hold, which are compared and
// given back as they are (an id past 2**53 is not rounded to its neighbour),
// and numbers beside a Decimal (decimal_extreme).
nb::object extreme(const Args &a, bool largest, bool a_rule) {
    if (nb::object exact = decimal_extreme(a, largest); exact.is_valid()) return exact;
    bool any = false;
    double best = 0.0;
    nb::object best_exact;  // the result, where float64 does not hold it
    for (size_t i = 0; i < a.nrest; ++i) {
        PyObject *x = a.tail(i).ptr();
        nb::object exact = exact_number(x);
        if (exact.is_valid()) {
            nb::object current = best_exact.is_valid() ? best_exact : own(PyFloat_FromDouble(best));
            if (!any || compare(exact, current, largest ? Py_GT : Py_LT)) best_exact = exact;
            any = true;
            continue;
        }
        double d;
        if (a_rule && PyBool_Check(x)) {
            d = x == Py_True ? 1.0 : 0.0;
        } else if (PyFloat_CheckExact(x)) {
            d = PyFloat_AS_DOUBLE(x);
        } else if (a_rule) {
            nb::object f = try_float(x);
            d = f.is_valid() ? as_double(f) : 0.0;
        } else {
            d = as_double(to_float(x));
        }
        bool replaces;
        if (!any)
            replaces = true;
        else if (best_exact.is_valid())
            replaces = compare(own(PyFloat_FromDouble(d)), best_exact, largest ? Py_GT : Py_LT);
        else
            replaces = largest ? d > best : d < best;
        if (replaces) {
            best = d;
            best_exact = nb::object();
        }
        any = true;
    }
    if (best_exact.is_valid()) return best_exact;
    return any ? own(PyFloat_FromDouble(best)) : nb::none();
}

nb::object s_max(const Args &a) { return extreme(a, true, false); }
nb::object s_min(const Args &a) { return extreme(a, false, false); }
nb::object s_maxa(const Args &a) { return extreme(a, true, true); }
nb::object s_mina(const Args &a) { return extreme(a, false, true); }

// SMALL and LARGE: the k-th smallest (largest) of the values before k, the
// values themselves, sorted by their own comparison.
nb::object kth(const Args &a, bool largest) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::handle k = a.tail(a.nrest - 1);
    size_t n = a.nrest - 1;
    if (compare(k, int_obj(0), Py_LE) || compare(k, int_obj((long long)n), Py_GT)) {
        nb::object text = own(PyObject_Str(k.ptr()));
        PyErr_Format(PyExc_ValueError, "%s%U", largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ", text.ptr());
        throw nb::python_error();
    }
    nb::object list = as_list(before_last(a));
    if (PyList_Sort(list.ptr()) < 0) throw nb::python_error();
    nb::object pos = largest ? own(PyNumber_Negative(k.ptr())) : own(PyNumber_Subtract(k.ptr(), int_obj(1).ptr()));
    return own(PyObject_GetItem(list.ptr(), pos.ptr()));
}

nb::object s_small(const Args &a) { return kth(a, false); }
nb::object s_large(const Args &a) { return kth(a, true); }

// RANK and RANK_EQ: the rank of the first argument among the others, the
// largest ranked 1 and equal values sharing the best rank. RANK compares the
// values as they are, RANK_EQ their float() conversions.
nb::object rank(const Args &a, bool as_float, const char *name) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::object number = as_float ? to_float(a.tail(0)) : nb::borrow(a.tail(0));
    long long above = 0;
    bool found = false;
    for (size_t i = 1; i < a.nrest; ++i) {
        nb::object v = as_float ? to_float(a.tail(i)) : nb::borrow(a.tail(i));
        if (compare(v, number, Py_GT))
            ++above;
        else if (compare(v, number, Py_EQ))
            found = true;
    }
    if (!found) {
        PyErr_Format(PyExc_ValueError, "%s: %R is not among the values", name, number.ptr());
        throw nb::python_error();
    }
    return int_obj(above + 1);
}

nb::object s_rank(const Args &a) { return rank(a, false, "RANK"); }
nb::object s_rank_eq(const Args &a) { return rank(a, true, "RANK_EQ"); }

// ---------------------------------------------------------------- counting

// The digits of x! / (x - y)! for 0 <= y <= x: from lgamma while it is
// accurate, else the bound y * log10(x).
double permut_digits(nb::handle x, nb::handle y) {
    double xd = PyLong_AsDouble(x.ptr());
    if (!(xd == -1.0 && PyErr_Occurred()) && xd < 1e12)
        return (std::lgamma(xd + 1) - std::lgamma(xd - PyLong_AsDouble(y.ptr()) + 1)) / std::log(10.0);
    PyErr_Clear();
    double yd = PyLong_AsDouble(y.ptr());
    if (yd == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return HUGE_VAL;
    }
    return yd * log10_abs(x);
}

// PERMUT: x! / (x - y)!, the count of ordered choices of y out of x, exactly.
// A negative y gives the integer part of that quotient (0, or 1 for x = 0 and
// y = -1).
nb::object s_permut(const Args &a) {
    nb::handle x = a[0], y = a[1];
    nb::object zero = int_obj(0);
    if (compare(x, zero, Py_LT)) {
        PyErr_Format(PyExc_ValueError, "PERMUT: the number %R is negative", x.ptr());
        throw nb::python_error();
    }
    if (compare(y, x, Py_GT)) {
        PyErr_Format(PyExc_ValueError, "PERMUT: the number chosen %R is greater than the number %R", y.ptr(), x.ptr());
        throw nb::python_error();
    }
    if (compare(y, zero, Py_LT)) {
        nb::object rest = own(PyNumber_Subtract(x.ptr(), y.ptr()));
        return int_obj(compare(rest, int_obj(1), Py_LE) ? 1 : 0);
    }
    if (compare(y, zero, Py_GT) && !(permut_digits(x, y) < kMaxResultDigits)) raise_too_large("PERMUT");
    return CACHED("math", "perm")(x, y);
}

// PERMUTATIONA: x ** y, exactly. A negative number chosen counts nothing: it
// is refused, as the result is declared an integer.
nb::object s_permutationa(const Args &a) {
    nb::handle x = a[0], y = a[1];
    nb::object zero = int_obj(0);
    if (compare(y, zero, Py_LT)) {
        PyErr_Format(PyExc_ValueError, "PERMUTATIONA: the number chosen %R is negative", y.ptr());
        throw nb::python_error();
    }
    if (compare(y, zero, Py_GT)) {
        double yd = PyLong_AsDouble(y.ptr());
        if (yd == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            yd = HUGE_VAL;
        }
        // |x| of 0 or 1 keeps any power small.
        double lx = log10_abs(x);
        if (lx > 0 && !(yd * lx < kMaxResultDigits)) raise_too_large("PERMUTATIONA");
    }
    return own(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
}

// ---------------------------------------------------------------- Decimals
//
// Values among which a Decimal is, every one a finite number (money beside
// numbers of the formula), compute as Decimals, to the values their floats
// give: sums, differences and products exact, each division and root to as
// many significant digits as its widest operand has, 28 at least. A blank
// (NaN), an infinity, a truth value or a text among them leaves the values
// to the float readings.

// The values as Decimals (as_decimal), or an invalid object for any other.
nb::object decimal_values(const Values &v) {
    bool decimals = false;
    for (size_t i = 0; i < v.n; ++i) {
        PyObject *x = v[i].ptr();
        if (!decimal_peer(x)) return {};
        int64_t exponent;
        bool finite = PyFloat_Check(x)  ? std::isfinite(PyFloat_AS_DOUBLE(x))
                      : is_decimal(x) ? kit::decimal_exponent(x, &exponent)  // false where not finite
                                      : true;
        if (!finite) return {};
        decimals = decimals || is_decimal(x);
    }
    if (!decimals) return {};
    nb::object list = new_list(v.n);
    for (size_t i = 0; i < v.n; ++i) PyList_SET_ITEM(list.ptr(), i, as_decimal(v[i]).release().ptr());
    return list;
}

// The most significant digits of a Decimal of `list`.
long widest_digits(nb::handle list) {
    long digits = 0;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.ptr()); i < n; ++i)
        digits = std::max(digits, kit::decimal_digits(PyList_GET_ITEM(list.ptr(), i)));
    return digits;
}

// Decimal contexts of this unit's own, never made current: their methods
// compute with them, so that no caller's context changes a result and none
// of theirs is changed. `exact_context`: kit::exact_decimal_context;
// `quotient_context`: kit::decimal_context of `digits`.
nb::handle exact_context() {
    static PyObject *context = nullptr;  // not a guarded static: making it runs the interpreter
    if (!context) context = kit::exact_decimal_context().release().ptr();
    return context;
}

nb::object quotient_context(long digits) {
    static PyObject *shortest = nullptr;
    if (digits > 28) return kit::decimal_context(digits);
    if (!shortest) shortest = kit::decimal_context(28).release().ptr();
    return nb::borrow(shortest);
}

// a <op> b by the method `op` of `context`.
nb::object by_context(nb::handle context, nb::handle op, nb::handle a, nb::handle b) {
    return own(PyObject_CallMethodObjArgs(context.ptr(), op.ptr(), a.ptr(), b.ptr(), nullptr));
}
nb::object exact_add(nb::handle a, nb::handle b) { return by_context(exact_context(), KIT_NAME("add"), a, b); }
nb::object exact_subtract(nb::handle a, nb::handle b) {
    return by_context(exact_context(), KIT_NAME("subtract"), a, b);
}
nb::object exact_multiply(nb::handle a, nb::handle b) {
    return by_context(exact_context(), KIT_NAME("multiply"), a, b);
}

// `f()`, where a Decimal result that needs more digits than exact results
// keep (exact_context's Inexact) is refused naming the widest of the values `v`.
template <class F>
nb::object exactly(const Values &v, F f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
        std::vector<kit::ExactOperand> operands;
        for (size_t i = 0; i < v.n; ++i) operands.push_back({v[i], nb::handle()});
        kit::word_past_exact_digits(operands.data(), operands.size());
        throw nb::python_error();
    }
}

nb::object exact_sum(nb::handle list) {
    nb::object total = nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    for (Py_ssize_t i = 1, n = PyList_GET_SIZE(list.ptr()); i < n; ++i)
        total = exact_add(total, PyList_GET_ITEM(list.ptr(), i));
    return total;
}

// total / n, to the total's digits.
nb::object decimal_quotient(nb::handle total, long long n) {
    return by_context(quotient_context(kit::decimal_digits(total)), KIT_NAME("divide"), total, int_obj(n));
}

nb::object decimal_mean(nb::handle list) { return decimal_quotient(exact_sum(list), PyList_GET_SIZE(list.ptr())); }

// ---------------------------------------------------------------- exact sums of Decimals
//
// The spreads sum the values as whole multiples of one power of ten, the
// least of theirs: in 128 bits where every sum fits, else in the language's
// ints, by the one body each sum has.

// The language's int with the arithmetic those sums take.
struct PyInt {
    nb::object v;
    PyInt(long long i) : v(int_obj(i)) {}
    explicit PyInt(nb::object o) : v(std::move(o)) {}
};
PyInt operator+(const PyInt &a, const PyInt &b) { return PyInt(own(PyNumber_Add(a.v.ptr(), b.v.ptr()))); }
PyInt operator-(const PyInt &a, const PyInt &b) { return PyInt(own(PyNumber_Subtract(a.v.ptr(), b.v.ptr()))); }
PyInt operator*(const PyInt &a, const PyInt &b) { return PyInt(own(PyNumber_Multiply(a.v.ptr(), b.v.ptr()))); }
bool operator<(const PyInt &a, const PyInt &b) { return compare(a.v, b.v, Py_LT); }
PyInt magnitude(const PyInt &a) { return PyInt(own(PyNumber_Absolute(a.v.ptr()))); }
__int128 magnitude(__int128 a) { return a < 0 ? -a : a; }

nb::object int_of(__int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return int_obj((long long)v);
    unsigned __int128 m = v < 0 ? -(unsigned __int128)v : (unsigned __int128)v;
    nb::object high = own(PyLong_FromUnsignedLongLong((unsigned long long)(m >> 64)));
    nb::object low = own(PyLong_FromUnsignedLongLong((unsigned long long)m));
    nb::object r = own(PyNumber_Or(own(PyNumber_Lshift(high.ptr(), int_obj(64).ptr())).ptr(), low.ptr()));
    return v < 0 ? own(PyNumber_Negative(r.ptr())) : r;
}
nb::object int_of(const PyInt &v) { return v.v; }

// 10**k (k >= 0) as the language's int, the common ones made once.
PyInt ten_to(int64_t k) {
    constexpr int64_t kKept = 80;
    static PyObject *kept[kKept] = {};  // not a guarded static: making one runs the interpreter
    if (k < kKept && kept[k]) return PyInt(nb::borrow(kept[k]));
    nb::object p = own(PyNumber_Power(int_obj(10).ptr(), int_obj(k).ptr(), Py_None));
    if (k < kKept) kept[k] = nb::object(p).release().ptr();
    return PyInt(p);
}

// Decimals as counts of 10**exponent: `narrow` where 128 bits hold every sum
// over them, else `wide`.
struct Counts {
    std::vector<__int128> narrow;
    std::vector<PyInt> wide;
    int64_t exponent = 0;
    size_t size() const { return wide.empty() ? narrow.size() : wide.size(); }
};

// The Decimals of `list` as counts; false where one has more than 38 digits
// or their exponents lie so far apart that sums of them may need more digits
// than exact results keep, which the general way takes.
bool counts_of(nb::handle list, Counts *out) {
    size_t n = (size_t)PyList_GET_SIZE(list.ptr());
    std::vector<__int128> coefficient(n);
    std::vector<int64_t> exponent(n);
    for (size_t i = 0; i < n; ++i)
        if (!kit::decimal_parts(PyList_GET_ITEM(list.ptr(), i), &coefficient[i], &exponent[i])) return false;
    int64_t least = n ? *std::min_element(exponent.begin(), exponent.end()) : 0, most = least;
    for (int64_t e : exponent) most = std::max(most, e);
    if (most - least > kit::kExactResultDigits - 64) return false;  // (38 digits and the carries of the sums)
    out->exponent = least;
    // n times any count below 2**62: n * sum(x**2) and sum(x)**2 stay below 2**124
    const __int128 bound = ((__int128)1 << 62) / (__int128)std::max<size_t>(n, 1);
    bool narrow = true;
    out->narrow.resize(n);
    for (size_t i = 0; i < n && narrow; ++i) {
        __int128 &x = out->narrow[i];
        x = coefficient[i];
        for (int64_t k = exponent[i] - least; k > 0 && x != 0 && narrow; --k) narrow = !__builtin_mul_overflow(x, 10, &x);
        narrow = narrow && magnitude(x) < bound;
    }
    if (narrow) return true;
    out->narrow.clear();
    for (size_t i = 0; i < n; ++i) out->wide.push_back(PyInt(int_of(coefficient[i])) * ten_to(exponent[i] - least));
    return true;
}

// n * sum(x**2) - sum(x)**2: n times the sum of the squared deviations from the mean.
template <class Int>
Int square_deviations(const std::vector<Int> &x) {
    Int sum = 0, squares = 0;
    for (const Int &v : x) {
        sum = sum + v;
        squares = squares + v * v;
    }
    return Int((long long)x.size()) * squares - sum * sum;
}

// sum(|n * x - sum(x)|): n**2 times the mean absolute deviation.
template <class Int>
Int absolute_deviations(const std::vector<Int> &x) {
    Int sum = 0, n = (long long)x.size(), total = 0;
    for (const Int &v : x) sum = sum + v;
    for (const Int &v : x) total = total + magnitude(n * v - sum);
    return total;
}

// `sum` (a generic lambda) of the counts, in the integers that hold them.
template <class Sum>
PyInt sum_of(const Counts &x, Sum sum) {
    return PyInt(x.wide.empty() ? int_of(sum(x.narrow)) : int_of(sum(x.wide)));
}

nb::object decimal_of_int(nb::handle i) { return CACHED("decimal", "Decimal")(i); }

// The mean absolute deviation as sum(|n * x - total|) / n**2: exact but for
// that one division, of a Decimal at the exponent the exact sums give it:
// the least of the values', where it is below the units, as counted natively.
nb::object decimal_avedev(nb::handle list) {
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    Counts x;
    nb::object deviations;
    if (counts_of(list, &x) && x.exponent <= 0) {
        deviations = decimal_of_int(sum_of(x, [](const auto &v) { return absolute_deviations(v); }).v);
        if (x.exponent < 0) deviations = by_context(exact_context(), KIT_NAME("scaleb"), deviations, int_obj(x.exponent));
    } else {
        nb::object n = int_obj(size), total = exact_sum(list);
        deviations = int_obj(0);
        for (Py_ssize_t i = 0; i < size; ++i) {
            nb::object off = exact_subtract(exact_multiply(n, PyList_GET_ITEM(list.ptr(), i)), total);
            deviations = exact_add(deviations, own(PyObject_CallMethodOneArg(exact_context().ptr(), KIT_NAME("abs").ptr(),
                                                                              off.ptr())));
        }
    }
    return decimal_quotient(deviations, (long long)size * size);
}

// A finite Decimal as a ratio of ints, not in lowest terms (what reads it
// compares ratios only).
void ratio_of(nb::handle d, PyInt *numerator, PyInt *denominator) {
    __int128 c;
    int64_t e;
    if (!kit::decimal_parts(d.ptr(), &c, &e)) {
        nb::object r = own(PyObject_CallMethodNoArgs(d.ptr(), KIT_NAME("as_integer_ratio").ptr()));
        *numerator = PyInt(nb::borrow(PyTuple_GET_ITEM(r.ptr(), 0)));
        *denominator = PyInt(nb::borrow(PyTuple_GET_ITEM(r.ptr(), 1)));
        return;
    }
    *numerator = e > 0 ? PyInt(int_of(c)) * ten_to(e) : PyInt(int_of(c));
    *denominator = e < 0 ? ten_to(-e) : PyInt(1);
}

PyInt squared(const PyInt &a) { return a * a; }

// The square root of n / m (n > 0) as statistics' _decimal_sqrt_of_frac
// gives it in `context`: Decimal's root of the quotient, moved a step up or
// down where the exact root is nearer that neighbour.
nb::object correctly_rounded_root(nb::handle context, const PyInt &n, const PyInt &m) {
    nb::object quotient = by_context(context, KIT_NAME("divide"), decimal_of_int(n.v), decimal_of_int(m.v));
    nb::object root = own(PyObject_CallMethodOneArg(context.ptr(), KIT_NAME("sqrt").ptr(), quotient.ptr()));
    PyInt nr = 0, dr = 0, ns = 0, ds = 0;
    ratio_of(root, &nr, &dr);
    for (bool up : {true, false}) {
        nb::object beside = own(
            PyObject_CallMethodOneArg(context.ptr(), (up ? KIT_NAME("next_plus") : KIT_NAME("next_minus")).ptr(), root.ptr()));
        ratio_of(beside, &ns, &ds);
        // n / m beyond ((root + beside) / 2) ** 2
        PyInt exact = PyInt(4) * n * squared(dr * ds), middle = m * squared(dr * ns + ds * nr);
        if (up ? middle < exact : exact < middle) return beside;
    }
    return root;
}

long bit_length(const PyInt &v) {
    nb::object bits = own(PyObject_CallMethodNoArgs(v.v.ptr(), KIT_NAME("bit_length").ptr()));
    return PyLong_AsLong(bits.ptr());
}

// 10**k for k up to 38.
__int128 ten(long k) { return (__int128)kit::powers_of_ten()[k]; }

// The digits of a number below 10**38.
long digits_of(__int128 v) {
    long d = 1;
    while (d < 39 && v >= ten(d)) ++d;
    return d;
}

// The root correctly_rounded_root gives, told from the exact n / m (n > 0)
// with integers, in `digits` significant digits: the decimal of those digits
// nearest the exact root, written with all of them; where that root is exact
// with fewer digits and its square has at most `digits` (so that the
// quotient is that square exactly), as Decimal's sqrt writes it: at its ideal
// exponent, half the quotient's, or the lowest `digits` allow. An invalid
// object where the decimal module's own steps must tell it: an exact root
// halfway between two such decimals, a nearest decimal with trailing zeros
// that may be the exact root of the rounded quotient, and more digits than
// 128 bits hold.
nb::object nearest_root(const PyInt &n, const PyInt &m, long digits) {
    if (digits > 34) return {};
    // s = isqrt(n * 10**(2j) // m) of more than `digits` digits: the root's, and a few past them
    long j = digits + 2 - (long)std::floor((double)(bit_length(n) - bit_length(m) - 1) * 0.30103 / 2);
    PyInt scaled_n = j >= 0 ? n * ten_to(2 * j) : n, scaled_m = j >= 0 ? m : m * ten_to(-2 * j);
    nb::object parts = own(PyNumber_Divmod(scaled_n.v.ptr(), scaled_m.v.ptr()));
    PyInt x(nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 0)));
    PyInt s(CACHED("math", "isqrt")(x.v));
    // the root has no digits past those of s
    bool whole = !kit::truthy(PyTuple_GET_ITEM(parts.ptr(), 1)) && !compare((s * s).v, x.v, Py_NE);
    if (bit_length(s) > 126) return {};
    nb::object high = own(PyNumber_Rshift(s.v.ptr(), int_obj(64).ptr()));
    __int128 root = (__int128)(((unsigned __int128)PyLong_AsUnsignedLongLongMask(high.ptr()) << 64) |
                               PyLong_AsUnsignedLongLongMask(s.v.ptr()));
    long d = digits_of(root);
    if (d <= digits || d > 38) return {};
    long drop = d - digits;
    __int128 c = root / ten(drop), rest = root % ten(drop), half = 5 * ten(drop - 1);
    if (rest == half && whole) return {};  // halfway
    int64_t exponent = drop - j;
    if (rest > half || (rest == half && !whole)) {
        if (++c == ten(digits)) {
            c = ten(digits - 1);
            ++exponent;
        }
    }
    if (c % 10 != 0) return kit::decimal_from_parts(c, exponent);  // all digits: its square has more than `digits`
    // c * 10**exponent as t * 10**g, t without trailing zeros, of k digits
    __int128 t = c;
    int64_t g = exponent;
    for (; t % 10 == 0; t /= 10) ++g;
    long k = digits_of(t);
    if (k > 19 || digits_of(t * t) > digits) return kit::decimal_from_parts(c, exponent);
    if (!whole || rest != 0) return {};
    // the exact quotient t**2 * 10**(2g), at the exponent nearest 0 its digits allow, and its root
    int64_t quotient = 2 * g < 0 ? 2 * g : std::max<int64_t>(0, digits_of(t * t) + 2 * g - digits);
    int64_t at = std::max<int64_t>(quotient < 0 ? g : quotient / 2, k + g - digits);
    return kit::decimal_from_parts(t * ten(g - at), at);
}

// A spread of the statistics module ("variance", "pvariance", "stdev",
// "pstdev": `name`, of at least `least` values, a root where `root`), which
// computes Decimals exactly (as fractions: every Decimal must be held) but
// for its last division or root, in a context of the widest value's digits:
// the same Decimals, of sums in integers.
nb::object decimal_spread(const Values &v, nb::handle list, const char *name, Py_ssize_t least, bool root) {
    Counts x;
    if (!counts_of(list, &x)) {
        for (size_t i = 0; i < v.n; ++i) kit::require_held_decimals(v[i]);
        kit::DecimalScope scope(kit::decimal_context(widest_digits(list)));
        return kit::import("statistics").attr(name)(list);
    }
    for (size_t i = 0; i < v.n; ++i) {
        int64_t e = 0;
        // (38 digits at most: a value is held where its exponent is well within reach)
        if (kit::decimal_exponent(PyList_GET_ITEM(list.ptr(), i), &e) && (e < -kit::kExactDigits || e > kit::kExactDigits - 38))
            kit::require_held_decimals(v[i]);
    }
    Py_ssize_t n = (Py_ssize_t)x.size();
    if (n < least) {
        PyErr_Format(CACHED("statistics", "StatisticsError").ptr(), "%s requires at least %s", name,
                     least == 2 ? "two data points" : "one data point");
        throw nb::python_error();
    }
    // the mean square n * ss / (n * (n - 1)) (or / n**2) of the counts, times 10**(2 * exponent)
    PyInt numerator = sum_of(x, [](const auto &v) { return square_deviations(v); });
    PyInt denominator((long long)n * (least == 2 ? n - 1 : n));
    if (x.exponent > 0) numerator = numerator * ten_to(2 * x.exponent);
    if (x.exponent < 0) denominator = denominator * ten_to(-2 * x.exponent);
    nb::object context = quotient_context(widest_digits(list));
    if (!root) return by_context(context, KIT_NAME("divide"), decimal_of_int(numerator.v), decimal_of_int(denominator.v));
    if (!kit::truthy(numerator.v)) return CACHED("decimal", "Decimal")("0.0");
    long digits = std::max(28L, widest_digits(list));
    if (nb::object r = nearest_root(numerator, denominator, digits); r.is_valid()) return r;
    return correctly_rounded_root(context, numerator, denominator);
}

// The exponent of a finite Decimal.
long exponent_of(nb::handle d) {
    int64_t e = 0;
    kit::decimal_exponent(d.ptr(), &e);
    return (long)e;
}

// `r`, an exact value between Decimals `a` and `b`, at the places of the
// wider of them where they hold it (the mean of 1.50 and 2.50 is 2.00),
// else without trailing zeros (1.875).
nb::object at_places_of(nb::handle r, nb::handle a, nb::handle b) {
    long places = std::min(exponent_of(a), exponent_of(b));
    nb::object bare = own(PyObject_CallMethodOneArg(exact_context().ptr(), KIT_NAME("normalize").ptr(), r.ptr()));
    if (exponent_of(bare) < places) return bare;
    nb::object quantum = CACHED("decimal", "Decimal")(1).attr("scaleb")(places, exact_context());
    return by_context(exact_context(), KIT_NAME("quantize"), bare, quantum);
}

// numpy's quantile at fraction `f` (a Decimal) of Decimals, by its
// interpolation: the 0-based index h of the sorted values is (n - 1) * f
// (linear, the inclusive method) or (n + 1) * f - 1 (weibull, the exclusive
// one), clipped to the ends, and a value a + (b - a) * g between the values
// a and b about it, g being the fraction of h past a.
nb::object decimal_quantile(nb::handle list, nb::handle f, bool exclusive) {
    if (PyList_Sort(list.ptr()) < 0) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    nb::object h = exclusive ? exact_subtract(exact_multiply(f, int_obj(n + 1)), int_obj(1))
                             : exact_multiply(f, int_obj(n - 1));
    if (compare(h, int_obj(0), Py_LE)) return nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    if (compare(h, int_obj(n - 1), Py_GE)) return nb::borrow(PyList_GET_ITEM(list.ptr(), n - 1));
    nb::object below = own(PyNumber_Long(h.ptr()));  // h > 0: its whole part
    nb::object g = exact_subtract(h, below);
    Py_ssize_t i = PyLong_AsSsize_t(below.ptr());
    nb::handle a = PyList_GET_ITEM(list.ptr(), i), b = PyList_GET_ITEM(list.ptr(), i + 1);
    if (!kit::truthy(g)) return nb::borrow(a);
    return at_places_of(exact_add(a, exact_multiply(exact_subtract(b, a), g)), a, b);
}

// ---------------------------------------------------------------- averages and spread

using Reading = nb::object (*)(const Values &);

nb::object average(const Args &a, Reading reading) {
    Values v = all_of(a);
    if (nb::object d = decimal_values(v); d.is_valid()) return exactly(v, [&] { return decimal_mean(d); });
    return mean_of(reading(v));
}

nb::object s_average(const Args &a) { return average(a, strict); }
nb::object s_averagea(const Args &a) { return average(a, a_reading); }

// The mean of the absolute deviations from the mean.
nb::object s_avedev(const Args &a) {
    Values v = all_of(a);
    if (nb::object d = decimal_values(v); d.is_valid()) return exactly(v, [&] { return decimal_avedev(d); });
    nb::object values = strict(v);
    double mean = as_double(mean_of(values));
    size_t n = (size_t)PyList_GET_SIZE(values.ptr());
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += std::fabs(as_double(PyList_GET_ITEM(values.ptr(), i)) - mean);
    return own(PyFloat_FromDouble(total / (double)n));
}

nb::object s_mode(const Args &a) { return CACHED("statistics", "mode")(as_list(all_of(a))); }
nb::object s_harmean(const Args &a) { return CACHED("statistics", "harmonic_mean")(as_list(all_of(a))); }

// A list holding NaN or an infinity: its deviation is NaN (the interpreter's
// stdev and pstdev fail there with an unrelated error on some versions).
bool any_non_finite(nb::handle list) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.ptr()); i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(list.ptr(), i);
        if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v))) return true;
    }
    return false;
}

// `least` values are needed: 2 for a sample, 1 for a population.
nb::object deviation(const Args &a, Reading reading, nb::handle stat, const char *name, Py_ssize_t least) {
    Values v = all_of(a);
    if (nb::object d = decimal_values(v); d.is_valid()) return decimal_spread(v, d, name, least, true);
    nb::object values = reading(v);
    if (PyList_GET_SIZE(values.ptr()) >= least && any_non_finite(values)) return own(PyFloat_FromDouble(std::nan("")));
    return stat(values);
}

nb::object variance(const Args &a, Reading reading, nb::handle stat, const char *name, Py_ssize_t least) {
    Values v = all_of(a);
    if (nb::object d = decimal_values(v); d.is_valid()) return decimal_spread(v, d, name, least, false);
    return stat(reading(v));
}

#define DEVIATION(fn, reading, stat, least) \
    nb::object fn(const Args &a) { return deviation(a, reading, CACHED("statistics", stat), stat, least); }
#define VARIANCE(fn, reading, stat, least) \
    nb::object fn(const Args &a) { return variance(a, reading, CACHED("statistics", stat), stat, least); }

DEVIATION(s_stdev, strict, "stdev", 2)
DEVIATION(s_stdev_s, skipping, "stdev", 2)
DEVIATION(s_stdeva, a_reading, "stdev", 2)
DEVIATION(s_stdevp, strict, "pstdev", 1)
DEVIATION(s_stdev_p, a_reading, "pstdev", 1)
DEVIATION(s_stdevpa, a_reading, "pstdev", 1)
VARIANCE(s_var, strict, "variance", 2)
VARIANCE(s_vara, a_reading, "variance", 2)
VARIANCE(s_varp, strict, "pvariance", 1)
VARIANCE(s_varpa, a_reading, "pvariance", 1)

#undef DEVIATION
#undef VARIANCE

// ---------------------------------------------------------------- quantiles

// The exclusive method places fraction f of n sorted values at the 1-based
// rank f * (n + 1); it is defined only for ranks from 1 to n.
bool exclusive_fits(double f, size_t n) {
    double rank = f * (double)(n + 1);
    return rank >= 1.0 && rank <= (double)n;
}

nb::object numpy_quantile(const char *fn, nb::handle data, nb::handle at, bool exclusive) {
    nb::object call = kit::import("numpy").attr(fn);
    return exclusive ? call(data, at, "method"_a = "weibull") : call(data, at);
}

// The data of a quantile: the values before the last, as Decimals
// (`decimals`) where they compute as such, else read strictly.
struct QuantileData {
    Values values;
    nb::object decimals, list;
    explicit QuantileData(const Args &a) : values(before_last(a)), decimals(decimal_values(values)) {
        list = decimals.is_valid() ? decimals : strict(values);
    }
    size_t size() const { return (size_t)PyList_GET_SIZE(list.ptr()); }
    // The quantile at fraction `f` of Decimals, as the caller's `numpy` gives it of floats.
    template <class Numpy>
    nb::object at(nb::handle f, bool exclusive, Numpy numpy) const {
        if (!decimals.is_valid()) return numpy();
        return exactly(values, [&] { return decimal_quantile(decimals, f, exclusive); });
    }
};

// The last argument is the quart (0 to 4; 1 to 3 for the exclusive method),
// tested before any data value is read; the data are read strictly.
nb::object quartile(const Args &a, bool exclusive) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::object quart = to_float(a.tail(a.nrest - 1));
    double q = as_double(quart);
    bool valid = exclusive ? (q == 1 || q == 2 || q == 3) : (q == 0 || q == 1 || q == 2 || q == 3 || q == 4);
    if (!valid) {
        nb::object text = own(PyObject_Str(quart.ptr()));
        PyErr_Format(PyExc_ValueError, "Wrong quart argument, requires %s. Got %U", exclusive ? "1,2,3" : "0,1,2,3,4",
                     text.ptr());
        throw nb::python_error();
    }
    QuantileData data(a);
    double f = q / 4;
    if (exclusive) {
        size_t n = data.size();
        if (!exclusive_fits(f, n)) {
            nb::object text = own(PyObject_Str(quart.ptr()));
            PyErr_Format(PyExc_ValueError,
                         "Wrong quart argument %U: the exclusive method needs at least %d values for it, got %zu",
                         text.ptr(), q == 2 ? 1 : 3, n);
            throw nb::python_error();
        }
    }
    nb::object fraction = own(PyFloat_FromDouble(f));
    return data.at(kit::decimal_of_float(fraction), exclusive,
                   [&] { return numpy_quantile("quantile", data.list, fraction, exclusive); });
}

// The last argument is k, from 0 to 1 (strictly between them, and within the
// ranks the data allow, for the exclusive method).
nb::object percentile(const Args &a, bool exclusive) {
    if (a.nrest == 0) kit::raise(PyExc_IndexError, "tuple index out of range");
    nb::object kobj = to_float(a.tail(a.nrest - 1));
    double k = as_double(kobj);
    if (exclusive ? !(k > 0 && k < 1) : (k < 0 || k > 1)) {
        nb::object text = own(PyObject_Str(kobj.ptr()));
        PyErr_Format(PyExc_ValueError, "Wrong %% argument %U", text.ptr());
        throw nb::python_error();
    }
    QuantileData data(a);
    if (exclusive) {
        size_t n = data.size();
        if (!exclusive_fits(k, n)) {
            nb::object text = own(PyObject_Str(kobj.ptr()));
            nb::object lo = own(PyFloat_FromDouble(1.0 / (double)(n + 1)));
            nb::object hi = own(PyFloat_FromDouble((double)n / (double)(n + 1)));
            PyErr_Format(PyExc_ValueError,
                         "Wrong %% argument %U: the exclusive method of %zu values needs k from %R to %R", text.ptr(),
                         n, lo.ptr(), hi.ptr());
            throw nb::python_error();
        }
    }
    nb::handle given = a.tail(a.nrest - 1);
    return data.at(decimal_peer(given.ptr()) ? as_decimal(given) : kit::decimal_of_float(kobj), exclusive, [&] {
        return numpy_quantile("percentile", data.list, own(PyFloat_FromDouble(k * 100)), exclusive);
    });
}

nb::object s_quartile(const Args &a) { return quartile(a, false); }
nb::object s_quartile_exc(const Args &a) { return quartile(a, true); }
nb::object s_percentile(const Args &a) { return percentile(a, false); }
nb::object s_percentile_exc(const Args &a) { return percentile(a, true); }

const ImplEntry members[] = {
    {"kvt_max", s_max},
    {"kvt_maxa", s_maxa},
    {"kvt_min", s_min},
    {"kvt_mina", s_mina},
    {"kvt_large", s_large},
    {"kvt_small", s_small},
    // rows of whole numbers beside a blank
    {"kvt_permut", s_permut, false, false, false, false, true},
    {"kvt_permutationa", s_permutationa, false, false, false, false, true},
    {"kvt_average", s_average},
    {"kvt_averagea", s_averagea},
    {"kvt_mode", s_mode},
    {"kvt_mode_sngl", s_mode},
    {"kvt_harmean", s_harmean},
    {"kvt_percentile", s_percentile},
    {"kvt_percentile_inc", s_percentile},
    {"kvt_percentile_exc", s_percentile_exc},
    {"kvt_quartile", s_quartile},
    {"kvt_quartile_inc", s_quartile},
    {"kvt_quartile_exc", s_quartile_exc},
    // a row's blank cells are no values of the ranked set
    {"kvt_rank", s_rank, false, false, false, false, false, false, true},
    {"kvt_rank_eq", s_rank_eq, false, false, false, false, false, false, true},
    {"kvt_avedev", s_avedev},
    {"kvt_stdev", s_stdev},
    {"kvt_stdev_s", s_stdev_s},
    {"kvt_stdeva", s_stdeva},
    {"kvt_stdevp", s_stdevp},
    {"kvt_stdev_p", s_stdev_p},
    {"kvt_stdevpa", s_stdevpa},
    {"kvt_var", s_var},
    {"kvt_var_s", s_var},
    {"kvt_vara", s_vara},
    {"kvt_varp", s_varp},
    {"kvt_var_p", s_varp},
    {"kvt_varpa", s_varpa},
};

}  // namespace

ImplTable stats_members() { return table_of(members); }

}  // namespace kvt::wrangle2
