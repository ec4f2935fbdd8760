// Columns of money computed as the language's decimal computes them: the
// contexts a step computes Decimals in and the bound of their exact results,
// a column beside one number or another column of money (natively where its
// Decimals are read and made in place, else cell by cell by the language's
// operators), floored remainders and quotients, and the row functions of
// money. The arithmetic of parts is money_math.cpp's; Decimals are read and
// made in decimal_objects.cpp.
#include "kit/money.h"

#include "kit/columns.h"
#include "kit/decimal_parts.h"
#include "kit/money_math.h"
#include "kit/written_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kit {

using namespace nb::literals;

// ---------------------------------------------------------------- decimal contexts and the bound of exact results

namespace {

// The precisions whose contexts are copied from a template made once: the
// default one up to the digits of the widest Arrow decimal.
constexpr long kTemplateDigits = 76;

nb::object made_context(long precision) {
    nb::object decimal = import("decimal");
    return decimal.attr("Context")("prec"_a = precision, "rounding"_a = decimal.attr("ROUND_HALF_EVEN"),
                                   "Emax"_a = decimal.attr("MAX_EMAX"), "Emin"_a = decimal.attr("MIN_EMIN"));
}

// A new context like `model`, whose own is never handed out (nothing changes
// it); a copy costs a fraction of the keywords' context.
nb::object copy_of(PyObject *model) {
    PyObject *copy = PyObject_CallMethodNoArgs(model, KIT_NAME("copy").ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

}  // namespace

nb::object decimal_context(long precision) {
    if (precision < 28) precision = 28;
    if (precision > kTemplateDigits) return made_context(precision);
    static PyObject *models[kTemplateDigits + 1] = {};  // not a guarded static: making one runs the interpreter
    PyObject *&model = models[precision];
    if (!model) model = made_context(precision).release().ptr();
    return copy_of(model);
}

nb::object exact_decimal_context() {
    static PyObject *model = nullptr;
    if (!model) {
        nb::object context = made_context(kExactResultDigits);
        context.attr("traps")[import("decimal").attr("Inexact")] = true;
        model = context.release().ptr();
    }
    return copy_of(model);
}

namespace {

// decimal.getcontext and decimal.setcontext, looked up once.
struct ContextCalls {
    PyObject *get = nullptr, *set = nullptr;
};

const ContextCalls &context_calls() {
    static ContextCalls calls;  // not a guarded static: the lookups run the interpreter
    if (!calls.set) {
        nb::object decimal = import("decimal");
        calls.get = nb::object(decimal.attr("getcontext")).release().ptr();
        calls.set = nb::object(decimal.attr("setcontext")).release().ptr();
    }
    return calls;
}

}  // namespace

DecimalScope::DecimalScope(nb::handle context) {
    const ContextCalls &calls = context_calls();
    PyObject *saved = PyObject_CallNoArgs(calls.get);
    if (!saved) throw nb::python_error();
    saved_ = nb::steal(saved);
    PyObject *r = PyObject_CallOneArg(calls.set, context.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

DecimalScope::~DecimalScope() {
    nb::error_scope keep;  // an error in flight stays the caller's
    PyObject *r = PyObject_CallOneArg(context_calls().set, saved_.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

namespace {

// The Decimal of `values` (one value, a column or array of objects) reaching
// furthest from the units, and the column's name (invalid where none).
struct Widest {
    nb::object value, column;
    long reach = -1;
};

void widest_of(nb::handle values, nb::handle label, Widest &w) {
    static PyObject *adjusted = PyUnicode_InternFromString("adjusted");
    auto look = [&](PyObject *d, nb::handle column) {
        if (!PyObject_TypeCheck(d, (PyTypeObject *)decimal_type())) return;
        // (the reach of one not finite is 0: asked whether it is only when it would be the widest)
        nb::object exponent = nb::steal(PyObject_CallMethodNoArgs(d, adjusted));
        if (!exponent.is_valid()) throw nb::python_error();
        long at = PyLong_AsLong(exponent.ptr());
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        long reach = at < 0 ? -at : at;
        if (reach <= w.reach || !truthy(nb::handle(d).attr("is_finite")())) return;
        w.reach = reach;
        w.value = nb::borrow(d);
        w.column = column.is_valid() ? nb::borrow(column) : nb::object();
    };
    bool column = is_series(values);
    if (!column && !is_instance(values, import("numpy").attr("ndarray"))) return look(values.ptr(), label);
    nb::object dtype = nb::getattr(values, KIT_NAME("dtype"));
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return;
    nb::object cells = column ? nb::object(values.attr("to_numpy")()) : nb::borrow(values);
    nb::object items = nb::steal(PySequence_Fast(cells.ptr(), "a column's values"));
    if (!items.is_valid()) throw nb::python_error();
    nb::object name = column ? nb::object(nb::getattr(values, KIT_NAME("name"))) : nb::borrow(label);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **p = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) look(p[i], name);
}

// "column 'x' holds 1E+999999999" (or "the value 1E+999999999").
nb::object widest_text(const Widest &w) {
    nb::object value = nb::str(w.value);
    if (w.column.is_valid() && !w.column.is_none()) return nb::str("column {!r} holds {}").format(w.column, value);
    return nb::str("the value {}").format(value);
}

// What a step does about a value past exact computation.
constexpr const char *kReplaceIt = "replace the value (or filter it out) first";

}  // namespace

bool word_past_exact_digits(const ExactOperand *operands, size_t n) {
    if (!PyErr_Occurred()) return false;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // no lookup runs with an error in flight
    static PyObject *inexact = nullptr;
    if (!inexact) inexact = nb::object(import("decimal").attr("Inexact")).release().ptr();
    if (!PyErr_GivenExceptionMatches(type, inexact)) {
        PyErr_Restore(type, value, trace);
        return false;
    }
    // the message below says all it said
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    Widest w;
    for (size_t i = 0; i < n; ++i)
        if (operands[i].value.is_valid())
            widest_of(operands[i].value, operands[i].label.is_valid() ? operands[i].label : nb::none(), w);
    nb::object what = w.value.is_valid() ? widest_text(w) : nb::str("a value");
    nb::object text =
        nb::str("{}: its exact result needs more than {} digits; {}").format(what, kExactResultDigits, kReplaceIt);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    return true;
}

void require_held_decimals(nb::handle values) {
    Widest w;
    widest_of(values, nb::none(), w);
    if (w.reach < kExactDigits) return;
    nb::object text = nb::str("{}, which reaches 10**{} either way, further than exact values go; {}")
                          .format(widest_text(w), kExactDigits, kReplaceIt);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- columns of money natively

namespace {

// decimal_column_arith over the cells of a column of objects, whose every
// cell must be a Decimal or a blank (None, NaN): invalid where one is not.
nb::object cells_arith(const ObjectCells &cells, nb::handle number, DecimalOp op, bool number_first) {
    const DecimalMaker *maker = checked_maker();
    auto *decimal = (PyTypeObject *)decimal_type();
    DecimalParts y;
    if (!maker || !Py_IS_TYPE(number.ptr(), decimal) || !parts_in_place(number.ptr(), &y) ||
        y.exponent > kNativeExponent || y.exponent < -kNativeExponent)
        return {};
    nb::object np = import("numpy");
    PyObject **dst;
    nb::object out = new_objects(cells.n, &dst);
    nb::object nan = np.attr("nan");
    binaryfunc apply = op == DecimalOp::add ? PyNumber_Add : op == DecimalOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i], *r;
        DecimalParts x, result;
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return {};
            r = Py_NewRef(nan.ptr());
        } else if (decimal_is_nan(v)) {
            r = Py_NewRef(nan.ptr());
        } else if (parts_in_place(v, &x) && exact_parts(number_first ? y : x, number_first ? x : y, op, &result)) {
            r = maker->make(result);
        } else if (op == DecimalOp::remainder) {
            return {};  // one cell past what is computed natively: the whole column by the caller's way
        } else {
            r = number_first ? apply(number.ptr(), v) : apply(v, number.ptr());
        }
        if (!r) throw nb::python_error();
        Py_DECREF(dst[i]);
        dst[i] = r;
    }
    return out;
}

}  // namespace

nb::object decimal_column_arith(nb::handle col, nb::handle number, DecimalOp op, bool number_first) {
    ObjectCells cells;
    if (!money_cells(col, &cells)) return {};
    nb::object out = cells_arith(cells, number, op, number_first);
    if (!out.is_valid()) return {};
    return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

nb::object decimal_columns_arith(nb::handle left, nb::handle right, DecimalOp op, bool square) {
    ObjectCells a, b;
    const DecimalMaker *maker = checked_maker();
    if (op == DecimalOp::remainder || !money_cells(left, &a) || !money_cells(right, &b) || a.n != b.n) return {};
    auto *decimal = (PyTypeObject *)decimal_type();
    PyObject **dst;
    nb::object out = new_objects(a.n, &dst);
    nb::object nan = import("numpy").attr("nan");
    binaryfunc apply = op == DecimalOp::add ? PyNumber_Add : op == DecimalOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    nb::object two = nb::int_(2);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while these are read
    for (size_t i = 0; i < a.n; ++i) {
        if (i + kAhead < a.n) {
            __builtin_prefetch((const char *)a.cells[i + kAhead] + 24);
            __builtin_prefetch((const char *)b.cells[i + kAhead] + 24);
        }
        PyObject *x = a.cells[i], *y = b.cells[i], *r;
        DecimalParts px, py, result;
        bool blank = false;
        for (PyObject *v : {x, y}) {
            if (!Py_IS_TYPE(v, decimal)) {
                if (!blank_cell(v)) return {};
                blank = true;
            } else if (decimal_is_nan(v)) {
                blank = true;
            }
        }
        if (blank) {
            r = Py_NewRef(nan.ptr());
        } else if (parts_in_place(x, &px) && parts_in_place(y, &py) && exact_parts(px, py, op, &result)) {
            if (square && px.coefficient == 0) result = DecimalParts();  // 0.00 ** 2 is 0
            r = maker->make(result);
        } else {
            r = square ? PyNumber_Power(x, two.ptr(), Py_None) : apply(x, y);
        }
        if (!r) throw nb::python_error();
        Py_SETREF(dst[i], r);
    }
    return import("pandas").attr("Series")(out, "index"_a = left.attr("index"), "copy"_a = false);
}

bool decimal_column_compare(nb::handle col, nb::handle number, DecimalOrder op, std::vector<uint8_t> *out) {
    ObjectCells cells;
    auto *decimal = (PyTypeObject *)decimal_type();
    DecimalParts y;
    if (!Py_IS_TYPE(number.ptr(), decimal) || !money_cells(col, &cells) || !parts_in_place(number.ptr(), &y)) return false;
    out->assign(cells.n, 2);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        DecimalParts x;
        if (!Py_IS_TYPE(v, decimal)) {
            if (!blank_cell(v)) return false;
            continue;
        }
        if (!parts_in_place(v, &x)) return false;
        // both at the lesser exponent (a zero at any)
        __int128 a = x.coefficient, b = y.coefficient;
        int64_t low = std::min(x.exponent, y.exponent);
        for (auto [c, e] : {std::pair<__int128 *, int64_t>{&a, x.exponent}, {&b, y.exponent}}) {
            int64_t shift = e - low;
            if (*c != 0 && (shift > 38 || __builtin_mul_overflow(*c, (__int128)powers_of_ten()[shift], c))) return false;
        }
        bool holds = op == DecimalOrder::less ? a < b : op == DecimalOrder::less_equal ? a <= b
                   : op == DecimalOrder::greater ? a > b : a >= b;
        (*out)[i] = holds ? 1 : 0;
    }
    return true;
}

// ---------------------------------------------------------------- floored remainders and quotients

namespace {

// One result `r` of x <op> y floored where it is a finite Decimal (`y_sign`:
// the divisor's sign, 3 where it is to be read): a new reference to it or to
// its mended value.
nb::object floor_cell(bool quotient, PyObject *x, PyObject *y, PyObject *r, int y_sign = 3) {
    if (!is_decimal(r)) return nb::borrow(r);
    int r_sign = sign_of(r);
    if (r_sign == 2) return nb::borrow(r);
    if (y_sign == 3) y_sign = sign_of(y);
    if (y_sign == 0) return nb::borrow(r);
    bool y_negative = y_sign < 0;
    if (y_sign == 2) {
        // a finite result beside a divisor that is not finite: the divisor is an infinity
        nb::object zero = nb::int_(0);
        int below = PyObject_RichCompareBool(y, zero.ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        y_negative = below == 1;
    }
    if (!quotient) {
        if (r_sign == 0) {
            if (signed_zero(r) == y_negative) return nb::borrow(r);
            nb::object sign = import("decimal").attr("Decimal")(y_negative ? -1 : 1);
            return nb::handle(r).attr("copy_sign")(sign);
        }
        if ((r_sign < 0) == y_negative) return nb::borrow(r);
        PyObject *mended = PyNumber_Add(r, y);
        if (!mended) throw nb::python_error();
        return nb::steal(mended);
    }
    // a truncated quotient of operands of two signs is one more than the floor, unless it divides exactly
    int x_sign = sign_of(x);
    if (x_sign == 0 || x_sign == 2 || (x_sign < 0) == y_negative) return nb::borrow(r);
    nb::object rest = nb::steal(PyNumber_Remainder(x, y));
    if (!rest.is_valid()) throw nb::python_error();
    if (sign_of(rest.ptr()) == 0) return nb::borrow(r);
    nb::object one = nb::int_(1);
    PyObject *mended = PyNumber_Subtract(r, one.ptr());
    if (!mended) throw nb::python_error();
    return nb::steal(mended);
}

bool is_cells(nb::handle v) {
    PyObject *p = v.ptr();
    if (is_decimal(p) || PyLong_Check(p) || PyFloat_Check(p)) return false;  // one number: no look at its attributes
    return nb::hasattr(v, "dtype") && nb::hasattr(v, "shape");
}

}  // namespace

nb::object floor_decimals(bool quotient, nb::handle x, nb::handle y, nb::object r) {
    if (is_decimal(r.ptr())) return is_cells(x) || is_cells(y) ? r : floor_cell(quotient, x.ptr(), y.ptr(), r.ptr());
    ObjectCells out;
    if (!is_cells(r) || !object_cells(r, &out)) return r;
    size_t n = out.n, first = n;
    for (size_t i = 0; i < n && first == n; ++i)
        if (is_decimal(out.cells[i])) first = i;
    if (first == n) return r;
    ObjectCells xs, ys;
    if (is_cells(x)) any_cells(x, &xs);
    if (is_cells(y)) any_cells(y, &ys);
    if ((xs.cells && xs.n != n) || (ys.cells && ys.n != n)) return r;
    int y_sign = ys.cells ? 3 : sign_of(y.ptr());  // one divisor: its sign read once
    nb::object mended;
    PyObject **dst = nullptr;
    for (size_t i = first; i < n; ++i) {
        PyObject *c = out.cells[i];
        if (!is_decimal(c)) continue;
        nb::object v =
            floor_cell(quotient, xs.cells ? xs.cells[i] : x.ptr(), ys.cells ? ys.cells[i] : y.ptr(), c, y_sign);
        if (v.ptr() == c) continue;
        if (!dst) {
            mended = new_objects(n, &dst);
            for (size_t k = 0; k < n; ++k) {
                Py_XDECREF(dst[k]);
                dst[k] = Py_NewRef(out.cells[k]);
            }
        }
        Py_SETREF(dst[i], v.release().ptr());
    }
    if (!mended.is_valid()) return r;
    if (!nb::hasattr(r, "index")) return mended;
    return import("pandas").attr("Series")(mended, "index"_a = r.attr("index"), "name"_a = r.attr("name"),
                                           "copy"_a = false);
}

namespace {

PyObject *floored(bool quotient, PyObject *x, PyObject *y) {
    PyObject *r = quotient ? PyNumber_FloorDivide(x, y) : PyNumber_Remainder(x, y);
    if (!r) return nullptr;
    try {
        return floor_decimals(quotient, x, y, nb::steal(r)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

PyObject *floor_remainder(PyObject *x, PyObject *y) { return floored(false, x, y); }
PyObject *floor_divide(PyObject *x, PyObject *y) { return floored(true, x, y); }

// ---------------------------------------------------------------- money beside a number or money

nb::object money_beside_number(MoneyOp op, ExactOperand left, ExactOperand right) {
    for (bool number_first : {false, true}) {
        nb::handle col = number_first ? right.value : left.value, number = number_first ? left.value : right.value;
        PyObject *n = number.ptr();
        bool whole = PyLong_CheckExact(n);
        if (!(whole || PyFloat_Check(n)) || (!whole && std::isnan(PyFloat_AS_DOUBLE(n))) || !is_series(col) ||
            !text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none()), "O"))
            continue;
        // the number made once, not once a row
        nb::object decimal = whole ? nb::handle(decimal_type())(number) : decimal_of_float(number);
        const ExactOperand operands[2] = {left, right};
        // a cell that fails: past exact digits it is worded, any other fault is the caller's way's
        auto failed = [&]() -> nb::object {
            if (word_past_exact_digits(operands, 2) || !PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();
            return {};
        };
        if (op != MoneyOp::divide && op != MoneyOp::floor_divide) {
            DecimalOp natively = op == MoneyOp::add        ? DecimalOp::add
                                 : op == MoneyOp::subtract ? DecimalOp::subtract
                                 : op == MoneyOp::multiply ? DecimalOp::multiply
                                                           : DecimalOp::remainder;
            try {
                DecimalScope exact(exact_decimal_context());
                if (nb::object r = decimal_column_arith(col, decimal, natively, number_first); r.is_valid()) return r;
            } catch (nb::python_error &e) {
                e.restore();
                return failed();
            }
        }
        ObjectCells cells;
        bool nones = false;
        if (!decimal_cells(col, &cells, &nones)) return {};
        PyObject *(*apply)(PyObject *, PyObject *) = op == MoneyOp::add         ? PyNumber_Add
                                                     : op == MoneyOp::subtract  ? PyNumber_Subtract
                                                     : op == MoneyOp::multiply  ? PyNumber_Multiply
                                                     : op == MoneyOp::divide    ? PyNumber_TrueDivide
                                                     : op == MoneyOp::remainder ? floor_remainder
                                                                                : floor_divide;
        nb::object np = import("numpy");
        PyObject **dst;
        nb::object out = new_objects(cells.n, &dst);
        long precision = op == MoneyOp::divide ? std::max(decimal_digits(col), decimal_digits(decimal)) : 0;
        DecimalScope scope(op == MoneyOp::divide ? decimal_context(precision) : exact_decimal_context());
        // a division in the default's 28 digits natively, where its operands are read in place
        const DecimalMaker *maker = op == MoneyOp::divide && precision <= kQuotientDigits ? checked_maker() : nullptr;
        DecimalParts number_parts, cell, quotient;
        if (maker && (!parts_in_place(decimal.ptr(), &number_parts) || !in_native_range(number_parts))) maker = nullptr;
        auto *type = (PyTypeObject *)decimal_type();
        nb::object nan = np.attr("nan");
        // a zero divisor's row is blank: money holds no infinity (the float way's answer there)
        bool divides = op == MoneyOp::divide || op == MoneyOp::floor_divide || op == MoneyOp::remainder;
        bool by_zero = divides && !number_first && sign_of(decimal.ptr()) == 0;
        for (size_t i = 0; i < cells.n; ++i) {
            PyObject *v = cells.cells[i], *r;
            if (PyObject_TypeCheck(v, type) && !decimal_is_nan(v) && !by_zero &&
                !(divides && number_first && sign_of(v) == 0)) {
                if (maker && parts_in_place(v, &cell) && in_native_range(cell) &&
                    quotient_parts(number_first ? number_parts : cell, number_first ? cell : number_parts, &quotient))
                    r = maker->make(quotient);
                else
                    r = number_first ? apply(decimal.ptr(), v) : apply(v, decimal.ptr());
                if (!r) return failed();
            } else {
                r = Py_NewRef(nan.ptr());
            }
            Py_SETREF(dst[i], r);
        }
        return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                               "copy"_a = false);
    }
    return {};
}

namespace {

// left / right over the cells of two columns of money: each row to as many
// digits as the widest Decimal of either column has (28 at least), natively
// in the default's 28 where the Decimals are read in place.
nb::object money_quotients(const ObjectCells &a, const ObjectCells &b, nb::handle left, nb::handle right) {
    long precision = std::max(decimal_digits(left), decimal_digits(right));
    DecimalScope scope(decimal_context(precision));
    const DecimalMaker *maker = precision <= kQuotientDigits ? checked_maker() : nullptr;
    auto *type = (PyTypeObject *)decimal_type();
    PyObject **dst;
    nb::object out = new_objects(a.n, &dst);
    nb::object nan = import("numpy").attr("nan");
    DecimalParts x, y, q;
    for (size_t i = 0; i < a.n; ++i) {
        PyObject *u = a.cells[i], *v = b.cells[i], *r;
        // a zero divisor's row is blank, as money_beside_number's
        if (!PyObject_TypeCheck(u, type) || decimal_is_nan(u) || !PyObject_TypeCheck(v, type) || decimal_is_nan(v) ||
            sign_of(v) == 0)
            r = Py_NewRef(nan.ptr());
        else if (maker && parts_in_place(u, &x) && parts_in_place(v, &y) && in_native_range(x) && in_native_range(y) &&
                 quotient_parts(x, y, &q))
            r = maker->make(q);
        else
            r = PyNumber_TrueDivide(u, v);
        if (!r) throw nb::python_error();
        Py_SETREF(dst[i], r);
    }
    return import("pandas").attr("Series")(out, "index"_a = left.attr("index"), "copy"_a = false);
}

}  // namespace

nb::object money_beside_money(MoneyOp op, ExactOperand left, ExactOperand right, bool square) {
    if (op != MoneyOp::add && op != MoneyOp::subtract && op != MoneyOp::multiply && op != MoneyOp::divide) return {};
    ObjectCells a, b;
    bool nones = false;
    if (!decimal_cells(left.value, &a, &nones) || !decimal_cells(right.value, &b, &nones) || a.n != b.n) return {};
    const ExactOperand operands[2] = {left, right};
    if (op == MoneyOp::divide) {
        try {
            return money_quotients(a, b, left.value, right.value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};  // a quotient the caller's way words
        }
    }
    DecimalOp natively = op == MoneyOp::add ? DecimalOp::add : op == MoneyOp::subtract ? DecimalOp::subtract
                                                                                      : DecimalOp::multiply;
    binaryfunc apply = op == MoneyOp::add ? PyNumber_Add : op == MoneyOp::subtract ? PyNumber_Subtract : PyNumber_Multiply;
    try {
        DecimalScope exact(exact_decimal_context());
        if (nb::object r = decimal_columns_arith(left.value, right.value, natively, square); r.is_valid()) return r;
        // Decimals not made in place: each cell by the language's operator
        auto *type = (PyTypeObject *)decimal_type();
        PyObject **dst;
        nb::object out = new_objects(a.n, &dst);
        nb::object nan = import("numpy").attr("nan"), two = nb::int_(2);
        for (size_t i = 0; i < a.n; ++i) {
            PyObject *x = a.cells[i], *y = b.cells[i], *r;
            bool both = PyObject_TypeCheck(x, type) && !decimal_is_nan(x) && PyObject_TypeCheck(y, type) && !decimal_is_nan(y);
            r = !both ? Py_NewRef(nan.ptr()) : square ? PyNumber_Power(x, two.ptr(), Py_None) : apply(x, y);
            if (!r) throw nb::python_error();
            Py_SETREF(dst[i], r);
        }
        return import("pandas").attr("Series")(out, "index"_a = left.value.attr("index"), "copy"_a = false);
    } catch (nb::python_error &e) {
        // past exact digits it is worded, any other fault is the caller's way's
        e.restore();
        if (word_past_exact_digits(operands, 2) || !PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
}

// ---------------------------------------------------------------- row functions of money
//
// AVERAGE, MAX, MIN, MEDIAN, SUMSQ, SUM, PRODUCT, FLOOR, CEILING, VAR and STDEV over
// columns of money and numbers of the formula, row by row, as the row functions compute them in decimal:
// each row's Decimals read in place, computed in 128-bit scaled integers and
// made natively. What a row needs beyond that (a blank, a result of more
// digits than the division's context keeps) is left to the caller.

nb::object money_rows(MoneyRowOp op, const std::vector<nb::handle> &operands, std::vector<size_t> *left) {
    const DecimalMaker *maker = checked_maker();
    auto *decimal = (PyTypeObject *)decimal_type();
    size_t k = operands.size();
    if (!maker || k == 0) return {};
    struct Operand {
        ObjectCells cells;
        PyObject *number = nullptr;
        DecimalParts parts;
        bool any = false;
    };
    std::vector<Operand> in(k);
    size_t n = SIZE_MAX;
    for (size_t j = 0; j < k; ++j) {
        nb::handle o = operands[j];
        if (Py_IS_TYPE(o.ptr(), decimal)) {
            if (!parts_in_place(o.ptr(), &in[j].parts) || !in_native_range(in[j].parts)) return {};
            in[j].number = o.ptr();
            in[j].any = true;
            continue;
        }
        if (!is_series(o) || !object_cells(o, &in[j].cells) || (n != SIZE_MAX && in[j].cells.n != n)) return {};
        n = in[j].cells.n;
    }
    bool multiple = op == MoneyRowOp::floor || op == MoneyRowOp::ceiling;
    bool sample = op == MoneyRowOp::variance || op == MoneyRowOp::deviation;
    bool root = op == MoneyRowOp::deviation || op == MoneyRowOp::population_deviation;
    bool spread = sample || root || op == MoneyRowOp::population_variance;
    if (n == SIZE_MAX || (multiple && (k != 2 || in[0].number || !in[1].number || in[1].parts.coefficient < 0)) ||
        (sample && k < 2) || (op == MoneyRowOp::root && k != 1))
        return {};
    PyObject **dst;
    nb::object out = new_objects(n, &dst);
    std::vector<DecimalParts> row(k);
    std::vector<size_t> order;
    left->clear();
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < n; ++i) {
        bool native = true;
        for (size_t j = 0; j < k; ++j) {
            Operand &o = in[j];
            if (o.number) {
                row[j] = o.parts;
                continue;
            }
            if (i + kAhead < n) __builtin_prefetch((const char *)o.cells.cells[i + kAhead] + 24);
            PyObject *v = o.cells.cells[i];
            if (!Py_IS_TYPE(v, decimal)) {
                if (!blank_cell(v)) return {};
                native = false;
                continue;
            }
            o.any = true;
            native = native && parts_in_place(v, &row[j]) && in_native_range(row[j]);
        }
        PyObject *made = nullptr;
        DecimalParts r;
        if (!native) {
        } else if (op == MoneyRowOp::average) {
            if (row_mean(row.data(), k, &r)) made = maker->make(r);
        } else if (multiple) {
            if (row_multiple(row[0], row[1], op == MoneyRowOp::ceiling, &r)) made = maker->make(r);
        } else if (op == MoneyRowOp::sum_of_squares || op == MoneyRowOp::sum || op == MoneyRowOp::product) {
            // sums from the int 0, as the row functions fold them: 1E+2 squared is 10000
            bool product = op == MoneyRowOp::product, squares = op == MoneyRowOp::sum_of_squares;
            DecimalParts total = product ? row[0] : DecimalParts(), term;
            bool exact = true;
            for (size_t j = product ? 1 : 0; j < k && exact; ++j) {
                term = row[j];
                // a square as ** 2 gives it: a zero's is 0, whatever its places
                if (squares) exact = row[j].coefficient == 0 ? (term = DecimalParts(), true)
                                                             : exact_parts(row[j], row[j], DecimalOp::multiply, &term);
                exact = exact && exact_parts(total, term, product ? DecimalOp::multiply : DecimalOp::add, &total);
            }
            if (exact) made = maker->make(total);
        } else if (op == MoneyRowOp::root) {
            if (root_parts(row[0], &r)) made = maker->make(r);
        } else if (spread) {
            if (spread_parts(row.data(), k, sample, root, &r)) made = maker->make(r);
        } else if (op == MoneyRowOp::median) {
            // the values sorted, equal ones in their order: the middle one, or
            // the mean of the two about the middle
            order.resize(k);
            bool known = true;
            for (size_t j = 0; j < k; ++j) {
                size_t at = j;
                while (at > 0 && known && passes(row[j], row[order[at - 1]], false, &known)) {
                    order[at] = order[at - 1];
                    --at;
                }
                order[at] = j;
            }
            if (known && k % 2) {
                const Operand &middle = in[order[k / 2]];
                made = Py_NewRef(middle.number ? middle.number : middle.cells.cells[i]);
            } else if (known) {
                DecimalParts pair[2] = {row[order[k / 2 - 1]], row[order[k / 2]]};
                if (row_mean(pair, 2, &r)) made = maker->make(r);
            }
        } else {
            // the first value, then any that passes it strictly
            size_t best = 0;
            bool known = true;
            for (size_t j = 1; j < k && known; ++j)
                if (passes(row[j], row[best], op == MoneyRowOp::largest, &known)) best = j;
            if (known) made = Py_NewRef(in[best].number ? in[best].number : in[best].cells.cells[i]);
        }
        if (native && !made && PyErr_Occurred()) throw nb::python_error();
        if (!made) {
            left->push_back(i);
            continue;
        }
        Py_SETREF(dst[i], made);
    }
    for (const Operand &o : in)
        if (!o.any) return {};
    return out;
}

}  // namespace kit
