// The MATH family's forms whose results are integers (see math.cpp): powers,
// roundings, INT, folds and the arithmetic members, exact where int64 or
// float64 would not hold the result.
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

}  // namespace

// A column of the language's own values (numpy's object dtype).
bool object_values(nb::handle v) {
    nb::object dtype = nb::getattr(v, "dtype", nb::none());
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0;
}

namespace {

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

}  // namespace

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

namespace {

// numpy's round scales by a power of ten, which overflows for digits far from
// a value's own: a finite value whose rounding is not finite keeps its value
// (d > 0: a double has no digits that far right) or becomes a zero of its sign
// (d < 0: it is less than half that power of ten). A whole number keeps its
// value at 0 or more digits, which the scaling past 2**53 would round.
nb::object mend_round(nb::handle npx, nb::handle col, nb::handle rounded, long decimals) {
    nb::object dtype = nb::getattr(rounded, KIT_NAME("dtype"), nb::none());
    if (dtype.is_none() || !PyUnicode_Check(nb::getattr(dtype, KIT_NAME("kind")).ptr()) ||
        PyUnicode_CompareWithASCIIString(nb::getattr(dtype, KIT_NAME("kind")).ptr(), "f") != 0)
        return nb::borrow(rounded);
    nb::object whole_kept = nb::borrow(rounded);
    if (decimals >= 0) {
        nb::object whole = own(PyObject_RichCompare(npx.attr("trunc")(col).ptr(), col.ptr(), Py_EQ));
        if (kit::truthy(npx.attr("any")(whole))) whole_kept = npx.attr("where")(whole, col, rounded);
    }
    rounded = whole_kept;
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

}  // namespace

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
            auto one = [digits](nb::handle v) {
                PyObject *fixed[] = {v.ptr(), digits.ptr()};
                return s_round(Args{"ROUND", fixed, 2, nullptr, 0});
            };
            std::vector<size_t> left;
            long places = std::clamp(decimals, -kMaxRoundDigits, kMaxRoundDigits);  // as s_round clamps them
            nb::object out = nb::hasattr(col, "index") ? round_decimal_cells(col, places, &left) : nb::object();
            if (!out.is_valid()) return each_number(col, one);
            return rows_left_to(col, out, left, one);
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

nb::object f_sum(const Args &a) { return variadic(a, "sum", kernels::Fold::sum); }
nb::object f_product(const Args &a) { return variadic(a, "prod", kernels::Fold::prod); }
nb::object f_nansum(const Args &a) { return variadic(a, "nansum", kernels::Fold::nansum); }
nb::object f_nanprod(const Args &a) { return variadic(a, "nanprod", kernels::Fold::nanprod); }

nb::object f_pi(const Args &) { return kit::import("numpy").attr("pi"); }

nb::object f_create_indices(const Args &a) {
    nb::object dims = nb::make_tuple(a[1], 1);
    return kit::import("numpy").attr("indices")(dims)[0];
}

}  // namespace kvt::wrangle2
