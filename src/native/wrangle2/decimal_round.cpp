// ROUND of a column of Decimal objects to a number of places, natively: each
// Decimal of up to 38 digits is read in place and the rounded one made in
// place, the very Decimal round(v, places) gives in a context wide enough
// for any result (quantize at the exponent -places, ties to even), so a
// million amounts cost what reading and making them costs, with no call into
// the decimal module a cell. Called with the GIL held.
#include "native/wrangle2/wrangle2.h"
#include "kit/columns.h"
#include "kit/exact.h"

namespace kvt::wrangle2 {

namespace {

// 10**38: no coefficient of 38 digits reaches it.
constexpr unsigned __int128 kCoefficientBound = (unsigned __int128)10000000000000000000ULL * 10000000000000000000ULL;

// m / 10**k rounded half to even (k <= 38); 64-bit division where both fit.
unsigned __int128 divide_rounded(unsigned __int128 m, int k, const unsigned __int128 *p) {
    unsigned __int128 q, r, d = p[k];
    if ((m >> 64) == 0 && k <= 19) {
        q = (uint64_t)m / (uint64_t)d;
        r = (uint64_t)m - (uint64_t)q * (uint64_t)d;
    } else {
        q = m / d;
        r = m - q * d;
    }
    // (r < 10**38: twice it fits 128 bits)
    if (2 * r > d || (2 * r == d && (q & 1))) ++q;
    return q;
}

// Whether a Decimal of coefficient 0 carries the minus sign.
bool signed_zero(PyObject *v) {
    nb::object s = own(PyObject_CallMethodNoArgs(v, KIT_NAME("is_signed").ptr()));
    return s.ptr() == Py_True;
}

}  // namespace

nb::object round_decimal_cells(nb::handle col, long places, std::vector<size_t> *left) {
    kit::ObjectCells cells;
    if (!kit::object_cells(col, &cells)) return {};
    const unsigned __int128 *p = kit::powers_of_ten();
    const int64_t at = -(int64_t)places;
    PyObject **dst;
    nb::object out = kit::new_objects(cells.n, &dst);
    left->clear();
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        if (i + kAhead < cells.n) __builtin_prefetch((const char *)cells.cells[i + kAhead] + 24);
        PyObject *v = cells.cells[i];
        __int128 c;
        int64_t e;
        // blanks, ints, floats, NaN, infinities and Decimals past 38 digits go the caller's way
        if (!kit::decimal_parts(v, &c, &e)) {
            left->push_back(i);
            continue;
        }
        bool negative = c < 0;
        unsigned __int128 m = negative ? -(unsigned __int128)c : (unsigned __int128)c;
        if (e >= at) {
            // more places than it has: the same digits, padded with zeros
            int64_t k = e - at;
            if (m != 0 && (k > 38 || m >= kCoefficientBound / p[k])) {
                left->push_back(i);
                continue;
            }
            m *= m != 0 ? p[k] : 1;
        } else {
            // |c| < 10**38 is less than half of 10**k past 38 places: it rounds to a zero
            int64_t k = at - e;
            m = k > 38 ? 0 : divide_rounded(m, (int)k, p);
        }
        if (m == 0 && (negative || (c == 0 && signed_zero(v)))) {
            left->push_back(i);  // a zero of the minus sign
            continue;
        }
        Py_SETREF(dst[i], kit::decimal_from_parts(negative ? -(__int128)m : (__int128)m, at).release().ptr());
    }
    return out;
}

}  // namespace kvt::wrangle2
