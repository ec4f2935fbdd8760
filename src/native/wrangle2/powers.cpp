// The power operator of formulas, with integers bounded in size (math.cpp's
// POWER and SQUARE and the integer forms call it), and powers of Decimals,
// as the language's decimal computes them in a context
// of the package's own: a whole exponent at least 0 exactly, as SQUARE and
// x * x are (1.123456789012345678 ** 2 keeps its 37 digits), any other
// exponent to the default's 28 significant digits, or the base's own where
// it has more; the caller's decimal context is never read.
#include "native/wrangle2/math_internal.h"
#include "kit/exact.h"

namespace kvt::wrangle2 {

namespace {

bool is_decimal(nb::handle v) {
    return PyObject_TypeCheck(v.ptr(), (PyTypeObject *)kit::import("decimal").attr("Decimal").ptr());
}

// Whether an exponent is a whole number at least 0: an int (numpy's too) or
// a whole finite Decimal.
bool whole_exponent(nb::handle p) {
    if (nb::object i = exact_int(p); i.is_valid()) return PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_GE) == 1;
    if (!is_decimal(p) || !kit::truthy(p.attr("is_finite")())) return false;
    nb::object sign = nb::getattr(p.attr("as_tuple")(), "sign");
    return PyLong_AsLong(sign.ptr()) == 0 && kit::truthy(p.attr("__eq__")(p.attr("to_integral_value")()));
}

}  // namespace

nb::object decimal_power(nb::handle n, nb::handle p) {
    if (!is_decimal(n) && !is_decimal(p)) return {};
    if (whole_exponent(p)) {
        kit::DecimalScope exact(kit::exact_decimal_context());
        PyObject *r = PyNumber_Power(n.ptr(), p.ptr(), Py_None);
        if (!r && kit::word_past_exact_digits({{n, nb::handle()}, {p, nb::handle()}})) throw nb::python_error();
        return own(r);
    }
    kit::DecimalScope rounded(kit::decimal_context(std::max(kit::decimal_digits(n), kit::decimal_digits(p))));
    return own(PyNumber_Power(n.ptr(), p.ptr(), Py_None));
}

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

}  // namespace kvt::wrangle2
