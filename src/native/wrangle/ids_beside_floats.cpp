// Whole numbers (numpy's int64 or uint64 column) beside floats (a float64
// column, or one float), natively: compared exactly, as the language compares
// an int with a float, and, past 2**53, added to, subtracted from or
// multiplied by them (or by a number of the formula). The float is read as the decimal its
// shortest text spells (the language's repr of it: 0.1 as 0.1, 100.0 as
// 100.0, 1e+16 as 1E+16), as it meets a Decimal, and each row's result is
// the Decimal the language's decimal computes exactly for int op that
// decimal: its coefficient and exponent computed over the buffers with the
// GIL released, the Decimal made from them. A row whose coefficient passes 38
// digits, or whose result is a zero of the negative sign (which the parts
// don't carry), is computed by the language itself; an infinity among the
// floats leaves the whole column to the general route.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/float_lanes.h"
#include "kit/money.h"
#include "native/wrangle/formula_internal.h"

namespace kvt::wrangle {

namespace {

// The values of numpy's kind `code` ("<i8", "<u8", "<f8") of a column
// (a Series or an array) as a contiguous array, or invalid for another kind.
nb::object numpy_values(nb::handle v, const char *code) {
    if (!is_column(v)) return {};
    nb::object dtype = nb::getattr(v, KIT_NAME("dtype"));
    nb::object np = kit::import("numpy");
    if (!kit::is_instance(dtype, np.attr("dtype")) || !kit::text_is(nb::getattr(dtype, KIT_NAME("str")), code)) return {};
    nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    return np.attr("ascontiguousarray")(values);
}

const void *buffer_of(nb::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const void *data = view.buf;
    PyBuffer_Release(&view);  // the array holds the memory
    return data;
}

// The order of a whole number and a float, exactly (as the language compares
// them): -1, 0 or 1; the float is not NaN. The float nearest the int orders
// them wherever it is not the float itself (the int lies within half a step
// of it); where it is, the float is a whole number within 128 bits.
template <typename Int>
inline int int_float_order(Int x, double y) {
    double near = (double)x;
    if (near < y) return -1;
    if (near > y) return 1;
    __int128 w = (__int128)y;
    return x < w ? -1 : x > w ? 1 : 0;
}

// truth[i] = xs[i] <Op> (ys ? ys[i] : one) over n rows; a NaN unordered.
template <int Op, typename Int>
void order_rows(const Int *xs, const double *ys, double one, size_t n, bool *truth) {
    for (size_t i = 0; i < n; ++i) {
        double y = ys ? ys[i] : one;
        if (std::isnan(y)) {
            truth[i] = Op == Py_NE;
            continue;
        }
        int c = int_float_order(xs[i], y);
        truth[i] = Op == Py_EQ ? c == 0 : Op == Py_NE ? c != 0 : Op == Py_LT ? c < 0 : Op == Py_LE ? c <= 0
                 : Op == Py_GT ? c > 0 : c >= 0;
    }
}

#ifdef KIT_FLOAT_LANES
// The same over int64, four rows at a time: the floats nearest the ints
// order each row where they differ from its float; a group of four with a
// tie is ordered row by row. A NaN's row is unordered, as it is there.
template <int Op>
KIT_AVX2 void order_rows_avx2(const int64_t *xs, const double *ys, double one, size_t n, bool *truth) {
    const __m256d single = _mm256_set1_pd(one);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d near = kit::lanes::int64_to_double(_mm256_loadu_si256((const __m256i *)(xs + i)));
        __m256d y = ys ? _mm256_loadu_pd(ys + i) : single;
        if (_mm256_movemask_pd(_mm256_cmp_pd(near, y, _CMP_EQ_OQ))) {
            order_rows<Op>(xs + i, ys ? ys + i : nullptr, one, 4, truth + i);
            continue;
        }
        int below = _mm256_movemask_pd(_mm256_cmp_pd(near, y, _CMP_LT_OQ));
        int above = _mm256_movemask_pd(_mm256_cmp_pd(near, y, _CMP_GT_OQ));
        int bits = Op == Py_LT || Op == Py_LE ? below : Op == Py_GT || Op == Py_GE ? above : Op == Py_EQ ? 0 : 0xF;
        std::memcpy(truth + i, &kit::lanes::kBytes[bits], 4);
    }
    order_rows<Op>(xs + i, ys ? ys + i : nullptr, one, n - i, truth + i);
}
#endif

template <typename Int>
void order_rows(int op, const Int *xs, const double *ys, double one, size_t n, bool *truth) {
#ifdef KIT_FLOAT_LANES
    if constexpr (std::is_same_v<Int, int64_t>) {
        if (kit::lanes::has_avx2()) {
            switch (op) {
                case Py_LT: return order_rows_avx2<Py_LT>(xs, ys, one, n, truth);
                case Py_LE: return order_rows_avx2<Py_LE>(xs, ys, one, n, truth);
                case Py_EQ: return order_rows_avx2<Py_EQ>(xs, ys, one, n, truth);
                case Py_NE: return order_rows_avx2<Py_NE>(xs, ys, one, n, truth);
                case Py_GT: return order_rows_avx2<Py_GT>(xs, ys, one, n, truth);
                default: return order_rows_avx2<Py_GE>(xs, ys, one, n, truth);
            }
        }
    }
#endif
    switch (op) {
        case Py_LT: return order_rows<Py_LT>(xs, ys, one, n, truth);
        case Py_LE: return order_rows<Py_LE>(xs, ys, one, n, truth);
        case Py_EQ: return order_rows<Py_EQ>(xs, ys, one, n, truth);
        case Py_NE: return order_rows<Py_NE>(xs, ys, one, n, truth);
        case Py_GT: return order_rows<Py_GT>(xs, ys, one, n, truth);
        default: return order_rows<Py_GE>(xs, ys, one, n, truth);
    }
}

// A float's decimal as its repr writes it: coefficient and exponent, and
// whether it is a negative zero; false for a NaN or an infinity.
struct FloatDecimal {
    __int128 coefficient = 0;
    int32_t exponent = 0;
    bool negative_zero = false;
};

bool decimal_of_repr(double y, FloatDecimal *out) {
    if (!std::isfinite(y)) return false;
    char text[40];
    auto written = std::to_chars(text, text + sizeof text, y, std::chars_format::scientific);
    const char *p = text, *end = written.ptr;
    bool negative = *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') continue;
        digits = digits * 10 + (uint64_t)(*p - '0');
        ++count;
    }
    int e = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, e);  // "e+05", "e-05"
    int32_t q = e - (count - 1);
    __int128 c = (__int128)digits;
    // the repr writes -4 <= e <= 15 without an exponent, a whole number with ".0"
    if (e >= -4 && e <= 15 && q >= 0) {
        for (int i = 0; i < q + 1; ++i) c *= 10;
        q = -1;
    }
    out->coefficient = negative ? -c : c;
    out->exponent = q;
    out->negative_zero = negative && digits == 0;
    return true;
}

constexpr unsigned __int128 kBelow38 = (unsigned __int128)10000000000000000000ull * 10000000000000000000ull;

unsigned __int128 magnitude(__int128 v) { return v < 0 ? -(unsigned __int128)v : (unsigned __int128)v; }

bool held(__int128 v) { return magnitude(v) < kBelow38; }

// v * 10**k within 38 digits, into `out`; false past them.
bool scaled(__int128 v, int32_t k, __int128 *out) {
    if (v == 0) return *out = 0, true;
    if (k > 38) return false;
    const unsigned __int128 *ten = kit::powers_of_ten();
    if (magnitude(v) >= ten[38 - k]) return false;  // |v| * 10**k < 10**38
    *out = v * (__int128)ten[k];
    return true;
}

enum Row : uint8_t { kMade, kBlank, kByLanguage };

// One row of x <op> y (0 +, 1 -, 2 *) with the int first when `int_first`,
// into a coefficient and exponent; the row's kind.
Row combine(long op, __int128 x, const FloatDecimal &y, bool int_first, __int128 *c, int32_t *e) {
    if (op == 2) {
        // (|x| < 2**64 and a float's coefficient below 10**18: within 38 digits)
        __int128 r = x * y.coefficient;
        // a zero of a negative operand and another's is negative
        if (r == 0 && ((x < 0) != (y.coefficient < 0 || y.negative_zero))) return kByLanguage;
        *c = r;
        *e = y.exponent;
        return kMade;
    }
    if (y.negative_zero) return kByLanguage;
    __int128 xs, ys;
    int32_t exponent = y.exponent < 0 ? y.exponent : 0;
    if (!scaled(x, -exponent, &xs) || !scaled(y.coefficient, y.exponent - exponent, &ys)) return kByLanguage;
    __int128 r;
    bool over = op == 0 ? __builtin_add_overflow(xs, ys, &r)
                        : int_first ? __builtin_sub_overflow(xs, ys, &r) : __builtin_sub_overflow(ys, xs, &r);
    if (over || !held(r)) return kByLanguage;
    *c = r;
    *e = exponent;
    return kMade;
}

}  // namespace

// a <code> b of whole numbers (numpy's int64 or uint64 column) beside floats
// (a float64 column, or one float), each pair compared exactly, natively; a
// NaN unordered. A bool Series on the column's index; an invalid object for
// other operands.
// Fewer rows than this per thread don't pay for starting one.
constexpr size_t kRowsPerThread = 65536;

nb::object ints_beside_floats(nb::handle a, nb::handle b, int code) {
    static const int swapped[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};  // by Py_LT..Py_GE
    for (bool swap : {false, true}) {
        nb::handle ints = swap ? b : a, floats = swap ? a : b;
        int op = swap ? swapped[code] : code;
        bool is_signed = true;
        nb::object iv = numpy_values(ints, "<i8");
        if (!iv.is_valid()) {
            iv = numpy_values(ints, "<u8");
            is_signed = false;
        }
        if (!iv.is_valid()) continue;
        nb::object fv = numpy_values(floats, "<f8");
        double one = 0;
        bool single = !fv.is_valid();
        if (single) {
            if (!PyFloat_Check(floats.ptr()) || kit::is_written_number(floats.ptr())) continue;
            one = PyFloat_AS_DOUBLE(floats.ptr());
        }
        size_t n = nb::len(iv);
        if (!single && nb::len(fv) != n) return {};
        nb::object np = kit::import("numpy");
        nb::object out = np.attr("empty")(n, "dtype"_a = "bool");
        Py_buffer view;
        if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        auto *truth = (bool *)view.buf;
        PyBuffer_Release(&view);  // `out` holds the memory
        const void *xs = buffer_of(iv);
        const double *ys = single ? nullptr : (const double *)buffer_of(fv);
        {
            nb::gil_scoped_release release;
            // rows apart on the threads a long column pays for
            size_t pieces = std::min(kit::data_threads(), std::max<size_t>(1, n / kRowsPerThread));
            kit::parallel_ranges(n, pieces, 64, [&](size_t, size_t begin, size_t end) {
                const double *y = single ? nullptr : ys + begin;
                if (is_signed)
                    order_rows(op, (const int64_t *)xs + begin, y, one, end - begin, truth + begin);
                else
                    order_rows(op, (const uint64_t *)xs + begin, y, one, end - begin, truth + begin);
            });
        }
        nb::handle like = nb::hasattr(ints, "index") ? ints : floats;
        nb::object index = nb::getattr(like, "index", nb::none());
        return index.is_none() ? out : kit::import("pandas").attr("Series")(out, "index"_a = index, "copy"_a = false);
    }
    return {};
}


nb::object ids_beside_floats_arith(long op, nb::handle a, nb::handle b) {
    if (op < 0 || op > 2) return {};
    nb::handle ints = a, floats = b;
    bool is_signed = true;
    nb::object iv = numpy_values(a, "<i8");
    if (!iv.is_valid()) iv = numpy_values(a, "<u8"), is_signed = false;
    if (!iv.is_valid()) {
        ints = b, floats = a, is_signed = true;
        iv = numpy_values(b, "<i8");
        if (!iv.is_valid()) iv = numpy_values(b, "<u8"), is_signed = false;
    }
    if (!iv.is_valid()) return {};
    bool int_first = ints.ptr() == a.ptr();
    nb::object fv = numpy_values(floats, "<f8");
    FloatDecimal one;
    if (!fv.is_valid()) {
        // one float, or a number of the formula as the decimal it is written as
        if (!PyFloat_Check(floats.ptr())) return {};
        if (std::isnan(PyFloat_AS_DOUBLE(floats.ptr()))) return {};
        nb::object d = decimal_of_float(floats);
        __int128 c;
        int64_t e;
        if (!kit::decimal_parts(d.ptr(), &c, &e) || e < INT32_MIN || e > INT32_MAX) return {};
        if (c == 0 && std::signbit(PyFloat_AS_DOUBLE(floats.ptr()))) return {};
        one.coefficient = c;
        one.exponent = (int32_t)e;
    }
    size_t n = nb::len(iv);
    if (fv.is_valid() && nb::len(fv) != n) return {};
    if (is_column(a) && is_column(b)) {
        nb::object ia = nb::getattr(a, "index", nb::none()), ib = nb::getattr(b, "index", nb::none());
        if (!ia.is(ib) && !kit::truthy(ia.attr("equals")(ib))) return {};
    }
    const void *xs = buffer_of(iv);
    const double *ys = fv.is_valid() ? (const double *)buffer_of(fv) : nullptr;
    std::vector<__int128> coefficient(n);
    std::vector<int32_t> exponent(n);
    std::vector<uint8_t> row(n);
    bool infinite = false;
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n && !infinite; ++i) {
            __int128 x = is_signed ? (__int128)((const int64_t *)xs)[i] : (__int128)((const uint64_t *)xs)[i];
            FloatDecimal y = one;
            if (ys) {
                if (std::isnan(ys[i])) {
                    row[i] = kBlank;
                    continue;
                }
                if (!decimal_of_repr(ys[i], &y)) {
                    infinite = true;
                    break;
                }
            }
            row[i] = combine(op, x, y, int_first, &coefficient[i], &exponent[i]);
        }
    }
    if (infinite) return {};
    nb::object np = kit::import("numpy");
    PyObject **cells;
    nb::object out = kit::new_objects(n, &cells);
    nb::object nan = nb::float_(std::nan(""));
    std::optional<kit::DecimalScope> exact;
    static PyObject *(*const apply[])(PyObject *, PyObject *) = {PyNumber_Add, PyNumber_Subtract, PyNumber_Multiply};
    for (size_t i = 0; i < n; ++i) {
        nb::object r;
        if (row[i] == kMade) {
            r = kit::decimal_from_parts(coefficient[i], exponent[i]);
        } else if (row[i] == kBlank) {
            r = nan;
        } else {
            if (!exact) exact.emplace(kit::exact_decimal_context());
            nb::object x = is_signed ? nb::int_(((const int64_t *)xs)[i]) : nb::steal(PyLong_FromUnsignedLongLong(((const uint64_t *)xs)[i]));
            nb::object y = decimal_of_float(ys ? nb::object(nb::float_(ys[i])) : nb::borrow(floats));
            r = nb::steal(int_first ? apply[op](x.ptr(), y.ptr()) : apply[op](y.ptr(), x.ptr()));
            if (!r.is_valid()) throw nb::python_error();
        }
        // the array was made of None cells: each replaced by its value
        PyObject *was = cells[i];
        cells[i] = r.release().ptr();
        Py_XDECREF(was);
    }
    nb::object index = nb::getattr(ints, "index", nb::none());
    if (index.is_none()) return out;
    // (pandas names the result of two columns by neither)
    nb::object name = is_column(floats) ? nb::none() : nb::getattr(ints, "name", nb::none());
    return kit::import("pandas").attr("Series")(out, "index"_a = index, "name"_a = name, "copy"_a = false);
}

}  // namespace kvt::wrangle
